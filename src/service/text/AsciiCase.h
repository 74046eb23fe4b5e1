#pragma once

#include <string_view>

namespace orvik::text
{

// Ordinal comparisons that fold only the ASCII letters: device names, model numbers and attribute
// names are ASCII, and folding them must not depend on the user's locale.

constexpr char AsciiToUpper(char c) noexcept
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char AsciiToLower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (AsciiToUpper(a[i]) != AsciiToUpper(b[i]))
            return false;
    }
    return true;
}

constexpr bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) noexcept
{
    return text.size() >= prefix.size() && EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) noexcept
{
    return text.size() >= suffix.size() &&
           EqualsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// Orders by the upper-cased bytes, so keys that differ only in ASCII letter case are one key.
// Transparent, so maps keyed by std::string can be searched with a string_view.
struct AsciiCaseInsensitiveLess
{
    using is_transparent = void;

    constexpr bool operator()(std::string_view a, std::string_view b) const noexcept
    {
        const std::size_t common = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < common; ++i)
        {
            const auto x = static_cast<unsigned char>(AsciiToUpper(a[i]));
            const auto y = static_cast<unsigned char>(AsciiToUpper(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

} // namespace orvik::text
