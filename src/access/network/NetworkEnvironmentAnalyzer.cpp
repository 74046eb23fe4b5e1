#include "access/network/NetworkEnvironmentAnalyzer.h"

#include <array>
#include <ostream>
#include <string_view>

#include <boost/container_hash/hash.hpp>

#include "access/network/IPAddressUtilities.h"
#include "service/json/IpAddressJson.h"
#include "service/text/AsciiCase.h"

namespace orvik::access
{

namespace
{

constexpr std::array<std::string_view, 10> VpnKeywords{"VPN",       "TAP",       "TUN",     "utun",  "Tailscale",
                                                       "WireGuard", "OpenVPN",   "Fortinet", "Cisco", "GlobalProtect"};

bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    {
        if (text::EqualsIgnoreAsciiCase(text.substr(i, word.size()), word))
            return true;
    }
    return false;
}

NetworkEnvironmentWarning NoRouteWarning(const boost::asio::ip::address& target)
{
    return {"NO_ROUTE",
            "No local network interface is on the same subnet as the target device (" + json::IpAddressText(target) +
                "). BOOTP broadcasts will not cross subnet boundaries. Firmware upgrade will likely fail.",
            "Error"};
}

NetworkEnvironmentWarning VpnWarning(const NetworkInterfaceInfo& info)
{
    return {"VPN",
            "Target device appears to be reachable via VPN interface '" + info.Name + "' (" + info.Description +
                "). BOOTP/TFTP broadcasts will not cross VPN tunnels. Firmware upgrade will likely fail.",
            "Error"};
}

NetworkEnvironmentWarning WiFiWarning(const NetworkInterfaceInfo& info)
{
    return {"WIFI",
            "Target device is reachable via WiFi interface '" + info.Name +
                "'. Firmware upgrade uses BOOTP/TFTP UDP broadcasts which can drop on WiFi \u2014 a single dropped "
                "block now retries automatically (\u226416 s) and, if the device gets stuck in bootloader, QX Orvik "
                "will keep listening for it for 5 minutes after a failed upgrade so you can retry without rebooting "
                "the app. A wired Ethernet connection still gives the most reliable transfer.",
            "Warning"};
}

} // namespace

std::string NetworkEnvironmentWarning::ToString() const
{
    return "NetworkEnvironmentWarning { Code = " + Code + ", Message = " + Message + ", Severity = " + Severity +
           " }";
}

std::ostream& operator<<(std::ostream& out, const NetworkEnvironmentWarning& warning)
{
    return out << warning.ToString();
}

std::vector<NetworkEnvironmentWarning> NetworkEnvironmentAnalyzer::Analyze(
    std::span<const NetworkInterfaceInfo> interfaces, const boost::asio::ip::address& target,
    const boost::asio::ip::address& mask)
{
    std::vector<NetworkEnvironmentWarning> warnings;
    bool anyOnSubnet = false;
    for (const auto& entry : interfaces)
    {
        if (!IPAddressUtilities::IsSameSubnet(entry.IPv4Address, target, mask))
            continue;
        anyOnSubnet = true;
        if (IsVpnInterface(entry))
            warnings.push_back(VpnWarning(entry));
        if (entry.InterfaceType == NetworkInterfaceType::Wireless80211)
            warnings.push_back(WiFiWarning(entry));
    }
    if (!anyOnSubnet)
        warnings.push_back(NoRouteWarning(target));
    return warnings;
}

bool NetworkEnvironmentAnalyzer::IsVpnInterface(const NetworkInterfaceInfo& info)
{
    const std::string text = info.Name + " " + info.Description;
    for (const auto keyword : VpnKeywords)
    {
        if (ContainsIgnoringAsciiCase(text, keyword))
            return true;
    }
    return info.InterfaceType == NetworkInterfaceType::Tunnel;
}

} // namespace orvik::access

std::size_t std::hash<orvik::access::NetworkEnvironmentWarning>::operator()(
    const orvik::access::NetworkEnvironmentWarning& warning) const noexcept
{
    std::size_t seed = 0;
    boost::hash_combine(seed, warning.Code);
    boost::hash_combine(seed, warning.Message);
    boost::hash_combine(seed, warning.Severity);
    return seed;
}
