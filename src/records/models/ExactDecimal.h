#pragma once

#include <compare>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::records
{

// A non-negative decimal number held as its digits, so that firmware versions compare exactly:
// 6.4 equals 6.40 and 6.100 is less than 6.38, with no binary rounding and no length limit.
class ExactDecimal
{
public:
    // Zero.
    ExactDecimal() = default;

    // Accepts exactly: ASCII digits with at most one "." among them (".5" and "5." included) and
    // at least one digit. No sign, blank, group separator or exponent; the locale plays no part.
    static std::optional<ExactDecimal> TryParse(std::string_view text);

    // Canonical text: no leading zeros before the point, no trailing zeros after it, no point
    // for a whole number ("6.1", "0.5", "10", "0").
    std::string ToString() const;

    friend bool operator==(const ExactDecimal&, const ExactDecimal&) = default;
    friend std::strong_ordering operator<=>(const ExactDecimal& a, const ExactDecimal& b) noexcept;

private:
    std::string integerDigits_;  // without leading zeros; empty for a zero integer part
    std::string fractionDigits_; // without trailing zeros; empty for no fraction
};

std::ostream& operator<<(std::ostream& out, const ExactDecimal& value);

} // namespace orvik::records
