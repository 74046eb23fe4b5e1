#include "records/xml/PageValues.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "records/xml/XmlPage.h"
#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"

namespace orvik::records
{

namespace
{

constexpr bool IsIntegerBlank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool IsHexDigit(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length in bytes of the UTF-8 sequence that starts with `lead`; 1 for a byte that starts none,
// so that text that is not UTF-8 is still cut byte by byte.
std::size_t Utf8SequenceLength(unsigned char lead) noexcept
{
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    if (lead >= 0xE0)
        return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2)
        return 2;
    return 1;
}

constexpr std::string_view AllZeroMac = "00:00:00:00:00:00";

} // namespace

std::int32_t ParsePageInteger(std::optional<std::string_view> text) noexcept
{
    return TryParsePageInteger(text).value_or(0);
}

std::optional<std::int32_t> TryParsePageInteger(std::optional<std::string_view> text) noexcept
{
    if (!text)
        return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty() && IsIntegerBlank(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && IsIntegerBlank(rest.back()))
        rest.remove_suffix(1);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
    {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty())
        return std::nullopt;
    std::int64_t magnitude = 0;
    for (const char c : rest)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

bool ParsePageFlag(std::optional<std::string_view> text) noexcept
{
    return ParsePageInteger(text) != 0;
}

std::optional<std::string> FormatMacAddress(std::optional<std::string_view> serialNumber)
{
    if (!serialNumber || text::IsEmptyOrWhiteSpace(*serialNumber))
        return std::nullopt;
    std::string digits;
    for (const char c : text::TrimWhiteSpace(*serialNumber))
    {
        if (c == ':' || c == '-')
            continue;
        if (!IsHexDigit(c) || digits.size() == 12)
            return std::nullopt;
        digits += text::AsciiToUpper(c);
    }
    if (digits.size() != 12)
        return std::nullopt;
    std::string mac;
    for (std::size_t i = 0; i < digits.size(); i += 2)
    {
        if (i > 0)
            mac += ':';
        mac.append(digits, i, 2);
    }
    return mac;
}

std::optional<std::string> CleanDeviceUrl(std::optional<std::string_view> url)
{
    if (!url)
        return std::nullopt;
    if (text::IsEmptyOrWhiteSpace(*url))
        return std::string(*url);
    std::string_view cleaned = text::TrimWhiteSpace(*url);
    // Devices announce the default port explicitly; without it the address is the one a
    // browser shows.
    if (cleaned.size() > 2 && cleaned.ends_with(":80"))
        cleaned.remove_suffix(3);
    return std::string(text::TrimWhiteSpace(cleaned));
}

std::vector<std::string> ReadAdminMacAddresses(const XmlPage& page)
{
    std::vector<std::string> pieces;
    for (int i = 1; i <= 6; ++i)
    {
        if (auto piece = page.GetElement("adminmac" + std::to_string(i)))
            pieces.push_back(std::move(*piece));
    }
    if (!pieces.empty())
        return pieces;

    const auto single = page.GetElement("adminmac");
    if (!single || *single == AllZeroMac)
        return pieces;
    std::string rest;
    for (const char c : *single)
    {
        if (c != ':')
            rest += c;
    }
    // Two characters per piece; a character is one UTF-8 sequence, so a piece never splits one.
    std::size_t position = 0;
    while (position < rest.size())
    {
        std::size_t end = position;
        for (int characters = 0; characters < 2 && end < rest.size(); ++characters)
            end += std::min(Utf8SequenceLength(static_cast<unsigned char>(rest[end])), rest.size() - end);
        pieces.push_back(rest.substr(position, end - position));
        position = end;
    }
    return pieces;
}

std::vector<std::string> ReadUserMacAddresses(const XmlPage& page)
{
    std::vector<std::string> addresses;
    for (int i = 0; i <= 31; ++i)
    {
        auto address = page.GetElement("mac" + std::to_string(i));
        if (address && !text::IsEmptyOrWhiteSpace(*address))
            addresses.push_back(std::move(*address));
    }
    return addresses;
}

std::optional<double> ParseLineValue(std::optional<std::string_view> text) noexcept
{
    if (!text)
        return std::nullopt;
    std::string_view number = text::TrimWhiteSpace(*text);
    // from_chars takes a minus sign but not a plus sign, and its own words for infinities and
    // not-a-number, which a device value must not be: after the one sign a digit or the point.
    const bool plus = number.starts_with('+');
    if (plus)
        number.remove_prefix(1);
    const std::size_t first = !plus && number.starts_with('-') ? 1 : 0;
    if (first >= number.size() || !(number[first] == '.' || (number[first] >= '0' && number[first] <= '9')))
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                              std::chars_format::general);
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace orvik::records
