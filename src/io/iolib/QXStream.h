// The byte stream of an open link to an I/O module, on which the protocols make their exchanges.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/strand.hpp>

#include "service/runtime/AsyncMutex.h"

namespace orvik::io
{

// What one read brought: the bytes now in the buffer, and whether the deadline passed (a read
// that completed at the same moment as its deadline still delivers its bytes).
struct ReadOutcome
{
    std::size_t Bytes = 0;
    bool DeadlinePassed = false;
};

// The one timer of a stream that bounds its reads (defined with the streams).
struct ReadWatch;

// A protocol exchange takes WriteLock, then ReadLock, and holds both from before its request
// until its reply has been read or has failed; the TCP liveness probe takes WriteLock alone. So
// requests of several callers and the probe never interleave on the wire.
//
// The I/O operations below run on Strand() only: the protocols hop onto it for their exchange,
// so that a read and the deadline it races never complete on two threads at once, and closing
// never races an operation in flight. Everything else is thread-safe.
class QXStream
{
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    virtual ~QXStream() = default;
    QXStream(const QXStream&) = delete;
    QXStream& operator=(const QXStream&) = delete;

    runtime::AsyncMutex ReadLock;
    runtime::AsyncMutex WriteLock;

    // The protocols' reply time-out in milliseconds; the underlying reads never time out by
    // themselves.
    std::int32_t ReadTimeout() const noexcept { return readTimeout_.load(std::memory_order_relaxed); }
    void SetReadTimeout(std::int32_t milliseconds) noexcept { readTimeout_.store(milliseconds, std::memory_order_relaxed); }
    std::int32_t WriteTimeout() const noexcept { return writeTimeout_.load(std::memory_order_relaxed); }
    void SetWriteTimeout(std::int32_t milliseconds) noexcept { writeTimeout_.store(milliseconds, std::memory_order_relaxed); }

    const Strand& GetStrand() const noexcept { return strand_; }

    // Set by a protocol whose exchange ended with its reply possibly still on the way (a time-out,
    // a broken frame, a cancelled exchange); the next exchange first lets that reply go by.
    bool ExpectingLateReply = false;

    // --- on the strand only ---

    // Writes every byte; fails with IoTimeoutError "The write timed out." after WriteTimeout()
    // (none when it is negative).
    virtual boost::asio::awaitable<void> WriteAllAsync(std::span<const std::uint8_t> bytes) = 0;
    // Waits for at least one byte or for the deadline; once the deadline has passed it only takes
    // what has already arrived. The end of the stream or a reset fails with SocketError; a closed
    // stream with InvalidOperationError "Quorvex Device not connected"; the awaiting coroutine's
    // cancellation with runtime::OperationCanceledError.
    virtual boost::asio::awaitable<ReadOutcome> ReadSomeAsync(std::span<std::uint8_t> buffer,
                                                              std::chrono::steady_clock::time_point deadline) = 0;
    // A serial link discards the port's input, then its output buffer; TCP has nothing to flush.
    virtual void Flush() = 0;
    // Throws away whatever has arrived and not been read, without waiting; the number of bytes.
    virtual std::size_t DiscardPendingInput() = 0;
    // Received bytes not read yet.
    virtual std::size_t BytesAvailable() const = 0;
    virtual void Close() = 0;

    // Closes on the strand; an operation in flight ends at once.
    boost::asio::awaitable<void> CloseAsync();

protected:
    QXStream(const boost::asio::any_io_executor& executor, std::int32_t readTimeout, std::int32_t writeTimeout);

    // Bounds the reads; made by the link, which alone knows how to cut a read short.
    std::shared_ptr<ReadWatch> watch_;

private:
    Strand strand_;
    std::atomic<std::int32_t> readTimeout_;
    std::atomic<std::int32_t> writeTimeout_;
};

// A TCP link. It shares the socket with its connection, which alone decides when it closes.
class QXNetworkStream final : public QXStream
{
public:
    QXNetworkStream(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::int32_t readTimeout,
                    std::int32_t writeTimeout);

    // Whether received data is waiting to be read.
    bool DataAvailable() const { return BytesAvailable() > 0; }

    boost::asio::awaitable<void> WriteAllAsync(std::span<const std::uint8_t> bytes) override;
    boost::asio::awaitable<ReadOutcome> ReadSomeAsync(std::span<std::uint8_t> buffer,
                                                      std::chrono::steady_clock::time_point deadline) override;
    void Flush() override {}
    std::size_t DiscardPendingInput() override;
    std::size_t BytesAvailable() const override;
    void Close() override;

private:
    std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
};

// A serial link, holding the open port.
class QXSerialStream final : public QXStream
{
public:
    QXSerialStream(std::shared_ptr<boost::asio::serial_port> port, std::int32_t readTimeout,
                   std::int32_t writeTimeout);

    boost::asio::awaitable<void> WriteAllAsync(std::span<const std::uint8_t> bytes) override;
    boost::asio::awaitable<ReadOutcome> ReadSomeAsync(std::span<std::uint8_t> buffer,
                                                      std::chrono::steady_clock::time_point deadline) override;
    void Flush() override;
    std::size_t DiscardPendingInput() override;
    std::size_t BytesAvailable() const override;
    void Close() override;

private:
    std::shared_ptr<boost::asio::serial_port> port_;
};

} // namespace orvik::io
