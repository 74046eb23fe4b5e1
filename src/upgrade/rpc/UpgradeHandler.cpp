#include "upgrade/rpc/UpgradeHandler.h"

#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "discovery/rpc/DiscoveryHandler.h"
#include "records/models/QuorvexDevice.h"
#include "service/json/IpAddressJson.h"
#include "service/json/JsonEnum.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"
#include "upgrade/FirmwareManifestJson.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/FirmwareUpdateChecker.h"
#include "upgrade/FirmwareUpdateInfoJson.h"
#include "upgrade/rpc/UpgradePushGate.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orvik::upgrade {

namespace {

// What the manifest queries give the firmware server before they fall back on the cached copy.
constexpr std::chrono::milliseconds ManifestFallbackTimeout{std::chrono::seconds(2)};

constexpr std::string_view UpToDateMessage = "Device is up to date";
constexpr std::string_view ManifestFetchFailedMessage = "Failed to fetch firmware manifest";

boost::json::value OptionalString(const std::optional<std::string>& text)
{
    if (!text)
        return nullptr;
    return boost::json::value(*text);
}

// A family's two counters in the cache status, "cached" first.
struct FamilyCount
{
    std::int64_t Cached = 0;
    std::int64_t Total = 0;

    boost::json::object ToObject() const
    {
        boost::json::object counts;
        counts.emplace("cached", Cached);
        counts.emplace("total", Total);
        return counts;
    }
};

bool IsFamilyKey(std::string_view key, char first, char second)
{
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return key.size() >= 3 && upper(key[0]) == first && upper(key[1]) == second && key[2] == '-';
}

} // namespace

UpgradeHandler::UpgradeHandler(std::shared_ptr<discovery::DeviceManager> devices,
                               std::shared_ptr<FirmwareUpdateChecker> checker,
                               std::shared_ptr<FirmwareRepository> repository, UpgradeOperationServices operations)
    : devices_(std::move(devices)), checker_(std::move(checker)), repository_(std::move(repository)),
      operations_(std::move(operations)),
      logger_(operations_.Loggers ? operations_.Loggers->CreateLogger(std::string(logging::kUpgradeCategory))
                                  : logging::Logger()),
      pushes_(std::make_shared<UpgradePushGate>(operations_.Bridge)),
      background_(std::make_shared<UpgradeBackgroundWork>())
{
}

UpgradeHandler::~UpgradeHandler()
{
    Close();
}

void UpgradeHandler::Register(service::RpcBinder& binder)
{
    binder.Method("upgrade.check", this, &UpgradeHandler::HandleCheck);
    binder.Method("upgrade.download", this, &UpgradeHandler::HandleDownload);
    binder.Method("upgrade.manifest", this, &UpgradeHandler::HandleManifest);
    binder.Method("upgrade.cacheStatus", this, &UpgradeHandler::HandleCacheStatus);
    binder.Method("upgrade.resolveCachedFirmware", this, &UpgradeHandler::HandleResolveCachedFirmware);
    binder.Method("upgrade.validate", this, &UpgradeHandler::HandleValidate);
    binder.Method("upgrade.preflight", this, &UpgradeHandler::HandlePreflight);
    binder.Method("upgrade.start", this, &UpgradeHandler::HandleStart);
    binder.Method("upgrade.recover.start", this, &UpgradeHandler::HandleRecoverStart);
    binder.Method("upgrade.recover.stop", this, &UpgradeHandler::HandleRecoverStop);
    binder.Method("upgrade.recover.transfer", this, &UpgradeHandler::HandleRecoverTransfer);
}

boost::asio::ip::address UpgradeHandler::ParseDeviceAddress(const std::string& text)
{
    // Nothing after an embedded NUL is ever looked at.
    if (text.find('\0') == std::string::npos)
    {
        boost::system::error_code error;
        const boost::asio::ip::address address = boost::asio::ip::make_address(text, error);
        if (!error)
            return address;
    }
    throw runtime::ArgumentError(std::string(discovery::DiscoveryHandler::InvalidAddressText));
}

boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
UpgradeHandler::ReadDeviceAsync(const std::string& ip, runtime::CancellationToken token)
{
    co_return co_await ReadDeviceAsync(ParseDeviceAddress(ip), std::move(token));
}

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandleCheck(const UpgradeOptionalAddressParams& params,
                                                                       runtime::CancellationToken token)
{
    if (params.Ip)
    {
        const std::shared_ptr<records::QuorvexDevice> device = co_await ReadDeviceAsync(*params.Ip, token);
        const std::optional<FirmwareUpdateInfo> update = co_await devices_->CheckForUpdateAsync(*device, token);
        if (!update)
            co_return nullptr;
        co_return json::ToValue(*update);
    }
    // The registry as it is now: devices that come or go during the pass are not seen.
    const std::vector<FirmwareUpdateInfo> updates =
        co_await devices_->CheckForUpdatesAsync(devices_->Discovery().Devices().Values(), token);
    if (updates.empty())
        co_return nullptr;
    co_return json::ToValue(updates);
}

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandleDownload(const UpgradeOptionalAddressParams& params,
                                                                          runtime::CancellationToken token)
{
    boost::json::object answer;
    if (params.Ip)
    {
        const std::shared_ptr<records::QuorvexDevice> device = co_await ReadDeviceAsync(*params.Ip, token);
        const std::optional<FirmwareUpdateInfo> update = co_await devices_->CheckForUpdateAsync(*device, token);
        if (!update)
        {
            answer.emplace("ok", true);
            answer.emplace("message", UpToDateMessage);
            co_return answer;
        }
        const std::optional<std::string> path = co_await checker_->DownloadFirmwareAsync(*update, token);
        answer.emplace("ok", path.has_value());
        answer.emplace("path", OptionalString(path));
        answer.emplace("model", OptionalString(update->ModelNumber));
        answer.emplace("version", OptionalString(update->AvailableVersion));
        co_return answer;
    }
    // The server's manifest as it is now: a cached copy may list images the server no longer has.
    const std::shared_ptr<FirmwareManifest> manifest = co_await repository_->SyncManifestAsync(token);
    if (!manifest)
        throw runtime::InvalidOperationError(std::string(ManifestFetchFailedMessage));
    const int downloaded = co_await repository_->DownloadAllFirmwareAsync(*manifest, {}, token);
    answer.emplace("ok", true);
    answer.emplace("downloaded", downloaded);
    answer.emplace("total", static_cast<std::int64_t>(manifest->Devices.Size()));
    co_return answer;
}

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandleManifest(runtime::CancellationToken token)
{
    const std::shared_ptr<FirmwareManifest> manifest =
        co_await repository_->SyncManifestWithFallbackAsync(ManifestFallbackTimeout, std::move(token));
    if (!manifest)
        co_return nullptr;
    co_return json::ToValue(*manifest);
}

std::optional<std::string> UpgradeHandler::CacheStatusFamily(std::string_view key)
{
    if (IsFamilyKey(key, 'K', 'R'))
        return "kr";
    if (IsFamilyKey(key, 'T', 'L'))
        return "tl";
    return std::nullopt;
}

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandleCacheStatus(runtime::CancellationToken token)
{
    const std::shared_ptr<FirmwareManifest> manifest =
        co_await repository_->SyncManifestWithFallbackAsync(ManifestFallbackTimeout, std::move(token));
    FamilyCount kr;
    FamilyCount tl;
    if (manifest)
    {
        for (const auto& [key, entry] : manifest->Devices)
        {
            const std::optional<std::string> family = CacheStatusFamily(key);
            FamilyCount* count = !family ? nullptr : *family == "kr" ? &kr : &tl;
            if (count)
                ++count->Total;
            // Every key is looked up, whatever its family.
            const bool cached = repository_->GetCachedFirmwareByManifestKey(key).Path.has_value();
            if (count && cached)
                ++count->Cached;
        }
    }
    boost::json::object answer;
    answer.emplace("kr", kr.ToObject());
    answer.emplace("tl", tl.ToObject());
    co_return answer;
}

std::string UpgradeHandler::NoCachedFirmwareReason(const records::QuorvexDevice& device)
{
    const records::QuorvexDeviceSnapshot values = device.Snapshot();
    return "no cached firmware for " + values.ModelNumber.value_or(std::string()) +
           " (mcu=" + std::string(json::EnumName(values.McuClass)) +
           ", type=" + values.FirmwareType.value_or(std::string("(none)")) + ")";
}

boost::asio::awaitable<boost::json::value>
UpgradeHandler::HandleResolveCachedFirmware(const UpgradeAddressParams& params, runtime::CancellationToken token)
{
    const std::shared_ptr<records::QuorvexDevice> device = co_await ReadDeviceAsync(params.Ip, std::move(token));
    const CachedFirmware cached = repository_->GetCachedFirmwareForDevice(*device);
    boost::json::object answer;
    if (!cached.Path || !cached.Entry)
    {
        answer.emplace("ok", false);
        answer.emplace("reason", NoCachedFirmwareReason(*device));
        co_return answer;
    }
    const records::QuorvexDeviceSnapshot values = device->Snapshot();
    answer.emplace("ok", true);
    answer.emplace("path", *cached.Path);
    answer.emplace("manifestKey", OptionalString(cached.Key));
    answer.emplace("latestVersion", OptionalString(cached.Entry->LatestVersion));
    answer.emplace("currentVersion", OptionalString(values.FirmwareVersion));
    answer.emplace("modelNumber", OptionalString(values.ModelNumber));
    answer.emplace("mac", OptionalString(values.MacAddress));
    co_return answer;
}

} // namespace orvik::upgrade
