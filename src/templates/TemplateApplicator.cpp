#include "templates/TemplateApplicator.h"

#include <charconv>
#include <type_traits>
#include <utility>

#include "access/comms/CgiCommandClient.h"
#include "access/comms/XmlEndpointClient.h"
#include "records/models/EnumTable.h"
#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"
#include "templates/SensorCodeMap.h"

namespace orvik::templates
{

namespace
{

namespace asio = boost::asio;
using records::CgiReturnCode;
using records::DeviceFamily;

constexpr std::string_view Applying = "applying";
constexpr std::string_view Planned = "planned";
constexpr std::string_view Done = "success";

bool ContainsIgnoreAsciiCase(std::string_view text, std::string_view part)
{
    if (part.size() > text.size())
        return false;
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at)
    {
        if (text::EqualsIgnoreAsciiCase(text.substr(at, part.size()), part))
            return true;
    }
    return false;
}

std::optional<asio::ip::address_v4> ParseV4(std::string_view text)
{
    // The parser stops at a NUL; a text holding one is no address.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    boost::system::error_code error;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(std::string(text), error);
    if (error)
        return std::nullopt;
    return address;
}

// A device-reported address that does not read counts as not reported.
std::optional<asio::ip::address> ReportedAddress(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    if (auto parsed = ParseV4(*text))
        return asio::ip::address(*parsed);
    return std::nullopt;
}

void RequireV4(const std::optional<std::string>& text, std::string_view member)
{
    if (text && !ParseV4(*text))
        throw runtime::FormatError("Invalid IP address in template " + std::string(member) + ": " + *text);
}

std::string CodeText(CgiReturnCode code)
{
    return records::ToText(code);
}

void Report(const ApplyProgressReceiver& progress, const std::string& section, std::string_view status)
{
    if (progress)
        progress(TemplateApplyProgress{section, std::string(status), std::nullopt});
}

void Fail(TemplateApplicator::ApplyContext& context, std::string section, std::string key,
          std::string message)
{
    ++context.FailureCount;
    context.Errors.push_back(TemplateApplyError{std::move(section), std::move(key), std::move(message)});
}

// The normal rule: Success counts a success, any other code a failure with its name.
void Count(TemplateApplicator::ApplyContext& context, CgiReturnCode code, std::string section,
           std::string key)
{
    if (code == CgiReturnCode::Success)
        ++context.SuccessCount;
    else
        Fail(context, std::move(section), std::move(key), "Failed: " + CodeText(code));
}

// Pages that make the device take a new address or port answer late or not at all once it has:
// silence there is the expected outcome, so Offline counts as done.
void CountUnanswerable(TemplateApplicator::ApplyContext& context, CgiReturnCode code, std::string section,
                       std::string key)
{
    Count(context, code == CgiReturnCode::Offline ? CgiReturnCode::Success : code, std::move(section),
          std::move(key));
}

// Collects the fields of one page; a field whose value is known neither from the template nor
// from the device spoils the page.
class FieldSource
{
public:
    template <typename T> T Take(const std::optional<T>& wanted, const std::optional<T>& current)
    {
        if (wanted)
            return *wanted;
        if (current)
            return *current;
        complete_ = false;
        return T{};
    }

    void Require(bool known)
    {
        if (!known)
            complete_ = false;
    }

    bool Complete() const { return complete_; }

private:
    bool complete_ = true;
};

template <typename T, typename R> std::optional<T> Of(const std::optional<R>& record, T R::*member)
{
    if (!record)
        return std::nullopt;
    return (*record).*member;
}

} // namespace

TemplateApplicator::TemplateApplicator(std::shared_ptr<const access::CgiCommandClient> cgi,
                                       std::shared_ptr<const access::XmlEndpointClient> xml)
    : cgi_(std::move(cgi)), xml_(std::move(xml))
{
}

// ---- checks ---------------------------------------------------------------------------------

