#include "upgrade/FirmwareRepository.h"

#include "access/cache/CacheFiles.h"
#include "access/comms/HttpStatusError.h"
#include "access/network/HttpBodyLimits.h"
#include "access/network/INetworkProvider.h"
#include "access/network/Url.h"
#include "records/models/QuorvexDevice.h"
#include "service/host/AppPaths.h"
#include "service/host/PathOverrides.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/SharedLibrary.h"
#include "service/text/AsciiCase.h"
#include "upgrade/ManifestLookup.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <openssl/evp.h>

namespace orvik::upgrade {

using logging::LogEvent;
using logging::LogLevel;
namespace fs = std::filesystem;

const LogEvent<std::int32_t, std::int32_t> FirmwareRepository::LogStaleSchemaDiscarded{
    LogLevel::Information, 824531976, "LogStaleSchemaDiscarded",
    "Cached firmware manifest is schema v{Cached}, expected v{Required}+ \u2014 discarding to force re-sync"};
const LogEvent<std::string> FirmwareRepository::LogManifestSyncFailed{
    LogLevel::Debug, 496145234, "LogManifestSyncFailed", "Failed to sync firmware manifest from {Uri}"};
const LogEvent<double> FirmwareRepository::LogManifestSyncTimedOut{
    LogLevel::Debug, 1700702274, "LogManifestSyncTimedOut",
    "Manifest sync timed out after {Timeout}s, using cached manifest"};
const LogEvent<std::string> FirmwareRepository::LogFirmwareCached{
    LogLevel::Debug, 955006482, "LogFirmwareCached", "Firmware already cached and verified: {Path}"};
const LogEvent<std::string> FirmwareRepository::LogDownloadingFirmware{
    LogLevel::Debug, 1284609678, "LogDownloadingFirmware", "Downloading firmware from {Uri}"};
const LogEvent<std::string> FirmwareRepository::LogFirmwareCachedAt{
    LogLevel::Debug, 247500825, "LogFirmwareCachedAt", "Firmware cached at {Path}"};

namespace {

constexpr std::string_view ManifestFileName = "manifest.json";
constexpr std::string_view EntityTagFileName = "manifest.etag";
constexpr std::int32_t RequiredSchemaVersion = 2;
constexpr std::size_t HashChunkBytes = 64 * 1024;

// A body that reads as JSON but is not a manifest (a proxy's page, an empty object).
class NotAManifestError : public runtime::OrvikError
{
public:
    NotAManifestError()
        : OrvikError("The firmware manifest document has no \"lastUpdated\" member or no \"devices\" object.")
    {
    }
};

class MissingDigestError : public runtime::OrvikError
{
public:
    MissingDigestError()
        : OrvikError("The manifest entry gives no SHA-256 digest of 64 hexadecimal digits, so its image cannot be "
                     "verified.")
    {
    }
};

// Raised inside the cache writer before the finished ".tmp" file replaces the image, which
// makes the writer remove the ".tmp" file and leave the older image alone.
struct DigestMismatch
{
};

std::string ReadWholeFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::system_error(errno, std::generic_category(), "Could not open " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::system_error(errno, std::generic_category(), "Could not read " + path.string());
    return text;
}

std::string_view WithoutByteOrderMark(std::string_view text)
{
    constexpr std::string_view Bom = "\xEF\xBB\xBF";
    if (text.starts_with(Bom))
        text.remove_prefix(Bom.size());
    return text;
}

// The stored form of an entity tag: the quoted tag as the server sent it, without a weak marker.
std::string StoredEntityTag(std::string_view value)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && blank(value.back()))
        value.remove_suffix(1);
    if (value.starts_with("W/"))
        value.remove_prefix(2);
    return std::string(value);
}

// A name that may stand as one component of a path below the cache directory.
bool IsPlainName(std::string_view name) noexcept
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

bool LiesInside(const fs::path& path, const fs::path& directory)
{
    const fs::path relative = path.lexically_normal().lexically_relative(directory.lexically_normal());
    if (relative.empty() || relative == ".")
        return false;
    const std::string first = relative.begin()->string();
    return first != ".." && !relative.is_absolute();
}

std::string DefaultCacheDirectory()
{
    if (auto overridden = service::PathOverrides::Process().FirmwareDir())
        return *overridden;
    return service::AppPaths::GetDefaultFirmwareCacheDir();
}


