#include "service/logging/FileLoggerProvider.h"

#include "service/logging/LogCategories.h"
#include "service/logging/LogCategoryFormatter.h"
#include "service/logging/LogRedaction.h"
#include "service/logging/LogValue.h"
#include "service/runtime/Errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace orvik::logging {

namespace {

constexpr LogLevel DefaultMinimumLevel = LogLevel::Debug;
constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view ExceptionSeparator = " \xE2\x80\x94 "; // space, em dash, space
constexpr std::string_view DetailIndent = "    ";

// A queued entry: this header, then `categorySize` bytes of short category and `messageSize`
// bytes of message. An entry without a failure is queued that way and made into its line by the
// writer, so that the logging thread copies as little as it can into memory the writer reads on
// another core; one with a failure is queued as its finished line (`categorySize` 0, `level`
// FormattedLine).
struct RecordHeader
{
    std::int64_t ticks; // the entry's time, system_clock ticks since the epoch
    std::uint32_t messageSize;
    std::uint16_t categorySize;
    std::uint8_t file;
    std::uint8_t level;
};
constexpr std::uint8_t MainFile = 0;
constexpr std::uint8_t RpcFile = 1;
constexpr std::uint8_t FormattedLine = 0xFF;

std::string_view LevelWord(LogLevel level)
{
    switch (level)
    {
    case LogLevel::Trace:
        return "Trace";
    case LogLevel::Debug:
        return "Debug";
    case LogLevel::Information:
        return "Info";
    case LogLevel::Warning:
        return "Warn";
    case LogLevel::Error:
        return "Error";
    case LogLevel::Critical:
        return "Critical";
    default:
        return "None";
    }
}

// The message, the failure's short text and, at Debug, its full story on lines of their own.
// Every value is escaped, so only the story's own line breaks start new lines in the file.
void AppendMessage(std::string& out, const LogEntry& entry, bool withDetail)
{
    std::size_t from = out.size();
    out.append(entry.Message);
    EscapeControlCharacters(out, from);
    if (!entry.Exception)
        return;
    out.append(ExceptionSeparator);
    from = out.size();
    out.append(*entry.Exception);
    EscapeControlCharacters(out, from);
    if (!withDetail || entry.Level > LogLevel::Debug || !entry.ExceptionDetail)
        return;
    out.append(LineEnd);
    out.append(DetailIndent);
    const std::string_view detail = *entry.ExceptionDetail;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i <= detail.size(); ++i)
    {
        if (i < detail.size() && detail[i] != '\n')
            continue;
        // Every line of the file ends in CR LF, the story's own lines included.
        std::size_t lineEnd = i;
        if (lineEnd > lineStart && detail[lineEnd - 1] == '\r')
            --lineEnd;
        from = out.size();
        out.append(detail.substr(lineStart, lineEnd - lineStart));
        EscapeControlCharacters(out, from);
        if (i < detail.size())
        {
            out.append(LineEnd);
            out.append(DetailIndent);
        }
        lineStart = i + 1;
    }
}

// "yyyy-MM-ddTHH:mm:ss.fffZ": the calendar part is worked out once per second and thread.
void AppendLineTime(std::string& out, std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    thread_local sys_seconds cachedSecond{seconds::min()};
    thread_local std::string cachedText; // up to and including the "."
    const auto second = floor<seconds>(time);
    if (second != cachedSecond)
    {
        cachedText.clear();
        AppendLogValue(cachedText, second);
        cachedText.resize(cachedText.size() - 4); // drops "000Z"
        cachedSecond = second;
    }
    out.append(cachedText);
    const auto millis = static_cast<unsigned>(duration_cast<milliseconds>(time - second).count());
    const char digits[4] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10), 'Z'};
    out.append(digits, sizeof digits);
}

// "[time] [level] [short category] "
void AppendLinePrefix(std::string& out, std::chrono::system_clock::time_point time, LogLevel level,
                      std::string_view shortCategory)
{
    out.push_back('[');
    AppendLineTime(out, time);
    out.append("] [");
    out.append(LevelWord(level));
    out.append("] [");
    out.append(shortCategory);
    out.append("] ");
}

long WriteToFile(int fd, const char* data, std::size_t size)
{
    return static_cast<long>(::write(fd, data, size));
}

// Returns the bytes written; fewer than asked when a write failed (errno says why).
std::size_t WriteAll(const FileLoggerProvider::FileWriter& write, int fd, std::string_view data) noexcept
{
    std::size_t done = 0;
    while (done < data.size())
    {
        long written = -1;
        try
        {
            written = write(fd, data.data() + done, data.size() - done);
        }
        catch (...)
        {
            errno = EIO;
        }
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return done;
        }
        if (written == 0)
        {
            errno = ENOSPC;
            return done;
        }
        done += static_cast<std::size_t>(written);
    }
    return done;
}