std::optional<std::string> TemplateApplicator::InferFamily(std::optional<std::string_view> model)
{
    if (!model || model->size() < 2)
        return std::nullopt;
    const std::string_view prefix = model->substr(0, 2);
    for (std::string_view family : {"KR", "TL", "QX"})
    {
        if (text::EqualsIgnoreAsciiCase(prefix, family))
            return std::string(family);
    }
    return std::nullopt;
}

DeviceFamily TemplateApplicator::InferFamilyEnum(std::optional<std::string_view> model)
{
    const std::optional<std::string> family = InferFamily(model);
    if (family == "TL")
        return DeviceFamily::TL;
    if (family == "QX")
        return DeviceFamily::QX;
    return DeviceFamily::KR;
}

std::optional<TemplateApplyError>
TemplateApplicator::CheckTemplateCompatibility(const records::DeviceTemplate& wanted,
                                               const records::DeviceDescription& description)
{
    const std::optional<std::string>& model = description.ModelNumber;
    if (wanted.Family)
    {
        const std::optional<std::string> inferred =
            InferFamily(model ? std::optional<std::string_view>(*model) : std::nullopt);
        if (inferred && !text::EqualsIgnoreAsciiCase(*inferred, *wanted.Family))
            return TemplateApplyError{"compatibility", "family",
                                      "Template requires " + *wanted.Family + " but device is " + *inferred +
                                          " (" + model.value_or("") + ")"};
    }
    if (wanted.CompatibleModels && !wanted.CompatibleModels->empty())
    {
        bool fits = false;
        std::string listed;
        for (const std::optional<std::string>& entry : *wanted.CompatibleModels)
        {
            if (&entry != &wanted.CompatibleModels->front())
                listed += ", ";
            listed += entry.value_or("");
            if (model && entry && text::EqualsIgnoreAsciiCase(*entry, *model))
                fits = true;
        }
        if (!fits)
            return TemplateApplyError{"compatibility", "model",
                                      "Device model " + model.value_or("") +
                                          " not in compatible models: " + listed};
    }
    return std::nullopt;
}

void TemplateApplicator::CheckTemplateAddresses(const records::DeviceTemplate& wanted)
{
    if (wanted.Network)
    {
        RequireV4(wanted.Network->StaticIp, "StaticIp");
        RequireV4(wanted.Network->Subnet, "Subnet");
        RequireV4(wanted.Network->Gateway, "Gateway");
    }
    if (wanted.SerialPorts)
    {
        for (const auto& entry : *wanted.SerialPorts)
        {
            if (entry && entry->Tunneling)
                RequireV4(entry->Tunneling->RemoteIp, "RemoteIp");
        }
    }
}

// ---- values of the pages --------------------------------------------------------------------

template <typename E>
std::optional<std::int32_t> TemplateApplicator::ParseEnum(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    std::string_view trimmed = *text;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
        trimmed.remove_suffix(1);
    if (const std::optional<E> member = records::TryParseName<E>(trimmed, true))
        return static_cast<std::int32_t>(*member);
    std::string_view digits = trimmed;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size())
        return number;
    return std::nullopt;
}

template std::optional<std::int32_t>
TemplateApplicator::ParseEnum<records::Parity>(const std::optional<std::string>&);
template std::optional<std::int32_t>
TemplateApplicator::ParseEnum<records::StopBits>(const std::optional<std::string>&);
template std::optional<std::int32_t>
TemplateApplicator::ParseEnum<records::FlowControl>(const std::optional<std::string>&);
template std::optional<std::int32_t>
TemplateApplicator::ParseEnum<records::DuplexMode>(const std::optional<std::string>&);
template std::optional<std::int32_t>
TemplateApplicator::ParseEnum<records::NetworkProtocol>(const std::optional<std::string>&);

std::int32_t TemplateApplicator::ResolveWebPort(const records::NetworkTemplateSection& section,
                                                const ApplyContext& context, std::int32_t port)
{
    if (section.WebPort)
        return *section.WebPort;
    // A device that reports no web port gives 0; the port it answers on is its web port then.
    if (context.CurrentConfig && context.CurrentConfig->WebServerPort > 0)
        return context.CurrentConfig->WebServerPort;
    return port;
}

