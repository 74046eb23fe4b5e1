#pragma once

// Serves a firmware image to a device that already sits in its bootloader: the transfer alone,
// without validation, upgrade command or reboot wait. The recovery path for a device left
// stuck by a failed upgrade. Holds no state between calls.

#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "upgrade/FirmwareUpgradeProgress.h"
#include "upgrade/UpgradeTimings.h"

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace orvik::access {
class INetworkProvider;
}

namespace orvik::upgrade {

class ManualUpgradeService
{
public:
    ManualUpgradeService(std::shared_ptr<access::INetworkProvider> network, const logging::LoggerFactory& loggers,
                         UpgradeTimings timings = {}, UpgradePorts ports = {});

    // Completes once every stage of the image has been delivered (after the transfer's
    // Rebooting report at 90 %); adds no report of its own. The mask only chooses the local
    // address when none is given: the BOOTP reply goes to 255.255.255.255 (or to a loopback
    // device itself). Fails with "Failed to parse firmware file: " + path, "No local IP address
    // found on the same subnet as " + device + ".", an invalid MAC text, or the transfer's own
    // failures after the server has been disposed.
    boost::asio::awaitable<void> UpgradeAsync(boost::asio::ip::address_v4 deviceIp, std::string mac,
                                              boost::asio::ip::address_v4 subnetMask, std::string firmwarePath,
                                              IProgressSink& progress, runtime::CancellationToken token,
                                              std::optional<boost::asio::ip::address_v4> localIp = std::nullopt);

    // The first of the host's addresses on the device's subnet under the mask, in the system's
    // order.
    boost::asio::ip::address_v4 ResolveLocalIp(boost::asio::ip::address_v4 deviceIp,
                                               boost::asio::ip::address_v4 subnetMask) const;

private:
    std::shared_ptr<access::INetworkProvider> network_;
    logging::LoggerFactory loggers_;
    logging::Logger logger_;
    UpgradeTimings timings_;
    UpgradePorts ports_;
};

} // namespace orvik::upgrade
