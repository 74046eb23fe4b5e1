#include "oui/OuiLookup.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "oui/OuiTable.h"

namespace orvik::oui
{

namespace
{

// The value of each hexadecimal digit; -1 for every other byte.
constexpr auto HexDigits = [] {
    std::array<std::int8_t, 256> digits{};
    digits.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        digits[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        digits[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        digits[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    return digits;
}();

// The 24-bit key of the first six characters other than '-' and ':'. A character that is not
// a hexadecimal digit ends the search at once: a key holding it could match no row.
std::optional<std::uint32_t> NormalizePrefix(std::string_view mac) noexcept
{
    std::uint32_t key = 0;
    int collected = 0;
    for (const char c : mac)
    {
        if (c == '-' || c == ':')
            continue;
        const int digit = HexDigits[static_cast<unsigned char>(c)];
        if (digit < 0)
            return std::nullopt;
        key = (key << 4) | static_cast<std::uint32_t>(digit);
        if (++collected == 6)
            return key;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string_view> OuiLookup::Lookup(std::optional<std::string_view> mac) noexcept
{
    if (!mac)
        return std::nullopt;
    const auto key = NormalizePrefix(*mac);
    if (!key)
        return std::nullopt;
    const auto& prefixes = detail::OuiPrefixes;
    const std::size_t bucket = *key >> 8;
    const auto first = prefixes.begin() + detail::OuiBucketStarts[bucket];
    const auto last = prefixes.begin() + detail::OuiBucketStarts[bucket + 1];
    const auto found = std::lower_bound(first, last, *key);
    if (found == last || *found != *key)
        return std::nullopt;
    const std::uint32_t ref = detail::OuiNameRefs[static_cast<std::size_t>(found - prefixes.begin())];
    return std::string_view(detail::OuiNameText + (ref >> 8), ref & 0xFF);
}

} // namespace orvik::oui
