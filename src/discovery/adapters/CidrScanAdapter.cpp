#include "discovery/adapters/CidrScanAdapter.h"

#include "access/comms/XmlEndpointClient.h"
#include "access/network/HttpClient.h"
#include "access/network/INetworkProvider.h"
#include "access/text/SharedRegexes.h"
#include "discovery/DeviceClassifier.h"
#include "discovery/scan/CidrRange.h"
#include "discovery/ssdp/UpnpDescription.h"
#include "records/models/NeighborDevice.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "service/text/WhiteSpace.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace orvik::discovery
{

namespace asio = boost::asio;
using logging::LogLevel;
using namespace std::chrono_literals;

const logging::LogEvent<std::string, std::int32_t, std::int32_t> CidrScanAdapter::LogScanStarted{
    LogLevel::Information, 1816108913, "LogScanStarted",
    "Starting CIDR scan: {Cidr} ({Total} hosts, concurrency {Max})"};
const logging::LogEvent<std::string, std::int32_t, std::int32_t> CidrScanAdapter::LogScanCompleted{
    LogLevel::Information, 1559349909, "LogScanCompleted",
    "CIDR scan complete: {Cidr} \u2014 {Found} devices found out of {Total} hosts"};
const logging::LogEvent<std::string, std::int32_t, std::string> CidrScanAdapter::LogFoundDevice{
    LogLevel::Debug, 1502509521, "LogFoundDevice", "CIDR scan found device at {IP}:{Port} ({Name})"};
const logging::LogEvent<std::optional<std::string>, std::optional<std::string>, std::string, std::int32_t>
    CidrScanAdapter::LogDevicePromoted{LogLevel::Information, 1827943861, "LogDevicePromoted",
                                       "CIDR scan promoted Quorvex device {Model} ({Mac}) at {IP}:{Port}"};
const logging::LogEvent<std::string, std::int32_t> CidrScanAdapter::LogDeviceBuildFailed{
    LogLevel::Debug, 524825412, "LogDeviceBuildFailed", "Failed to build QuorvexDevice from CIDR scan at {IP}:{Port}"};

// One scan's shared state: the workers hold it, the scan awaits them.
struct CidrScanAdapter::Scan
{
    CidrScanOptions Options;
    std::string Cidr;
    ProgressReceiver Progress;
    runtime::CancellationToken Token;
    boost::asio::ip::address_v4 First;
    std::int32_t Total = 0;

    // The next host index a worker takes.
    std::atomic<std::int64_t> Next{0};
    std::atomic<std::int32_t> Found{0};
    std::atomic<std::int32_t> Scanned{0};
    // Nanoseconds of the injected clock; taken by compare-and-exchange.
    std::atomic<std::int64_t> LastReport{0};
    // A host was left untaken because the token fired.
    std::atomic<bool> Cancelled{false};

    std::mutex Mutex;
    std::int64_t FailedHost = -1;
    std::exception_ptr Failure;
    int WorkersLeft = 0;
    runtime::AsyncSignal Done;

    void RecordFailure(std::int64_t host, std::exception_ptr failure)
    {
        std::lock_guard lock(Mutex);
        if (FailedHost < 0 || host < FailedHost)
        {
            FailedHost = host;
            Failure = std::move(failure);
        }
    }
};

CidrScanAdapter::Reservation::~Reservation()
{
    if (flag_)
        flag_->store(false);
}

CidrScanAdapter::CidrScanAdapter(std::shared_ptr<access::INetworkProvider> network,
                                 std::shared_ptr<access::XmlEndpointClient> xmlClient,
                                 const logging::LoggerFactory& loggers, std::shared_ptr<access::HttpClient> http,
                                 CidrScanSettings settings)
    : network_(std::move(network)), xmlClient_(std::move(xmlClient)),
      logger_(loggers.CreateLogger(std::string(logging::kDiscoveryCategory))), http_(std::move(http)),
      settings_(std::move(settings))
{
}

asio::awaitable<void> CidrScanAdapter::StartAsync(runtime::CancellationToken)
{
    co_return;
}

asio::awaitable<void> CidrScanAdapter::StopAsync()
{
    co_return;
}

CidrScanAdapter::Reservation CidrScanAdapter::Reserve()
{
    bool expected = false;
    if (!scanning_->compare_exchange_strong(expected, true))
        throw runtime::InvalidOperationError(std::string(ScanInProgressText));
    return Reservation(scanning_);
}

asio::awaitable<void> CidrScanAdapter::ScanAsync(CidrScanOptions options, ProgressReceiver progress,
                                                 runtime::CancellationToken token)
{
    co_await ScanAsync(Reserve(), std::move(options), std::move(progress), std::move(token));
}

asio::awaitable<void> CidrScanAdapter::ScanAsync(Reservation reservation, CidrScanOptions options,
                                                 ProgressReceiver progress, runtime::CancellationToken token)
{
    // Held to the end of this frame: the flag is cleared as the scan's last act.
    const Reservation held = std::move(reservation);
    const std::string cidr = options.Cidr.value_or(std::string());
    const CidrHosts hosts = CidrRange::EnumerateHosts(CidrRange::Parse(cidr));

    auto scan = std::make_shared<Scan>();
    scan->Cidr = cidr;
    scan->Progress = std::move(progress);
    scan->Token = std::move(token);
    scan->First = hosts.Count() == 0 ? boost::asio::ip::address_v4() : hosts.At(0);
    scan->Total = static_cast<std::int32_t>(hosts.Count());
    scan->LastReport = settings_.Clock().time_since_epoch().count();
    const std::int32_t concurrency = std::max(options.MaxConcurrency, 1);
    scan->Options = std::move(options);

    LogScanStarted(logger_, cidr, scan->Total, concurrency);

    // Workers pulling ascending host indices take the hosts in the order permits handed out in
    // arrival order would, without a waiting task per host (65,534 for a /16).
    const int workers = static_cast<int>(std::min<std::int64_t>(concurrency, scan->Total));
    if (workers > 0)
    {
        scan->WorkersLeft = workers;
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < workers; ++i)
        {
            asio::co_spawn(executor, WorkerAsync(scan),
                           [scan](std::exception_ptr failure)
                           {
                               if (failure)
                                   scan->RecordFailure(INT64_MAX, failure);
                               bool last = false;
                               {
                                   std::lock_guard lock(scan->Mutex);
                                   last = --scan->WorkersLeft == 0;
                               }
                               if (last)
                                   scan->Done.Set();
                           });
        }
        co_await scan->Done.WaitAsync();
    }

    {
        std::lock_guard lock(scan->Mutex);
        if (scan->Failure)
            std::rethrow_exception(scan->Failure);
    }
    if (scan->Cancelled.load())
        throw runtime::OperationCanceledError();
    LogScanCompleted(logger_, cidr, scan->Found.load(), scan->Total);
}

