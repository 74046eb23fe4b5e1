#pragma once

#include "discovery/IDiscoveryAdapter.h"
#include "discovery/wsd/WsDiscoveryResponseParser.h"
#include "service/logging/Logger.h"
#include "service/time/DateTimeOffset.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace orvik::access
{
class INetworkProvider;
} // namespace orvik::access

namespace orvik::records
{
class NeighborDevice;
} // namespace orvik::records

namespace orvik::discovery
{

// The durations of the WS-Discovery adapter. The defaults are the service's; tests shorten them.
struct WsDiscoveryAdapterSettings
{
    std::chrono::milliseconds ListenWindow{10'000};
    std::chrono::milliseconds BackOff{5'000};
    std::function<DateTimeOffset()> Clock = [] { return DateTimeOffset::UtcNow(); };
};

// Finds the devices that answer WS-Discovery probes (cameras, printers, computers) and reports
// each ProbeMatch as a classified neighbour at the address the answer came from.
//
// One background loop per run: send one probe on every operational, multicast-capable interface
// entry, then listen one window, and again. Every datagram on the port is read on the loop and
// only parsed and reported there; what a report costs beyond that (address lookups, page reads)
// is the discovery service's, off this loop.
//
// The addresses a device names in its answer (XAddrs, the endpoint address) are kept as its
// services and metadata and never contacted, and never stand for the neighbour's address.
//
// Start and stop come from one flow at a time; events are raised from the loop.
class WsDiscoveryAdapter final : public IDiscoveryAdapter, public std::enable_shared_from_this<WsDiscoveryAdapter>
{
public:
    static constexpr std::string_view ManufacturerMarker = "/manufacturer/";
    static constexpr std::string_view HardwareMarker = "/hardware/";
    static constexpr std::string_view NameMarker = "/name/";
    static constexpr std::string_view NeighborIdPrefix = "ip:";

    static const logging::LogEvent<std::string, std::string> LogProbeSent;
    static const logging::LogEvent<std::string> LogProbeSendFailed;

    WsDiscoveryAdapter(std::shared_ptr<access::INetworkProvider> network, const logging::LoggerFactory& loggers,
                       bool enabled, WsDiscoveryAdapterSettings settings = {});
    ~WsDiscoveryAdapter() override;

    std::string_view ProtocolName() const override { return WsDiscoveryAdapterName; }
    // Opens and joins the socket and starts the loop; with the switch off, or when the port
    // cannot be bound or no interface joins the group, logs why and stays idle. Changes nothing
    // while a run is under way. Never throws but for a cancellation.
    boost::asio::awaitable<void> StartAsync(runtime::CancellationToken token) override;
    // Ends the loop, awaits it, closes the socket; logs on every call.
    boost::asio::awaitable<void> StopAsync() override;

    // What one datagram reports: a neighbour per ProbeMatch, in the parser's order, all at the
    // sender's address and stamped `now`. Sans I/O; empty for anything that holds no match.
    static std::vector<std::shared_ptr<records::NeighborDevice>>
    ProcessResponse(std::string_view text, const boost::asio::ip::address& sender, DateTimeOffset now);

    // The last path segment of the first scope that holds the marker (ASCII case ignored,
    // anywhere in the scope) and does not end in "/", percent-decoded; null when none does.
    static std::optional<std::string> ExtractScopeValue(const std::optional<std::string>& scopes,
                                                        std::string_view marker);
    static std::optional<std::string> ExtractFriendlyName(const wsd::WsDiscoveryResponse& response);

    // True while a run holds the socket, for tests.
    bool IsRunning() const;

private:
    struct Run;

    boost::asio::awaitable<void> DiscoveryLoopAsync(std::shared_ptr<Run> run);
    boost::asio::awaitable<void> SendProbeAsync(Run& run);
    boost::asio::awaitable<void> ListenForResponsesAsync(Run& run);

    std::shared_ptr<access::INetworkProvider> network_;
    logging::Logger logger_;
    bool enabled_;
    WsDiscoveryAdapterSettings settings_;
    std::shared_ptr<Run> run_;
};

} // namespace orvik::discovery
