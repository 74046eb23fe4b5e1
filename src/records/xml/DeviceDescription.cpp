#include "records/xml/DeviceDescription.h"

#include <ostream>

#include "records/models/RecordText.h"

namespace orvik::records
{

std::string DeviceDescription::ToString() const
{
    return RecordText("DeviceDescription")
        .Add("IconUrl", IconUrl)
        .Add("DeviceName", DeviceName)
        .Add("MacAddress", MacAddress)
        .Add("Manufacturer", Manufacturer)
        .Add("ModelNumber", ModelNumber)
        .Add("Model", Model)
        .Add("UniqueDeviceName", UniqueDeviceName)
        .Add("DeviceUrl", DeviceUrl)
        .Add("FirmwareVersion", FirmwareVersion)
        .Add("FirmwareType", FirmwareType)
        .Add("McuClass", McuClass)
        .Add("McuMetadata", McuMetadata)
        .Add("HardwareId", HardwareId)
        .Add("NoOfPorts", NoOfPorts)
        .Add("StaticIPAddress", StaticIPAddress)
        .Add("NetworkMask", NetworkMask)
        .Add("GatewayAddress", GatewayAddress)
        .Add("IsDhcp", IsDhcp)
        .Add("NoOfIOLines", NoOfIOLines)
        .Add("NoOfDigitalInputLines", NoOfDigitalInputLines)
        .Add("NoOfDigitalOutputLines", NoOfDigitalOutputLines)
        .Add("CurrentNetworkIOProtocol", CurrentNetworkIOProtocol)
        .Add("CurrentNetworkIOProtocolTcpPort", CurrentNetworkIOProtocolTcpPort)
        .Add("UpgradeLink", UpgradeLink)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const DeviceDescription& description)
{
    return out << description.ToString();
}

} // namespace orvik::records
