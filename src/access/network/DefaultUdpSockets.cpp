#include "access/network/DefaultUdpSockets.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"

namespace orvik::access
{

namespace asio = boost::asio;
using asio::ip::udp;

namespace detail
{

// The socket and what guards it, shared between a wrapper and its pending operations, so that
// an operation still pending when the wrapper goes away finishes on a socket that still exists.
//
// Asio's socket object is not safe to close on one thread while another starts an operation on
// it; the mutex makes Dispose-from-anywhere safe. It is held only while an operation is started
// (which never runs its completion inline) and while the socket is closed.
class DatagramSocketCore
{
public:
    explicit DatagramSocketCore(const asio::any_io_executor& executor) : socket(executor) {}

    void Close()
    {
        std::lock_guard lock(mutex);
        if (closed.exchange(true))
            return;
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    udp::socket socket;
    std::mutex mutex;
    std::atomic<bool> closed{false};
};

} // namespace detail

namespace
{

using detail::DatagramSocketCore;
using Received = std::pair<std::size_t, udp::endpoint>;

// A closed socket fails its operations with operation_aborted (pending) or bad_descriptor
// (started afterwards); callers see one error for both, and never one that looks like their
// own cancellation.
[[noreturn]] void RethrowAfterSocketError(const DatagramSocketCore& core)
{
    if (core.closed.load())
        throw boost::system::system_error(asio::error::bad_descriptor, "The UDP socket was closed");
    throw;
}

asio::awaitable<Received> ReceiveOnceAsync(std::shared_ptr<DatagramSocketCore> core,
                                           std::shared_ptr<std::vector<std::uint8_t>> buffer)
{
    udp::endpoint sender(asio::ip::address_v4::any(), 0);
    try
    {
        const std::size_t received =
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, std::size_t)>(
                [&core, &buffer, &sender](auto handler) {
                    std::lock_guard lock(core->mutex);
                    core->socket.async_receive_from(asio::buffer(*buffer), sender, std::move(handler));
                },
                asio::use_awaitable);
        co_return Received{received, sender};
    }
    catch (const boost::system::system_error&)
    {
        RethrowAfterSocketError(*core);
    }
}

asio::awaitable<std::size_t> SendOnceAsync(std::shared_ptr<DatagramSocketCore> core,
                                           std::span<const std::uint8_t> data, udp::endpoint target)
{
    try
    {
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(boost::system::error_code, std::size_t)>(
            [&core, data, &target](auto handler) {
                std::lock_guard lock(core->mutex);
                core->socket.async_send_to(asio::buffer(data.data(), data.size()), target, std::move(handler));
            },
            asio::use_awaitable);
    }
    catch (const boost::system::system_error&)
    {
        RethrowAfterSocketError(*core);
    }
}

// A token that can never fire costs nothing; otherwise the operation races the token and is
// really cancelled (not abandoned) when the token wins.
template <class T> asio::awaitable<T> UnderToken(asio::awaitable<T> operation, runtime::CancellationToken token)
{
    if (!token.CanBeCanceled())
        co_return co_await std::move(operation);
    co_return co_await runtime::WithCancellationAsync(std::move(operation), std::move(token));
}

asio::awaitable<std::int32_t> SendOnSocketAsync(std::shared_ptr<DatagramSocketCore> core,
                                          std::span<const std::uint8_t> data, udp::endpoint target,
                                          runtime::CancellationToken token)
{
    const std::size_t sent = co_await UnderToken(SendOnceAsync(std::move(core), data, target), std::move(token));
    co_return static_cast<std::int32_t>(sent);
}

asio::awaitable<UdpReceiveResult> ReceiveOnSocketAsync(std::shared_ptr<DatagramSocketCore> core,
                                                   std::shared_ptr<std::vector<std::uint8_t>> buffer,
                                                   runtime::CancellationToken token)
{
    const auto [received, sender] = co_await UnderToken(ReceiveOnceAsync(std::move(core), buffer), std::move(token));
    co_return UdpReceiveResult{std::move(buffer), sender, static_cast<std::int32_t>(received)};
}

} // namespace

// ---- DefaultMulticastSocket -------------------------------------------------------------------

DefaultMulticastSocket::DefaultMulticastSocket(const asio::any_io_executor& executor, const asio::ip::address&,
                                               std::int32_t localPort)
{
    if (localPort < 0 || localPort > 65535)
        throw runtime::ArgumentError("The local port must be between 0 and 65535.");
    auto core = std::make_shared<DatagramSocketCore>(executor);
    auto& socket = core->socket;
    socket.open(udp::v4());
    // All before binding. This system has no separate "exclusive use" option to turn off:
    // address reuse alone decides whether the port is shared.
    socket.set_option(asio::socket_base::reuse_address(true));
    socket.set_option(asio::socket_base::broadcast(true));
    socket.set_option(asio::ip::multicast::hops(MulticastTimeToLive));
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(localPort)));
    core_ = std::move(core);
}

DefaultMulticastSocket::~DefaultMulticastSocket()
{
    Dispose();
}

udp::socket& DefaultMulticastSocket::Socket()
{
    return core_->socket;
}

asio::awaitable<std::int32_t> DefaultMulticastSocket::SendToAsync(std::span<const std::uint8_t> data,
                                                                  udp::endpoint target,
                                                                  runtime::CancellationToken token)
{
    return SendOnSocketAsync(core_, data, target, std::move(token));
}

asio::awaitable<UdpReceiveResult> DefaultMulticastSocket::ReceiveFromAsync(runtime::CancellationToken token)
{
    return ReceiveOnSocketAsync(core_, std::make_shared<std::vector<std::uint8_t>>(MulticastReceiveBufferSize),
                                    std::move(token));
}

void DefaultMulticastSocket::Dispose()
{
    core_->Close();
}

// ---- DefaultUdpSocket -------------------------------------------------------------------------

DefaultUdpSocket::DefaultUdpSocket(const asio::any_io_executor& executor, std::int32_t)
    : core_(std::make_shared<DatagramSocketCore>(executor)),
      buffer_(std::make_shared<std::vector<std::uint8_t>>(UnicastReceiveBufferSize))
{
    core_->socket.open(udp::v4());
}

DefaultUdpSocket::~DefaultUdpSocket()
{
    Dispose();
}

udp::socket& DefaultUdpSocket::Socket()
{
    return core_->socket;
}

asio::awaitable<std::int32_t> DefaultUdpSocket::SendToAsync(std::span<const std::uint8_t> data, udp::endpoint target,
                                                            runtime::CancellationToken token)
{
    return SendOnSocketAsync(core_, data, target, std::move(token));
}

asio::awaitable<UdpReceiveResult> DefaultUdpSocket::ReceiveFromAsync(runtime::CancellationToken token)
{
    return ReceiveOnSocketAsync(core_, buffer_, std::move(token));
}

void DefaultUdpSocket::Dispose()
{
    core_->Close();
}

} // namespace orvik::access
