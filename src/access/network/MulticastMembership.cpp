#include "access/network/MulticastMembership.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/system/system_error.hpp>

namespace orvik::access
{

namespace
{

ip_mreqn Request(const boost::asio::ip::address_v4& group, std::int32_t interfaceIndex)
{
    ip_mreqn request{};
    if (!group.is_unspecified())
    {
        const auto bytes = group.to_bytes();
        std::memcpy(&request.imr_multiaddr.s_addr, bytes.data(), bytes.size());
    }
    request.imr_address.s_addr = htonl(INADDR_ANY);
    request.imr_ifindex = interfaceIndex;
    return request;
}

// 0 or the errno of the refusal.
int SetIpOption(boost::asio::ip::udp::socket& socket, int option, const ip_mreqn& request)
{
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, option, &request, sizeof request) == 0)
        return 0;
    return errno;
}

[[noreturn]] void Throw(int error, const char* what)
{
    throw boost::system::system_error(error, boost::system::system_category(), what);
}

} // namespace

void SetMulticastInterface(boost::asio::ip::udp::socket& socket, std::int32_t interfaceIndex)
{
    if (const int error = SetIpOption(socket, IP_MULTICAST_IF, Request({}, interfaceIndex)))
        Throw(error, "Setting the outgoing multicast interface");
}

bool JoinMulticastGroup(boost::asio::ip::udp::socket& socket, const boost::asio::ip::address_v4& group,
                        std::int32_t interfaceIndex)
{
    const int error = SetIpOption(socket, IP_ADD_MEMBERSHIP, Request(group, interfaceIndex));
    if (error == 0)
        return true;
    if (error == ENODEV || error == EADDRINUSE)
        return false;
    Throw(error, "Joining a multicast group");
}

std::vector<std::int32_t> JoinMulticastGroup(boost::asio::ip::udp::socket& socket,
                                             const boost::asio::ip::address_v4& group,
                                             std::span<const NetworkInterfaceInfo> interfaces)
{
    std::vector<std::int32_t> joined;
    std::vector<std::int32_t> tried;
    for (const auto& entry : interfaces)
    {
        if (!entry.IsOperational || !entry.SupportsMulticast || entry.InterfaceIndex <= 0)
            continue;
        // An interface with two addresses is listed twice; it is one membership.
        if (std::find(tried.begin(), tried.end(), entry.InterfaceIndex) != tried.end())
            continue;
        tried.push_back(entry.InterfaceIndex);
        if (JoinMulticastGroup(socket, group, entry.InterfaceIndex))
            joined.push_back(entry.InterfaceIndex);
    }
    return joined;
}

} // namespace orvik::access
