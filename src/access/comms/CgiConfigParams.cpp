#include "access/comms/CgiConfigParams.h"

#include <ostream>

#include "records/models/RecordText.h"
#include "service/json/IpAddressJson.h"

namespace orvik::access
{

namespace
{

using records::RecordText;

std::string FlagText(bool value)
{
    return value ? "True" : "False";
}

std::string FlagText(const std::optional<bool>& value)
{
    return value ? FlagText(*value) : std::string();
}

std::string AddressText(const std::optional<boost::asio::ip::address>& address)
{
    return address ? json::IpAddressText(*address) : std::string();
}

// Order-dependent, so records that differ only in which member holds a value differ in hash.
class HashBuilder
{
public:
    template <typename T> HashBuilder& Add(const T& value)
    {
        Mix(std::hash<T>{}(value));
        return *this;
    }

    template <typename T> HashBuilder& Add(const std::optional<T>& value)
    {
        Mix(value.has_value());
        if (value)
            Mix(std::hash<T>{}(*value));
        return *this;
    }

    HashBuilder& Add(const records::SecretText& secret) { return Add(secret.Reveal()); }

    HashBuilder& Add(const boost::asio::ip::address& address) { return Add(json::IpAddressText(address)); }

    HashBuilder& Add(const std::optional<boost::asio::ip::address>& address)
    {
        Mix(address.has_value());
        if (address)
            Add(*address);
        return *this;
    }

    std::size_t Value() const { return value_; }

private:
    void Mix(std::size_t part) { value_ ^= part + 0x9e3779b97f4a7c15ULL + (value_ << 6) + (value_ >> 2); }

