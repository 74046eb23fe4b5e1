#include "discovery/scan/CidrRange.h"

#include "service/runtime/Errors.h"

#include <optional>
#include <string>

namespace orvik::discovery
{

namespace
{

bool IsAsciiDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// The white space a number may stand between: tab to carriage return and the blank.
bool IsNumberBlank(char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::optional<boost::asio::ip::address_v4> ReadDottedQuad(std::string_view text) noexcept
{
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0)
        {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        std::uint32_t octet = 0;
        while (at < text.size() && IsAsciiDigit(text[at]) && at - start < 3)
            octet = octet * 10 + static_cast<std::uint32_t>(text[at++] - '0');
        const std::size_t digits = at - start;
        // "010" would be octal to some readers and decimal to others: neither is guessed.
        if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        value = (value << 8) | octet;
    }
    if (at != text.size())
        return std::nullopt;
    return boost::asio::ip::address_v4(value);
}

std::optional<std::int32_t> ReadPrefix(std::string_view text) noexcept
{
    while (!text.empty() && IsNumberBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsNumberBlank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text)
    {
        if (!IsAsciiDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Past the 32-bit range the number is refused whatever follows.
        if (value > std::int64_t{1} << 31)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

} // namespace

CidrBlock CidrRange::Parse(std::string_view text)
{
    const auto fail = [&]() -> CidrBlock {
        throw runtime::ArgumentError(std::string(InvalidRangeText) + std::string(text));
    };
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
        return fail();
    const std::optional<boost::asio::ip::address_v4> address = ReadDottedQuad(text.substr(0, slash));
    const std::optional<std::int32_t> prefix = ReadPrefix(text.substr(slash + 1));
    if (!address || !prefix || *prefix < MinPrefixLength || *prefix > MaxPrefixLength)
        return fail();
    return {*address, *prefix};
}

CidrHosts CidrRange::EnumerateHosts(const boost::asio::ip::address_v4& address, std::int32_t prefixLength)
{
    if (prefixLength < MinPrefixLength || prefixLength > MaxPrefixLength)
        throw runtime::ArgumentError("The prefix length must lie in 16-32.");
    if (prefixLength == 32)
        return {ToUint(address), 1};
    const int hostBits = 32 - prefixLength;
    const std::uint32_t network = ToUint(address) & ~((std::uint32_t{1} << hostBits) - 1);
    const std::uint32_t count = (std::uint32_t{1} << hostBits) - 2;
    return {network + 1, count};
}

} // namespace orvik::discovery
