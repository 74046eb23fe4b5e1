#include "records/models/QuorvexDevice.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "records/models/EnumTable.h"

namespace orvik::records
{

namespace
{

constexpr std::int32_t DefaultWebPort = 80;
// The device's network I/O protocol code for Modbus TCP; every other code is the ASCII protocol.
constexpr std::int32_t ModbusTcpProtocolCode = 2;

template <typename T> void TakeIfSet(std::optional<T>& member, const std::optional<T>& value)
{
    if (value)
        member = value;
}

} // namespace

DeviceFamily QuorvexDevice::DetectFamily(std::optional<std::string_view> modelNumber)
{
    if (!modelNumber || modelNumber->size() < 2)
        return DeviceFamily::KR;
    // The family names are the model prefixes.
    return TryParseName<DeviceFamily>(modelNumber->substr(0, 2), true).value_or(DeviceFamily::KR);
}

std::optional<std::int32_t> QuorvexDevice::WebPortOfUrl(std::string_view url)
{
    if (url.empty())
        return std::nullopt;
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed)
        return std::nullopt;
    // An empty port ("http://host:/") means the scheme's default, as no port does.
    if (parsed->has_port() && !parsed->port().empty())
    {
        // Boost.URL takes any digits as a port; a port beyond 16 bits makes the address unusable.
        const std::string_view digits = parsed->port();
        std::uint32_t port = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
            return std::nullopt;
        return static_cast<std::int32_t>(port);
    }
    switch (parsed->scheme_id())
    {
    case boost::urls::scheme::http:
        return 80;
    case boost::urls::scheme::https:
        return 443;
    default:
        return std::nullopt;
    }
}

void QuorvexDevice::ApplyDescription(const DeviceDescription& description)
{
    std::lock_guard lock(mutex_);
    QuorvexDeviceSnapshot& v = values_;

    TakeIfSet(v.MacAddress, description.MacAddress);
    TakeIfSet(v.ModelNumber, description.ModelNumber);
    TakeIfSet(v.Model, description.Model);
    TakeIfSet(v.Manufacturer, description.Manufacturer);
    TakeIfSet(v.DeviceName, description.DeviceName);
    TakeIfSet(v.UniqueDeviceName, description.UniqueDeviceName);
    TakeIfSet(v.HardwareId, description.HardwareId);
    TakeIfSet(v.FirmwareVersion, description.FirmwareVersion);
    TakeIfSet(v.FirmwareType, description.FirmwareType);

    // A page that cannot tell the class must not forget one learnt before.
    if (description.McuClass != records::McuClass::Unknown)
        v.McuClass = description.McuClass;

    TakeIfSet(v.McuMetadata, description.McuMetadata);
    TakeIfSet(v.StaticIPAddress, description.StaticIPAddress);
    TakeIfSet(v.NetworkMask, description.NetworkMask);
    TakeIfSet(v.GatewayAddress, description.GatewayAddress);
    v.IsDhcp = description.IsDhcp;
    TakeIfSet(v.IconUrl, description.IconUrl);
    TakeIfSet(v.DeviceUrl, description.DeviceUrl);
    TakeIfSet(v.UpgradeLink, description.UpgradeLink);

    if (v.DeviceUrl)
    {
        const std::optional<std::int32_t> port = WebPortOfUrl(*v.DeviceUrl);
        if (port && *port > 0 && *port != DefaultWebPort)
            v.WebPort = *port;
    }

    v.Family = DetectFamily(v.ModelNumber);
    const DeviceFamily family = v.Family;
    DeviceCapabilities& capabilities = v.Capabilities;

    if (family == DeviceFamily::KR || family == DeviceFamily::QX || description.NoOfIOLines > 0 ||
        description.NoOfDigitalInputLines > 0 || description.NoOfDigitalOutputLines > 0)
    {
        IOCapability io;
        io.DigitalInputCount = description.NoOfDigitalInputLines;
        io.DigitalOutputCount = description.NoOfDigitalOutputLines;
        io.TotalIOLines = description.NoOfIOLines;
        io.Protocol = description.CurrentNetworkIOProtocol == ModbusTcpProtocolCode ? IoProtocol::ModbusTcp
                                                                                    : IoProtocol::AsciiTcp;
        io.ProtocolTcpPort = description.CurrentNetworkIOProtocolTcpPort;
        capabilities.IO = std::make_shared<const IOCapability>(std::move(io));
    }
    if (description.NoOfPorts > 0 && family == DeviceFamily::TL)
    {
        SerialCapability serial;
        serial.PortCount = description.NoOfPorts;
        capabilities.Serial = std::make_shared<const SerialCapability>(std::move(serial));
    }
    if (family == DeviceFamily::NX)
        capabilities.Switch = std::make_shared<const SwitchCapability>();
    if (family == DeviceFamily::KR || family == DeviceFamily::TL)
    {
        capabilities.FirmwareUpgrade = std::make_shared<const FirmwareUpgradeCapability>();
        capabilities.Reboot = std::make_shared<const RebootCapability>();
        capabilities.Locate = std::make_shared<const LocateCapability>();
    }
    capabilities.WebConfig = std::make_shared<const WebConfigCapability>(WebConfigCapability{.Port = v.WebPort});
}

void QuorvexDevice::ApplyLineInfo(const records::LineInfo& lineInfo)
{
    auto stored = std::make_shared<const records::LineInfo>(lineInfo);
    std::lock_guard lock(mutex_);
    values_.LineInfo = std::move(stored);
    const auto& current = values_.Capabilities.IO;
    if (!current)
        return;
    IOCapability refreshed = *current;
    if (lineInfo.DigitalInputCount > 0)
        refreshed.DigitalInputCount = lineInfo.DigitalInputCount;
    if (lineInfo.DigitalOutputCount > 0)
        refreshed.DigitalOutputCount = lineInfo.DigitalOutputCount;
    refreshed.AnalogInputCount = lineInfo.AnalogInputCount;
    refreshed.AnalogOutputCount = lineInfo.AnalogOutputCount;
    values_.Capabilities.IO = std::make_shared<const IOCapability>(std::move(refreshed));
}

} // namespace orvik::records
