#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

namespace orvik::records
{

// A password as a device reported it. It stays in memory for the features that need it (a
// template export that asks for passwords), but is never shown: its JSON form is null whatever
// it holds, and its text form is a mask.
class SecretText
{
public:
    SecretText() = default;
    explicit SecretText(std::optional<std::string> value) : value_(std::move(value)) {}

    bool HasValue() const noexcept { return value_.has_value(); }

    // The secret itself, null when the device reported none. Callers must not log or send it.
    const std::optional<std::string>& Reveal() const noexcept { return value_; }

    friend bool operator==(const SecretText&, const SecretText&) = default;

    // "***" when a secret is held, the empty text when none is: whether one is set shows, the
    // secret never does.
    std::string ToString() const { return value_ ? "***" : ""; }

private:
    std::optional<std::string> value_;
};

std::ostream& operator<<(std::ostream& out, const SecretText& secret);

// The JSON form, found by argument-dependent lookup from the record writer: always null, so the
// shape of a record is the same whether or not the device reported a secret.
template <typename Writer> void WriteJson(Writer& writer, const SecretText&)
{
    writer.Null();
}

} // namespace orvik::records