    std::size_t value_ = 0;
};

} // namespace

bool SecurityConfigParams::AnySet() const
{
    return AdminUserName || AdminPassword.HasValue() || UserName || Password.HasValue() || AdminMacEnabled ||
           AdminMacAddress || UserMacListEnabled || Authentication || Reset;
}

std::string SecurityConfigParams::ToString() const
{
    return RecordText("SecurityConfigParams")
        .Add("AdminUserName", AdminUserName)
        .Add("AdminPassword", AdminPassword)
        .Add("UserName", UserName)
        .Add("Password", Password)
        .Add("AdminMacEnabled", FlagText(AdminMacEnabled))
        .Add("AdminMacAddress", AdminMacAddress)
        .Add("UserMacListEnabled", FlagText(UserMacListEnabled))
        .Add("Authentication", Authentication)
        .Add("Reset", Reset)
        .Finish();
}

std::string WebPortConfigParams::ToString() const
{
    return RecordText("WebPortConfigParams").Add("WebPort", WebPort).Add("Upnp", FlagText(Upnp)).Finish();
}

std::string SerialPortConfigParams::ToString() const
{
    return RecordText("SerialPortConfigParams")
        .Add("Port", Port)
        .Add("PortMode", PortMode)
        .Add("OverrideAppSettings", FlagText(OverrideAppSettings))
        .Add("BaudRate", BaudRate)
        .Add("DataBits", DataBits)
        .Add("Parity", Parity)
        .Add("StopBits", StopBits)
        .Add("FlowControl", FlowControl)
        .Add("Duplex", Duplex)
        .Add("Protocol", Protocol)
        .Add("TcpPort", TcpPort)
        .Add("Timeout", Timeout)
        .Add("FifoEnabled", FlagText(FifoEnabled))
        .Add("Tunneling", Tunneling)
        .Add("TunnelRelay", TunnelRelay)
        .Add("RemoteTunnelIp", AddressText(RemoteTunnelIp))
        .Add("RemoteTunnelPort", RemoteTunnelPort)
        .Finish();
}

std::string IoProtocolConfigParams::ToString() const
{
    return RecordText("IoProtocolConfigParams")
        .Add("Protocol", Protocol)
        .Add("ModbusTcpPort", ModbusTcpPort)
        .Add("MaxConnections", MaxConnections)
        .Add("ModbusIdle", ModbusIdle)
        .Add("ModbusSlaveId", ModbusSlaveId)
        .Add("DconAddress", DconAddress)
        .Add("DconTcpPort", DconTcpPort)
        .Add("DconIdle", DconIdle)
        .Add("CounterUpdate", CounterUpdate)
        .Add("CounterMode", CounterMode)
        .Add("Checksum", Checksum)
        .Add("BaudRate", BaudRate)
        .Add("CommandTimeout", CommandTimeout)
        .Add("ModbusDataFormat", ModbusDataFormat)
        .Add("ModbusWatchdogEnabled", ModbusWatchdogEnabled)
        .Add("ModbusWatchdogTimeout", ModbusWatchdogTimeout)
        .Finish();
}

std::string IoLineCgiParam::ToString() const
{
    return RecordText("IoLineCgiParam")
        .Add("Index", Index)
        .Add("Description", Description)
        .Add("AEn", AEn)
        .Add("Fsr", Fsr)
        .Add("RtdConnType", RtdConnType)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const SecurityConfigParams& params)
{
    return out << params.ToString();
}

std::ostream& operator<<(std::ostream& out, const WebPortConfigParams& params)
{
    return out << params.ToString();
}

std::ostream& operator<<(std::ostream& out, const SerialPortConfigParams& params)
{
    return out << params.ToString();
}

std::ostream& operator<<(std::ostream& out, const IoProtocolConfigParams& params)
{
    return out << params.ToString();
}

std::ostream& operator<<(std::ostream& out, const IoLineCgiParam& params)
{
    return out << params.ToString();
}

std::size_t HashValue(const SecurityConfigParams& p)
{
    return HashBuilder()
        .Add(p.AdminUserName)
        .Add(p.AdminPassword)
        .Add(p.UserName)
        .Add(p.Password)
        .Add(p.AdminMacEnabled)
        .Add(p.AdminMacAddress)
        .Add(p.UserMacListEnabled)
        .Add(p.Authentication)
        .Add(p.Reset)
        .Value();
}

std::size_t HashValue(const WebPortConfigParams& p)
{
    return HashBuilder().Add(p.WebPort).Add(p.Upnp).Value();
}

std::size_t HashValue(const SerialPortConfigParams& p)
{
    return HashBuilder()
        .Add(p.Port)
        .Add(p.PortMode)
        .Add(p.OverrideAppSettings)
        .Add(p.BaudRate)
        .Add(p.DataBits)
        .Add(p.Parity)
        .Add(p.StopBits)
        .Add(p.FlowControl)
        .Add(p.Duplex)
        .Add(p.Protocol)
        .Add(p.TcpPort)
        .Add(p.Timeout)
        .Add(p.FifoEnabled)
        .Add(p.Tunneling)
        .Add(p.TunnelRelay)
        .Add(p.RemoteTunnelIp)
        .Add(p.RemoteTunnelPort)
        .Value();
}

std::size_t HashValue(const IoProtocolConfigParams& p)
{
    return HashBuilder()
        .Add(p.Protocol)
        .Add(p.ModbusTcpPort)
        .Add(p.MaxConnections)
        .Add(p.ModbusIdle)
        .Add(p.ModbusSlaveId)
        .Add(p.DconAddress)
        .Add(p.DconTcpPort)
        .Add(p.DconIdle)
        .Add(p.CounterUpdate)
        .Add(p.CounterMode)
        .Add(p.Checksum)
        .Add(p.BaudRate)
        .Add(p.CommandTimeout)
        .Add(p.ModbusDataFormat)
        .Add(p.ModbusWatchdogEnabled)
        .Add(p.ModbusWatchdogTimeout)
        .Value();
}

std::size_t HashValue(const IoLineCgiParam& p)
{
    return HashBuilder().Add(p.Index).Add(p.Description).Add(p.AEn).Add(p.Fsr).Add(p.RtdConnType).Value();
}

} // namespace orvik::access
