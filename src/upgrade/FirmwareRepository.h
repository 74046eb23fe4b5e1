#pragma once

#include "records/models/McuClass.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"
#include "upgrade/FirmwareManifest.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

namespace orvik::access {
class INetworkProvider;
}

namespace orvik::records {
class QuorvexDevice;
}

namespace orvik::upgrade {

// The maker's firmware-update server until its host is known: a reserved name that resolves
// nowhere, so an unconfigured service never reaches a stranger's host.
inline constexpr std::string_view FirmwareServerBaseAddress = "https://firmware.quorvex.example";
// Where the manifest lies on that server.
inline constexpr std::string_view ManifestPath = "/firmware/firmware.json";

// A sync or a download asked of a process running under sudo: the cache belongs to the invoking
// user and is only read then.
class FirmwareCacheElevatedError : public runtime::OrvikError
{
public:
    FirmwareCacheElevatedError()
        : OrvikError("Cannot write to firmware cache from an elevated process. Run 'qx-orvik upgrade --download' "
                     "without sudo first.")
    {
    }
};

// An image address that gives no place in the cache: null, not an absolute https address, or
// a path whose last segments are not plain file names.
class FirmwareAddressError : public runtime::ArgumentError
{
public:
    using ArgumentError::ArgumentError;
};

struct FirmwareRepositoryOptions
{
    // Scheme and host (and port) of the firmware-update server; the manifest path is appended.
    std::string BaseAddress{FirmwareServerBaseAddress};
    // Bounds the manifest request and every image request.
    std::chrono::milliseconds RequestTimeout{std::chrono::seconds(30)};
    // When set, the fallback waits this long in place of the time-out its caller gives; the
    // logs still name the caller's. Lets tests show a 2 s fallback in milliseconds.
    std::optional<std::chrono::milliseconds> FallbackWaitOverride;
};

// An image of the cache that belongs to a manifest entry; the path only when the file is there
// and its digest matches the entry's.
struct CachedFirmware
{
    std::optional<std::string> Path;
    std::optional<std::string> Key;
    std::shared_ptr<const FirmwareManifestEntry> Entry;
};

// The firmware cache: the maker's manifest and the images it lists, in one directory. Fetches
// the manifest over https, falls back to the cached copy when the server is slow or away,
// downloads images and keeps them only when their SHA-256 digest matches the manifest's, and
// tells which verified image is cached for a key or a device.
//
// Holds no lock and no manifest in memory: every reader reads the files anew, and every file
// is replaced by renaming a finished ".tmp" file over it, so overlapping calls (the bridge's
// warm-up, RPC methods, update checks) never see half a file. Under sudo ("SUDO_USER" set when
// it is built) the cache is only read.
class FirmwareRepository
{
public:
    static const logging::LogEvent<std::int32_t, std::int32_t> LogStaleSchemaDiscarded;
    static const logging::LogEvent<std::string> LogManifestSyncFailed;
    static const logging::LogEvent<double> LogManifestSyncTimedOut;
    static const logging::LogEvent<std::string> LogFirmwareCached;
    static const logging::LogEvent<std::string> LogDownloadingFirmware;
    static const logging::LogEvent<std::string> LogFirmwareCachedAt;

    // (manifest key, started count, total count), before each entry's download.
    using DownloadProgress = std::function<void(const std::string& key, int started, int total)>;

    // The cache directory is "--firmware-dir=" when it was given, else the per-user default.
    FirmwareRepository(std::shared_ptr<access::INetworkProvider> network, const logging::LoggerFactory& loggers);
    FirmwareRepository(std::shared_ptr<access::INetworkProvider> network, const logging::LoggerFactory& loggers,
                       std::string cacheDirectory, FirmwareRepositoryOptions options = {});

    const std::filesystem::path& CacheDirectory() const noexcept { return cacheDirectory_; }
    // The base address followed by the manifest path.
    const std::string& ManifestAddress() const noexcept { return manifestAddress_; }

    // Fetches the manifest and stores it with its entity tag. Null after a failure (logged);
    // a body that is no manifest is not stored, so the cached copy stays usable. A cancellation
    // (the caller's or the request time-out) propagates; under sudo FirmwareCacheElevatedError.
    boost::asio::awaitable<std::shared_ptr<FirmwareManifest>> SyncManifestAsync(runtime::CancellationToken token);

