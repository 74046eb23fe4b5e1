#include "access/cache/TemplateRepository.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/text/SharedRegexes.h"
#include "records/templates/TemplateCacheEntryJson.h"
#include "service/host/AppPaths.h"
#include "service/host/PathOverrides.h"
#include "service/json/JsonError.h"
#include "service/json/JsonForm.h"
#include "service/json/JsonReader.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"
#include "service/time/DateTimeOffset.h"

namespace orvik::access
{

namespace fs = std::filesystem;
using logging::LogEvent;
using logging::LogLevel;

namespace
{

const LogEvent<std::string_view> LogCorruptCache{
    LogLevel::Warning, 1200, "LogCorruptCache",
    "Template cache for {Mac} is corrupted JSON; treating as absent (next save will overwrite)"};
const LogEvent<std::string_view> LogIoReadError{LogLevel::Warning, 1201, "LogIoReadError",
                                                "I/O error reading template cache for {Mac}"};
const LogEvent<std::string_view, std::string> LogSaved{
    LogLevel::Debug, 1202, "LogSaved", "Saved template cache for {Mac} captured at {CapturedAt:o}"};
const LogEvent<std::string, std::string_view> LogSkippedCacheFile{
    LogLevel::Warning, 1203, "LogSkippedCacheFile",
    "Skipped {File} in the template cache directory: {Reason}"};

constexpr std::string_view CacheFileExtension = ".json";

std::string DefaultCacheDirectory()
{
    if (std::optional<std::string> overridden = service::PathOverrides::Process().TemplateDir())
        return std::move(*overridden);
    return service::AppPaths::GetDefaultTemplateCacheDir();
}

// The round-trip form of the save log line: always seven fractional digits, and the offset.
std::string RoundTripText(const DateTimeOffset& value)
{
    const std::string text = FormatIso8601(value); // yyyy-MM-ddTHH:mm:ss[.f]+HH:MM
    constexpr std::size_t secondsEnd = 19;
    std::size_t offsetStart = secondsEnd;
    std::string fraction;
    if (text[secondsEnd] == '.')
    {
        offsetStart = text.find_first_of("+-", secondsEnd);
        fraction = text.substr(secondsEnd + 1, offsetStart - secondsEnd - 1);
    }
    fraction.resize(7, '0');
    return text.substr(0, secondsEnd) + "." + fraction + text.substr(offsetStart);
}

std::string ContainmentPrefix(const fs::path& directory)
{
    std::string prefix = fs::absolute(directory).lexically_normal().string();
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    prefix += '/';
    return prefix;
}

[[noreturn]] void ThrowRepositoryErrno(const char* what, const fs::path& path, int error = errno)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

bool IsAccessDenied(int error)
{
    return error == EACCES || error == EPERM;
}

} // namespace

TemplateRepository::TemplateRepository(const logging::LoggerFactory& loggers)
    : TemplateRepository(loggers, DefaultCacheDirectory())
{
}

TemplateRepository::TemplateRepository(const logging::LoggerFactory& loggers, std::string cacheDirectory)
    : TemplateRepository(loggers, std::move(cacheDirectory), CacheFileOptions{InvokingUserOwner(), {}})
{
}

TemplateRepository::TemplateRepository(const logging::LoggerFactory& loggers, std::string cacheDirectory,
                                       CacheFileOptions options)
    : cacheDirectory_(std::move(cacheDirectory)), containmentPrefix_(ContainmentPrefix(cacheDirectory_)),
      options_(std::move(options)), logger_(loggers.CreateLogger(std::string(logging::kConfigCategory)))
{
    CreateCacheDirectories(cacheDirectory_, options_.Owner);
}

std::string TemplateRepository::SanitizeMac(std::optional<std::string_view> mac)
{
    if (!mac)
        throw runtime::ArgumentError("Value cannot be null. (Parameter 'mac')");
    if (text::IsEmptyOrWhiteSpace(*mac))
        throw runtime::ArgumentError(
            "The value cannot be an empty string or composed entirely of whitespace.");

    std::string canonical(text::TrimWhiteSpace(*mac));
    for (char& c : canonical)
    {
        if (c == ':' || c == ';' || c == '.' || c == '_')
            c = '-';
        else
            c = text::AsciiToUpper(c);
    }
    if (!SharedRegexes::CanonicalMacRegex().IsMatch(canonical))
        throw runtime::ArgumentError("MAC address '" + std::string(*mac) +
                                     "' is not a valid 6-pair hex value.");
    return canonical;
}

fs::path TemplateRepository::PathFor(std::string_view mac) const
{
    fs::path joined = cacheDirectory_ / (SanitizeMac(mac) + std::string(CacheFileExtension));
    // A canonical MAC cannot climb out of the directory; a relative directory can, once the
    // working directory has changed, and then nothing must be read or written elsewhere.
    const std::string resolved = fs::absolute(joined).lexically_normal().string();
    if (!resolved.starts_with(containmentPrefix_))
        throw runtime::OrvikError("Resolved path '" + joined.string() +
                                  "' is outside the template cache directory.");
    return joined;
}

std::optional<records::TemplateCacheEntry> TemplateRepository::LoadEntry(std::string_view mac) const
{
    const fs::path path = PathFor(mac);

    // Files are only ever replaced whole by a rename, so a reader needs no lock to see one
    // complete version. O_NONBLOCK keeps a FIFO planted at the name from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return std::nullopt;
        if (IsAccessDenied(error))
            ThrowRepositoryErrno("Could not read the template cache file", path, error);
        LogIoReadError(logger_,
                       fs::filesystem_error("Could not open the template cache file", path,
                                            std::error_code(error, std::generic_category())),
                       mac);
        return std::nullopt;
    }

