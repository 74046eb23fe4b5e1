#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "access/comms/CgiConfigParams.h"
#include "access/comms/CgiQuery.h"
#include "records/models/DeviceEnums.h"
#include "records/templates/DeviceTemplate.h"
#include "records/xml/DeviceDescription.h"
#include "records/xml/DeviceInfo.h"
#include "records/xml/PortInfo.h"
#include "service/runtime/Cancellation.h"
#include "templates/TemplateApplyResult.h"

namespace orvik::access
{
class CgiCommandClient;
class XmlEndpointClient;
} // namespace orvik::access

namespace orvik::templates
{

// Told, on the apply's own coroutine, when each section starts, is passed over by a dry run and
// is done.
using ApplyProgressReceiver = std::function<void(const TemplateApplyProgress&)>;

// Writes a configuration template to one device through its CGI pages: checks that the template
// fits the device's description page, reads the current configuration, then writes the sections
// one after the other (device, security, I/O, serial ports, web port, network). A failed write is
// counted and the apply goes on; a dry run checks the device and writes nothing.
//
// No write puts a built-in value over a setting the device reports: every field is the
// template's value, else the device's current one; a page that would need a value neither gives
// is not written and counts one failure. Fields the device never reports keep their fixed values.
//
// Holds no mutable state: any number of applies may run at once, each with its own context.
class TemplateApplicator
{
public:
    // The state of one apply; only that apply touches it.
    struct ApplyContext
    {
        TemplateApplyErrorList Errors;
        std::optional<records::DeviceInfo> CurrentConfig;
        std::optional<records::PortInfoList> CurrentPorts;
        std::int32_t SuccessCount = 0;
        std::int32_t FailureCount = 0;
        std::int32_t SkippedCount = 0;
        records::DeviceFamily Family = records::DeviceFamily::KR;
    };

    // The clients must outlive every apply.
    TemplateApplicator(std::shared_ptr<const access::CgiCommandClient> cgi,
                       std::shared_ptr<const access::XmlEndpointClient> xml);

    // `address` and `port` are those of the device's configuration pages, for every read and
    // write. Fails with a FormatError, before any request, when a template address is not IPv4
    // text; passes on the caller's cancellation. Otherwise always a result.
    boost::asio::awaitable<TemplateApplyResult>
    ApplyAsync(boost::asio::ip::address address, std::int32_t port,
               std::shared_ptr<const records::DeviceTemplate> wanted, bool dryRun,
               ApplyProgressReceiver progress, runtime::CancellationToken token) const;

    // The first failing check: the family the model number names against the template's, then
    // the template's compatible models; none when the template fits.
    static std::optional<TemplateApplyError>
    CheckTemplateCompatibility(const records::DeviceTemplate& wanted,
                               const records::DeviceDescription& description);
    // "KR", "TL" or "QX" from the model number's first two letters (any case); none otherwise.
    static std::optional<std::string> InferFamily(std::optional<std::string_view> model);
    // The same as a family; KR for anything unrecognised.
    static records::DeviceFamily InferFamilyEnum(std::optional<std::string_view> model);

    // "Invalid IP address in template <member>: <text>" for a StaticIp, Subnet, Gateway or tunnel
    // RemoteIp that is not IPv4 text.
    static void CheckTemplateAddresses(const records::DeviceTemplate& wanted);

    // ---- the values of each page, none when a field would need a value the device did not give

    // network.cgi; `port` is where the device serves its pages (its web port when it reports none).
    static std::optional<access::CgiFieldList>
    BuildNetworkCgiParams(const records::NetworkTemplateSection& section, const ApplyContext& context,
                          const boost::asio::ip::address& address, std::int32_t port);
    // The web port of network.cgi (KR) and wport.cgi (TL): the template's, else the one the device
    // reports (above 0), else `port`.
    static std::int32_t ResolveWebPort(const records::NetworkTemplateSection& section,
                                       const ApplyContext& context, std::int32_t port);
    static std::optional<access::IoProtocolConfigParams>
    BuildIoProtocolParams(const records::IoTemplateSection& io, const ApplyContext& context);
    static std::optional<access::SerialPortConfigParams>
    BuildSerialPortParams(const records::SerialPortTemplateSection& entry, const records::PortInfo* current);
    static access::IoLineCgiParam BuildLineParam(const records::IoLineTemplateConfig& line);
    static access::SecurityConfigParams BuildSecurityParams(const records::SecurityTemplateSection& security);

    // A member name in any letter case or a decimal number (one that names no member too).
    template <typename E>
    static std::optional<std::int32_t> ParseEnum(const std::optional<std::string>& text);

    static constexpr std::string_view NotReadMessage = "Current settings could not be read; not written";

private:
    using Address = boost::asio::ip::address;
    using Token = runtime::CancellationToken;

    boost::asio::awaitable<void> FetchCurrentConfigAsync(Address address, std::int32_t port,
                                                         ApplyContext& context, Token token) const;
    boost::asio::awaitable<void> ApplyAllSections(Address address, std::int32_t port,
                                                  const records::DeviceTemplate& wanted, bool dryRun,
                                                  const ApplyProgressReceiver& progress,
                                                  ApplyContext& context, Token token) const;
    boost::asio::awaitable<void> ApplyDeviceSection(Address address, std::int32_t port,
                                                    const records::DeviceTemplateSection& section,
                                                    ApplyContext& context, Token token) const;
    boost::asio::awaitable<void> ApplySecuritySection(Address address, std::int32_t port,
                                                      const records::SecurityTemplateSection& section,
                                                      ApplyContext& context, Token token) const;
    boost::asio::awaitable<void> ApplyIoSection(Address address, std::int32_t port,
                                                const records::IoTemplateSection& io, ApplyContext& context,
                                                Token token) const;
    boost::asio::awaitable<void> ApplySerialSection(Address address, std::int32_t port,
                                                    const records::SerialPortTemplateSection& entry,
                                                    const std::string& section, ApplyContext& context,
                                                    Token token) const;
    boost::asio::awaitable<void> ApplyWebPortSection(Address address, std::int32_t port,
                                                     const records::NetworkTemplateSection& section,
                                                     ApplyContext& context, Token token) const;
    boost::asio::awaitable<void> ApplyNetworkSection(Address address, std::int32_t port,
                                                     const records::NetworkTemplateSection& section,
                                                     ApplyContext& context, Token token) const;
    boost::asio::awaitable<void> SendDevCgi(Address address, std::int32_t port, std::string key,
                                            std::string value, ApplyContext& context, Token token) const;

    std::shared_ptr<const access::CgiCommandClient> cgi_;
    std::shared_ptr<const access::XmlEndpointClient> xml_;
};

} // namespace orvik::templates
