#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/iolib/Connection.h"

namespace orvik::io
{

class QXNetworkStream;

// One ICMP echo to the address with the time-out: true when it was answered.
using IcmpPinger = std::function<boost::asio::awaitable<bool>(boost::asio::ip::address, std::chrono::milliseconds)>;

// The host's ICMP echo (a ping socket, or a raw socket when the process may open one).
IcmpPinger DefaultPinger();

// A TCP link over IPv4. Alive while a zero-byte send and a peek at the receive side show neither
// an error nor the peer's end of the stream; available while the host answers a ping.
class TCPConnection : public Connection
{
public:
    TCPConnection(boost::asio::any_io_executor executor, std::string host, std::int32_t port, std::int32_t timeout,
                  std::int32_t connectTimeout, IcmpPinger pinger = DefaultPinger());
    ~TCPConnection() override;

    const std::string& Host() const noexcept { return host_; }
    std::int32_t Port() const noexcept { return port_; }
    std::int32_t ConnectTimeout() const noexcept { return connectTimeout_; }

    std::shared_ptr<QXStream> Stream() const override;
    std::string ToString() const override;

protected:
    boost::asio::awaitable<bool> ComputeIsConnectedValueAsync() override;
    boost::asio::awaitable<void> NewValueIsConnectedAsync(PendingStatus& pending) override;
    boost::asio::awaitable<bool> ComputeIsAvailableValueAsync() override;
    boost::asio::awaitable<void> ConnectCoreAsync() override;
    boost::asio::awaitable<void> DisconnectCoreAsync() override;
    bool HoldsLink() const override;

private:
    enum class Liveness
    {
        Alive,
        NotConnected,
        // A hard socket error or the peer's end of the stream.
        Failed,
    };
    boost::asio::awaitable<Liveness> ProbeAsync();

    const std::string host_;
    const std::int32_t port_;
    const std::int32_t connectTimeout_;
    const IcmpPinger pinger_;

    mutable std::mutex socketMutex_;
    std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
    std::shared_ptr<QXNetworkStream> stream_;
    runtime::AsyncMutex pingLock_;
};

} // namespace orvik::io
