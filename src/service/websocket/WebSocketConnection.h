#pragma once

// One accepted WebSocket client as the server and the RPC transport share it, from the upgrade
// request to the end of its session. Internal to the WebSocket sources (it pulls in Beast);
// other code sees it only as a forward declaration.

#include "service/websocket/OutboxStream.h"
#include "service/websocket/WebSocketServer.h"
#include "service/runtime/Awaitables.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvik::service {

// One text message as it goes on the wire: the whole WebSocket frame (final bit set, unmasked as
// a server's frames are, the length in its shortest form) is built once and shared by every
// client it is sent to, so a message always leaves as one frame. Each recipient reports once
// whether its copy left; the sender holds one report of its own until every recipient has been
// handed the frame, and the last report releases whoever waits.
class OutboundFrame
{
public:
    explicit OutboundFrame(std::string_view payload);

    boost::asio::const_buffer Bytes() const noexcept { return boost::asio::buffer(bytes_); }
    std::size_t Size() const noexcept { return bytes_.size(); }

    // Before handing the frame to one more recipient.
    void AddRecipient() noexcept { outstanding_.fetch_add(1, std::memory_order_relaxed); }
    // Once per recipient, and once by the sender; from any thread.
    void Report(bool sent) noexcept;

    // Completes once every report is in: true when every copy left.
    boost::asio::awaitable<bool> WaitAsync();

private:
    std::string bytes_;
    std::atomic<std::size_t> outstanding_{1};
    std::atomic<bool> allSent_{true};
    runtime::AsyncSignal done_;
};

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection>
{
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Stream = boost::beast::websocket::stream<OutboxStream>;
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // A client that stops reading lets its queue grow; past either bound it is dropped, like a
    // client whose send fails.
    static constexpr std::size_t MaxQueuedFrames = 8192;
    static constexpr std::size_t MaxQueuedBytes = 32 * 1024 * 1024;

    // `socket` must run on `strand`; every use of the stream happens there.
    WebSocketConnection(std::string id, Strand strand, boost::asio::ip::tcp::socket socket,
                        const WebSocketServerOptions& options);

    const std::string& Id() const noexcept { return id_; }

    // Kept until the connection goes: whatever counts open connections is told then.
    void HoldLease(std::shared_ptr<void> lease) { lease_ = std::move(lease); }
    const Strand& GetStrand() const noexcept { return strand_; }

    std::atomic<bool> IsRpcChannel{false};

    // --- the upgrade, on the strand

    // The HTTP request, read under the request bound; none (and the connection released) when it
    // does not come in time or is malformed. The bound also covers a refusal's answer.
    boost::asio::awaitable<std::optional<Request>> ReadUpgradeRequestAsync();
    // Answers with the status and an empty body, then releases the connection.
    boost::asio::awaitable<void> RefuseAsync(boost::beast::http::status status, unsigned version);
    // The WebSocket handshake; from then on the session runs under Beast's own time-outs. False
    // (and the connection released) when it fails. The writer must already run.
    boost::asio::awaitable<bool> AcceptAsync(const Request& request);

    // The one writer of the session: sends what Beast and the queue hold, a gathered write per
    // round; what the socket does not take at once waits for room under the stall bound. Ends
    // once the connection is released.
    boost::asio::awaitable<void> RunWriterAsync();

    // --- once open

    // Only on the strand.
    Stream& GetStream() noexcept { return stream_; }

    // Accepted, not released, and its reads have not ended; any thread.
    bool IsOpen() const noexcept { return accepted_.load() && !released_.load() && !readEnded_.load(); }
    // The reader saw the client's close or a failure: the stream has left the open state and
    // nothing more goes out on it. Any thread.
    void MarkReadEnded() noexcept { readEnded_ = true; }

    // Queues the frame; any thread. False when the connection is gone or its queue is over its
    // bounds (the client is then dropped); the frame has then not been taken and the caller
    // reports for it.
    bool Send(const std::shared_ptr<OutboundFrame>& frame);

    // The closing handshake under the close bound; errors are swallowed. On the strand.
    boost::asio::awaitable<void> CloseAsync(boost::beast::websocket::close_reason reason);

    // Releases the socket without a closing handshake; the writer and any pending read end.
    // Idempotent; any thread.
    void Dispose();
    // Dispose, unless the handshake's answer has started: that client is owed a closing
    // handshake, which whoever runs the upgrade gives it. Any thread.
    void DisposeUnlessAnswering();

private:
    void Wake();
    // On the strand.
    void CloseSocket();
    // The stall bound of one write round. On the strand.
    void ArmStallBound(std::uint64_t round);
    // Beast or a sender has something waiting for the writer. On the strand.
    bool MoreToWrite();
    // Moves the next round of queued frames to `into`, unless data may not be sent now.
    void TakeFrames(std::vector<std::shared_ptr<OutboundFrame>>& into, bool allowed);

    std::string id_;
    std::shared_ptr<void> lease_;
    Strand strand_;
    Stream stream_;
    const std::chrono::milliseconds handshakeTimeout_;
    const std::chrono::milliseconds sendStallTimeout_;
    const std::chrono::milliseconds closeTimeout_;
    const std::chrono::milliseconds keepAliveInterval_;

    std::atomic<bool> accepted_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> readEnded_{false};
    // On the strand: set when we start the closing handshake, so no data frame follows ours.
    bool closing_ = false;
    // On the strand: set when the handshake's answer starts.
    bool answering_ = false;
    // On the strand: the writer's current round and its stall bound.
    std::uint64_t writeRound_ = 0;
    bool writing_ = false;
    boost::asio::steady_timer stallTimer_;
    boost::asio::cancellation_signal stallSignal_;

    // Shared with the senders.
    std::mutex queueMutex_;
    std::deque<std::shared_ptr<OutboundFrame>> queue_;
    std::size_t queuedBytes_ = 0;
    bool writerIdle_ = false;
    bool writerGone_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

} // namespace orvik::service
