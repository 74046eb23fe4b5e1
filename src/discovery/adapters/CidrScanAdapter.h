#pragma once

#include "discovery/IDiscoveryAdapter.h"
#include "discovery/scan/CidrScan.h"
#include "service/logging/Logger.h"
#include "service/time/DateTimeOffset.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

namespace orvik::access
{
class HttpClient;
class INetworkProvider;
class XmlEndpointClient;
struct HttpResponse;
} // namespace orvik::access

namespace orvik::records
{
class NeighborDevice;
class QuorvexDevice;
} // namespace orvik::records

namespace orvik::discovery
{

// The clocks and the report spacing of a scan; tests shorten the spacing and drive the clocks.
struct CidrScanSettings
{
    // A host that ends at least this long after the last report reports again.
    std::chrono::milliseconds ProgressInterval{250};
    std::function<std::chrono::steady_clock::time_point()> Clock = [] { return std::chrono::steady_clock::now(); };
    std::function<DateTimeOffset()> UtcClock = [] { return DateTimeOffset::UtcNow(); };
};

// What a found host's pages told: its description document first, its root page when the
// description named neither a friendly name nor a manufacturer.
struct CidrHostTexts
{
    std::optional<std::string> FriendlyName;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Model;
    std::optional<std::string> WebUrl;
    // The root page's Server header: empty when the page came without one, none when no page came.
    std::optional<std::string> Server;

    friend bool operator==(const CidrHostTexts&, const CidrHostTexts&) = default;
};

// The discovery adapter "CIDR": sweeps an IPv4 range for hosts with an open TCP port when the
// range-scan methods ask it to, and never on its own (starting and stopping it do nothing). Each
// host that accepts a connection becomes a classified neighbour named from its pages; one whose
// manufacturer names the maker is read as a maker device too.
//
// One scan at a time: a scan is reserved (the flag is set) before it runs, so that a caller can
// refuse a second request before it answers. A scan runs MaxConcurrency workers that take the
// hosts in ascending order; a cancellation stops the taking, and hosts under way finish.
//
// Events and progress reports come from the workers, several at a time, on the executor the
// scan was awaited on.
class CidrScanAdapter final : public IDiscoveryAdapter
{
public:
    using ProgressReceiver = std::function<void(const CidrScanProgress&)>;

    static constexpr std::string_view ScanInProgressText = "A scan is already in progress";
    // A description document is small; a longer one is a host playing games.
    static constexpr std::size_t MaxDescriptionBytes = 64 * 1024;
    // The part of a root page searched for its title, however it arrives.
    static constexpr std::size_t TitleSearchBytes = 4096;
    // The manufacturer text of a maker device holds this, in any letter case.
    static constexpr std::string_view MakerWord = "Quorve";

    static const logging::LogEvent<std::string, std::int32_t, std::int32_t> LogScanStarted;
    static const logging::LogEvent<std::string, std::int32_t, std::int32_t> LogScanCompleted;
    static const logging::LogEvent<std::string, std::int32_t, std::string> LogFoundDevice;
    static const logging::LogEvent<std::optional<std::string>, std::optional<std::string>, std::string, std::int32_t>
        LogDevicePromoted;
    static const logging::LogEvent<std::string, std::int32_t> LogDeviceBuildFailed;

    // The scan flag, held from the reservation to the scan's end. Moving hands it on; the last
    // holder clears it.
    class Reservation
    {
    public:
        Reservation(Reservation&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation();

    private:
        friend class CidrScanAdapter;
        explicit Reservation(std::shared_ptr<std::atomic<bool>> flag) noexcept : flag_(std::move(flag)) {}
        std::shared_ptr<std::atomic<bool>> flag_;
    };

    // `http` is the range scan's own client; none takes the process-wide one.
    CidrScanAdapter(std::shared_ptr<access::INetworkProvider> network,
                    std::shared_ptr<access::XmlEndpointClient> xmlClient, const logging::LoggerFactory& loggers,
                    std::shared_ptr<access::HttpClient> http = nullptr, CidrScanSettings settings = {});

    std::string_view ProtocolName() const override { return CidrAdapterName; }
    boost::asio::awaitable<void> StartAsync(runtime::CancellationToken token) override;
    boost::asio::awaitable<void> StopAsync() override;

    // Sets the scan flag; runtime::InvalidOperationError (ScanInProgressText) when it is set.
    Reservation Reserve();
    bool IsScanning() const noexcept { return scanning_->load(); }

    // Reserves and scans. Ends when every host taken has been handled. Throws
    // InvalidOperationError when a scan runs, ArgumentError (CidrRange::Parse) for a bad range,
    // the first failure of an event subscriber or of the receiver in host order, and
    // OperationCanceledError when the token stopped hosts that had not been taken. The receiver
    // gets a report when a host ends at least ProgressInterval after the last report, and always
    // for the last host (Scanned == Total); never two for one interval.
    boost::asio::awaitable<void> ScanAsync(CidrScanOptions options, ProgressReceiver progress,
                                           runtime::CancellationToken token);
    // The same with the flag already held; it is cleared when the scan has ended in any way.
    boost::asio::awaitable<void> ScanAsync(Reservation reservation, CidrScanOptions options,
                                           ProgressReceiver progress, runtime::CancellationToken token);

    // The first TitleRegex match, trimmed; none without one.
    static std::optional<std::string> ExtractTitle(std::string_view page);
    // The base URL of an open port: https for 443, http otherwise, the port always written.
    static std::string BaseUrl(const boost::asio::ip::address_v4& address, std::int32_t port);
    // What a "description.xml" response adds: with a success status the web URL (the base
    // URL) and the names of a readable document.
    static void ReadDescriptionResponse(CidrHostTexts& texts, const access::HttpResponse& response,
                                        const std::string& baseUrl);
    // What a root-page response adds: the Server header whatever the status; with a success
    // status the web URL when none is known, and the title (the friendly name).
    static void ReadRootPageResponse(CidrHostTexts& texts, const access::HttpResponse& response,
                                     const std::string& baseUrl);
    // The neighbour a found host becomes; classified from its names.
    static std::shared_ptr<records::NeighborDevice> BuildCidrNeighborDevice(const std::string& address,
                                                                            const CidrHostTexts& texts,
                                                                            std::int32_t port, DateTimeOffset now);

private:
    struct Scan;

    boost::asio::awaitable<void> WorkerAsync(std::shared_ptr<Scan> scan);
    boost::asio::awaitable<void> HandleHostAsync(Scan& scan, std::uint32_t index);
    boost::asio::awaitable<std::optional<std::int32_t>> FindOpenPortAsync(const boost::asio::ip::address_v4& address,
                                                                         const CidrScanOptions& options,
                                                                         runtime::CancellationToken token);
    boost::asio::awaitable<CidrHostTexts> EnrichDeviceMetadataAsync(const std::string& baseUrl,
                                                                    runtime::CancellationToken token);
    boost::asio::awaitable<void> TryFetchRootPageAsync(CidrHostTexts& texts, const std::string& baseUrl,
                                                       runtime::CancellationToken token);
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
    TryBuildQuorvexDeviceAsync(const boost::asio::ip::address_v4& address, std::int32_t port,
                               runtime::CancellationToken token);
    void ReportProgress(Scan& scan, std::int32_t scanned);

    std::shared_ptr<access::INetworkProvider> network_;
    std::shared_ptr<access::XmlEndpointClient> xmlClient_;
    logging::Logger logger_;
    std::shared_ptr<access::HttpClient> http_;
    CidrScanSettings settings_;
    std::shared_ptr<std::atomic<bool>> scanning_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace orvik::discovery
