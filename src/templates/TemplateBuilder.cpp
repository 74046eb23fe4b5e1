#include "templates/TemplateBuilder.h"

#include "records/models/McuClassDetector.h"
#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"
#include "templates/SensorCodeMap.h"

#include <algorithm>
#include <type_traits>
#include <vector>
#include <utility>

namespace orvik::templates
{

namespace
{

using namespace records;

constexpr std::string_view RtdLineTypeName = "rtd";
constexpr std::string_view ThermocoupleLineTypeName = "thermocouple";
constexpr std::string_view RelayLineType = "relay";
constexpr std::string_view ThermocouplePrefix = "tc";
constexpr std::string_view RelayPrefix = "rl";
// The thermocouple codes of the sensor tables; a "TC" line with another code is no thermocouple.
constexpr std::int32_t FirstThermocoupleCode = 14;
constexpr std::int32_t LastThermocoupleCode = 21;

constexpr std::int32_t Rs422PortMode = 1;
constexpr std::string_view Rs422PortModeText = "RS422/485";
constexpr std::string_view Rs232PortModeText = "RS232";

constexpr std::string_view ModbusProtocol = "Modbus";
constexpr std::string_view AsciiProtocol = "ASCII";

constexpr std::int32_t BasicChallenge = 0;
constexpr std::int32_t DigestChallengeCode = 1;
constexpr std::int32_t ResetByEverybody = 0;
constexpr std::int32_t ResetByAdminOnlyCode = 1;

bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text::EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool ProtocolContainsIgnoreAsciiCase(std::string_view text, std::string_view part)
{
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return text::AsciiToUpper(a) == text::AsciiToUpper(b);
           }) != text.end();
}

bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::optional<std::string_view> OptionalView(const std::optional<std::string>& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

bool IsThermocoupleLine(const IOLineMetadata& line)
{
    return line.Name.size() >= ThermocouplePrefix.size() && StartsWithIgnoreAsciiCase(line.Name, ThermocouplePrefix) &&
           line.SensorCode && *line.SensorCode >= FirstThermocoupleCode && *line.SensorCode <= LastThermocoupleCode;
}

std::string TemplateLineType(const IOLineMetadata& line)
{
    if (line.WireType)
        return std::string(RtdLineTypeName);
    if (IsThermocoupleLine(line))
        return std::string(ThermocoupleLineTypeName);
    if (line.LineType == DigitalOutputLineType && TemplateBuilder::IsRelayName(line.Name))
        return std::string(RelayLineType);
    return line.LineType;
}

IoLineTemplateConfig BuildLine(const IOLineMetadata& line, std::int32_t index)
{
    std::string lineType = TemplateLineType(line);
    std::optional<std::string> sensorType;
    if (line.SensorCode)
        sensorType = SensorCodeMap::ToSensorType(*line.SensorCode, lineType);
    return IoLineTemplateConfig{
        .Index = index,
        .Name = line.Name,
        .LineType = std::move(lineType),
        .Enabled = line.Enabled,
        .Unit = line.Unit,
        .SensorType = std::move(sensorType),
        .Wiring = SensorCodeMap::ToWiring(line.WireType),
    };
}

bool IsPasswordSet(const SecretText& password)
{
    const auto& value = password.Reveal();
    return value && !text::IsEmptyOrWhiteSpace(*value);
}

template <typename T> std::optional<T> When(bool present, T value)
{
    return present ? std::optional<T>(std::move(value)) : std::nullopt;
}

// A record made by a function, for constructing in place: the records' members are const, so a
// finished record handed to make_shared or emplace_back would be copied member by member.
template <typename Make> struct InPlace
{
    Make make;
    operator std::invoke_result_t<Make&>() { return make(); }
};
template <typename Make> InPlace(Make) -> InPlace<Make>;

template <typename Make> auto MakeShared(Make make)
{
    return std::make_shared<const std::invoke_result_t<Make&>>(InPlace{std::move(make)});
}

// The elements of one list, all in one block: each pointer handed out shares the block, so a
// list of n records costs two allocations rather than n. Room for every element is made first,
// so no element moves once a pointer to it is out.
template <typename T> class SharedElements
{
public:
    explicit SharedElements(std::size_t count) : block_(std::make_shared<std::vector<T>>())
    {
        block_->reserve(count);
    }

    template <typename Make> std::shared_ptr<const T> Add(Make make)
    {
        const T& added = block_->emplace_back(InPlace{std::move(make)});
        return std::shared_ptr<const T>(block_, &added);
    }

private:
    std::shared_ptr<std::vector<T>> block_;
};

TunnelTemplateConfig TunnelConfig(const PortInfo& port)
{
    return TunnelTemplateConfig{
        .Enabled = TemplateBuilder::IsTunnelEnabled(port.TunnelMode),
        .IsMaster = TemplateBuilder::IsTunnelMaster(port.TunnelMode),
        .RemoteIp = port.RemoteTunnelIp,
        .RemotePort = When(port.RemoteTunnelPort > 0, port.RemoteTunnelPort),
    };
}

SerialPortTemplateSection SerialSection(const PortInfo& port, std::shared_ptr<const TunnelTemplateConfig> tunnel)
{
    return SerialPortTemplateSection{
        .Index = port.PortIndex,
        .PortMode = std::string(TemplateBuilder::PortModeText(port.PortMode)),
        .OverrideAppSettings = port.OverrideAppSettings,
        .BaudRate = port.BaudRate,
        .DataBits = port.DataBits,
        .Parity = ToText(port.Parity),
        .StopBits = ToText(port.StopBits),
        .FlowControl = ToText(port.FlowControl),
        .Duplex = ToText(port.DuplexMode),
        .Protocol = ToText(port.NetworkProtocol),
        .TcpPort = port.NetworkPortNumber,
        .IdleTimeout = port.ConnectionIdleTimeout,
        .FifoEnabled = port.FifoEnabled,
        .Tunneling = std::move(tunnel),
    };
}

} // namespace

