#pragma once

// The byte stream under one client's WebSocket. Internal to the WebSocket sources (it pulls in
// Beast); other code never sees it.
//
// Beast writes its own frames (the handshake answer, pongs, keep-alive pings, the close frame)
// through async_write_some here; those writes do not reach the socket directly but wait in the
// outbox until the connection's one writer sends them, together with the data frames it has
// queued, in one gathered write. Every byte to the client thus leaves through one ordered path,
// and Beast's control frames can never cut into a data frame the writer is sending.
//
// Reads go straight to the socket: once the upgrade is done, Beast's own WebSocket time-outs
// (idle, keep-alive, close) govern them. The tcp_stream's deadline serves the upgrade request and
// the bounded lingering close alone; the writer bounds its writes itself.

#include "service/websocket/WebSocketServer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace orvik::service {

// A completion handler kept for later, with the executor it must run on. (Asio's own type-erased
// handler cannot be posted in Boost 1.81.)
template<class... Args>
class StoredHandler
{
public:
    template<class Handler>
    StoredHandler(Handler&& handler, const boost::asio::any_io_executor& fallback)
        : executor_(boost::asio::get_associated_executor(handler, fallback)),
          call_(std::make_unique<Call<std::decay_t<Handler>>>(std::forward<Handler>(handler)))
    {
    }

    // On the handler's executor: at once when already there.
    void Dispatch(Args... args) &&
    {
        auto run = [call = std::move(call_), args...]() mutable { call->Invoke(args...); };
        boost::asio::dispatch(executor_, std::move(run));
    }

    // On the handler's executor, never inside the caller: what an initiating function must do.
    void Post(Args... args) &&
    {
        auto run = [call = std::move(call_), args...]() mutable { call->Invoke(args...); };
        boost::asio::post(executor_, std::move(run));
    }

private:
    struct Base
    {
        virtual ~Base() = default;
        virtual void Invoke(Args... args) = 0;
    };

    template<class Handler>
    struct Call final : Base
    {
        explicit Call(Handler h) : handler(std::move(h)) {}
        void Invoke(Args... args) override { std::move(handler)(args...); }
        Handler handler;
    };

    boost::asio::any_io_executor executor_;
    std::unique_ptr<Base> call_;
};

class OutboxStream
{
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using next_layer_type = boost::beast::tcp_stream;
    using WriteHandler = StoredHandler<boost::system::error_code, std::size_t>;
    using TeardownHandler = StoredHandler<boost::system::error_code>;

    // One write Beast asked for, copied, with the handler to complete once it has left.
    struct PendingWrite
    {
        std::string bytes;
        WriteHandler handler;
    };

    OutboxStream(boost::beast::tcp_stream&& stream, WebSocketIoFault fault);

    executor_type get_executor() noexcept { return stream_.get_executor(); }
    next_layer_type& next_layer() noexcept { return stream_; }

    template<class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token)
    {
        if (const boost::system::error_code fault = Fault(WebSocketIoStep::Read))
            return FailAsync<ReadToken>(fault, std::forward<ReadToken>(token));
        return stream_.socket().async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template<class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token)
    {
        auto initiate = [this](auto handler, const ConstBufferSequence& source) {
            std::string bytes(boost::asio::buffer_size(source), '\0');
            boost::asio::buffer_copy(boost::asio::buffer(bytes), source);
            Submit(PendingWrite{std::move(bytes), WriteHandler(std::move(handler), stream_.get_executor())});
        };
        return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            initiate, token, buffers);
    }

    // The rest is for the connection, on its strand only.

    // Called whenever Beast has added a write.
    void OnSubmit(std::function<void()> wake) { wake_ = std::move(wake); }
    // Moves the waiting writes to the end of `into`, in the order Beast made them.
    void TakeWrites(std::vector<PendingWrite>& into);
    bool HasWrites() const noexcept { return !pending_.empty(); }
    // No writer any more: what waits, and whatever Beast writes from now on, fails with `error`.
    void Shut(boost::system::error_code error);
    // Completes each write with the outcome of the write that carried it, then empties `writes`.
    static void Complete(std::vector<PendingWrite>& writes, boost::system::error_code error);

    boost::system::error_code Fault(WebSocketIoStep step) const;

    // After the closing handshake: no more bytes from us, then whatever the peer still sends is
    // read and dropped until it closes, for at most `bound`, then the socket is closed. A server
    // closes the connection first; reading to the end keeps a last unread byte from turning that
    // close into a reset that could cost the peer our close frame.
    void AsyncTeardown(TeardownHandler handler);
    void SetTeardownBound(std::chrono::milliseconds bound) { teardownBound_ = bound; }

private:
    void Submit(PendingWrite write);

    template<class Token>
    static auto FailAsync(boost::system::error_code error, Token&& token)
    {
        auto initiate = [error](auto handler) {
            boost::asio::post(boost::asio::append(std::move(handler), error, std::size_t{0}));
        };
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(initiate, token);
    }

    boost::beast::tcp_stream stream_;
    WebSocketIoFault fault_;
    std::vector<PendingWrite> pending_;
    std::function<void()> wake_;
    boost::system::error_code shut_;
    std::chrono::milliseconds teardownBound_{2000};
};

// Beast finds these by argument-dependent lookup when it tears a connection down.
template<class Handler>
void async_teardown(boost::beast::role_type, OutboxStream& stream, Handler&& handler)
{
    stream.AsyncTeardown(OutboxStream::TeardownHandler(std::forward<Handler>(handler), stream.get_executor()));
}

} // namespace orvik::service
