#pragma once

#include "records/xml/DeviceDescription.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "service/time/DateTimeOffset.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace orvik::access
{
class TemplateRepository;
class XmlEndpointClient;
} // namespace orvik::access

namespace orvik::runtime
{
class SlotGate;
}

namespace orvik::discovery
{

class DiscoveryService;

// One cached device that discovery has not registered: where its template says it lives.
struct PromotionCandidate
{
    // Six upper-case hex pairs joined by '-', as the template store names files.
    std::string CachedMac;
    boost::asio::ip::address IP;
    std::optional<std::int32_t> CachedPort;

    bool operator==(const PromotionCandidate&) const = default;
};

// The pacing of a pass; the defaults are the service's, tests shorten them.
struct GhostPromoterTimings
{
    std::chrono::steady_clock::duration InitialDelay = std::chrono::milliseconds(1500);
    std::chrono::steady_clock::duration Spacing = std::chrono::milliseconds(50);
    std::function<DateTimeOffset()> UtcNow = [] { return DateTimeOffset::UtcNow(); };
};

// Revives devices known from the template cache that discovery missed (typically because
// their SSDP path is down while their web server answers): each one is probed over HTTP at the
// address its template recorded, and registered as discovered when the device answering there
// carries the cached MAC. Another MAC at that address is never registered.
//
// Keeps nothing between passes; two passes may run at once (the schedule and the RPC method),
// the registry's insert-if-absent lets one registration win. Probes run on the pool and raise
// the registration's discovery event on their own thread. Must be owned by a shared_ptr: probes
// keep the promoter alive until they end.
class GhostPromoter : public std::enable_shared_from_this<GhostPromoter>
{
public:
    static constexpr std::size_t MaxProbesInFlight = 8;
    static constexpr std::array<std::int32_t, 3> FallbackPorts{80, 5001, 9000};

    static const logging::LogEvent<> LogNoCandidates;
    static const logging::LogEvent<std::string, boost::asio::ip::address> LogPromoted;
    // The template names the probed MAC before the expected one, and values go in template order.
    static const logging::LogEvent<boost::asio::ip::address, std::string, std::string> LogMacMismatch;
    static const logging::LogEvent<boost::asio::ip::address, std::string> LogProbeFailed;

    GhostPromoter(std::shared_ptr<const access::TemplateRepository> templates,
                  std::shared_ptr<DiscoveryService> discovery,
                  std::shared_ptr<const access::XmlEndpointClient> xmlClient, const logging::LoggerFactory& loggers,
                  GhostPromoterTimings timings = {});

    // One pass. Ends normally when its work is done and when the token fires during the initial
    // delay, between probe starts or while the started probes finish; ends by cancellation only
    // when the token fires while it waits for a free probe slot (probes in flight then end by
    // themselves). Failures of the cache listing reach the caller.
    boost::asio::awaitable<void> RunOnceAsync(runtime::CancellationToken token);

    // The cached devices not in the registry, in the order the cache lists them. An entry whose
    // name or stored MAC is no MAC is skipped with a Debug line; the others still count.
    std::vector<PromotionCandidate> LoadCandidates() const;

    // The cached port first, then 80, 5001 and 9000 without repeating it.
    static std::vector<std::int32_t> PortOrder(std::optional<std::int32_t> cachedPort);
    // The store's canonical form ('-' separators) or none.
    static std::optional<std::string> TryCanonicaliseMac(std::optional<std::string_view> text);
    // "(none)" for a missing or empty text, the canonical form with ':' separators when there is
    // one, the text unchanged otherwise.
    static std::string FormatMacForLog(std::optional<std::string_view> text);

private:
    struct ProbeResult
    {
        std::optional<records::DeviceDescription> Description;
        std::int32_t Port = 0;
    };
    struct Pass;

    boost::asio::awaitable<ProbeResult> ProbeAsync(const PromotionCandidate& candidate,
                                                   runtime::CancellationToken token) const;
    boost::asio::awaitable<void> ProbeAndPromoteAsync(PromotionCandidate candidate, runtime::CancellationToken token);

    std::shared_ptr<const access::TemplateRepository> templates_;
    std::shared_ptr<DiscoveryService> discovery_;
    std::shared_ptr<const access::XmlEndpointClient> xmlClient_;
    logging::Logger logger_;
    GhostPromoterTimings timings_;
};

} // namespace orvik::discovery
