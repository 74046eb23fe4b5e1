#include "records/xml/PortInfo.h"

#include <ostream>

#include "records/models/RecordText.h"

namespace orvik::records
{

std::string PortInfo::ToString() const
{
    return RecordText("PortInfo")
        .Add("PortIndex", PortIndex)
        .Add("BaudRate", BaudRate)
        .Add("DataBits", DataBits)
        .Add("Parity", Parity)
        .Add("StopBits", StopBits)
        .Add("FlowControl", FlowControl)
        .Add("DuplexMode", DuplexMode)
        .Add("NetworkProtocol", NetworkProtocol)
        .Add("NetworkPortNumber", NetworkPortNumber)
        .Add("ConnectionIdleTimeout", ConnectionIdleTimeout)
        .Add("TunnelMode", TunnelMode)
        .Add("ConnectedIp", ConnectedIp)
        .Add("TunnelDeviceIp", TunnelDeviceIp)
        .Add("IsConnected", IsConnected)
        .Add("PortMode", PortMode)
        .Add("OverrideAppSettings", OverrideAppSettings)
        .Add("FifoEnabled", FifoEnabled)
        .Add("RemoteTunnelIp", RemoteTunnelIp)
        .Add("RemoteTunnelPort", RemoteTunnelPort)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const PortInfo& port)
{
    return out << port.ToString();
}

} // namespace orvik::records
