#pragma once

#include "discovery/IDiscoveryAdapter.h"
#include "discovery/ssdp/SsdpMessage.h"
#include "discovery/ssdp/SsdpResponseParser.h"
#include "discovery/ssdp/UpnpDescription.h"
#include "service/logging/Logger.h"
#include "service/time/DateTimeOffset.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

namespace orvik::access
{
class INetworkProvider;
class IMulticastSocket;
class XmlEndpointClient;
} // namespace orvik::access

namespace orvik::records
{
struct DeviceDescription;
struct LineInfo;
} // namespace orvik::records

namespace orvik::runtime
{
class AsyncSignal;
}

namespace orvik::discovery
{

// The durations and bounds of the SSDP adapter. The defaults are the service's; tests shorten
// them so that a 60 s lifetime or a 10 s window passes in milliseconds.
struct SsdpAdapterSettings
{
    std::chrono::milliseconds ListenWindow{10'000};
    std::chrono::milliseconds SeenIpLifetime{60'000};
    std::chrono::milliseconds PermitWait{1'500};
    std::chrono::milliseconds DescriptionTimeout{2'000};
    std::chrono::milliseconds BackOff{5'000};
    // Where byebyes arrive; 0 lets the system choose (tests in a shared namespace).
    std::uint16_t NotifyPort = ssdp::MulticastPort;
    // Where searches go.
    std::uint16_t SearchPort = ssdp::MulticastPort;
    std::function<DateTimeOffset()> Clock = [] { return DateTimeOffset::UtcNow(); };
};

// Finds the maker's KR and TL devices by multicast search, reads each one's pages over its own
// HTTP interface and reports it; reports a leaving device on its byebye; with the broad search
// on, also reports every other answering device as a classified neighbour.
//
// One background loop per run: forget stale addresses, send the searches on every operational,
// multicast-capable interface entry (each datagram twice), listen for one window. Maker replies
// are handled on the loop, one after the other; other devices' replies are handled beside it,
// bounded (permits, a limit in flight). Byebyes are heard on a second socket on the SSDP port.
//
// Start and stop come from one flow at a time. Events may be raised from the loop and from
// the background handlings at the same time. Stop ends and awaits all of the run's work.
class SsdpDiscoveryAdapter final : public IDiscoveryAdapter, public std::enable_shared_from_this<SsdpDiscoveryAdapter>
{
public:
    static constexpr std::int32_t DescriptionFallbackPort = 5001;
    static constexpr std::int32_t MaxRepliesInFlight = 20;
    // Maker replies read beside the receive loop at once.
    static constexpr std::int32_t MaxMakerReadsInFlight = 64;
    // Asked for the search socket's receive buffer.
    static constexpr int SearchReceiveBufferBytes = 1024 * 1024;
    static constexpr std::int32_t DescriptionPermits = 5;
    // The most read of another device's description document.
    static constexpr std::size_t MaxDescriptionBytes = 64 * 1024;
    // Searches per datagram and interface entry: one datagram may be lost on a busy link.
    static constexpr int SendsPerDatagram = 2;

    static const logging::LogEvent<std::string_view, std::string, std::string> LogMsearchSent;
    static const logging::LogEvent<std::string> LogMsearchSendFailed;
    static const logging::LogEvent<std::string, std::int32_t> LogDescriptionFetchFailed;
    static const logging::LogEvent<std::string> LogGenericDropped;

    SsdpDiscoveryAdapter(std::shared_ptr<access::INetworkProvider> network,
                         std::shared_ptr<access::XmlEndpointClient> xmlClient, const logging::LoggerFactory& loggers,
                         bool broadSearch, SsdpAdapterSettings settings = {});
    ~SsdpDiscoveryAdapter() override;

    std::string_view ProtocolName() const override { return SsdpAdapterName; }
    // Opens the sockets and starts the loop; changes nothing while a run is under way. Throws
    // when the search socket cannot be made.
    boost::asio::awaitable<void> StartAsync(runtime::CancellationToken token) override;
    boost::asio::awaitable<void> StopAsync() override;

    // The MAC a byebye's USN names: the last twelve characters after "uuid:", dashes removed,
    // paired with ':' and upper-cased; null with fewer than twelve.
    static std::optional<std::string> MacFromUsn(const std::optional<std::string>& usn);
    // True for a reply naming a maker device type or carrying the maker's prefix in its USN.
    static bool IsQuorvexResponse(const ssdp::SsdpResponse& response);
    // The port of a maker device's location: its own, else the scheme's (80, 443); null for
    // another scheme.
    static std::optional<std::int32_t> LocationPort(const boost::urls::url& location);

    // The local port of the search socket while running (0 otherwise), for tests.
    std::uint16_t SearchPort() const;

private:
    struct Run;
    struct CachedRead;

    boost::asio::awaitable<void> DiscoveryLoopAsync(std::shared_ptr<Run> run);
    boost::asio::awaitable<void> SendSearchOnAllInterfacesAsync(Run& run, const ssdp::SsdpSearchEntry& entry);
    boost::asio::awaitable<void> ListenForResponsesAsync(std::shared_ptr<Run> run);
    boost::asio::awaitable<void> ListenForByeByesAsync(std::shared_ptr<Run> run);
    boost::asio::awaitable<void> HandleQuorvexResponseAsync(std::shared_ptr<Run> run, ssdp::SsdpResponse response);
    boost::asio::awaitable<void> ReadQuorvexPagesAsync(CachedRead& read, boost::asio::ip::address address,
                                                       std::int32_t port, runtime::CancellationToken token);
    boost::asio::awaitable<void> HandleGenericResponseAsync(std::shared_ptr<Run> run, ssdp::SsdpResponse response);
    boost::asio::awaitable<std::optional<ssdp::GenericDeviceDescription>>
    FetchGenericDescriptionAsync(const ssdp::SsdpResponse& response, runtime::CancellationToken token);
    void HandleByeBye(const ssdp::SsdpResponse& response);
    void HandleDatagram(const std::shared_ptr<Run>& run, const ssdp::SsdpResponse& response, bool& awaitMaker);
    void EmitGenericDevice(const ssdp::SsdpResponse& response, const std::optional<ssdp::GenericDeviceDescription>& names);
    void PruneQuorvexSeenIps();
    // Seen within the lifetime, or with a maker reply being handled.
    bool SeenAsQuorvex(const std::string& address);
    void MarkMakerPending(const std::string& address, int change);

    boost::asio::awaitable<bool> AcquirePermitAsync(runtime::CancellationToken token);
    void ReleasePermit();

    // Counts the run's coroutines so that a stop can await them all.
    void Enter(Run& run);
    void Leave(Run& run);

    std::shared_ptr<access::INetworkProvider> network_;
    std::shared_ptr<access::XmlEndpointClient> xmlClient_;
    logging::Logger logger_;
    bool broadSearch_;
    SsdpAdapterSettings settings_;

    std::mutex seenMutex_;
    std::unordered_map<std::string, DateTimeOffset> quorvexSeenIps_;
    // Maker replies being handled, by sender.
    std::unordered_map<std::string, int> makerPending_;

    std::mutex permitMutex_;
    std::int32_t freePermits_ = DescriptionPermits;
    std::list<std::shared_ptr<runtime::AsyncSignal>> permitWaiters_;

    std::atomic<std::int32_t> genericInFlight_{0};
    std::atomic<std::int32_t> makerInFlight_{0};

    std::shared_ptr<Run> run_;
};

} // namespace orvik::discovery
