#include "discovery/GhostPromoter.h"

#include "access/cache/TemplateRepository.h"
#include "access/comms/XmlEndpointClient.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "records/templates/TemplateCacheEntry.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "service/runtime/SlotGate.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace orvik::discovery
{

using logging::LogEvent;
using logging::LogLevel;

const LogEvent<> GhostPromoter::LogNoCandidates{LogLevel::Debug, "LogNoCandidates",
                                                "GhostPromoter: no cached candidates eligible for HTTP promotion"};
const LogEvent<std::string, boost::asio::ip::address> GhostPromoter::LogPromoted{
    LogLevel::Information, "LogPromoted",
    "GhostPromoter: promoted cached device {Mac} ({IP}) via HTTP probe \u2014 SSDP path was unavailable"};
const LogEvent<boost::asio::ip::address, std::string, std::string> GhostPromoter::LogMacMismatch{
    LogLevel::Warning, "LogMacMismatch",
    "GhostPromoter: cached IP {IP} responded with MAC {ProbedMac}, expected {ExpectedMac} \u2014 DHCP churn or "
    "address reassignment; skipping"};
const LogEvent<boost::asio::ip::address, std::string> GhostPromoter::LogProbeFailed{
    LogLevel::Debug, "LogProbeFailed", "GhostPromoter: probe of {IP} (cached MAC {CachedMac}) failed"};

namespace
{

// IPv4 dotted decimal or IPv6 text; nothing after an embedded NUL is ever looked at.
std::optional<boost::asio::ip::address> ParseAddress(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text, error);
    if (error)
        return std::nullopt;
    return address;
}

} // namespace

// What one pass shares with the probes it started: the slot gate and the count of probes still
// running. Lives until the pass and every probe of it have ended.
struct GhostPromoter::Pass
{
    std::shared_ptr<runtime::SlotGate> Gate = std::make_shared<runtime::SlotGate>(MaxProbesInFlight);
    std::mutex Mutex;
    std::size_t Running = 0;
    bool StartingDone = false;
    runtime::AsyncSignal AllEnded;

    void ProbeStarted()
    {
        const std::lock_guard lock(Mutex);
        ++Running;
    }
    void ProbeEnded()
    {
        bool last = false;
        {
            const std::lock_guard lock(Mutex);
            last = --Running == 0 && StartingDone;
        }
        if (last)
            AllEnded.Set();
    }
    void NoMoreStarts()
    {
        bool none = false;
        {
            const std::lock_guard lock(Mutex);
            StartingDone = true;
            none = Running == 0;
        }
        if (none)
            AllEnded.Set();
    }
};

GhostPromoter::GhostPromoter(std::shared_ptr<const access::TemplateRepository> templates,
                             std::shared_ptr<DiscoveryService> discovery,
                             std::shared_ptr<const access::XmlEndpointClient> xmlClient,
                             const logging::LoggerFactory& loggers, GhostPromoterTimings timings)
    : templates_(std::move(templates)), discovery_(std::move(discovery)), xmlClient_(std::move(xmlClient)),
      logger_(loggers.CreateLogger(std::string(logging::kDiscoveryCategory))), timings_(std::move(timings))
{
}

std::optional<std::string> GhostPromoter::TryCanonicaliseMac(std::optional<std::string_view> text)
{
    try
    {
        return access::TemplateRepository::SanitizeMac(text);
    }
    catch (const runtime::ArgumentError&)
    {
        return std::nullopt;
    }
}

std::string GhostPromoter::FormatMacForLog(std::optional<std::string_view> text)
{
    if (!text || text->empty())
        return "(none)";
    std::optional<std::string> canonical = TryCanonicaliseMac(text);
    if (!canonical)
        return std::string(*text);
    std::replace(canonical->begin(), canonical->end(), '-', ':');
    return *canonical;
}

std::vector<std::int32_t> GhostPromoter::PortOrder(std::optional<std::int32_t> cachedPort)
{
    std::vector<std::int32_t> ports;
    if (cachedPort)
        ports.push_back(*cachedPort);
    for (const std::int32_t port : FallbackPorts)
    {
        if (!cachedPort || port != *cachedPort)
            ports.push_back(port);
    }
    return ports;
}

std::vector<PromotionCandidate> GhostPromoter::LoadCandidates() const
{
    std::vector<PromotionCandidate> candidates;
    for (const std::string& name : templates_->ListCachedMacs())
    {
        // One stray file must not stop every pass: a name or a stored MAC that is no MAC only
        // costs its own entry.
        std::optional<records::TemplateCacheEntry> entry;
        std::optional<std::string> mac;
        try
        {
            entry = templates_->LoadEntry(name);
            if (!entry)
                continue;
            mac = access::TemplateRepository::SanitizeMac(entry->Mac);
        }
        catch (const runtime::ArgumentError&)
        {
            logger_.Log(LogLevel::Debug, "GhostPromoter: skipping cache entry {Name} \u2014 no valid MAC", name);
            continue;
        }

        const std::vector<std::string> registered = discovery_->Devices().Keys();
        const bool known = std::any_of(registered.begin(), registered.end(),
                                       [&](const std::string& key) { return TryCanonicaliseMac(key) == mac; });
        if (known)
            continue;

        const std::shared_ptr<const records::DeviceTemplate>& deviceTemplate = entry->Template;
        if (!deviceTemplate)
            continue;
        std::optional<std::string> addressText;
        if (deviceTemplate->Identity && deviceTemplate->Identity->Ip)
            addressText = deviceTemplate->Identity->Ip;
        else if (deviceTemplate->Network && deviceTemplate->Network->StaticIp)
            addressText = deviceTemplate->Network->StaticIp;
        if (!addressText)
            continue;
        const std::optional<boost::asio::ip::address> address = ParseAddress(*addressText);
        if (!address)
            continue;
        std::optional<std::int32_t> port;
        if (deviceTemplate->Network)
            port = deviceTemplate->Network->WebPort;
        candidates.push_back(PromotionCandidate{std::move(*mac), *address, port});
    }
    return candidates;
}

