#include "oui/OuiLookup.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "oui/OuiTable.h"

namespace orvik::oui
{

namespace
{

int HexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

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
        const int digit = HexDigit(c);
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
    const auto found = std::lower_bound(prefixes.begin(), prefixes.end(), *key);
    if (found == prefixes.end() || *found != *key)
        return std::nullopt;
    const std::uint32_t ref = detail::OuiNameRefs[static_cast<std::size_t>(found - prefixes.begin())];
    return std::string_view(detail::OuiNameText + (ref >> 8), ref & 0xFF);
}

} // namespace orvik::oui
