#pragma once

#include <vector>

#include "access/network/NetworkInterfaceInfo.h"

namespace orvik::access
{

// The host's interfaces that are up (IFF_UP), one entry per IPv4 address, in the system's order:
// getifaddrs for the addresses, flags and indices; /sys/class/net for the hardware type and
// whether it is wireless; the driver's name as the description. Throws OrvikError when the
// system cannot list them.
std::vector<NetworkInterfaceInfo> ReadHostInterfaces();

} // namespace orvik::access
