#pragma once

#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/logging/LogSink.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::logging {

// Categories starting with Prefix are written only from Minimum up; the longest matching prefix
// wins, and categories no rule matches use the sink's default minimum.
struct CategoryLevelRule
{
    std::string Prefix;
    LogLevel Minimum = LogLevel::Debug;
};

// The service's one log sink: a main file and an RPC file per UTC day in one directory, every
// line redacted, and a copy of each main-file entry for the live log stream while one runs.
//
// Logging never fails the caller: a file that cannot be opened or written (no permission, full
// disk) costs that line, is reported once on standard error until writing works again, and the
// next entry tries afresh.
class FileLoggerProvider final : public ILogSink
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using FailureReporter = std::function<void(std::string_view line)>;
    using StreamCallback = std::function<void(const LogEntry& entry)>;

    struct Hooks
    {
        // The present moment for the clean-up of old files; the system clock when empty.
        Clock Now;
        // Receives the one-line reports of file failures; standard error when empty.
        FailureReporter ReportFailure;
    };

    // Creates the directory (and its parents) and deletes the old files of this prefix; no file
    // is opened yet. Throws when the directory is empty or cannot be created, or when the prefix
    // would name a file outside it.
    FileLoggerProvider(std::string directory, std::string prefix, std::int32_t retentionDays);
    FileLoggerProvider(std::string directory, std::string prefix, std::int32_t retentionDays, Hooks hooks);
    ~FileLoggerProvider() override;

    FileLoggerProvider(const FileLoggerProvider&) = delete;
    FileLoggerProvider& operator=(const FileLoggerProvider&) = delete;

    const std::string& Directory() const { return directory_; }
    const std::string& Prefix() const { return prefix_; }
    std::int32_t RetentionDays() const { return retentionDays_; }

    // Debug and up; categories starting "Microsoft" or "System" only from Warning up.
    static std::vector<CategoryLevelRule> DefaultRules();

    bool IsEnabled(LogLevel level, std::string_view category) const override;
    void Write(const LogEntry& entry) override { WriteEntry(entry); }

    // Formats, redacts and routes one entry: the RPC category to the RPC file only, everything
    // else to the main file and then to the live stream. Never throws.
    void WriteEntry(const LogEntry& entry) noexcept;

    // Closes both files; a later entry opens its file again. The stream callback stays.
    void Dispose() noexcept;

    // Entries below this level are not streamed; Information until changed.
    LogLevel StreamMinimumLevel() const { return streamMinimumLevel_.load(std::memory_order_relaxed); }
    void StreamMinimumLevel(LogLevel level) { streamMinimumLevel_.store(level, std::memory_order_relaxed); }

    // Receives a redacted one-line copy of every main-file entry at or above StreamMinimumLevel,
    // on the logging thread and outside the file locks, so it must be quick and must not log.
    // Null stops streaming. Safe to replace while other threads log.
    std::shared_ptr<const StreamCallback> LogStreamCallback() const { return streamCallback_.load(); }
    void LogStreamCallback(std::shared_ptr<const StreamCallback> callback) { streamCallback_.store(std::move(callback)); }

    // Rewrites the value of every sensitive name=value pair and JSON member as "***".
    static std::string Sanitize(std::string_view text);
    static void SanitizeInPlace(std::string& text);

    // The file line without its line end: "[time] [level] [short category] message", unredacted.
    static std::string FormatLine(const LogEntry& entry);

    // Deletes the files of this prefix created before Now minus the retention; stops silently
    // at the first failure. The constructor runs it once.
    void CleanOldLogs() noexcept;

private:
    struct LogFile
    {
        std::mutex mutex;
        int fd = -1;
        std::string date; // "yyyy-MM-dd" of the open file
        bool failing = false;
    };

    void WriteLine(LogFile& file, std::string_view kind, std::string_view date, std::string_view line) noexcept;
    bool EnsureOpen(LogFile& file, std::string_view kind, std::string_view date) noexcept;
    std::string FilePath(std::string_view kind, std::string_view date) const;
    void ReportOnce(LogFile& file, const std::string& what) noexcept;
    void PushToStream(const LogEntry& entry) noexcept;
    static void Close(LogFile& file) noexcept;

    std::string directory_;
    std::string prefix_;
    std::int32_t retentionDays_;
    Hooks hooks_;
    std::vector<CategoryLevelRule> rules_;

    LogFile main_;
    LogFile rpc_;

    std::atomic<LogLevel> streamMinimumLevel_{LogLevel::Information};
    std::atomic<std::shared_ptr<const StreamCallback>> streamCallback_;
    std::atomic<bool> streamFailing_{false};
};

} // namespace orvik::logging
