#include "service/text/Latin1.h"

#include <cstdint>

namespace orvik::text
{

namespace
{
// Length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when the
// sequence is not valid (overlong, surrogate, beyond U+10FFFF, cut short).
std::size_t DecodeOne(std::string_view text, char32_t& codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0)
    {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    }
    else
    {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    codePoint = value;
    return length;
}
} // namespace

std::string EncodeLatin1(std::string_view utf8)
{
    std::string bytes;
    bytes.reserve(utf8.size());
    while (!utf8.empty())
    {
        char32_t codePoint = 0;
        const std::size_t length = DecodeOne(utf8, codePoint);
        if (length == 0)
        {
            bytes.push_back('?');
            utf8.remove_prefix(1);
            continue;
        }
        bytes.push_back(codePoint <= 0xFF ? static_cast<char>(codePoint) : '?');
        utf8.remove_prefix(length);
    }
    return bytes;
}

std::string DecodeLatin1(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes)
    {
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80)
        {
            text.push_back(c);
        }
        else
        {
            text.push_back(static_cast<char>(0xC0 | (b >> 6)));
            text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return text;
}

} // namespace orvik::text
