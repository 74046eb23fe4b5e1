// What a simulated device does with a request to one of its CGI pages.
#pragma once

#include <string_view>

#include "sim/DeviceState.h"

namespace orvik::sim
{

// Carries out one CGI request whose query has been decoded into `fields`, and gives the HTTP
// status the device answers with: 200, or 400 for a request it cannot carry out (an unknown
// "dev.cgi" setting, a port it does not have, a command without its field). With `act` false
// the request is checked but changes nothing.
//
// Fields missing from a form leave their settings as they are, except the check boxes (the
// tunnelling box of "port.cgi", the two MAC filter boxes of "security.cgi"), which a form leaves
// out to switch them off.
unsigned ApplyCgi(DeviceState& state, std::string_view page, const FieldList& fields, bool act);

} // namespace orvik::sim
