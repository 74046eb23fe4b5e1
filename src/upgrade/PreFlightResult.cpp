#include "upgrade/PreFlightResult.h"

#include "records/models/RecordText.h"

#include <ostream>

namespace orvik::upgrade {

std::string PreFlightResult::ToString() const
{
    // The image has no text form of its own; its type name stands for it.
    return records::RecordText("PreFlightResult")
        .Add("Firmware", Firmware ? std::string_view("FirmwareFile") : std::string_view())
        .Add("Compatibility", Compatibility)
        .Add("Warnings", Warnings)
        .Add("LocalIp", LocalIp.to_string())
        .Add("SubnetMask", SubnetMask.to_string())
        .Add("DeviceMac", DeviceMac)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const PreFlightResult& result)
{
    return out << result.ToString();
}

} // namespace orvik::upgrade
