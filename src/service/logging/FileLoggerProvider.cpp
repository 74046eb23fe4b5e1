#include "service/logging/FileLoggerProvider.h"

#include "service/logging/LogCategories.h"
#include "service/logging/LogCategoryFormatter.h"
#include "service/logging/LogValue.h"
#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace orvik::logging {

namespace {

constexpr LogLevel DefaultMinimumLevel = LogLevel::Debug;
constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view ExceptionSeparator = " \xE2\x80\x94 "; // space, em dash, space
constexpr std::string_view DetailIndent = "    ";
constexpr std::string_view Redacted = "***";

// Where secrets hide: query strings and form bodies (name=value) and JSON members. A name counts
// when it ends the word before "=" or the member name, so "newPassword" and "x-auth" count too;
// adminpw and userpw are the device's own password fields on its configuration pages.
constexpr std::array<std::string_view, 8> SensitiveNameEndings = {
    "password", "pass", "pwd", "token", "auth", "adminun", "adminpw", "userpw"};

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

bool SensitiveNameEndsAt(std::string_view text, std::size_t end) noexcept
{
    // Every name ends in one of these letters; most "=" and ":" follow something else.
    if (end == 0)
        return false;
    switch (text::AsciiToLower(text[end - 1]))
    {
    case 'd':
    case 's':
    case 'n':
    case 'h':
    case 'w':
        break;
    default:
        return false;
    }
    const std::string_view before = text.substr(0, end);
    for (const std::string_view name : SensitiveNameEndings)
    {
        if (text::EndsWithIgnoreAsciiCase(before, name))
            return true;
    }
    return false;
}

// The end of a name=value value: ampersand, quotation mark, apostrophe, greater-than sign or any
// Unicode white space.
std::size_t ValueEnd(std::string_view text, std::size_t i) noexcept
{
    while (i < text.size())
    {
        const char c = text[i];
        if (c == '&' || c == '"' || c == '\'' || c == '>' || c == ' ' || (c >= '\t' && c <= '\r'))
            return i;
        if (static_cast<unsigned char>(c) >= 0x80 && text::LeadingWhiteSpaceLength(text.substr(i)) > 0)
            return i;
        ++i;
    }
    return i;
}

bool IsJsonSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t BackslashesBefore(std::string_view text, std::size_t i) noexcept
{
    std::size_t count = 0;
    while (i > count && text[i - 1 - count] == '\\')
        ++count;
    return count;
}

// The closing quotation mark of a JSON string that starts at `i`: an unescaped one for plain
// JSON, a once-escaped one (\") for JSON quoted inside a JSON string. A cut-off line runs to
// its end, so a truncated secret is still hidden.
std::size_t StringEnd(std::string_view text, std::size_t i, bool escaped) noexcept
{
    for (; i < text.size(); ++i)
    {
        if (text[i] != '"')
            continue;
        const std::size_t slashes = BackslashesBefore(text, i);
        if (escaped ? slashes % 4 == 1 : slashes % 2 == 0)
            return escaped ? i - 1 : i;
    }
    return text.size();
}

struct ValueSpan
{
    std::size_t begin = 0;
    std::size_t end = 0; // == begin: nothing to hide
    std::size_t resume = 0;
};

// A name=value pair whose "=" is at `equals`.
ValueSpan MatchPair(std::string_view text, std::size_t equals) noexcept
{
    ValueSpan span{equals + 1, equals + 1, equals + 1};
    if (!SensitiveNameEndsAt(text, equals))
        return span;
    span.end = ValueEnd(text, span.begin);
    span.resume = span.end;
    return span;
}

// A JSON member "name": value whose ":" is at `colon`. String values lose their contents,
// numbers and bare words their text; objects, arrays, null and booleans stay, their own members
// being checked on their own.
ValueSpan MatchMember(std::string_view text, std::size_t colon) noexcept
{
    ValueSpan span{colon + 1, colon + 1, colon + 1};
    std::size_t quote = colon;
    while (quote > 0 && IsJsonSpace(text[quote - 1]))
        --quote;
    if (quote == 0 || text[quote - 1] != '"')
        return span;
    --quote;
    const bool escaped = quote > 0 && text[quote - 1] == '\\';
    if (!SensitiveNameEndsAt(text, escaped ? quote - 1 : quote))
        return span;

    std::size_t v = colon + 1;
    while (v < text.size() && IsJsonSpace(text[v]))
        ++v;
    if (v >= text.size())
        return span;
    if (escaped ? text.substr(v).starts_with("\\\"") : text[v] == '"')
    {
        span.begin = v + (escaped ? 2 : 1);
        span.end = StringEnd(text, span.begin, escaped);
        span.resume = span.end;
        return span;
    }
    const char first = text[v];
    if (first == '{' || first == '[' || first == '"' || first == '\\' || text.substr(v).starts_with("null") ||
        text.substr(v).starts_with("true") || text.substr(v).starts_with("false"))
        return span;
    std::size_t end = v;
    while (end < text.size() && !IsJsonSpace(text[end]) && text[end] != ',' && text[end] != '}' &&
           text[end] != ']' && text[end] != '\\' && text[end] != '"')
        ++end;
    span.begin = v;
    span.end = end;
    span.resume = end;
    return span;
}

void AppendMessage(std::string& out, const LogEntry& entry, bool withDetail)
{
    out.append(entry.Message);
    if (!entry.Exception)
        return;
    out.append(ExceptionSeparator);
    out.append(*entry.Exception);
    if (!withDetail || entry.Level > LogLevel::Debug || !entry.ExceptionDetail)
        return;
    out.append(LineEnd);
    out.append(DetailIndent);
    const std::string_view detail = *entry.ExceptionDetail;
    for (std::size_t i = 0; i < detail.size(); ++i)
    {
        if (detail[i] == '\n')
        {
            // Every line of the file ends in CR LF, the detail's own lines included.
            if (i == 0 || detail[i - 1] != '\r')
                out.push_back('\r');
            out.push_back('\n');
            out.append(DetailIndent);
        }
        else
        {
            out.push_back(detail[i]);
        }
    }
}

bool WriteAll(int fd, std::string_view data) noexcept
{
    while (!data.empty())
    {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void WriteStandardError(std::string_view line) noexcept
{
    std::string text(line);
    text.push_back('\n');
    (void)WriteAll(STDERR_FILENO, text);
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

} // namespace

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
    CleanOldLogs();
}

FileLoggerProvider::~FileLoggerProvider()
{
    Dispose();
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
    line.push_back('[');
    AppendLogValue(line, entry.Timestamp);
    line.append("] [");
    line.append(LevelWord(entry.Level));
    line.append("] [");
    line.append(category);
    line.append("] ");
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
    const std::string_view view = text;
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    for (;;)
    {
        while (i < view.size() && view[i] != '=' && view[i] != ':')
            ++i;
        if (i >= view.size())
            break;
        const ValueSpan span = view[i] == '=' ? MatchPair(view, i) : MatchMember(view, i);
        if (span.end > span.begin)
        {
            if (out.empty())
                out.reserve(view.size());
            out.append(view.substr(copied, span.begin - copied));
            out.append(Redacted);
            copied = span.end;
        }
        i = std::max(span.resume, i + 1);
    }
    if (copied == 0)
        return;
    out.append(view.substr(copied));
    text = std::move(out);
}

void FileLoggerProvider::WriteEntry(const LogEntry& entry) noexcept
{
    if (entry.Level <= LogLevel::Trace || entry.Level >= LogLevel::None)
        return;
    try
    {
        std::string line = FormatLine(entry);
        SanitizeInPlace(line);
        line.append(LineEnd);
        // The file is chosen by the entry's own day, even when a thread hands in an entry of
        // yesterday after one of today.
        const std::string_view stamp = std::string_view(line).substr(1);
        const std::string_view date = stamp.substr(0, stamp.find('T'));

        if (std::string_view(entry.Category).starts_with(kRpcCategory))
        {
            WriteLine(rpc_, "rpc-", date, line);
            return;
        }
        WriteLine(main_, "", date, line);
        PushToStream(entry);
    }
    catch (...)
    {
        // Only memory can run out here; losing a line is better than failing the caller.
    }
}

void FileLoggerProvider::WriteLine(LogFile& file, std::string_view kind, std::string_view date,
                                   std::string_view line) noexcept
{
    const std::lock_guard lock(file.mutex);
    if (!EnsureOpen(file, kind, date))
        return;
    if (!WriteAll(file.fd, line))
    {
        const int error = errno;
        ReportOnce(file, "Cannot write " + FilePath(kind, date) + ": " + ErrorText(error));
        Close(file);
        return;
    }
    file.failing = false;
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

bool FileLoggerProvider::EnsureOpen(LogFile& file, std::string_view kind, std::string_view date) noexcept
{
    if (file.fd >= 0 && file.date == date)
    {
        // A file deleted under us would swallow every line until the next day; start a new one.
        struct stat status{};
        if (::fstat(file.fd, &status) == 0 && status.st_nlink > 0)
            return true;
    }
    Close(file);

    const std::string path = FilePath(kind, date);
    // O_NOFOLLOW: the service may run as root, so a symlink planted in the log directory must
    // not redirect our writes; O_NONBLOCK keeps a planted FIFO from hanging the logging thread.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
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
    if (status.st_size == 0 && !WriteAll(fd, Utf8ByteOrderMark))
    {
        const int error = errno;
        ::close(fd);
        ReportOnce(file, "Cannot write " + path + ": " + ErrorText(error));
        return false;
    }
    file.fd = fd;
    file.date.assign(date);
    return true;
}

void FileLoggerProvider::ReportOnce(LogFile& file, const std::string& what) noexcept
{
    if (file.failing)
        return;
    file.failing = true;
    try
    {
        hooks_.ReportFailure("[FileLogger] " + what + "; log lines are lost until it works again");
    }
    catch (...)
    {
    }
}

void FileLoggerProvider::Close(LogFile& file) noexcept
{
    if (file.fd >= 0)
        ::close(file.fd);
    file.fd = -1;
    file.date.clear();
}

void FileLoggerProvider::Dispose() noexcept
{
    {
        const std::lock_guard lock(main_.mutex);
        Close(main_);
    }
    const std::lock_guard lock(rpc_.mutex);
    Close(rpc_);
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
        SanitizeInPlace(copy.Message);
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
