#include "upgrade/FirmwareUpgradeProgress.h"

#include "records/models/RecordText.h"

#include <ostream>

namespace orvik::upgrade {

std::string FirmwareUpgradeProgress::ToString() const
{
    return records::RecordText("FirmwareUpgradeProgress")
        .Add("Stage", Stage)
        .Add("CurrentBlock", CurrentBlock)
        .Add("TotalBlocks", TotalBlocks)
        .Add("PercentComplete", PercentComplete)
        .Add("StatusMessage", StatusMessage)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const FirmwareUpgradeProgress& progress)
{
    return out << progress.ToString();
}

} // namespace orvik::upgrade