std::optional<access::CgiFieldList>
TemplateApplicator::BuildNetworkCgiParams(const records::NetworkTemplateSection& section,
                                          const ApplyContext& context, const asio::ip::address& address,
                                          std::int32_t port)
{
    const std::optional<records::DeviceInfo>& current = context.CurrentConfig;
    auto templateAddress = [](const std::optional<std::string>& text) -> std::optional<asio::ip::address>
    {
        if (!text)
            return std::nullopt;
        if (auto parsed = ParseV4(*text))
            return asio::ip::address(*parsed);
        throw runtime::FormatError("Invalid IP address in template: " + *text);
    };
    auto reported = [&current](std::optional<std::string> records::DeviceInfo::*member)
    { return current ? ReportedAddress((*current).*member) : std::nullopt; };

    FieldSource source;
    const bool dhcp = source.Take(section.Dhcp, Of(current, &records::DeviceInfo::IsDhcp));
    std::optional<asio::ip::address> ip = templateAddress(section.StaticIp);
    if (!ip)
        ip = reported(&records::DeviceInfo::CurrentIPAddress);
    if (!ip)
        ip = address;
    const asio::ip::address mask =
        source.Take(templateAddress(section.Subnet), reported(&records::DeviceInfo::Subnet));
    const asio::ip::address gateway =
        source.Take(templateAddress(section.Gateway), reported(&records::DeviceInfo::GatewayAddress));
    if (!source.Complete())
        return std::nullopt;

    access::CgiFieldList fields;
    fields.Set("usedhcp", dhcp ? "1" : "0");
    access::CgiCommandClient::AddOctets(fields, "sip", *ip);
    access::CgiCommandClient::AddOctets(fields, "mip", mask);
    access::CgiCommandClient::AddOctets(fields, "gip", gateway);
    if (context.Family == DeviceFamily::KR)
    {
        fields.Set("wport", std::to_string(ResolveWebPort(section, context, port)));
        fields.Set("Upnp", section.Upnp == false ? "0" : "1");
    }
    return fields;
}

std::optional<access::IoProtocolConfigParams>
TemplateApplicator::BuildIoProtocolParams(const records::IoTemplateSection& io, const ApplyContext& context)
{
    const std::optional<records::DeviceInfo>& current = context.CurrentConfig;
    const std::optional<records::DconConfig> dcon = current ? current->Dcon : std::nullopt;
    const std::optional<records::ModbusConfig> modbus = current ? current->Modbus : std::nullopt;
    using D = records::DconConfig;
    using M = records::ModbusConfig;

    FieldSource source;
    access::IoProtocolConfigParams p;
    if (io.Protocol == "ASCII")
        p.Protocol = 1;
    else if (io.Protocol == "Modbus")
        p.Protocol = 2;
    else
    {
        source.Require(current && current->CurrentProtocolString);
        p.Protocol = current && current->CurrentProtocolString &&
                             ContainsIgnoreAsciiCase(*current->CurrentProtocolString, "Modbus")
                         ? 2
                         : 1;
    }
    p.ModbusTcpPort = source.Take(io.ModbusTcpPort, Of(modbus, &M::TcpPort));
    p.MaxConnections = source.Take(io.MaxConnections, Of(dcon, &D::MaxConnections));
    p.ModbusIdle = source.Take(io.ModbusIdleTimeout, Of(modbus, &M::IdleTimeout));
    p.ModbusSlaveId = source.Take(io.ModbusSlaveId, Of(modbus, &M::Address));
    p.DconAddress = source.Take(io.DconAddress, Of(dcon, &D::Address));
    p.DconTcpPort = source.Take(io.DconTcpPort, Of(dcon, &D::TcpPort));
    p.DconIdle = source.Take(io.IdleTimeout, Of(dcon, &D::IdleTimeout));
    p.CounterUpdate = source.Take(io.CounterUpdate, Of(dcon, &D::CounterUpdateDirection));
    p.Checksum = source.Take(io.Checksum, Of(dcon, &D::Checksum));
    p.BaudRate = source.Take(io.GatewayBaudRate, Of(dcon, &D::GatewayBaudRate));
    p.CommandTimeout = source.Take(io.CommandTimeout, Of(dcon, &D::GatewayTimeout));
    // No template member carries these; the form must send them, so they carry what the device has.
    p.ModbusDataFormat = Of(modbus, &M::DataFormat);
    p.ModbusWatchdogEnabled = Of(modbus, &M::WatchdogEnabled);
    p.ModbusWatchdogTimeout = Of(modbus, &M::WatchdogTimeout);
    source.Require(modbus.has_value());
    if (!source.Complete())
        return std::nullopt;
    return p;
}