asio::awaitable<void> CidrScanAdapter::WorkerAsync(std::shared_ptr<Scan> scan)
{
    for (;;)
    {
        const std::int64_t index = scan->Next.fetch_add(1);
        if (index >= scan->Total)
            co_return;
        // A host taken after the token fired is one still waiting: it is never probed.
        if (scan->Token.IsCancellationRequested())
        {
            scan->Cancelled.store(true);
            co_return;
        }
        co_await HandleHostAsync(*scan, static_cast<std::uint32_t>(index));
    }
}

asio::awaitable<void> CidrScanAdapter::HandleHostAsync(Scan& scan, std::uint32_t index)
{
    const boost::asio::ip::address_v4 address(scan.First.to_uint() + index);
    std::exception_ptr failure;
    try
    {
        if (const std::optional<std::int32_t> port = co_await FindOpenPortAsync(address, scan.Options, scan.Token))
        {
            const std::string dotted = address.to_string();
            const CidrHostTexts texts = co_await EnrichDeviceMetadataAsync(BaseUrl(address, *port), scan.Token);
            std::shared_ptr<records::NeighborDevice> neighbor =
                BuildCidrNeighborDevice(dotted, texts, *port, settings_.UtcClock());
            LogFoundDevice(logger_, dotted, *port, texts.FriendlyName.value_or("unknown"));
            scan.Found.fetch_add(1);

            const std::optional<std::string> manufacturer = neighbor->Manufacturer();
            if (manufacturer && DeviceClassifier::ContainsNoCase(*manufacturer, MakerWord))
            {
                std::shared_ptr<records::QuorvexDevice> device =
                    co_await TryBuildQuorvexDeviceAsync(address, *port, scan.Token);
                if (device != nullptr && DeviceDiscovered().HandlerCount() != 0)
                {
                    const DiscoveryEventArgs report{device, std::string(CidrAdapterName), settings_.UtcClock()};
                    DeviceDiscovered().Raise(this, report);
                }
            }
            if (GenericDeviceDiscovered().HandlerCount() != 0)
            {
                const GenericDiscoveryEventArgs report{neighbor, std::string(CidrAdapterName), settings_.UtcClock()};
                GenericDeviceDiscovered().Raise(this, report);
            }
        }
    }
    catch (...)
    {
        failure = std::current_exception();
    }

    try
    {
        ReportProgress(scan, scan.Scanned.fetch_add(1) + 1);
    }
    catch (...)
    {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        scan.RecordFailure(index, failure);
}

void CidrScanAdapter::ReportProgress(Scan& scan, std::int32_t scanned)
{
    const std::int64_t now = settings_.Clock().time_since_epoch().count();
    bool report = scanned == scan.Total;
    if (report)
    {
        scan.LastReport.store(now);
    }
    else
    {
        std::int64_t last = scan.LastReport.load();
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.ProgressInterval);
        // Of two hosts ending together only the one that moves the time on reports.
        report = now - last >= interval.count() && scan.LastReport.compare_exchange_strong(last, now);
    }
    if (report && scan.Progress)
        scan.Progress(CidrScanProgress{scan.Cidr, scanned, scan.Total, scan.Found.load()});
}

