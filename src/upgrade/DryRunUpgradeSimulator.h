#pragma once

// Fixed, timed scripts of progress reports that stand in for the pre-flight and the upgrade
// when the service runs with "--dry-run", so the application's progress display can be
// exercised without hardware. They touch no device, image or socket and fail only by
// cancellation, after which no further report is made.

#include "service/runtime/Cancellation.h"
#include "upgrade/FirmwareUpgradeProgress.h"
#include "upgrade/UpgradeTimings.h"

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace orvik::upgrade {

class DryRunUpgradeSimulator
{
public:
    DryRunUpgradeSimulator() = delete;

    // Three reports, 400 ms in all.
    static boost::asio::awaitable<void> SimulatePreFlightAsync(IProgressSink& progress, runtime::CancellationToken token,
                                                               std::shared_ptr<const IUpgradeClock> clock = SteadyUpgradeClock());

    // 256 reports, 5,100 ms in all; one percentage climbing across the whole run.
    static boost::asio::awaitable<void> SimulateUpgradeAsync(IProgressSink& progress, runtime::CancellationToken token,
                                                             std::shared_ptr<const IUpgradeClock> clock = SteadyUpgradeClock());
};

} // namespace orvik::upgrade
