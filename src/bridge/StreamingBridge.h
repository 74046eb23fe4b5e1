#pragma once

#include "bridge/IoMonitorRegistry.h"
#include "discovery/DiscoveryEvents.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Event.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

namespace orvik::discovery
{
class DeviceManager;
}

namespace orvik::records
{
class QuorvexDevice;
}

namespace orvik::service
{
class WebSocketServer;
}

namespace orvik::templates
{
class TemplateAutoDownloader;
struct BaselineCapturedEventArgs;
struct BaselineFailedEventArgs;
struct DeviceMetadataRefreshedEventArgs;
struct DiffUpdatedEventArgs;
} // namespace orvik::templates

namespace orvik::upgrade
{
class FirmwareRepository;
class FirmwareUpdateChecker;
class StuckDeviceMonitor;
struct FirmwareManifest;
struct FirmwareUpgradeProgress;
struct StuckDeviceEventArgs;
}

namespace orvik::bridge
{

// What the bridge needs to mark discovered devices that have newer firmware. Without a checker
// or a repository the update flags are never touched.
struct BridgeFirmwareServices
{
    std::shared_ptr<upgrade::FirmwareUpdateChecker> Checker;
    std::shared_ptr<upgrade::FirmwareRepository> Repository;
    // Where the one manifest warm-up runs.
    boost::asio::any_io_executor Executor;
    // How long the warm-up waits before its first request. Its first request loads the HTTP
    // library, whose CPU and address-space work would otherwise compete with the process's
    // start-up for the same cores; nobody waits for the warm-up.
    std::chrono::milliseconds WarmUpDelay{0};
};

// The baseline keeper the bridge hands discovered and removed devices to, and whose events it
// pushes. Without it no template message is pushed.
struct BridgeTemplateServices
{
    std::shared_ptr<templates::TemplateAutoDownloader> Baselines;
    // Where each discovery pulse runs.
    boost::asio::any_io_executor Executor;
};

// Turns the core services' events into messages pushed to every WebSocket client: a maker
// device discovered, removed or changed, a neighbour discovered, a baseline captured, failed or
// compared. Each discovered device is handed to the baseline keeper as a pulse after its push,
// each removed one after its push. Before a discovered device is
// pushed, its update flags are set from the manifest the bridge warmed once at construction
// (the server's within 2 s, else the cached copy). Each handler runs on the
// thread that raised its event, writes the payload once, straight into the message text, and
// hands the text to the push server without waiting for the sends, so a slow client never holds
// up discovery.
//
// Construct once the push server runs; Dispose (also by the destructor) before the server and
// DeviceManager go.
class StreamingBridge
{
public:
    using OptionalText = std::optional<std::string>;
    using OptionalAddress = std::optional<boost::asio::ip::address>;

    static const logging::LogEvent<OptionalText, OptionalAddress, std::string> LogDeviceDiscovered;
    static const logging::LogEvent<OptionalText, OptionalAddress, std::string> LogDeviceStateChanged;
    static const logging::LogEvent<std::string, std::optional<std::string>> LogGenericDeviceDiscovered;

    // Subscribes to the four events of the device manager (both must outlive the bridge) and,
    // with a checker and a repository, starts the manifest warm-up without waiting for it.
    StreamingBridge(discovery::DeviceManager& devices, service::WebSocketServer& server,
                    const logging::LoggerFactory& loggers, BridgeFirmwareServices firmware = {},
                    IoMonitorServices io = {}, BridgeTemplateServices templates = {});
    ~StreamingBridge();
    StreamingBridge(const StreamingBridge&) = delete;
    StreamingBridge& operator=(const StreamingBridge&) = delete;

    // The push server, for the handler groups that push messages of their own.
    service::WebSocketServer& Server() const noexcept { return server_; }

    // Drops the subscriptions and returns once no handler of the bridge runs any more; a raise
    // already under way when it was called pushes nothing from then on. Idempotent. Must not be
    // called from inside one of the bridge's handlers.
    void Dispose();

    // Drops the subscriptions as Dispose does, then ends the baseline keeper's pulses and stops
    // every I/O monitor, waiting within their bounds until they have ended.
    boost::asio::awaitable<void> DisposeAsync();

    // The registry of active I/O monitors (the "io." methods).
    IoMonitorRegistry& ActiveMonitors() noexcept { return *monitors_; }
    boost::asio::awaitable<std::shared_ptr<io::KRDevice>> StartIOMonitorAsync(const records::QuorvexDevice& device,
                                                                              runtime::CancellationToken token)
    {
        return monitors_->StartAsync(device, std::move(token));
    }
    void StopIOMonitor(std::string_view ipText) { monitors_->Stop(ipText); }
    std::shared_ptr<io::KRDevice> GetActiveIODevice(std::string_view ipText) const { return monitors_->Find(ipText); }

