// Any text as a range: CidrRange::Parse must agree with an independent reading (the C library's
// dotted-quad reader and the standard integer reader) and the host list must match the prefix.
#include "discovery/scan/CidrRange.h"
#include "service/runtime/Errors.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace
{

using orvik::discovery::CidrBlock;
using orvik::discovery::CidrHosts;
using orvik::discovery::CidrRange;

[[noreturn]] void Fail(const char* what, std::string_view text)
{
    std::fprintf(stderr, "cidr_range_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

bool IsCBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<CidrBlock> Independently(std::string_view text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string address(text.substr(0, slash));
    if (address.find('\0') != std::string::npos)
        return std::nullopt;
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return std::nullopt;
    std::string_view prefix = text.substr(slash + 1);
    while (!prefix.empty() && IsCBlank(prefix.front()))
        prefix.remove_prefix(1);
    while (!prefix.empty() && IsCBlank(prefix.back()))
        prefix.remove_suffix(1);
    if (prefix.starts_with('+'))
    {
        prefix.remove_prefix(1);
        if (prefix.starts_with('-') || prefix.starts_with('+'))
            return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
    if (prefix.empty() || error != std::errc() || end != prefix.data() + prefix.size())
        return std::nullopt;
    if (value < 16 || value > 32)
        return std::nullopt;
    return CidrBlock{boost::asio::ip::address_v4(ntohl(parsed.s_addr)), value};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<CidrBlock> expected = Independently(text);
    std::optional<CidrBlock> parsed;
    try
    {
        parsed = CidrRange::Parse(text);
    }
    catch (const orvik::runtime::ArgumentError& error)
    {
        const std::string message = std::string(CidrRange::InvalidRangeText) + std::string(text);
        if (std::string_view(error.what()) != std::string_view(message.c_str()))
            Fail("message is not the fixed text and the input", text);
    }
    if (parsed != expected)
        Fail(parsed ? "accepted what the independent reading refuses" : "refused what the independent reading accepts",
             text);
    if (!parsed)
        return 0;

    const CidrHosts hosts = CidrRange::EnumerateHosts(*parsed);
    const int hostBits = 32 - parsed->PrefixLength;
    const std::uint64_t count = hostBits == 0 ? 1 : (std::uint64_t{1} << hostBits) - 2;
    if (hosts.Count() != count)
        Fail("host count does not match the prefix", text);
    if (count == 0)
        return 0;
    const std::uint32_t mask = hostBits == 0 ? ~0u : ~((std::uint32_t{1} << hostBits) - 1);
    const std::uint32_t address = CidrRange::ToUint(parsed->Address);
    const std::uint32_t first = CidrRange::ToUint(hosts.At(0));
    const std::uint32_t last = CidrRange::ToUint(hosts.At(hosts.Count() - 1));
    if ((first & mask) != (address & mask) || (last & mask) != (address & mask))
        Fail("a host lies outside the range", text);
    if (hostBits > 0 && ((first & ~mask) != 1 || (last & ~mask) != (~mask) - 1))
        Fail("the network or broadcast address is listed", text);
    if (hostBits == 0 && first != address)
        Fail("a /32 is not its own address", text);
    return 0;
}
