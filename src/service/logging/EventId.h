#pragma once

#include <cstdint>
#include <string_view>

namespace orvik::logging {

// The id of a predefined log event whose id was not chosen by hand: 32-bit FNV-1a over the
// name's UTF-16 code units (one code unit per step), read as signed and made non-negative.
// Ids must stay stable across releases because log readers filter on them, so the hash runs
// over UTF-16 whatever the source encoding. Malformed UTF-8 counts as U+FFFD per bad byte.
constexpr std::int32_t EventIdFromName(std::string_view utf8Name)
{
    std::uint32_t hash = 2166136261u;
    const auto step = [&hash](std::uint32_t codeUnit)
    {
        hash ^= codeUnit;
        hash *= 16777619u;
    };

    const std::size_t size = utf8Name.size();
    std::size_t i = 0;
    while (i < size)
    {
        const auto lead = static_cast<unsigned char>(utf8Name[i]);
        std::uint32_t codePoint = 0xFFFD;
        std::size_t length = 1;
        std::uint32_t minimum = 0;
        if (lead < 0x80)
        {
            codePoint = lead;
        }
        else if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
            codePoint = lead & 0x1Fu;
            minimum = 0x80;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            codePoint = lead & 0x0Fu;
            minimum = 0x800;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            codePoint = lead & 0x07u;
            minimum = 0x10000;
        }

        bool valid = length == 1 || i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k)
        {
            const auto next = static_cast<unsigned char>(utf8Name[i + k]);
            valid = (next & 0xC0u) == 0x80u;
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if (length > 1 && (!valid || codePoint < minimum || codePoint > 0x10FFFF ||
                           (codePoint >= 0xD800 && codePoint <= 0xDFFF)))
        {
            codePoint = 0xFFFD;
            length = 1;
        }
        i += length;

        if (codePoint >= 0x10000)
        {
            codePoint -= 0x10000;
            step(0xD800u + (codePoint >> 10));
            step(0xDC00u + (codePoint & 0x3FFu));
        }
        else
        {
            step(codePoint);
        }
    }

    // Negation wraps like two's-complement arithmetic, so the one hash that reads as INT32_MIN
    // stays INT32_MIN instead of overflowing.
    if (hash & 0x80000000u)
        hash = 0u - hash;
    return static_cast<std::int32_t>(hash);
}

} // namespace orvik::logging
