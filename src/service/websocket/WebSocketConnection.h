#pragma once

// One accepted WebSocket client as the server and the RPC transport share it. Internal to the
// WebSocket sources (it pulls in Beast); other code sees it only as a forward declaration.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvik::service {

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection>
{
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    // `stream` must already run on `strand`; every use of the stream below happens there.
    WebSocketConnection(std::string id, Strand strand, Stream stream, std::chrono::milliseconds sendStallBound);

    const std::string& Id() const noexcept { return id_; }
    const Strand& GetStrand() const noexcept { return strand_; }

    // Only on the strand.
    Stream& GetStream() noexcept { return stream_; }
    bool IsOpen() const noexcept { return !disposed_.load() && stream_.is_open(); }

    std::atomic<bool> IsRpcChannel{false};

    // Sends the bytes as one whole text frame, one send at a time; a send that cannot finish
    // within the stall bound drops the connection, because the peer has stopped reading. False
    // when the connection is gone or the send failed. Must run on the strand.
    boost::asio::awaitable<bool> SendTextAsync(std::shared_ptr<const std::string> bytes);

    // Queues the bytes behind this connection's earlier queued messages and returns at once;
    // one writer sends them in order, each under the stall bound. A failed send closes the
    // connection (its read loop then removes it) and drops what is still queued. Any thread.
    // True when no writer runs: the caller then calls StartWriter, from where it costs least
    // (a thread of the executor), and until then later messages only queue up behind this one.
    bool Enqueue(std::shared_ptr<const std::string> bytes);
    void StartWriter();

    // Keeps the connection alive through idle periods: a ping frame every `interval`, taking its
    // turn with the sends, until the connection closes. Must run on the strand.
    boost::asio::awaitable<void> KeepAliveAsync(std::chrono::milliseconds interval);

    // The closing handshake; the connection is dropped when the peer has not answered within
    // `bound`. Errors are swallowed. Must run on the strand.
    boost::asio::awaitable<void> CloseAsync(boost::beast::websocket::close_reason reason,
                                            std::chrono::milliseconds bound);

    // Releases the socket without a closing handshake. Idempotent; any thread.
    void Dispose();

private:
    // Only on the strand.
    void CloseSocket();

    // Drops the connection once `bound` has passed, unless the timer is cancelled first. Only on
    // the strand.
    void DropWhenDue(boost::asio::steady_timer& timer, std::chrono::milliseconds bound);

    // Runs one write under the send gate and the stall bound; false when the connection is gone
    // or the write failed. `write` starts the stream operation with the given completion token.
    template <class Write>
    boost::asio::awaitable<bool> GatedWriteAsync(Write write);

    std::string id_;
    Strand strand_;
    Stream stream_;
    std::chrono::milliseconds sendStallBound_;
    // One slot: held for the whole of each send.
    boost::asio::experimental::channel<void(boost::system::error_code)> sendGate_;
    boost::asio::steady_timer sendTimer_;
    boost::asio::steady_timer closeTimer_;
    boost::asio::steady_timer keepAliveTimer_;
    std::atomic<bool> disposed_{false};

    // Sends what Enqueue queued until the queue is empty.
    static boost::asio::awaitable<void> DrainQueueAsync(std::shared_ptr<WebSocketConnection> self);

    std::mutex queueMutex_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    // A writer is running or about to; it clears this when it finds the queue empty.
    bool draining_ = false;
};

} // namespace orvik::service
