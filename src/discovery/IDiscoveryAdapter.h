#pragma once

#include "discovery/DiscoveryEvents.h"
#include "service/runtime/Cancellation.h"

#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace orvik::discovery
{

// The adapter names, exactly as reports and logs carry them.
inline constexpr std::string_view SsdpAdapterName = "SSDP";
inline constexpr std::string_view MdnsAdapterName = "mDNS";
inline constexpr std::string_view WsDiscoveryAdapterName = "WS-Discovery";
inline constexpr std::string_view CidrAdapterName = "CIDR";
inline constexpr std::string_view ManualAdapterName = "Manual";

// One way of finding devices. An adapter only reports what it sees through its three events; it
// keeps no registry and never decides whether a device is new.
//
// The discovery service subscribes to all three events of every adapter before it starts the
// first one, starts them one after the other, and to stop, stops each in turn and then drops its
// subscriptions. Outside that span nobody listens, so what an adapter finds then goes nowhere.
// Subscribing and unsubscribing are safe from any thread; an adapter that never raises an event
// still takes subscriptions to it.
class IDiscoveryAdapter
{
public:
    virtual ~IDiscoveryAdapter() = default;

    // Fixed for the life of the adapter.
    virtual std::string_view ProtocolName() const = 0;
    // An adapter with a loop starts it in the background and completes at once or soon after.
    virtual boost::asio::awaitable<void> StartAsync(runtime::CancellationToken token) = 0;
    virtual boost::asio::awaitable<void> StopAsync() = 0;

    // A maker device was seen.
    DeviceEvent& DeviceDiscovered() noexcept { return deviceDiscovered_; }
    // A maker device announced that it is leaving.
    DeviceEvent& DeviceRemoved() noexcept { return deviceRemoved_; }
    // Any other device on the network was seen.
    NeighborEvent& GenericDeviceDiscovered() noexcept { return genericDeviceDiscovered_; }

protected:
    IDiscoveryAdapter() = default;
    IDiscoveryAdapter(const IDiscoveryAdapter&) = delete;
    IDiscoveryAdapter& operator=(const IDiscoveryAdapter&) = delete;

private:
    DeviceEvent deviceDiscovered_;
    DeviceEvent deviceRemoved_;
    NeighborEvent genericDeviceDiscovered_;
};

} // namespace orvik::discovery
