#pragma once

#include "records/models/DeviceEnums.h"
#include "records/templates/DeviceTemplate.h"
#include "records/templates/TemplateCacheEntry.h"
#include "records/xml/DeviceInfo.h"
#include "records/xml/LineInfo.h"
#include "records/xml/PortInfo.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/jsonrpc/RpcParams.h"
#include "service/runtime/Cancellation.h"
#include "templates/DriftReport.h"
#include "templates/TemplateApplyResult.h"
#include "templates/TemplateBuilder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace orvik::records
{
class QuorvexDevice;
} // namespace orvik::records

namespace orvik::access
{
class CgiCommandClient;
class ConfigPortDetector;
class XmlEndpointClient;
} // namespace orvik::access

namespace orvik::json
{
class JsonWriter;
} // namespace orvik::json

namespace orvik::discovery
{
class DeviceManager;
} // namespace orvik::discovery

namespace orvik::templates
{

class BulkTemplateApplicator;
class TemplateApplicator;
class TemplateAutoDownloader;

// "template.refreshBaseline": the MAC as given and the new capture's time, none when nothing
// was captured.
struct RefreshBaselineResult
{
    std::string Mac;
    std::optional<DateTimeOffset> CapturedAt;
};

// "template.recheckDrift": the MAC as given; skipped when no registered device has it.
struct RecheckDriftResult
{
    std::string Mac;
    bool Skipped = false;
};

// Sends one pushed message, already written as text, to the push channel's clients without
// waiting; messages posted one after the other reach each client in that order.
using PushPoster = std::function<void(std::string_view type, std::string text)>;

// What one read of a device gives export and diff: its information page, its serial port pages
// (TL only) and its line page (KR only), and the family they were chosen by.
struct DeviceConfigRead
{
    records::DeviceInfo Info;
    records::DeviceFamily Family = records::DeviceFamily::KR;
    std::optional<records::PortInfoList> Ports;
    std::optional<records::LineInfo> Lines;
};

// The "template." methods. Each request finds the device's configuration port afresh (80, then
// 5001), reads the pages its family needs, and hands them to the builder or the drift detector;
// the handler keeps no state between requests. Parameters are read in the order the methods list
// them, so the first wrong one decides the error.
class TemplateHandler
{
public:
    // The manager, detector and clients must outlive the method table. `push` carries the bulk
    // apply's progress and completion (none: nothing is pushed). `utcNow` stamps exported
    // templates and pushed messages.
    TemplateHandler(discovery::DeviceManager& devices, std::shared_ptr<const access::ConfigPortDetector> portDetector,
                    std::shared_ptr<const access::XmlEndpointClient> xmlClient,
                    std::shared_ptr<const access::CgiCommandClient> cgiClient, PushPoster push = nullptr,
                    UtcClock utcNow = &DateTimeOffset::UtcNow,
                    std::shared_ptr<TemplateAutoDownloader> baselines = nullptr);
    ~TemplateHandler();

    // Sets "template.export", "template.apply", "template.apply.bulk", "template.diff" and
    // "template.validate", in this order, then, with a baseline keeper, "template.getCachedEntry",
    // "template.listCachedEntries", "template.refreshBaseline" and "template.recheckDrift".
    void Register(service::RpcBinder& binder);

    // Writes the template to the device at "ip" (nothing in a dry run).
    boost::asio::awaitable<TemplateApplyResult> Apply(const service::RpcParams& params,
                                                      runtime::CancellationToken token);
    // Writes the template to every target, "concurrency" at a time, pushing
    // "template.apply.progress" as each starts and ends and "template.apply.complete" at the end.
    boost::asio::awaitable<BulkApplyResult> BulkApply(const service::RpcParams& params,
                                                      runtime::CancellationToken token);

    // The device's configuration as a template with the sections asked for; never a password.
    boost::asio::awaitable<boost::json::value> Export(const service::RpcParams& params,
                                                      runtime::CancellationToken token);
    // The template compared with the device's pages, setting by setting. No compatibility check.
    boost::asio::awaitable<DriftReport> Diff(const service::RpcParams& params, runtime::CancellationToken token);
    // {"valid", "errors"}: only the version (must be 1) and the family ("KR", "TL" or "QX",
    // case-sensitive, or none) are examined.
    boost::json::object Validate(const service::RpcParams& params) const;

