#pragma once

#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "upgrade/FirmwareManifest.h"
#include "upgrade/FirmwareUpdateInfo.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace orvik::records {
class QuorvexDevice;
}

namespace orvik::upgrade {

class FirmwareRepository;

// A version read for the update check: both numbers must read.
struct ParsedVersion
{
    std::int32_t Major = 0;
    std::int32_t Minor = 0;

    friend bool operator==(const ParsedVersion&, const ParsedVersion&) = default;
};

// One manifest for the checks of several devices: the first check that needs it fetches it (the
// server's within 2 s, else the cached copy), the later ones reuse what that fetch gave, so a
// server that does not answer costs its wait once per pass, not once per device. One pass
// serves checks made one after the other, never at once.
class UpdateCheckPass
{
private:
    friend class FirmwareUpdateChecker;
    bool fetched_ = false;
    std::shared_ptr<FirmwareManifest> manifest_;
};

// Tells whether the maker's manifest offers newer firmware for a device, and fetches the image
// of an offered update. Stateless apart from the repository; safe on any thread.
class FirmwareUpdateChecker
{
public:
    FirmwareUpdateChecker(std::shared_ptr<FirmwareRepository> repository, const logging::LoggerFactory& loggers);

    // Against the manifest of the server (2 s) or the cache. Null when the device lacks its
    // model or version, when no manifest is to be had, when nothing newer is listed, and after
    // any failure (logged); only a cancellation propagates.
    boost::asio::awaitable<std::optional<FirmwareUpdateInfo>> CheckForUpdateAsync(const records::QuorvexDevice& device,
                                                                                  runtime::CancellationToken token);
    // The same check with the manifest of the pass; the log lines are the same too.
    boost::asio::awaitable<std::optional<FirmwareUpdateInfo>>
    CheckForUpdateAsync(const records::QuorvexDevice& device, UpdateCheckPass& pass, runtime::CancellationToken token);

    // Whether the manifest lists firmware for the device at all, any version. No input or output.
    static bool HasManifestEntry(const records::QuorvexDevice& device, const FirmwareManifest& manifest);

    // The update when the matched entry is newer than the device's firmware; its LocalFilePath
    // is the verified cached image, looked up in the cached manifest.
    std::optional<FirmwareUpdateInfo> CheckDeviceAgainstManifest(const records::QuorvexDevice& device,
                                                                 const FirmwareManifest& manifest) const;

    // Whether CheckDeviceAgainstManifest would give an update, without looking at the cache: what
    // the update flags of a discovered device need.
    static bool OffersUpdate(const records::QuorvexDevice& device, const FirmwareManifest& manifest);

    // The image the information describes: the cached manifest's entry with the same address
    // and digest, downloaded when needed. Null when there is no cached manifest, no such entry
    // or the download failed (logged). The repository's elevation error and a cancellation
    // reach the caller.
    boost::asio::awaitable<std::optional<std::string>> DownloadFirmwareAsync(const FirmwareUpdateInfo& info,
                                                                            runtime::CancellationToken token);

    // False unless both read; 8.10 is newer than 8.9; equal versions are not newer.
    static bool IsNewerVersion(std::optional<std::string_view> available, std::optional<std::string_view> current);

    // Leading characters that are not digits are skipped; then an integer, or two joined by the
    // first point. "1.2.3" and "5.49-3" do not read.
    static std::optional<ParsedVersion> TryParseVersion(std::optional<std::string_view> text);

private:
    std::shared_ptr<FirmwareRepository> repository_;
    logging::Logger logger_;
};

} // namespace orvik::upgrade
