#include "service/rpc/SystemHandler.h"

#include "service/logging/LogCategoryFormatter.h"
#include "service/logging/LogValue.h"
#include "service/rpc/LogStream.h"
#include "service/text/AsciiCase.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>

namespace orvik::service {
namespace {

using logging::LogLevel;

constexpr std::array<std::pair<std::string_view, LogLevel>, 7> LevelNames = {{
    {"Trace", LogLevel::Trace},
    {"Debug", LogLevel::Debug},
    {"Information", LogLevel::Information},
    {"Warning", LogLevel::Warning},
    {"Error", LogLevel::Error},
    {"Critical", LogLevel::Critical},
    {"None", LogLevel::None},
}};

std::string_view LevelName(LogLevel level)
{
    for (const auto& [name, value] : LevelNames)
    {
        if (value == level)
            return name;
    }
    return "None";
}

// A signed decimal integer that fits in 32 bits, and nothing else (no blanks, no fraction).
std::optional<std::int64_t> ParseLevelNumber(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return value;
}

} // namespace

void SystemHandler::Register(MethodTable& methods, runtime::CancellationSource& serviceCancellation,
                             std::shared_ptr<LogStream> logStream)
{
    methods.Set("system.ping", [](std::optional<boost::json::value>, runtime::CancellationToken)
                    -> boost::asio::awaitable<RpcResult> { co_return boost::json::object{{"pong", true}}; });

    methods.Set("system.version", [](std::optional<boost::json::value>, runtime::CancellationToken)
                    -> boost::asio::awaitable<RpcResult> {
        co_return boost::json::object{{"version", GetVersion()}};
    });

    methods.Set("system.shutdown",
                [&serviceCancellation](std::optional<boost::json::value>,
                                       runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
                    // Callbacks on the service token run here, before the answer is built; the
                    // dispatcher writes the answer and then reads no further request.
                    serviceCancellation.Cancel();
                    co_return boost::json::object{{"ok", true}};
                });

    // "system.networkInterfaces" joins here with the network provider, then
    // "system.diagnosticSnapshot" with the device registry.

    methods.Set("system.logStream.start",
                [logStream](std::optional<boost::json::value> params,
                            runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
                    co_return HandleLogStreamStart(logStream.get(), params);
                });

    methods.Set("system.logStream.stop",
                [logStream](std::optional<boost::json::value>,
                            runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
                    co_return HandleLogStreamStop(logStream.get());
                });
}

std::string SystemHandler::GetVersion()
{
#ifdef ORVIK_VERSION
    return ORVIK_VERSION;
#else
    return "unknown";
#endif
}

boost::json::object SystemHandler::HandleLogStreamStart(LogStream* logStream,
                                                        const std::optional<boost::json::value>& params)
{
    if (logStream == nullptr)
        return boost::json::object{{"ok", false}, {"reason", "logging not configured"}};
    logStream->Start(ParseLogLevel(params));
    return boost::json::object{{"ok", true}};
}

boost::json::object SystemHandler::HandleLogStreamStop(LogStream* logStream)
{
    if (logStream != nullptr)
        logStream->Stop();
    return boost::json::object{{"ok", true}};
}

LogLevel SystemHandler::ParseLogLevel(const std::optional<boost::json::value>& params)
{
    if (!params || !params->is_object())
        return LogLevel::Information;
    const boost::json::value* level = params->as_object().if_contains("level");
    if (level == nullptr || !level->is_string())
        return LogLevel::Information;
    const std::string_view text = level->get_string();

    for (const auto& [name, value] : LevelNames)
    {
        if (text::EqualsIgnoreAsciiCase(text, name))
            return value;
    }
    const std::optional<std::int64_t> number = ParseLevelNumber(text);
    if (!number)
        return LogLevel::Information;
    // Every streamed entry lies between Trace and Critical, so a number below Trace lets all of
    // them through and one above None lets none through, exactly as the number itself would.
    if (*number < static_cast<std::int64_t>(LogLevel::Trace))
        return LogLevel::Trace;
    if (*number > static_cast<std::int64_t>(LogLevel::None))
        return LogLevel::None;
    return static_cast<LogLevel>(*number);
}

void SystemHandler::FlushLogBuffer(LogStreamQueue& queue, const std::function<void(StreamMessage)>& send)
{
    std::vector<logging::LogEntry> batch = queue.TakeBatch(LogStreamOptions::MaxBatchSize);
    if (batch.empty())
        return;
    boost::json::array payload;
    payload.reserve(batch.size());
    for (const logging::LogEntry& entry : batch)
        payload.emplace_back(FormatLogEntry(entry));
    send(StreamMessage::Now("log.entries", std::move(payload)));
}

boost::json::object SystemHandler::FormatLogEntry(const logging::LogEntry& entry)
{
    std::string timestamp;
    logging::AppendLogValue(timestamp, entry.Timestamp);
    boost::json::object node;
    node.reserve(4);
    node.emplace("timestamp", timestamp);
    node.emplace("level", LevelName(entry.Level));
    node.emplace("category", logging::LogCategoryFormatter::Shorten(entry.Category));
    node.emplace("message", entry.Message);
    return node;
}

} // namespace orvik::service
