#include "service/logstream/LogStream.h"

#include "service/logging/FileLoggerProvider.h"
#include "service/rpc/SystemHandler.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace orvik::service {

LogStreamQueue::LogStreamQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1))
{
}

void LogStreamQueue::Push(logging::LogEntry entry)
{
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_)
    {
        entries_.pop_front();
        ++dropped_;
    }
    entries_.push_back(std::move(entry));
}

std::vector<logging::LogEntry> LogStreamQueue::TakeBatch(std::size_t maxCount)
{
    const std::lock_guard lock(mutex_);
    const std::size_t count = std::min(maxCount, entries_.size());
    std::vector<logging::LogEntry> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        batch.push_back(std::move(entries_.front()));
        entries_.pop_front();
    }
    return batch;
}

std::size_t LogStreamQueue::Size() const
{
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t LogStreamQueue::DroppedCount() const
{
    const std::lock_guard lock(mutex_);
    return dropped_;
}

// Counts the flush timers and broadcasts that have been started and not yet ended, so that the
// shutdown can wait for all of them before the server they send through goes away.
struct LogStream::InFlight
{
    boost::asio::any_io_executor executor;
    StreamBroadcaster broadcaster;

    std::mutex mutex;
    std::size_t count = 0;
    std::shared_ptr<runtime::AsyncSignal> idle;

    void Begin()
    {
        const std::lock_guard lock(mutex);
        ++count;
    }

    void End()
    {
        std::shared_ptr<runtime::AsyncSignal> released;
        {
            const std::lock_guard lock(mutex);
            if (--count == 0)
                released = std::move(idle);
        }
        if (released)
            released->Set();
    }

    boost::asio::awaitable<void> WaitIdleAsync()
    {
        std::shared_ptr<runtime::AsyncSignal> signal;
        {
            const std::lock_guard lock(mutex);
            if (count == 0)
                co_return;
            if (!idle)
                idle = std::make_shared<runtime::AsyncSignal>();
            signal = idle;
        }
        co_await signal->WaitAsync();
    }

    // Fire and forget: a failing broadcast costs that batch only.
    static void Broadcast(const std::shared_ptr<InFlight>& self, StreamMessage message)
    {
        self->Begin();
        try
        {
            boost::asio::awaitable<void> operation = self->broadcaster(std::move(message));
            auto onEnded = [self](std::exception_ptr) { self->End(); };
            boost::asio::co_spawn(self->executor, std::move(operation), std::move(onEnded));
        }
        catch (...)
        {
            self->End();
        }
    }

    static boost::asio::awaitable<void> RunTimerAsync(std::shared_ptr<InFlight> self,
                                                       std::shared_ptr<LogStreamQueue> queue,
                                                       std::shared_ptr<std::atomic<std::uint64_t>> ticks,
                                                       std::chrono::milliseconds period,
                                                       runtime::CancellationToken token)
    {
        auto send = [&self](StreamMessage message) { Broadcast(self, std::move(message)); };
        // Ticks keep to their schedule; a late tick shortens the wait for the next one instead
        // of pushing every later tick back.
        auto next = std::chrono::steady_clock::now();
        while (!token.IsCancellationRequested())
        {
            SystemHandler::FlushLogBuffer(*queue, send);
            ticks->fetch_add(1);
            next += period;
            const auto wait = std::max(next - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
            try
            {
                co_await runtime::DelayAsync(wait, token);
            }
            catch (const runtime::OperationCanceledError&)
            {
                co_return;
            }
        }
    }
};

LogStream::LogStream(boost::asio::any_io_executor executor, std::shared_ptr<logging::FileLoggerProvider> fileLogger,
                     StreamBroadcaster broadcaster, LogStreamOptions options)
    : executor_(executor),
      fileLogger_(std::move(fileLogger)),
      options_(options),
      inFlight_(std::make_shared<InFlight>()),
      ticks_(std::make_shared<std::atomic<std::uint64_t>>(0))
{
    if (!fileLogger_ || !broadcaster)
        throw std::invalid_argument("LogStream needs a file logger and a broadcaster");
    inFlight_->executor = std::move(executor);
    inFlight_->broadcaster = std::move(broadcaster);
}

LogStream::~LogStream()
{
    Stop();
}

void LogStream::Start(logging::LogLevel minimumLevel)
{
    auto queue = std::make_shared<LogStreamQueue>(options_.QueueCapacity);
    auto timer = std::make_unique<runtime::CancellationSource>();

    const std::lock_guard lock(mutex_);
    if (timer_)
        timer_->Cancel();
    fileLogger_->StreamMinimumLevel(minimumLevel);
    auto append = [queue](const logging::LogEntry& entry) { queue->Push(entry); };
    fileLogger_->LogStreamCallback(std::make_shared<const logging::FileLoggerProvider::StreamCallback>(std::move(append)));

    inFlight_->Begin();
    auto onEnded = [inFlight = inFlight_](std::exception_ptr) { inFlight->End(); };
    boost::asio::co_spawn(executor_,
                          InFlight::RunTimerAsync(inFlight_, queue, ticks_, options_.FlushPeriod, timer->Token()),
                          std::move(onEnded));
    queue_ = std::move(queue);
    timer_ = std::move(timer);
}

void LogStream::Stop()
{
    const std::lock_guard lock(mutex_);
    if (!timer_)
        return;
    fileLogger_->LogStreamCallback(nullptr);
    timer_->Cancel();
    timer_.reset();
    queue_.reset();
}

boost::asio::awaitable<void> LogStream::StopAsync()
{
    Stop();
    co_await inFlight_->WaitIdleAsync();
}

bool LogStream::IsRunning() const
{
    const std::lock_guard lock(mutex_);
    return timer_ != nullptr;
}

std::shared_ptr<LogStreamQueue> LogStream::Queue() const
{
    const std::lock_guard lock(mutex_);
    return queue_;
}

} // namespace orvik::service