    // The fetched manifest when it comes within `timeout`, else the cached copy (or null).
    // Only the caller's own cancellation propagates. Under sudo: the cached copy, no request.
    boost::asio::awaitable<std::shared_ptr<FirmwareManifest>>
    SyncManifestWithFallbackAsync(std::chrono::milliseconds timeout, runtime::CancellationToken token);

    // The cached manifest; null when there is none, it does not read, or its schema is below 2.
    std::shared_ptr<FirmwareManifest> LoadCachedManifest() const;

    // The entry's verified image in the cache, downloaded when it is not there yet; null after
    // a failure (logged at Warning). An entry without a 64-digit hexadecimal digest or without
    // an https address is never downloaded. A cancellation propagates; under sudo
    // FirmwareCacheElevatedError.
    boost::asio::awaitable<std::optional<std::string>> DownloadFirmwareAsync(const FirmwareManifestEntry& entry,
                                                                            runtime::CancellationToken token);

    // Downloads every entry's image in manifest order; the number of entries whose verified
    // image is in the cache afterwards.
    boost::asio::awaitable<int> DownloadAllFirmwareAsync(const FirmwareManifest& manifest,
                                                         const DownloadProgress& progress,
                                                         runtime::CancellationToken token);

    // From the cached manifest; nothing is downloaded. An entry whose address gives no cache
    // path has no image.
    CachedFirmware GetCachedFirmwareForDevice(const records::QuorvexDevice& device) const;
    CachedFirmware GetCachedFirmwareByManifestKey(std::string_view key) const;

    // True for a null or empty expected digest (the file is not read); otherwise whether the
    // file's SHA-256, read in pieces, equals the expected hexadecimal text ignoring letter case.
    // An unreadable file does not match.
    static bool VerifySha256(const std::filesystem::path& path, std::optional<std::string_view> expected);

    // Exactly 64 hexadecimal digits, either case: the only digests an image is kept under.
    static bool IsValidSha256Text(std::string_view text) noexcept;

    // The image path of an entry: the last two segments of its address's path below the cache
    // directory (one when the path has fewer than three). FirmwareAddressError when the address
    // is null, not absolute https, or a segment is not a plain file name.
    std::filesystem::path GetLocalPathForEntry(const FirmwareManifestEntry& entry) const;
    // The same rule for an address text and a directory: what the fuzz target drives.
    static std::filesystem::path LocalPathForAddress(const std::filesystem::path& cacheDirectory,
                                                     const std::optional<std::string>& address);

    void EnsureNotElevated() const;
    bool IsElevated() const noexcept { return elevated_; }
    // "SUDO_USER" is set, to any value.
    static bool IsRunningElevated() noexcept;

    // ---- reading the manifest document (static, no state) -----------------------------------
    //
    // The document is strict JSON (no comments or trailing commas, well-formed UTF-8); member
    // names match exactly and unknown members are ignored. Each member must be of its kind:
    // a number written with a fraction or an exponent (even 2.0) is no integer, and a value
    // outside its integer's range is an error. Errors are json::JsonError; there is no partial
    // manifest.

    // Null when the document is not a manifest (no "lastUpdated", or no "devices" object).
    static std::shared_ptr<FirmwareManifest> ParseManifest(std::string_view json);

    // One value of "devices".
    static FirmwareManifestEntry ParseManifestEntry(const boost::json::value& element);

    // "Stellaris" and "Tiva" in any ASCII letter case; anything else (null, empty, a chip name,
    // a blank around the name) is Unknown.
    static records::McuClass ParseMcuClass(std::optional<std::string_view> text) noexcept;

private:
    // The cached image of an entry when its file is there and matches its digest.
    std::optional<std::string> VerifiedImagePath(const FirmwareManifestEntry& entry) const;

    std::shared_ptr<access::INetworkProvider> network_;
    logging::Logger logger_;
    std::filesystem::path cacheDirectory_;
    FirmwareRepositoryOptions options_;
    std::string manifestAddress_;
    bool elevated_;
};

} // namespace orvik::upgrade
