#pragma once

#include "service/RpcHandler.h"
#include "service/StreamMessage.h"
#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/runtime/Cancellation.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace orvik::service {

class LogStream;
class LogStreamQueue;

// The "system." methods. The network interface list and the diagnostic snapshot join as the
// network provider and the device registry land.
class SystemHandler
{
public:
    // Sets "system.ping", "system.version", "system.shutdown", "system.logStream.start" and
    // "system.logStream.stop"; the source is the service's own, which "system.shutdown" cancels,
    // and must outlive the table. The log stream is null when there is no file logger or no
    // push channel, and then the stream cannot start.
    static void Register(MethodTable& methods, runtime::CancellationSource& serviceCancellation,
                         std::shared_ptr<LogStream> logStream = nullptr);

    // The product version set at build time, or "unknown".
    static std::string GetVersion();

    // {"ok":true} once the stream runs (again) from the requested level, or
    // {"ok":false,"reason":"logging not configured"} without a stream.
    static boost::json::object HandleLogStreamStart(LogStream* logStream, const std::optional<boost::json::value>& params);
    // {"ok":true}, whether or not a stream ran.
    static boost::json::object HandleLogStreamStop(LogStream* logStream);

    // The "level" member when it is a string naming a level (any case) or holding a decimal
    // integer, optionally signed; Information otherwise. Numbers outside the levels keep their
    // meaning: below Trace streams everything, above None nothing.
    static logging::LogLevel ParseLogLevel(const std::optional<boost::json::value>& params);

    // Takes up to 100 entries from the head of the queue and hands them to send as one
    // "log.entries" message; sends nothing when the queue is empty.
    static void FlushLogBuffer(LogStreamQueue& queue, const std::function<void(StreamMessage)>& send);

    // {"timestamp":"yyyy-MM-ddTHH:mm:ss.fffZ","level":…,"category":<short>,"message":…}
    static boost::json::object FormatLogEntry(const logging::LogEntry& entry);
};

} // namespace orvik::service