void WriteStandardError(std::string_view line) noexcept
{
    std::string text(line);
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty())
    {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string ErrorText(int error)
{
    return std::generic_category().message(error);
}

std::chrono::system_clock::time_point ToTimePoint(const struct statx_timestamp& stamp)
{
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(stamp.tv_sec) +
                                                                         nanoseconds(stamp.tv_nsec)));
}

// Every live provider, for FlushAllFileLoggers.
std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<FileLoggerProvider*>& Registry()
{
    static std::vector<FileLoggerProvider*> providers;
    return providers;
}

} // namespace

struct FileLoggerProvider::LogFile
{
    std::string_view kind; // "" for the main file, "rpc-" for the RPC file
    int fd = -1;
    std::string date; // "yyyy-MM-dd" of the open file
    bool failing = false;
    // The file does not end with a line end (a write failed part-way): the next write starts
    // with one, so no line is glued to the torn one.
    bool torn = false;
    std::chrono::steady_clock::time_point lastChecked;
    std::string out; // this batch's lines for the file
    std::string outDate;
};

struct FileLoggerProvider::Writer
{
    explicit Writer(FileLoggerProvider& owner) : owner(owner)
    {
        main.kind = "";
        rpc.kind = "rpc-";
        // Both halves of the queue at their full size from the start: a queue that grows while
        // the logging threads fill it copies itself over and over.
        pending.reserve(owner.hooks_.QueueCapacity);
        batch.reserve(owner.hooks_.QueueCapacity);
    }

    FileLoggerProvider& owner;

    // Shared with the logging threads, under `mutex`.
    std::mutex mutex;
    std::condition_variable wake;     // the writer waits here for lines
    std::condition_variable progress; // logging threads wait here for room or for their lines
    std::string pending;
    std::uint64_t appended = 0; // lines queued so far
    std::uint64_t written = 0;  // lines the writer has finished with
    bool idle = false;          // waiting for a first line
    bool gathering = false;     // letting a batch gather
    bool urgent = false;        // someone waits: write now
    bool stop = false;
    std::size_t waitingForRoom = 0;
    std::size_t waitingForLines = 0;

    // The writer's own; the logging threads never touch them. Dispose takes `files` to close.
    std::mutex files;
    LogFile main;
    LogFile rpc;
    std::string batch;
    std::string line;

    std::thread thread;

    void Append(RecordHeader header, std::string_view category, std::string_view text, bool waitUntilWritten)
    {
        header.categorySize = static_cast<std::uint16_t>(category.size());
        header.messageSize = static_cast<std::uint32_t>(text.size());
        const std::size_t size = sizeof(RecordHeader) + category.size() + text.size();
        std::unique_lock lock(mutex);
        // One line larger than the whole queue still goes in alone.
        while (!pending.empty() && pending.size() + size > owner.hooks_.QueueCapacity && !stop)
        {
            urgent = true;
            wake.notify_one();
            ++waitingForRoom;
            progress.wait(lock);
            --waitingForRoom;
        }
        pending.append(reinterpret_cast<const char*>(&header), sizeof header);
        pending.append(category);
        pending.append(text);
        const std::uint64_t mine = ++appended;
        bool notify = idle;
        if (waitUntilWritten)
        {
            urgent = true;
            notify = idle || gathering;
        }
        if (!waitUntilWritten)
        {
            // Woken outside the lock, so that the writer does not wake only to wait for it.
            lock.unlock();
            if (notify)
                wake.notify_one();
            return;
        }
        if (notify)
            wake.notify_one();
        ++waitingForLines;
        progress.wait(lock, [&] { return written >= mine; });
        --waitingForLines;
    }

    // Waits until everything queued so far is written, or until the deadline.
    void Flush(std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        std::unique_lock lock(mutex);
        const std::uint64_t target = appended;
        if (written >= target)
            return;
        urgent = true;
        wake.notify_one();
        ++waitingForLines;
        const auto done = [&] { return written >= target; };
        if (deadline)
            progress.wait_until(lock, *deadline, done);
        else
            progress.wait(lock, done);
        --waitingForLines;
    }

