#include "templates/rpc/TemplateHandler.h"

#include "access/cache/TemplateRepository.h"
#include "access/comms/CgiCommandClient.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "records/templates/DeviceTemplateJson.h"
#include "service/json/IpAddressJson.h"
#include "service/json/JsonForm.h"
#include "service/json/JsonWriter.h"
#include "service/runtime/Errors.h"
#include "service/websocket/StreamMessage.h"
#include "service/text/AsciiCase.h"
#include "templates/DriftDetector.h"
#include "templates/BulkTemplateApplicator.h"
#include "templates/DriftReportJson.h"
#include "templates/TemplateApplicator.h"
#include "templates/TemplateApplyResultJson.h"
#include "templates/TemplateAutoDownloader.h"
#include "records/templates/TemplateCacheEntryJson.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json/array.hpp>

template <> struct orvik::json::JsonForm<orvik::templates::RefreshBaselineResult>
{
    using R = orvik::templates::RefreshBaselineResult;
    static constexpr std::string_view Name = "RefreshBaselineResult";
    static constexpr auto Members = std::make_tuple(Member("Mac", &R::Mac), Member("CapturedAt", &R::CapturedAt));
};

template <> struct orvik::json::JsonForm<orvik::templates::RecheckDriftResult>
{
    using R = orvik::templates::RecheckDriftResult;
    static constexpr std::string_view Name = "RecheckDriftResult";
    static constexpr auto Members = std::make_tuple(Member("Mac", &R::Mac), Member("Skipped", &R::Skipped));
};

