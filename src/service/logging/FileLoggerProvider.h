#pragma once

#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/logging/LogSink.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
// Lines are written by one writer thread: a logging thread formats its line, appends it to a
// bounded queue and goes on; the writer takes everything queued at once, redacts it and writes
// each file's share with one write call. The queue keeps the order in which lines were logged,
// so the lines of one file never interleave and keep their order. An Error or Critical entry
// returns only once it (and everything logged before it) is in its file; Flush and Dispose wait
// for everything. A full queue makes the logging thread wait for room rather than lose lines.
// A process killed outright loses what was still queued: at most about one BatchDelay of lines.
//
// Logging never fails the caller: a file that cannot be opened or written (no permission, full
// disk) costs those lines, is reported once on standard error until writing works again, and
// the next batch tries afresh. A line torn by a failed or short write never has the next line
// glued to it: the next write starts on a line of its own.
class FileLoggerProvider final : public ILogSink
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using FailureReporter = std::function<void(std::string_view line)>;
    using StreamCallback = std::function<void(const LogEntry& entry)>;
    // write(2) by default; tests put a failing disk in its place.
    using FileWriter = std::function<long(int fd, const char* data, std::size_t size)>;

    static constexpr std::chrono::milliseconds DefaultBatchDelay{2};
    static constexpr std::chrono::milliseconds DefaultDeletedFileCheckInterval{0};
    static constexpr std::size_t DefaultQueueCapacity = 1024 * 1024;

    struct Hooks
    {
        // The present moment for the clean-up of old files; the system clock when empty.
        Clock Now;
        // Receives the one-line reports of file failures; standard error when empty.
        FailureReporter ReportFailure;
        // How long the writer lets lines gather after it was woken, so that a busy service pays
        // for one write call per batch rather than per line. Error entries and Flush cut it short.
        std::chrono::milliseconds BatchDelay = DefaultBatchDelay;
        // An open file is checked for having been deleted under us once per batch (so at most
        // once per BatchDelay while busy), and no more often than this.
        std::chrono::milliseconds DeletedFileCheckInterval = DefaultDeletedFileCheckInterval;
        // Bytes of lines that may wait for the writer before logging threads wait for room.
        std::size_t QueueCapacity = DefaultQueueCapacity;
        FileWriter WriteFile;
    };

    // Creates the directory (and its parents), deletes the old files of this prefix and starts
    // the writer; no file is opened yet. Throws when the directory is empty or cannot be created,
    // or when the prefix would name a file outside it.
    FileLoggerProvider(std::string directory, std::string prefix, std::int32_t retentionDays);
    FileLoggerProvider(std::string directory, std::string prefix, std::int32_t retentionDays, Hooks hooks);
    // Writes what is queued, then stops the writer.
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

    // Formats and queues one entry: the RPC category for the RPC file only, everything else for
    // the main file and then the live stream. Error and up wait until written. Never throws.
    void WriteEntry(const LogEntry& entry) noexcept;

    // Returns once every entry queued before the call has been written (or has failed to be).
    void Flush() noexcept;

    // Writes what is queued and closes both files; a later entry opens its file again. The
    // stream callback stays.
    void Dispose() noexcept;

    // Entries below this level are not streamed; Information until changed.
    LogLevel StreamMinimumLevel() const { return streamMinimumLevel_.load(std::memory_order_relaxed); }
    void StreamMinimumLevel(LogLevel level) { streamMinimumLevel_.store(level, std::memory_order_relaxed); }

    // Receives a redacted one-line copy of every main-file entry at or above StreamMinimumLevel,
    // on the logging thread and outside the file locks, so it must be quick and must not log.
    // Null stops streaming. Safe to replace while other threads log.
    std::shared_ptr<const StreamCallback> LogStreamCallback() const { return streamCallback_.load(); }
    void LogStreamCallback(std::shared_ptr<const StreamCallback> callback) { streamCallback_.store(std::move(callback)); }

    // Rewrites every secret the text pass recognises (LogRedaction.h) as "***".
    static std::string Sanitize(std::string_view text);
    static void SanitizeInPlace(std::string& text);

    // The file line without its line end: "[time] [level] [short category] message", with
    // control characters escaped but not yet redacted.
    static std::string FormatLine(const LogEntry& entry);

    // Deletes the files of this prefix created before Now minus the retention; stops silently
    // at the first failure. The constructor runs it once.
    void CleanOldLogs() noexcept;

private:
    struct Writer;
    struct LogFile;

    friend void FlushAllFileLoggers(std::chrono::milliseconds limit) noexcept;

    void PushToStream(const LogEntry& entry) noexcept;
    void FlushUntil(std::chrono::steady_clock::time_point deadline) noexcept;
    std::string FilePath(std::string_view kind, std::string_view date) const;

    std::string directory_;
    std::string prefix_;
    std::int32_t retentionDays_;
    Hooks hooks_;
    std::vector<CategoryLevelRule> rules_;

    std::atomic<LogLevel> streamMinimumLevel_{LogLevel::Information};
    std::atomic<std::shared_ptr<const StreamCallback>> streamCallback_;
    std::atomic<bool> streamFailing_{false};

    std::unique_ptr<Writer> writer_;
};

// Writes what every live FileLoggerProvider has queued, waiting at most `limit`: for an exit that
// skips the orderly shutdown (the orphan guard's), so that it loses no line already logged.
void FlushAllFileLoggers(std::chrono::milliseconds limit) noexcept;

} // namespace orvik::logging