    void Run()
    {
        std::unique_lock lock(mutex);
        for (;;)
        {
            if (pending.empty())
            {
                if (stop)
                    return;
                idle = true;
                wake.wait(lock, [&] { return !pending.empty() || stop; });
                idle = false;
                continue;
            }
            if (!urgent && !stop && owner.hooks_.BatchDelay.count() > 0)
            {
                gathering = true;
                wake.wait_for(lock, owner.hooks_.BatchDelay, [&] { return urgent || stop; });
                gathering = false;
            }
            urgent = false;
            batch.swap(pending);
            const std::uint64_t taken = appended;
            if (waitingForRoom > 0)
                progress.notify_all();
            lock.unlock();
            {
                const std::lock_guard filesLock(files);
                WriteBatch();
            }
            batch.clear();
            lock.lock();
            written = taken;
            if (waitingForLines > 0)
                progress.notify_all();
        }
    }

    void WriteBatch() noexcept
    {
        std::size_t at = 0;
        while (at + sizeof(RecordHeader) <= batch.size())
        {
            RecordHeader header{};
            std::memcpy(&header, batch.data() + at, sizeof header);
            at += sizeof header;
            LogFile& file = header.file == RpcFile ? rpc : main;
            const std::string_view category(batch.data() + at, header.categorySize);
            const std::string_view message(batch.data() + at + header.categorySize, header.messageSize);
            at += header.categorySize + header.messageSize;
            try
            {
                if (header.level == FormattedLine)
                    line.assign(message);
                else
                {
                    line.clear();
                    const std::chrono::system_clock::time_point time{std::chrono::system_clock::duration(header.ticks)};
                    AppendLinePrefix(line, time, static_cast<LogLevel>(header.level), category);
                    const std::size_t from = line.size();
                    line.append(message);
                    EscapeControlCharacters(line, from);
                    line.append(LineEnd);
                }
                RedactSecretsInPlace(line);
                // The file is chosen by the entry's own day, even when a thread hands in an
                // entry of yesterday after one of today.
                const std::string_view stamp = std::string_view(line).substr(1);
                const std::string_view date = stamp.substr(0, stamp.find('T'));
                if (file.outDate != date)
                {
                    WriteOut(file);
                    file.outDate.assign(date);
                }
                file.out.append(line);
            }
            catch (...)
            {
                // Only memory can run out here; losing a line is better than stopping.
            }
        }
        WriteOut(main);
        WriteOut(rpc);
    }

    void WriteOut(LogFile& file) noexcept
    {
        if (file.out.empty())
            return;
        if (EnsureOpen(file))
        {
            if (file.torn)
            {
                const std::size_t done = WriteAll(owner.hooks_.WriteFile, file.fd, LineEnd);
                if (done == LineEnd.size())
                    file.torn = false;
            }
            const std::size_t done = file.torn ? 0 : WriteAll(owner.hooks_.WriteFile, file.fd, file.out);
            if (file.torn || done < file.out.size())
            {
                const int error = errno;
                if (done > 0)
                    file.torn = file.out[done - 1] != '\n';
                ReportOnce(file, "Cannot write " + FilePath(file) + ": " + ErrorText(error));
                Close(file);
            }
            else
                file.failing = false;
        }
        file.out.clear();
    }

    std::string FilePath(const LogFile& file) const { return owner.FilePath(file.kind, file.outDate); }

    bool EnsureOpen(LogFile& file) noexcept
    {
        if (file.fd >= 0 && file.date == file.outDate)
        {
            // A file deleted under us would swallow every line until the next day; start a new
            // one. Looking once per batch keeps the stat call off every line.
            const auto now = std::chrono::steady_clock::now();
            if (now - file.lastChecked < owner.hooks_.DeletedFileCheckInterval)
                return true;
            file.lastChecked = now;
            struct stat status{};
            if (::fstat(file.fd, &status) == 0 && status.st_nlink > 0)
                return true;
        }
        Close(file);

        const std::string path = FilePath(file);
        // O_NOFOLLOW: the service may run as root, so a symlink planted in the log directory must
        // not redirect our writes; O_NONBLOCK keeps a planted FIFO from hanging the writer. Read
        // access is for looking at the last byte of a file that is already there.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                              0644);
        if (fd < 0)
        {
            ReportOnce(file, "Cannot open " + path + ": " + ErrorText(errno));
            return false;
        }
        struct stat status{};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        {
            ::close(fd);
            ReportOnce(file, "Cannot open " + path + ": not a regular file");
            return false;
        }
        if (status.st_size == 0)
        {
            const std::size_t done = WriteAll(owner.hooks_.WriteFile, fd, Utf8ByteOrderMark);
            if (done < Utf8ByteOrderMark.size())
            {
                const int error = errno;
                ::close(fd);
                ReportOnce(file, "Cannot write " + path + ": " + ErrorText(error));
                return false;
            }
            file.torn = false;
        }
        else
        {
            // Whoever wrote last (we before a failure, or another run killed mid-write) may have
            // left half a line.
            char last = '\n';
            file.torn = ::pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
        }
        file.fd = fd;
        file.date = file.outDate;
        file.lastChecked = std::chrono::steady_clock::now();
        return true;
    }

