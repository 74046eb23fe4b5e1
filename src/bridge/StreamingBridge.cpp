#include "bridge/StreamingBridge.h"

#include "discovery/DeviceManager.h"
#include "records/models/NeighborDeviceJson.h"
#include "records/models/QuorvexDeviceJson.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Awaitables.h"
#include "service/websocket/StreamMessage.h"
#include "service/websocket/WebSocketServer.h"
#include "templates/DriftReportJson.h"
#include "templates/TemplateAutoDownloader.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/FirmwareUpdateChecker.h"
#include "upgrade/FirmwareUpgradeProgressJson.h"
#include "upgrade/StuckDeviceMonitor.h"
#include "service/json/IpAddressJson.h"

#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>

namespace orvik::bridge
{

using logging::LogEvent;
using logging::LogLevel;

const LogEvent<StreamingBridge::OptionalText, StreamingBridge::OptionalAddress, std::string>
    StreamingBridge::LogDeviceDiscovered{LogLevel::Debug, "LogDeviceDiscovered",
                                         "[bridge] Device discovered: {Model} at {Ip} via {Adapter}"};
const LogEvent<StreamingBridge::OptionalText, StreamingBridge::OptionalAddress, std::string>
    StreamingBridge::LogDeviceStateChanged{LogLevel::Debug, "LogDeviceStateChanged",
                                           "[bridge] Device state changed: {Model} at {Ip} \u2192 {State}"};
const LogEvent<std::string, StreamingBridge::OptionalText> StreamingBridge::LogGenericDeviceDiscovered{
    LogLevel::Debug, "LogGenericDeviceDiscovered", "[bridge] Generic device discovered: {Id} at {Ip}"};

namespace
{

constexpr std::string_view DeviceDiscoveredType = "device.discovered";
constexpr std::string_view DeviceRemovedType = "device.removed";
constexpr std::string_view DeviceUpdatedType = "device.updated";
constexpr std::string_view NeighborDiscoveredType = "neighborhood.discovered";
constexpr std::string_view BaselineCapturedType = "template.baseline.captured";
constexpr std::string_view DiffUpdatedType = "template.diff.updated";
constexpr std::string_view BaselineFailedType = "template.baseline.failed";
constexpr std::string_view ValidateProgressType = "upgrade.validate.progress";
constexpr std::string_view UpgradeProgressType = "upgrade.progress";
constexpr std::string_view UpgradeCompleteType = "upgrade.complete";
constexpr std::string_view UpgradeFailedType = "upgrade.failed";
constexpr std::string_view RecoveryArmedType = "upgrade.recovery.armed";
constexpr std::string_view RecoveryDisarmedType = "upgrade.recovery.disarmed";
constexpr std::string_view StuckDetectedType = "stuck.detected";
constexpr std::chrono::milliseconds ManifestWarmUpTimeout{std::chrono::seconds(2)};

} // namespace

bool StreamingBridge::HandlerGate::Enter()
{
    const std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    ++running_;
    return true;
}

void StreamingBridge::HandlerGate::Leave()
{
    const std::lock_guard lock(mutex_);
    if (--running_ == 0)
        idle_.notify_all();
}

void StreamingBridge::HandlerGate::CloseAndWait()
{
    // Handlers never wait on anything but record locks held for a copy, so this is short.
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return running_ == 0; });
}

