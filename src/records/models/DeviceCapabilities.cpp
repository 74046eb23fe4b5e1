#include "records/models/DeviceCapabilities.h"

#include <ostream>

#include "records/models/RecordText.h"

namespace orvik::records
{

std::string IOCapability::ToString() const
{
    return RecordText("IOCapability")
        .Add("DigitalInputCount", DigitalInputCount)
        .Add("DigitalOutputCount", DigitalOutputCount)
        .Add("AnalogInputCount", AnalogInputCount)
        .Add("AnalogOutputCount", AnalogOutputCount)
        .Add("TemperatureInputCount", TemperatureInputCount)
        .Add("TotalIOLines", TotalIOLines)
        .Add("Protocol", Protocol)
        .Add("ProtocolTcpPort", ProtocolTcpPort)
        .Add("Config", Config)
        .Finish();
}

std::string SerialCapability::ToString() const
{
    return RecordText("SerialCapability").Add("PortCount", PortCount).Add("Ports", Ports).Finish();
}

std::string SwitchCapability::ToString() const
{
    return RecordText("SwitchCapability").Add("PortCount", PortCount).Finish();
}

std::string FirmwareUpgradeCapability::ToString() const
{
    return RecordText("FirmwareUpgradeCapability").Add("Method", Method).Finish();
}

std::string RebootCapability::ToString() const
{
    return RecordText("RebootCapability").Add("Method", Method).Finish();
}

std::string LocateCapability::ToString() const
{
    return RecordText("LocateCapability").Add("Method", Method).Finish();
}

std::string WebConfigCapability::ToString() const
{
    return RecordText("WebConfigCapability").Add("Port", Port).Finish();
}

std::ostream& operator<<(std::ostream& out, const IOCapability& capability)
{
    return out << capability.ToString();
}

std::ostream& operator<<(std::ostream& out, const SerialCapability& capability)
{
    return out << capability.ToString();
}

std::ostream& operator<<(std::ostream& out, const SwitchCapability& capability)
{
    return out << capability.ToString();
}

std::ostream& operator<<(std::ostream& out, const FirmwareUpgradeCapability& capability)
{
    return out << capability.ToString();
}

std::ostream& operator<<(std::ostream& out, const RebootCapability& capability)
{
    return out << capability.ToString();
}

std::ostream& operator<<(std::ostream& out, const LocateCapability& capability)
{
    return out << capability.ToString();
}

std::ostream& operator<<(std::ostream& out, const WebConfigCapability& capability)
{
    return out << capability.ToString();
}

} // namespace orvik::records
