#include "service/logging/Logger.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace orvik::logging {

namespace detail {

struct FactoryState : LoggerState
{
    explicit FactoryState(bool discards) : discards(discards) {}

    const bool discards;
    std::mutex mutex;
    std::vector<std::shared_ptr<ILogSink>> sinks; // every sink ever set, see SetSink
};

} // namespace detail

namespace {

const std::shared_ptr<detail::FactoryState>& NullState()
{
    static const auto state = std::make_shared<detail::FactoryState>(true);
    return state;
}

} // namespace

Logger::Logger() : state_(NullState())
{
}

Logger::Logger(std::shared_ptr<detail::LoggerState> state, std::string category)
    : state_(std::move(state)), category_(std::move(category))
{
}

void Logger::Write(LogLevel level, std::int32_t eventId, std::string_view eventName,
                   const MessageTemplate& message, std::span<const detail::LogArg> args,
                   const LogException* error) const
{
    ILogSink* sink = state_->sink.load(std::memory_order_acquire);
    if (sink == nullptr)
        return;

    // Each thread builds its entries in one it keeps, so a busy logger allocates nothing once
    // its strings have grown; a sink that logs from inside Write gets an entry of its own.
    thread_local LogEntry reused;
    thread_local bool inUse = false;
    LogEntry own;
    LogEntry& entry = inUse ? own : reused;
    const bool borrowed = !inUse;
    inUse = true;
    struct Release
    {
        bool borrowed;
        ~Release()
        {
            if (borrowed)
                inUse = false;
        }
    } release{borrowed};

    entry.Timestamp = std::chrono::system_clock::now();
    entry.Level = level;
    entry.Category.assign(category_);
    entry.EventId = eventId;
    entry.EventName.assign(eventName);
    entry.Message.clear();
    message.Render(entry.Message, args);
    entry.Exception.reset();
    entry.ExceptionDetail.reset();
    if (error != nullptr)
    {
        entry.Exception = error->Describe();
        if (level <= LogLevel::Debug)
            entry.ExceptionDetail = error->DescribeFull();
    }
    sink->Write(entry);
}

void Logger::WriteDirect(LogLevel level, std::string_view messageTemplate,
                         std::span<const detail::LogArg> args, const LogException* error) const
{
    Write(level, 0, {}, MessageTemplate(messageTemplate), args, error);
}

LogScope Logger::BeginScope(std::initializer_list<LogScopeValue> values) const
{
    ILogSink* sink = state_->sink.load(std::memory_order_acquire);
    if (sink == nullptr)
        return {};
    return sink->BeginScope(category_, std::span<const LogScopeValue>(values.begin(), values.size()));
}

LoggerFactory::LoggerFactory() : state_(std::make_shared<detail::FactoryState>(false))
{
}

LoggerFactory::LoggerFactory(std::shared_ptr<detail::FactoryState> state) : state_(std::move(state))
{
}

LoggerFactory LoggerFactory::Null()
{
    return LoggerFactory(NullState());
}

Logger LoggerFactory::CreateLogger(std::string category) const
{
    return Logger(state_, std::move(category));
}

void LoggerFactory::SetSink(std::shared_ptr<ILogSink> sink)
{
    if (state_->discards)
        return;
    const std::lock_guard lock(state_->mutex);
    state_->sink.store(sink.get(), std::memory_order_release);
    if (sink != nullptr)
        state_->sinks.push_back(std::move(sink));
}

} // namespace orvik::logging
