#pragma once

#include "service/websocket/StreamMessage.h"
#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/runtime/Cancellation.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace orvik::logging {
class FileLoggerProvider;
}

namespace orvik::service {

// Hands one message to the WebSocket clients. The stream starts the returned operation and does
// not wait for it, so a slow client never delays the next batch.
using StreamBroadcaster = std::function<boost::asio::awaitable<void>(StreamMessage message)>;

// The entries waiting for the next flush: a thread-safe first-in first-out queue with a bound.
// Logging at Debug can outpace what the flush sends (one batch per tick), so when the queue is
// full the oldest entry makes room and is counted as dropped.
class LogStreamQueue
{
public:
    // A capacity of 0 is taken as 1.
    explicit LogStreamQueue(std::size_t capacity);

    void Push(logging::LogEntry entry);
    // Up to maxCount entries from the head, oldest first; fewer when the queue runs dry.
    std::vector<logging::LogEntry> TakeBatch(std::size_t maxCount);

    std::size_t Size() const;
    std::size_t Capacity() const noexcept { return capacity_; }
    // Entries pushed out by newer ones since the queue was created.
    std::uint64_t DroppedCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<logging::LogEntry> entries_;
    std::size_t capacity_;
    std::uint64_t dropped_ = 0;
};

struct LogStreamOptions
{
    static constexpr std::chrono::milliseconds DefaultFlushPeriod{250};
    // About 40 s of a 250 ms flush at its full rate, a few MB of entries at most.
    static constexpr std::size_t DefaultQueueCapacity = 10'000;
    static constexpr std::size_t MaxBatchSize = 100;

    std::chrono::milliseconds FlushPeriod = DefaultFlushPeriod;
    std::size_t QueueCapacity = DefaultQueueCapacity;
};

// The one live log stream of the process: while it runs, the file logger copies its main-file
// entries into the current queue and a flush timer on the executor sends them as "log.entries"
// batches. Start and Stop come from one thread at a time (the dispatcher's).
class LogStream
{
public:
    // Both the file logger and the broadcaster are required; without either there is no stream.
    LogStream(boost::asio::any_io_executor executor, std::shared_ptr<logging::FileLoggerProvider> fileLogger,
              StreamBroadcaster broadcaster, LogStreamOptions options = {});
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    // Stops; anything still in flight holds what it needs and ends on its own.
    ~LogStream();

    // Streams entries from minimumLevel up into a new queue and starts a new flush timer whose
    // first tick comes at once. A running stream is restarted: its queued entries are abandoned.
    void Start(logging::LogLevel minimumLevel);

    // Clears the file logger's callback and ends the flush timer; queued entries are never sent.
    // Stopping a stream that does not run does nothing.
    void Stop();

    // Stops, then completes once every flush timer and every broadcast started so far has
    // ended, so nothing is left suspended on the executor or pointing at the server.
    boost::asio::awaitable<void> StopAsync();

    bool IsRunning() const;
    // The queue of the running stream; null while stopped.
    std::shared_ptr<LogStreamQueue> Queue() const;
    // Flush ticks run so far, over every start.
    std::uint64_t TickCount() const noexcept { return ticks_->load(); }

    struct InFlight;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<logging::FileLoggerProvider> fileLogger_;
    LogStreamOptions options_;
    std::shared_ptr<InFlight> inFlight_;
    std::shared_ptr<std::atomic<std::uint64_t>> ticks_;

    mutable std::mutex mutex_;
    std::shared_ptr<LogStreamQueue> queue_;
    std::unique_ptr<runtime::CancellationSource> timer_;
};

} // namespace orvik::service
