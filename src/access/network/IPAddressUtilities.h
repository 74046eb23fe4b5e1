#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "access/network/NetworkInterfaceInfo.h"

namespace orvik::access
{

// Interface kinds, spelled as the application shows them; FindMatchingInterface prefers them in
// this order.
inline constexpr std::string_view InterfaceKindWired = "Wired";
inline constexpr std::string_view InterfaceKindWiFi = "WiFi";
inline constexpr std::string_view InterfaceKindVpn = "VPN";

// IPv4 arithmetic on addresses in their 32-bit form (the first byte most significant) and the
// choice of the local interface through which a device is reached. Stateless; any thread.
class IPAddressUtilities
{
public:
    IPAddressUtilities() = delete;

    // The first four bytes of the address in network order (of an IPv6 address as well).
    static std::uint32_t ToUInt32(const boost::asio::ip::address& address) noexcept;
    static boost::asio::ip::address FromUInt32(std::uint32_t value) noexcept;
    static bool IsSameSubnet(const boost::asio::ip::address& a, const boost::asio::ip::address& b,
                             const boost::asio::ip::address& mask) noexcept;
    static boost::asio::ip::address GetSubnetBroadcast(const boost::asio::ip::address& address,
                                                       const boost::asio::ip::address& mask) noexcept;

    // The operational entry on the target's subnet, each entry tested under its own mask, of the
    // best kind (wired, then Wi-Fi, then VPN); the first listed among equals. Null when none.
    static std::optional<NetworkInterfaceInfo> FindMatchingInterface(std::span<const NetworkInterfaceInfo> interfaces,
                                                                     const boost::asio::ip::address& target);

    // "VPN" for point-to-point and tunnel types or a VPN keyword in the name or description,
    // "WiFi" for the wireless type or a Wi-Fi word, "Wired" otherwise.
    static std::string_view ClassifyInterface(const NetworkInterfaceInfo& info);
};

} // namespace orvik::access
