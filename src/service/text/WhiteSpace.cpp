#include "service/text/WhiteSpace.h"

#include <cstdint>

namespace orvik::text
{

namespace
{

struct Decoded
{
    char32_t codePoint;
    std::size_t length; // 0 when the bytes are not a valid sequence
};

Decoded DecodeAt(std::string_view s, std::size_t pos) noexcept
{
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0)
    {
        length = 2;
        cp = lead & 0x1F;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        length = 3;
        cp = lead & 0x0F;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        length = 4;
        cp = lead & 0x07;
    }
    else
    {
        return {0, 0};
    }
    if (pos + length > s.size())
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i)
    {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80)
            return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms would let a disguised ASCII blank pass as white space.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length])
        return {0, 0};
    return {cp, length};
}

} // namespace

bool IsWhiteSpace(char32_t c) noexcept
{
    if (c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0)
        return true;
    if (c < 0x1680)
        return false;
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::size_t LeadingWhiteSpaceLength(std::string_view utf8) noexcept
{
    if (utf8.empty())
        return 0;
    const Decoded d = DecodeAt(utf8, 0);
    return d.length != 0 && IsWhiteSpace(d.codePoint) ? d.length : 0;
}

std::string_view TrimWhiteSpace(std::string_view utf8) noexcept
{
    while (const std::size_t n = LeadingWhiteSpaceLength(utf8))
        utf8.remove_prefix(n);
    while (!utf8.empty())
    {
        // Step back to the lead byte of the last character (at most three continuation bytes).
        std::size_t start = utf8.size() - 1;
        while (start > 0 && utf8.size() - start < 4 &&
               (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
            --start;
        const Decoded d = DecodeAt(utf8, start);
        if (d.length != utf8.size() - start || !IsWhiteSpace(d.codePoint))
            break;
        utf8.remove_suffix(d.length);
    }
    return utf8;
}

bool IsEmptyOrWhiteSpace(std::string_view utf8) noexcept
{
    return TrimWhiteSpace(utf8).empty();
}

} // namespace orvik::text
