#include "access/comms/XmlEndpointClient.h"

#include <exception>
#include <utility>

#include "access/comms/FwtElementParser.h"
#include "access/comms/HttpStatusError.h"
#include "access/network/HttpBodyLimits.h"
#include "access/network/INetworkProvider.h"
#include "access/network/Url.h"
#include "records/xml/PageValues.h"
#include "records/xml/XmlPage.h"
#include "service/json/IpAddressJson.h"
#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"

namespace orvik::access
{

namespace asio = boost::asio;
using records::XmlElement;
using records::XmlPage;

namespace
{

// ---- reading a page -----------------------------------------------------------------------------

using AddressPortEvent = logging::LogEvent<std::string, std::int32_t>;
using PortPageEvent = logging::LogEvent<std::int32_t, std::string, std::int32_t>;

// Defined on first use and shared by every instance.
const AddressPortEvent& LogDescriptionFetchFailed()
{
    static const AddressPortEvent event{logging::LogLevel::Debug, "LogDescriptionFetchFailed",
                                        "Failed to retrieve description.xml from {IP}:{Port}"};
    return event;
}

const AddressPortEvent& LogDevInfoFetchFailed()
{
    static const AddressPortEvent event{logging::LogLevel::Debug, "LogDevInfoFetchFailed",
                                        "Failed to retrieve devinfo.xml from {IP}:{Port}"};
    return event;
}

const AddressPortEvent& LogLineInfoFetchFailed()
{
    static const AddressPortEvent event{logging::LogLevel::Debug, "LogLineInfoFetchFailed",
                                        "Failed to retrieve lineinfo.xml from {IP}:{Port}"};
    return event;
}

const PortPageEvent& LogPortInfoFetchFailed()
{
    static const PortPageEvent event{logging::LogLevel::Debug, "LogPortInfoFetchFailed",
                                     "Failed to retrieve port info p{PortIndex} from {IP}:{Port}"};
    return event;
}

// Which failures travel back to a caller whose token has been cancelled by the time the failure
// arrives. Every other failure is the device's and becomes null.
enum class CancellationRule
{
    CancellationFailuresOnly, // the description read, which health checks and port probes use
    AnyFailure,
};

bool IsEndpointCancellationFailure(const std::exception_ptr& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const runtime::OperationCanceledError&)
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool BelongsToCaller(const std::exception_ptr& failure, const runtime::CancellationToken& token,
                     CancellationRule rule)
{
    if (!token.IsCancellationRequested())
        return false;
    return rule == CancellationRule::AnyFailure || IsEndpointCancellationFailure(failure);
}

std::uint16_t UrlPort(std::int32_t port)
{
    if (port < 0 || port > 65535)
        throw runtime::ArgumentError("Invalid URI: Invalid port specified.");
    return static_cast<std::uint16_t>(port);
}

// One GET of the page, its status checked and its body loaded as XML. Throws on every failure.
asio::awaitable<XmlPage> LoadPageAsync(INetworkProvider& network, std::chrono::milliseconds timeout,
                                       const asio::ip::address& address, std::int32_t port, std::string path,
                                       runtime::CancellationToken token)
{
    const std::string url = url::MakeHttpUrl(address, UrlPort(port), path).buffer();
    const HttpResponse response =
        co_await network.GetAsync(url, timeout, token, HttpBodyLimits::DeviceXmlPage);
    if (response.StatusCode < 200 || response.StatusCode > 299)
        throw HttpStatusError(response.StatusCode, response.ReasonPhrase);
    // Loading is the last step the caller may still call off.
    token.ThrowIfCancellationRequested();
    co_return XmlPage::Load(response.Body);
}

// ---- the parsers' conversions ------------------------------------------------------------------

constexpr std::string_view LineElementName = "line";

// The line types with the container that holds their lines, in the order of LineInfo::Lines.
struct LineGroup
{
    std::string_view Container;
    std::string_view LineType;
};

constexpr LineGroup LineGroups[] = {
    {"digitalinputs", records::DigitalInputLineType},
    {"digitaloutputs", records::DigitalOutputLineType},
    {"analoginputs", records::AnalogInputLineType},
    {"analogoutputs", records::AnalogOutputLineType},
};

std::int32_t Integer(const XmlPage& page, std::initializer_list<std::string_view> names)
{
    return records::ParsePageInteger(page.GetElementAny(names));
}

bool PageFlag(const XmlPage& page, std::initializer_list<std::string_view> names)
{
    return records::ParsePageFlag(page.GetElementAny(names));
}

template <class Enum> Enum Enumeration(const XmlPage& page, std::initializer_list<std::string_view> names)
{
    // Codes that name no member are kept as they are.
    return static_cast<Enum>(Integer(page, names));
}

// "digitalInput" and 3 give "DigitalI 3": the type's first letter upper-cased, "Input" and
// "Output" shortened to their first letter.
std::string GeneratedLineName(std::string_view lineType, std::int32_t index)
{
    std::string name(lineType);
    if (!name.empty())
        name[0] = text::AsciiToUpper(name[0]);
    for (const auto& [word, initial] : {std::pair<std::string_view, std::string_view>{"Input", "I"},
                                        std::pair<std::string_view, std::string_view>{"Output", "O"}})
    {
        for (std::size_t at = name.find(word); at != std::string::npos; at = name.find(word, at + initial.size()))
            name.replace(at, word.size(), initial);
    }
    name += ' ';
    name += std::to_string(index);
    return name;
}

std::vector<XmlElement> LineElements(const XmlPage& page, std::string_view container)
{
    std::vector<XmlElement> lines;
    const std::optional<XmlElement> group = page.FindElement(container);
    if (!group)
        return lines;
    for (XmlElement& child : group->ChildElements())
    {
        if (text::EqualsIgnoreAsciiCase(child.LocalName(), LineElementName))
            lines.push_back(child);
    }
    return lines;
}

std::optional<std::string> FirstAttribute(const XmlElement& element, std::string_view first, std::string_view second)
{
    if (auto value = element.Attribute(first))
        return value;
    return element.Attribute(second);
}

} // namespace

// ---- construction and reads ---------------------------------------------------------------------

XmlEndpointClient::XmlEndpointClient(std::shared_ptr<INetworkProvider> network, const logging::LoggerFactory& loggers)
    : XmlEndpointClient(std::move(network), loggers, RequestTimeout)
{
}

XmlEndpointClient::XmlEndpointClient(std::shared_ptr<INetworkProvider> network, const logging::LoggerFactory& loggers,
                                     std::chrono::milliseconds requestTimeout)
    : network_(std::move(network)), logger_(loggers.CreateLogger(std::string(LogCategory))),
      requestTimeout_(requestTimeout)
{
}

asio::awaitable<std::optional<records::DeviceDescription>>
XmlEndpointClient::GetDescriptionAsync(asio::ip::address address, std::int32_t port,
                                       runtime::CancellationToken token) const
{
    std::exception_ptr failure;
    try
    {
        const XmlPage page = co_await LoadPageAsync(*network_, requestTimeout_, address, port, "/description.xml", token);
        co_return ParseDescription(page);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (BelongsToCaller(failure, token, CancellationRule::CancellationFailuresOnly))
        std::rethrow_exception(failure);
    LogDescriptionFetchFailed()(logger_, failure, json::IpAddressText(address), port);
    co_return std::nullopt;
}

asio::awaitable<std::optional<records::DeviceInfo>>
XmlEndpointClient::GetDeviceInfoAsync(asio::ip::address address, std::int32_t port,
                                      runtime::CancellationToken token) const
{
    std::exception_ptr failure;
    try
    {
        const XmlPage page = co_await LoadPageAsync(*network_, requestTimeout_, address, port, "/devinfo.xml", token);
        co_return ParseDeviceInfo(page);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (BelongsToCaller(failure, token, CancellationRule::AnyFailure))
        std::rethrow_exception(failure);
    LogDevInfoFetchFailed()(logger_, failure, json::IpAddressText(address), port);
    co_return std::nullopt;
}

asio::awaitable<std::optional<records::LineInfo>>
XmlEndpointClient::GetLineInfoAsync(asio::ip::address address, std::int32_t port,
                                    runtime::CancellationToken token) const
{
    std::exception_ptr failure;
    try
    {
        const XmlPage page = co_await LoadPageAsync(*network_, requestTimeout_, address, port, "/lineinfo.xml", token);
        co_return ParseLineInfo(page);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (BelongsToCaller(failure, token, CancellationRule::AnyFailure))
        std::rethrow_exception(failure);
    LogLineInfoFetchFailed()(logger_, failure, json::IpAddressText(address), port);
    co_return std::nullopt;
}

asio::awaitable<std::optional<records::PortInfo>>
XmlEndpointClient::GetPortInfoAsync(asio::ip::address address, std::int32_t port, std::int32_t portNumber,
                                    runtime::CancellationToken token) const
{
    std::exception_ptr failure;
    try
    {
        const XmlPage page = co_await LoadPageAsync(*network_, requestTimeout_, address, port,
                                                    "/p" + std::to_string(portNumber), token);
        co_return ParsePortInfo(page, portNumber);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (BelongsToCaller(failure, token, CancellationRule::AnyFailure))
        std::rethrow_exception(failure);
    LogPortInfoFetchFailed()(logger_, failure, portNumber, json::IpAddressText(address), port);
    co_return std::nullopt;
}

// ---- lookups ------------------------------------------------------------------------------------

std::optional<std::string> XmlEndpointClient::GetElement(const XmlPage& page, std::string_view name)
{
    return page.GetElement(name);
}

std::optional<std::string> XmlEndpointClient::GetElementAny(const XmlPage& page,
                                                            std::initializer_list<std::string_view> names)
{
    return page.GetElementAny(names);
}

std::optional<std::string> XmlEndpointClient::FormatMacAddress(std::optional<std::string_view> text)
{
    return records::FormatMacAddress(text);
}

std::optional<std::string> XmlEndpointClient::CleanDeviceUrl(std::optional<std::string_view> text)
{
    return records::CleanDeviceUrl(text);
}

// ---- description.xml ----------------------------------------------------------------------------

records::DeviceDescription XmlEndpointClient::ParseDescription(const XmlPage& page)
{
    // "software" names the version only on pages without "fwver"; an empty "fwver" still wins.
    std::optional<std::string> firmwareVersion = page.GetElementAny({"fwver", "software"});
    const std::optional<std::string> dhcp = page.GetElement("dhcp");
    FwtElement fwt = FwtElementParser::Parse(page);

    records::DeviceDescription description;
    description.IconUrl = page.GetElement("url");
    description.DeviceName = page.GetElement("friendlyname");
    description.MacAddress = records::FormatMacAddress(page.GetElement("serialnumber"));
    description.Manufacturer = page.GetElement("manufacturer");
    description.ModelNumber = page.GetElement("modelnumber");
    description.Model = page.GetElement("modelname");
    description.UniqueDeviceName = page.GetElement("udn");
    description.DeviceUrl = records::CleanDeviceUrl(page.GetElement("presentationurl"));
    description.FirmwareVersion = std::move(firmwareVersion);
    description.FirmwareType = std::move(fwt.FirmwareType);
    description.McuClass = fwt.McuClass;
    description.McuMetadata = std::move(fwt.McuMetadata);
    description.HardwareId = page.GetElement("x_hardwareid");
    description.NoOfPorts = page.GetInteger("noofports");
    description.StaticIPAddress = page.GetElement("sip");
    description.NetworkMask = page.GetElement("ipmask");
    description.GatewayAddress = page.GetElement("gateway");
    // This page writes DHCP as exactly "1"; the information page writes the word.
    description.IsDhcp = dhcp == "1";
    description.NoOfIOLines = page.GetInteger("noofiolines");
    description.NoOfDigitalInputLines = page.GetInteger("noofdigitalinputlines");
    description.NoOfDigitalOutputLines = page.GetInteger("noofdigitaloutputlines");
    description.CurrentNetworkIOProtocol = page.GetInteger("currentnetworkioprotocol");
    description.CurrentNetworkIOProtocolTcpPort = page.GetInteger("currentnetworkioprotocoltcpport");
    description.UpgradeLink = page.GetElement("upg");
    return description;
}

// ---- devinfo.xml --------------------------------------------------------------------------------

records::DeviceInfo XmlEndpointClient::ParseDeviceInfo(const XmlPage& page)
{
    const std::optional<std::string> dhcp = page.GetElement("dhcp");
    const bool checkConnectivity = page.GetFlag("chkconn");

    records::DconConfig dcon;
    dcon.Address = page.GetInteger("dadd");
    dcon.TcpPort = page.GetInteger("dtcpport");
    dcon.MaxConnections = page.GetInteger("dmaxc");
    dcon.MaxConnectionsPerDevice = page.GetInteger("dmaxcd");
    dcon.IdleTimeout = page.GetInteger("didle");
    dcon.CounterUpdateDirection = page.GetInteger("dcu");
    dcon.Checksum = page.GetInteger("dco");
    dcon.GatewayBaudRate = page.GetInteger("dbaud");
    dcon.GatewayTimeout = page.GetInteger("dcmdto");

    records::ModbusConfig modbus;
    modbus.Address = page.GetInteger("madd");
    modbus.TcpPort = page.GetInteger("mtcpport");
    modbus.MaxConnections = page.GetInteger("mmaxc");
    modbus.MaxConnectionsPerDevice = page.GetInteger("mmaxcd");
    modbus.IdleTimeout = page.GetInteger("midle");
    modbus.ConnectionPolicy = page.GetInteger("mcpol");
    modbus.MessageTimeout = page.GetInteger("mmsgto");
    modbus.BaudRate = page.GetInteger("mbaud");
    modbus.CommandTimeout = page.GetInteger("mcmdto");
    modbus.WatchdogEnabled = page.GetInteger("mwd"); // the device's number, not reduced to a flag
    modbus.WatchdogTimeout = page.GetInteger("mwdto");
    modbus.DataFormat = page.GetInteger("mdf");

    records::SecurityConfig security;
    security.AdminMacFilterEnabled = PageFlag(page, {"enableamac", "enableadmac"});
    security.AdminMacAddresses = std::make_shared<const records::MacTextList>(records::ReadAdminMacAddresses(page));
    security.UserMacFilterEnabled = page.GetFlag("enablemlist");
    security.UserMacAddresses = std::make_shared<const records::MacTextList>(records::ReadUserMacAddresses(page));
    security.AdminUserName = page.GetElement("adminun");
    security.AdminPassword = records::SecretText(page.GetElement("adminpw"));
    security.UserName = page.GetElement("userun");
    security.UserPassword = records::SecretText(page.GetElement("userpw"));
    security.Challenge = page.GetInteger("challenge");
    security.Reset = page.GetInteger("reset");

    records::IoLinesConfig ioLines;
    ioLines.PowerOnValues = page.GetElement("pov");
    ioLines.SafeValues = page.GetElement("sv");
    ioLines.EStopValues = page.GetElement("esv");
    ioLines.EStopLine = page.GetElement("esl");
    ioLines.EStopDirection = page.GetElement("esld");

    FwtElement fwt = FwtElementParser::Parse(page);

    records::DeviceInfo info;
    info.DeviceModel = page.GetElement("model");
    info.DeviceModelVariant = page.GetElement("variant");
    info.FirmwareVersion = page.GetElement("fwver");
    info.FirmwareType = std::move(fwt.FirmwareType);
    info.McuClass = fwt.McuClass;
    info.McuMetadata = std::move(fwt.McuMetadata);
    info.FirmwareDate = page.GetElement("fwdate");
    info.MacAddress = page.GetElement("macaddr"); // as sent: this page's MAC is not normalised
    info.UpTime = page.GetElement("uptime");
    info.VA = page.GetElement("va");
    info.VB = page.GetElement("vb");
    info.V5 = page.GetElement("v5");
    info.V3V3 = page.GetElement("v3v3");
    info.Tc = page.GetElement("tc");
    info.DeviceName = page.GetElement("devname");
    info.Location = page.GetElement("loc");
    info.CurrentIPAddress = page.GetElement("ip");
    info.IsDhcp = dhcp && text::EqualsIgnoreAsciiCase(*dhcp, "DHCP");
    info.Subnet = page.GetElement("subnet");
    info.GatewayAddress = page.GetElement("gateway");
    info.Dns = page.GetElement("dns");
    info.WebServerPort = page.GetInteger("webport");
    info.CheckConnectivity = checkConnectivity;
    info.CurrentProtocolString = page.GetElementAny({"currpro", "curpro"});
    info.NoOfDigitalOutputLines = page.GetInteger("nodo");
    info.NoOfDigitalInputLines = page.GetInteger("nodi");
    info.NoOfCurrentConnections = page.GetInteger("nocon");
    info.ListOfCurrentConnections = page.GetElement("conns");
    info.Dcon = dcon;
    info.Modbus = modbus;
    info.IoLines = std::move(ioLines);
    info.Security = std::move(security);
    info.NumberOfPorts = Integer(page, {"nop", "noports"});
    return info;
}

// ---- lineinfo.xml -------------------------------------------------------------------------------

records::LineInfo XmlEndpointClient::ParseLineInfo(const XmlPage& page)
{
    auto lines = std::make_shared<records::IOLineList>();
    for (const LineGroup& group : LineGroups)
    {
        records::IOLineList groupLines = ParseLineElements(page, group.Container, group.LineType);
        lines->insert(lines->end(), std::make_move_iterator(groupLines.begin()),
                      std::make_move_iterator(groupLines.end()));
    }

    records::LineInfo info;
    info.DigitalInputCount = CountLines(page, LineGroups[0].Container);
    info.DigitalOutputCount = CountLines(page, LineGroups[1].Container);
    info.AnalogInputCount = CountLines(page, LineGroups[2].Container);
    info.AnalogOutputCount = CountLines(page, LineGroups[3].Container);
    info.Lines = std::move(lines);
    info.VA = page.GetElement("va");
    info.VB = page.GetElement("vb");
    info.V5 = page.GetElement("v5");
    info.V3V3 = page.GetElement("v3v3");
    info.Tc = page.GetElement("tc");
    info.NoOfCurrentConnections = page.GetInteger("nocon");
    info.ListOfCurrentConnections = page.GetElement("conns");
    return info;
}

records::IOLineList XmlEndpointClient::ParseLineElements(const XmlPage& page, std::string_view container,
                                                         std::string_view lineType)
{
    records::IOLineList lines;
    std::int32_t index = 0;
    for (const XmlElement& line : LineElements(page, container))
        lines.push_back(ParseSingleLineElement(line, lineType, index++));
    return lines;
}

std::int32_t XmlEndpointClient::CountLines(const XmlPage& page, std::string_view container)
{
    return static_cast<std::int32_t>(LineElements(page, container).size());
}

records::IOLineMetadata XmlEndpointClient::ParseSingleLineElement(const XmlElement& line, std::string_view lineType,
                                                                  std::int32_t index)
{
    // Attributes and the value child are matched by their exact names, case included.
    std::optional<std::string> initialValueText;
    for (const XmlElement& child : line.ChildElements())
    {
        if (child.QualifiedName() == "v")
        {
            initialValueText = child.Text();
            break;
        }
    }
    const std::optional<std::string> enabled = FirstAttribute(line, "en", "e");
    std::optional<std::string> name = FirstAttribute(line, "name", "id");

    return records::IOLineMetadata{
        name ? std::move(*name) : GeneratedLineName(lineType, index),
        std::string(lineType),
        line.Attribute("u"),
        records::ParseLineValue(initialValueText),
        enabled.has_value() && *enabled != "0",
        records::TryParsePageInteger(line.Attribute("tc")),
        records::TryParsePageInteger(line.Attribute("rtd")),
    };
}

// ---- port pages ---------------------------------------------------------------------------------

records::PortInfo XmlEndpointClient::ParsePortInfo(const XmlPage& page, std::int32_t portNumber)
{
    const std::int32_t rip[4] = {page.GetInteger("rip1"), page.GetInteger("rip2"), page.GetInteger("rip3"),
                                 page.GetInteger("rip4")};

    records::PortInfo port;
    if (rip[0] != 0 || rip[1] != 0 || rip[2] != 0 || rip[3] != 0)
    {
        // Written as sent, without a range check: the device's own numbers.
        port.RemoteTunnelIp = std::to_string(rip[0]) + "." + std::to_string(rip[1]) + "." + std::to_string(rip[2]) +
                              "." + std::to_string(rip[3]);
    }
    port.PortIndex = portNumber;
    port.BaudRate = page.GetInteger("baud");
    port.DataBits = Integer(page, {"datasize", "databits"});
    port.Parity = Enumeration<records::Parity>(page, {"parity"});
    port.StopBits = Enumeration<records::StopBits>(page, {"stopbits"});
    port.FlowControl = Enumeration<records::FlowControl>(page, {"flowcontrol"});
    port.DuplexMode = Enumeration<records::DuplexMode>(page, {"duplex"});
    port.NetworkProtocol = Enumeration<records::NetworkProtocol>(page, {"networkprotocol", "protocol"});
    port.NetworkPortNumber = Integer(page, {"portno", "netport"});
    port.ConnectionIdleTimeout = Integer(page, {"timeout", "idletimeout"});
    port.TunnelMode = Enumeration<records::TunnellingMode>(page, {"tunnel"});
    port.ConnectedIp = page.GetElementAny({"connectedip", "connectedtoip"});
    port.TunnelDeviceIp = page.GetElement("tunneldeviceip");
    port.IsConnected = PageFlag(page, {"connected", "state"});
    port.PortMode = page.GetInteger("portmode");
    port.OverrideAppSettings = page.GetFlag("override");
    port.FifoEnabled = page.GetFlag("fifo");
    port.RemoteTunnelPort = page.GetInteger("rport");
    return port;
}

} // namespace orvik::access
