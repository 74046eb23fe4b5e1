#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "access/comms/CgiConfigParams.h"
#include "access/comms/CgiQuery.h"
#include "access/network/HttpResponse.h"
#include "records/models/CgiCommandResult.h"
#include "records/models/DeviceEnums.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"

namespace orvik::access
{

class INetworkProvider;

// Sends commands to a maker device through the CGI pages of the web server on its configuration
// port: one GET per command, "http://<address>:<port>/<page>?<fields>", with a time-out of 2 s
// for the connection, the request and the whole answer, and no retry.
//
// Outcomes: 200 Success; 403 AccessDenied; 503 ServiceUnavailable; any other status Error (401,
// 404, 204 and every other 2xx too); no answer in time, any transport failure and a URL that
// cannot be made (a port outside 0 to 65535) Offline, without a request. Never Failed. Only the
// caller's cancellation comes back as an error: a cancellation failure once the caller's token is
// cancelled. Every other outcome than Success writes one Debug line in the category
// "Quorvex.Orvik.Comms.Cgi", naming the request target with every password value masked.
//
// Values placed into a query are percent-encoded (PercentEncode), so whatever they hold they
// reach the device as one field with exactly that value.
//
// Holds no mutable state: any number of commands may run at once, also to one device, from any
// thread. Nothing is cached between commands. The operations take their arguments by value, so an
// operation may be started with temporaries and awaited later.
class CgiCommandClient final
{
public:
    static constexpr std::chrono::milliseconds CommandTimeout{2000};
    static constexpr std::string_view LogCategory = "Quorvex.Orvik.Comms.Cgi";

    CgiCommandClient(std::shared_ptr<INetworkProvider> network, const logging::LoggerFactory& loggers);
    // With another time-out, so that tests of a silent device take milliseconds.
    CgiCommandClient(std::shared_ptr<INetworkProvider> network, const logging::LoggerFactory& loggers,
                     std::chrono::milliseconds commandTimeout);

    // ---- commands --------------------------------------------------------------------------

    // The transport of every command: `pathAndQuery` is the target without its leading "/", its
    // values already encoded; it is sent as given.
    boost::asio::awaitable<records::CgiReturnCode> SendCommandAsync(boost::asio::ip::address ip, std::int32_t port,
                                                                    std::string pathAndQuery,
                                                                    runtime::CancellationToken cancellation) const;

    // One setting: "dev.cgi?<key>=<value>", both encoded.
    boost::asio::awaitable<records::CgiReturnCode> SetDeviceConfigAsync(boost::asio::ip::address ip, std::int32_t port,
                                                                        std::string key, std::string value,
                                                                        runtime::CancellationToken cancellation) const;

    // "restart.cgi?restart=1".
    boost::asio::awaitable<records::CgiReturnCode> RebootAsync(boost::asio::ip::address ip, std::int32_t port,
                                                               runtime::CancellationToken cancellation) const;

    // Asks the device to send UDP test datagrams from its port `lport` to `rport`, broadcast or
    // unicast: "upg.cgi?test=1&broadcast=<1|0>&lport=<lport>&rport=<rport>".
    boost::asio::awaitable<records::CgiReturnCode> SendUdpTestAsync(boost::asio::ip::address ip, std::int32_t port,
                                                                     bool broadcast, std::int32_t lport,
                                                                     std::int32_t rport,
                                                                     runtime::CancellationToken cancellation) const;

    // "upg.cgi?upg=1" (into upgrade mode) or "upg=2". A device that refuses with 503 explains
    // itself in the body; that explanation comes back with ServiceUnavailable (null when the
    // body holds none). Every other outcome carries no message.
    boost::asio::awaitable<records::CgiCommandResult> SetUpgradeModeAsync(boost::asio::ip::address ip,
                                                                           std::int32_t port, bool enable,
                                                                           runtime::CancellationToken cancellation) const;

