#include "templates/DriftDetector.h"

#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"
#include "templates/SensorCodeMap.h"
#include "templates/TemplateBuilder.h"

#include <algorithm>
#include <utility>

namespace orvik::templates
{

namespace
{

using namespace records;
using Text = std::optional<std::string>;

constexpr std::string_view NetworkSection = "network";
constexpr std::string_view IoSection = "io";
constexpr std::string_view DeviceSection = "device";
constexpr std::string_view SecuritySection = "security";

constexpr std::int32_t DigestChallenge = 1;
constexpr std::int32_t ResetByAdminOnly = 1;

// The texts values are compared as: booleans the way the template's JSON reader and the
// device's records would print them, numbers in decimal.
Text BoolText(std::optional<bool> value)
{
    if (!value)
        return std::nullopt;
    return std::string(*value ? "True" : "False");
}

Text NumberText(std::optional<std::int32_t> value)
{
    if (!value)
        return std::nullopt;
    return std::to_string(*value);
}

std::optional<std::string_view> View(const Text& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// A device value from a sub-record that may be absent.
template <typename Record, typename Read> Text From(const std::optional<Record>& record, Read&& read)
{
    if (!record)
        return std::nullopt;
    return read(*record);
}

// A null value reads as the empty text: both normalise to "".
std::string_view NormalizedText(std::string_view value)
{
    // Most values start and end in a visible ASCII character and have nothing to trim.
    const auto visible = [](char c) { return c > ' ' && c < '\x7f'; };
    const std::string_view trimmed = !value.empty() && visible(value.front()) && visible(value.back())
                                         ? value
                                         : text::TrimWhiteSpace(value);
    if (text::EqualsIgnoreAsciiCase(trimmed, "true") || text::EqualsIgnoreAsciiCase(trimmed, "dhcp"))
        return "1";
    if (text::EqualsIgnoreAsciiCase(trimmed, "false") || text::EqualsIgnoreAsciiCase(trimmed, "static"))
        return "0";
    return trimmed;
}

// Records one compared setting; both values are taken over, not copied.
void RecordSetting(std::string_view section, std::string_view key, Text&& templateValue, Text&& actualValue,
                   DriftItemList& matches, DriftItemList& differences)
{
    if (!templateValue)
        return;
    const bool same = text::EqualsIgnoreAsciiCase(
        NormalizedText(*templateValue), NormalizedText(actualValue ? std::string_view(*actualValue) : ""));
    // Both values move on into the item: a diff makes one item per setting.
    (same ? matches : differences)
        .push_back(DriftItem{std::string(section), DriftKey(section, key), std::move(*templateValue),
                             std::move(actualValue)});
}

struct Comparison
{
    DriftReport report;

    // By value: the many values made on the spot for a comparison move on into its item.
    void Field(std::string_view section, std::string_view key, Text templateValue, Text actualValue)
    {
        RecordSetting(section, key, std::move(templateValue), std::move(actualValue), report.Matches,
                      report.Differences);
    }
};

void CompareNetworkSection(Comparison& run, const NetworkTemplateSection& network, const DeviceInfo& info)
{
    run.Field(NetworkSection, "dhcp", BoolText(network.Dhcp), BoolText(info.IsDhcp));
    run.Field(NetworkSection, "subnet", network.Subnet, info.Subnet);
    run.Field(NetworkSection, "gateway", network.Gateway, info.GatewayAddress);
    run.Field(NetworkSection, "dns", network.Dns, info.Dns);
    run.Field(NetworkSection, "webPort", NumberText(network.WebPort), NumberText(info.WebServerPort));
}

void CompareDconFields(Comparison& run, const IoTemplateSection& io, const DeviceInfo& info)
{
    const auto dcon = [&](std::int32_t DconConfig::*member) {
        return From(info.Dcon, [&](const DconConfig& c) { return NumberText(c.*member); });
    };
    run.Field(IoSection, "dconAddress", NumberText(io.DconAddress), dcon(&DconConfig::Address));
    run.Field(IoSection, "dconTcpPort", NumberText(io.DconTcpPort), dcon(&DconConfig::TcpPort));
    run.Field(IoSection, "maxConnections", NumberText(io.MaxConnections), dcon(&DconConfig::MaxConnections));
    run.Field(IoSection, "checksum", NumberText(io.Checksum), dcon(&DconConfig::Checksum));
    run.Field(IoSection, "counterUpdate", NumberText(io.CounterUpdate), dcon(&DconConfig::CounterUpdateDirection));
    run.Field(IoSection, "gatewayBaudRate", NumberText(io.GatewayBaudRate), dcon(&DconConfig::GatewayBaudRate));
    run.Field(IoSection, "commandTimeout", NumberText(io.CommandTimeout), dcon(&DconConfig::GatewayTimeout));
}

void CompareModbusFields(Comparison& run, const IoTemplateSection& io, const DeviceInfo& info)
{
    const auto modbus = [&](std::int32_t ModbusConfig::*member) {
        return From(info.Modbus, [&](const ModbusConfig& c) { return NumberText(c.*member); });
    };
    run.Field(IoSection, "modbusTcpPort", NumberText(io.ModbusTcpPort), modbus(&ModbusConfig::TcpPort));
    run.Field(IoSection, "modbusSlaveId", NumberText(io.ModbusSlaveId), modbus(&ModbusConfig::Address));
    run.Field(IoSection, "modbusIdleTimeout", NumberText(io.ModbusIdleTimeout), modbus(&ModbusConfig::IdleTimeout));
}

void CompareIoLineValues(Comparison& run, const IoTemplateSection& io, const DeviceInfo& info)
{
    const auto defaults = [&](std::optional<std::string> IoLinesConfig::*member) {
        return From(info.IoLines, [&](const IoLinesConfig& c) { return c.*member; });
    };
    run.Field(IoSection, "powerOnValues", io.PowerOnValues, defaults(&IoLinesConfig::PowerOnValues));
    run.Field(IoSection, "safeValues", io.SafeValues, defaults(&IoLinesConfig::SafeValues));
    run.Field(IoSection, "eStopValues", io.EStopValues, defaults(&IoLinesConfig::EStopValues));
}

void CompareIoLines(Comparison& run, const IoLineTemplateList& templateLines, const IOLineList& deviceLines)
{
    for (std::size_t i = 0; i < templateLines.size(); ++i)
    {
        const IoLineTemplateConfig& line = *templateLines[i];
        const IOLineMetadata* device = i < deviceLines.size() ? &deviceLines[i] : nullptr;
        const std::string section = "io.lines[" + std::to_string(i) + "]";
        run.Field(section, "name", line.Name, device ? Text(device->Name) : std::nullopt);
        run.Field(section, "enabled", BoolText(line.Enabled),
                  device ? BoolText(device->Enabled) : std::nullopt);
        run.Field(section, "sensorType", line.SensorType, DriftDetector::InferSensorType(device, View(line.LineType)));
        run.Field(section, "wiring", line.Wiring,
                  device ? SensorCodeMap::ToWiring(device->WireType) : std::nullopt);
    }
}

void CompareIoSection(Comparison& run, const IoTemplateSection& io, const DeviceInfo& info, const LineInfo* lines)
{
    run.Field(IoSection, "protocol", io.Protocol, DriftDetector::InferIoProtocol(View(info.CurrentProtocolString)));
    CompareDconFields(run, io, info);
    CompareModbusFields(run, io, info);
    CompareIoLineValues(run, io, info);
    if (io.Lines && !io.Lines->empty() && lines)
        CompareIoLines(run, *io.Lines, lines->Lines ? *lines->Lines : IOLineList{});
}

void CompareSerialCommsFields(Comparison& run, const std::string& section, const SerialPortTemplateSection& port,
                              const PortInfo* device)
{
    const auto value = [&](auto read) -> Text { return device ? Text(read(*device)) : std::nullopt; };
    run.Field(section, "portMode", port.PortMode, value([](const PortInfo& p) {
                  return TemplateBuilder::PortModeText(p.PortMode);
              }));
    run.Field(section, "baudRate", NumberText(port.BaudRate),
              value([](const PortInfo& p) { return std::to_string(p.BaudRate); }));
    run.Field(section, "dataBits", NumberText(port.DataBits),
              value([](const PortInfo& p) { return std::to_string(p.DataBits); }));
    run.Field(section, "parity", port.Parity, value([](const PortInfo& p) { return ToText(p.Parity); }));
    run.Field(section, "stopBits", port.StopBits, value([](const PortInfo& p) { return ToText(p.StopBits); }));
    run.Field(section, "flowControl", port.FlowControl,
              value([](const PortInfo& p) { return ToText(p.FlowControl); }));
    run.Field(section, "duplex", port.Duplex, value([](const PortInfo& p) { return ToText(p.DuplexMode); }));
}

void CompareSerialNetworkFields(Comparison& run, const std::string& section, const SerialPortTemplateSection& port,
                                const PortInfo* device)
{
    const auto value = [&](auto read) -> Text { return device ? Text(read(*device)) : std::nullopt; };
    run.Field(section, "protocol", port.Protocol, value([](const PortInfo& p) { return ToText(p.NetworkProtocol); }));
    run.Field(section, "tcpPort", NumberText(port.TcpPort),
              value([](const PortInfo& p) { return std::to_string(p.NetworkPortNumber); }));
    run.Field(section, "idleTimeout", NumberText(port.IdleTimeout),
              value([](const PortInfo& p) { return std::to_string(p.ConnectionIdleTimeout); }));
    run.Field(section, "fifoEnabled", BoolText(port.FifoEnabled),
              device ? BoolText(device->FifoEnabled) : std::nullopt);
    run.Field(section, "overrideAppSettings", BoolText(port.OverrideAppSettings),
              device ? BoolText(device->OverrideAppSettings) : std::nullopt);
}

void CompareSerialTunneling(Comparison& run, const std::string& section, const TunnelTemplateConfig& tunnel,
                            const PortInfo* device)
{
    run.Field(section, "tunneling.enabled", BoolText(tunnel.Enabled),
              device ? BoolText(TemplateBuilder::IsTunnelEnabled(device->TunnelMode)) : std::nullopt);
    run.Field(section, "tunneling.isMaster", BoolText(tunnel.IsMaster),
              device ? BoolText(TemplateBuilder::IsTunnelMaster(device->TunnelMode)) : std::nullopt);
}

void CompareSerialPort(Comparison& run, const SerialPortTemplateSection& port, const PortInfoList& devicePorts)
{
    const auto found = std::find_if(devicePorts.begin(), devicePorts.end(),
                                    [&](const PortInfo& p) { return p.PortIndex == port.Index; });
    const PortInfo* device = found == devicePorts.end() ? nullptr : &*found;
    const std::string section = "serial." + std::to_string(port.Index);
    CompareSerialCommsFields(run, section, port, device);
    CompareSerialNetworkFields(run, section, port, device);
    if (port.Tunneling)
        CompareSerialTunneling(run, section, *port.Tunneling, device);
}

void CompareSerialPorts(Comparison& run, const SerialPortTemplateList& ports, const PortInfoList& devicePorts)
{
    for (const auto& port : ports)
        CompareSerialPort(run, *port, devicePorts);
}

void CompareDeviceSection(Comparison& run, const DeviceTemplateSection& device, const DeviceInfo& info)
{
    run.Field(DeviceSection, "name", device.Name, info.DeviceName);
    run.Field(DeviceSection, "location", device.Location, info.Location);
    run.Field(DeviceSection, "checkConnectivity", BoolText(device.CheckConnectivity),
              BoolText(info.CheckConnectivity));
}

void CompareSecurityMacAddresses(Comparison& run, const SecurityTemplateSection& security, const DeviceInfo& info)
{
    if (!security.UserMacAddresses || security.UserMacAddresses->empty())
        return;
    std::vector<std::string> wanted;
    wanted.reserve(security.UserMacAddresses->size());
    for (const auto& mac : *security.UserMacAddresses)
        wanted.push_back(mac.value_or(std::string()));
    std::vector<std::string> reported;
    if (info.Security && info.Security->UserMacAddresses)
        reported.assign(info.Security->UserMacAddresses->begin(), info.Security->UserMacAddresses->end());
    run.Field(SecuritySection, "userMacAddresses", DriftDetector::SortAndJoinMacs(std::move(wanted)),
              DriftDetector::SortAndJoinMacs(std::move(reported)));
}

void CompareSecurityAuthAndReset(Comparison& run, const SecurityTemplateSection& security, const DeviceInfo& info)
{
    run.Field(SecuritySection, "authentication", security.Authentication, From(info.Security, [](const SecurityConfig& c) {
                  return Text(c.Challenge == DigestChallenge ? "Digest" : "Basic");
              }));
    run.Field(SecuritySection, "resetProtection", security.ResetProtection,
              From(info.Security, [](const SecurityConfig& c) {
                  return Text(c.Reset == ResetByAdminOnly ? "AdminOnly" : "Everybody");
              }));
}

void CompareSecuritySection(Comparison& run, const SecurityTemplateSection& security, const DeviceInfo& info)
{
    run.Field(SecuritySection, "adminUsername", security.AdminUsername,
              From(info.Security, [](const SecurityConfig& c) { return c.AdminUserName; }));
    run.Field(SecuritySection, "userUsername", security.UserUsername,
              From(info.Security, [](const SecurityConfig& c) { return c.UserName; }));
    run.Field(SecuritySection, "adminMacFilterEnabled", BoolText(security.AdminMacFilterEnabled),
              From(info.Security, [](const SecurityConfig& c) { return BoolText(c.AdminMacFilterEnabled); }));
    run.Field(SecuritySection, "userMacFilterEnabled", BoolText(security.UserMacFilterEnabled),
              From(info.Security, [](const SecurityConfig& c) { return BoolText(c.UserMacFilterEnabled); }));
    CompareSecurityMacAddresses(run, security, info);
    CompareSecurityAuthAndReset(run, security, info);
}

// ASCII case folded first, so "aa:…" and "AA:…" sort side by side; the ordinal tie-break makes
// the order total, so equal sets give equal texts.
bool MacOrder(const std::string& a, const std::string& b)
{
    const text::AsciiCaseInsensitiveLess folded;
    if (folded(a, b))
        return true;
    if (folded(b, a))
        return false;
    return a < b;
}

} // namespace

DriftReport DriftDetector::Compare(const DeviceTemplate& deviceTemplate, const DeviceInfo& info,
                                   const PortInfoList* ports, const LineInfo* lines)
{
    RequireNoNullElements(deviceTemplate);
    Comparison run;
    // Room for every setting the template can hold, so the list is not regrown on the way.
    std::size_t settings = 40;
    if (deviceTemplate.Io && deviceTemplate.Io->Lines)
        settings += 4 * deviceTemplate.Io->Lines->size();
    if (deviceTemplate.SerialPorts)
        settings += 14 * deviceTemplate.SerialPorts->size();
    run.report.Matches.reserve(settings);
    if (deviceTemplate.Network)
        CompareNetworkSection(run, *deviceTemplate.Network, info);
    if (deviceTemplate.Io)
        CompareIoSection(run, *deviceTemplate.Io, info, lines);
    if (deviceTemplate.SerialPorts && !deviceTemplate.SerialPorts->empty() && ports)
        CompareSerialPorts(run, *deviceTemplate.SerialPorts, *ports);
    if (deviceTemplate.Device)
        CompareDeviceSection(run, *deviceTemplate.Device, info);
    if (deviceTemplate.Security)
        CompareSecuritySection(run, *deviceTemplate.Security, info);
    return std::move(run.report);
}

void DriftDetector::CompareField(std::string_view section, std::string_view key, const Text& templateValue,
                                 const Text& actualValue, DriftItemList& matches, DriftItemList& differences)
{
    if (templateValue)
        RecordSetting(section, key, Text(templateValue), Text(actualValue), matches, differences);
}

std::string DriftDetector::Normalize(std::optional<std::string_view> value)
{
    return std::string(NormalizedView(value));
}

std::string_view DriftDetector::NormalizedView(std::optional<std::string_view> value)
{
    return value ? NormalizedText(*value) : std::string_view();
}

std::optional<std::string> DriftDetector::InferSensorType(const IOLineMetadata* deviceLine,
                                                          std::optional<std::string_view> templateLineType)
{
    if (!deviceLine || !deviceLine->SensorCode)
        return std::nullopt;
    const std::string_view lineType = templateLineType ? *templateLineType : std::string_view(deviceLine->LineType);
    return SensorCodeMap::ToSensorType(*deviceLine->SensorCode, lineType);
}

std::optional<std::string> DriftDetector::InferIoProtocol(std::optional<std::string_view> protocolText)
{
    return TemplateBuilder::InferIoProtocol(protocolText);
}

std::string DriftDetector::SortAndJoinMacs(std::vector<std::string> macs)
{
    std::sort(macs.begin(), macs.end(), MacOrder);
    std::string joined;
    for (std::size_t i = 0; i < macs.size(); ++i)
    {
        if (i > 0)
            joined += ',';
        joined += macs[i];
    }
    return joined;
}

void DriftDetector::RequireNoNullElements(const DeviceTemplate& deviceTemplate)
{
    const auto holdsNull = [](const auto& list) {
        return list && std::any_of(list->begin(), list->end(), [](const auto& element) { return !element; });
    };
    if (deviceTemplate.Io && holdsNull(deviceTemplate.Io->Lines))
        throw runtime::InvalidDataError("Template io.lines holds a null element");
    if (holdsNull(deviceTemplate.SerialPorts))
        throw runtime::InvalidDataError("Template serialPorts holds a null element");
}

} // namespace orvik::templates