// libcrypto is loaded when the first image is checked, not when the program starts: loading it is
// a good part of the work of starting the process, and most runs check no image.
struct DigestLibrary
{
    decltype(&::EVP_MD_CTX_new) NewContext = nullptr;
    decltype(&::EVP_MD_CTX_free) FreeContext = nullptr;
    decltype(&::EVP_sha256) Sha256 = nullptr;
    decltype(&::EVP_DigestInit_ex) DigestInit = nullptr;
    decltype(&::EVP_DigestUpdate) DigestUpdate = nullptr;
    decltype(&::EVP_DigestFinal_ex) DigestFinal = nullptr;
};

// Null when the library or one of its functions is missing: no image can be checked then.
const DigestLibrary* LoadDigestLibrary()
{
    const runtime::SharedLibrary library("libcrypto.so.3");
    static DigestLibrary digest;
    const bool complete = library.Resolve("EVP_MD_CTX_new", digest.NewContext) &&
                          library.Resolve("EVP_MD_CTX_free", digest.FreeContext) &&
                          library.Resolve("EVP_sha256", digest.Sha256) &&
                          library.Resolve("EVP_DigestInit_ex", digest.DigestInit) &&
                          library.Resolve("EVP_DigestUpdate", digest.DigestUpdate) &&
                          library.Resolve("EVP_DigestFinal_ex", digest.DigestFinal);
    return complete ? &digest : nullptr;
}

const DigestLibrary* Digests()
{
    static const DigestLibrary* const digests = LoadDigestLibrary();
    return digests;
}

} // namespace

FirmwareRepository::FirmwareRepository(std::shared_ptr<access::INetworkProvider> network,
                                       const logging::LoggerFactory& loggers)
    : FirmwareRepository(std::move(network), loggers, DefaultCacheDirectory())
{
}

FirmwareRepository::FirmwareRepository(std::shared_ptr<access::INetworkProvider> network,
                                       const logging::LoggerFactory& loggers, std::string cacheDirectory,
                                       FirmwareRepositoryOptions options)
    : network_(std::move(network)),
      logger_(loggers.CreateLogger(std::string(logging::kUpgradeCategory))),
      cacheDirectory_(std::move(cacheDirectory)),
      options_(std::move(options)),
      manifestAddress_(options_.BaseAddress + std::string(ManifestPath)),
      elevated_(IsRunningElevated())
{
}

bool FirmwareRepository::IsRunningElevated() noexcept
{
    return std::getenv("SUDO_USER") != nullptr;
}

void FirmwareRepository::EnsureNotElevated() const
{
    if (elevated_)
        throw FirmwareCacheElevatedError();
}

boost::asio::awaitable<std::shared_ptr<FirmwareManifest>>
FirmwareRepository::SyncManifestAsync(runtime::CancellationToken token)
{
    EnsureNotElevated();
    std::exception_ptr failure;
    try
    {
        access::CreateCacheDirectories(cacheDirectory_, std::nullopt);
        const access::HttpResponse response = co_await network_->GetAsync(
            manifestAddress_, options_.RequestTimeout, token, access::HttpBodyLimits::FirmwareManifest);
        if (response.StatusCode < 200 || response.StatusCode > 299)
            throw access::HttpStatusError(response.StatusCode, response.ReasonPhrase);
        // Parsed before it is stored: a captive portal's or a proxy's page answered with 200
        // must not replace the good copy that the offline fallback serves.
        std::shared_ptr<FirmwareManifest> manifest = ParseManifest(response.Body);
        if (!manifest)
            throw NotAManifestError();
        access::ReplaceFileContent(cacheDirectory_ / ManifestFileName, response.Body, {});
        if (const auto tag = response.FindHeader("ETag"))
        {
            // Written in place: the tag is informational and nobody reads it back.
            std::ofstream out(cacheDirectory_ / EntityTagFileName, std::ios::binary | std::ios::trunc);
            out << StoredEntityTag(*tag);
            out.close();
            if (!out)
                throw std::system_error(errno, std::generic_category(), "Could not write the entity tag file");
        }
        co_return manifest;
    }
    catch (const runtime::OperationCanceledError&)
    {
        throw;
    }
    catch (const std::exception&)
    {
        failure = std::current_exception();
    }
    LogManifestSyncFailed(logger_, logging::LogException(failure), manifestAddress_);
    co_return nullptr;
}

