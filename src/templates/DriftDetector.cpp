#include "templates/DriftDetector.h"

#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"
#include "templates/SensorCodeMap.h"
#include "templates/TemplateBuilder.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace orvik::templates
{

namespace
{

using namespace records;
using Text = std::optional<std::string_view>;

constexpr std::string_view NetworkSection = "network";
constexpr std::string_view IoSection = "io";
constexpr std::string_view DeviceSection = "device";
constexpr std::string_view SecuritySection = "security";

constexpr std::int32_t DigestChallenge = 1;
constexpr std::int32_t ResetByAdminOnly = 1;

// Room per recorded setting in a report's text buffer: the longest keys ("serial.16.overrideAppSettings")
// and two short values.
constexpr std::size_t TextBytesPerSetting = 48;

// A value's text as compared, made on the spot without allocating: a view of a text that outlives
// the comparison, or the decimal digits of a number held here. A temporary of it lives until its
// comparison is recorded.
class ValueText
{
public:
    ValueText() noexcept = default;
    ValueText(std::string_view text) noexcept : borrowed_(text), present_(true) {}
    explicit ValueText(std::int64_t number) noexcept : present_(true)
    {
        size_ = static_cast<std::uint8_t>(std::to_chars(digits_, digits_ + sizeof digits_, number).ptr - digits_);
    }

    operator Text() const noexcept
    {
        if (!present_)
            return std::nullopt;
        return size_ ? std::string_view(digits_, size_) : borrowed_;
    }

private:
    std::string_view borrowed_;
    char digits_[20];
    std::uint8_t size_ = 0;
    bool present_ = false;
};

// The texts values are compared as: booleans the way the template's JSON reader and the
// device's records would print them, numbers in decimal, enums by member name.
Text BoolText(std::optional<bool> value)
{
    if (!value)
        return std::nullopt;
    return std::string_view(*value ? "True" : "False");
}

ValueText NumberText(std::optional<std::int32_t> value)
{
    return value ? ValueText(std::int64_t{*value}) : ValueText();
}

template <NamedEnum E> ValueText EnumText(E value)
{
    const std::string_view name = ToName(value);
    return name.empty() ? ValueText(static_cast<std::int64_t>(value)) : ValueText(name);
}

Text View(const std::optional<std::string>& text)
{
    return text ? Text(*text) : std::nullopt;
}

// A device value from a sub-record that may be absent.
template <typename Record, typename Read> auto From(const std::optional<Record>& record, Read&& read)
{
    return record ? read(*record) : decltype(read(*record))();
}

// A null value reads as the empty text: both normalise to "".
[[gnu::noinline]] std::string_view NormalizedText(std::string_view value)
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

// Whether two texts hold the same bytes, without a call to the library's memcmp for the short
// texts most settings have.
[[gnu::always_inline]] inline bool SameBytes(std::string_view a, std::string_view b) noexcept
{
    const std::size_t size = a.size();
    if (size != b.size())
        return false;
    if (size > 16)
        return a == b;
    for (std::size_t i = 0; i < size; ++i)
    {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// Records one compared setting, its texts copied into the list it lands in. Made part of each
// comparison, so the values are handed over in registers rather than through the stack.
[[gnu::always_inline]] inline void RecordSetting(std::string_view section, std::string_view key, Text templateValue,
                                                 Text actualValue, DriftItemList& matches, DriftItemList& differences)
{
    if (!templateValue)
        return;
    // Texts that are the same bytes normalise alike; most compared settings are such.
    const std::string_view actual = actualValue.value_or(std::string_view());
    const bool same = (actualValue && SameBytes(*templateValue, actual)) ||
                      text::EqualsIgnoreAsciiCase(NormalizedText(*templateValue), NormalizedText(actual));
    (same ? matches : differences).Append(section, key, *templateValue, actualValue);
}

struct Comparison
{
    DriftReport report;

    void Field(std::string_view section, std::string_view key, Text templateValue, Text actualValue)
    {
        RecordSetting(section, key, templateValue, actualValue, report.Matches, report.Differences);
    }

    // Numbers and flags are compared as values: equal values print alike, and no two other texts
    // they print as normalise alike (a decimal number is no flag word; a missing value reads as "").
    void Number(std::string_view section, std::string_view key, std::optional<std::int32_t> templateValue,
                std::optional<std::int32_t> actualValue)
    {
        if (!templateValue)
            return;
        const ValueText digits(std::int64_t{*templateValue});
        const Text wanted = digits;
        if (actualValue == templateValue)
            report.Matches.Append(section, key, *wanted, wanted);
        else
            report.Differences.Append(section, key, *wanted, NumberText(actualValue));
    }

    void Flag(std::string_view section, std::string_view key, std::optional<bool> templateValue,
              std::optional<bool> actualValue)
    {
        if (!templateValue)
            return;
        const Text wanted = BoolText(templateValue);
        (actualValue == templateValue ? report.Matches : report.Differences)
            .Append(section, key, *wanted, BoolText(actualValue));
    }
};

void CompareNetworkSection(Comparison& run, const NetworkTemplateSection& network, const DeviceInfo& info)
{
    run.Flag(NetworkSection, "dhcp", network.Dhcp, info.IsDhcp);
    run.Field(NetworkSection, "subnet", View(network.Subnet), View(info.Subnet));
    run.Field(NetworkSection, "gateway", View(network.Gateway), View(info.GatewayAddress));
    run.Field(NetworkSection, "dns", View(network.Dns), View(info.Dns));
    run.Number(NetworkSection, "webPort", network.WebPort, info.WebServerPort);
}

void CompareDconFields(Comparison& run, const IoTemplateSection& io, const DeviceInfo& info)
{
    const auto dcon = [&](std::int32_t DconConfig::*member) {
        return From(info.Dcon, [&](const DconConfig& c) { return std::optional<std::int32_t>(c.*member); });
    };
    run.Number(IoSection, "dconAddress", io.DconAddress, dcon(&DconConfig::Address));
    run.Number(IoSection, "dconTcpPort", io.DconTcpPort, dcon(&DconConfig::TcpPort));
    run.Number(IoSection, "maxConnections", io.MaxConnections, dcon(&DconConfig::MaxConnections));
    run.Number(IoSection, "checksum", io.Checksum, dcon(&DconConfig::Checksum));
    run.Number(IoSection, "counterUpdate", io.CounterUpdate, dcon(&DconConfig::CounterUpdateDirection));
    run.Number(IoSection, "gatewayBaudRate", io.GatewayBaudRate, dcon(&DconConfig::GatewayBaudRate));
    run.Number(IoSection, "commandTimeout", io.CommandTimeout, dcon(&DconConfig::GatewayTimeout));
}

void CompareModbusFields(Comparison& run, const IoTemplateSection& io, const DeviceInfo& info)
{
    const auto modbus = [&](std::int32_t ModbusConfig::*member) {
        return From(info.Modbus, [&](const ModbusConfig& c) { return std::optional<std::int32_t>(c.*member); });
    };
    run.Number(IoSection, "modbusTcpPort", io.ModbusTcpPort, modbus(&ModbusConfig::TcpPort));
    run.Number(IoSection, "modbusSlaveId", io.ModbusSlaveId, modbus(&ModbusConfig::Address));
    run.Number(IoSection, "modbusIdleTimeout", io.ModbusIdleTimeout, modbus(&ModbusConfig::IdleTimeout));
}

void CompareIoLineValues(Comparison& run, const IoTemplateSection& io, const DeviceInfo& info)
{
    const auto defaults = [&](std::optional<std::string> IoLinesConfig::*member) {
        return From(info.IoLines, [&](const IoLinesConfig& c) { return View(c.*member); });
    };
    run.Field(IoSection, "powerOnValues", View(io.PowerOnValues), defaults(&IoLinesConfig::PowerOnValues));
    run.Field(IoSection, "safeValues", View(io.SafeValues), defaults(&IoLinesConfig::SafeValues));
    run.Field(IoSection, "eStopValues", View(io.EStopValues), defaults(&IoLinesConfig::EStopValues));
}

void CompareIoLines(Comparison& run, const IoLineTemplateList& templateLines, const IOLineList& deviceLines)
{
    for (std::size_t i = 0; i < templateLines.size(); ++i)
    {
        const IoLineTemplateConfig& line = *templateLines[i];
        const IOLineMetadata* device = i < deviceLines.size() ? &deviceLines[i] : nullptr;
        const std::string section = "io.lines[" + std::to_string(i) + "]";
        run.Field(section, "name", View(line.Name), device ? Text(device->Name) : std::nullopt);
        run.Flag(section, "enabled", line.Enabled, device ? std::optional<bool>(device->Enabled) : std::nullopt);
        // The two made texts live until the end of their comparison.
        run.Field(section, "sensorType", View(line.SensorType),
                  View(DriftDetector::InferSensorType(device, View(line.LineType))));
        run.Field(section, "wiring", View(line.Wiring),
                  View(device ? SensorCodeMap::ToWiring(device->WireType) : std::nullopt));
    }
}

void CompareIoSection(Comparison& run, const IoTemplateSection& io, const DeviceInfo& info, const LineInfo* lines)
{
    run.Field(IoSection, "protocol", View(io.Protocol),
              View(DriftDetector::InferIoProtocol(View(info.CurrentProtocolString))));
    CompareDconFields(run, io, info);
    CompareModbusFields(run, io, info);
    CompareIoLineValues(run, io, info);
    if (io.Lines && !io.Lines->empty() && lines)
        CompareIoLines(run, *io.Lines, lines->Lines ? *lines->Lines : IOLineList{});
}

void CompareSerialCommsFields(Comparison& run, std::string_view section, const SerialPortTemplateSection& port,
                              const PortInfo* device)
{
    const auto value = [&](auto read) { return device ? read(*device) : ValueText(); };
    run.Field(section, "portMode", View(port.PortMode),
              value([](const PortInfo& p) { return ValueText(TemplateBuilder::PortModeText(p.PortMode)); }));
    const auto number = [&](std::int32_t PortInfo::*member) {
        return device ? std::optional<std::int32_t>(device->*member) : std::nullopt;
    };
    run.Number(section, "baudRate", port.BaudRate, number(&PortInfo::BaudRate));
    run.Number(section, "dataBits", port.DataBits, number(&PortInfo::DataBits));
    run.Field(section, "parity", View(port.Parity), value([](const PortInfo& p) { return EnumText(p.Parity); }));
    run.Field(section, "stopBits", View(port.StopBits), value([](const PortInfo& p) { return EnumText(p.StopBits); }));
    run.Field(section, "flowControl", View(port.FlowControl),
              value([](const PortInfo& p) { return EnumText(p.FlowControl); }));
    run.Field(section, "duplex", View(port.Duplex), value([](const PortInfo& p) { return EnumText(p.DuplexMode); }));
}

void CompareSerialNetworkFields(Comparison& run, std::string_view section, const SerialPortTemplateSection& port,
                                const PortInfo* device)
{
    run.Field(section, "protocol", View(port.Protocol), device ? EnumText(device->NetworkProtocol) : ValueText());
    const auto number = [&](std::int32_t PortInfo::*member) {
        return device ? std::optional<std::int32_t>(device->*member) : std::nullopt;
    };
    const auto flag = [&](bool PortInfo::*member) {
        return device ? std::optional<bool>(device->*member) : std::nullopt;
    };
    run.Number(section, "tcpPort", port.TcpPort, number(&PortInfo::NetworkPortNumber));
    run.Number(section, "idleTimeout", port.IdleTimeout, number(&PortInfo::ConnectionIdleTimeout));
    run.Flag(section, "fifoEnabled", port.FifoEnabled, flag(&PortInfo::FifoEnabled));
    run.Flag(section, "overrideAppSettings", port.OverrideAppSettings, flag(&PortInfo::OverrideAppSettings));
}

void CompareSerialTunneling(Comparison& run, std::string_view section, const TunnelTemplateConfig& tunnel,
                            const PortInfo* device)
{
    const auto flag = [&](bool (*read)(TunnellingMode)) {
        return device ? std::optional<bool>(read(device->TunnelMode)) : std::nullopt;
    };
    run.Flag(section, "tunneling.enabled", tunnel.Enabled, flag(&TemplateBuilder::IsTunnelEnabled));
    run.Flag(section, "tunneling.isMaster", tunnel.IsMaster, flag(&TemplateBuilder::IsTunnelMaster));
}

void CompareSerialPort(Comparison& run, const SerialPortTemplateSection& port, const PortInfoList& devicePorts)
{
    const auto found = std::find_if(devicePorts.begin(), devicePorts.end(),
                                    [&](const PortInfo& p) { return p.PortIndex == port.Index; });
    const PortInfo* device = found == devicePorts.end() ? nullptr : &*found;
    // "serial." and the index, made without allocating.
    constexpr std::string_view prefix = "serial.";
    char buffer[prefix.size() + 11];
    prefix.copy(buffer, prefix.size());
    const char* end = std::to_chars(buffer + prefix.size(), buffer + sizeof buffer, port.Index).ptr;
    const std::string_view section(buffer, static_cast<std::size_t>(end - buffer));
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
    run.Field(DeviceSection, "name", View(device.Name), View(info.DeviceName));
    run.Field(DeviceSection, "location", View(device.Location), View(info.Location));
    run.Flag(DeviceSection, "checkConnectivity", device.CheckConnectivity, info.CheckConnectivity);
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
    const std::string wantedText = DriftDetector::SortAndJoinMacs(std::move(wanted));
    const std::string reportedText = DriftDetector::SortAndJoinMacs(std::move(reported));
    run.Field(SecuritySection, "userMacAddresses", Text(wantedText), Text(reportedText));
}

void CompareSecurityAuthAndReset(Comparison& run, const SecurityTemplateSection& security, const DeviceInfo& info)
{
    run.Field(SecuritySection, "authentication", View(security.Authentication),
              From(info.Security, [](const SecurityConfig& c) {
                  return Text(c.Challenge == DigestChallenge ? "Digest" : "Basic");
              }));
    run.Field(SecuritySection, "resetProtection", View(security.ResetProtection),
              From(info.Security, [](const SecurityConfig& c) {
                  return Text(c.Reset == ResetByAdminOnly ? "AdminOnly" : "Everybody");
              }));
}

void CompareSecuritySection(Comparison& run, const SecurityTemplateSection& security, const DeviceInfo& info)
{
    run.Field(SecuritySection, "adminUsername", View(security.AdminUsername),
              From(info.Security, [](const SecurityConfig& c) { return View(c.AdminUserName); }));
    run.Field(SecuritySection, "userUsername", View(security.UserUsername),
              From(info.Security, [](const SecurityConfig& c) { return View(c.UserName); }));
    run.Flag(SecuritySection, "adminMacFilterEnabled", security.AdminMacFilterEnabled,
             From(info.Security, [](const SecurityConfig& c) { return std::optional<bool>(c.AdminMacFilterEnabled); }));
    run.Flag(SecuritySection, "userMacFilterEnabled", security.UserMacFilterEnabled,
             From(info.Security, [](const SecurityConfig& c) { return std::optional<bool>(c.UserMacFilterEnabled); }));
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
    run.report.Matches.reserve(settings, settings * TextBytesPerSetting);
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

void DriftDetector::CompareField(std::string_view section, std::string_view key, Text templateValue,
                                 Text actualValue, DriftItemList& matches, DriftItemList& differences)
{
    RecordSetting(section, key, templateValue, actualValue, matches, differences);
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
