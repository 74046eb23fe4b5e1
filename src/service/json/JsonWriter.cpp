#include "service/json/JsonWriter.h"

#include "service/json/JsonError.h"
#include "service/text/NumberText.h"

#include <array>
#include <charconv>
#include <cmath>

#include <boost/json/value.hpp>

namespace orvik::json {

namespace {

// What a byte needs inside a string: Plain bytes are copied in bulk runs.
enum : std::uint8_t
{
    Plain = 0,
    ShortEscape = 1,
    UnicodeEscape = 2,
    NonAscii = 3,
};

constexpr std::array<std::uint8_t, 256> MakeClassTable()
{
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c)
    {
        if (c < 0x20 || c == 0x7F)
            table[c] = UnicodeEscape;
        else if (c >= 0x80)
            table[c] = NonAscii;
    }
    for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '\\'})
        table[c] = ShortEscape;
    // HTML- and script-sensitive characters are escaped too, so the text can be embedded
    // anywhere in the application's UI without a second escaping pass.
    for (unsigned char c : {'"', '&', '\'', '+', '<', '>', '`'})
        table[c] = UnicodeEscape;
    return table;
}

constexpr auto ByteClass = MakeClassTable();
constexpr char HexDigits[] = "0123456789ABCDEF";

inline void AppendUnit(std::string& out, unsigned unit)
{
    const char buffer[6] = {'\\',
                            'u',
                            HexDigits[(unit >> 12) & 0xF],
                            HexDigits[(unit >> 8) & 0xF],
                            HexDigits[(unit >> 4) & 0xF],
                            HexDigits[unit & 0xF]};
    out.append(buffer, 6);
}

inline char ShortEscapeLetter(unsigned char c)
{
    switch (c)
    {
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    default:
        return '\\';
    }
}

inline bool InRange(unsigned char c, unsigned char low, unsigned char high)
{
    return c >= low && c <= high;
}

// Decodes one UTF-8 sequence starting at a byte >= 0x80. Returns the bytes consumed and sets
// `codePoint`; an ill-formed sequence consumes its maximal subpart (at least one byte) and
// yields U+FFFD, the replacement practice of the Unicode standard (Table 3-7 ranges).
std::size_t DecodeNonAscii(const unsigned char* p, const unsigned char* end, std::uint32_t& codePoint)
{
    constexpr std::uint32_t Replacement = 0xFFFD;
    const unsigned char lead = p[0];
    const std::size_t available = static_cast<std::size_t>(end - p);
    std::size_t length;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    std::uint32_t value;
    if (InRange(lead, 0xC2, 0xDF))
    {
        length = 2;
        value = lead & 0x1F;
    }
    else if (InRange(lead, 0xE0, 0xEF))
    {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            secondLow = 0xA0; // overlong
        else if (lead == 0xED)
            secondHigh = 0x9F; // UTF-16 surrogates
    }
    else if (InRange(lead, 0xF0, 0xF4))
    {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            secondLow = 0x90; // overlong
        else if (lead == 0xF4)
            secondHigh = 0x8F; // beyond U+10FFFF
    }
    else
    {
        codePoint = Replacement;
        return 1;
    }

    for (std::size_t i = 1; i < length; ++i)
    {
        const bool ok = i < available && (i == 1 ? InRange(p[i], secondLow, secondHigh) : InRange(p[i], 0x80, 0xBF));
        if (!ok)
        {
            codePoint = Replacement;
            return i;
        }
        value = (value << 6) | (p[i] & 0x3F);
    }
    codePoint = value;
    return length;
}

void AppendNumber(std::string& out, auto value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

} // namespace

