#include "service/websocket/WebSocketConnection.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::service {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

WebSocketConnection::WebSocketConnection(std::string id, Strand strand, Stream stream,
                                         std::chrono::milliseconds sendStallBound)
    : id_(std::move(id)),
      strand_(std::move(strand)),
      stream_(std::move(stream)),
      sendStallBound_(sendStallBound),
      sendGate_(strand_, 1),
      sendTimer_(strand_),
      closeTimer_(strand_),
      keepAliveTimer_(strand_)
{
}

void WebSocketConnection::DropWhenDue(asio::steady_timer& timer, std::chrono::milliseconds bound)
{
    timer.expires_after(bound);
    std::weak_ptr<WebSocketConnection> weak = weak_from_this();
    auto onDue = [weak](boost::system::error_code timerError)
    {
        if (timerError)
            return; // cancelled: the operation finished in time
        if (auto self = weak.lock())
            self->CloseSocket();
    };
    timer.async_wait(std::move(onDue));
}

template <class Write>
asio::awaitable<bool> WebSocketConnection::GatedWriteAsync(Write write)
{
    if (!IsOpen())
        co_return false;
    boost::system::error_code error;
    co_await sendGate_.async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return false; // disposed while waiting
    if (!IsOpen())
    {
        sendGate_.try_receive([](boost::system::error_code) {});
        co_return false;
    }

    // A peer that stopped reading fills the socket buffers and then holds the write forever;
    // dropping it keeps one stuck client from holding every broadcast and their bytes.
    DropWhenDue(sendTimer_, sendStallBound_);

    co_await write(asio::redirect_error(asio::use_awaitable, error));
    sendTimer_.cancel();
    sendGate_.try_receive([](boost::system::error_code) {});
    co_return !error;
}

asio::awaitable<bool> WebSocketConnection::SendTextAsync(std::shared_ptr<const std::string> bytes)
{
    auto write = [this, &bytes](auto token)
    {
        stream_.text(true);
        return stream_.async_write(asio::buffer(*bytes), std::move(token));
    };
    co_return co_await GatedWriteAsync(write);
}

bool WebSocketConnection::Enqueue(std::shared_ptr<const std::string> bytes)
{
    if (!IsOpen())
        return false;
    const std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(bytes));
    return !std::exchange(draining_, true);
}

void WebSocketConnection::StartWriter()
{
    asio::co_spawn(strand_, DrainQueueAsync(shared_from_this()), asio::detached);
}

asio::awaitable<void> WebSocketConnection::DrainQueueAsync(std::shared_ptr<WebSocketConnection> self)
{
    for (;;)
    {
        std::shared_ptr<const std::string> next;
        {
            const std::lock_guard lock(self->queueMutex_);
            if (self->queue_.empty())
            {
                self->draining_ = false;
                co_return;
            }
            next = std::move(self->queue_.front());
            self->queue_.pop_front();
        }
        if (!co_await self->SendTextAsync(std::move(next)))
        {
            // A client that cannot take a message gets none of the later ones either.
            {
                const std::lock_guard lock(self->queueMutex_);
                self->queue_.clear();
                self->draining_ = false;
            }
            self->Dispose();
            co_return;
        }
    }
}

asio::awaitable<void> WebSocketConnection::KeepAliveAsync(std::chrono::milliseconds interval)
{
    auto ping = [this](auto token) { return stream_.async_ping({}, std::move(token)); };
    while (IsOpen())
    {
        keepAliveTimer_.expires_after(interval);
        boost::system::error_code error;
        co_await keepAliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (error || !co_await GatedWriteAsync(ping))
            break;
    }
}

asio::awaitable<void> WebSocketConnection::CloseAsync(websocket::close_reason reason, std::chrono::milliseconds bound)
{
    if (!IsOpen())
        co_return;
    DropWhenDue(closeTimer_, bound);
    boost::system::error_code error;
    co_await stream_.async_close(reason, asio::redirect_error(asio::use_awaitable, error));
    closeTimer_.cancel();
}

void WebSocketConnection::Dispose()
{
    if (disposed_.exchange(true))
        return;
    auto self = shared_from_this();
    auto close = [self] { self->CloseSocket(); };
    asio::dispatch(strand_, std::move(close));
}

void WebSocketConnection::CloseSocket()
{
    boost::system::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(stream_).socket();
    if (socket.is_open())
    {
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    // Senders waiting for the gate give up instead of waiting on a dead socket.
    sendGate_.close();
    sendTimer_.cancel();
    closeTimer_.cancel();
    keepAliveTimer_.cancel();
}

} // namespace orvik::service
