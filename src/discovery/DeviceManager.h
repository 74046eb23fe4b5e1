#pragma once

#include "discovery/DiscoveryEvents.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"

#include "records/models/DeviceEnums.h"
#include "service/time/DateTimeOffset.h"
#include "upgrade/FirmwareUpdateInfo.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace orvik::records
{
class QuorvexDevice;
}

namespace orvik::access
{
class CgiCommandClient;
class ConfigPortDetector;
class XmlEndpointClient;
} // namespace orvik::access

namespace orvik::upgrade
{
class FirmwareUpdateChecker;
class FirmwareUpgradeService;
class IProgressSink;
class UpgradeContext;
struct PreFlightResult;
} // namespace orvik::upgrade

namespace orvik::runtime
{
class AsyncSignal;
class PeriodicTimer;
} // namespace orvik::runtime

namespace orvik::discovery
{

class DiscoveryService;
class GhostPromoter;

// The device clients DeviceManager reads, configures and checks devices through. A manager built
// without them (the registry-only constructor) runs no health schedule.
struct DeviceAccess
{
    std::shared_ptr<const access::XmlEndpointClient> Xml;
    std::shared_ptr<const access::CgiCommandClient> Cgi;
    std::shared_ptr<const access::ConfigPortDetector> PortDetector;
    // The manager's own update checker; without it no device can be checked for an update.
    // Defaulted, so the clients alone still make a complete set.
    std::shared_ptr<upgrade::FirmwareUpdateChecker> UpdateChecker = nullptr;
    // The upgrade procedure; without it no device can be validated or upgraded.
    std::shared_ptr<upgrade::FirmwareUpgradeService> UpgradeService = nullptr;
};

// The periods of the two background schedules and the clock of the times they write; the
// defaults are the service's, tests shorten them.
struct DeviceSchedules
{
    std::chrono::steady_clock::duration HealthPeriod = std::chrono::seconds(30);
    std::chrono::steady_clock::duration GhostInterval = std::chrono::minutes(5);
    // Checks of one pass that may wait for their devices at once.
    std::size_t MaxChecksInFlight = 32;
    std::function<DateTimeOffset()> UtcNow = [] { return DateTimeOffset::UtcNow(); };
};

// The one object through which the rest of the service reaches the maker's devices: it wraps
// the discovery service (whose registries it exposes), re-raises its events as its own with
// itself as sender and the very report received, and starts, stops and restarts discovery.
//
// Threads: the lifecycle operations and AddDeviceAsync come from the RPC dispatcher, one at a
// time. Events are raised on whichever thread raised the discovery service's event; handlers
// must be safe for several at once. Subscribing and unsubscribing are safe from any thread.
class DeviceManager
{
public:
    using Address = boost::asio::ip::address;
    using OptionalAddress = std::optional<boost::asio::ip::address>;
    using OptionalText = std::optional<std::string>;

    static const logging::LogEvent<OptionalText, OptionalAddress> LogDeviceOnline;
    static const logging::LogEvent<OptionalText, OptionalAddress> LogDeviceOfflineWithException;
    static const logging::LogEvent<OptionalText, OptionalAddress> LogDeviceOffline;
    static const logging::LogEvent<Address> LogManuallyAdding;
    static const logging::LogEvent<Address> LogFetchingDeviceInfo;
    static const logging::LogEvent<Address, std::int32_t, std::string, std::string> LogConfiguringDevice;
    static const logging::LogEvent<Address, std::int32_t> LogRebootingDevice;
    static const logging::LogEvent<OptionalText, OptionalAddress> LogStartingUpgrade;
    static const logging::LogEvent<OptionalText> LogCheckingForUpdate;

    // Subscribes to the discovery service's three events for the life of this object; starts
    // nothing.
    DeviceManager(std::shared_ptr<DiscoveryService> discovery, const logging::LoggerFactory& loggers);
    // Without a ghost promoter there is no ghost-promotion schedule.
    DeviceManager(std::shared_ptr<DiscoveryService> discovery, DeviceAccess access,
                  const logging::LoggerFactory& loggers, std::shared_ptr<GhostPromoter> ghostPromoter = nullptr,
                  DeviceSchedules schedules = {});
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // The registries are read through it.
    DiscoveryService& Discovery() const noexcept { return *discovery_; }
    // The registered device at this address, or null.
    std::shared_ptr<records::QuorvexDevice> FindRegistered(const Address& address) const;

    // The discovery service registered a maker device it did not know.
    DeviceEvent& DeviceDiscovered() noexcept { return deviceDiscovered_; }
    // The discovery service removed a maker device.
    DeviceEvent& DeviceRemoved() noexcept { return deviceRemoved_; }
    // The health check moved a registered device between Online and Offline ("HealthCheck").
    DeviceEvent& DeviceStateChanged() noexcept { return deviceStateChanged_; }
    // The discovery service tracks a neighbour it did not know.
    NeighborEvent& GenericDeviceDiscovered() noexcept { return genericDeviceDiscovered_; }

    GhostPromoter* Ghosts() const noexcept { return ghostPromoter_.get(); }

    // Completes once the discovery service has started and the schedules run; a failure of that
    // start ends it with the schedules as they were. The schedules' loops end when the token is
    // cancelled too.
    boost::asio::awaitable<void> StartDiscoveryAsync(runtime::CancellationToken token);
    // The schedules end first, then the discovery service stops.
    boost::asio::awaitable<void> StopDiscoveryAsync();
    // Stops the schedules, empties the registries without announcing removals, starts again.
    boost::asio::awaitable<void> RestartDiscoveryAsync(runtime::CancellationToken token);

