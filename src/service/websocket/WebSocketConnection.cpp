#include "service/websocket/WebSocketConnection.h"

#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace orvik::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// An upgrade request is a few hundred bytes; anything far larger is not one of our clients.
constexpr std::uint32_t MaxRequestBytes = 16 * 1024;

// One round of the writer: enough to fill a few gathered writes without holding the first
// frame's report back for long.
constexpr std::size_t MaxFramesPerRound = 256;
constexpr std::size_t MaxBytesPerRound = 1024 * 1024;

constexpr auto ConnectionAwaitable = asio::as_tuple(asio::use_awaitable);

} // namespace

OutboundFrame::OutboundFrame(std::string_view payload)
{
    const std::uint64_t size = payload.size();
    bytes_.reserve(payload.size() + 10);
    bytes_.push_back(static_cast<char>(0x81)); // final fragment, text
    if (size < 126)
    {
        bytes_.push_back(static_cast<char>(size));
    }
    else if (size <= 0xFFFF)
    {
        bytes_.push_back(static_cast<char>(126));
        bytes_.push_back(static_cast<char>(size >> 8));
        bytes_.push_back(static_cast<char>(size & 0xFF));
    }
    else
    {
        bytes_.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes_.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    bytes_.append(payload);
}

void OutboundFrame::Report(bool sent) noexcept
{
    if (!sent)
        allSent_.store(false, std::memory_order_relaxed);
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        done_.Set();
}

asio::awaitable<bool> OutboundFrame::WaitAsync()
{
    co_await done_.WaitAsync();
    co_return allSent_.load(std::memory_order_relaxed);
}

WebSocketConnection::WebSocketConnection(std::string id, Strand strand, asio::ip::tcp::socket socket,
                                         const WebSocketServerOptions& options)
    : id_(std::move(id)),
      strand_(std::move(strand)),
      stream_(beast::tcp_stream(std::move(socket)), options.IoFault),
      handshakeTimeout_(options.HandshakeTimeout),
      sendStallTimeout_(options.SendStallTimeout),
      closeTimeout_(options.CloseTimeout),
      keepAliveInterval_(options.KeepAliveInterval),
      stallTimer_(strand_),
      wake_(strand_, 1)
{
    stream_.next_layer().OnSubmit([this] { Wake(); });
    stream_.next_layer().SetTeardownBound(closeTimeout_);
}

asio::awaitable<std::optional<WebSocketConnection::Request>> WebSocketConnection::ReadUpgradeRequestAsync()
{
    auto& tcp = stream_.next_layer().next_layer();
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(MaxRequestBytes);
    parser.body_limit(MaxRequestBytes);
    // Beast's own deadline: it closes the socket when due and never outlives the stream.
    tcp.expires_after(handshakeTimeout_);
    error_code error = stream_.next_layer().Fault(WebSocketIoStep::ReadRequest);
    if (!error)
        std::tie(error, std::ignore) = co_await http::async_read(tcp, buffer, parser, ConnectionAwaitable);
    if (error)
    {
        Dispose();
        co_return std::nullopt;
    }
    co_return parser.release();
}

asio::awaitable<void> WebSocketConnection::RefuseAsync(http::status status, unsigned version)
{
    auto& tcp = stream_.next_layer().next_layer();
    http::response<http::empty_body> response{status, version};
    response.keep_alive(false);
    response.prepare_payload();
    // Still under the request's deadline.
    error_code error = stream_.next_layer().Fault(WebSocketIoStep::AnswerRequest);
    if (!error)
        std::tie(error, std::ignore) = co_await http::async_write(tcp, response, ConnectionAwaitable);
    if (!error)
        tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, error);
    Dispose();
}

asio::awaitable<bool> WebSocketConnection::AcceptAsync(const Request& request)
{
    stream_.next_layer().next_layer().expires_never();
    // The answer goes out under what is left of the request's bound.
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = handshakeTimeout_;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream_.set_option(timeouts);
    answering_ = true;
    const auto [error] = co_await stream_.async_accept(request, ConnectionAwaitable);
    if (error)
    {
        Dispose();
        co_return false;
    }
    // A ping after the keep-alive interval without a word from the client; the session ends when
    // a second interval passes without one (a client that stops reading answers no ping). The
    // closing handshake, ours or the client's, has the close bound.
    timeouts.handshake_timeout = closeTimeout_;
    timeouts.idle_timeout = 2 * keepAliveInterval_;
    timeouts.keep_alive_pings = true;
    stream_.set_option(timeouts);
    accepted_ = true;
    co_return true;
}

