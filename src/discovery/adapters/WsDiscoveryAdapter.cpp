#include "discovery/adapters/WsDiscoveryAdapter.h"

#include "access/network/INetworkProvider.h"
#include "access/network/MulticastMembership.h"
#include "access/network/UdpSockets.h"
#include "discovery/DeviceClassifier.h"
#include "discovery/DiscoveryService.h"
#include "discovery/wsd/ScopeText.h"
#include "discovery/wsd/WsDiscoveryMessage.h"
#include "records/models/NeighborDevice.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Awaitables.h"
#include "service/text/AsciiCase.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace orvik::discovery
{

using logging::LogLevel;
namespace asio = boost::asio;

const logging::LogEvent<std::string, std::string> WsDiscoveryAdapter::LogProbeSent{
    LogLevel::Debug, 1255317855, "LogProbeSent", "Sent WS-Discovery Probe on interface {Interface} ({IP})"};
const logging::LogEvent<std::string> WsDiscoveryAdapter::LogProbeSendFailed{
    LogLevel::Debug, 330097882, "LogProbeSendFailed", "Failed to send WS-Discovery Probe on interface {Interface}"};

namespace
{

constexpr std::string_view WsdBindFailedText =
    "Failed to bind WS-Discovery socket on port 3702 \u2014 WS-Discovery disabled";

const asio::ip::address& WsdGroupAddress()
{
    static const asio::ip::address group = asio::ip::make_address(wsd::MulticastAddressText);
    return group;
}

// The pieces of a space-separated list: only the space separates, and empty pieces go.
std::vector<std::string_view> SplitAtSpaces(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at <= text.size())
    {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at)
            pieces.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

bool ContainsIgnoreAsciiCase(std::string_view text, std::string_view needle)
{
    if (needle.size() > text.size())
        return false;
    for (std::size_t at = 0; at + needle.size() <= text.size(); ++at)
    {
        if (text::EqualsIgnoreAsciiCase(text.substr(at, needle.size()), needle))
            return true;
    }
    return false;
}

} // namespace

// One run, from a start to its stop.
struct WsDiscoveryAdapter::Run
{
    runtime::CancellationSource Stop;
    asio::any_io_executor Executor;
    std::unique_ptr<access::IMulticastSocket> Socket;
    // Set once the loop has ended.
    runtime::AsyncSignal Ended;
};

WsDiscoveryAdapter::WsDiscoveryAdapter(std::shared_ptr<access::INetworkProvider> network,
                                       const logging::LoggerFactory& loggers, bool enabled,
                                       WsDiscoveryAdapterSettings settings)
    : network_(std::move(network)),
      logger_(loggers.CreateLogger(std::string(logging::kDiscoveryCategory))),
      enabled_(enabled),
      settings_(std::move(settings))
{
}

WsDiscoveryAdapter::~WsDiscoveryAdapter() = default;

bool WsDiscoveryAdapter::IsRunning() const
{
    return run_ != nullptr;
}

boost::asio::awaitable<void> WsDiscoveryAdapter::StartAsync(runtime::CancellationToken token)
{
    if (!enabled_)
    {
        logger_.Log(LogLevel::Information, "WS-Discovery disabled");
        co_return;
    }
    // The discovery service starts every adapter on each start; a second start leaves the one
    // loop and its socket as they are, so the next stop still reaches it.
    if (run_)
        co_return;

    auto run = std::make_shared<Run>();
    run->Executor = co_await asio::this_coro::executor;
    try
    {
        run->Socket = network_->CreateMulticastSocket(run->Executor, WsdGroupAddress(), wsd::MulticastPort);
        // The group is joined on each interface by its index: leaving the choice to the system
        // fails on a host without a route to the group, and one interface that refuses must not
        // keep the others from hearing answers.
        const std::vector<access::NetworkInterfaceInfo> interfaces = network_->GetNetworkInterfaces();
        if (access::JoinMulticastGroup(run->Socket->Socket(), WsdGroupAddress().to_v4(), interfaces).empty())
            throw std::runtime_error("No interface joined the WS-Discovery group");
    }
    catch (const std::exception& error)
    {
        if (run->Socket)
            run->Socket->Dispose();
        logger_.Log(LogLevel::Warning, error, WsdBindFailedText);
        co_return;
    }

    run->Stop = runtime::CancellationSource::CreateLinked({token});
    run_ = run;
    asio::co_spawn(run->Executor, DiscoveryLoopAsync(run),
                   [self = shared_from_this(), run](const std::exception_ptr&) { run->Ended.Set(); });
    logger_.Log(LogLevel::Information, "WS-Discovery adapter started on port 3702");
}

boost::asio::awaitable<void> WsDiscoveryAdapter::StopAsync()
{
    if (const std::shared_ptr<Run> run = std::exchange(run_, nullptr))
    {
        run->Stop.Cancel();
        co_await run->Ended.WaitAsync();
        // Only now: no receive is pending on a closed socket.
        run->Socket->Dispose();
    }
    logger_.Log(LogLevel::Information, "WS-Discovery adapter stopped");
}

boost::asio::awaitable<void> WsDiscoveryAdapter::DiscoveryLoopAsync(std::shared_ptr<Run> run)
{
    const runtime::CancellationToken token = run->Stop.Token();
    while (!token.IsCancellationRequested())
    {
        bool failed = false;
        try
        {
            co_await SendProbeAsync(*run);
            co_await ListenForResponsesAsync(*run);
        }
        catch (const runtime::OperationCanceledError& error)
        {
            if (token.IsCancellationRequested())
                break;
            logger_.Log(LogLevel::Warning, error, "Error in WS-Discovery loop; retrying");
            failed = true;
        }
        catch (const std::exception& error)
        {
            logger_.Log(LogLevel::Warning, error, "Error in WS-Discovery loop; retrying");
            failed = true;
        }
        if (failed)
        {
            try
            {
                co_await runtime::DelayAsync(settings_.BackOff, token);
            }
            catch (const runtime::OperationCanceledError&)
            {
                break;
            }
        }
    }
}

boost::asio::awaitable<void> WsDiscoveryAdapter::SendProbeAsync(Run& run)
{
    const runtime::CancellationToken token = run.Stop.Token();
    // One message id per cycle, on every interface.
    const std::vector<std::uint8_t> probe = wsd::WsDiscoveryMessage::CreateProbe();
    const asio::ip::udp::endpoint target(WsdGroupAddress(), wsd::MulticastPort);
    for (const access::NetworkInterfaceInfo& info : network_->GetNetworkInterfaces())
    {
        if (!info.IsOperational || !info.SupportsMulticast)
            continue;
        std::exception_ptr failure;
        try
        {
            access::SetMulticastInterface(run.Socket->Socket(), info.InterfaceIndex);
            co_await run.Socket->SendToAsync(probe, target, token);
            if (logger_.IsEnabled(LogProbeSent.Level()))
                LogProbeSent(logger_, info.Name, info.IPv4Address.to_string());
        }
        catch (const runtime::OperationCanceledError&)
        {
            throw;
        }
        catch (const std::exception&)
        {
            failure = std::current_exception();
        }
        if (failure)
            logger_.Log(LogProbeSendFailed, failure, info.Name);
    }
}

boost::asio::awaitable<void> WsDiscoveryAdapter::ListenForResponsesAsync(Run& run)
{
    const runtime::CancellationToken token = run.Stop.Token();
    runtime::CancellationSource window = runtime::CancellationSource::CreateLinked({token});
    window.CancelAfter(run.Executor, settings_.ListenWindow);
    while (!window.IsCancellationRequested())
    {
        try
        {
            const access::UdpReceiveResult received = co_await run.Socket->ReceiveFromAsync(window.Token());
            const std::string text = wsd::DecodeUtf8Lossy(received.Datagram());
            const auto neighbors = ProcessResponse(text, received.RemoteEndPoint.address(), settings_.Clock());
            if (neighbors.empty() || GenericDeviceDiscovered().HandlerCount() == 0)
                continue;
            for (const auto& neighbor : neighbors)
            {
                const GenericDiscoveryEventArgs report{neighbor, std::string(WsDiscoveryAdapterName),
                                                       neighbor->LastSeen()};
                GenericDeviceDiscovered().Raise(this, report);
            }
        }
        catch (const runtime::OperationCanceledError&)
        {
            break;
        }
        catch (const std::exception& error)
        {
            logger_.Log(LogLevel::Debug, error, "Error receiving WS-Discovery response");
        }
    }
}

std::vector<std::shared_ptr<records::NeighborDevice>>
WsDiscoveryAdapter::ProcessResponse(std::string_view text, const boost::asio::ip::address& sender, DateTimeOffset now)
{
    std::vector<std::shared_ptr<records::NeighborDevice>> neighbors;
    const std::vector<wsd::WsDiscoveryResponse> responses = wsd::WsDiscoveryResponseParser::TryParse(text);
    if (responses.empty())
        return neighbors;
    // A match can only speak for the host that sent it: its address is the sender's, whatever
    // addresses the match names.
    const std::string address = sender.to_string();
    for (const wsd::WsDiscoveryResponse& response : responses)
    {
        ClassificationContext context;
        context.WsDiscoveryType = response.Types;
        context.Manufacturer = ExtractScopeValue(response.Scopes, ManufacturerMarker);
        context.Model = ExtractScopeValue(response.Scopes, HardwareMarker);
        const records::DeviceRole role = DeviceClassifier::Classify(context);

        auto neighbor = std::make_shared<records::NeighborDevice>(std::string(NeighborIdPrefix) + address);
        neighbor->Update(
            [&](records::NeighborDeviceSnapshot& values)
            {
                values.IpAddress = address;
                values.FriendlyName = ExtractFriendlyName(response);
                values.Manufacturer = context.Manufacturer;
                values.Model = context.Model;
                values.Role = role;
                values.LastSeen = now;
            });

        records::InsertionOrderedMap metadata;
        if (response.Types)
            metadata.insert_or_assign("Types", *response.Types);
        if (response.EndpointAddress)
            metadata.insert_or_assign("EndpointAddress", *response.EndpointAddress);
        if (response.Scopes)
            metadata.insert_or_assign("Scopes", *response.Scopes);
        neighbor->MergeSource(records::DiscoverySource{
            std::string(WsDiscoveryAdapterName), now, now,
            std::make_shared<const records::InsertionOrderedMap>(std::move(metadata))});

        if (response.XAddrs)
        {
            // Any host can list as many addresses as a datagram holds; a neighbour keeps a
            // bounded list of services.
            std::size_t count = 0;
            for (const std::string_view service : SplitAtSpaces(*response.XAddrs))
            {
                if (count >= DiscoveryService::MaxNeighborServices)
                    break;
                neighbor->AddService(service);
                count = neighbor->ServicesList().size();
            }
        }
        neighbors.push_back(std::move(neighbor));
    }
    return neighbors;
}

std::optional<std::string> WsDiscoveryAdapter::ExtractScopeValue(const std::optional<std::string>& scopes,
                                                                 std::string_view marker)
{
    if (!scopes)
        return std::nullopt;
    for (const std::string_view scope : SplitAtSpaces(*scopes))
    {
        if (!ContainsIgnoreAsciiCase(scope, marker))
            continue;
        // The value is the scope's last path segment, wherever the marker stands.
        const std::size_t slash = scope.rfind('/');
        if (slash == scope.size() - 1)
            continue;
        return wsd::PercentDecodeScope(scope.substr(slash + 1));
    }
    return std::nullopt;
}

std::optional<std::string> WsDiscoveryAdapter::ExtractFriendlyName(const wsd::WsDiscoveryResponse& response)
{
    return ExtractScopeValue(response.Scopes, NameMarker);
}

} // namespace orvik::discovery