StreamingBridge::StreamingBridge(discovery::DeviceManager& devices, service::WebSocketServer& server,
                                 const logging::LoggerFactory& loggers, BridgeFirmwareServices firmware,
                                 IoMonitorServices io, BridgeTemplateServices templates)
    : devices_(devices),
      server_(server),
      logger_(loggers.CreateLogger(std::string(logging::kRpcCategory))),
      firmware_(std::move(firmware)),
      templates_(std::move(templates)),
      monitors_(std::make_unique<IoMonitorRegistry>(server, std::move(io)))
{
    using discovery::DiscoveryEventArgs;
    using discovery::EventSender;
    using discovery::GenericDiscoveryEventArgs;
    discovered_ = devices_.DeviceDiscovered().Subscribe(
        [this](EventSender, const DiscoveryEventArgs& report) { Guarded([&] { OnDeviceDiscovered(report); }); });
    removed_ = devices_.DeviceRemoved().Subscribe(
        [this](EventSender, const DiscoveryEventArgs& report) { Guarded([&] { OnDeviceRemoved(report); }); });
    stateChanged_ = devices_.DeviceStateChanged().Subscribe(
        [this](EventSender, const DiscoveryEventArgs& report) { Guarded([&] { OnDeviceStateChanged(report); }); });
    genericDiscovered_ = devices_.GenericDeviceDiscovered().Subscribe(
        [this](EventSender, const GenericDiscoveryEventArgs& report)
        { Guarded([&] { OnGenericDeviceDiscovered(report); }); });
    if (templates_.Baselines)
    {
        using templates::BaselineSender;
        templates::TemplateAutoDownloader& baselines = *templates_.Baselines;
        baselineCaptured_ = baselines.BaselineCaptured().Subscribe(
            [this](BaselineSender, const templates::BaselineCapturedEventArgs& args)
            { Guarded([&] { OnTemplateBaselineCaptured(args); }); });
        diffUpdated_ = baselines.DiffUpdated().Subscribe(
            [this](BaselineSender, const templates::DiffUpdatedEventArgs& args)
            { Guarded([&] { OnTemplateDiffUpdated(args); }); });
        baselineFailed_ = baselines.BaselineFailed().Subscribe(
            [this](BaselineSender, const templates::BaselineFailedEventArgs& args)
            { Guarded([&] { OnTemplateBaselineFailed(args); }); });
        metadataRefreshed_ = baselines.DeviceMetadataRefreshed().Subscribe(
            [this](BaselineSender, const templates::DeviceMetadataRefreshedEventArgs& args)
            { Guarded([&] { OnDeviceMetadataRefreshed(args); }); });
    }
    if (firmware_.Checker && firmware_.Repository && firmware_.Executor)
        StartManifestWarmUp();
}

void StreamingBridge::StartManifestWarmUp()
{
    // The coroutine holds what it uses, not the bridge: nobody waits for it, and the bridge
    // may be gone when it ends. Disposing the bridge cancels it.
    auto warmUp = [](std::shared_ptr<upgrade::FirmwareRepository> repository, std::shared_ptr<ManifestSlot> slot,
                     std::chrono::milliseconds delay, runtime::CancellationToken token) -> boost::asio::awaitable<void>
    {
        try
        {
            if (delay > std::chrono::milliseconds::zero())
                co_await runtime::DelayAsync(delay, token);
            std::shared_ptr<const upgrade::FirmwareManifest> manifest =
                co_await repository->SyncManifestWithFallbackAsync(ManifestWarmUpTimeout, token);
            slot->Manifest.store(std::move(manifest));
        }
        catch (...) // NOLINT(bugprone-empty-catch): the warm-up never fails; no manifest is the answer
        {
        }
    };
    // Posted, never begun inline: its first request loads the HTTP library, which takes long
    // enough to hold up the start-up that is constructing the bridge.
    boost::asio::post(firmware_.Executor,
                      [executor = firmware_.Executor, coroutine = warmUp(firmware_.Repository, manifest_, firmware_.WarmUpDelay,
                                                                         warmUpCancellation_.Token())]() mutable
                      { boost::asio::co_spawn(executor, std::move(coroutine), boost::asio::detached); });
}

std::shared_ptr<const upgrade::FirmwareManifest> StreamingBridge::CachedManifest() const
{
    return manifest_->Manifest.load();
}

StreamingBridge::~StreamingBridge()
{
    Dispose();
}

void StreamingBridge::Dispose()
{
    warmUpCancellation_.Cancel();
    discovered_.Unsubscribe();
    removed_.Unsubscribe();
    stateChanged_.Unsubscribe();
    genericDiscovered_.Unsubscribe();
    baselineCaptured_.Unsubscribe();
    diffUpdated_.Unsubscribe();
    baselineFailed_.Unsubscribe();
    metadataRefreshed_.Unsubscribe();
    gate_.CloseAndWait();
}

boost::asio::awaitable<void> StreamingBridge::DisposeAsync()
{
    Dispose();
    if (templates_.Baselines)
        co_await templates_.Baselines->DisposeAsync();
    co_await monitors_->DisposeAsync();
}

template <class Handler> void StreamingBridge::Guarded(Handler&& handler)
{
    if (!gate_.Enter())
        return;
    // A failing handler still leaves the gate: its failure goes back to the raiser.
    struct Leave
    {
        HandlerGate& gate;
        ~Leave() { gate.Leave(); }
    } leave{gate_};
    std::forward<Handler>(handler)();
}

void StreamingBridge::OnDeviceDiscovered(const discovery::DiscoveryEventArgs& report)
{
    const records::QuorvexDevice& device = *report.Device;
    if (logger_.IsEnabled(LogDeviceDiscovered.Level()))
        LogDeviceDiscovered(logger_, device.ModelNumber(), device.IPAddress(), report.AdapterName);
    SetUpdateFlags(*report.Device);
    PushDevice(DeviceDiscoveredType, device);
    if (templates_.Baselines && templates_.Executor)
        templates_.Baselines->StartPulse(templates_.Executor, report.Device);
}

