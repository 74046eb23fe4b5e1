#include "service/websocket/WebSocketRpcTransport.h"

#include "service/websocket/WebSocketConnection.h"
#include "service/runtime/Awaitables.h"

#include <array>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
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

void WebSocketRpcTransport::Detach(const std::shared_ptr<WebSocketConnection>& socket)
{
    const std::lock_guard lock(mutex_);
    if (socket_ == socket)
        socket_.reset();
}

asio::awaitable<void> WebSocketRpcTransport::ReadFromWebSocketAsync(std::shared_ptr<WebSocketConnection> socket)
{
    auto& stream = socket->GetStream();
    std::array<char, ReceiveBufferSize> buffer{};
    std::string message;
    for (;;)
    {
        // A close frame, a reset, a time-out or a released socket: the end of input. The close
        // itself (Beast answers it and closes the connection) runs under the close bound, so the
        // loop ends whatever the peer then does with its TCP connection.
        const auto [error, received] = co_await stream.async_read_some(
            asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (error)
            break;
        if (!stream.got_text())
            continue; // binary messages carry no requests
        message.append(buffer.data(), received);
        if (stream.is_message_done())
        {
            Enqueue(std::move(message));
            message.clear();
        }
    }
    // Before the end of input is seen: a response written after it is dropped, not failed.
    socket->MarkReadEnded();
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
    // Our own state, readable from the dispatcher's thread; the stream's is its strand's alone.
    std::shared_ptr<WebSocketConnection> socket = Socket();
    if (!socket || !socket->IsOpen())
        co_return; // nobody to answer: dropped, as the channel is gone or not there yet
    auto frame = std::make_shared<OutboundFrame>(text);
    frame->AddRecipient();
    if (!socket->Send(frame))
        co_return; // gone since the look above: dropped the same way
    frame->Report(true);
    if (!co_await frame->WaitAsync())
        throw std::runtime_error("The WebSocket JSON-RPC client could not be written to.");
}

} // namespace orvik::service