std::optional<access::SerialPortConfigParams>
TemplateApplicator::BuildSerialPortParams(const records::SerialPortTemplateSection& entry,
                                          const records::PortInfo* current)
{
    using P = records::PortInfo;
    auto now = [current](auto P::*member)
    {
        using T = std::remove_cvref_t<decltype(current->*member)>;
        return current ? std::optional<T>(current->*member) : std::nullopt;
    };
    auto code = [current](auto P::*member) -> std::optional<std::int32_t>
    {
        if (!current)
            return std::nullopt;
        return static_cast<std::int32_t>(current->*member);
    };

    FieldSource source;
    access::SerialPortConfigParams p;
    p.Port = entry.Index;
    if (entry.PortMode == "RS422/485")
        p.PortMode = 1;
    else if (entry.PortMode == "RS232")
        // Mode 1 is the RS-422/485 one; any other code the device reports is one of its RS-232 modes.
        p.PortMode = current && current->PortMode != 1 ? current->PortMode : 0;
    else
        p.PortMode = source.Take(std::optional<std::int32_t>(), now(&P::PortMode));
    p.BaudRate = source.Take(entry.BaudRate, now(&P::BaudRate));
    p.DataBits = source.Take(entry.DataBits, now(&P::DataBits));
    p.Parity = source.Take(ParseEnum<records::Parity>(entry.Parity), code(&P::Parity));
    p.StopBits = source.Take(ParseEnum<records::StopBits>(entry.StopBits), code(&P::StopBits));
    p.FlowControl = source.Take(ParseEnum<records::FlowControl>(entry.FlowControl), code(&P::FlowControl));
    p.Duplex = source.Take(ParseEnum<records::DuplexMode>(entry.Duplex), code(&P::DuplexMode));
    p.Protocol = source.Take(ParseEnum<records::NetworkProtocol>(entry.Protocol), code(&P::NetworkProtocol));
    p.TcpPort = source.Take(entry.TcpPort, now(&P::NetworkPortNumber));
    p.Timeout = source.Take(entry.IdleTimeout, now(&P::ConnectionIdleTimeout));
    p.FifoEnabled = source.Take(entry.FifoEnabled, now(&P::FifoEnabled));
    p.OverrideAppSettings = source.Take(entry.OverrideAppSettings, now(&P::OverrideAppSettings));

    if (entry.Tunneling)
    {
        const records::TunnelTemplateConfig& tunnel = *entry.Tunneling;
        p.Tunneling = tunnel.Enabled ? 1 : 0;
        p.TunnelRelay = tunnel.IsMaster ? 1 : 0;
        if (tunnel.RemoteIp)
        {
            const auto remote = ParseV4(*tunnel.RemoteIp);
            if (!remote)
                throw runtime::FormatError("Invalid IP address in template RemoteIp: " + *tunnel.RemoteIp);
            p.RemoteTunnelIp = asio::ip::address(*remote);
        }
        p.RemoteTunnelPort = tunnel.RemotePort;
    }
    else if (current)
    {
        using records::TunnellingMode;
        const TunnellingMode mode = current->TunnelMode;
        p.Tunneling = mode == TunnellingMode::MasterOn || mode == TunnellingMode::SlaveOn ? 1 : 0;
        p.TunnelRelay = mode == TunnellingMode::Off || mode == TunnellingMode::MasterOn ||
                                mode == TunnellingMode::MasterDisconnected
                            ? 1
                            : 0;
        p.RemoteTunnelIp = ReportedAddress(current->RemoteTunnelIp);
        if (current->RemoteTunnelPort > 0)
            p.RemoteTunnelPort = current->RemoteTunnelPort;
    }
    else
    {
        source.Require(false);
    }
    if (!source.Complete())
        return std::nullopt;
    return p;
}

