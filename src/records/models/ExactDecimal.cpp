#include "records/models/ExactDecimal.h"

#include <ostream>

namespace orvik::records
{

namespace
{

bool IsAsciiDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<ExactDecimal> ExactDecimal::TryParse(std::string_view text)
{
    const std::size_t point = text.find('.');
    const std::string_view integerPart = text.substr(0, point);
    const std::string_view fractionPart =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (integerPart.empty() && fractionPart.empty())
        return std::nullopt;
    for (const char c : integerPart)
    {
        if (!IsAsciiDigit(c))
            return std::nullopt;
    }
    for (const char c : fractionPart)
    {
        if (!IsAsciiDigit(c)) // a second point lands here too
            return std::nullopt;
    }

    ExactDecimal value;
    const std::size_t firstSignificant = integerPart.find_first_not_of('0');
    if (firstSignificant != std::string_view::npos)
        value.integerDigits_ = integerPart.substr(firstSignificant);
    const std::size_t lastSignificant = fractionPart.find_last_not_of('0');
    if (lastSignificant != std::string_view::npos)
        value.fractionDigits_ = fractionPart.substr(0, lastSignificant + 1);
    return value;
}

std::string ExactDecimal::ToString() const
{
    std::string text = integerDigits_.empty() ? std::string("0") : integerDigits_;
    if (!fractionDigits_.empty())
    {
        text += '.';
        text += fractionDigits_;
    }
    return text;
}

std::strong_ordering operator<=>(const ExactDecimal& a, const ExactDecimal& b) noexcept
{
    // Without leading zeros, a longer integer part is a larger number; equal lengths compare
    // digit by digit. Without trailing zeros, fractions compare digit by digit, and a fraction
    // that is a prefix of the other is the smaller one.
    if (a.integerDigits_.size() != b.integerDigits_.size())
        return a.integerDigits_.size() <=> b.integerDigits_.size();
    if (const auto order = a.integerDigits_.compare(b.integerDigits_); order != 0)
        return order <=> 0;
    return a.fractionDigits_.compare(b.fractionDigits_) <=> 0;
}

std::ostream& operator<<(std::ostream& out, const ExactDecimal& value)
{
    return out << value.ToString();
}

} // namespace orvik::records
