#include "service/rpc/SystemHandler.h"
#include "service/text/NumberText.h"

#include "service/logging/LogCategoryFormatter.h"
#include "service/logging/LogValue.h"
#include "service/logstream/LogStream.h"
#include "service/text/AsciiCase.h"
#include "service/time/DateTimeOffset.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/version.hpp>

#include <sys/utsname.h>
#include <unistd.h>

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
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    if (text.empty() || blank(text.front()) || blank(text.back()))
        return std::nullopt;
    return text::TryParseInt32(text);
}

// The compiler and Boost the service was built with.
std::string RuntimeText()
{
    std::string text;
#if defined(__clang__)
    text = "Clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
           std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    text = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
           std::to_string(__GNUC_PATCHLEVEL__);
#else
    text = "unknown compiler";
#endif
    text += ", Boost " + std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) +
            "." + std::to_string(BOOST_VERSION % 100);
    return text;
}

} // namespace

SystemHandler::SystemHandler(runtime::CancellationSource& serviceCancellation, std::shared_ptr<LogStream> logStream,
                             SystemSources sources)
    : serviceCancellation_(serviceCancellation), logStream_(std::move(logStream)), sources_(std::move(sources))
{
}

void SystemHandler::Register(RpcBinder& binder)
{
    binder.Method("system.ping", this, &SystemHandler::Ping);
    binder.Method("system.version", this, &SystemHandler::Version);
    binder.Method("system.shutdown", this, &SystemHandler::Shutdown);
    binder.Method("system.networkInterfaces", this, &SystemHandler::NetworkInterfaces);
    binder.Method("system.diagnosticSnapshot", this, &SystemHandler::DiagnosticSnapshot);
    binder.Method("system.logStream.start", this, &SystemHandler::LogStreamStart);
    binder.Method("system.logStream.stop", this, &SystemHandler::LogStreamStop);
}

OkResult SystemHandler::Shutdown()
{
    // Callbacks on the service token run here, before the answer is built.
    serviceCancellation_.Cancel();
    return {};
}

boost::json::array SystemHandler::NetworkInterfaces() const
{
    return sources_.NetworkInterfaces ? sources_.NetworkInterfaces() : boost::json::array();
}

boost::json::object SystemHandler::DiagnosticSnapshot() const
{
    boost::json::object snapshot;
    snapshot.reserve(8);
    snapshot.emplace("timestamp", FormatIso8601RoundTrip(DateTimeOffset::UtcNow()));
    snapshot.emplace("tandleVersion", GetVersion());
    std::string platform;
    std::string machine;
    if (utsname system{}; uname(&system) == 0)
    {
        platform = std::string(system.sysname) + " " + system.release + " " + system.version;
        machine = system.machine;
    }
    snapshot.emplace("platform", platform);
    snapshot.emplace("arch", ArchitectureName(machine));
    snapshot.emplace("runtime", RuntimeText());
    // The privilege test, not the "--elevated" mode.
    snapshot.emplace("elevatedMode", geteuid() == 0);
    if (sources_.NetworkInterfaces)
        snapshot.emplace("networkInterfaces", sources_.NetworkInterfaces());
    if (sources_.DiscoveredDevices)
        snapshot.emplace("discoveredDevices", sources_.DiscoveredDevices());
    return snapshot;
}

std::string SystemHandler::ArchitectureName(std::string_view machine)
{
    if (machine == "x86_64" || machine == "amd64")
        return "X64";
    if (machine == "aarch64" || machine == "aarch64_be" || machine == "arm64")
        return "Arm64";
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" && machine[1] >= '3' && machine[1] <= '6')
        return "X86";
    if (machine.starts_with("arm"))
        return "Arm";
    return std::string(machine);
}

boost::json::object SystemHandler::LogStreamStart(const LogStreamStartParams& params)
{
    if (logStream_ == nullptr)
        return boost::json::object{{"ok", false}, {"reason", "logging not configured"}};
    logStream_->Start(ParseLogLevel(params.Level));
    return boost::json::object{{"ok", true}};
}

OkResult SystemHandler::LogStreamStop()
{
    if (logStream_ != nullptr)
        logStream_->Stop();
    return {};
}

std::string SystemHandler::GetVersion()
{
#ifdef ORVIK_VERSION
    return ORVIK_VERSION;
#else
    return "unknown";
#endif
}

LogLevel SystemHandler::ParseLogLevel(const std::optional<std::string>& level)
{
    if (!level)
        return LogLevel::Information;
    const std::string_view text = *level;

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
