#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "access/network/UdpSockets.h"

namespace orvik::access
{

// Big enough for every datagram of the firmware transfer (BOOTP requests, TFTP requests and
// acknowledgements); a longer one arrives truncated.
inline constexpr std::size_t UnicastReceiveBufferSize = 1500;
// The largest UDP payload over IPv4 fits.
inline constexpr std::size_t MulticastReceiveBufferSize = 65536;
// Datagrams to a group never leave the local link.
inline constexpr int MulticastTimeToLive = 1;

namespace detail
{
class DatagramSocketCore;
} // namespace detail

// An IPv4 UDP socket with address reuse, broadcast permitted and a multicast time-to-live of 1,
// bound to 0.0.0.0 on the given port (0: the system chooses one). Address reuse lets port 5353
// be shared with an mDNS responder of the host that also asks for it. Multicast loopback is
// left at the system's default. The group is not joined here: the caller joins it on Socket()
// right after construction (MulticastMembership.h).
class DefaultMulticastSocket final : public IMulticastSocket
{
public:
    // Throws boost::system::system_error when the socket cannot be made, an option is refused or
    // the port is held by a socket that does not share it; runtime::ArgumentError for a port
    // outside 0..65535. The group address is only carried for the caller.
    DefaultMulticastSocket(const boost::asio::any_io_executor& executor, const boost::asio::ip::address& group,
                           std::int32_t localPort);
    ~DefaultMulticastSocket() override;

    DefaultMulticastSocket(const DefaultMulticastSocket&) = delete;
    DefaultMulticastSocket& operator=(const DefaultMulticastSocket&) = delete;

    boost::asio::ip::udp::socket& Socket() override;
    boost::asio::awaitable<std::int32_t> SendToAsync(std::span<const std::uint8_t> data,
                                                     boost::asio::ip::udp::endpoint target,
                                                     runtime::CancellationToken token) override;
    // Receives into a new MulticastReceiveBufferSize-byte array.
    boost::asio::awaitable<UdpReceiveResult> ReceiveFromAsync(runtime::CancellationToken token) override;
    void Dispose() override;

private:
    std::shared_ptr<detail::DatagramSocketCore> core_;
};

// An open IPv4 UDP socket, nothing more: no option, no bind, so that the caller can set address
// reuse before binding. Construction never fails because of the port, which the wrapper does not
// use. Receives land in the wrapper's one UnicastReceiveBufferSize-byte array: no allocation per
// receive.
class DefaultUdpSocket final : public IUdpSocket
{
public:
    // `localPort` names the port the caller is going to bind; the wrapper does not use it.
    // Throws boost::system::system_error only when the system gives no socket.
    DefaultUdpSocket(const boost::asio::any_io_executor& executor, std::int32_t localPort);
    ~DefaultUdpSocket() override;

    DefaultUdpSocket(const DefaultUdpSocket&) = delete;
    DefaultUdpSocket& operator=(const DefaultUdpSocket&) = delete;

    boost::asio::ip::udp::socket& Socket() override;
    boost::asio::awaitable<std::int32_t> SendToAsync(std::span<const std::uint8_t> data,
                                                     boost::asio::ip::udp::endpoint target,
                                                     runtime::CancellationToken token) override;
    boost::asio::awaitable<UdpReceiveResult> ReceiveFromAsync(runtime::CancellationToken token) override;
    void Dispose() override;

private:
    std::shared_ptr<detail::DatagramSocketCore> core_;
    std::shared_ptr<std::vector<std::uint8_t>> buffer_;
};

} // namespace orvik::access
