#include "access/comms/CgiCommandClient.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/beast/http/rfc7230.hpp>

#include "access/comms/CgiQuery.h"
#include "access/network/HttpBodyLimits.h"
#include "access/network/INetworkProvider.h"
#include "access/network/Url.h"
#include "records/xml/XmlPage.h"
#include "service/json/IpAddressJson.h"
#include "service/runtime/Errors.h"
#include "service/stdio/InputDecoder.h"
#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"

namespace orvik::access
{

namespace asio = boost::asio;
using records::CgiCommandResult;
using records::CgiReturnCode;

namespace
{

// ---- log events, defined on first use and shared by every instance -----------------------------

using NonOkEvent = logging::LogEvent<std::string, int, std::string>;
using FailureEvent = logging::LogEvent<std::string, std::int32_t, std::string>;
using RefusalEvent = logging::LogEvent<std::string, std::optional<std::string>>;

const NonOkEvent& LogCgiNonOk()
{
    static const NonOkEvent event{logging::LogLevel::Debug, "LogCgiNonOk",
                                  "CGI {Path} returned HTTP {StatusCode} ({ReasonPhrase})"};
    return event;
}

const FailureEvent& LogCgiTimeout()
{
    static const FailureEvent event{logging::LogLevel::Debug, "LogCgiTimeout",
                                    "CGI command timed out for {IP}:{Port}/{Path}"};
    return event;
}

const FailureEvent& LogCgiFailed()
{
    static const FailureEvent event{logging::LogLevel::Debug, "LogCgiFailed",
                                    "CGI command failed for {IP}:{Port}/{Path}"};
    return event;
}

const RefusalEvent& LogCgi503()
{
    static const RefusalEvent event{logging::LogLevel::Debug, "LogCgi503",
                                    "CGI {Path} returned HTTP 503: {DeviceMessage}"};
    return event;
}

// ---- the request --------------------------------------------------------------------------------

constexpr int StatusOk = 200;
constexpr int StatusForbidden = 403;
constexpr int StatusServiceUnavailable = 503;

CgiReturnCode CodeForStatus(int status)
{
    switch (status)
    {
    case StatusOk:
        return CgiReturnCode::Success;
    case StatusForbidden:
        return CgiReturnCode::AccessDenied;
    case StatusServiceUnavailable:
        return CgiReturnCode::ServiceUnavailable;
    default:
        return CgiReturnCode::Error;
    }
}

std::string HostText(const asio::ip::address& ip)
{
    return ip.is_v6() ? "[" + json::IpAddressText(ip) + "]" : json::IpAddressText(ip);
}

// "http://<address>:<port>/<target>", the port written also when it is 80. The target goes out
// exactly as given, so one that is not valid URL text is refused rather than repaired. The
// errors name neither the target nor its values, which may be secrets.
std::string RequestUrl(const asio::ip::address& ip, std::int32_t port, std::string_view target)
{
    if (port < 0 || port > 65535)
        throw runtime::ArgumentError("Invalid URI: Invalid port specified.");
    std::string text = "http://" + HostText(ip) + ":" + std::to_string(port) + "/";
    text += target;
    if (!url::TryParseHttpUrl(text))
        throw runtime::ArgumentError("Invalid URI: The request target is not valid URL text.");
    return text;
}

bool IsCancellationFailure(const std::exception_ptr& failure)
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

// ---- the device's message in a refusal ----------------------------------------------------------

constexpr std::string_view StatusInfoMarker = "StatusInfo=\"";
constexpr std::size_t StatusInfoMessageField = 5; // the sixth, counting from 0

enum class Charset
{
    Unknown,
    Utf8,
    Latin1,
    Ascii,
    Utf16Le,
    Utf16Be,
    Utf32Le,
    Utf32Be,
};

Charset CharsetByName(std::string_view name)
{
    using text::EqualsIgnoreAsciiCase;
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    const auto is = [&](std::initializer_list<std::string_view> names) {
        for (const auto candidate : names)
        {
            if (EqualsIgnoreAsciiCase(name, candidate))
                return true;
        }
        return false;
    };
    if (is({"utf-8", "utf8"}))
        return Charset::Utf8;
    if (is({"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1"}))
        return Charset::Latin1;
    if (is({"us-ascii", "ascii"}))
        return Charset::Ascii;
    if (is({"utf-16", "utf-16le", "unicode"}))
        return Charset::Utf16Le;
    if (is({"utf-16be", "unicodefffe"}))
        return Charset::Utf16Be;
    if (is({"utf-32", "utf-32le"}))
        return Charset::Utf32Le;
    if (is({"utf-32be"}))
        return Charset::Utf32Be;
    return Charset::Unknown;
}

Charset ResponseCharset(const HttpResponse& response)
{
    const auto contentType = response.FindHeader("Content-Type");
    if (!contentType)
        return Charset::Unknown;
    const std::size_t parameters = contentType->find(';');
    if (parameters == std::string_view::npos)
        return Charset::Unknown;
    for (const auto& parameter : boost::beast::http::param_list(contentType->substr(parameters)))
    {
        if (text::EqualsIgnoreAsciiCase(parameter.first, "charset"))
            return CharsetByName(parameter.second);
    }
    return Charset::Unknown;
}

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80)
        out += static_cast<char>(c);
    else
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The body as UTF-8 text: in the named charset (its own byte-order mark dropped), else by the
// byte-order mark, else as UTF-8; anything undecodable becomes U+FFFD (ASCII: '?').
std::string BodyText(const HttpResponse& response)
{
    const std::string_view body = response.Body;
    std::string text;
    const Charset charset = ResponseCharset(response);
    if (charset == Charset::Latin1 || charset == Charset::Ascii)
    {
        for (const char byte : body)
        {
            const auto code = static_cast<unsigned char>(byte);
            AppendUtf8(text, charset == Charset::Ascii && code >= 0x80 ? U'?' : char32_t{code});
        }
        return text;
    }

    // The decoder takes its encoding from a byte-order mark, so a named charset is given as the
    // mark it would have; a body that carries that mark already loses it either way.
    std::string_view mark;
    switch (charset)
    {
    case Charset::Utf8:
        mark = "\xEF\xBB\xBF";
        break;
    case Charset::Utf16Le:
        mark = "\xFF\xFE";
        break;
    case Charset::Utf16Be:
        mark = "\xFE\xFF";
        break;
    case Charset::Utf32Le:
        mark = std::string_view("\xFF\xFE\x00\x00", 4);
        break;
    case Charset::Utf32Be:
        mark = std::string_view("\x00\x00\xFE\xFF", 4);
        break;
    default:
        break;
    }
    std::string_view rest = body;
    if (!mark.empty() && rest.starts_with(mark))
        rest.remove_prefix(mark.size());
    service::InputDecoder decoder;
    decoder.Decode(mark, text);
    decoder.Decode(rest, text);
    decoder.Finish(text);
    return text;
}

std::string_view TrimLeadingWhiteSpace(std::string_view text)
{
    while (const std::size_t blank = text::LeadingWhiteSpaceLength(text))
        text.remove_prefix(blank);
    return text;
}

bool BeginsWithXmlDeclaration(std::string_view text)
{
    const std::string_view start = TrimLeadingWhiteSpace(text);
    return start.size() >= 5 && start.starts_with("<?") && text::EqualsIgnoreAsciiCase(start.substr(2, 3), "xml");
}

std::optional<std::string> NonBlankTrimmed(std::string_view text)
{
    const std::string_view trimmed = text::TrimWhiteSpace(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> StatusInfoMessage(std::string_view text)
{
    const std::size_t marker = text.find(StatusInfoMarker);
    if (marker == std::string_view::npos)
        return std::nullopt;
    const std::size_t start = marker + StatusInfoMarker.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string_view::npos || end == start)
        return std::nullopt;
    std::string_view value = text.substr(start, end - start);
    for (std::size_t field = 0; field < StatusInfoMessageField; ++field)
    {
        const std::size_t separator = value.find(';');
        if (separator == std::string_view::npos)
            return std::nullopt;
        value.remove_prefix(separator + 1);
    }
    return NonBlankTrimmed(value.substr(0, value.find(';')));
}

// ---- field lists ---------------------------------------------------------------------------------

std::string Decimal(std::int32_t value)
{
    return std::to_string(value);
}

std::string Flag(bool value)
{
    return value ? "1" : "0";
}

} // namespace

// ---- construction ---------------------------------------------------------------------------------

CgiCommandClient::CgiCommandClient(std::shared_ptr<INetworkProvider> network, const logging::LoggerFactory& loggers)
    : CgiCommandClient(std::move(network), loggers, CommandTimeout)
{
}

CgiCommandClient::CgiCommandClient(std::shared_ptr<INetworkProvider> network, const logging::LoggerFactory& loggers,
                                   std::chrono::milliseconds commandTimeout)
    : network_(std::move(network)), logger_(loggers.CreateLogger(std::string(LogCategory))),
      commandTimeout_(commandTimeout)
{
    if (!network_)
        throw std::invalid_argument("The CGI command client needs a network provider");
}

// ---- the transport --------------------------------------------------------------------------------

asio::awaitable<std::optional<HttpResponse>>
CgiCommandClient::ExchangeAsync(const asio::ip::address& ip, std::int32_t port, const std::string& target,
                                const runtime::CancellationToken& cancellation) const
{
    std::exception_ptr failure;
    try
    {
        co_return co_await network_->GetAsync(RequestUrl(ip, port, target), commandTimeout_, cancellation,
                                              HttpBodyLimits::DeviceCgiAnswer);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    // Whose failure it is is decided now, not when the request began: a time-out that fires as
    // the caller cancels is the caller's cancellation.
    const bool cancellationFailure = IsCancellationFailure(failure);
    if (cancellationFailure && cancellation.IsCancellationRequested())
        std::rethrow_exception(failure);
    const auto& event = cancellationFailure ? LogCgiTimeout() : LogCgiFailed();
    if (logger_.IsEnabled(event.Level()))
        event(logger_, failure, json::IpAddressText(ip), port, MaskSecretsInTarget(target));
    co_return std::nullopt;
}

asio::awaitable<CgiReturnCode> CgiCommandClient::SendCommandAsync(asio::ip::address ip, std::int32_t port,
                                                                  std::string pathAndQuery,
                                                                  runtime::CancellationToken cancellation) const
{
    const std::optional<HttpResponse> response = co_await ExchangeAsync(ip, port, pathAndQuery, cancellation);
    if (!response)
        co_return CgiReturnCode::Offline;
    if (response->StatusCode != StatusOk && logger_.IsEnabled(LogCgiNonOk().Level()))
        LogCgiNonOk()(logger_, MaskSecretsInTarget(pathAndQuery), response->StatusCode, response->ReasonPhrase);
    co_return CodeForStatus(response->StatusCode);
}

// ---- commands ----------------------------------------------------------------------------------------

asio::awaitable<CgiReturnCode> CgiCommandClient::SetDeviceConfigAsync(asio::ip::address ip, std::int32_t port,
                                                                      std::string key, std::string value,
                                                                      runtime::CancellationToken cancellation) const
{
    co_return co_await SendCommandAsync(ip, port, "dev.cgi?" + PercentEncode(key) + "=" + PercentEncode(value),
                                        std::move(cancellation));
}

asio::awaitable<CgiReturnCode> CgiCommandClient::RebootAsync(asio::ip::address ip, std::int32_t port,
                                                             runtime::CancellationToken cancellation) const
{
    co_return co_await SendCommandAsync(ip, port, "restart.cgi?restart=1", std::move(cancellation));
}

asio::awaitable<CgiReturnCode> CgiCommandClient::SendUdpTestAsync(asio::ip::address ip, std::int32_t port,
                                                                  bool broadcast, std::int32_t lport,
                                                                  std::int32_t rport,
                                                                  runtime::CancellationToken cancellation) const
{
    co_return co_await SendCommandAsync(ip, port,
                                        "upg.cgi?test=1&broadcast=" + Flag(broadcast) + "&lport=" + Decimal(lport) +
                                            "&rport=" + Decimal(rport),
                                        std::move(cancellation));
}

asio::awaitable<CgiCommandResult> CgiCommandClient::SetUpgradeModeAsync(asio::ip::address ip, std::int32_t port,
                                                                        bool enable,
                                                                        runtime::CancellationToken cancellation) const
{
    const std::string target = std::string("upg.cgi?upg=") + (enable ? "1" : "2");
    const std::optional<HttpResponse> response = co_await ExchangeAsync(ip, port, target, cancellation);
    if (!response)
        co_return CgiCommandResult{CgiReturnCode::Offline, std::nullopt};
    if (response->StatusCode == StatusServiceUnavailable)
    {
        std::optional<std::string> message = ExtractDeviceErrorMessage(*response, cancellation);
        if (logger_.IsEnabled(LogCgi503().Level()))
            LogCgi503()(logger_, MaskSecretsInTarget(target), message);
        co_return CgiCommandResult{CgiReturnCode::ServiceUnavailable, std::move(message)};
    }
    if (response->StatusCode != StatusOk && logger_.IsEnabled(LogCgiNonOk().Level()))
        LogCgiNonOk()(logger_, MaskSecretsInTarget(target), response->StatusCode, response->ReasonPhrase);
    co_return CgiCommandResult{CodeForStatus(response->StatusCode), std::nullopt};
}

std::optional<std::string> CgiCommandClient::ExtractDeviceErrorMessage(const HttpResponse& response,
                                                                       const runtime::CancellationToken& cancellation)
{
    try
    {
        // Reading the body is the one step a caller could still call off.
        if (cancellation.IsCancellationRequested())
            return std::nullopt;
        const std::string text = BodyText(response);
        if (text::IsEmptyOrWhiteSpace(text))
            return std::nullopt;
        if (BeginsWithXmlDeclaration(text))
        {
            // Decoded already: the declaration's encoding no longer describes these bytes. A body
            // that claims to be XML and is not gives no message at all.
            records::XmlLoadOptions options;
            options.ignoreDeclaredEncoding = true;
            const records::XmlPage page = records::XmlPage::Load(text, options);
            if (const auto details = page.GetElement("details"))
            {
                if (auto message = NonBlankTrimmed(*details))
                    return message;
            }
        }
        return StatusInfoMessage(text);
    }
    catch (...)
    {
        return std::nullopt;
    }
}

// ---- forms ---------------------------------------------------------------------------------------------

asio::awaitable<CgiReturnCode> CgiCommandClient::SendCgiAsync(asio::ip::address ip, std::int32_t port,
                                                              std::string page, CgiFieldList fields,
                                                              runtime::CancellationToken cancellation) const
{
    co_return co_await SendCommandAsync(ip, port, page + "?" + fields.Query(), std::move(cancellation));
}

void CgiCommandClient::AddOctets(CgiFieldList& fields, std::string_view prefix, const asio::ip::address& address)
{
    std::array<unsigned char, 4> bytes{};
    if (address.is_v4())
        bytes = address.to_v4().to_bytes();
    else
    {
        const auto v6 = address.to_v6().to_bytes();
        std::copy_n(v6.begin(), bytes.size(), bytes.begin());
    }
    for (std::size_t i = 0; i < bytes.size(); ++i)
        fields.Set(std::string(prefix) + std::to_string(i + 1), std::to_string(bytes[i]));
}

CgiFieldList CgiCommandClient::SecurityFields(const SecurityConfigParams& p)
{
    CgiFieldList fields;
    if (p.AdminUserName)
        fields.Set("AdminUserName", *p.AdminUserName);
    if (const auto& password = p.AdminPassword.Reveal())
        fields.Set("AdminPassword", *password);
    if (p.UserName)
        fields.Set("UserName", *p.UserName);
    if (const auto& password = p.Password.Reveal())
        fields.Set("Password", *password);
    // The device's form has check boxes here: a box that is off is simply not sent.
    if (p.AdminMacEnabled.value_or(false))
        fields.Set("AdminMac", "1");
    if (p.AdminMacAddress)
        fields.Set("TotalMac", *p.AdminMacAddress);
    if (p.UserMacListEnabled.value_or(false))
        fields.Set("MacList", "1");
    if (p.Authentication)
        fields.Set("Authentication", Decimal(*p.Authentication));
    if (p.Reset)
        fields.Set("Reset", Decimal(*p.Reset));
    return fields;
}

CgiFieldList CgiCommandClient::WebPortFields(const WebPortConfigParams& p)
{
    CgiFieldList fields;
    fields.Set("wport", Decimal(p.WebPort));
    fields.Set("btnChange", "Change");
    if (p.Upnp)
        fields.Set("Upnp", Flag(*p.Upnp));
    return fields;
}

CgiFieldList CgiCommandClient::SerialPortFields(const SerialPortConfigParams& p)
{
    CgiFieldList fields;
    fields.Set("portmode", Decimal(p.PortMode));
    fields.Set("port", Decimal(p.Port));
    fields.Set("bh", "");
    // The device's form sends the speed twice, from its list and from its text box.
    fields.Set("bdl", Decimal(p.BaudRate));
    fields.Set("baud", Decimal(p.BaudRate));
    fields.Set("databits", Decimal(p.DataBits));
    fields.Set("parity", Decimal(p.Parity));
    fields.Set("stopbits", Decimal(p.StopBits));
    fields.Set("flow", Decimal(p.FlowControl));
    fields.Set("duplex", Decimal(p.Duplex));
    fields.Set("protocol", Decimal(p.Protocol));
    fields.Set("tcpport", Decimal(p.TcpPort));
    fields.Set("timeout", Decimal(p.Timeout));
    fields.Set("fifo", Flag(p.FifoEnabled));
    fields.Set("override", Flag(p.OverrideAppSettings));
    if (p.Tunneling == 1)
        fields.Set("tunneling", "1");
    fields.Set("trel", Decimal(p.TunnelRelay));
    if (p.RemoteTunnelIp)
    {
        AddOctets(fields, "rip", *p.RemoteTunnelIp);
        if (p.RemoteTunnelPort)
            fields.Set("rtcpport", Decimal(*p.RemoteTunnelPort));
    }
    // The caption of the form's button, in the form encoding the device's page itself submits.
    fields.SetEncoded("btnApply", "Apply+Changes");
    return fields;
}

CgiFieldList CgiCommandClient::IoProtocolFields(const IoProtocolConfigParams& p)
{
    CgiFieldList fields;
    fields.Set("currpro", Decimal(p.Protocol));
    fields.Set("enablepenet", "1");
    fields.Set("penet", "1");
    fields.Set("enableps1", "1");
    fields.Set("ps1", "1");
    fields.Set("mtcpport", Decimal(p.ModbusTcpPort));
    fields.Set("mmaxc", Decimal(p.MaxConnections));
    fields.Set("midle", Decimal(p.ModbusIdle));
    fields.Set("msid", Decimal(p.ModbusSlaveId));
    fields.Set("maa", "0");
    fields.Set("mdf", Decimal(p.ModbusDataFormat.value_or(0)));
    fields.Set("mwd", Decimal(p.ModbusWatchdogEnabled.value_or(0)));
    fields.Set("mwdto", Decimal(p.ModbusWatchdogTimeout.value_or(0)));
    fields.Set("dAddr", Decimal(p.DconAddress));
    fields.Set("dtcpport", Decimal(p.DconTcpPort));
    fields.Set("didle", Decimal(p.DconIdle));
    fields.Set("dcu", Decimal(p.CounterUpdate));
    fields.Set("dcm", Decimal(p.CounterMode));
    fields.Set("dms", "0");
    fields.Set("dcs", Decimal(p.Checksum));
    fields.Set("diA", "1");
    fields.Set("doA", "1");
    fields.Set("dtU", "0");
    fields.Set("ddf", "0");
    fields.Set("dbaud", Decimal(p.BaudRate));
    fields.Set("dcmdto", Decimal(p.CommandTimeout));
    fields.Set("iotenable", "0");
    fields.Set("iotrip1", "0");
    fields.Set("iotrip2", "0");
    fields.Set("iotrip3", "0");
    fields.Set("iotrip4", "0");
    // Fixed: the I/O tunnel's far end listens on the protocols' standard ports.
    fields.Set("iotdport", "9500");
    fields.Set("iotmport", "502");
    fields.Set("iotrmadd", "1");
    fields.Set("iotrdadd", "1");
    fields.Set("iotsafedisconn", "1");
    return fields;
}

CgiFieldList CgiCommandClient::IoLineFields(std::span<const IoLineCgiParam> lines)
{
    CgiFieldList fields;
    for (const IoLineCgiParam& line : lines)
    {
        const std::string index = Decimal(line.Index);
        if (line.Description)
            fields.Set("ioDes" + index, *line.Description);
        if (line.AEn)
            fields.Set("ioAEn" + index, Decimal(*line.AEn));
        if (line.Fsr)
            fields.Set("ioAFsr" + index, Decimal(*line.Fsr));
        if (line.RtdConnType)
            fields.Set("ioARTDConnType" + index, Decimal(*line.RtdConnType));
    }
    return fields;
}

asio::awaitable<CgiReturnCode> CgiCommandClient::SetSecurityConfigAsync(asio::ip::address ip, std::int32_t port,
                                                                        SecurityConfigParams parameters,
                                                                        runtime::CancellationToken cancellation) const
{
    // Switches set to false send no field, yet the form must still go out: a form without a
    // box's field is the device's word for that box being off.
    if (!parameters.AnySet())
        co_return CgiReturnCode::Success;
    co_return co_await SendCgiAsync(ip, port, "security.cgi", SecurityFields(parameters), std::move(cancellation));
}

asio::awaitable<CgiReturnCode> CgiCommandClient::SetWebPortConfigAsync(asio::ip::address ip, std::int32_t port,
                                                                       WebPortConfigParams parameters,
                                                                       runtime::CancellationToken cancellation) const
{
    co_return co_await SendCgiAsync(ip, port, "wport.cgi", WebPortFields(parameters), std::move(cancellation));
}

asio::awaitable<CgiReturnCode> CgiCommandClient::SetSerialPortConfigAsync(asio::ip::address ip, std::int32_t port,
                                                                          SerialPortConfigParams parameters,
                                                                          runtime::CancellationToken cancellation) const
{
    co_return co_await SendCgiAsync(ip, port, "port.cgi", SerialPortFields(parameters), std::move(cancellation));
}

asio::awaitable<CgiReturnCode> CgiCommandClient::SetIoProtocolConfigAsync(asio::ip::address ip, std::int32_t port,
                                                                          IoProtocolConfigParams parameters,
                                                                          runtime::CancellationToken cancellation) const
{
    co_return co_await SendCgiAsync(ip, port, "proto.cgi", IoProtocolFields(parameters), std::move(cancellation));
}

asio::awaitable<CgiReturnCode> CgiCommandClient::SetIoLineConfigAsync(asio::ip::address ip, std::int32_t port,
                                                                      std::vector<IoLineCgiParam> lines,
                                                                      runtime::CancellationToken cancellation) const
{
    CgiFieldList fields = IoLineFields(lines);
    if (fields.Empty())
        co_return CgiReturnCode::Success;
    co_return co_await SendCgiAsync(ip, port, "io.cgi", std::move(fields), std::move(cancellation));
}

} // namespace orvik::access