boost::asio::awaitable<void> GhostPromoter::RunOnceAsync(runtime::CancellationToken token)
{
    try
    {
        co_await runtime::DelayAsync(timings_.InitialDelay, token);
    }
    catch (const runtime::OperationCanceledError&)
    {
        co_return;
    }

    const std::vector<PromotionCandidate> candidates = LoadCandidates();
    if (candidates.empty())
    {
        LogNoCandidates(logger_);
        co_return;
    }

    const auto executor = co_await boost::asio::this_coro::executor;
    const auto pass = std::make_shared<Pass>();
    std::exception_ptr slotWaitCancelled;
    for (const PromotionCandidate& candidate : candidates)
    {
        if (token.IsCancellationRequested())
            break;
        try
        {
            co_await pass->Gate->AcquireAsync(token);
        }
        catch (const runtime::OperationCanceledError&)
        {
            slotWaitCancelled = std::current_exception();
            break;
        }
        pass->ProbeStarted();
        boost::asio::co_spawn(
            executor,
            [self = shared_from_this(), pass, candidate, token]() -> boost::asio::awaitable<void>
            {
                {
                    const runtime::SlotLease slot(pass->Gate);
                    co_await self->ProbeAndPromoteAsync(candidate, token);
                }
                pass->ProbeEnded();
            },
            boost::asio::detached);
        try
        {
            co_await runtime::DelayAsync(timings_.Spacing, token);
        }
        catch (const runtime::OperationCanceledError&)
        {
            break;
        }
    }
    pass->NoMoreStarts();
    if (slotWaitCancelled)
        std::rethrow_exception(slotWaitCancelled);
    co_await pass->AllEnded.WaitAsync();
}

boost::asio::awaitable<GhostPromoter::ProbeResult> GhostPromoter::ProbeAsync(const PromotionCandidate& candidate,
                                                                             runtime::CancellationToken token) const
{
    for (const std::int32_t port : PortOrder(candidate.CachedPort))
    {
        token.ThrowIfCancellationRequested();
        std::optional<records::DeviceDescription> description =
            co_await xmlClient_->GetDescriptionAsync(candidate.IP, port, token);
        if (description)
            co_return ProbeResult{std::move(description), port};
    }
    co_return ProbeResult{};
}

boost::asio::awaitable<void> GhostPromoter::ProbeAndPromoteAsync(PromotionCandidate candidate,
                                                                 runtime::CancellationToken token)
{
    std::exception_ptr failure;
    try
    {
        ProbeResult probed = co_await ProbeAsync(candidate, token);
        if (!probed.Description)
            co_return;
        const std::optional<std::string>& probedMac = probed.Description->MacAddress;
        const std::optional<std::string> canonical =
            probedMac && !probedMac->empty() ? TryCanonicaliseMac(*probedMac) : std::nullopt;
        if (!canonical || *canonical != candidate.CachedMac)
        {
            LogMacMismatch(logger_, candidate.IP,
                           FormatMacForLog(probedMac ? std::optional<std::string_view>(*probedMac) : std::nullopt),
                           FormatMacForLog(candidate.CachedMac));
            co_return;
        }

        auto device = std::make_shared<records::QuorvexDevice>();
        const DateTimeOffset lastSeen = timings_.UtcNow();
        const DateTimeOffset firstAdded = timings_.UtcNow();
        device->Update(
            [&](records::QuorvexDeviceSnapshot& values)
            {
                values.IPAddress = candidate.IP;
                values.ConfigPort = probed.Port;
                values.DeviceState = records::DeviceState::Online;
                values.LastSeen = lastSeen;
                values.FirstAdded = firstAdded;
            });
        device->ApplyDescription(*probed.Description);
        if (discovery_->AddPromotedDevice(device, DiscoveryService::GhostPromoterSource))
        {
            const std::optional<std::string> mac = device->MacAddress();
            LogPromoted(logger_, FormatMacForLog(mac ? std::optional<std::string_view>(*mac) : std::nullopt),
                        candidate.IP);
        }
    }
    catch (const runtime::OperationCanceledError&)
    {
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (failure)
        LogProbeFailed(logger_, logging::LogException(failure), candidate.IP, FormatMacForLog(candidate.CachedMac));
}

} // namespace orvik::discovery
