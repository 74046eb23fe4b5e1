#include "service/text/NumberText.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

#include "service/runtime/Errors.h"

namespace orvik::text {

namespace {

// The shortest round-trip digits of a finite value, without sign or point, and the decimal
// exponent of the first digit; a zero is the single digit 0.
struct ShortestDigits
{
    bool negative = false;
    char digits[20] = {};
    int count = 0;
    int exponent = 0;
};

ShortestDigits Digits(double value)
{
    assert(std::isfinite(value));
    ShortestDigits result;
    // Always in scientific form, e.g. "-1.2345e+20".
    char sci[32];
    const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    (void)ec;
    const char* p = sci;
    if (*p == '-')
    {
        result.negative = true;
        ++p;
    }
    for (; *p != 'e'; ++p)
    {
        if (*p != '.')
            result.digits[result.count++] = *p;
    }
    ++p; // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, end, result.exponent);
    return result;
}

void AppendPlain(std::string& out, const ShortestDigits& d)
{
    // Position of the decimal point relative to the first digit.
    const int scale = d.exponent + 1;
    if (scale <= 0)
    {
        out.append("0.");
        out.append(static_cast<std::size_t>(-scale), '0');
        out.append(d.digits, d.count);
        return;
    }
    if (d.count <= scale)
    {
        out.append(d.digits, d.count);
        out.append(static_cast<std::size_t>(scale - d.count), '0');
        return;
    }
    out.append(d.digits, scale);
    out.push_back('.');
    out.append(d.digits + scale, d.count - scale);
}

} // namespace

void AppendDouble(std::string& out, double value)
{
    const ShortestDigits d = Digits(value);
    if (d.negative)
        out.push_back('-');
    if (d.count == 1 && d.digits[0] == '0')
    {
        out.push_back('0');
        return;
    }
    const int scale = d.exponent + 1;
    if (scale > 15 || scale < -3)
    {
        out.push_back(d.digits[0]);
        if (d.count > 1)
        {
            out.push_back('.');
            out.append(d.digits + 1, d.count - 1);
        }
        out.push_back('E');
        out.push_back(d.exponent < 0 ? '-' : '+');
        const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
        if (magnitude < 10)
            out.push_back('0');
        char expText[8];
        const auto r = std::to_chars(expText, expText + sizeof expText, magnitude);
        out.append(expText, r.ptr);
        return;
    }
    AppendPlain(out, d);
}

std::string FormatDouble(double value)
{
    std::string text;
    AppendDouble(text, value);
    return text;
}

std::string FormatDoublePlain(double value)
{
    const ShortestDigits d = Digits(value);
    std::string text;
    if (d.negative)
        text.push_back('-');
    if (d.count == 1 && d.digits[0] == '0')
    {
        text.push_back('0');
        return text;
    }
    AppendPlain(text, d);
    return text;
}

namespace {

constexpr bool IsNumberWhite(char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool IsDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

std::string_view TrimNumberWhite(std::string_view text) noexcept
{
    while (!text.empty() && IsNumberWhite(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsNumberWhite(text.back()))
        text.remove_suffix(1);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

double ParseInvariantDouble(std::string_view text)
{
    std::string_view rest = TrimNumberWhite(text);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
    {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (EqualsIgnoringCase(rest, "Infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (EqualsIgnoringCase(rest, "NaN"))
        return std::numeric_limits<double>::quiet_NaN();

    // The number again without separators, for from_chars to round exactly.
    std::string plain;
    plain.reserve(rest.size() + 1);
    if (negative)
        plain.push_back('-');
    std::size_t i = 0;
    std::size_t digits = 0;
    std::size_t integerDigits = 0;
    bool leadingZeros = true;
    for (; i < rest.size(); ++i)
    {
        const char c = rest[i];
        if (IsDigit(c))
        {
            plain.push_back(c);
            ++digits;
            if (c != '0' || !leadingZeros)
            {
                leadingZeros = false;
                ++integerDigits;
            }
        }
        else if (c == ',' && digits > 0)
        {
            // A group separator counts only after the first digit of the integer part.
        }
        else
        {
            break;
        }
    }
    if (i < rest.size() && rest[i] == '.')
    {
        plain.push_back('.');
        for (++i; i < rest.size() && IsDigit(rest[i]); ++i)
        {
            plain.push_back(rest[i]);
            ++digits;
        }
    }
    if (digits == 0)
        throw runtime::FormatError();
    long long exponent = 0;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E'))
    {
        std::size_t j = i + 1;
        bool negativeExponent = false;
        if (j < rest.size() && (rest[j] == '+' || rest[j] == '-'))
        {
            negativeExponent = rest[j] == '-';
            ++j;
        }
        if (j < rest.size() && IsDigit(rest[j]))
        {
            plain.push_back('e');
            if (negativeExponent)
                plain.push_back('-');
            for (; j < rest.size() && IsDigit(rest[j]); ++j)
            {
                plain.push_back(rest[j]);
                if (exponent < 100000)
                    exponent = exponent * 10 + (rest[j] - '0');
            }
            if (negativeExponent)
                exponent = -exponent;
            i = j;
        }
    }
    if (i != rest.size())
        throw runtime::FormatError();

    double value = 0;
    const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (ec == std::errc::result_out_of_range)
    {
        // Too large reads as an infinity, too small as a zero of the same sign.
        const bool huge = integerDigits > 0 ? exponent >= 0 : exponent > 0;
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -value : value;
    }
    if (ec != std::errc() || end != plain.data() + plain.size())
        throw runtime::FormatError();
    return value;
}

std::int32_t ParseHexInt32(std::string_view text)
{
    const std::string_view digits = TrimNumberWhite(text);
    if (digits.empty())
        throw runtime::FormatError();
    std::uint64_t value = 0;
    for (const char c : digits)
    {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            throw runtime::FormatError();
        value = value * 16 + digit;
        if (value > 0xFFFFFFFFu)
            throw runtime::OverflowError("Value was either too large or too small for an Int32.");
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::optional<std::int32_t> TryParseInt32(std::string_view text, bool* outOfRange) noexcept
{
    if (outOfRange != nullptr)
        *outOfRange = false;
    std::string_view digits = TrimNumberWhite(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    std::int64_t magnitude = 0;
    bool fits = true;
    for (const char c : digits)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Past 2^31 no 32-bit value is left; the digits are still read to tell a number from text.
        if (fits)
            magnitude = magnitude * 10 + (c - '0');
        fits = fits && magnitude <= (std::int64_t{1} << 31);
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (!fits || value > std::numeric_limits<std::int32_t>::max())
    {
        if (outOfRange != nullptr)
            *outOfRange = true;
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t ParseInt32(std::string_view text)
{
    bool outOfRange = false;
    if (const std::optional<std::int32_t> value = TryParseInt32(text, &outOfRange))
        return *value;
    if (outOfRange)
        throw runtime::OverflowError("Value was either too large or too small for an Int32.");
    throw runtime::FormatError();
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
