#include "io/iolib/QXStream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Takes what has already arrived, without waiting: 0 when nothing has. The end of the stream or
// an error fails as a read does.
template <class AsyncStream> std::size_t ReadWithoutWaiting(AsyncStream& stream, std::span<std::uint8_t> buffer)
{
    if (!stream.is_open())
        ThrowReadFailure<AsyncStream>(asio::error::bad_descriptor, false);
    ssize_t n = 0;
    if constexpr (std::is_same_v<AsyncStream, asio::ip::tcp::socket>)
    {
        n = ::recv(stream.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    }
    else
    {
        // Only what the port holds, so that the read cannot block whatever the descriptor's mode.
        int pending = 0;
        if (::ioctl(stream.native_handle(), FIONREAD, &pending) != 0 || pending <= 0)
            return 0;
        n = ::read(stream.native_handle(), buffer.data(), std::min(buffer.size(), static_cast<std::size_t>(pending)));
    }
    if (n > 0)
        return static_cast<std::size_t>(n);
    if (n == 0 && !buffer.empty())
        ThrowReadFailure<AsyncStream>(asio::error::eof, false);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        ThrowReadFailure<AsyncStream>(boost::system::error_code(errno, boost::system::system_category()), false);
    return 0;
}

} // namespace

// One timer per stream bounds every read, instead of a timer armed and cancelled for each reply
// (a timer system call and an extra completion per exchange). It is armed for the deadline of the
// read in flight and left running across reads: when it fires before the current read's
// deadline it is armed again for it, so a steady flow of exchanges arms it about once per
// time-out. Used on the stream's strand only.
struct ReadWatch
{
    using Clock = std::chrono::steady_clock;

    ReadWatch(const QXStream::Strand& strand, std::function<void()> cancelRead)
        : Timer(strand), CancelRead(std::move(cancelRead))
    {
    }

    asio::steady_timer Timer;
    // Cuts the link's read in flight short (it ends with operation_aborted).
    std::function<void()> CancelRead;
    // The wait in progress and what it is armed for; a wait of an older generation ignores its end.
    bool Armed = false;
    Clock::time_point ArmedFor;
    std::uint64_t Generation = 0;
    // The read in flight, its deadline, and whether the watch has cut it short.
    bool Reading = false;
    Clock::time_point Deadline;
    bool Expired = false;

    static void Arm(const std::shared_ptr<ReadWatch>& watch)
    {
        if (watch->Armed && watch->ArmedFor <= watch->Deadline)
            return;
        watch->Armed = true;
        watch->ArmedFor = watch->Deadline;
        const std::uint64_t generation = ++watch->Generation;
        watch->Timer.expires_at(watch->Deadline);
        watch->Timer.async_wait(
            [weak = std::weak_ptr<ReadWatch>(watch), generation](const boost::system::error_code& error)
            {
                const auto watch = weak.lock();
                if (error == asio::error::operation_aborted || !watch || watch->Generation != generation)
                    return;
                watch->Armed = false;
                if (!watch->Reading)
                    return;
                if (Clock::now() < watch->Deadline)
                {
                    Arm(watch);
                    return;
                }
                watch->Expired = true;
                watch->CancelRead();
            });
    }
};

namespace
{

template <class AsyncStream>
asio::awaitable<ReadOutcome> ReadSomeBefore(AsyncStream& stream, const std::shared_ptr<ReadWatch>& watch,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::span<std::uint8_t> buffer)
{
    ReadOutcome outcome;
    if (ReadWatch::Clock::now() >= deadline)
    {
        // Nothing more is awaited; bytes that are already here are still delivered.
        outcome.Bytes = ReadWithoutWaiting(stream, buffer);
        outcome.DeadlinePassed = true;
        co_return outcome;
    }
    watch->Deadline = deadline;
    watch->Expired = false;
    watch->Reading = true;
    ReadWatch::Arm(watch);
    auto [readError, bytes] = co_await stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                               asio::as_tuple(asio::use_awaitable));
    watch->Reading = false;
    if (co_await WasCancelled())
        throw runtime::OperationCanceledError();
    // Bytes that raced the deadline are kept.
    if (!readError)
    {
        outcome.Bytes = bytes;
        outcome.DeadlinePassed = watch->Expired || ReadWatch::Clock::now() >= deadline;
        co_return outcome;
    }
    // A read cut short by its deadline is no failure; one aborted otherwise met a close.
    if (readError == asio::error::operation_aborted && watch->Expired)
    {
        outcome.DeadlinePassed = true;
        co_return outcome;
    }
    ThrowReadFailure<AsyncStream>(readError, false);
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
    watch_ = std::make_shared<ReadWatch>(GetStrand(), [socket = socket_] {
        boost::system::error_code ignored;
        socket->cancel(ignored);
    });
}

asio::awaitable<void> QXNetworkStream::WriteAllAsync(std::span<const std::uint8_t> bytes)
{
    co_await WriteAllBefore(*socket_, WriteTimeout(), bytes);
}

asio::awaitable<ReadOutcome> QXNetworkStream::ReadSomeAsync(std::span<std::uint8_t> buffer,
                                                            std::chrono::steady_clock::time_point deadline)
{
    co_return co_await ReadSomeBefore(*socket_, watch_, deadline, buffer);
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
    watch_ = std::make_shared<ReadWatch>(GetStrand(), [port = port_] {
        boost::system::error_code ignored;
        port->cancel(ignored);
    });
}

asio::awaitable<void> QXSerialStream::WriteAllAsync(std::span<const std::uint8_t> bytes)
{
    co_await WriteAllBefore(*port_, WriteTimeout(), bytes);
}

asio::awaitable<ReadOutcome> QXSerialStream::ReadSomeAsync(std::span<std::uint8_t> buffer,
                                                           std::chrono::steady_clock::time_point deadline)
{
    co_return co_await ReadSomeBefore(*port_, watch_, deadline, buffer);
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
