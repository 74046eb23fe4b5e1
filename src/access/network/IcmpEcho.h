#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace orvik::access
{

// Which socket carries the echo: the unprivileged ping socket (allowed to the groups in
// net.ipv4.ping_group_range), a raw socket (needs CAP_NET_RAW), or the first that opens.
enum class IcmpSocketKind
{
    Any,
    PingSocket,
    Raw,
};

// The payload of every echo request: 32 letters, a to w and then a to i.
inline constexpr std::size_t IcmpEchoPayloadSize = 32;

// Sends one ICMP (ICMPv6) echo request and waits for its own reply: same identifier, sequence
// number and source. False for no reply within the time-out, an error report about the request
// (unreachable, time exceeded), a failed send, and when no ICMP socket can be opened. Never
// throws for network conditions.
boost::asio::awaitable<bool> SendIcmpEchoAsync(boost::asio::ip::address target, std::chrono::milliseconds timeout,
                                               IcmpSocketKind kind = IcmpSocketKind::Any);

} // namespace orvik::access
