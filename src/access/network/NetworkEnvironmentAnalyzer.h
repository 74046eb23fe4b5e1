#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "access/network/NetworkInterfaceInfo.h"

namespace orvik::access
{

// One reason why the network between the host and a device may not carry a firmware upgrade's
// BOOTP and TFTP broadcasts.
struct NetworkEnvironmentWarning
{
    // "NO_ROUTE", "VPN" or "WIFI".
    std::string Code;
    // Shown to the user as it stands.
    std::string Message;
    // "Error" or "Warning".
    std::string Severity;

    friend bool operator==(const NetworkEnvironmentWarning&, const NetworkEnvironmentWarning&) = default;

    // "NetworkEnvironmentWarning { Code = …, Message = …, Severity = … }".
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const NetworkEnvironmentWarning& warning);

// The check made before a firmware upgrade. Stateless; any thread.
class NetworkEnvironmentAnalyzer
{
public:
    NetworkEnvironmentAnalyzer() = delete;

    // Every entry on the target's subnet under the given mask (operational or not) is examined:
    // "VPN" for a VPN interface, then "WIFI" for a wireless one; exactly one "NO_ROUTE" when no
    // entry is on that subnet. Empty when the way is a plain wired one.
    static std::vector<NetworkEnvironmentWarning> Analyze(std::span<const NetworkInterfaceInfo> interfaces,
                                                          const boost::asio::ip::address& target,
                                                          const boost::asio::ip::address& mask);

    // A VPN keyword in the name or description (any case), or the tunnel type. Unlike
    // IPAddressUtilities::ClassifyInterface it does not count point-to-point links as VPNs.
    static bool IsVpnInterface(const NetworkInterfaceInfo& info);
};

} // namespace orvik::access

template <> struct std::hash<orvik::access::NetworkEnvironmentWarning>
{
    std::size_t operator()(const orvik::access::NetworkEnvironmentWarning& warning) const noexcept;
};