    // For the orderly shutdown: ends both schedules and waits up to `bound` for their loops
    // (and the checks and sweeps they run) to return. False when some loop outlasted the bound.
    boost::asio::awaitable<bool> StopSchedulesAsync(std::chrono::steady_clock::duration bound);

    // Replace any running schedule by a new one on the awaiting coroutine's executor; each
    // returns at once. The health schedule needs the XML client, the ghost one the promoter.
    void StartHealthChecks(const boost::asio::any_io_executor& executor, runtime::CancellationToken parent);
    void StopHealthChecks();
    void StartGhostPromoter(const boost::asio::any_io_executor& executor, runtime::CancellationToken parent);
    void StopGhostPromoter();

    // A fresh record of the device at the address read from its pages (port detection, the
    // description, the device information, the line summary for KR); never registered, no event.
    // None when no configuration port or no description answered.
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>> GetDeviceInfoAsync(Address address,
                                                                                     runtime::CancellationToken token);
    // One "dev.cgi" write of key=value on the given port; the code as the CGI client gives it.
    // The logged value is masked when the key names a password.
    boost::asio::awaitable<records::CgiReturnCode> ConfigureDeviceAsync(Address address, std::int32_t port,
                                                                        std::string key, std::string value,
                                                                        runtime::CancellationToken token);
    boost::asio::awaitable<records::CgiReturnCode> RebootDeviceAsync(Address address, std::int32_t port,
                                                                     runtime::CancellationToken token);

    // Logs the check, then asks the update checker: the update the manifest (the server's within
    // 2 s, else the cached copy) offers for the record, or none when nothing newer is listed or
    // the check failed. Only a cancellation propagates.
    boost::asio::awaitable<std::optional<upgrade::FirmwareUpdateInfo>>
    CheckForUpdateAsync(const records::QuorvexDevice& device, runtime::CancellationToken token);
    // The same check for each record, one after the other in the given order, with one manifest
    // for them all (fetched when the first record that can be checked comes up): the updates
    // found, in that order. Each record logs its check as CheckForUpdateAsync does.
    boost::asio::awaitable<std::vector<upgrade::FirmwareUpdateInfo>>
    CheckForUpdatesAsync(std::vector<std::shared_ptr<records::QuorvexDevice>> devices,
                         runtime::CancellationToken token);

    // The upgrade procedure on the record as given, under the caller's token (a background
    // upgrade passes none). The upgrade logs its start first, so a failed upgrade leaves that
    // line too; the service's failures and reports reach the caller unchanged.
    boost::asio::awaitable<void> UpgradeFirmwareAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                      std::string firmwarePath, upgrade::IProgressSink& progress,
                                                      runtime::CancellationToken token);
    boost::asio::awaitable<upgrade::PreFlightResult> ValidateUpgradeAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                                          std::string firmwarePath,
                                                                          upgrade::IProgressSink& progress,
                                                                          runtime::CancellationToken token);
    // The context holds the bound sockets until the caller disposes it.
    boost::asio::awaitable<std::unique_ptr<upgrade::UpgradeContext>>
    PreFlightUpgradeAsync(std::shared_ptr<records::QuorvexDevice> device, std::string firmwarePath,
                          upgrade::IProgressSink& progress, runtime::CancellationToken token);

    // The record the discovery service built for the device at the address (registered and
    // announced when it is new), or null when no maker device answered there.
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>> AddDeviceAsync(Address address,
                                                                                 runtime::CancellationToken token);

private:
    // One running schedule: its own timer and token, and the signal its loop sets on return.
    struct Schedule
    {
        std::shared_ptr<runtime::PeriodicTimer> Timer;
        std::unique_ptr<runtime::CancellationSource> Cancellation;
    };

    void StopSchedule(Schedule& schedule);
    void StartLoop(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> loop);
    boost::asio::awaitable<void> RunHealthChecksAsync(std::shared_ptr<runtime::PeriodicTimer> timer,
                                                      runtime::CancellationToken token);
    boost::asio::awaitable<void> CheckAllDevicesAsync(runtime::CancellationToken token);
    boost::asio::awaitable<void> CheckDeviceHealthAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                        runtime::CancellationToken token);
    void TransitionToOnline(const std::shared_ptr<records::QuorvexDevice>& device);
    void TransitionToOffline(const std::shared_ptr<records::QuorvexDevice>& device, std::exception_ptr failure);
    void EmitStateChanged(const std::shared_ptr<records::QuorvexDevice>& device);
    boost::asio::awaitable<void> RunGhostPromoterAsync(std::shared_ptr<runtime::PeriodicTimer> timer,
                                                       runtime::CancellationToken token);
    // One sweep; false when it ended by cancellation (the loop then ends), a failure is logged.
    boost::asio::awaitable<bool> SweepAsync(runtime::CancellationToken token, std::string_view failureText);

    std::shared_ptr<DiscoveryService> discovery_;
    DeviceAccess access_;
    std::shared_ptr<GhostPromoter> ghostPromoter_;
    DeviceSchedules schedules_;
    logging::Logger logger_;
    Schedule health_;
    Schedule ghost_;
    // The end signals of loops that have not returned yet.
    std::mutex loopsMutex_;
    std::vector<std::shared_ptr<runtime::AsyncSignal>> loops_;
    DeviceEvent deviceDiscovered_;
    DeviceEvent deviceRemoved_;
    DeviceEvent deviceStateChanged_;
    NeighborEvent genericDeviceDiscovered_;
    runtime::Subscription discoveredSubscription_;
    runtime::Subscription removedSubscription_;
    runtime::Subscription genericSubscription_;
};

} // namespace orvik::discovery
