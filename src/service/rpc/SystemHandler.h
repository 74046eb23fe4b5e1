#pragma once

#include "service/json/JsonForm.h"
#include "service/jsonrpc/OkResult.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/websocket/StreamMessage.h"
#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/runtime/Cancellation.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace orvik::service {

class LogStream;
class LogStreamQueue;

// {"pong":true}
struct PingResult
{
    bool Pong = true;
};

// {"version":…}
struct VersionResult
{
    std::string Version;
};

// "system.logStream.start": a "level" that is not a string counts as not given.
struct LogStreamStartParams
{
    std::optional<std::string> Level;
};

// What the "system." methods read from the subsystems above the host; the composition root
// fills it, so that this group needs no include of theirs. An empty source gives an empty list.
struct SystemSources
{
    // One object per operational network interface.
    std::function<boost::json::array()> NetworkInterfaces;
    // One object per registered maker device, for the diagnostic snapshot.
    std::function<boost::json::array()> DiscoveredDevices;
};

// The "system." methods.
class SystemHandler
{
public:
    // The source is the service's own, which "system.shutdown" cancels. The log stream is null
    // when there is no file logger or no push channel, and then the stream cannot start. Both
    // must outlive the method table.
    explicit SystemHandler(runtime::CancellationSource& serviceCancellation,
                           std::shared_ptr<LogStream> logStream = nullptr, SystemSources sources = {});

    // Sets "system.ping", "system.version", "system.shutdown", "system.networkInterfaces",
    // "system.diagnosticSnapshot", "system.logStream.start" and "system.logStream.stop".
    void Register(RpcBinder& binder);

    PingResult Ping() const { return {}; }
    VersionResult Version() const { return {GetVersion()}; }
    // Cancels the service token; the dispatcher writes the answer and then reads no further line.
    OkResult Shutdown();
    boost::json::array NetworkInterfaces() const;
    // {"timestamp","tandleVersion","platform","arch","runtime","elevatedMode","networkInterfaces",
    // "discoveredDevices"}; each list only when its source is given.
    boost::json::object DiagnosticSnapshot() const;
    // {"ok":true} once the stream runs (again) from the requested level, or
    // {"ok":false,"reason":"logging not configured"} without a stream.
    boost::json::object LogStreamStart(const LogStreamStartParams& params);
    // {"ok":true}, whether or not a stream ran.
    OkResult LogStreamStop();

    // The product version set at build time, or "unknown".
    static std::string GetVersion();

    // The architecture by the name the application shows: X64, Arm64, X86 or Arm for the
    // machines the system calls by those, any other machine name as it stands.
    static std::string ArchitectureName(std::string_view machine);


    // The level a string names (any case) or holds as a decimal integer, optionally signed;
    // Information otherwise. Numbers outside the levels keep their meaning: below Trace streams
    // everything, above None nothing.
    static logging::LogLevel ParseLogLevel(const std::optional<std::string>& level);

    // Takes up to 100 entries from the head of the queue and hands them to send as one
    // "log.entries" message; sends nothing when the queue is empty.
    static void FlushLogBuffer(LogStreamQueue& queue, const std::function<void(StreamMessage)>& send);

    // {"timestamp":"yyyy-MM-ddTHH:mm:ss.fffZ","level":…,"category":<short>,"message":…}
    static boost::json::object FormatLogEntry(const logging::LogEntry& entry);

private:
    runtime::CancellationSource& serviceCancellation_;
    std::shared_ptr<LogStream> logStream_;
    SystemSources sources_;
};

} // namespace orvik::service

template<>
struct orvik::json::JsonForm<orvik::service::PingResult>
{
    static constexpr auto Members = std::make_tuple(Member("Pong", &orvik::service::PingResult::Pong));
};

template<>
struct orvik::json::JsonForm<orvik::service::VersionResult>
{
    static constexpr auto Members = std::make_tuple(Member("Version", &orvik::service::VersionResult::Version));
};

template<>
struct orvik::json::JsonForm<orvik::service::LogStreamStartParams>
{
    static constexpr auto Members = std::make_tuple(Member("Level", &orvik::service::LogStreamStartParams::Level));
};
