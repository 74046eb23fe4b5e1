#include "discovery/wsd/ScopeText.h"

#include <optional>
#include <vector>

namespace orvik::discovery::wsd
{

namespace
{

constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 with `invalid` set
// to the length of the maximal subpart to replace (at least 1).
std::size_t SequenceLength(std::span<const std::uint8_t> bytes, std::size_t& invalid) noexcept
{
    const std::uint8_t lead = bytes[0];
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
    {
        invalid = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i)
    {
        const std::uint8_t first = i == 1 ? low : std::uint8_t{0x80};
        const std::uint8_t last = i == 1 ? high : std::uint8_t{0xBF};
        if (i >= bytes.size() || bytes[i] < first || bytes[i] > last)
        {
            invalid = i;
            return 0;
        }
    }
    return length;
}

std::optional<std::uint8_t> HexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

std::optional<std::uint8_t> EscapeAt(std::string_view text, std::size_t at) noexcept
{
    if (text.size() < 3 || at > text.size() - 3 || text[at] != '%')
        return std::nullopt;
    const auto high = HexDigit(text[at + 1]);
    const auto low = HexDigit(text[at + 2]);
    if (!high || !low)
        return std::nullopt;
    return static_cast<std::uint8_t>(*high << 4 | *low);
}

} // namespace

std::string DecodeUtf8Lossy(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size())
    {
        std::size_t invalid = 0;
        const std::size_t length = SequenceLength(bytes.subspan(at), invalid);
        if (length == 0)
        {
            text += Replacement;
            at += invalid;
            continue;
        }
        text.append(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
    }
    return text;
}

std::string PercentDecodeScope(std::string_view segment)
{
    std::string out;
    out.reserve(segment.size());
    std::size_t at = 0;
    while (at < segment.size())
    {
        if (!EscapeAt(segment, at))
        {
            out.push_back(segment[at]);
            ++at;
            continue;
        }
        // A run of escapes, decoded together: one character may take several of them.
        const std::size_t start = at;
        std::vector<std::uint8_t> bytes;
        while (const auto byte = EscapeAt(segment, at))
        {
            bytes.push_back(*byte);
            at += 3;
        }
        std::size_t index = 0;
        while (index < bytes.size())
        {
            std::size_t invalid = 0;
            const std::size_t length = SequenceLength(std::span(bytes).subspan(index), invalid);
            if (length == 0)
            {
                // The escape of the first byte stays as written; the next byte starts afresh.
                out.append(segment.substr(start + index * 3, 3));
                ++index;
                continue;
            }
            out.append(reinterpret_cast<const char*>(bytes.data() + index), length);
            index += length;
        }
    }
    return out;
}

} // namespace orvik::discovery::wsd
