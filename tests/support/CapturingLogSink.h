#pragma once

#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/logging/LogSink.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

namespace orvik::test {

// Keeps every entry it is given, in order, from any number of threads.
class CapturingLogSink : public logging::ILogSink
{
public:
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

    std::vector<logging::LogEntry> Entries() const
    {
        const std::lock_guard lock(mutex_);
        return entries_;
    }

    void Clear()
    {
        const std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    std::atomic<logging::LogLevel> minimumLevel_;
    mutable std::mutex mutex_;
    std::vector<logging::LogEntry> entries_;
};

} // namespace orvik::test
