#include "upgrade/FirmwareUpdateChecker.h"

#include "records/models/QuorvexDevice.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/ManifestLookup.h"
#include "upgrade/VersionInteger.h"

#include <chrono>
#include <exception>
#include <utility>

namespace orvik::upgrade {

using logging::LogLevel;

namespace {

constexpr std::chrono::milliseconds ManifestFallbackTimeout{std::chrono::seconds(2)};

struct DeviceFacts
{
    std::optional<std::string> Model;
    std::optional<std::string> Version;
};

// The matched entry when it offers a newer version than the device's.
ManifestMatch NewerMatch(const records::QuorvexDevice& device, const FirmwareManifest& manifest,
                         const DeviceFacts& facts)
{
    if (!facts.Model || !facts.Version)
        return {};
    ManifestMatch match =
        ManifestLookup::MatchByModelAndMcu(&manifest, *facts.Model, ManifestLookup::ResolveDeviceMcuClass(device));
    if (!match.Entry || !FirmwareUpdateChecker::IsNewerVersion(match.Entry->LatestVersion, *facts.Version))
        return {};
    return match;
}

} // namespace

FirmwareUpdateChecker::FirmwareUpdateChecker(std::shared_ptr<FirmwareRepository> repository,
                                             const logging::LoggerFactory& loggers)
    : repository_(std::move(repository)), logger_(loggers.CreateLogger(std::string(logging::kUpgradeCategory)))
{
}

std::optional<ParsedVersion> FirmwareUpdateChecker::TryParseVersion(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty() && !(rest.front() >= '0' && rest.front() <= '9'))
        rest.remove_prefix(1);
    const std::size_t point = rest.find('.');
    if (point == std::string_view::npos)
    {
        const auto major = ParseVersionInteger(rest);
        if (!major)
            return std::nullopt;
        return ParsedVersion{*major, 0};
    }
    const auto major = ParseVersionInteger(rest.substr(0, point));
    const auto minor = ParseVersionInteger(rest.substr(point + 1));
    if (!major || !minor)
        return std::nullopt;
    return ParsedVersion{*major, *minor};
}

bool FirmwareUpdateChecker::IsNewerVersion(std::optional<std::string_view> available,
                                           std::optional<std::string_view> current)
{
    const auto offered = TryParseVersion(available);
    const auto installed = TryParseVersion(current);
    if (!offered || !installed)
        return false;
    if (offered->Major != installed->Major)
        return offered->Major > installed->Major;
    return offered->Minor > installed->Minor;
}

bool FirmwareUpdateChecker::HasManifestEntry(const records::QuorvexDevice& device, const FirmwareManifest& manifest)
{
    const std::optional<std::string> model = device.ModelNumber();
    if (!model)
        return false;
    return ManifestLookup::MatchByModelAndMcu(&manifest, *model, ManifestLookup::ResolveDeviceMcuClass(device))
        .Entry != nullptr;
}

bool FirmwareUpdateChecker::OffersUpdate(const records::QuorvexDevice& device, const FirmwareManifest& manifest)
{
    return NewerMatch(device, manifest, {device.ModelNumber(), device.FirmwareVersion()}).Entry != nullptr;
}

std::optional<FirmwareUpdateInfo> FirmwareUpdateChecker::CheckDeviceAgainstManifest(const records::QuorvexDevice& device,
                                                                                    const FirmwareManifest& manifest) const
{
    const DeviceFacts facts{device.ModelNumber(), device.FirmwareVersion()};
    const ManifestMatch match = NewerMatch(device, manifest, facts);
    if (!match.Entry)
        return std::nullopt;
    // The cached manifest decides the path, not the one passed in: the image must be the one
    // the cache verified under that key.
    const CachedFirmware cached = repository_->GetCachedFirmwareByManifestKey(*match.Key);
    const FirmwareManifestEntry& entry = *match.Entry;
    return FirmwareUpdateInfo{facts.Model,       entry.LatestVersion, facts.Version,
                              entry.FirmwareUrl, entry.FirmwareType,  entry.Sha256,
                              entry.SizeBytes,   entry.ReleaseNotes,  entry.RequiresFactoryReset,
                              cached.Path};
}

boost::asio::awaitable<std::optional<FirmwareUpdateInfo>>
FirmwareUpdateChecker::CheckForUpdateAsync(const records::QuorvexDevice& device, runtime::CancellationToken token)
{
    UpdateCheckPass pass;
    co_return co_await CheckForUpdateAsync(device, pass, std::move(token));
}

boost::asio::awaitable<std::optional<FirmwareUpdateInfo>>
FirmwareUpdateChecker::CheckForUpdateAsync(const records::QuorvexDevice& device, UpdateCheckPass& pass,
                                           runtime::CancellationToken token)
{
    std::exception_ptr failure;
    try
    {
        if (!device.ModelNumber() || !device.FirmwareVersion())
        {
            logger_.Log(LogLevel::Debug, "Cannot check for update: device model or firmware version is null");
            co_return std::nullopt;
        }
        if (!pass.fetched_)
        {
            // A fetch that failed is tried again by the next device, as a check of its own would.
            pass.manifest_ = co_await repository_->SyncManifestWithFallbackAsync(ManifestFallbackTimeout, token);
            pass.fetched_ = true;
        }
        const std::shared_ptr<FirmwareManifest>& manifest = pass.manifest_;
        if (!manifest)
        {
            logger_.Log(LogLevel::Debug, "No firmware manifest available (remote or cached)");
            co_return std::nullopt;
        }
        co_return CheckDeviceAgainstManifest(device, *manifest);
    }
    catch (const runtime::OperationCanceledError&)
    {
        throw;
    }
    catch (const std::exception&)
    {
        failure = std::current_exception();
    }
    logger_.Log(LogLevel::Debug, logging::LogException(failure), "Failed to check for firmware updates");
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>>
FirmwareUpdateChecker::DownloadFirmwareAsync(const FirmwareUpdateInfo& info, runtime::CancellationToken token)
{
    const std::shared_ptr<FirmwareManifest> manifest = repository_->LoadCachedManifest();
    if (!manifest)
    {
        logger_.Log(LogLevel::Warning, "No cached manifest available for download");
        co_return std::nullopt;
    }
    // The entry the information was built from: a key lookup by model number would miss an
    // entry under a suffixed key, or find the bare key's entry for another microcontroller.
    std::shared_ptr<const FirmwareManifestEntry> entry;
    for (const auto& [key, candidate] : manifest->Devices)
    {
        if (candidate && candidate->FirmwareUrl == info.DownloadUrl &&
            std::optional<std::string>(candidate->Sha256) == info.Sha256)
        {
            entry = candidate;
            break;
        }
    }
    if (!entry)
    {
        logger_.Log(LogLevel::Warning, "Model {Model} not found in manifest", info.ModelNumber);
        co_return std::nullopt;
    }
    co_return co_await repository_->DownloadFirmwareAsync(*entry, token);
}

} // namespace orvik::upgrade
