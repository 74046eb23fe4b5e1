#pragma once

#include "service/websocket/StreamMessage.h"
#include "service/logging/Logger.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orvik::service {

class WebSocketRpcTransport;

// The I/O steps of a client's session, as a fault injector sees them.
enum class WebSocketIoStep
{
    Accept,        // taking the next connection from the listener (none is taken when it fails)
    ReadRequest,   // the HTTP upgrade request
    AnswerRequest, // a refusal's answer
    Write,         // each gathered write to the socket
    Read,          // each read from the socket after the upgrade
    Teardown,      // the end of the closing handshake
};

// Tests only: consulted before each I/O step of a client's session; an error fails that step as
// the socket would.
using WebSocketIoFault = std::function<boost::system::error_code(WebSocketIoStep)>;

// Bounds that keep one misbehaving local client from holding up the others or the shutdown.
struct WebSocketServerOptions
{
    // Reading the upgrade request and answering it.
    static constexpr std::chrono::milliseconds DefaultHandshakeTimeout{5000};
    // One gathered write to one client. A client still not taking its messages after this has
    // stopped reading and is dropped.
    static constexpr std::chrono::milliseconds DefaultSendStallTimeout{10000};
    // The closing handshake with a client, ours at stop or the client's own.
    static constexpr std::chrono::milliseconds DefaultCloseTimeout{2000};
    // A ping frame to each client that has been silent this long; no word for twice as long ends
    // the connection.
    static constexpr std::chrono::milliseconds DefaultKeepAliveInterval{30000};
    // Upgrade requests read side by side, each under its own bound, so that a connection that
    // stays silent never holds up a good client; more wait in the listen queue.
    static constexpr std::size_t DefaultMaxPendingUpgrades = 64;
    // Descriptors the clients leave to the rest of the service (log files, device connections,
    // discovery sockets): a quarter of the process's limit, and never fewer than this.
    static constexpr std::size_t MinDescriptorReserve = 32;

    std::chrono::milliseconds HandshakeTimeout = DefaultHandshakeTimeout;
    std::chrono::milliseconds SendStallTimeout = DefaultSendStallTimeout;
    std::chrono::milliseconds CloseTimeout = DefaultCloseTimeout;
    std::chrono::milliseconds KeepAliveInterval = DefaultKeepAliveInterval;
    std::size_t MaxPendingUpgrades = DefaultMaxPendingUpgrades;
    // Connections open at once, upgrades included; none: what the descriptor limit in force
    // allows after the reserve. Past it the accept loop waits, as it does out of descriptors.
    std::optional<std::size_t> MaxConnections;
    WebSocketIoFault IoFault;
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

    // Sends the message to every client that is not the RPC channel, serialized and framed once,
    // and completes when every send has finished. Each client's writer sends it in its turn;
    // clients whose send fails, or that have fallen too far behind, are dropped; the caller is
    // not told.
    boost::asio::awaitable<void> BroadcastAsync(StreamMessage message);

    // The same for a message already written as text (FormatStreamMessage), not waited for:
    // the caller's thread only frames it once and queues the frame for each client, in the
    // order of the posts; each client's writer sends it in its turn.
    void Post(std::string_view type, std::string messageText);

    // Stops accepting, closes every client (the RPC channel included) with 1000 "Server
    // shutting down" within the close bound, closes the listener, and completes once every
    // client's session has ended.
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
