#pragma once

#include "service/runtime/Event.h"
#include "service/time/DateTimeOffset.h"

#include <memory>
#include <string>

namespace orvik::records
{
class NeighborDevice;
class QuorvexDevice;
} // namespace orvik::records

namespace orvik::discovery
{

// The report of one maker device. Built once by whoever made the report and handed on by
// reference from the adapter through the discovery service and DeviceManager to their
// subscribers, so everybody along the chain sees this object and the very device in it.
struct DiscoveryEventArgs
{
    // The device itself, not a copy: the registry keeps this object when the device is new.
    std::shared_ptr<records::QuorvexDevice> Device;
    // An adapter's protocol name, "GhostPromoter" or "HealthCheck".
    std::string AdapterName;
    // UTC: the receive time of a datagram, otherwise when the report was built.
    DateTimeOffset Timestamp;
};

// The report of one network neighbour; handed on like DiscoveryEventArgs.
struct GenericDiscoveryEventArgs
{
    std::shared_ptr<records::NeighborDevice> Device;
    std::string AdapterName;
    DateTimeOffset Timestamp;
};

// Every handler gets the object that raised the event (an adapter, the discovery service or
// DeviceManager) and the report. Handlers run synchronously on the raising thread, one after
// the other in subscription order; one that throws ends that raise and the raiser sees the
// failure. Raisers build no report when an event has no handler.
using EventSender = const void*;
using DeviceEvent = runtime::Event<EventSender, const DiscoveryEventArgs&>;
using NeighborEvent = runtime::Event<EventSender, const GenericDiscoveryEventArgs&>;

} // namespace orvik::discovery
