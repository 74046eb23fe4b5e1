#include "service/text/NumberText.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace orvik::text {

void AppendDouble(std::string& out, double value)
{
    assert(std::isfinite(value));

    // Shortest round-trip digits, always in scientific form, e.g. "-1.2345e+20".
    char sci[32];
    const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    (void)ec;
    const char* p = sci;
    if (*p == '-')
    {
        out.push_back('-');
        ++p;
    }

    char digits[20];
    int digitCount = 0;
    for (; *p != 'e'; ++p)
    {
        if (*p != '.')
            digits[digitCount++] = *p;
    }
    ++p; // 'e'
    int exponent = 0;
    std::from_chars(*p == '+' ? p + 1 : p, end, exponent);

    if (digitCount == 1 && digits[0] == '0')
    {
        out.push_back('0');
        return;
    }

    // Position of the decimal point relative to the first digit.
    const int scale = exponent + 1;
    if (scale > 15 || scale < -3)
    {
        out.push_back(digits[0]);
        if (digitCount > 1)
        {
            out.push_back('.');
            out.append(digits + 1, digitCount - 1);
        }
        out.push_back('E');
        out.push_back(exponent < 0 ? '-' : '+');
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10)
            out.push_back('0');
        char expText[8];
        const auto r = std::to_chars(expText, expText + sizeof expText, magnitude);
        out.append(expText, r.ptr);
        return;
    }

    if (scale <= 0)
    {
        out.append("0.");
        out.append(static_cast<std::size_t>(-scale), '0');
        out.append(digits, digitCount);
        return;
    }
    if (digitCount <= scale)
    {
        out.append(digits, digitCount);
        out.append(static_cast<std::size_t>(scale - digitCount), '0');
        return;
    }
    out.append(digits, scale);
    out.push_back('.');
    out.append(digits + scale, digitCount - scale);
}

std::string FormatDouble(double value)
{
    std::string text;
    AppendDouble(text, value);
    return text;
}

std::string FormatWithThousands(std::int64_t value)
{
    // The magnitude as unsigned, so the most negative value has one too.
    std::uint64_t magnitude = value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char buffer[32];
    char* p = buffer + sizeof buffer;
    int digits = 0;
    do
    {
        if (digits > 0 && digits % 3 == 0)
            *--p = ',';
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    return std::string(p, buffer + sizeof buffer);
}

} // namespace orvik::text