access::IoLineCgiParam TemplateApplicator::BuildLineParam(const records::IoLineTemplateConfig& line)
{
    access::IoLineCgiParam p;
    p.Index = line.Index;
    p.Description = line.Name;
    if (line.Enabled)
        p.AEn = *line.Enabled ? 1 : 0;
    // A name the code table does not know (a template made from a device with a code of its own
    // reads "unknown-<code>") leaves the device's code as it is: 0 would be a guess.
    if (line.SensorType && line.LineType)
    {
        const std::int32_t code = SensorCodeMap::ToCode(*line.SensorType, *line.LineType).value_or(0);
        if (code != 0)
            p.Fsr = code;
    }
    p.RtdConnType =
        SensorCodeMap::FromWiring(line.Wiring ? std::optional<std::string_view>(*line.Wiring) : std::nullopt);
    return p;
}

access::SecurityConfigParams
TemplateApplicator::BuildSecurityParams(const records::SecurityTemplateSection& s)
{
    access::SecurityConfigParams p;
    p.AdminUserName = s.AdminUsername;
    if (s.AdminPassword)
        p.AdminPassword = records::SecretText(*s.AdminPassword);
    p.UserName = s.UserUsername;
    if (s.UserPassword)
        p.Password = records::SecretText(*s.UserPassword);
    p.AdminMacEnabled = s.AdminMacFilterEnabled;
    p.AdminMacAddress = s.AdminMacAddress;
    p.UserMacListEnabled = s.UserMacFilterEnabled;
    if (s.Authentication == "Basic")
        p.Authentication = 0;
    else if (s.Authentication == "Digest")
        p.Authentication = 1;
    if (s.ResetProtection == "Everybody")
        p.Reset = 0;
    else if (s.ResetProtection == "AdminOnly")
        p.Reset = 1;
    return p;
}

// ---- the flow -------------------------------------------------------------------------------

asio::awaitable<TemplateApplyResult>
TemplateApplicator::ApplyAsync(asio::ip::address address, std::int32_t port,
                               std::shared_ptr<const records::DeviceTemplate> wanted, bool dryRun,
                               ApplyProgressReceiver progress, runtime::CancellationToken token) const
{
    if (!wanted)
        throw runtime::ArgumentError("No template to apply");
    CheckTemplateAddresses(*wanted);

    ApplyContext context;
    const std::optional<records::DeviceDescription> description =
        co_await xml_->GetDescriptionAsync(address, port, token);
    if (!description)
    {
        Fail(context, "compatibility", "description.xml", "Failed to fetch device description");
        co_return TemplateApplyResult{0, 1, 0, std::move(context.Errors)};
    }
    if (std::optional<TemplateApplyError> error = CheckTemplateCompatibility(*wanted, *description))
        co_return TemplateApplyResult{0, 1, 0, {std::move(*error)}};

    const std::optional<std::string>& model = description->ModelNumber;
    context.Family = InferFamilyEnum(model ? std::optional<std::string_view>(*model) : std::nullopt);
    if (!dryRun)
        co_await FetchCurrentConfigAsync(address, port, context, token);
    co_await ApplyAllSections(address, port, *wanted, dryRun, progress, context, token);
    co_return TemplateApplyResult{context.SuccessCount, context.FailureCount, context.SkippedCount,
                                  std::move(context.Errors)};
}