std::shared_ptr<const DeviceTemplate> TemplateBuilder::FromDeviceInfo(const DeviceInfo& info, const PortInfoList* ports,
                                                                      DeviceFamily family,
                                                                      const TemplateExportOptions* options,
                                                                      const LineInfo* lines, UtcClock utcNow)
{
    const TemplateExportOptions defaults;
    const TemplateExportOptions& chosen = options ? *options : defaults;
    std::shared_ptr<const TemplateStringList> compatibleModels;
    if (info.DeviceModel)
        compatibleModels = std::make_shared<const TemplateStringList>(TemplateStringList{info.DeviceModel});
    return MakeShared([&] { return DeviceTemplate{
        .Identity = chosen.IncludeDeviceIdentity ? BuildIdentitySection(info) : nullptr,
        .Network = chosen.IncludeNetwork ? BuildNetworkSection(info) : nullptr,
        .Device = BuildDeviceSection(info),
        .Security = chosen.IncludeSecurity ? BuildSecuritySection(info) : nullptr,
        .Io = family == DeviceFamily::KR ? BuildIoSection(info, lines) : nullptr,
        .SerialPorts = family == DeviceFamily::TL ? BuildSerialSection(ports) : nullptr,
        .Version = CurrentTemplateVersion,
        .Family = std::string(ToText(family)),
        .CompatibleModels = std::move(compatibleModels),
        .Description = std::nullopt,
        .CreatedAt = utcNow(),
    }; });
}

std::shared_ptr<const DeviceIdentitySection> TemplateBuilder::BuildIdentitySection(const DeviceInfo& info)
{
    std::optional<std::string> variant = info.DeviceModelVariant;
    if (!variant || variant->empty())
    {
        const auto suffix = McuClassDetector::TryExtractVariantSuffix(OptionalView(info.DeviceModel));
        variant = suffix ? std::optional<std::string>(*suffix) : std::nullopt;
    }
    return MakeShared([&] { return DeviceIdentitySection{
        .Mac = info.MacAddress,
        .Ip = info.CurrentIPAddress,
        .Model = info.DeviceModel,
        .ModelVariant = std::move(variant),
        .FirmwareVersion = info.FirmwareVersion,
        .FirmwareType = info.FirmwareType,
        .FirmwareDate = info.FirmwareDate,
    }; });
}

