#include "io/iolib/TCPConnection.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include "access/network/IcmpEcho.h"
#include "io/iolib/IoErrors.h"
#include "io/iolib/QXStream.h"
#include "service/runtime/Awaitables.h"

namespace orvik::io
{

namespace asio = boost::asio;

IcmpPinger DefaultPinger()
{
    return [](asio::ip::address address, std::chrono::milliseconds timeout) -> asio::awaitable<bool>
    { return access::SendIcmpEchoAsync(address, timeout); };
}

TCPConnection::TCPConnection(asio::any_io_executor executor, std::string host, std::int32_t port, std::int32_t timeout,
                             std::int32_t connectTimeout, IcmpPinger pinger)
    : Connection(std::move(executor), timeout), host_(std::move(host)), port_(port), connectTimeout_(connectTimeout),
      pinger_(std::move(pinger))
{
}

TCPConnection::~TCPConnection()
{
    // Nothing else can reach the socket any more; never leave its descriptor behind.
    if (socket_)
    {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
}

std::shared_ptr<QXStream> TCPConnection::Stream() const
{
    std::lock_guard lock(socketMutex_);
    return stream_;
}

std::string TCPConnection::ToString() const
{
    return "TCPConnection " + host_ + ":" + std::to_string(port_);
}

bool TCPConnection::HoldsLink() const
{
    std::lock_guard lock(socketMutex_);
    return socket_ != nullptr || stream_ != nullptr;
}

asio::awaitable<TCPConnection::Liveness> TCPConnection::ProbeAsync()
{
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::shared_ptr<QXNetworkStream> stream;
    {
        std::lock_guard lock(socketMutex_);
        socket = socket_;
        stream = stream_;
    }
    if (!socket || !socket->is_open() || !stream)
        co_return Liveness::NotConnected;

    // Never while an exchange is on the wire: the probe must not read the exchange's reply.
    auto writeGuard = co_await stream->WriteLock.LockAsync();
    // Held across the two calls, so the descriptor cannot be closed (and reused) under them.
    std::lock_guard lock(socketMutex_);
    if (socket_ != socket || !socket->is_open())
        co_return Liveness::NotConnected;
    const int fd = socket->native_handle();
    // A zero-byte send reports a reset link, and would-block still means alive.
    if (::send(fd, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        co_return Liveness::Failed;
    // It says nothing about a peer that ended its side, which only the receive side shows.
    char byte = 0;
    const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0)
        co_return Liveness::Failed;
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        co_return Liveness::Failed;
    co_return Liveness::Alive;
}

asio::awaitable<bool> TCPConnection::ComputeIsConnectedValueAsync()
{
    co_return co_await ProbeAsync() == Liveness::Alive;
}

asio::awaitable<void> TCPConnection::NewValueIsConnectedAsync(PendingStatus& pending)
{
    const Liveness liveness = co_await ProbeAsync();
    if (liveness != Liveness::Failed)
    {
        SetIsConnected(liveness == Liveness::Alive, pending);
        co_return;
    }
    co_await DisconnectAsync();
}

asio::awaitable<bool> TCPConnection::ComputeIsAvailableValueAsync()
{
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host_, error);
    if (error)
        co_return false;
    auto guard = co_await pingLock_.LockAsync();
    try
    {
        co_return co_await pinger_(address, std::chrono::milliseconds(Timeout() < 0 ? 0 : Timeout()));
    }
    catch (const std::exception&)
    {
        co_return false;
    }
}

asio::awaitable<void> TCPConnection::ConnectCoreAsync()
{
    // A port beyond 16 bits would otherwise be cut down to another port.
    if (port_ < 1 || port_ > 65535)
        throw runtime::ArgumentError("The TCP port must be from 1 to 65535, not " + std::to_string(port_) + ".");
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host_, error);
    if (error)
        throw runtime::ArgumentError("The host of a TCP connection must be an IP address, not \"" + host_ + "\".");

    auto socket = std::make_shared<asio::ip::tcp::socket>(Executor());
    socket->open(asio::ip::tcp::v4());
    const asio::ip::tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port_));
    std::optional<std::chrono::steady_clock::duration> limit;
    if (connectTimeout_ >= 0)
        limit = std::chrono::milliseconds(connectTimeout_);
    try
    {
        co_await runtime::WithCancellationAsync(socket->async_connect(endpoint, asio::use_awaitable),
                                                runtime::CancellationToken::None(), limit);
    }
    catch (const runtime::TimeoutError&)
    {
        socket->close(error);
        throw SocketError(SocketErrorCode::TimedOut, std::strerror(ETIMEDOUT));
    }
    catch (const boost::system::system_error& failure)
    {
        socket->close(error);
        if (failure.code() == asio::error::operation_aborted)
            throw runtime::OperationCanceledError();
        throw SocketError(failure.code().value(), failure.code().message());
    }
    catch (...)
    {
        socket->close(error);
        throw;
    }

    auto stream = std::make_shared<QXNetworkStream>(socket, Timeout(), Timeout());
    std::lock_guard lock(socketMutex_);
    socket_ = std::move(socket);
    stream_ = std::move(stream);
}

asio::awaitable<void> TCPConnection::DisconnectCoreAsync()
{
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::shared_ptr<QXNetworkStream> stream;
    {
        std::lock_guard lock(socketMutex_);
        socket = std::exchange(socket_, nullptr);
        stream = std::exchange(stream_, nullptr);
    }
    // The stream closes the socket on its strand, so an exchange in flight ends cleanly.
    if (stream)
        co_await stream->CloseAsync();
    if (socket)
    {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
}

} // namespace orvik::io
