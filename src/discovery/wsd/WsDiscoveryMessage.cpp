#include "discovery/wsd/WsDiscoveryMessage.h"

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <sys/random.h>

namespace orvik::discovery::wsd
{

namespace
{

std::array<std::uint8_t, 16> RandomBytes()
{
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size())
    {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case: version 4, the RFC 4122 variant.
std::string NewUuid()
{
    std::array<std::uint8_t, 16> bytes = RandomBytes();
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    constexpr std::string_view Digits = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(Digits[bytes[i] >> 4]);
        text.push_back(Digits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace

std::vector<std::uint8_t> WsDiscoveryMessage::CreateProbe()
{
    std::string text;
    text.reserve(ProbeSize);
    text += R"(<?xml version="1.0" encoding="utf-8"?>)";
    text += R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope" xmlns:wsa=")";
    text += AddressingNamespace2004;
    text += R"(" xmlns:wsd=")";
    text += DiscoveryNamespace2005;
    text += R"(">)";
    text += "<Header><wsa:Action>";
    text += DiscoveryNamespace2005;
    text += "/Probe</wsa:Action><wsa:MessageID>urn:uuid:";
    text += NewUuid();
    text += "</wsa:MessageID><wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To></Header>";
    text += "<Body><wsd:Probe/></Body></Envelope>";
    return {text.begin(), text.end()};
}

} // namespace orvik::discovery::wsd