void WebSocketConnection::TakeFrames(std::vector<std::shared_ptr<OutboundFrame>>& into, bool allowed)
{
    const std::lock_guard lock(queueMutex_);
    std::size_t bytes = 0;
    while (allowed && !queue_.empty() && into.size() < MaxFramesPerRound && bytes < MaxBytesPerRound)
    {
        bytes += queue_.front()->Size();
        into.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    queuedBytes_ -= bytes;
}

asio::awaitable<void> WebSocketConnection::RunWriterAsync()
{
    const auto self = shared_from_this();
    auto& outbox = stream_.next_layer();
    auto& socket = outbox.next_layer().socket();
    std::vector<OutboxStream::PendingWrite> writes;
    std::vector<std::shared_ptr<OutboundFrame>> frames;
    std::vector<asio::const_buffer> buffers;
    // For the direct writes below: a full socket answers at once instead of blocking the strand.
    // One that cannot be set so (already closed) writes through the bounded path alone.
    error_code blocking;
    socket.non_blocking(true, blocking);
    const bool directWrites = !blocking;
    for (;;)
    {
        outbox.TakeWrites(writes);
        // Data frames only while the connection is open and before our close frame: nothing may
        // follow a close frame, and Beast leaves the open state before it queues one.
        TakeFrames(frames, stream_.is_open() && !closing_);
        if (frames.empty() && writes.empty())
        {
            {
                const std::lock_guard lock(queueMutex_);
                if (!queue_.empty() && stream_.is_open() && !closing_)
                    continue; // queued after the look above
                if (released_.load())
                {
                    writerGone_ = true;
                    break;
                }
                writerIdle_ = true;
            }
            co_await wake_.async_receive(ConnectionAwaitable);
            continue;
        }

        buffers.clear();
        for (const auto& write : writes)
            buffers.push_back(asio::buffer(write.bytes));
        for (const auto& frame : frames)
            buffers.push_back(frame->Bytes());
        error_code error = outbox.Fault(WebSocketIoStep::Write);
        // Whatever the socket takes at once leaves here, without a stall bound or a completion
        // through the scheduler: with one message at a time that is every write to a client that
        // keeps up, and the timer and hand-offs cost more than the write. Only what must wait
        // for room goes on to the bounded write below.
        std::size_t first = 0;
        while (directWrites && !error && first < buffers.size())
        {
            std::size_t written = socket.write_some(std::span(buffers).subspan(first), error);
            if (error == asio::error::would_block || error == asio::error::try_again)
            {
                error = {};
                break;
            }
            while (first < buffers.size() && written >= buffers[first].size())
                written -= buffers[first++].size();
            if (written > 0)
                buffers[first] += written;
        }
        if (first > 0)
            buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
        const bool waited = !error && !buffers.empty();
        if (waited)
        {
            // A peer that stopped reading fills the socket buffers and then holds the write for
            // good; the stall bound takes the write back and the client is dropped.
            const std::uint64_t round = ++writeRound_;
            writing_ = true;
            ArmStallBound(round);
            std::tie(error, std::ignore) = co_await asio::async_write(
                socket, buffers, asio::bind_cancellation_slot(stallSignal_.slot(), ConnectionAwaitable));
            writing_ = false;
            stallTimer_.cancel();
        }
        for (const auto& frame : frames)
            frame->Report(!error);
        frames.clear();
        OutboxStream::Complete(writes, error);
        if (error)
        {
            released_ = true;
            CloseSocket();
        }
        else if (!waited && MoreToWrite())
        {
            // A round that went out at once never let the strand's other work in (Beast's reads
            // and timers, a close, a release); a client that keeps up with a steady stream would
            // otherwise hold them off for as long as the stream lasts. Going idle would cost the
            // same hand-off.
            co_await asio::post(strand_, asio::use_awaitable);
        }
    }

    // Released: nothing will be sent any more.
    outbox.Shut(asio::error::operation_aborted);
    std::deque<std::shared_ptr<OutboundFrame>> unsent;
    {
        const std::lock_guard lock(queueMutex_);
        unsent.swap(queue_);
        queuedBytes_ = 0;
    }
    for (const auto& frame : unsent)
        frame->Report(false);
}

bool WebSocketConnection::MoreToWrite()
{
    if (stream_.next_layer().HasWrites())
        return true;
    const std::lock_guard lock(queueMutex_);
    return !queue_.empty();
}

// Beast's own stream deadline would close the socket when it fires even if the write had already
// been taken by the kernel and only its completion was still queued, dropping a client that was
// keeping up. Cancelling the one write instead decides under the reactor's lock: a write still
// waiting for room fails and drops the client; one that has finished completes as it is. The
// round number keeps a late firing from touching a later round.
void WebSocketConnection::ArmStallBound(std::uint64_t round)
{
    stallTimer_.expires_after(sendStallTimeout_);
    auto onDue = [weak = weak_from_this(), round](error_code error) {
        if (error)
            return; // the round ended in time
        const auto self = weak.lock();
        if (self && self->writing_ && self->writeRound_ == round)
            self->stallSignal_.emit(asio::cancellation_type::terminal);
    };
    stallTimer_.async_wait(std::move(onDue));
}

bool WebSocketConnection::Send(const std::shared_ptr<OutboundFrame>& frame)
{
    bool taken = false;
    bool wake = false;
    {
        const std::lock_guard lock(queueMutex_);
        if (writerGone_ || released_.load())
            return false;
        if (queue_.size() < MaxQueuedFrames && queuedBytes_ + frame->Size() <= MaxQueuedBytes)
        {
            queue_.push_back(frame);
            queuedBytes_ += frame->Size();
            taken = true;
            wake = std::exchange(writerIdle_, false);
        }
    }
    if (!taken)
    {
        // Too far behind to ever catch up: dropped like a client whose send fails.
        Dispose();
        return false;
    }
    if (wake)
        wake_.try_send(error_code{});
    return true;
}

void WebSocketConnection::Wake()
{
    bool wake = false;
    {
        const std::lock_guard lock(queueMutex_);
        wake = std::exchange(writerIdle_, false);
    }
    if (wake)
        wake_.try_send(error_code{});
}

asio::awaitable<void> WebSocketConnection::CloseAsync(websocket::close_reason reason)
{
    if (!IsOpen())
        co_return;
    closing_ = true;
    // Beast's close bound covers the whole handshake, the wait for our turn to write included.
    co_await stream_.async_close(reason, ConnectionAwaitable);
}

void WebSocketConnection::Dispose()
{
    if (released_.exchange(true))
        return;
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] { self->CloseSocket(); });
}

void WebSocketConnection::DisposeUnlessAnswering()
{
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] {
        if (!self->answering_)
            self->Dispose();
    });
}

void WebSocketConnection::CloseSocket()
{
    stream_.next_layer().next_layer().close();
    Wake();
}

} // namespace orvik::service