std::shared_ptr<const NetworkTemplateSection> TemplateBuilder::BuildNetworkSection(const DeviceInfo& info)
{
    // A template never carries the device's own address, and on DHCP the addresses the device
    // holds are the server's, not settings.
    const bool statically = !info.IsDhcp;
    return MakeShared([&] { return NetworkTemplateSection{
        .Dhcp = info.IsDhcp,
        .StaticIp = std::nullopt,
        .Subnet = statically ? info.Subnet : std::nullopt,
        .Gateway = statically ? info.GatewayAddress : std::nullopt,
        .Dns = statically ? info.Dns : std::nullopt,
        .WebPort = When(info.WebServerPort > 0, info.WebServerPort),
        .Upnp = std::nullopt,
    }; });
}

std::shared_ptr<const IoTemplateSection> TemplateBuilder::BuildIoSection(const DeviceInfo& info, const LineInfo* lines)
{
    if (!info.Dcon && !info.IoLines && !info.CurrentProtocolString && !lines)
        return nullptr;
    const DconConfig dcon = info.Dcon.value_or(DconConfig{});
    const ModbusConfig modbus = info.Modbus.value_or(ModbusConfig{});
    const IoLinesConfig defaults = info.IoLines.value_or(IoLinesConfig{});
    const bool hasDcon = info.Dcon.has_value();
    const bool hasModbus = info.Modbus.has_value();
    const bool hasDefaults = info.IoLines.has_value();

    std::shared_ptr<const IoLineTemplateList> templateLines;
    if (lines && lines->Lines && !lines->Lines->empty())
    {
        const IOLineList& deviceLines = *lines->Lines;
        auto built = std::make_shared<IoLineTemplateList>();
        built->reserve(deviceLines.size());
        SharedElements<IoLineTemplateConfig> elements(deviceLines.size());
        for (std::size_t i = 0; i < deviceLines.size(); ++i)
            built->push_back(elements.Add([&] { return BuildLine(deviceLines[i], static_cast<std::int32_t>(i)); }));
        templateLines = std::move(built);
    }
    return MakeShared([&] { return IoTemplateSection{
        .Protocol = InferIoProtocol(OptionalView(info.CurrentProtocolString)),
        .DconAddress = When(hasDcon, dcon.Address),
        .DconTcpPort = When(hasDcon, dcon.TcpPort),
        .MaxConnections = When(hasDcon, dcon.MaxConnections),
        .MaxConnectionsPerDevice = When(hasDcon, dcon.MaxConnectionsPerDevice),
        .IdleTimeout = When(hasDcon, dcon.IdleTimeout),
        .CounterUpdate = When(hasDcon, dcon.CounterUpdateDirection),
        .Checksum = When(hasDcon, dcon.Checksum),
        .ModbusTcpPort = When(hasModbus, modbus.TcpPort),
        .ModbusSlaveId = When(hasModbus, modbus.Address),
        .ModbusIdleTimeout = When(hasModbus, modbus.IdleTimeout),
        .GatewayBaudRate = When(hasDcon, dcon.GatewayBaudRate),
        .CommandTimeout = When(hasDcon, dcon.GatewayTimeout),
        .PowerOnValues = hasDefaults ? defaults.PowerOnValues : std::nullopt,
        .SafeValues = hasDefaults ? defaults.SafeValues : std::nullopt,
        .EStopValues = hasDefaults ? defaults.EStopValues : std::nullopt,
        .EStopLine = hasDefaults ? defaults.EStopLine : std::nullopt,
        .EStopDirection = hasDefaults ? defaults.EStopDirection : std::nullopt,
        .Lines = std::move(templateLines),
    }; });
}

std::shared_ptr<const SerialPortTemplateList> TemplateBuilder::BuildSerialSection(const PortInfoList* ports)
{
    if (!ports || ports->empty())
        return nullptr;
    auto sections = std::make_shared<SerialPortTemplateList>();
    sections->reserve(ports->size());
    SharedElements<SerialPortTemplateSection> elements(ports->size());
    SharedElements<TunnelTemplateConfig> tunnels(ports->size());
    for (const PortInfo& port : *ports)
    {
        std::shared_ptr<const TunnelTemplateConfig> tunnel = tunnels.Add([&] { return TunnelConfig(port); });
        sections->push_back(elements.Add([&] { return SerialSection(port, std::move(tunnel)); }));
    }
    return sections;
}

std::shared_ptr<const TunnelTemplateConfig> TemplateBuilder::BuildTunnelConfig(const PortInfo& port)
{
    return MakeShared([&] { return TunnelConfig(port); });
}