asio::awaitable<std::optional<std::int32_t>> CidrScanAdapter::FindOpenPortAsync(
    const boost::asio::ip::address_v4& address, const CidrScanOptions& options, runtime::CancellationToken token)
{
    for (const std::int32_t port : options.Ports)
    {
        // A port number the wire cannot carry is never connected to, nor wrapped into one.
        if (port < 1 || port > 65535)
            continue;
        if (co_await network_->TryTcpConnectAsync(boost::asio::ip::address(address), port, options.ConnectTimeoutMs,
                                                  token))
            co_return port;
    }
    co_return std::nullopt;
}

std::string CidrScanAdapter::BaseUrl(const boost::asio::ip::address_v4& address, std::int32_t port)
{
    return std::string(port == 443 ? "https" : "http") + "://" + address.to_string() + ":" + std::to_string(port) +
           "/";
}

void CidrScanAdapter::ReadDescriptionResponse(CidrHostTexts& texts, const access::HttpResponse& response,
                                              const std::string& baseUrl)
{
    if (response.StatusCode < 200 || response.StatusCode > 299)
        return;
    texts.WebUrl = baseUrl;
    if (const std::optional<ssdp::GenericDeviceDescription> names = ssdp::ParseUpnpDescription(response.Body))
    {
        texts.FriendlyName = names->FriendlyName;
        texts.Manufacturer = names->Manufacturer;
        texts.Model = names->Model;
    }
}

void CidrScanAdapter::ReadRootPageResponse(CidrHostTexts& texts, const access::HttpResponse& response,
                                           const std::string& baseUrl)
{
    texts.Server = std::string(response.FindHeader("Server").value_or(std::string_view()));
    if (response.StatusCode < 200 || response.StatusCode > 299)
        return;
    if (!texts.WebUrl)
        texts.WebUrl = baseUrl;
    texts.FriendlyName = ExtractTitle(std::string_view(response.Body).substr(0, TitleSearchBytes));
}

asio::awaitable<CidrHostTexts> CidrScanAdapter::EnrichDeviceMetadataAsync(const std::string& baseUrl,
                                                                          runtime::CancellationToken token)
{
    CidrHostTexts texts;
    const std::shared_ptr<access::HttpClient>& http = http_ ? http_ : access::HttpClient::RangeScanShared();
    try
    {
        // The client's own request time-out bounds headers and body together.
        const access::HttpResponse response =
            co_await http->GetAsync(baseUrl + "description.xml", -1ms, token, MaxDescriptionBytes,
                                    access::RedirectScope::SameAddress);
        ReadDescriptionResponse(texts, response, baseUrl);
    }
    catch (const std::exception&)
    {
        // No page, a slow or oversized one, or an unreadable one: the host is named otherwise.
    }
    if (!texts.FriendlyName && !texts.Manufacturer)
        co_await TryFetchRootPageAsync(texts, baseUrl, token);
    co_return texts;
}

