#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "access/network/INetworkProvider.h"
#include "access/network/NetworkInterfaceInfo.h"

namespace orvik::access
{

// The result of "system.networkInterfaces" (and the snapshot's "networkInterfaces"): one object
// per operational entry of provider->GetNetworkInterfaces(), in list order; an empty array
// without a provider. Errors of the interface query propagate.
boost::json::array BuildNetworkInterfaceList(const INetworkProvider* provider);

// {"name":…,"ip":"192.168.1.5","subnetMask":"255.255.255.0","type":"Wired"|"WiFi"|"VPN"}.
boost::json::object BuildInterfaceNode(const NetworkInterfaceInfo& info);

} // namespace orvik::access