    void ReportOnce(LogFile& file, const std::string& what) noexcept
    {
        if (file.failing)
            return;
        file.failing = true;
        try
        {
            owner.hooks_.ReportFailure("[FileLogger] " + what + "; log lines are lost until it works again");
        }
        catch (...)
        {
        }
    }

    static void Close(LogFile& file) noexcept
    {
        if (file.fd >= 0)
            ::close(file.fd);
        file.fd = -1;
        file.date.clear();
    }

    void CloseFiles() noexcept
    {
        const std::lock_guard lock(files);
        Close(main);
        Close(rpc);
    }
};

FileLoggerProvider::FileLoggerProvider(std::string directory, std::string prefix, std::int32_t retentionDays)
    : FileLoggerProvider(std::move(directory), std::move(prefix), retentionDays, Hooks{})
{
}

FileLoggerProvider::FileLoggerProvider(std::string directory, std::string prefix, std::int32_t retentionDays,
                                       Hooks hooks)
    : directory_(std::move(directory)), prefix_(std::move(prefix)), retentionDays_(retentionDays),
      hooks_(std::move(hooks)), rules_(DefaultRules())
{
    if (directory_.empty())
        throw runtime::ArgumentError("The log directory is empty");
    // The prefix becomes part of a file name; a slash would let it write outside the directory.
    if (prefix_.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        throw runtime::ArgumentError("The log prefix must not contain '/': " + prefix_);
    std::filesystem::create_directories(directory_);
    if (!hooks_.Now)
        hooks_.Now = [] { return std::chrono::system_clock::now(); };
    if (!hooks_.ReportFailure)
        hooks_.ReportFailure = &WriteStandardError;
    if (!hooks_.WriteFile)
        hooks_.WriteFile = &WriteToFile;
    CleanOldLogs();

    writer_ = std::make_unique<Writer>(*this);
    writer_->thread = std::thread([writer = writer_.get()] {
        ::pthread_setname_np(::pthread_self(), "orvik-log");
        writer->Run();
    });
    const std::lock_guard lock(RegistryMutex());
    Registry().push_back(this);
}

FileLoggerProvider::~FileLoggerProvider()
{
    {
        const std::lock_guard lock(RegistryMutex());
        std::erase(Registry(), this);
    }
    {
        const std::lock_guard lock(writer_->mutex);
        writer_->stop = true;
    }
    writer_->wake.notify_one();
    writer_->thread.join();
    writer_->CloseFiles();
}

std::vector<CategoryLevelRule> FileLoggerProvider::DefaultRules()
{
    return {{"Microsoft", LogLevel::Warning}, {"System", LogLevel::Warning}};
}

bool FileLoggerProvider::IsEnabled(LogLevel level, std::string_view category) const
{
    LogLevel minimum = DefaultMinimumLevel;
    std::size_t matched = 0;
    for (const CategoryLevelRule& rule : rules_)
    {
        if (rule.Prefix.size() >= matched && category.starts_with(rule.Prefix))
        {
            matched = rule.Prefix.size();
            minimum = rule.Minimum;
        }
    }
    return level >= minimum && level > LogLevel::Trace && level < LogLevel::None;
}

std::string FileLoggerProvider::FormatLine(const LogEntry& entry)
{
    const std::string_view category = LogCategoryFormatter::Shorten(entry.Category);
    std::string line;
    line.reserve(48 + category.size() + entry.Message.size());
    AppendLinePrefix(line, entry.Timestamp, entry.Level, category);
    AppendMessage(line, entry, true);
    return line;
}

std::string FileLoggerProvider::Sanitize(std::string_view text)
{
    std::string copy(text);
    SanitizeInPlace(copy);
    return copy;
}

void FileLoggerProvider::SanitizeInPlace(std::string& text)
{
    RedactSecretsInPlace(text);
}

std::string FileLoggerProvider::FilePath(std::string_view kind, std::string_view date) const
{
    std::string path;
    path.reserve(directory_.size() + prefix_.size() + kind.size() + date.size() + 6);
    path.append(directory_);
    if (path.back() != '/')
        path.push_back('/');
    path.append(prefix_);
    path.push_back('-');
    path.append(kind);
    path.append(date);
    path.append(".log");
    return path;
}

void FileLoggerProvider::WriteEntry(const LogEntry& entry) noexcept
{
    if (entry.Level <= LogLevel::Trace || entry.Level >= LogLevel::None)
        return;
    try
    {
        const bool rpc = std::string_view(entry.Category).starts_with(kRpcCategory);
        RecordHeader header{};
        header.ticks = entry.Timestamp.time_since_epoch().count();
        header.file = rpc ? RpcFile : MainFile;
        const bool waitUntilWritten = entry.Level >= LogLevel::Error;
        if (!entry.Exception)
        {
            header.level = static_cast<std::uint8_t>(entry.Level);
            writer_->Append(header, LogCategoryFormatter::Shorten(entry.Category), entry.Message, waitUntilWritten);
        }
        else
        {
            // A failure's story spans lines of its own; rare enough to be made here whole.
            thread_local std::string line;
            line.clear();
            AppendLinePrefix(line, entry.Timestamp, entry.Level, LogCategoryFormatter::Shorten(entry.Category));
            AppendMessage(line, entry, true);
            line.append(LineEnd);
            header.level = FormattedLine;
            writer_->Append(header, {}, line, waitUntilWritten);
        }
        if (!rpc)
            PushToStream(entry);
    }
    catch (...)
    {
        // Only memory can run out here; losing a line is better than failing the caller.
    }
}

void FileLoggerProvider::Flush() noexcept
{
    try
    {
        writer_->Flush(std::nullopt);
    }
    catch (...)
    {
    }
}

void FileLoggerProvider::Dispose() noexcept
{
    Flush();
    writer_->CloseFiles();
}

void FlushAllFileLoggers(std::chrono::milliseconds limit) noexcept
{
    try
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const std::lock_guard lock(RegistryMutex());
        for (FileLoggerProvider* provider : Registry())
            provider->FlushUntil(deadline);
    }
    catch (...)
    {
    }
}