namespace orvik::templates
{

namespace
{

using records::DeviceFamily;

constexpr std::string_view TemplateParam = "template";
constexpr std::string_view AddressParam = "ip";
constexpr std::string_view DryRunParam = "dryRun";
constexpr std::string_view MacParam = "mac";
constexpr std::int32_t DefaultConcurrency = 5;
// Where a bulk target that answered on neither configuration port is still tried.
constexpr std::int32_t FallbackConfigPort = 80;
constexpr std::string_view ProgressType = "template.apply.progress";
constexpr std::string_view CompleteType = "template.apply.complete";
// The families a template may name to be valid; NX switches take no templates.
constexpr std::array<std::string_view, 3> ValidFamilies{"KR", "TL", "QX"};

// Dotted-decimal IPv4 or standard IPv6 text; "Invalid IP address: <text>" otherwise.
boost::asio::ip::address ParseAddress(const std::string& text)
{
    // The parser reads up to a NUL; what follows one must not pass unseen.
    if (text.find('\0') == std::string::npos)
    {
        boost::system::error_code error;
        const boost::asio::ip::address address = boost::asio::ip::make_address(text, error);
        if (!error)
            return address;
    }
    throw runtime::FormatError(std::string(TemplateHandler::InvalidAddressPrefix) + text);
}

} // namespace

TemplateHandler::TemplateHandler(discovery::DeviceManager& devices,
                                 std::shared_ptr<const access::ConfigPortDetector> portDetector,
                                 std::shared_ptr<const access::XmlEndpointClient> xmlClient,
                                 std::shared_ptr<const access::CgiCommandClient> cgiClient, PushPoster push,
                                 UtcClock utcNow, std::shared_ptr<TemplateAutoDownloader> baselines)
    : devices_(devices), portDetector_(std::move(portDetector)), xmlClient_(std::move(xmlClient)),
      applicator_(std::make_shared<TemplateApplicator>(std::move(cgiClient), xmlClient_)),
      bulk_(std::make_unique<BulkTemplateApplicator>(applicator_)), push_(std::move(push)), utcNow_(utcNow),
      baselines_(std::move(baselines))
{
}

TemplateHandler::~TemplateHandler() = default;

void TemplateHandler::Register(service::RpcBinder& binder)
{
    binder.Method("template.export", this, &TemplateHandler::Export);
    binder.Method("template.apply", this, &TemplateHandler::Apply);
    binder.Method("template.apply.bulk", this, &TemplateHandler::BulkApply);
    binder.Method("template.diff", this, &TemplateHandler::Diff);
    binder.Method("template.validate", this, &TemplateHandler::Validate);
    if (!baselines_)
        return;
    binder.Method("template.getCachedEntry", this, &TemplateHandler::GetCachedEntry);
    binder.Method("template.listCachedEntries", this, &TemplateHandler::ListCachedEntries);
    binder.Method("template.refreshBaseline", this, &TemplateHandler::RefreshBaseline);
    binder.Method("template.recheckDrift", this, &TemplateHandler::RecheckDrift);
}

// ---- baselines ------------------------------------------------------------------------------

std::optional<records::TemplateCacheEntry> TemplateHandler::GetCachedEntry(const service::RpcParams& params) const
{
    return baselines_->Repository().LoadEntry(GetRequiredString(params, MacParam));
}

std::vector<records::TemplateCacheEntry> TemplateHandler::ListCachedEntries() const
{
    return baselines_->ListCachedEntries();
}

std::shared_ptr<records::QuorvexDevice> TemplateHandler::FindByMac(std::string_view mac) const
{
    // Letter case only: "-" does not stand for ":" here.
    for (const std::shared_ptr<records::QuorvexDevice>& device : devices_.Discovery().Devices().Values())
    {
        const std::optional<std::string> registered = device->MacAddress();
        if (registered && text::EqualsIgnoreAsciiCase(*registered, mac))
            return device;
    }
    return nullptr;
}

boost::asio::awaitable<RefreshBaselineResult> TemplateHandler::RefreshBaseline(const service::RpcParams& params,
                                                                               runtime::CancellationToken token)
{
    RefreshBaselineResult result;
    result.Mac = GetRequiredString(params, MacParam);
    std::shared_ptr<records::QuorvexDevice> device = FindByMac(result.Mac);
    if (!device)
        throw runtime::InvalidOperationError(std::string(NoDeviceWithMacPrefix) + result.Mac);
    result.CapturedAt = co_await baselines_->RefreshBaselineAsync(std::move(device), std::move(token));
    co_return result;
}

boost::asio::awaitable<RecheckDriftResult> TemplateHandler::RecheckDrift(const service::RpcParams& params,
                                                                         runtime::CancellationToken token)
{
    RecheckDriftResult result;
    result.Mac = GetRequiredString(params, MacParam);
    std::shared_ptr<records::QuorvexDevice> device = FindByMac(result.Mac);
    if (!device)
    {
        result.Skipped = true;
        co_return result;
    }
    co_await baselines_->RecheckDriftAsync(std::move(device), std::move(token));
    co_return result;
}

// ---- parameter readers ----------------------------------------------------------------------

std::string TemplateHandler::GetRequiredString(const service::RpcParams& params, std::string_view name)
{
    return params.RequiredString(name);
}

std::vector<std::string> TemplateHandler::GetRequiredStringArray(const service::RpcParams& params,
                                                                 std::string_view name)
{
    const boost::json::value* member = params.Find(name);
    if (member == nullptr || !member->is_array())
        throw runtime::MissingParamError(name);
    std::vector<std::string> texts;
    texts.reserve(member->get_array().size());
    for (const boost::json::value& element : member->get_array())
    {
        if (element.is_null())
            throw runtime::ArgumentError("Null value in " + std::string(name) + " array");
        if (!element.is_string())
            throw runtime::ArgumentError("Invalid param: " + std::string(name) + " must hold strings");
        texts.emplace_back(element.get_string().data(), element.get_string().size());
    }
    return texts;
}

std::optional<bool> TemplateHandler::GetOptionalBool(const service::RpcParams& params, std::string_view name)
{
    return params.OptionalBool(name);
}

bool TemplateHandler::GetDryRun(const service::RpcParams& params)
{
    const boost::json::value* member = params.Find(DryRunParam);
    if (member == nullptr || member->is_null())
        return false;
    if (!member->is_bool())
        throw runtime::ArgumentError("Invalid param: dryRun must be true or false");
    return member->get_bool();
}

std::optional<std::int32_t> TemplateHandler::GetOptionalInt(const service::RpcParams& params, std::string_view name)
{
    try
    {
        return params.OptionalInt(name);
    }
    catch (const service::ParamFormatError&)
    {
        throw runtime::ArgumentError("Invalid param: " + std::string(name) + " must be a 32-bit integer");
    }
}

std::shared_ptr<const records::DeviceTemplate> TemplateHandler::GetRequiredTemplate(const service::RpcParams& params)
{
    const boost::json::value* member = params.Find(TemplateParam);
    if (member == nullptr)
        throw runtime::MissingParamError(TemplateParam);
    std::shared_ptr<const records::DeviceTemplate> read = records::ReadDeviceTemplate(*member);
    if (!read)
        throw runtime::InvalidDataError("Failed to deserialize template");
    return read;
}

boost::asio::ip::address TemplateHandler::GetRequiredAddress(const service::RpcParams& params)
{
    return ParseAddress(GetRequiredString(params, AddressParam));
}

DeviceFamily TemplateHandler::InferFamily(std::optional<std::string_view> model)
{
    if (!model || model->size() < 2)
        return DeviceFamily::KR;
    const std::string_view prefix = model->substr(0, 2);
    if (text::EqualsIgnoreAsciiCase(prefix, "TL"))
        return DeviceFamily::TL;
    if (text::EqualsIgnoreAsciiCase(prefix, "QX"))
        return DeviceFamily::QX;
    return DeviceFamily::KR;
}

// ---- the device read shared by export and diff -----------------------------------------------

boost::asio::awaitable<std::int32_t> TemplateHandler::ResolvePort(const boost::asio::ip::address& address,
                                                                  runtime::CancellationToken token) const
{
    const std::optional<std::int32_t> port =
        co_await portDetector_->DetectConfigPortAsync(address, std::nullopt, std::move(token));
    if (!port)
        throw runtime::OrvikError("Could not detect config port for " + json::IpAddressText(address));
    co_return *port;
}


boost::asio::awaitable<std::optional<records::PortInfoList>>
TemplateHandler::FetchSerialPorts(const boost::asio::ip::address& address, std::int32_t port, std::int32_t count,
                                  runtime::CancellationToken token) const
{
    records::PortInfoList ports;
    // One page after the other: a device server answers one request at a time.
    for (std::int32_t number = 1; number <= count; ++number)
    {
        std::optional<records::PortInfo> page = co_await xmlClient_->GetPortInfoAsync(address, port, number, token);
        if (page)
            ports.push_back(std::move(*page));
    }
    co_return ports;
}

boost::asio::awaitable<DeviceConfigRead> TemplateHandler::ReadDeviceAsync(const boost::asio::ip::address& address,
                                                                          runtime::CancellationToken token) const
{
    const std::int32_t port = co_await ResolvePort(address, token);
    std::optional<records::DeviceInfo> info = co_await xmlClient_->GetDeviceInfoAsync(address, port, token);
    if (!info)
        throw runtime::OrvikError("Could not read config for device at " + json::IpAddressText(address));

    DeviceConfigRead read;
    read.Info = std::move(*info);
    const std::shared_ptr<records::QuorvexDevice> registered = devices_.FindRegistered(address);
    std::optional<std::int32_t> registeredPortCount;
    if (registered)
    {
        read.Family = registered->Family();
        // The registry's count holds even when it is 0: the device said so when it was found.
        if (const auto serial = registered->Capabilities().Serial)
            registeredPortCount = serial->PortCount;
    }
    else
    {
        read.Family = InferFamily(read.Info.DeviceModel);
    }

    if (read.Family == DeviceFamily::TL)
    {
        const std::int32_t count = registeredPortCount.value_or(read.Info.NumberOfPorts);
        if (count > 0)
            read.Ports = co_await FetchSerialPorts(address, port, count, token);
    }
    else if (read.Family == DeviceFamily::KR)
    {
        read.Lines = co_await xmlClient_->GetLineInfoAsync(address, port, token);
    }
    co_return read;
}

// ---- methods --------------------------------------------------------------------------------

boost::asio::awaitable<boost::json::value> TemplateHandler::Export(const service::RpcParams& params,
                                                                   runtime::CancellationToken token)
{
    const boost::asio::ip::address address = GetRequiredAddress(params);
    TemplateExportOptions options;
    options.IncludeSecurity = GetOptionalBool(params, "includeSecurity").value_or(false);
    options.IncludeNetwork = GetOptionalBool(params, "includeNetwork").value_or(true);
    options.IncludeDeviceIdentity = GetOptionalBool(params, "includeDeviceIdentity").value_or(false);

    const DeviceConfigRead read = co_await ReadDeviceAsync(address, std::move(token));
    const auto built = TemplateBuilder::FromDeviceInfo(read.Info, read.Ports ? &*read.Ports : nullptr, read.Family,
                                                       &options, read.Lines ? &*read.Lines : nullptr, utcNow_);
    co_return json::ToValue(*built);
}

boost::asio::awaitable<DriftReport> TemplateHandler::Diff(const service::RpcParams& params,
                                                          runtime::CancellationToken token)
{
    const boost::asio::ip::address address = GetRequiredAddress(params);
    const std::shared_ptr<const records::DeviceTemplate> wanted = GetRequiredTemplate(params);
    // Before any traffic: such a template cannot be compared, so the device is not bothered.
    DriftDetector::RequireNoNullElements(*wanted);

    const DeviceConfigRead read = co_await ReadDeviceAsync(address, std::move(token));
    co_return DriftDetector::Compare(*wanted, read.Info, read.Ports ? &*read.Ports : nullptr,
                                     read.Lines ? &*read.Lines : nullptr);
}

boost::asio::awaitable<TemplateApplyResult> TemplateHandler::Apply(const service::RpcParams& params,
                                                                   runtime::CancellationToken token)
{
    const boost::asio::ip::address address = GetRequiredAddress(params);
    const std::shared_ptr<const records::DeviceTemplate> wanted = GetRequiredTemplate(params);
    const bool dryRun = GetDryRun(params);
    // Before any traffic: a bad address is refused before the device is even probed.
    TemplateApplicator::CheckTemplateAddresses(*wanted);

    const std::int32_t port = co_await ResolvePort(address, token);
    co_return co_await applicator_->ApplyAsync(address, port, wanted, dryRun, nullptr, std::move(token));
}

boost::asio::awaitable<std::vector<DeviceTarget>>
TemplateHandler::ResolveTargets(const std::vector<std::string>& texts, runtime::CancellationToken token) const
{
    std::vector<DeviceTarget> targets;
    targets.reserve(texts.size());
    // One after the other, so a bad text fails the request before anything is written.
    for (const std::string& text : texts)
    {
        const boost::asio::ip::address address = ParseAddress(text);
        const std::optional<std::int32_t> port =
            co_await portDetector_->DetectConfigPortAsync(address, std::nullopt, token);
        targets.push_back(DeviceTarget{address, port.value_or(FallbackConfigPort)});
    }
    co_return targets;
}

void TemplateHandler::Push(std::string_view type, const std::function<void(json::JsonWriter&)>& writePayload) const
{
    if (push_)
        push_(type, service::FormatStreamMessage(type, writePayload, utcNow_()));
}

boost::asio::awaitable<BulkApplyResult> TemplateHandler::BulkApply(const service::RpcParams& params,
                                                                   runtime::CancellationToken token)
{
    const std::shared_ptr<const records::DeviceTemplate> wanted = GetRequiredTemplate(params);
    const bool dryRun = GetDryRun(params);
    const std::int32_t concurrency = GetOptionalInt(params, "concurrency").value_or(DefaultConcurrency);
    const std::vector<std::string> texts = GetRequiredStringArray(params, "targets");
    TemplateApplicator::CheckTemplateAddresses(*wanted);

    std::vector<DeviceTarget> targets = co_await ResolveTargets(texts, token);
    // Posted on the target's own coroutine, so each client gets a target's reports, and all of
    // them before the completion, in the order they were made.
    BulkProgressReceiver progress = [this](const BulkApplyProgress& report) {
        Push(ProgressType, [&report](json::JsonWriter& writer) { json::WriteJson(writer, report); });
    };
    BulkApplyResult result = co_await bulk_->ApplyToMultipleAsync(wanted, std::move(targets), dryRun, concurrency,
                                                                  std::move(progress), std::move(token));
    Push(CompleteType, [&result](json::JsonWriter& writer) {
        writer.StartObject();
        writer.Key("totalDevices");
        writer.Int(result.TotalDevices);
        writer.Key("successDevices");
        writer.Int(result.SuccessDevices);
        writer.Key("failedDevices");
        writer.Int(result.FailedDevices);
        writer.EndObject();
    });
    co_return result;
}

boost::json::object TemplateHandler::Validate(const service::RpcParams& params) const
{
    const std::shared_ptr<const records::DeviceTemplate> checked = GetRequiredTemplate(params);
    boost::json::array errors;
    if (checked->Version != records::CurrentTemplateVersion)
        errors.emplace_back("Unknown template version: " + std::to_string(checked->Version));
    if (checked->Family &&
        std::find(ValidFamilies.begin(), ValidFamilies.end(), *checked->Family) == ValidFamilies.end())
        errors.emplace_back("Invalid family: " + *checked->Family);

    boost::json::object result;
    result.emplace("valid", errors.empty());
    result.emplace("errors", std::move(errors));
    return result;
}

} // namespace orvik::templates
