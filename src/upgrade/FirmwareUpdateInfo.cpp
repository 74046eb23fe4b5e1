#include "upgrade/FirmwareUpdateInfo.h"

#include "records/models/RecordText.h"

#include <ostream>

namespace orvik::upgrade {

std::string FirmwareUpdateInfo::ToString() const
{
    return records::RecordText("FirmwareUpdateInfo")
        .Add("ModelNumber", ModelNumber)
        .Add("AvailableVersion", AvailableVersion)
        .Add("CurrentVersion", CurrentVersion)
        .Add("DownloadUrl", DownloadUrl)
        .Add("FirmwareType", FirmwareType)
        .Add("Sha256", Sha256)
        .Add("SizeBytes", SizeBytes)
        .Add("ReleaseNotes", ReleaseNotes)
        .Add("RequiresFactoryReset", RequiresFactoryReset)
        .Add("LocalFilePath", LocalFilePath)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const FirmwareUpdateInfo& info)
{
    return out << info.ToString();
}

} // namespace orvik::upgrade
