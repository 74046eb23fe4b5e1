#pragma once

// Kept apart from NetworkInterfaceInfo.h so that the record's users need no JSON library.

#include "access/network/NetworkInterfaceInfo.h"
#include "service/json/JsonForm.h"

#include <string_view>
#include <tuple>

// The interface type is written as its number, like every enum of a serialized record.
template <> struct orvik::json::EnumNames<orvik::access::NetworkInterfaceType>
    : orvik::records::NumericJsonEnum<orvik::access::NetworkInterfaceType>
{
};

template <> struct orvik::json::JsonForm<orvik::access::NetworkInterfaceInfo>
{
    using M = orvik::access::NetworkInterfaceInfo;
    static constexpr std::string_view Name = "NetworkInterfaceInfo";
    static constexpr auto Members = std::make_tuple(
        Member("Name", &M::Name), Member("IPv4Address", &M::IPv4Address), Member("SubnetMask", &M::SubnetMask),
        Member("InterfaceIndex", &M::InterfaceIndex), Member("SupportsMulticast", &M::SupportsMulticast),
        Member("IsOperational", &M::IsOperational), Member("InterfaceType", &M::InterfaceType),
        Member("Description", &M::Description));
};