void FileLoggerProvider::FlushUntil(std::chrono::steady_clock::time_point deadline) noexcept
{
    try
    {
        writer_->Flush(deadline);
    }
    catch (...)
    {
    }
}

void FileLoggerProvider::PushToStream(const LogEntry& entry) noexcept
{
    if (entry.Level < StreamMinimumLevel())
        return;
    const std::shared_ptr<const StreamCallback> callback = streamCallback_.load();
    if (!callback || !*callback)
        return;
    try
    {
        LogEntry copy;
        copy.Timestamp = entry.Timestamp;
        copy.Level = entry.Level;
        copy.Category = entry.Category;
        copy.EventId = entry.EventId;
        copy.EventName = entry.EventName;
        AppendMessage(copy.Message, entry, false);
        RedactSecretsInPlace(copy.Message);
        (*callback)(copy);
        streamFailing_.store(false, std::memory_order_relaxed);
    }
    catch (const std::exception& e)
    {
        if (!streamFailing_.exchange(true))
            hooks_.ReportFailure(std::string("[FileLogger] Live log stream failed: ") + e.what());
    }
    catch (...)
    {
        if (!streamFailing_.exchange(true))
            hooks_.ReportFailure("[FileLogger] Live log stream failed");
    }
}

void FileLoggerProvider::CleanOldLogs() noexcept
{
    try
    {
        const auto cutoff = hooks_.Now() - std::chrono::days(retentionDays_);
        const int dirFd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return;
        DIR* dir = ::fdopendir(dirFd);
        if (dir == nullptr)
        {
            ::close(dirFd);
            return;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> closeDir(dir, &::closedir);

        // "prefix-*.log" already takes in every "prefix-rpc-*.log", so one list covers both.
        const std::string head = prefix_ + "-";
        std::vector<std::string> candidates;
        while (const dirent* item = ::readdir(dir))
        {
            const std::string_view name = item->d_name;
            if (name.size() >= head.size() + 4 && name.starts_with(head) && name.ends_with(".log"))
                candidates.emplace_back(name);
        }

        for (const std::string& name : candidates)
        {
            struct statx status{};
            if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW,
                        STATX_TYPE | STATX_BTIME | STATX_MTIME | STATX_CTIME, &status) != 0)
                return;
            if (S_ISDIR(status.stx_mode))
                continue;
            // Without a birth time (some file systems keep none) the earlier of the last write and
            // the last status change is the closest the system knows to a creation time.
            const auto created = (status.stx_mask & STATX_BTIME) != 0
                                     ? ToTimePoint(status.stx_btime)
                                     : std::min(ToTimePoint(status.stx_mtime), ToTimePoint(status.stx_ctime));
            if (created < cutoff && ::unlinkat(dirFd, name.c_str(), 0) != 0)
                return;
        }
    }
    catch (...)
    {
        // Clean-up is best effort and never stops logging from starting.
    }
}

} // namespace orvik::logging
