#include "discovery/rpc/ScanHandler.h"

#include "discovery/scan/CidrRange.h"
#include "service/runtime/Errors.h"
#include "service/websocket/StreamMessage.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace orvik::discovery
{

namespace asio = boost::asio;

// What the methods and the scans share. The mutex guards every member; pushes are made under
// it, so once the handler has closed it nothing more reaches the clients.
struct ScanHandler::State
{
    mutable std::mutex Mutex;
    bool Closed = false;
    Push PushMessage;
    std::optional<asio::strand<asio::any_io_executor>> Strand;
    std::optional<runtime::CancellationSource> ActiveSource;
    std::optional<CidrScanProgress> LastProgress;
    // Which scan LastProgress belongs to.
    std::uint64_t Generation = 0;

    void PushLocked(std::string_view type, const std::function<void(json::JsonWriter&)>& payload)
    {
        if (Closed || !PushMessage)
            return;
        PushMessage(type, service::FormatStreamMessage(type, payload, DateTimeOffset::UtcNow()));
    }
};

// One scan's reports on their way through the strand.
struct ScanHandler::Feed
{
    std::uint64_t Generation = 0;
    std::string Cidr;
    // Strand only.
    std::int32_t LastScanned = 0;
    std::int32_t LastFound = 0;
};

ScanHandler::ScanHandler(std::shared_ptr<CidrScanAdapter> adapter, Push push)
    : adapter_(std::move(adapter)), state_(std::make_shared<State>())
{
    state_->PushMessage = std::move(push);
}

ScanHandler::~ScanHandler()
{
    std::optional<runtime::CancellationSource> source;
    {
        std::lock_guard lock(state_->Mutex);
        state_->Closed = true;
        source = std::move(state_->ActiveSource);
        state_->ActiveSource.reset();
    }
    // A scan still running takes no further host.
    if (source)
        source->Cancel();
}

void ScanHandler::Register(service::RpcBinder& binder)
{
    binder.Method("scan.start", this, &ScanHandler::Start);
    binder.Method("scan.stop", this, &ScanHandler::Stop);
    binder.Method("scan.status", this, &ScanHandler::Status);
}

std::optional<std::vector<std::int32_t>> ScanHandler::ReadPorts(const service::RpcParams& params)
{
    const boost::json::value* member = params.Find("ports");
    if (member == nullptr || !member->is_array())
        return std::nullopt;
    std::vector<std::int32_t> ports;
    ports.reserve(member->get_array().size());
    for (const boost::json::value& element : member->get_array())
    {
        constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
        // Only numbers written as integers: 80.0 and 8e1 are doubles to the reader.
        if (element.is_int64() && element.get_int64() >= low && element.get_int64() <= high)
            ports.push_back(static_cast<std::int32_t>(element.get_int64()));
        else if (element.is_uint64() && element.get_uint64() <= static_cast<std::uint64_t>(high))
            ports.push_back(static_cast<std::int32_t>(element.get_uint64()));
        else
            throw runtime::ArgumentError(std::string(InvalidPortsText));
    }
    return ports;
}

asio::awaitable<service::OkResult> ScanHandler::Start(const service::RpcParams& params,
                                                      runtime::CancellationToken token)
{
    const std::string cidr = params.RequiredString("cidr");
    std::optional<std::vector<std::int32_t>> ports = ReadPorts(params);
    if (adapter_->IsScanning())
        throw runtime::InvalidOperationError(std::string(CidrScanAdapter::ScanInProgressText));
    // A range that cannot be scanned is the caller's error, told now rather than never.
    CidrRange::Parse(cidr);
    // Held from here on, so that "scanning" is true once this has answered and a second start
    // is refused rather than answered and dropped.
    CidrScanAdapter::Reservation reservation = adapter_->Reserve();

    CidrScanOptions options;
    options.Cidr = cidr;
    if (ports)
        options.Ports = std::move(*ports);

    const auto executor = co_await asio::this_coro::executor;
    auto feed = std::make_shared<Feed>();
    feed->Cidr = cidr;
    runtime::CancellationToken scanToken;
    {
        std::lock_guard lock(state_->Mutex);
        if (!state_->Strand)
            state_->Strand.emplace(asio::make_strand(executor));
        // The previous scan has ended (the reservation says so): its source goes uncancelled.
        state_->ActiveSource.emplace(runtime::CancellationSource::CreateLinked({token}));
        scanToken = state_->ActiveSource->Token();
        state_->LastProgress.reset();
        feed->Generation = ++state_->Generation;
    }
    asio::co_spawn(executor,
                   RunScanAsync(state_, std::move(feed), adapter_, std::move(reservation), std::move(options),
                                std::move(scanToken)),
                   asio::detached);
    co_return service::OkResult{};
}

asio::awaitable<void> ScanHandler::RunScanAsync(std::shared_ptr<State> state, std::shared_ptr<Feed> feed,
                                                std::shared_ptr<CidrScanAdapter> adapter,
                                                CidrScanAdapter::Reservation reservation, CidrScanOptions options,
                                                runtime::CancellationToken token)
{
    asio::strand<asio::any_io_executor> strand = [&] {
        std::lock_guard lock(state->Mutex);
        return *state->Strand;
    }();

    auto receiver = [state, feed, strand](const CidrScanProgress& progress)
    {
        asio::post(strand,
                   [state, feed, progress]
                   {
                       // An older report overtaken by a later one says nothing new.
                       if (progress.Scanned <= feed->LastScanned)
                           return;
                       feed->LastScanned = progress.Scanned;
                       feed->LastFound = progress.Found;
                       std::lock_guard lock(state->Mutex);
                       if (state->Generation == feed->Generation)
                           state->LastProgress = progress;
                       state->PushLocked(ProgressType,
                                         [&](json::JsonWriter& writer) { json::WriteJson(writer, progress); });
                   });
    };

    try
    {
        co_await adapter->ScanAsync(std::move(reservation), std::move(options), std::move(receiver), std::move(token));
    }
    catch (const std::exception&)
    {
        // Stopped, cancelled with the service, or failed in a subscriber: the scan ends quietly.
        co_return;
    }

    // Behind every report of this scan on the strand, so "devicesFound" is the final count.
    asio::post(strand,
               [state, feed]
               {
                   const ScanCompletePayload payload{feed->Cidr, feed->LastFound};
                   std::lock_guard lock(state->Mutex);
                   state->PushLocked(CompleteType, [&](json::JsonWriter& writer) { json::WriteJson(writer, payload); });
               });
}

service::OkResult ScanHandler::Stop()
{
    std::optional<runtime::CancellationSource> source;
    {
        std::lock_guard lock(state_->Mutex);
        source = std::move(state_->ActiveSource);
        state_->ActiveSource.reset();
    }
    // Cancelled outside the lock: the cancellation callbacks run on this thread.
    if (source)
        source->Cancel();
    return {};
}

boost::json::object ScanHandler::Status() const
{
    boost::json::object status;
    status["scanning"] = adapter_->IsScanning();
    std::lock_guard lock(state_->Mutex);
    if (state_->LastProgress)
    {
        status["cidr"] = state_->LastProgress->Cidr;
        status["scanned"] = state_->LastProgress->Scanned;
        status["total"] = state_->LastProgress->Total;
        status["found"] = state_->LastProgress->Found;
    }
    return status;
}

} // namespace orvik::discovery
