#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace orvik::json {

enum class Layout
{
    // No whitespace between tokens: JSON-RPC and pushed messages.
    Compact,
    // One member or element per line, two spaces per level, CR LF line ends, one space after
    // each colon, no line end after the last brace: the template cache files.
    Indented,
};

// Streaming writer appending to a caller-owned string. The caller is trusted to issue a
// well-formed sequence of calls (a Key before each member value, balanced Start/End); the writer
// does not validate nesting so that the hot path stays a few branches.
//
// Output is pure ASCII: keys and strings are escaped with the system's rule (see AppendString).
class JsonWriter
{
public:
    explicit JsonWriter(std::string& out, Layout layout = Layout::Compact) noexcept
        : out_(out), layout_(layout)
    {
    }

    void StartObject();
    void EndObject();
    void StartArray();
    void EndArray();
    void Key(std::string_view name);

    void String(std::string_view text);
    void Int(std::int64_t value);
    void UInt(std::uint64_t value);
    // Throws JsonError for NaN and infinities; what was already appended is unspecified.
    void Double(double value);
    void Bool(bool value);
    void Null();
    // Already-valid compact JSON text written verbatim, e.g. a number's original digits.
    void RawValue(std::string_view json);
    // A whole document; doubles use the system's double text, integers stay integers.
    void Value(const boost::json::value& value);

    Layout GetLayout() const noexcept { return layout_; }

private:
    void BeforeValue();
    void Close(char bracket);
    void NewLine(unsigned depth);

    std::string& out_;
    Layout layout_;
    unsigned depth_ = 0;
    // A value has been written at the current level, so the next one needs a comma.
    bool needComma_ = false;
    // A key was just written; its value follows without comma or line break.
    bool afterKey_ = false;
};

// Appends `text` (UTF-8) as a quoted JSON string. \b \t \n \f \r \\ get two-character escapes;
// other controls, DEL, everything beyond U+007E and " & ' + < > ` become \uXXXX (upper-case hex,
// UTF-16 code units, so astral characters give a surrogate pair). Each maximal ill-formed
// UTF-8 subsequence becomes \uFFFD, so no raw non-ASCII byte ever reaches the output.
void AppendString(std::string& out, std::string_view text);

std::string Serialize(const boost::json::value& value, Layout layout);

} // namespace orvik::json