asio::awaitable<void> TemplateApplicator::FetchCurrentConfigAsync(Address address, std::int32_t port,
                                                                  ApplyContext& context, Token token) const
{
    context.CurrentConfig = co_await xml_->GetDeviceInfoAsync(address, port, token);
    if (context.Family != DeviceFamily::TL || !context.CurrentConfig ||
        context.CurrentConfig->NumberOfPorts <= 0)
        co_return;
    context.CurrentPorts.emplace();
    // One page after the other: a device server answers one request at a time.
    for (std::int32_t number = 1; number <= context.CurrentConfig->NumberOfPorts; ++number)
    {
        std::optional<records::PortInfo> page = co_await xml_->GetPortInfoAsync(address, port, number, token);
        if (page)
            context.CurrentPorts->push_back(std::move(*page));
    }
}

asio::awaitable<void> TemplateApplicator::ApplyAllSections(Address address, std::int32_t port,
                                                           const records::DeviceTemplate& wanted, bool dryRun,
                                                           const ApplyProgressReceiver& progress,
                                                           ApplyContext& context, Token token) const
{
    // Each section: "applying"; a dry run counts it as one success and reports "planned";
    // otherwise its writes, then "success" whatever their outcome.
    auto begin = [&](const std::string& section)
    {
        Report(progress, section, Applying);
        if (!dryRun)
            return true;
        ++context.SuccessCount;
        Report(progress, section, Planned);
        return false;
    };

    if (wanted.Device && begin("device"))
    {
        co_await ApplyDeviceSection(address, port, *wanted.Device, context, token);
        Report(progress, "device", Done);
    }
    if (wanted.Security && begin("security"))
    {
        co_await ApplySecuritySection(address, port, *wanted.Security, context, token);
        Report(progress, "security", Done);
    }
    if (wanted.Io && begin("io"))
    {
        co_await ApplyIoSection(address, port, *wanted.Io, context, token);
        Report(progress, "io", Done);
    }
    if (wanted.SerialPorts)
    {
        for (const auto& entry : *wanted.SerialPorts)
        {
            if (!entry)
                continue;
            const std::string section = "serial." + std::to_string(entry->Index);
            if (!begin(section))
                continue;
            co_await ApplySerialSection(address, port, *entry, section, context, token);
            Report(progress, section, Done);
        }
    }
    if (wanted.Network && context.Family == DeviceFamily::TL &&
        (wanted.Network->WebPort || wanted.Network->Upnp) && begin("wport"))
    {
        co_await ApplyWebPortSection(address, port, *wanted.Network, context, token);
        Report(progress, "wport", Done);
    }
    if (wanted.Network && begin("network"))
    {
        co_await ApplyNetworkSection(address, port, *wanted.Network, context, token);
        Report(progress, "network", Done);
    }
}

asio::awaitable<void> TemplateApplicator::SendDevCgi(Address address, std::int32_t port, std::string key,
                                                     std::string value, ApplyContext& context,
                                                     Token token) const
{
    const CgiReturnCode code =
        co_await cgi_->SetDeviceConfigAsync(address, port, key, std::move(value), token);
    Count(context, code, "dev.cgi", std::move(key));
}

asio::awaitable<void> TemplateApplicator::ApplyDeviceSection(Address address, std::int32_t port,
                                                             const records::DeviceTemplateSection& section,
                                                             ApplyContext& context, Token token) const
{
    if (section.Name)
        co_await SendDevCgi(address, port, "devname", *section.Name, context, token);
    else
        ++context.SkippedCount;
    if (section.Location)
        co_await SendDevCgi(address, port, "loc", *section.Location, context, token);
    else
        ++context.SkippedCount;
}

asio::awaitable<void>
TemplateApplicator::ApplySecuritySection(Address address, std::int32_t port,
                                         const records::SecurityTemplateSection& section,
                                         ApplyContext& context, Token token) const
{
    const CgiReturnCode code =
        co_await cgi_->SetSecurityConfigAsync(address, port, BuildSecurityParams(section), token);
    Count(context, code, "security", "security.cgi");
}