asio::awaitable<void> CidrScanAdapter::TryFetchRootPageAsync(CidrHostTexts& texts, const std::string& baseUrl,
                                                             runtime::CancellationToken token)
{
    const std::shared_ptr<access::HttpClient>& http = http_ ? http_ : access::HttpClient::RangeScanShared();
    try
    {
        const access::HttpResponse response =
            co_await http->GetAsync(baseUrl, -1ms, token, TitleSearchBytes, access::RedirectScope::SameAddress,
                                    access::BodyOverflow::Truncate);
        ReadRootPageResponse(texts, response, baseUrl);
    }
    catch (const std::exception&)
    {
        // Whatever was learnt before stays.
    }
}

std::optional<std::string> CidrScanAdapter::ExtractTitle(std::string_view page)
{
    const access::RegexMatch found = access::SharedRegexes::TitleRegex().Match(page);
    if (!found)
        return std::nullopt;
    return std::string(text::TrimWhiteSpace(found.Group(1)));
}

std::shared_ptr<records::NeighborDevice> CidrScanAdapter::BuildCidrNeighborDevice(const std::string& address,
                                                                                  const CidrHostTexts& texts,
                                                                                  std::int32_t port, DateTimeOffset now)
{
    const std::optional<std::string> manufacturer = texts.Manufacturer ? texts.Manufacturer : texts.Server;
    ClassificationContext context;
    context.Hostname = texts.FriendlyName;
    context.Manufacturer = manufacturer;
    context.Model = texts.Model;
    const records::DeviceRole role = DeviceClassifier::Classify(context);

    auto neighbor = std::make_shared<records::NeighborDevice>("ip:" + address);
    neighbor->Update(
        [&](records::NeighborDeviceSnapshot& values)
        {
            values.IpAddress = address;
            values.FriendlyName = texts.FriendlyName;
            values.Manufacturer = manufacturer;
            values.Model = texts.Model;
            values.WebUrl = texts.WebUrl;
            values.Role = role;
            values.LastSeen = now;
        });
    records::InsertionOrderedMap metadata;
    metadata.insert_or_assign("port", std::to_string(port));
    if (texts.Server)
        metadata.insert_or_assign("server", *texts.Server);
    neighbor->MergeSource(records::DiscoverySource{std::string(CidrAdapterName), now, now,
                                                   std::make_shared<const records::InsertionOrderedMap>(std::move(metadata))});
    return neighbor;
}

asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
CidrScanAdapter::TryBuildQuorvexDeviceAsync(const boost::asio::ip::address_v4& address, std::int32_t port,
                                            runtime::CancellationToken token)
{
    const boost::asio::ip::address ip(address);
    try
    {
        // Plain HTTP to the open port, also 443: the maker's devices serve their pages so.
        std::optional<records::DeviceDescription> description = co_await xmlClient_->GetDescriptionAsync(ip, port, token);
        if (!description)
            co_return nullptr;
        const DateTimeOffset now = settings_.UtcClock();
        auto device = std::make_shared<records::QuorvexDevice>();
        device->Update(
            [&](records::QuorvexDeviceSnapshot& values)
            {
                values.IPAddress = ip;
                values.ConfigPort = port;
                values.DeviceState = records::DeviceState::Online;
                values.LastSeen = now;
                values.FirstAdded = now;
            });
        device->ApplyDescription(*description);
        if (device->Family() == records::DeviceFamily::KR)
        {
            if (std::optional<records::LineInfo> lines = co_await xmlClient_->GetLineInfoAsync(ip, port, token))
                device->ApplyLineInfo(*lines);
        }
        LogDevicePromoted(logger_, device->ModelNumber(), device->MacAddress(),
                          address.to_string(), port);
        co_return device;
    }
    catch (const std::exception& error)
    {
        LogDeviceBuildFailed(logger_, error, address.to_string(), port);
    }
    co_return nullptr;
}

} // namespace orvik::discovery