    // The device's explanation in a refusal's body: the text of the first "details" element of an
    // XML body (one that begins with "<?xml", any case), trimmed; failing that, the sixth
    // ';'-separated field of the first StatusInfo="…" attribute, trimmed. Null when neither
    // gives a non-blank text, when the body begins like XML but is not well-formed, or when the
    // caller has already cancelled. The body is read in the charset the response names, else by
    // its byte-order mark, else as UTF-8. Never fails.
    static std::optional<std::string> ExtractDeviceErrorMessage(const HttpResponse& response,
                                                                const runtime::CancellationToken& cancellation);

    // ---- configuration forms -----------------------------------------------------------------

    // "<page>?<fields>"; an empty list sends the page with a bare "?".
    boost::asio::awaitable<records::CgiReturnCode> SendCgiAsync(boost::asio::ip::address ip, std::int32_t port,
                                                                std::string page, CgiFieldList fields,
                                                                runtime::CancellationToken cancellation) const;

    // "security.cgi". Sends nothing, and gives Success, only when no member is set at all.
    boost::asio::awaitable<records::CgiReturnCode>
    SetSecurityConfigAsync(boost::asio::ip::address ip, std::int32_t port, SecurityConfigParams parameters,
                           runtime::CancellationToken cancellation) const;

    // "wport.cgi".
    boost::asio::awaitable<records::CgiReturnCode>
    SetWebPortConfigAsync(boost::asio::ip::address ip, std::int32_t port, WebPortConfigParams parameters,
                          runtime::CancellationToken cancellation) const;

    // "port.cgi", ending with the device form's own submit value btnApply=Apply+Changes.
    boost::asio::awaitable<records::CgiReturnCode>
    SetSerialPortConfigAsync(boost::asio::ip::address ip, std::int32_t port, SerialPortConfigParams parameters,
                             runtime::CancellationToken cancellation) const;

    // "proto.cgi": always the same 36 fields.
    boost::asio::awaitable<records::CgiReturnCode>
    SetIoProtocolConfigAsync(boost::asio::ip::address ip, std::int32_t port, IoProtocolConfigParams parameters,
                             runtime::CancellationToken cancellation) const;

    // "io.cgi": the set members of each line under its index. Sends nothing, and gives Success,
    // when no line has a member set.
    boost::asio::awaitable<records::CgiReturnCode> SetIoLineConfigAsync(boost::asio::ip::address ip,
                                                                        std::int32_t port,
                                                                        std::vector<IoLineCgiParam> lines,
                                                                        runtime::CancellationToken cancellation) const;

    // Sets prefix1 to prefix4 to the four bytes of an IPv4 address in decimal ("sip" and
    // 192.168.1.10 give sip1=192, sip2=168, sip3=1, sip4=10), replacing earlier values in place.
    // An IPv6 address gives its first four bytes.
    static void AddOctets(CgiFieldList& fields, std::string_view prefix, const boost::asio::ip::address& address);

    // The field lists of the forms, in the order sent.
    static CgiFieldList SecurityFields(const SecurityConfigParams& parameters);
    static CgiFieldList WebPortFields(const WebPortConfigParams& parameters);
    static CgiFieldList SerialPortFields(const SerialPortConfigParams& parameters);
    static CgiFieldList IoProtocolFields(const IoProtocolConfigParams& parameters);
    static CgiFieldList IoLineFields(std::span<const IoLineCgiParam> lines);

private:
    // One exchange: the response whatever its status, or the failure handled by the rules above
    // (null after its log line; the caller's cancellation rethrown).
    boost::asio::awaitable<std::optional<HttpResponse>> ExchangeAsync(const boost::asio::ip::address& ip,
                                                                      std::int32_t port, const std::string& target,
                                                                      const runtime::CancellationToken& cancellation) const;

    std::shared_ptr<INetworkProvider> network_;
    logging::Logger logger_;
    std::chrono::milliseconds commandTimeout_;
};

} // namespace orvik::access
