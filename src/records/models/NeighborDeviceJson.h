#pragma once

// Kept apart from NeighborDevice.h so that the records' users need no JSON library.

#include "records/models/NeighborDevice.h"
#include "service/json/JsonForm.h"

#include <string_view>
#include <tuple>

template <> struct orvik::json::JsonForm<orvik::records::DiscoverySource>
{
    using S = orvik::records::DiscoverySource;
    static constexpr std::string_view Name = "DiscoverySource";
    static constexpr auto Members =
        std::make_tuple(Member("ProtocolName", &S::ProtocolName, Required), Member("FirstSeen", &S::FirstSeen, Required),
                        Member("LastSeen", &S::LastSeen), Member("Metadata", &S::Metadata));
};

template <> struct orvik::json::JsonForm<orvik::records::NeighborDeviceSnapshot>
{
    using N = orvik::records::NeighborDeviceSnapshot;
    static constexpr std::string_view Name = "NeighborDevice";
    static constexpr auto Members = std::make_tuple(
        Member("DeviceId", &N::DeviceId, Required), Member("MacAddress", &N::MacAddress),
        Member("IpAddress", &N::IpAddress), Member("Hostname", &N::Hostname), Member("Manufacturer", &N::Manufacturer),
        Member("Model", &N::Model), Member("FriendlyName", &N::FriendlyName), Member("WebUrl", &N::WebUrl),
        Member("Role", &N::Role), Member("DeviceCategory", &N::DeviceCategory), Member("IsQuorvex", &N::IsQuorvex),
        Member("QuorvexMac", &N::QuorvexMac), Member("Subnet", &N::Subnet), Member("IsOnline", &N::IsOnline),
        Member("LastSeen", &N::LastSeen), NamedMember("discoverySources", &N::DiscoverySourcesList),
        NamedMember("services", &N::ServicesList));
};

namespace orvik::records
{

// Lets json::ToJson and json::ToValue take a neighbour directly, also through a shared_ptr or in
// a list of them (found by argument-dependent lookup from the record writer): each neighbour is
// written from one snapshot taken under its lock.
template <typename Writer> void WriteJson(Writer& writer, const NeighborDevice& neighbor)
{
    json::WriteJson(writer, neighbor.Snapshot());
}

} // namespace orvik::records