boost::asio::awaitable<std::shared_ptr<FirmwareManifest>>
FirmwareRepository::SyncManifestWithFallbackAsync(std::chrono::milliseconds timeout, runtime::CancellationToken token)
{
    if (elevated_)
        co_return LoadCachedManifest();
    std::exception_ptr timedOut;
    {
        auto linked = runtime::CancellationSource::CreateLinked({token});
        linked.CancelAfter(co_await boost::asio::this_coro::executor, options_.FallbackWaitOverride.value_or(timeout));
        try
        {
            if (auto manifest = co_await SyncManifestAsync(linked.Token()))
                co_return manifest;
        }
        catch (const runtime::OperationCanceledError&)
        {
            if (token.IsCancellationRequested())
                throw;
            timedOut = std::current_exception();
        }
    }
    if (timedOut)
    {
        LogManifestSyncTimedOut(logger_, logging::LogException(timedOut),
                                std::chrono::duration<double>(timeout).count());
    }
    co_return LoadCachedManifest();
}

std::shared_ptr<FirmwareManifest> FirmwareRepository::LoadCachedManifest() const
{
    try
    {
        const fs::path path = cacheDirectory_ / ManifestFileName;
        if (!fs::exists(path))
            return nullptr;
        const std::string text = ReadWholeFile(path);
        std::shared_ptr<FirmwareManifest> manifest = ParseManifest(WithoutByteOrderMark(text));
        if (!manifest)
            return nullptr;
        if (manifest->SchemaVersion >= RequiredSchemaVersion)
            return manifest;
        LogStaleSchemaDiscarded(logger_, manifest->SchemaVersion, RequiredSchemaVersion);
        return nullptr;
    }
    catch (const std::exception& error)
    {
        logger_.Log(LogLevel::Debug, error, "Failed to load cached firmware manifest");
        return nullptr;
    }
}

boost::asio::awaitable<std::optional<std::string>>
FirmwareRepository::DownloadFirmwareAsync(const FirmwareManifestEntry& entry, runtime::CancellationToken token)
{
    EnsureNotElevated();
    std::exception_ptr failure;
    try
    {
        // An image kept without a digest would reach a device unchecked.
        if (!IsValidSha256Text(entry.Sha256))
            throw MissingDigestError();
        const fs::path path = GetLocalPathForEntry(entry);
        access::CreateCacheDirectories(path.parent_path(), std::nullopt);
        if (fs::exists(path) && VerifySha256(path, entry.Sha256))
        {
            LogFirmwareCached(logger_, path.string());
            co_return path.string();
        }
        LogDownloadingFirmware(logger_, *entry.FirmwareUrl);
        const access::HttpResponse response = co_await network_->GetAsync(
            *entry.FirmwareUrl, options_.RequestTimeout, token, access::HttpBodyLimits::FirmwareImage);
        if (response.StatusCode < 200 || response.StatusCode > 299)
            throw access::HttpStatusError(response.StatusCode, response.ReasonPhrase);
        access::CacheFileOptions write;
        write.BeforeReplace = [&entry](const fs::path& temporary) {
            if (!VerifySha256(temporary, entry.Sha256))
                throw DigestMismatch{};
        };
        try
        {
            access::ReplaceFileContent(path, response.Body, write);
        }
        catch (const DigestMismatch&)
        {
            logger_.Log(LogLevel::Warning, "SHA256 mismatch for {Url}, deleting corrupt download", entry.FirmwareUrl);
            co_return std::nullopt;
        }
        LogFirmwareCachedAt(logger_, path.string());
        co_return path.string();
    }
    catch (const runtime::OperationCanceledError&)
    {
        throw;
    }
    catch (const std::exception&)
    {
        failure = std::current_exception();
    }
    logger_.Log(LogLevel::Warning, logging::LogException(failure), "Failed to download firmware from {Url}",
                entry.FirmwareUrl);
    co_return std::nullopt;
}

boost::asio::awaitable<int> FirmwareRepository::DownloadAllFirmwareAsync(const FirmwareManifest& manifest,
                                                                         const DownloadProgress& progress,
                                                                         runtime::CancellationToken token)
{
    EnsureNotElevated();
    const int total = static_cast<int>(manifest.Devices.Size());
    int started = 0;
    int stored = 0;
    for (const auto& [key, entry] : manifest.Devices)
    {
        token.ThrowIfCancellationRequested();
        ++started;
        if (progress)
            progress(key, started, total);
        if (!entry)
            continue;
        if (co_await DownloadFirmwareAsync(*entry, token))
            ++stored;
    }
    co_return stored;
}

CachedFirmware FirmwareRepository::GetCachedFirmwareForDevice(const records::QuorvexDevice& device) const
{
    const std::optional<std::string> model = device.ModelNumber();
    if (!model || model->empty())
        return {};
    const std::shared_ptr<FirmwareManifest> manifest = LoadCachedManifest();
    if (!manifest)
        return {};
    ManifestMatch match =
        ManifestLookup::MatchByModelAndMcu(manifest.get(), *model, ManifestLookup::ResolveDeviceMcuClass(device));
    if (!match.Entry)
        return {};
    return {VerifiedImagePath(*match.Entry), std::move(match.Key), std::move(match.Entry)};
}

