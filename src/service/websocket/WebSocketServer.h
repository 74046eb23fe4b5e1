#pragma once

#include "service/websocket/StreamMessage.h"
#include "service/logging/Logger.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace orvik::service {

class WebSocketRpcTransport;

// Bounds that keep one misbehaving local client from holding up the others or the shutdown.
struct WebSocketServerOptions
{
    // Reading the upgrade request and answering it. Requests are handled one at a time, so a
    // client that connects and stays silent holds up every later client for this long.
    static constexpr std::chrono::milliseconds DefaultHandshakeTimeout{5000};
    // One send to one client. A client still not taking a message after this has stopped
    // reading and is dropped; it delays the others of that broadcast by no more than this.
    static constexpr std::chrono::milliseconds DefaultSendStallTimeout{10000};
    // The closing handshake with one client at stop.
    static constexpr std::chrono::milliseconds DefaultCloseTimeout{2000};
    // A ping frame to each idle client, so that intermediaries keep the connection open.
    static constexpr std::chrono::milliseconds DefaultKeepAliveInterval{30000};

    std::chrono::milliseconds HandshakeTimeout = DefaultHandshakeTimeout;
    std::chrono::milliseconds SendStallTimeout = DefaultSendStallTimeout;
    std::chrono::milliseconds CloseTimeout = DefaultCloseTimeout;
    std::chrono::milliseconds KeepAliveInterval = DefaultKeepAliveInterval;
};

// The push channel: a WebSocket server on 127.0.0.1 that accepts any number of local clients
// passing the origin and token checks and sends every broadcast message to each of them. In
// the elevated instance the first client after the RPC transport is set carries JSON-RPC and
// gets no broadcasts. Whatever a listening client sends is read and thrown away.
class WebSocketServer
{
public:
    // With a token, a client must give it as the query parameter "token". Nothing is logged
    // until SetLogger.
    WebSocketServer(boost::asio::any_io_executor executor, std::optional<std::string> authToken,
                    WebSocketServerOptions options = {});
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;
    // Disposes.
    ~WebSocketServer();

    // Listens on 127.0.0.1 at the port (a free one chosen by the system when none is given) and
    // starts accepting; all of that is done when it returns. Fails with the listener's error,
    // e.g. a port already in use.
    boost::asio::awaitable<void> StartAsync(std::optional<std::int32_t> port);

    // The listening port; 0 before the start.
    std::int32_t Port() const;

    // From then on the next accepted client becomes the transport's channel.
    void SetRpcTransport(std::shared_ptr<WebSocketRpcTransport> transport);

    void SetLogger(logging::Logger logger);

    // Sends the message to every client that is not the RPC channel, serialized once, and
    // completes when every send has finished. Clients whose send fails are dropped; the caller
    // is not told.
    boost::asio::awaitable<void> BroadcastAsync(StreamMessage message);

    // The same for a message already written as text (FormatStreamMessage), not waited for:
    // the caller's thread only queues the bytes for each client, in the order of the posts,
    // and each client's writer sends them under the stall bound. A client whose send fails is
    // dropped with what is still queued for it.
    void Post(std::string_view type, std::string messageText);

    // Stops accepting, closes every client (the RPC channel included) with 1000 "Server
    // shutting down", and closes the listener.
    boost::asio::awaitable<void> StopAsync();

    // Closes the listener and releases every client without a closing handshake. Idempotent,
    // quiet after StopAsync.
    void Dispose();

    // The three Origin values a client may send besides none or an empty one.
    static bool IsAllowedOrigin(std::string_view origin);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace orvik::service
