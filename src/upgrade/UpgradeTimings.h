#pragma once

// The durations of the upgrade paths and the clock they are measured on. Tests shrink the
// durations or speed the clock up, so that a two-minute reboot wait passes in milliseconds.

#include "service/runtime/Cancellation.h"
#include "upgrade/protocol/BootpTransfer.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace orvik::upgrade {

// Monotonic: a step of the wall clock neither ends nor stretches a wait.
class IUpgradeClock
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~IUpgradeClock() = default;
    virtual TimePoint Now() const = 0;
    // Throws OperationCanceledError when the token fires first.
    virtual boost::asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration delay,
                                                    runtime::CancellationToken token) const = 0;
};

// The steady clock and timer waits.
std::shared_ptr<const IUpgradeClock> SteadyUpgradeClock();

struct UpgradeTimings
{
    // Between the upgrade command and the transfer.
    std::chrono::milliseconds CommandPause{2000};
    std::chrono::milliseconds RebootTimeout{120000};
    std::chrono::milliseconds RebootPoll{5000};
    // The least time between two reports of the reboot wait.
    std::chrono::milliseconds RebootReportInterval{10000};
    std::int32_t PingTimeoutMs = 3000;
    // Before each test request of the UDP pre-flight, and the listening after it.
    std::chrono::milliseconds UdpDrain{100};
    std::chrono::milliseconds UdpListen{2000};
    protocol::TransferTimings Transfer;
    std::shared_ptr<const IUpgradeClock> Clock = SteadyUpgradeClock();
};

// The BOOTP, TFTP and client ports of an upgrade's transfer; the UDP pre-flight asks the
// device for datagrams on the same ports.
struct UpgradePorts
{
    std::int32_t Bootp = 67;
    std::int32_t Tftp = 69;
    std::int32_t Client = 68;
};

} // namespace orvik::upgrade