    std::string content;
    int readError = 0;
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0)
    {
        readError = errno;
    }
    else if (S_ISDIR(status.st_mode))
    {
        ::close(fd);
        return std::nullopt; // a directory is no cache file
    }
    else if (!S_ISREG(status.st_mode))
    {
        readError = EINVAL;
    }
    else
    {
        char buffer[16384];
        for (;;)
        {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got == 0)
                break;
            if (got < 0)
            {
                if (errno == EINTR)
                    continue;
                readError = errno;
                break;
            }
            content.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (readError != 0)
    {
        if (IsAccessDenied(readError))
            ThrowRepositoryErrno("Could not read the template cache file", path, readError);
        LogIoReadError(logger_,
                       fs::filesystem_error(readError == EINVAL
                                                ? "The template cache file is not a regular file"
                                                : "Could not read the template cache file",
                                            path, std::error_code(readError, std::generic_category())),
                       mac);
        return std::nullopt;
    }

    try
    {
        return records::ParseTemplateCacheEntry(content);
    }
    catch (const json::JsonError& error)
    {
        LogCorruptCache(logger_, error, mac);
        return std::nullopt;
    }
}

void TemplateRepository::SaveEntry(const records::TemplateCacheEntry& entry) const
{
    const fs::path path =
        PathFor(SanitizeMac(entry.Mac ? std::optional<std::string_view>(*entry.Mac) : std::nullopt));
    ReplaceFileContent(path, json::ToJson(entry, json::CoreJsonContext), options_);
    if (logger_.IsEnabled(LogSaved.Level()))
        LogSaved(logger_, *entry.Mac, RoundTripText(entry.CapturedAt));
}

bool TemplateRepository::DeleteEntry(std::string_view mac) const
{
    const fs::path path = PathFor(mac);
    if (::unlink(path.c_str()) == 0)
        return true;
    // No file, or a directory where the file would be: nothing of ours to delete.
    if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR)
        return false;
    ThrowRepositoryErrno("Could not delete the template cache file", path);
}

std::vector<std::string> TemplateRepository::ListCachedMacs() const
{
    std::vector<std::string> macs;
    std::error_code error;
    fs::directory_iterator it(cacheDirectory_, error);
    if (error == std::errc::no_such_file_or_directory)
        return macs;
    for (const fs::directory_iterator end; !error && it != end; it.increment(error))
    {
        const std::string fileName = it->path().filename().string();
        if (!fileName.ends_with(CacheFileExtension))
            continue;
        std::string name = fileName.substr(0, fileName.size() - CacheFileExtension.size());

        // One stray file must not stop the callers from listing and loading the others: a name
        // LoadEntry would refuse, or something that is no file, is left out and logged.
        std::error_code typeError;
        if (!it->is_regular_file(typeError))
        {
            LogSkippedCacheFile(logger_, fileName, "it is not a file");
            continue;
        }
        try
        {
            SanitizeMac(name);
        }
        catch (const runtime::ArgumentError&)
        {
            LogSkippedCacheFile(logger_, fileName, "its name is not a MAC address");
            continue;
        }
        macs.push_back(std::move(name));
    }
    if (error)
        throw fs::filesystem_error("Could not list the template cache directory", cacheDirectory_, error);
    return macs;
}

} // namespace orvik::access
