#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "access/network/HttpClient.h"
#include "access/network/HttpResponse.h"
#include "access/network/NetworkInterfaceInfo.h"
#include "service/runtime/Cancellation.h"

namespace orvik::access
{

class IMulticastSocket;
class IUdpSocket;

// The service's one gateway to the host's general network facilities: device access,
// discovery and upgrade call these instead of the host's networking. Every operation may be
// called from any thread, any number at a time. Nothing here logs; callers decide what a
// failure means.
class INetworkProvider
{
public:
    virtual ~INetworkProvider() = default;

    // GET an absolute http(s) URL through the process's shared HTTP client. Any status is a
    // response. `timeout` covers everything up to the last byte of the body; -1 ms is none.
    // Throws TimeoutError (an OperationCanceledError) when the time-out passed,
    // OperationCanceledError when the caller's token fired, ResponseBodyTooLargeError past
    // `maxBodyBytes` (each caller names its limit, see HttpBodyLimits.h), HttpRequestError for
    // transport failures, ArgumentError for a bad URL or a time-out below -1 ms. A page that
    // a stranger chose is asked for with RedirectScope::SameAddress.
    virtual boost::asio::awaitable<HttpResponse> GetAsync(std::string url, std::chrono::milliseconds timeout,
                                                          runtime::CancellationToken token, std::size_t maxBodyBytes,
                                                          RedirectScope redirects = RedirectScope::AnyHost) = 0;

    // One ICMP echo: true when the reply came back in time, false for anything else. The token is
    // accepted but not observed: a ping ends by its reply or its time-out. A negative time-out is
    // an ArgumentError.
    virtual boost::asio::awaitable<bool> PingAsync(boost::asio::ip::address address, std::int32_t timeoutMs,
                                                   runtime::CancellationToken token) = 0;

    // One entry per IPv4 address of each interface that is up, interfaces in the system's order.
    // Asks the system anew on each call. Throws OrvikError when the system cannot list them.
    virtual std::vector<NetworkInterfaceInfo> GetNetworkInterfaces() const = 0;

    // The local address the host would use towards `remote` (IPv4 only); null when there is no
    // route or on any other error. Sends nothing.
    virtual std::optional<boost::asio::ip::address> GetOutboundAddress(const boost::asio::ip::address& remote) const = 0;

    // True when a TCP connection to the IPv4 address and port could be opened in time; it is
    // closed at once. Every failure is false, the caller's cancellation included. -1 ms means
    // the system's own connect time-out; below -1 is an ArgumentError.
    virtual boost::asio::awaitable<bool> TryTcpConnectAsync(boost::asio::ip::address address, std::int32_t port,
                                                            std::int32_t timeoutMs,
                                                            runtime::CancellationToken token) = 0;

    // The listed IPv4 addresses on the target's subnet under the given mask (not the entries'
    // own masks), in list order.
    virtual std::vector<boost::asio::ip::address> GetLocalIPAddresses(const boost::asio::ip::address& target,
                                                                      const boost::asio::ip::address& mask) const = 0;

    // A new unbound unicast wrapper (DefaultUdpSocket) whose operations complete on `executor`;
    // the caller sets its options and binds it. Never fails because of the port, which names
    // the port the caller is going to bind. Fakes may hand out sockets of their own.
    virtual std::unique_ptr<IUdpSocket> CreateUdpSocket(const boost::asio::any_io_executor& executor,
                                                        std::int32_t port);

    // A new multicast wrapper (DefaultMulticastSocket) bound to 0.0.0.0 on `port` (0: the
    // system chooses); the caller joins `group` on it. Throws what DefaultMulticastSocket throws.
    virtual std::unique_ptr<IMulticastSocket> CreateMulticastSocket(const boost::asio::any_io_executor& executor,
                                                                    const boost::asio::ip::address& group,
                                                                    std::int32_t port);
};

} // namespace orvik::access