void StreamingBridge::SetUpdateFlags(records::QuorvexDevice& device)
{
    if (!firmware_.Checker)
        return;
    const std::shared_ptr<const upgrade::FirmwareManifest> manifest = manifest_->Manifest.load();
    if (!manifest)
        return;
    // The flags only decorate the push: a failure here leaves them as they were and the
    // device is still announced.
    try
    {
        const bool known = upgrade::FirmwareUpdateChecker::HasManifestEntry(device, *manifest);
        const bool available = upgrade::FirmwareUpdateChecker::OffersUpdate(device, *manifest);
        device.Update(
            [&](records::QuorvexDeviceSnapshot& values)
            {
                values.FirmwareUpdateChecked = true;
                values.FirmwareUpdateKnown = known;
                if (available)
                    values.FirmwareUpdateAvailable = true;
            });
    }
    catch (const std::exception& error)
    {
        logger_.Log(LogLevel::Debug, error, "[bridge] Update flags not set for {Model}", device.ModelNumber());
    }
}

void StreamingBridge::OnDeviceRemoved(const discovery::DiscoveryEventArgs& report)
{
    PushDevice(DeviceRemovedType, *report.Device);
    if (templates_.Baselines)
        templates_.Baselines->OnDeviceRemoved(report.Device->MacAddress());
}

void StreamingBridge::OnTemplateBaselineCaptured(const templates::BaselineCapturedEventArgs& args)
{
    server_.Post(BaselineCapturedType, service::FormatStreamMessage(
                                           BaselineCapturedType,
                                           [&args](json::JsonWriter& writer)
                                           {
                                               writer.StartObject();
                                               writer.Key("mac");
                                               writer.String(args.Mac);
                                               writer.Key("capturedAt");
                                               json::WriteJson(writer, args.CapturedAt);
                                               writer.Key("lastSeenAt");
                                               json::WriteJson(writer, args.LastSeenAt);
                                               writer.EndObject();
                                           },
                                           DateTimeOffset::UtcNow()));
}

void StreamingBridge::OnTemplateDiffUpdated(const templates::DiffUpdatedEventArgs& args)
{
    server_.Post(DiffUpdatedType, service::FormatStreamMessage(
                                      DiffUpdatedType,
                                      [&args](json::JsonWriter& writer)
                                      {
                                          writer.StartObject();
                                          writer.Key("mac");
                                          writer.String(args.Mac);
                                          writer.Key("capturedAt");
                                          json::WriteJson(writer, args.CapturedAt);
                                          writer.Key("lastSeenAt");
                                          json::WriteJson(writer, args.LastSeenAt);
                                          writer.Key("drift");
                                          json::WriteJson(writer, args.Drift);
                                          writer.EndObject();
                                      },
                                      DateTimeOffset::UtcNow()));
}

void StreamingBridge::OnTemplateBaselineFailed(const templates::BaselineFailedEventArgs& args)
{
    server_.Post(BaselineFailedType, service::FormatStreamMessage(
                                         BaselineFailedType,
                                         [&args](json::JsonWriter& writer)
                                         {
                                             writer.StartObject();
                                             writer.Key("mac");
                                             writer.String(args.Mac);
                                             writer.Key("reason");
                                             writer.String(args.Reason);
                                             writer.EndObject();
                                         },
                                         DateTimeOffset::UtcNow()));
}

void StreamingBridge::OnDeviceMetadataRefreshed(const templates::DeviceMetadataRefreshedEventArgs& args)
{
    PushDevice(DeviceUpdatedType, *args.Device);
}

void StreamingBridge::OnDeviceStateChanged(const discovery::DiscoveryEventArgs& report)
{
    const records::QuorvexDevice& device = *report.Device;
    if (logger_.IsEnabled(LogDeviceStateChanged.Level()))
    {
        const records::QuorvexDeviceSnapshot values = device.Snapshot();
        LogDeviceStateChanged(logger_, values.ModelNumber, values.IPAddress, records::ToText(values.DeviceState));
    }
    PushDevice(DeviceUpdatedType, device);
}

void StreamingBridge::OnGenericDeviceDiscovered(const discovery::GenericDiscoveryEventArgs& report)
{
    const records::NeighborDeviceSnapshot values = report.Device->Snapshot();
    LogGenericDeviceDiscovered(logger_, values.DeviceId, values.IpAddress);
    server_.Post(NeighborDiscoveredType,
                 service::FormatStreamMessage(
                     NeighborDiscoveredType, [&values](json::JsonWriter& writer) { json::WriteJson(writer, values); },
                     DateTimeOffset::UtcNow()));
}