    // One report of "upgrade.validate": pushed as "upgrade.validate.progress" whatever its stage,
    // the progress's members followed by "mac" (null when none is known).
    void ReportValidationProgress(const upgrade::FirmwareUpgradeProgress& progress, const OptionalText& mac);
    // One report of an upgrade or a recovery transfer: "upgrade.complete" for the stage Complete,
    // "upgrade.failed" for Failed, "upgrade.progress" for every other stage; the same payload.
    void ReportUpgradeProgress(const upgrade::FirmwareUpgradeProgress& progress, const OptionalText& mac);
    // "upgrade.recovery.armed" {"mac", "firmwarePath", "expiresAtMs"}.
    void BroadcastRecoveryArmed(std::string_view mac, std::string_view firmwarePath, std::int64_t expiresAtMs);
    // "upgrade.recovery.disarmed" {"mac", "reason"}: "expired", "stopped" or "completed".
    void BroadcastRecoveryDisarmed(std::string_view mac, std::string_view reason);
    // The first call subscribes the bridge to the monitor's stuck devices ("stuck.detected",
    // one push per report however often this is called); every call then starts the monitor,
    // which does nothing when it runs already. The monitor must outlive the bridge's use of it.
    void StartStuckDeviceMonitor(upgrade::StuckDeviceMonitor& monitor);

    // The warmed manifest: none until the warm-up has finished, and for good when it found none.
    std::shared_ptr<const upgrade::FirmwareManifest> CachedManifest() const;

private:
    // Outlives the bridge: the warm-up may still be running when the bridge goes.
    struct ManifestSlot
    {
        std::atomic<std::shared_ptr<const upgrade::FirmwareManifest>> Manifest;
    };

    // Lets a handler run only while the bridge is open, and lets Dispose wait for the ones
    // running: an event raise reads its handler list once, so a handler may still be called
    // after its subscription was dropped.
    class HandlerGate
    {
    public:
        bool Enter();
        void Leave();
        void CloseAndWait();

    private:
        std::mutex mutex_;
        std::condition_variable idle_;
        std::size_t running_ = 0;
        bool closed_ = false;
    };

    void OnDeviceDiscovered(const discovery::DiscoveryEventArgs& report);
    void OnDeviceRemoved(const discovery::DiscoveryEventArgs& report);
    void OnDeviceStateChanged(const discovery::DiscoveryEventArgs& report);
    void OnGenericDeviceDiscovered(const discovery::GenericDiscoveryEventArgs& report);
    void OnTemplateBaselineCaptured(const templates::BaselineCapturedEventArgs& args);
    void OnTemplateDiffUpdated(const templates::DiffUpdatedEventArgs& args);
    void OnTemplateBaselineFailed(const templates::BaselineFailedEventArgs& args);
    void OnDeviceMetadataRefreshed(const templates::DeviceMetadataRefreshedEventArgs& args);
    void OnStuckDeviceFound(const upgrade::StuckDeviceEventArgs& stuck);
    void PushProgress(std::string_view type, const upgrade::FirmwareUpgradeProgress& progress,
                      const OptionalText& mac);

    template <class Handler> void Guarded(Handler&& handler);

    void PushDevice(std::string_view type, const records::QuorvexDevice& device);
    void SetUpdateFlags(records::QuorvexDevice& device);
    void StartManifestWarmUp();

    discovery::DeviceManager& devices_;
    service::WebSocketServer& server_;
    logging::Logger logger_;
    BridgeFirmwareServices firmware_;
    std::shared_ptr<ManifestSlot> manifest_ = std::make_shared<ManifestSlot>();
    runtime::CancellationSource warmUpCancellation_;
    HandlerGate gate_;
    runtime::Subscription discovered_;
    runtime::Subscription removed_;
    runtime::Subscription stateChanged_;
    runtime::Subscription genericDiscovered_;
    BridgeTemplateServices templates_;
    runtime::Subscription baselineCaptured_;
    runtime::Subscription diffUpdated_;
    runtime::Subscription baselineFailed_;
    runtime::Subscription metadataRefreshed_;
    // The one stuck-device subscription, made by the first StartStuckDeviceMonitor.
    std::mutex stuckMutex_;
    bool stuckSubscribed_ = false;
    runtime::Subscription stuckFound_;
    std::unique_ptr<IoMonitorRegistry> monitors_;
};

} // namespace orvik::bridge
