#pragma once

// Choosing the outgoing interface of multicast datagrams and joining groups, both by interface
// index (NetworkInterfaceInfo::InterfaceIndex), on the native socket. The portable options do
// not serve here: the 4-byte index form of IP_MULTICAST_IF is refused on this system, and
// Asio's outbound-interface option takes an address and silently means "any interface" for
// an index.

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "access/network/NetworkInterfaceInfo.h"

namespace orvik::access
{

// Datagrams to a group sent from this socket leave through the interface with this index; 0
// leaves the choice to the routing table again. Throws boost::system::system_error (for
// example ENODEV for an index the system does not know).
void SetMulticastInterface(boost::asio::ip::udp::socket& socket, std::int32_t interfaceIndex);

// Joins the group on the interface with this index; 0 lets the system pick the interface its
// routing table gives for the group. False when the system refuses with ENODEV (no such
// interface, or for 0 no route to the group: a host without a default or multicast route) or
// with EADDRINUSE (already a member there): neither must stop the other interfaces or the
// caller's discovery. Any other refusal throws boost::system::system_error.
bool JoinMulticastGroup(boost::asio::ip::udp::socket& socket, const boost::asio::ip::address_v4& group,
                        std::int32_t interfaceIndex);

// Joins the group on every interface of the list that is operational and can multicast, once
// per interface index, in list order; gives the indices joined. Interfaces refused as above
// are left out; any other refusal throws.
std::vector<std::int32_t> JoinMulticastGroup(boost::asio::ip::udp::socket& socket,
                                             const boost::asio::ip::address_v4& group,
                                             std::span<const NetworkInterfaceInfo> interfaces);

} // namespace orvik::access
