#include "service/websocket/OutboxStream.h"

#include <array>
#include <memory>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvik::service {

namespace asio = boost::asio;
using boost::system::error_code;

OutboxStream::OutboxStream(boost::beast::tcp_stream&& stream, WebSocketIoFault fault)
    : stream_(std::move(stream)), fault_(std::move(fault))
{
}

error_code OutboxStream::Fault(WebSocketIoStep step) const
{
    return fault_ ? fault_(step) : error_code{};
}

void OutboxStream::Submit(PendingWrite write)
{
    if (shut_)
    {
        // Nobody is left to send it; the handler must still not run inside its own initiation.
        std::move(write.handler).Post(shut_, std::size_t{0});
        return;
    }
    pending_.push_back(std::move(write));
    if (wake_)
        wake_();
}

void OutboxStream::TakeWrites(std::vector<PendingWrite>& into)
{
    for (PendingWrite& write : pending_)
        into.push_back(std::move(write));
    pending_.clear();
}

void OutboxStream::Shut(error_code error)
{
    shut_ = error ? error : asio::error::operation_aborted;
    Complete(pending_, shut_);
}

void OutboxStream::Complete(std::vector<PendingWrite>& writes, error_code error)
{
    // Moved out first: a handler may well start Beast's next write, which lands in `pending_`.
    std::vector<PendingWrite> done;
    done.swap(writes);
    for (PendingWrite& write : done)
    {
        const std::size_t size = error ? 0 : write.bytes.size();
        std::move(write.handler).Dispatch(error, size);
    }
}

namespace {

// Reads and drops until the peer's end of stream, a failure or the bound, then closes.
struct LingeringClose
{
    boost::beast::tcp_stream* stream;
    std::unique_ptr<std::array<char, 512>> buffer;
    OutboxStream::TeardownHandler handler;

    void operator()(error_code error, std::size_t = 0)
    {
        if (!error)
        {
            stream->async_read_some(asio::buffer(*buffer), std::move(*this));
            return;
        }
        // The peer's end of stream is the way a teardown should end.
        if (error == asio::error::eof)
            error = {};
        stream->close();
        std::move(handler).Dispatch(error);
    }
};

} // namespace

void OutboxStream::AsyncTeardown(TeardownHandler handler)
{
    error_code error = Fault(WebSocketIoStep::Teardown);
    if (!error)
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);
    if (error)
    {
        stream_.close();
        std::move(handler).Post(error);
        return;
    }
    stream_.expires_after(teardownBound_);
    LingeringClose read{&stream_, std::make_unique<std::array<char, 512>>(), std::move(handler)};
    stream_.async_read_some(asio::buffer(*read.buffer), std::move(read));
}

} // namespace orvik::service
