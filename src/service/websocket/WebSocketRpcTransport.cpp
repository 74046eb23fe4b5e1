#include "service/websocket/WebSocketRpcTransport.h"

#include "service/websocket/WebSocketConnection.h"
#include "service/runtime/Awaitables.h"

#include <array>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::service {

namespace asio = boost::asio;

namespace {

// Reused for every receive; longer messages arrive in pieces and are joined.
constexpr std::size_t ReceiveBufferSize = 8192;

} // namespace

WebSocketRpcTransport::WebSocketRpcTransport() = default;
WebSocketRpcTransport::~WebSocketRpcTransport() = default;

std::shared_ptr<WebSocketConnection> WebSocketRpcTransport::Socket() const
{
    const std::lock_guard lock(mutex_);
    return socket_;
}

bool WebSocketRpcTransport::TryAttach(const std::shared_ptr<WebSocketConnection>& socket)
{
    const std::lock_guard lock(mutex_);
    if (socket_)
        return false;
    socket_ = socket;
    return true;
}

asio::awaitable<void> WebSocketRpcTransport::ReadFromWebSocketAsync(std::shared_ptr<WebSocketConnection> socket)
{
    auto& stream = socket->GetStream();
    std::array<char, ReceiveBufferSize> buffer{};
    std::string message;
    try
    {
        while (socket->IsOpen())
        {
            boost::system::error_code error;
            const std::size_t received = co_await stream.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            if (error)
                break; // a close frame, a reset or a disposed socket: the end of input
            if (!stream.got_text())
                continue; // binary messages carry no requests
            message.append(buffer.data(), received);
            if (stream.is_message_done())
            {
                Enqueue(std::move(message));
                message.clear();
            }
        }
    }
    catch (...)
    {
        // Ends quietly like any receive failure.
    }
    Complete();
}

void WebSocketRpcTransport::Enqueue(std::string text)
{
    std::shared_ptr<runtime::AsyncSignal> waiting;
    {
        const std::lock_guard lock(mutex_);
        messages_.push_back(std::move(text));
        waiting = std::move(arrived_);
    }
    if (waiting)
        waiting->Set();
}

void WebSocketRpcTransport::Complete()
{
    std::shared_ptr<runtime::AsyncSignal> waiting;
    {
        const std::lock_guard lock(mutex_);
        completed_ = true;
        waiting = std::move(arrived_);
    }
    if (waiting)
        waiting->Set();
}

asio::awaitable<std::optional<std::string>> WebSocketRpcTransport::ReadLineAsync(runtime::CancellationToken token)
{
    for (;;)
    {
        token.ThrowIfCancellationRequested();
        std::shared_ptr<runtime::AsyncSignal> arrived;
        {
            const std::lock_guard lock(mutex_);
            if (!messages_.empty())
            {
                std::string text = std::move(messages_.front());
                messages_.pop_front();
                co_return text;
            }
            if (completed_)
                co_return std::nullopt;
            if (!arrived_)
                arrived_ = std::make_shared<runtime::AsyncSignal>();
            arrived = arrived_;
        }
        co_await runtime::WithCancellationAsync(arrived->WaitAsync(), token);
    }
}

asio::awaitable<void> WebSocketRpcTransport::WriteLineAsync(std::string_view text)
{
    std::shared_ptr<WebSocketConnection> socket = Socket();
    if (!socket || !socket->IsOpen())
        co_return; // nobody to answer: dropped, as the channel is gone or not there yet
    auto bytes = std::make_shared<const std::string>(text);
    const bool sent = co_await asio::co_spawn(socket->GetStrand(), socket->SendTextAsync(std::move(bytes)),
                                              asio::use_awaitable);
    if (!sent)
        throw std::runtime_error("The WebSocket JSON-RPC client could not be written to.");
}

} // namespace orvik::service
