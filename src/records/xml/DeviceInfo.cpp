#include "records/xml/DeviceInfo.h"

#include <ostream>

#include "records/models/RecordText.h"

namespace orvik::records
{

const std::shared_ptr<const MacTextList>& EmptyMacTextList()
{
    static const std::shared_ptr<const MacTextList> empty = std::make_shared<const MacTextList>();
    return empty;
}

std::string DconConfig::ToString() const
{
    return RecordText("DconConfig")
        .Add("Address", Address)
        .Add("TcpPort", TcpPort)
        .Add("MaxConnections", MaxConnections)
        .Add("MaxConnectionsPerDevice", MaxConnectionsPerDevice)
        .Add("IdleTimeout", IdleTimeout)
        .Add("CounterUpdateDirection", CounterUpdateDirection)
        .Add("Checksum", Checksum)
        .Add("InputActiveState", InputActiveState)
        .Add("OutputActiveState", OutputActiveState)
        .Add("GatewayBaudRate", GatewayBaudRate)
        .Add("GatewayTimeout", GatewayTimeout)
        .Finish();
}

std::string ModbusConfig::ToString() const
{
    return RecordText("ModbusConfig")
        .Add("Address", Address)
        .Add("TcpPort", TcpPort)
        .Add("MaxConnections", MaxConnections)
        .Add("MaxConnectionsPerDevice", MaxConnectionsPerDevice)
        .Add("IdleTimeout", IdleTimeout)
        .Add("ConnectionPolicy", ConnectionPolicy)
        .Add("MessageTimeout", MessageTimeout)
        .Add("BaudRate", BaudRate)
        .Add("CommandTimeout", CommandTimeout)
        .Add("WatchdogEnabled", WatchdogEnabled)
        .Add("WatchdogTimeout", WatchdogTimeout)
        .Add("DataFormat", DataFormat)
        .Finish();
}

std::string IoLinesConfig::ToString() const
{
    return RecordText("IoLinesConfig")
        .Add("PowerOnValues", PowerOnValues)
        .Add("SafeValues", SafeValues)
        .Add("EStopValues", EStopValues)
        .Add("EStopLine", EStopLine)
        .Add("EStopDirection", EStopDirection)
        .Finish();
}

std::string SecurityConfig::ToString() const
{
    return RecordText("SecurityConfig")
        .Add("AdminUserName", AdminUserName)
        .Add("AdminPassword", AdminPassword)
        .Add("AdminMacFilterEnabled", AdminMacFilterEnabled)
        .Add("AdminMacAddresses", AdminMacAddresses)
        .Add("UserName", UserName)
        .Add("UserPassword", UserPassword)
        .Add("UserMacFilterEnabled", UserMacFilterEnabled)
        .Add("UserMacAddresses", UserMacAddresses)
        .Add("Challenge", Challenge)
        .Add("Reset", Reset)
        .Finish();
}

std::string DeviceInfo::ToString() const
{
    return RecordText("DeviceInfo")
        .Add("DeviceModel", DeviceModel)
        .Add("DeviceModelVariant", DeviceModelVariant)
        .Add("FirmwareVersion", FirmwareVersion)
        .Add("FirmwareType", FirmwareType)
        .Add("McuClass", McuClass)
        .Add("McuMetadata", McuMetadata)
        .Add("FirmwareDate", FirmwareDate)
        .Add("MacAddress", MacAddress)
        .Add("UpTime", UpTime)
        .Add("VA", VA)
        .Add("VB", VB)
        .Add("V5", V5)
        .Add("V3V3", V3V3)
        .Add("Tc", Tc)
        .Add("DeviceName", DeviceName)
        .Add("Location", Location)
        .Add("CurrentIPAddress", CurrentIPAddress)
        .Add("IsDhcp", IsDhcp)
        .Add("Subnet", Subnet)
        .Add("GatewayAddress", GatewayAddress)
        .Add("Dns", Dns)
        .Add("WebServerPort", WebServerPort)
        .Add("CheckConnectivity", CheckConnectivity)
        .Add("CurrentProtocolString", CurrentProtocolString)
        .Add("NoOfDigitalOutputLines", NoOfDigitalOutputLines)
        .Add("NoOfDigitalInputLines", NoOfDigitalInputLines)
        .Add("NoOfCurrentConnections", NoOfCurrentConnections)
        .Add("ListOfCurrentConnections", ListOfCurrentConnections)
        .Add("Dcon", Dcon)
        .Add("Modbus", Modbus)
        .Add("IoLines", IoLines)
        .Add("Security", Security)
        .Add("NumberOfPorts", NumberOfPorts)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const DconConfig& config)
{
    return out << config.ToString();
}

std::ostream& operator<<(std::ostream& out, const ModbusConfig& config)
{
    return out << config.ToString();
}

std::ostream& operator<<(std::ostream& out, const IoLinesConfig& config)
{
    return out << config.ToString();
}

std::ostream& operator<<(std::ostream& out, const SecurityConfig& config)
{
    return out << config.ToString();
}

std::ostream& operator<<(std::ostream& out, const DeviceInfo& info)
{
    return out << info.ToString();
}

} // namespace orvik::records