CachedFirmware FirmwareRepository::GetCachedFirmwareByManifestKey(std::string_view key) const
{
    const std::shared_ptr<FirmwareManifest> manifest = LoadCachedManifest();
    if (!manifest)
        return {};
    const auto* found = manifest->Devices.Find(key);
    if (found == nullptr || !*found)
        return {};
    return {VerifiedImagePath(**found), std::string(key), *found};
}

std::optional<std::string> FirmwareRepository::VerifiedImagePath(const FirmwareManifestEntry& entry) const
{
    if (!IsValidSha256Text(entry.Sha256))
        return std::nullopt;
    fs::path path;
    try
    {
        path = GetLocalPathForEntry(entry);
    }
    catch (const FirmwareAddressError& error)
    {
        logger_.Log(LogLevel::Debug, error, "No cached image for the firmware address {Url}", entry.FirmwareUrl);
        return std::nullopt;
    }
    std::error_code ignored;
    if (!fs::is_regular_file(path, ignored) || !VerifySha256(path, entry.Sha256))
        return std::nullopt;
    return path.string();
}

bool FirmwareRepository::IsValidSha256Text(std::string_view text) noexcept
{
    if (text.size() != 64)
        return false;
    for (const char c : text)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

bool FirmwareRepository::VerifySha256(const fs::path& path, std::optional<std::string_view> expected)
{
    if (!expected || expected->empty())
        return true;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const DigestLibrary* digests = Digests();
    if (digests == nullptr)
        return false;
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(digests->NewContext(), digests->FreeContext);
    if (!context || digests->DigestInit(context.get(), digests->Sha256(), nullptr) != 1)
        return false;
    std::vector<char> chunk(HashChunkBytes);
    while (in)
    {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && digests->DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got)) != 1)
            return false;
    }
    if (in.bad())
        return false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (digests->DigestFinal(context.get(), digest.data(), &length) != 1)
        return false;
    constexpr std::string_view Hex = "0123456789abcdef";
    std::string computed;
    computed.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i)
    {
        computed.push_back(Hex[digest[i] >> 4]);
        computed.push_back(Hex[digest[i] & 0x0F]);
    }
    return text::EqualsIgnoreAsciiCase(computed, *expected);
}

fs::path FirmwareRepository::GetLocalPathForEntry(const FirmwareManifestEntry& entry) const
{
    return LocalPathForAddress(cacheDirectory_, entry.FirmwareUrl);
}

fs::path FirmwareRepository::LocalPathForAddress(const fs::path& cacheDirectory,
                                                 const std::optional<std::string>& address)
{
    if (!address)
        throw FirmwareAddressError("The manifest entry has no firmware address.");
    std::optional<boost::urls::url> url = access::url::TryParseHttpUrl(*address);
    if (!url)
        throw FirmwareAddressError("The firmware address is not an absolute address: " + *address);
    if (!access::url::IsHttpsUrl(*url))
        throw FirmwareAddressError("Firmware images are only downloaded over https: " + *address);
    url->normalize_path();

    std::vector<std::string> segments;
    for (const auto segment : url->encoded_segments())
    {
        if (!segment.empty())
            segments.emplace_back(segment.data(), segment.size());
    }
    // With three or more segments the two last are kept as they are written (escapes and all),
    // with fewer the file name alone, unescaped. Either way every name taken must be a plain
    // name once unescaped: normalising keeps a leading ".." and escapes may hide "/" or "..".
    const auto name = [&](const std::string& encoded, bool unescape) {
        const std::string decoded = boost::urls::pct_string_view(encoded).decode();
        if (!IsPlainName(decoded) || !IsPlainName(encoded))
            throw FirmwareAddressError("The firmware address does not name a file the cache can hold: " + *address);
        return unescape ? decoded : encoded;
    };
    fs::path path;
    if (segments.size() >= 3)
        path = cacheDirectory / name(segments[segments.size() - 2], false) / name(segments.back(), false);
    else if (!segments.empty())
        path = cacheDirectory / name(segments.back(), true);
    else
        throw FirmwareAddressError("The firmware address does not name a file the cache can hold: " + *address);
    if (!LiesInside(path, cacheDirectory))
        throw FirmwareAddressError("The firmware address does not name a file the cache can hold: " + *address);
    return path;
}

} // namespace orvik::upgrade
