#pragma once

#include "discovery/DiscoveryEvents.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace orvik::records
{
class QuorvexDevice;
}

namespace orvik::discovery
{

class DiscoveryService;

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
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // The registries are read through it.
    DiscoveryService& Discovery() const noexcept { return *discovery_; }

    // The discovery service registered a maker device it did not know.
    DeviceEvent& DeviceDiscovered() noexcept { return deviceDiscovered_; }
    // The discovery service removed a maker device.
    DeviceEvent& DeviceRemoved() noexcept { return deviceRemoved_; }
    // The health check moved a registered device between Online and Offline ("HealthCheck").
    DeviceEvent& DeviceStateChanged() noexcept { return deviceStateChanged_; }
    // The discovery service tracks a neighbour it did not know.
    NeighborEvent& GenericDeviceDiscovered() noexcept { return genericDeviceDiscovered_; }

    // Completes once the discovery service has started; a failure of that start ends it.
    boost::asio::awaitable<void> StartDiscoveryAsync(runtime::CancellationToken token);
    boost::asio::awaitable<void> StopDiscoveryAsync();
    // Stops, empties the registries without announcing removals, starts again.
    boost::asio::awaitable<void> RestartDiscoveryAsync(runtime::CancellationToken token);

    // The record the discovery service built for the device at the address (registered and
    // announced when it is new), or null when no maker device answered there.
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>> AddDeviceAsync(Address address,
                                                                                 runtime::CancellationToken token);

private:
    std::shared_ptr<DiscoveryService> discovery_;
    logging::Logger logger_;
    DeviceEvent deviceDiscovered_;
    DeviceEvent deviceRemoved_;
    DeviceEvent deviceStateChanged_;
    NeighborEvent genericDeviceDiscovered_;
    runtime::Subscription discoveredSubscription_;
    runtime::Subscription removedSubscription_;
    runtime::Subscription genericSubscription_;
};

} // namespace orvik::discovery
