#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/models/DeviceEnums.h"
#include "records/models/InsertionOrderedMap.h"
#include "service/time/DateTimeOffset.h"

namespace orvik::records
{

// One discovery protocol that saw a neighbour, with its first and latest sighting and the
// protocol's own details (for SSDP the headers "ST", "USN" and "Location"). An immutable value:
// a changed copy is a copy with one member replaced. Equality compares the name exactly, the
// times as instants and the metadata by identity.
struct DiscoverySource
{
    std::string ProtocolName; // "SSDP", "mDNS", "WS-Discovery", "CIDR"
    DateTimeOffset FirstSeen;
    DateTimeOffset LastSeen;
    std::shared_ptr<const InsertionOrderedMap> Metadata = std::make_shared<const InsertionOrderedMap>();

    friend bool operator==(const DiscoverySource&, const DiscoverySource&) = default;

    // "DiscoverySource { ProtocolName = SSDP, FirstSeen = …, LastSeen = …, Metadata = { ST = … } }"
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const DiscoverySource& source);

// Every member of a neighbour at one moment, in the order of its JSON form.
struct NeighborDeviceSnapshot
{
    // The registry key: "ip:" and the address until the MAC is known, then the MAC text.
    std::string DeviceId;
    std::optional<std::string> MacAddress;
    std::optional<std::string> IpAddress;
    std::optional<std::string> Hostname;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Model;
    std::optional<std::string> FriendlyName;
    std::optional<std::string> WebUrl;
    DeviceRole Role = DeviceRole::Unknown;
    std::optional<std::string> DeviceCategory; // nothing sets it
    bool IsQuorvex = false;
    std::optional<std::string> QuorvexMac;
    std::optional<std::string> Subnet; // nothing sets it
    bool IsOnline = true;              // nothing clears it
    DateTimeOffset LastSeen;
    std::vector<DiscoverySource> DiscoverySourcesList; // written as "discoverySources"
    std::vector<std::string> ServicesList;             // written as "services"
};

// A device on the local network that discovery has seen, of any vendor (the maker's own
// devices too, marked IsQuorvex). Shared by reference between the registry, the event that
// announces it and the serializer, and updated in place; no value equality, no text form.
//
// Thread safety: discovery threads build, enrich and merge into a neighbour while the event
// bridge or a handler writes it as JSON. Every member is read and written under the neighbour's
// lock; the source and service lists are never handed out, every reader gets a copy. Nothing
// but copying is done under the lock.
class NeighborDevice
{
public:
    explicit NeighborDevice(std::string deviceId) { values_.DeviceId = std::move(deviceId); }

    NeighborDevice(const NeighborDevice&) = delete;
    NeighborDevice& operator=(const NeighborDevice&) = delete;

    // All members at one moment, the two lists copied.
    NeighborDeviceSnapshot Snapshot() const
    {
        std::lock_guard lock(mutex_);
        return values_;
    }

    // Changes several members as one step: readers see all of the change or none of it.
    // `change` gets the members under the lock and must do nothing but read and set them.
    template <typename Change> void Update(Change&& change)
    {
        std::lock_guard lock(mutex_);
        std::forward<Change>(change)(values_);
    }

#define ORVIK_NEIGHBOR_MEMBER(Type, Name)                                                                              \
    Type Name() const                                                                                                  \
    {                                                                                                                  \
        std::lock_guard lock(mutex_);                                                                                  \
        return values_.Name;                                                                                           \
    }                                                                                                                  \
    void Set##Name(Type value)                                                                                         \
    {                                                                                                                  \
        std::lock_guard lock(mutex_);                                                                                  \
        values_.Name = std::move(value);                                                                               \
    }

    ORVIK_NEIGHBOR_MEMBER(std::string, DeviceId)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, MacAddress)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, IpAddress)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, Hostname)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, Manufacturer)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, Model)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, FriendlyName)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, WebUrl)
    ORVIK_NEIGHBOR_MEMBER(DeviceRole, Role)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, DeviceCategory)
    ORVIK_NEIGHBOR_MEMBER(bool, IsQuorvex)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, QuorvexMac)
    ORVIK_NEIGHBOR_MEMBER(std::optional<std::string>, Subnet)
    ORVIK_NEIGHBOR_MEMBER(bool, IsOnline)
    ORVIK_NEIGHBOR_MEMBER(DateTimeOffset, LastSeen)

    // Setting replaces the whole list with the given elements; the given list is not kept.
    ORVIK_NEIGHBOR_MEMBER(std::vector<DiscoverySource>, DiscoverySourcesList)
    ORVIK_NEIGHBOR_MEMBER(std::vector<std::string>, ServicesList)

#undef ORVIK_NEIGHBOR_MEMBER

    // Copies of the current lists, the same as the getters of the two list members.
    std::vector<DiscoverySource> GetDiscoverySources() const { return DiscoverySourcesList(); }
    std::vector<std::string> GetServices() const { return ServicesList(); }

    // A protocol already in the list (name compared ignoring ASCII case) keeps its place, its
    // spelling, its first sighting and its metadata and takes the given latest sighting, also
    // an earlier one; any other source is appended. So the list holds one source per protocol,
    // in the order the protocols first saw the neighbour.
    void MergeSource(const DiscoverySource& source);

    // Appends a service name unless the list already holds it (ASCII case ignored); the first
    // spelling stays.
    void AddService(std::string_view service);

private:
    mutable std::mutex mutex_;
    NeighborDeviceSnapshot values_;
};

} // namespace orvik::records