void StreamingBridge::PushDevice(std::string_view type, const records::QuorvexDevice& device)
{
    // One snapshot under the record's lock: the payload shows the device at one moment.
    const records::QuorvexDeviceSnapshot values = device.Snapshot();
    server_.Post(type, service::FormatStreamMessage(
                           type, [&values](json::JsonWriter& writer) { json::WriteJson(writer, values); },
                           DateTimeOffset::UtcNow()));
}

void StreamingBridge::ReportValidationProgress(const upgrade::FirmwareUpgradeProgress& progress,
                                               const OptionalText& mac)
{
    PushProgress(ValidateProgressType, progress, mac);
}

void StreamingBridge::ReportUpgradeProgress(const upgrade::FirmwareUpgradeProgress& progress, const OptionalText& mac)
{
    std::string_view type = UpgradeProgressType;
    if (progress.Stage == upgrade::UpgradeStage::Complete)
        type = UpgradeCompleteType;
    else if (progress.Stage == upgrade::UpgradeStage::Failed)
        type = UpgradeFailedType;
    PushProgress(type, progress, mac);
}

void StreamingBridge::PushProgress(std::string_view type, const upgrade::FirmwareUpgradeProgress& progress,
                                   const OptionalText& mac)
{
    server_.Post(type, service::FormatStreamMessage(
                           type,
                           [&](json::JsonWriter& writer) {
                               writer.StartObject();
                               // The progress's own members, then "mac" inside the same object.
                               std::apply(
                                   [&](const auto&... member) {
                                       ((writer.Key(member.name.View()),
                                         json::WriteJson(writer, progress.*(member.pointer))),
                                        ...);
                                   },
                                   json::JsonForm<upgrade::FirmwareUpgradeProgress>::Members);
                               writer.Key("mac");
                               json::WriteJson(writer, mac);
                               writer.EndObject();
                           },
                           DateTimeOffset::UtcNow()));
}

void StreamingBridge::BroadcastRecoveryArmed(std::string_view mac, std::string_view firmwarePath,
                                             std::int64_t expiresAtMs)
{
    server_.Post(RecoveryArmedType, service::FormatStreamMessage(
                                        RecoveryArmedType,
                                        [&](json::JsonWriter& writer) {
                                            writer.StartObject();
                                            writer.Key("mac");
                                            writer.String(mac);
                                            writer.Key("firmwarePath");
                                            writer.String(firmwarePath);
                                            writer.Key("expiresAtMs");
                                            writer.Int(expiresAtMs);
                                            writer.EndObject();
                                        },
                                        DateTimeOffset::UtcNow()));
}

void StreamingBridge::BroadcastRecoveryDisarmed(std::string_view mac, std::string_view reason)
{
    server_.Post(RecoveryDisarmedType, service::FormatStreamMessage(
                                           RecoveryDisarmedType,
                                           [&](json::JsonWriter& writer) {
                                               writer.StartObject();
                                               writer.Key("mac");
                                               writer.String(mac);
                                               writer.Key("reason");
                                               writer.String(reason);
                                               writer.EndObject();
                                           },
                                           DateTimeOffset::UtcNow()));
}

void StreamingBridge::StartStuckDeviceMonitor(upgrade::StuckDeviceMonitor& monitor)
{
    {
        const std::lock_guard lock(stuckMutex_);
        if (!stuckSubscribed_)
        {
            stuckFound_ = monitor.StuckDeviceFound.Subscribe(
                [this](const upgrade::StuckDeviceMonitor&, const upgrade::StuckDeviceEventArgs& stuck) {
                    Guarded([&] { OnStuckDeviceFound(stuck); });
                });
            stuckSubscribed_ = true;
        }
    }
    monitor.Start();
}

void StreamingBridge::OnStuckDeviceFound(const upgrade::StuckDeviceEventArgs& stuck)
{
    server_.Post(StuckDetectedType, service::FormatStreamMessage(
                                        StuckDetectedType,
                                        [&](json::JsonWriter& writer) {
                                            writer.StartObject();
                                            writer.Key("macAddress");
                                            writer.String(stuck.MacAddress);
                                            writer.Key("modelNumber");
                                            writer.String(stuck.ModelNumber);
                                            writer.Key("deviceAddress");
                                            writer.String(json::IpAddressText(stuck.DeviceAddress));
                                            writer.Key("localIp");
                                            if (stuck.LocalIpAtReceive)
                                                writer.String(json::IpAddressText(*stuck.LocalIpAtReceive));
                                            else
                                                writer.Null();
                                            writer.EndObject();
                                        },
                                        DateTimeOffset::UtcNow()));
}

} // namespace orvik::bridge