void AppendString(std::string& out, std::string_view text)
{
    // Most strings need no escape at all; size for that case once.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    while (p < end)
    {
        const auto run = p;
        while (end - p >= 4 && (ByteClass[p[0]] | ByteClass[p[1]] | ByteClass[p[2]] | ByteClass[p[3]]) == 0)
            p += 4;
        while (p < end && ByteClass[*p] == Plain)
            ++p;
        if (p != run)
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end)
            break;

        const unsigned char c = *p;
        switch (ByteClass[c])
        {
        case ShortEscape:
            out.push_back('\\');
            out.push_back(ShortEscapeLetter(c));
            ++p;
            break;
        case UnicodeEscape:
            AppendUnit(out, c);
            ++p;
            break;
        default:
        {
            std::uint32_t codePoint;
            p += DecodeNonAscii(p, end, codePoint);
            if (codePoint >= 0x10000)
            {
                const std::uint32_t v = codePoint - 0x10000;
                AppendUnit(out, 0xD800 + (v >> 10));
                AppendUnit(out, 0xDC00 + (v & 0x3FF));
            }
            else
            {
                AppendUnit(out, codePoint);
            }
            break;
        }
        }
    }
    out.push_back('"');
}

void JsonWriter::NewLine(unsigned depth)
{
    out_.append("\r\n", 2);
    out_.append(std::size_t{depth} * 2, ' ');
}

void JsonWriter::BeforeValue()
{
    if (afterKey_)
    {
        afterKey_ = false;
        return;
    }
    if (needComma_)
        out_.push_back(',');
    if (layout_ == Layout::Indented && depth_ > 0)
        NewLine(depth_);
    needComma_ = true;
}

void JsonWriter::Close(char bracket)
{
    const bool empty = !needComma_;
    --depth_;
    if (!empty && layout_ == Layout::Indented)
        NewLine(depth_);
    out_.push_back(bracket);
    needComma_ = true;
}

void JsonWriter::StartObject()
{
    BeforeValue();
    out_.push_back('{');
    ++depth_;
    needComma_ = false;
}

void JsonWriter::EndObject()
{
    Close('}');
}

void JsonWriter::StartArray()
{
    BeforeValue();
    out_.push_back('[');
    ++depth_;
    needComma_ = false;
}

void JsonWriter::EndArray()
{
    Close(']');
}

void JsonWriter::Key(std::string_view name)
{
    BeforeValue();
    AppendString(out_, name);
    if (layout_ == Layout::Indented)
        out_.append(": ", 2);
    else
        out_.push_back(':');
    afterKey_ = true;
}

void JsonWriter::String(std::string_view text)
{
    BeforeValue();
    AppendString(out_, text);
}

void JsonWriter::Int(std::int64_t value)
{
    BeforeValue();
    AppendNumber(out_, value);
}

void JsonWriter::UInt(std::uint64_t value)
{
    BeforeValue();
    AppendNumber(out_, value);
}

void JsonWriter::Double(double value)
{
    if (!std::isfinite(value))
        throw JsonError("JSON write error: a double that is not a finite number cannot be written");
    BeforeValue();
    text::AppendDouble(out_, value);
}

void JsonWriter::Bool(bool value)
{
    BeforeValue();
    if (value)
        out_.append("true", 4);
    else
        out_.append("false", 5);
}

void JsonWriter::Null()
{
    BeforeValue();
    out_.append("null", 4);
}

void JsonWriter::RawValue(std::string_view json)
{
    BeforeValue();
    out_.append(json);
}

void JsonWriter::Value(const boost::json::value& value)
{
    switch (value.kind())
    {
    case boost::json::kind::null:
        Null();
        break;
    case boost::json::kind::bool_:
        Bool(value.get_bool());
        break;
    case boost::json::kind::int64:
        Int(value.get_int64());
        break;
    case boost::json::kind::uint64:
        UInt(value.get_uint64());
        break;
    case boost::json::kind::double_:
        Double(value.get_double());
        break;
    case boost::json::kind::string:
    {
        const auto& s = value.get_string();
        String(std::string_view(s.data(), s.size()));
        break;
    }
    case boost::json::kind::array:
        StartArray();
        for (const auto& element : value.get_array())
            Value(element);
        EndArray();
        break;
    case boost::json::kind::object:
        StartObject();
        for (const auto& member : value.get_object())
        {
            const auto key = member.key();
            Key(std::string_view(key.data(), key.size()));
            Value(member.value());
        }
        EndObject();
        break;
    }
}

std::string Serialize(const boost::json::value& value, Layout layout)
{
    std::string out;
    // Records are a few hundred bytes to a few kilobytes; starting there skips most regrowth.
    out.reserve(1024);
    JsonWriter writer(out, layout);
    writer.Value(value);
    return out;
}

} // namespace orvik::json