std::shared_ptr<const SecurityTemplateSection> TemplateBuilder::BuildSecuritySection(const DeviceInfo& info)
{
    if (!info.Security)
        return nullptr;
    const SecurityConfig& security = *info.Security;
    std::optional<std::string> adminMac;
    if (security.AdminMacAddresses && !security.AdminMacAddresses->empty())
    {
        std::string joined;
        for (const std::string& part : *security.AdminMacAddresses)
            joined += part;
        adminMac = std::move(joined);
    }
    std::shared_ptr<const TemplateStringList> userMacs;
    if (security.UserMacAddresses && !security.UserMacAddresses->empty())
    {
        userMacs = std::make_shared<const TemplateStringList>(security.UserMacAddresses->begin(),
                                                              security.UserMacAddresses->end());
    }
    std::optional<std::string> authentication;
    if (security.Challenge == BasicChallenge)
        authentication = "Basic";
    else if (security.Challenge == DigestChallengeCode)
        authentication = "Digest";
    std::optional<std::string> resetProtection;
    if (security.Reset == ResetByEverybody)
        resetProtection = "Everybody";
    else if (security.Reset == ResetByAdminOnlyCode)
        resetProtection = "AdminOnly";
    // The passwords stay behind: only whether each is set leaves the device's record.
    return MakeShared([&] { return SecurityTemplateSection{
        .AdminUsername = security.AdminUserName,
        .AdminPassword = std::nullopt,
        .UserUsername = security.UserName,
        .UserPassword = std::nullopt,
        .AdminPasswordSet = IsPasswordSet(security.AdminPassword),
        .UserPasswordSet = IsPasswordSet(security.UserPassword),
        .AdminMacFilterEnabled = When(security.AdminMacFilterEnabled, true),
        .AdminMacAddress = std::move(adminMac),
        .UserMacFilterEnabled = When(security.UserMacFilterEnabled, true),
        .UserMacAddresses = std::move(userMacs),
        .Authentication = std::move(authentication),
        .ResetProtection = std::move(resetProtection),
    }; });
}

std::shared_ptr<const DeviceTemplateSection> TemplateBuilder::BuildDeviceSection(const DeviceInfo& info)
{
    return MakeShared([&] { return DeviceTemplateSection{
        .Name = info.DeviceName,
        .Location = info.Location,
        .CheckConnectivity = info.CheckConnectivity,
    }; });
}

bool TemplateBuilder::IsRelayName(std::optional<std::string_view> name)
{
    if (!name)
        return false;
    const std::string_view trimmed = text::TrimWhiteSpace(*name);
    if (trimmed.size() < RelayPrefix.size() + 1 || !StartsWithIgnoreAsciiCase(trimmed, RelayPrefix))
        return false;
    std::string_view rest = trimmed.substr(RelayPrefix.size());
    while (const std::size_t blank = text::LeadingWhiteSpaceLength(rest))
        rest.remove_prefix(blank);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), IsAsciiDigit);
}

std::optional<std::string> TemplateBuilder::InferIoProtocol(std::optional<std::string_view> protocolText)
{
    if (!protocolText || text::IsEmptyOrWhiteSpace(*protocolText))
        return std::nullopt;
    if (ProtocolContainsIgnoreAsciiCase(*protocolText, ModbusProtocol))
        return std::string(ModbusProtocol);
    if (ProtocolContainsIgnoreAsciiCase(*protocolText, AsciiProtocol))
        return std::string(AsciiProtocol);
    return std::nullopt;
}

std::string_view TemplateBuilder::PortModeText(std::int32_t portMode) noexcept
{
    return portMode == Rs422PortMode ? Rs422PortModeText : Rs232PortModeText;
}

bool TemplateBuilder::IsTunnelEnabled(TunnellingMode mode) noexcept
{
    return mode == TunnellingMode::MasterOn || mode == TunnellingMode::SlaveOn;
}

bool TemplateBuilder::IsTunnelMaster(TunnellingMode mode) noexcept
{
    const auto code = static_cast<std::int32_t>(mode);
    return code >= static_cast<std::int32_t>(TunnellingMode::Off) &&
           code <= static_cast<std::int32_t>(TunnellingMode::MasterDisconnected);
}

} // namespace orvik::templates
