#include "io/iolib/QXStream.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "io/iolib/IoErrors.h"

namespace orvik::io
{

namespace asio = boost::asio;

namespace
{

asio::awaitable<bool> WasCancelled()
{
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A read that ended in an error: what the caller sees.
template <class AsyncStream>
[[noreturn]] void ThrowReadFailure(const boost::system::error_code& error, bool cancelled)
{
    if (cancelled)
        throw runtime::OperationCanceledError();
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
        throw runtime::InvalidOperationError("Quorvex Device not connected");
    constexpr bool isSocket = std::is_same_v<AsyncStream, asio::ip::tcp::socket>;
    using Error = std::conditional_t<isSocket, SocketError, IoError>;
    if (error == asio::error::eof)
        throw Error(ECONNRESET, "The connection was closed by the Quorvex Device.");
    throw Error(error.value(), error.message());
}

template <class AsyncStream>
asio::awaitable<ReadOutcome> ReadSomeBefore(AsyncStream& stream, asio::steady_timer& deadline,
                                            std::span<std::uint8_t> buffer)
{
    auto [order, readError, bytes, waitError] =
        co_await asio::experimental::make_parallel_group(
            stream.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (co_await WasCancelled())
        throw runtime::OperationCanceledError();
    (void)order;
    ReadOutcome outcome;
    // Bytes that raced the deadline are kept.
    if (!readError)
        outcome.Bytes = bytes;
    outcome.DeadlinePassed = !waitError;
    // A read cut short by its own deadline is no failure; one aborted otherwise met a close.
    if (readError && !(readError == asio::error::operation_aborted && outcome.DeadlinePassed))
        ThrowReadFailure<AsyncStream>(readError, false);
    co_return outcome;
}

// Requests are a few bytes: they nearly always fit the send buffer at once, and then need
// neither a wait nor the timer that would bound it.
template <class AsyncStream> std::size_t WriteWithoutWaiting(AsyncStream& stream, std::span<const std::uint8_t> bytes)
{
    if (!stream.is_open())
        return 0;
    ssize_t written = 0;
    if constexpr (std::is_same_v<AsyncStream, asio::ip::tcp::socket>)
        written = ::send(stream.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    else
        written = ::write(stream.native_handle(), bytes.data(), bytes.size()); // asio keeps it non-blocking
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

template <class AsyncStream>
asio::awaitable<void> WriteAllBefore(AsyncStream& stream, std::int32_t timeoutMs, std::span<const std::uint8_t> bytes)
{
    bytes = bytes.subspan(WriteWithoutWaiting(stream, bytes));
    if (bytes.empty())
        co_return;
    const auto buffer = asio::buffer(bytes.data(), bytes.size());
    if (timeoutMs < 0)
    {
        auto [error, written] = co_await asio::async_write(stream, buffer, asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (error)
        {
            const bool cancelled = co_await WasCancelled();
            ThrowReadFailure<AsyncStream>(error, cancelled);
        }
        co_return;
    }
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::milliseconds(timeoutMs));
    auto [order, writeError, written, waitError] =
        co_await asio::experimental::make_parallel_group(asio::async_write(stream, buffer, asio::deferred),
                                                         deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)written;
    const bool cancelled = co_await WasCancelled();
    if (cancelled)
        throw runtime::OperationCanceledError();
    if (order[0] == 1 && !waitError && writeError)
        throw IoTimeoutError("The write timed out.");
    if (writeError)
        ThrowReadFailure<AsyncStream>(writeError, false);
}

} // namespace

QXStream::QXStream(const asio::any_io_executor& executor, std::int32_t readTimeout, std::int32_t writeTimeout)
    : strand_(asio::make_strand(executor)), readTimeout_(readTimeout), writeTimeout_(writeTimeout)
{
}

asio::awaitable<void> QXStream::CloseAsync()
{
    co_await asio::co_spawn(
        strand_,
        [this]() -> asio::awaitable<void>
        {
            Close();
            co_return;
        },
        asio::use_awaitable);
}

// ---- TCP -------------------------------------------------------------------------------------

QXNetworkStream::QXNetworkStream(std::shared_ptr<asio::ip::tcp::socket> socket, std::int32_t readTimeout,
                                 std::int32_t writeTimeout)
    : QXStream(socket->get_executor(), readTimeout, writeTimeout), socket_(std::move(socket))
{
}

asio::awaitable<void> QXNetworkStream::WriteAllAsync(std::span<const std::uint8_t> bytes)
{
    co_await WriteAllBefore(*socket_, WriteTimeout(), bytes);
}

asio::awaitable<ReadOutcome> QXNetworkStream::ReadSomeAsync(std::span<std::uint8_t> buffer,
                                                            asio::steady_timer& deadline)
{
    co_return co_await ReadSomeBefore(*socket_, deadline, buffer);
}

std::size_t QXNetworkStream::DiscardPendingInput()
{
    if (!socket_->is_open())
        return 0;
    std::size_t discarded = 0;
    std::array<std::uint8_t, 512> scratch{};
    for (;;)
    {
        const ssize_t n = ::recv(socket_->native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n <= 0)
            break; // nothing more for now, the end of the stream, or an error the next read reports
        discarded += static_cast<std::size_t>(n);
    }
    return discarded;
}

std::size_t QXNetworkStream::BytesAvailable() const
{
    int count = 0;
    if (!socket_->is_open() || ::ioctl(socket_->native_handle(), FIONREAD, &count) != 0 || count < 0)
        return 0;
    return static_cast<std::size_t>(count);
}

void QXNetworkStream::Close()
{
    boost::system::error_code ignored;
    socket_->close(ignored);
}

// ---- serial ----------------------------------------------------------------------------------

QXSerialStream::QXSerialStream(std::shared_ptr<asio::serial_port> port, std::int32_t readTimeout,
                               std::int32_t writeTimeout)
    : QXStream(port->get_executor(), readTimeout, writeTimeout), port_(std::move(port))
{
}

asio::awaitable<void> QXSerialStream::WriteAllAsync(std::span<const std::uint8_t> bytes)
{
    co_await WriteAllBefore(*port_, WriteTimeout(), bytes);
}

asio::awaitable<ReadOutcome> QXSerialStream::ReadSomeAsync(std::span<std::uint8_t> buffer,
                                                           asio::steady_timer& deadline)
{
    co_return co_await ReadSomeBefore(*port_, deadline, buffer);
}

void QXSerialStream::Flush()
{
    if (!port_->is_open())
        return;
    ::tcflush(port_->native_handle(), TCIFLUSH);
    ::tcflush(port_->native_handle(), TCOFLUSH);
}

std::size_t QXSerialStream::DiscardPendingInput()
{
    const std::size_t pending = BytesAvailable();
    if (port_->is_open())
        ::tcflush(port_->native_handle(), TCIFLUSH);
    return pending;
}

std::size_t QXSerialStream::BytesAvailable() const
{
    int count = 0;
    if (!port_->is_open() || ::ioctl(port_->native_handle(), FIONREAD, &count) != 0 || count < 0)
        return 0;
    return static_cast<std::size_t>(count);
}

void QXSerialStream::Close()
{
    boost::system::error_code ignored;
    port_->close(ignored);
}

} // namespace orvik::io
