#pragma once

#include "discovery/DiscoveryEvents.h"
#include "discovery/DiscoveryRegistry.h"
#include "discovery/IDiscoveryAdapter.h"
#include "service/host/ServiceContainer.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace orvik::records
{
class NeighborDevice;
class QuorvexDevice;
} // namespace orvik::records

namespace orvik::access
{
class INetworkProvider;
}

namespace orvik::discovery
{

class ManualEntryAdapter;

using DeviceRegistry = DiscoveryRegistry<records::QuorvexDevice>;
using NeighborRegistry = DiscoveryRegistry<records::NeighborDevice>;

// How neighbour reports are completed before they are tracked: the MAC from the ARP table (one
// echo first when the table lacks it), the vendor and role from the MAC, the title of the
// neighbour's root page. What one address gave is kept for `CacheLifetime` and serves later
// reports of that address at once; reports that need the network wait for one of `Workers`
// handlings (one address each, its reports in arrival order), at most `MaxQueued` of them.
// A handling mostly waits (an echo, two page requests of up to `PageTimeout` each), so the
// bound is wide: hosts whose web port accepts and never answers hold a handling each for the
// whole time-out, and fewer handlings than such hosts would hold back every other report.
// The defaults are the service's; tests shorten the times and replace the ARP table.
struct NeighborEnrichmentSettings
{
    std::chrono::milliseconds CacheLifetime{60'000};
    std::chrono::milliseconds EchoTimeout{500};
    std::chrono::milliseconds PageTimeout{2'000};
    std::size_t Workers = 64;
    std::size_t MaxQueued = 1'024;
    // Null: the system's table (access::ArpTable::Resolve).
    std::function<std::optional<std::string>(const boost::asio::ip::address&)> ResolveArp;
    std::function<std::chrono::steady_clock::time_point()> Clock = [] { return std::chrono::steady_clock::now(); };
};

// The coordinator of discovery and the owner of the two registries: the maker's devices by MAC
// text and the other devices on the network by device id. It starts and stops the adapters as
// one group, turns their reports into registry changes and announces each change through its
// own events, which DeviceManager re-raises to the rest of the service.
//
// Threads: reports arrive on the adapters' threads, any number at once; the registries decide
// every race. Start, stop and restart come from one flow at a time (the RPC dispatcher).
class DiscoveryService final : public service::IAsyncDisposable
{
public:
    // The neighbour registry's bound: a /16, the largest range one scan takes. Reports of new
    // neighbours beyond it are dropped; merges into known ones go on.
    static constexpr std::size_t DefaultNeighborCapacity = 65'536;

    // The most service names one neighbour keeps from merged reports.
    static constexpr std::size_t MaxNeighborServices = 64;

    // The source tag of the health check and of promoted devices.
    static constexpr std::string_view HealthCheckSource = "HealthCheck";
    static constexpr std::string_view GhostPromoterSource = "GhostPromoter";

    static const logging::LogEvent<std::string_view> LogAdapterStarting;
    static const logging::LogEvent<std::string_view> LogAdapterStopping;
    static const logging::LogEvent<std::string_view> LogIgnoringNoMac;
    static const logging::LogEvent<std::string, std::optional<boost::asio::ip::address>, std::string_view, std::string,
                                   std::string>
        LogDeviceDiscovered;
    static const logging::LogEvent<std::string, std::string_view> LogDuplicateDevice;
    static const logging::LogEvent<std::string, std::string, std::string_view> LogGenericDeviceDiscovered;
    static const logging::LogEvent<std::string, std::string> LogRekeyed;
    static const logging::LogEvent<std::string, std::string_view> LogAutoPromoted;
    static const logging::LogEvent<std::string, std::string_view> LogDeviceRemoved;

    // The adapters in the order they start and stop. Without enrichment settings neighbour
    // reports are tracked as they arrive, on the reporting thread (tests of the registries).
    DiscoveryService(std::vector<std::shared_ptr<IDiscoveryAdapter>> adapters, const logging::LoggerFactory& loggers,
                     std::shared_ptr<access::INetworkProvider> network,
                     std::size_t neighborCapacity = DefaultNeighborCapacity,
                     std::optional<NeighborEnrichmentSettings> enrichment = std::nullopt);
    // Stop or dispose first: background handlings of a run still going refer to this object.
    ~DiscoveryService() override;
    DiscoveryService(const DiscoveryService&) = delete;
    DiscoveryService& operator=(const DiscoveryService&) = delete;

    // A maker device not registered before was registered (the report as received).
    DeviceEvent& DeviceDiscovered() noexcept { return deviceDiscovered_; }
    // A registered maker device left (the leaving adapter's report).
    DeviceEvent& DeviceRemoved() noexcept { return deviceRemoved_; }
    // A neighbour not tracked before is now tracked.
    NeighborEvent& GenericDeviceDiscovered() noexcept { return genericDeviceDiscovered_; }

    // Subscribes to every adapter, then starts them one after the other. While adapters are
    // still subscribed from an earlier start (one that failed included), stops them first, so
    // each adapter is subscribed once and runs one loop. A failing adapter ends the start: the
    // ones before it run, it and the later ones are not started, all stay subscribed.
    boost::asio::awaitable<void> StartAsync(runtime::CancellationToken token);
    // Stops each adapter and then drops its subscriptions, in order; then ends the neighbour
    // handlings and automatic promotions still running and awaits them, and forgets what the
    // enrichment cache held. A failing adapter ends the stop; it and the later ones stay
    // subscribed, and the handlings go on. The registries keep their entries.
    boost::asio::awaitable<void> StopAsync();
    // Stop, empty both registries without announcing any removal, start.
    boost::asio::awaitable<void> RestartAsync(runtime::CancellationToken token);

    // Probes the address through the manual entry adapter and gives the new record it built
    // (also when its MAC was registered before and the registry keeps its earlier object), or
    // null when nothing answered or there is no manual adapter. A device new to the registry is
    // announced exactly once before this completes.
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
    AddDeviceManuallyAsync(boost::asio::ip::address address, runtime::CancellationToken token);

    // Registers a device the ghost promoter revived and announces it with the tag as adapter
    // name: true when it is new. A known MAC only has its last-seen time refreshed. Throws
    // ArgumentError for a null device or an empty tag.
    bool AddPromotedDevice(const std::shared_ptr<records::QuorvexDevice>& device, std::string_view sourceTag);

    DeviceRegistry& Devices() noexcept { return devices_; }
    const DeviceRegistry& Devices() const noexcept { return devices_; }
    NeighborRegistry& Neighbors() noexcept { return neighbors_; }
    const NeighborRegistry& Neighbors() const noexcept { return neighbors_; }

    const std::vector<std::shared_ptr<IDiscoveryAdapter>>& Adapters() const noexcept { return adapters_; }

    // Sets the device's interface name and kind from the local interface on its subnet, or else
    // the one holding the address the system would use towards it; leaves both as they were
    // when none is found, when the device has no address, and when listing the interfaces
    // fails (logged at Debug: a device is announced all the same).
    void ResolveNetworkInterface(records::QuorvexDevice& device) const;

    // Drops every adapter subscription and ends the background handlings (the container's
    // shutdown); the adapters themselves are left as they are.
    boost::asio::awaitable<void> DisposeAsync() override;

    // True for a page title that names no device: empty, "error", "index", "index of /", "404",
    // "403", or one beginning "index of", "error", "404", "403", "not found" or "untitled",
    // after culture-independent lower-casing.
    static bool IsGenericTitle(std::string_view title);

    // The title in the first 4096 characters of a page, trimmed; null without a title element.
    static std::optional<std::string> FindPageTitle(std::string_view body);

private:
    struct AdapterSubscriptions;
    struct Enrichment;
    struct EnrichmentRun;
    // What the network said about one address: a MAC or none, a page or none.
    struct ArpResult;
    struct PageResult;

    void OnAdapterDeviceDiscovered(const DiscoveryEventArgs& report);
    void OnAdapterDeviceRemoved(const DiscoveryEventArgs& report);
    void OnAdapterGenericDeviceDiscovered(const GenericDiscoveryEventArgs& report);

    // The steps of a neighbour report; the network's answers come in already looked up.
    void CompleteNeighborReport(const GenericDiscoveryEventArgs& report, const std::optional<std::string>& arpMac,
                                const std::optional<PageResult>& page);
    void EnrichWithArp(records::NeighborDevice& neighbor, const std::optional<std::string>& mac);
    void EnrichManufacturerFromMac(records::NeighborDevice& neighbor, const std::string& mac) const;
    void RekeyDeviceId(records::NeighborDevice& neighbor, const std::string& mac);
    static void ApplyHttpMetadata(records::NeighborDevice& neighbor, const PageResult& page);
    void TryAutoPromoteQuorvex(const GenericDiscoveryEventArgs& report);
    // Adds service names up to the bound; true when some were dropped for it.
    static bool AddServicesBounded(records::NeighborDevice& neighbor, const std::vector<std::string>& services);

    // The network side, run by the background handlings.
    boost::asio::awaitable<std::optional<std::string>> ResolveArpMacAsync(boost::asio::ip::address address,
                                                                          runtime::CancellationToken token);
    boost::asio::awaitable<PageResult> FetchHttpTitleAsync(std::string address, runtime::CancellationToken token);
    boost::asio::awaitable<void> EnrichmentWorkerAsync(std::shared_ptr<EnrichmentRun> run);
    boost::asio::awaitable<void> HandleQueuedReportAsync(const std::shared_ptr<EnrichmentRun>& run,
                                                         const std::string& key,
                                                         const GenericDiscoveryEventArgs& report);
    boost::asio::awaitable<void> PromoteAsync(std::shared_ptr<EnrichmentRun> run, boost::asio::ip::address address,
                                              std::string key, std::string ipText, std::string adapterName);
    void BeginEnrichmentRun(const boost::asio::any_io_executor& executor, const runtime::CancellationToken& token);
    void LeaveRun(EnrichmentRun& run);
    boost::asio::awaitable<void> EndEnrichmentRunAsync();

    // Registers a new device: interface, log line, announcement.
    void Announce(const std::shared_ptr<records::QuorvexDevice>& device, const std::string& mac,
                  std::string_view adapterName, const DiscoveryEventArgs* report);

    // Tracks a new neighbour under its id, or merges the report into the one already tracked.
    void TrackOrMergeNeighborDevice(const GenericDiscoveryEventArgs& report);
    void MergeNeighborMetadata(records::NeighborDevice& registered, const GenericDiscoveryEventArgs& report) const;

    ManualEntryAdapter* FindManualAdapter() const;

    std::vector<std::shared_ptr<IDiscoveryAdapter>> adapters_;
    logging::Logger logger_;
    std::shared_ptr<access::INetworkProvider> network_;
    DeviceRegistry devices_;
    NeighborRegistry neighbors_;
    DeviceEvent deviceDiscovered_;
    DeviceEvent deviceRemoved_;
    NeighborEvent genericDeviceDiscovered_;
    // One entry per adapter while it is subscribed, in adapter order.
    std::vector<std::unique_ptr<AdapterSubscriptions>> subscriptions_;
    // Null without enrichment settings.
    std::unique_ptr<Enrichment> enrichment_;
};

} // namespace orvik::discovery
