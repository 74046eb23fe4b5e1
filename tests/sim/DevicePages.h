// The XML pages of a simulated device, rendered from its state.
#pragma once

#include <cstddef>
#include <string>

#include "sim/DeviceState.h"

namespace orvik::sim
{

// "/description.xml": the UPnP device description with the maker's own elements.
std::string RenderDescription(const DeviceState& state);
// "/devinfo.xml": every setting but the description-only ones, in their order.
std::string RenderDevInfo(const DeviceState& state);
// "/lineinfo.xml": the four line groups, the supply readings and the connections.
std::string RenderLineInfo(const DeviceState& state);
// "/p1", "/p2", ...: one serial port; `portNumber` counts from 1 and must name a port.
std::string RenderPortPage(const DeviceState& state, std::size_t portNumber);

// The code the description gives for the current I/O protocol: 2 Modbus TCP, 1 ASCII.
int CurrentProtocolCode(const DeviceState& state);

} // namespace orvik::sim
