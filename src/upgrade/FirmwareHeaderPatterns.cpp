#include "upgrade/FirmwareHeaderPatterns.h"

#include <cstddef>

namespace orvik::upgrade {

namespace {

constexpr bool IsDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

constexpr bool IsLetter(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr bool IsWordCharacter(char c) noexcept
{
    return IsDigit(c) || IsLetter(c) || c == '_';
}

// Advances past one or more digits; false when there is none.
bool SkipDigits(std::string_view text, std::size_t& position) noexcept
{
    const std::size_t start = position;
    while (position < text.size() && IsDigit(text[position]))
        ++position;
    return position > start;
}

bool Take(std::string_view text, std::size_t& position, char expected) noexcept
{
    if (position >= text.size() || text[position] != expected)
        return false;
    ++position;
    return true;
}

} // namespace

bool IsVersionField(std::string_view field) noexcept
{
    std::size_t position = 0;
    return SkipDigits(field, position) && Take(field, position, '.') && SkipDigits(field, position) &&
           Take(field, position, '-') && SkipDigits(field, position) && position == field.size();
}

bool IsFirmwareTypeField(std::string_view field) noexcept
{
    std::size_t position = 0;
    return SkipDigits(field, position) && position == field.size();
}

std::optional<ModelVariantMatch> MatchModelVariant(std::string_view field) noexcept
{
    std::size_t position = 0;
    if (!SkipDigits(field, position))
        return std::nullopt;
    const std::string_view model = field.substr(0, position);
    if (position == field.size())
        return ModelVariantMatch{model, {}};
    if (!IsLetter(field[position]))
        return std::nullopt;
    for (std::size_t i = position + 1; i < field.size(); ++i)
    {
        if (!IsWordCharacter(field[i]))
            return std::nullopt;
    }
    return ModelVariantMatch{model, field.substr(position)};
}

} // namespace orvik::upgrade
