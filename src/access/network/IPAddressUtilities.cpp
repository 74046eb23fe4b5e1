#include "access/network/IPAddressUtilities.h"

#include <array>
#include <string>

#include "service/text/AsciiCase.h"

namespace orvik::access
{

namespace
{

// Matched inside longer words on purpose: adapter descriptions such as "TAP-Windows Adapter"
// carry them as parts of names.
constexpr std::array<std::string_view, 9> InterfaceKeywords{
    "vpn", "utun", "tun", "tap", "wg", "ipsec", "tailscale", "wireguard", "openvpn"};
constexpr std::array<std::string_view, 3> WiFiWords{"wi-fi", "wifi", "wlan"};

int KindRank(std::string_view kind)
{
    if (kind == InterfaceKindWired)
        return 0;
    if (kind == InterfaceKindWiFi)
        return 1;
    return 2;
}

template <std::size_t N> bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& words)
{
    for (const auto word : words)
    {
        if (text.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace

std::uint32_t IPAddressUtilities::ToUInt32(const boost::asio::ip::address& address) noexcept
{
    if (address.is_v4())
        return address.to_v4().to_uint();
    const auto bytes = address.to_v6().to_bytes();
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

boost::asio::ip::address IPAddressUtilities::FromUInt32(std::uint32_t value) noexcept
{
    return boost::asio::ip::address_v4(value);
}

bool IPAddressUtilities::IsSameSubnet(const boost::asio::ip::address& a, const boost::asio::ip::address& b,
                                      const boost::asio::ip::address& mask) noexcept
{
    const std::uint32_t m = ToUInt32(mask);
    return (ToUInt32(a) & m) == (ToUInt32(b) & m);
}

boost::asio::ip::address IPAddressUtilities::GetSubnetBroadcast(const boost::asio::ip::address& address,
                                                                const boost::asio::ip::address& mask) noexcept
{
    return FromUInt32(ToUInt32(address) | ~ToUInt32(mask));
}

std::optional<NetworkInterfaceInfo>
IPAddressUtilities::FindMatchingInterface(std::span<const NetworkInterfaceInfo> interfaces,
                                          const boost::asio::ip::address& target)
{
    const NetworkInterfaceInfo* choice = nullptr;
    int bestRank = 3;
    for (const auto& entry : interfaces)
    {
        if (!entry.IsOperational || !IsSameSubnet(entry.IPv4Address, target, entry.SubnetMask))
            continue;
        const int rank = KindRank(ClassifyInterface(entry));
        if (rank < bestRank)
        {
            choice = &entry;
            bestRank = rank;
        }
    }
    if (choice == nullptr)
        return std::nullopt;
    return *choice;
}

std::string_view IPAddressUtilities::ClassifyInterface(const NetworkInterfaceInfo& info)
{
    if (info.InterfaceType == NetworkInterfaceType::Ppp || info.InterfaceType == NetworkInterfaceType::Tunnel)
        return InterfaceKindVpn;
    if (info.InterfaceType == NetworkInterfaceType::Wireless80211)
        return InterfaceKindWiFi;
    std::string text = info.Name + " " + info.Description;
    for (char& c : text)
        c = text::AsciiToLower(c);
    if (ContainsAny(text, InterfaceKeywords))
        return InterfaceKindVpn;
    if (ContainsAny(text, WiFiWords))
        return InterfaceKindWiFi;
    return InterfaceKindWired;
}

} // namespace orvik::access