asio::awaitable<void> TemplateApplicator::ApplyIoSection(Address address, std::int32_t port,
                                                         const records::IoTemplateSection& io,
                                                         ApplyContext& context, Token token) const
{
    // The line values, each a dev.cgi setting of its own, only where the template gives one.
    const std::pair<const char*, const std::optional<std::string>*> values[] = {
        {"pov", &io.PowerOnValues}, {"sv", &io.SafeValues},       {"esv", &io.EStopValues},
        {"esl", &io.EStopLine},     {"esld", &io.EStopDirection},
    };
    for (const auto& [key, value] : values)
    {
        if (*value)
            co_await SendDevCgi(address, port, key, **value, context, token);
    }

    // The line page only when an analogue line has something of its own to set; then every line.
    if (io.Lines && !io.Lines->empty())
    {
        bool anyAnalogue = false;
        for (const auto& line : *io.Lines)
        {
            if (line && (line->LineType == "analogInput" || line->LineType == "analogOutput") &&
                (line->Enabled || line->SensorType))
                anyAnalogue = true;
        }
        if (anyAnalogue)
        {
            std::vector<access::IoLineCgiParam> lines;
            for (const auto& line : *io.Lines)
            {
                if (line)
                    lines.push_back(BuildLineParam(*line));
            }
            const CgiReturnCode code =
                co_await cgi_->SetIoLineConfigAsync(address, port, std::move(lines), token);
            Count(context, code, "io", "io.cgi");
        }
    }

    if (!io.Protocol && !io.DconAddress && !io.DconTcpPort && !io.MaxConnections && !io.Checksum)
        co_return;
    std::optional<access::IoProtocolConfigParams> protocols = BuildIoProtocolParams(io, context);
    if (!protocols)
    {
        Fail(context, "io", "proto.cgi", std::string(NotReadMessage));
        co_return;
    }
    const CgiReturnCode code =
        co_await cgi_->SetIoProtocolConfigAsync(address, port, std::move(*protocols), token);
    Count(context, code, "io", "proto.cgi");
}

asio::awaitable<void> TemplateApplicator::ApplySerialSection(Address address, std::int32_t port,
                                                             const records::SerialPortTemplateSection& entry,
                                                             const std::string& section,
                                                             ApplyContext& context, Token token) const
{
    const records::PortInfo* current = nullptr;
    if (context.CurrentPorts)
    {
        for (const records::PortInfo& candidate : *context.CurrentPorts)
        {
            if (candidate.PortIndex == entry.Index)
            {
                current = &candidate;
                break;
            }
        }
    }
    std::optional<access::SerialPortConfigParams> params = BuildSerialPortParams(entry, current);
    if (!params)
    {
        Fail(context, section, "port.cgi", std::string(NotReadMessage));
        co_return;
    }
    const CgiReturnCode code =
        co_await cgi_->SetSerialPortConfigAsync(address, port, std::move(*params), token);
    Count(context, code, section, "port.cgi");
}

asio::awaitable<void> TemplateApplicator::ApplyWebPortSection(Address address, std::int32_t port,
                                                              const records::NetworkTemplateSection& section,
                                                              ApplyContext& context, Token token) const
{
    access::WebPortConfigParams params;
    params.WebPort = ResolveWebPort(section, context, port);
    params.Upnp = section.Upnp;
    const CgiReturnCode code = co_await cgi_->SetWebPortConfigAsync(address, port, params, token);
    CountUnanswerable(context, code, "wport", "wport.cgi");
}

asio::awaitable<void> TemplateApplicator::ApplyNetworkSection(Address address, std::int32_t port,
                                                              const records::NetworkTemplateSection& section,
                                                              ApplyContext& context, Token token) const
{
    std::optional<access::CgiFieldList> fields = BuildNetworkCgiParams(section, context, address, port);
    if (!fields)
    {
        Fail(context, "network", "network.cgi", std::string(NotReadMessage));
        co_return;
    }
    const CgiReturnCode code =
        co_await cgi_->SendCgiAsync(address, port, "network.cgi", std::move(*fields), token);
    CountUnanswerable(context, code, "network", "network.cgi");
}

} // namespace orvik::templates
