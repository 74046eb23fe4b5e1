#pragma once

#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"

#include <string_view>

namespace orvik::logging {

// Where entries end up. Both calls come from any logging thread at the same time.
class ILogSink
{
public:
    virtual ~ILogSink() = default;

    // Asked before anything is formatted; keep it cheap.
    virtual bool IsEnabled(LogLevel level, std::string_view category) const = 0;
    virtual void Write(const LogEntry& entry) = 0;
};

} // namespace orvik::logging