    // The stored baseline of "mac" (any separator, any case); none without a readable one.
    std::optional<records::TemplateCacheEntry> GetCachedEntry(const service::RpcParams& params) const;
    // Every stored baseline that reads; a stray or corrupt file is skipped and logged.
    std::vector<records::TemplateCacheEntry> ListCachedEntries() const;
    // Reads the registered device with that MAC (case ignored) and replaces its baseline; a read
    // that gives nothing keeps the old one and answers "capturedAt" null.
    boost::asio::awaitable<RefreshBaselineResult> RefreshBaseline(const service::RpcParams& params,
                                                                  runtime::CancellationToken token);
    // Reads the registered device again, after any pass of it under way; its drift is pushed.
    boost::asio::awaitable<RecheckDriftResult> RecheckDrift(const service::RpcParams& params,
                                                            runtime::CancellationToken token);

    static constexpr std::string_view NoDeviceWithMacPrefix = "No discovered device with MAC ";

    // ---- the parameter readers every method of the group uses ----------------------------------

    // A string member (an empty one too); "Missing required param: <name>" otherwise.
    static std::string GetRequiredString(const service::RpcParams& params, std::string_view name);
    // An array member of strings. No array: "Missing required param: <name>"; a null element:
    // "Null value in <name> array"; another kind: "Invalid param: <name> must hold strings".
    static std::vector<std::string> GetRequiredStringArray(const service::RpcParams& params, std::string_view name);
    // Only JSON true and false count; anything else is not given.
    static std::optional<bool> GetOptionalBool(const service::RpcParams& params, std::string_view name);
    // "dryRun": true, false, or absent or null (false). Anything else is refused before any
    // device is touched: a request that means a dry run must never write.
    static bool GetDryRun(const service::RpcParams& params);
    // A number that is a 32-bit integer; any other kind is not given; a number with a fraction or
    // an exponent, or out of range: "Invalid param: <name> must be a 32-bit integer".
    static std::optional<std::int32_t> GetOptionalInt(const service::RpcParams& params, std::string_view name);
    // The "template" member read as a template document. Absent: "Missing required param:
    // template"; null: "Failed to deserialize template"; anything the template reader refuses:
    // its json::JsonError, which the dispatcher answers as a parse error.
    static std::shared_ptr<const records::DeviceTemplate> GetRequiredTemplate(const service::RpcParams& params);
    // "ip" parsed as dotted-decimal IPv4 or standard IPv6 text; "Invalid IP address: <text>" else.
    static boost::asio::ip::address GetRequiredAddress(const service::RpcParams& params);

    // The family of a device the registry does not know, from its model number: TL and QX by
    // their first two letters (any case); everything else, NX included, is read as KR.
    static records::DeviceFamily InferFamily(std::optional<std::string_view> model);

    static constexpr std::string_view InvalidAddressPrefix = "Invalid IP address: ";

private:
    boost::asio::awaitable<std::int32_t> ResolvePort(const boost::asio::ip::address& address,
                                                     runtime::CancellationToken token) const;
    // Port, information page, family, then the family's serial or line pages.
    boost::asio::awaitable<DeviceConfigRead> ReadDeviceAsync(const boost::asio::ip::address& address,
                                                             runtime::CancellationToken token) const;
    boost::asio::awaitable<std::optional<records::PortInfoList>>
    FetchSerialPorts(const boost::asio::ip::address& address, std::int32_t port, std::int32_t count,
                     runtime::CancellationToken token) const;

    boost::asio::awaitable<std::vector<DeviceTarget>> ResolveTargets(const std::vector<std::string>& texts,
                                                                     runtime::CancellationToken token) const;
    void Push(std::string_view type, const std::function<void(json::JsonWriter&)>& writePayload) const;

    discovery::DeviceManager& devices_;
    std::shared_ptr<const access::ConfigPortDetector> portDetector_;
    std::shared_ptr<const access::XmlEndpointClient> xmlClient_;
    std::shared_ptr<const TemplateApplicator> applicator_;
    std::unique_ptr<BulkTemplateApplicator> bulk_;
    std::shared_ptr<records::QuorvexDevice> FindByMac(std::string_view mac) const;

    PushPoster push_;
    UtcClock utcNow_;
    std::shared_ptr<TemplateAutoDownloader> baselines_;
};

} // namespace orvik::templates
