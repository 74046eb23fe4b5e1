#pragma once

#include "upgrade/UpgradeStage.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace orvik::upgrade {

// The one progress value of every upgrade path (validation, pre-flight, upgrade command,
// transfer, reboot wait, manual upgrade, dry run). Built positionally:
//     FirmwareUpgradeProgress{UpgradeStage::Rebooting, 0, 0, 90, "Firmware upload complete. ..."}
// Equal when all five members are equal (the message compared byte for byte).
struct FirmwareUpgradeProgress
{
    UpgradeStage Stage = UpgradeStage::PreFlightCheck;
    // The last block acknowledged in the current transfer stage (or the block that stayed
    // unacknowledged); 0 outside a transfer and at a stage's start.
    std::int32_t CurrentBlock = 0;
    // 512-byte blocks of the current transfer stage; 0 outside a transfer.
    std::int32_t TotalBlocks = 0;
    // Progress of the current stage, not of the whole upgrade.
    std::int32_t PercentComplete = 0;
    // English text for the user; "Warning: " marks a problem that does not stop the upgrade.
    // Every report carries one; null only in a record read from JSON that had none.
    std::optional<std::string> StatusMessage;

    friend bool operator==(const FirmwareUpgradeProgress&, const FirmwareUpgradeProgress&) = default;

    // "FirmwareUpgradeProgress { Stage = Rebooting, CurrentBlock = 0, ... }".
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const FirmwareUpgradeProgress& progress);

// Where a reporter hands its progress. Reporters call it without testing for null: callers
// always supply one. When and on which thread a report is delivered is the sink's business,
// so consumers must not rely on the order in which reports arrive.
class IProgressSink
{
public:
    virtual ~IProgressSink() = default;
    virtual void Report(const FirmwareUpgradeProgress& progress) = 0;
};

} // namespace orvik::upgrade
