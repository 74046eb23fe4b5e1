#pragma once

#include "service/RpcHandler.h"
#include "service/runtime/Cancellation.h"

#include <string>

namespace orvik::service {

// The "system." methods. The network interface list, the diagnostic snapshot and the live log
// stream join as the network provider, the device registry and the file logger land.
class SystemHandler
{
public:
    // Sets "system.ping", "system.version" and "system.shutdown"; the source is the service's
    // own, which "system.shutdown" cancels, and must outlive the table.
    static void Register(MethodTable& methods, runtime::CancellationSource& serviceCancellation);

    // The product version set at build time, or "unknown".
    static std::string GetVersion();
};

} // namespace orvik::service
