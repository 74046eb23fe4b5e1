#pragma once

#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/logging/LogSink.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::test {

// Keeps every entry it is given, in order, from any number of threads, and every scope opened and
// closed on it.
class CapturingLogSink : public logging::ILogSink
{
public:
    using ScopeValues = std::vector<std::pair<std::string, std::string>>;

    struct ScopeEvent
    {
        int Scope = 0; // the scope's number, from 1 in opening order
        bool Opened = false;
        std::string Category;
        ScopeValues Values;       // as opened (also on the closing event)
        std::size_t EntriesBefore = 0; // entries written before this event

        bool operator==(const ScopeEvent&) const = default;
    };

    explicit CapturingLogSink(logging::LogLevel minimumLevel = logging::LogLevel::Trace)
        : minimumLevel_(minimumLevel)
    {
    }

    void SetMinimumLevel(logging::LogLevel level) { minimumLevel_.store(level); }

    bool IsEnabled(logging::LogLevel level, std::string_view) const override
    {
        return level >= minimumLevel_.load();
    }

    void Write(const logging::LogEntry& entry) override
    {
        const std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }

    logging::LogScope BeginScope(std::string_view category, std::span<const logging::LogScopeValue> values) override
    {
        const std::lock_guard lock(mutex_);
        ScopeEvent event{++scopeCount_, true, std::string(category), {}, entries_.size()};
        for (const auto& value : values)
            event.Values.emplace_back(value.Name, value.Value);
        scopes_.push_back(event);
        return logging::LogScope(std::make_unique<Handle>(*this, std::move(event)));
    }

    std::vector<ScopeEvent> Scopes() const
    {
        const std::lock_guard lock(mutex_);
        return scopes_;
    }

    std::vector<logging::LogEntry> Entries() const
    {
        const std::lock_guard lock(mutex_);
        return entries_;
    }

    void Clear()
    {
        const std::lock_guard lock(mutex_);
        entries_.clear();
        scopes_.clear();
    }

private:
    // Records the close; the sink outlives every scope opened on it.
    class Handle final : public logging::LogScopeHandle
    {
    public:
        Handle(CapturingLogSink& sink, ScopeEvent opened) : sink_(sink), event_(std::move(opened)) {}
        ~Handle() override
        {
            const std::lock_guard lock(sink_.mutex_);
            event_.Opened = false;
            event_.EntriesBefore = sink_.entries_.size();
            sink_.scopes_.push_back(std::move(event_));
        }

    private:
        CapturingLogSink& sink_;
        ScopeEvent event_;
    };

    std::atomic<logging::LogLevel> minimumLevel_;
    mutable std::mutex mutex_;
    std::vector<logging::LogEntry> entries_;
    std::vector<ScopeEvent> scopes_;
    int scopeCount_ = 0;
};

} // namespace orvik::test
