#pragma once

#include "service/jsonrpc/IRpcTransport.h"

#include <deque>
#include <memory>
#include <mutex>

namespace orvik::runtime {
class AsyncSignal;
}

namespace orvik::service {

class WebSocketConnection;

// JSON-RPC over the elevated instance's first WebSocket client: each whole text message is one
// request, each response goes back as one text message. Before the client is attached reads
// wait and writes are dropped; once it is gone the requests it sent are still handed out, then
// the end of input.
class WebSocketRpcTransport final : public IRpcTransport
{
public:
    WebSocketRpcTransport();
    ~WebSocketRpcTransport() override;

    // The client carrying JSON-RPC, or null while the transport waits for one.
    std::shared_ptr<WebSocketConnection> Socket() const;

    // Makes the client the channel when there is none yet; false when one is already attached,
    // so that no second client can ever take over the channel.
    bool TryAttach(const std::shared_ptr<WebSocketConnection>& socket);

    // The client attached while its handshake ran failed that handshake: it never carried a
    // message, and the next client may become the channel.
    void Detach(const std::shared_ptr<WebSocketConnection>& socket);

    // The receive loop on the attached client; runs on the client's strand until the client
    // closes or fails, then completes the input. Never fails.
    boost::asio::awaitable<void> ReadFromWebSocketAsync(std::shared_ptr<WebSocketConnection> socket);

    boost::asio::awaitable<std::optional<std::string>> ReadLineAsync(runtime::CancellationToken token) override;
    boost::asio::awaitable<void> WriteLineAsync(std::string_view text) override;

private:
    void Enqueue(std::string text);
    void Complete();

    mutable std::mutex mutex_;
    std::shared_ptr<WebSocketConnection> socket_;
    std::deque<std::string> messages_;
    bool completed_ = false;
    // Set when a message arrives or the input completes; replaced by the reader before it waits.
    std::shared_ptr<runtime::AsyncSignal> arrived_;
};

} // namespace orvik::service
