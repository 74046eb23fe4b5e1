// The texts an upgrade reads from outside, chosen by the first byte: a device record's MAC text,
// a device's "conns" list (the local addresses on the first line, comma-separated), and a test
// datagram searched for the device's MAC. Each parser either answers something consistent with
// its input or refuses it with its own error; none reads outside the input.
#include "service/runtime/Errors.h"
#include "service/text/WhiteSpace.h"
#include "upgrade/FirmwareUpgradeService.h"
#include "upgrade/UdpPreFlightTest.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvik::upgrade::FirmwareUpgradeService;

int HexValue(char c)
{
    const std::string_view digits = "0123456789abcdef";
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const std::size_t at = digits.find(lower);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void MacText(const std::string& text)
{
    std::string digits;
    for (const char c : text)
    {
        if (c != ':' && c != '-')
            digits.push_back(c);
    }
    // what() is a C string: a text with a NUL in it shows up to there.
    const std::string full = "Invalid MAC address: " + text;
    const std::string message = full.substr(0, full.find('\0'));
    try
    {
        const auto bytes = FirmwareUpgradeService::ParseMacAddress(text);
        if (digits.size() != 12)
            std::abort();
        for (std::size_t i = 0; i < bytes.size(); ++i)
        {
            if (bytes[i] != HexValue(digits[2 * i]) * 16 + HexValue(digits[2 * i + 1]))
                std::abort();
        }
    }
    catch (const orvik::runtime::ArgumentError& error)
    {
        if (digits.size() == 12 || error.what() != message)
            std::abort();
    }
    catch (const orvik::runtime::FormatError& error)
    {
        if (digits.size() != 12 || error.what() != message)
            std::abort();
    }
}

void ConnectionList(const std::string& input)
{
    const std::size_t lineEnd = input.find('\n');
    const std::string_view localLine = std::string_view(input).substr(0, lineEnd);
    const std::string text = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);
    std::vector<std::string> locals;
    std::size_t start = 0;
    while (start <= localLine.size())
    {
        const std::size_t end = std::min(localLine.find(',', start), localLine.size());
        locals.emplace_back(localLine.substr(start, end - start));
        start = end + 1;
    }
    const auto others = FirmwareUpgradeService::ParseThirdPartyConnectionList(text, locals);
    if (others.size() > static_cast<std::size_t>(std::count(text.begin(), text.end(), '|')) + 1)
        std::abort();
    std::size_t searchFrom = 0;
    for (const std::string& entry : others)
    {
        // Non-empty, trimmed, a piece of one entry, in the list's order, and not this host's.
        if (entry.empty() || orvik::text::TrimWhiteSpace(entry) != entry || entry.find('|') != std::string::npos)
            std::abort();
        const std::size_t at = text.find(entry, searchFrom);
        if (at == std::string::npos)
            std::abort();
        searchFrom = at + entry.size();
        const std::string address = entry.substr(0, entry.find(':'));
        for (const std::string& local : locals)
        {
            if (local.size() == address.size() &&
                std::equal(local.begin(), local.end(), address.begin(),
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
                std::abort();
        }
    }
}

void TestDatagram(const std::uint8_t* data, std::size_t size)
{
    static constexpr std::string_view mac = "5c:0a:5e:12:34:56";
    // A copy of exactly the datagram, so that a read past it is caught.
    std::vector<std::uint8_t> datagram(data, data + size);
    const bool holds = orvik::upgrade::UdpPreFlightTest::HoldsMacText(datagram, mac);
    if (holds && size < mac.size())
        std::abort();
    // The device may write its MAC in either case.
    for (std::uint8_t& byte : datagram)
    {
        if (byte >= 'a' && byte <= 'z')
            byte = static_cast<std::uint8_t>(byte - 'a' + 'A');
    }
    if (orvik::upgrade::UdpPreFlightTest::HoldsMacText(datagram, mac) != holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3)
    {
    case 0:
        MacText(rest);
        break;
    case 1:
        ConnectionList(rest);
        break;
    default:
        TestDatagram(data + 1, size - 1);
        break;
    }
    return 0;
}
