#pragma once

#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/logging/LogScope.h"

#include <span>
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

    // Opens a scope holding the values for the entries written while it is open. A sink that
    // records no scopes keeps this one, which opens nothing and returns an empty guard.
    virtual LogScope BeginScope(std::string_view category, std::span<const LogScopeValue> values)
    {
        (void)category;
        (void)values;
        return {};
    }
};

} // namespace orvik::logging
