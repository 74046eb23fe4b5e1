#pragma once

namespace orvik::service {

// The core options record: the service's built-in switches. Only the start-up callback changes
// them (the stuck-device monitor runs in the elevated instance alone); nothing else sets them.
struct QuorvexOrvikOptions
{
    bool EnableStuckDeviceMonitor = false;
    bool EnableGenericDiscovery = true;
    bool EnableMdns = true;
    bool EnableWsDiscovery = true;
};

} // namespace orvik::service
