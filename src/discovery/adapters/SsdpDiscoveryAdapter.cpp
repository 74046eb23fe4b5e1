#include "discovery/adapters/SsdpDiscoveryAdapter.h"

#include "access/comms/XmlEndpointClient.h"
#include "access/network/INetworkProvider.h"
#include "access/network/MulticastMembership.h"
#include "access/network/UdpSockets.h"
#include "discovery/DeviceClassifier.h"
#include "oui/MakerOui.h"
#include "records/models/NeighborDevice.h"
#include "records/models/QuorvexDevice.h"
#include "records/xml/DeviceDescription.h"
#include "records/xml/LineInfo.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Awaitables.h"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace orvik::discovery
{

using logging::LogLevel;
namespace asio = boost::asio;

const logging::LogEvent<std::string_view, std::string, std::string> SsdpDiscoveryAdapter::LogMsearchSent{
    LogLevel::Debug, 789600298, "LogMsearchSent", "Sent M-SEARCH {ST} on interface {Interface} ({IP})"};
const logging::LogEvent<std::string> SsdpDiscoveryAdapter::LogMsearchSendFailed{
    LogLevel::Debug, 424039801, "LogMsearchSendFailed", "Failed to send M-SEARCH on interface {Interface}"};
const logging::LogEvent<std::string, std::int32_t> SsdpDiscoveryAdapter::LogDescriptionFetchFailed{
    LogLevel::Debug, 1010669170, "LogDescriptionFetchFailed", "Failed to fetch description.xml from {IP}:{Port}"};
const logging::LogEvent<std::string> SsdpDiscoveryAdapter::LogGenericDropped{
    LogLevel::Debug, 588102224, "LogGenericDropped", "Dropping generic SSDP from {IP} \u2014 already seen as Quorvex"};

namespace
{

constexpr std::string_view NoLocationText = "SSDP response has no Location header; skipping";

const asio::ip::address& GroupAddress()
{
    static const asio::ip::address group = asio::ip::make_address(ssdp::MulticastAddressText);
    return group;
}

// Datagrams are read as ASCII: a byte above 127 becomes a question mark.
std::string DecodeAscii(std::span<const std::uint8_t> bytes)
{
    std::string text(bytes.size(), '?');
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (bytes[i] < 128)
            text[i] = static_cast<char>(bytes[i]);
    }
    return text;
}

std::string UpperAscii(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
    {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

} // namespace

// What one cycle read of a maker device at one address and port: the second and later replies
// of the cycle wait for it and reuse it instead of reading the same pages again. Written by the
// first reply's handling alone, before Done is set.
struct SsdpDiscoveryAdapter::CachedRead
{
    std::shared_ptr<runtime::AsyncSignal> Done = std::make_shared<runtime::AsyncSignal>();
    std::optional<records::DeviceDescription> Description;
    std::int32_t Port = 0;
    std::optional<records::LineInfo> Lines;
};

// One run, from a start to its stop.
struct SsdpDiscoveryAdapter::Run
{
    runtime::CancellationSource Stop;
    asio::any_io_executor Executor;
    std::unique_ptr<access::IMulticastSocket> Search;
    std::unique_ptr<access::IMulticastSocket> Notify;
    std::vector<ssdp::SsdpSearchEntry> Messages;

    std::mutex Mutex;
    // Under Mutex.
    std::map<std::string, std::shared_ptr<CachedRead>> CycleReads;
    int Running = 0;
    std::shared_ptr<runtime::AsyncSignal> Idle;
};

SsdpDiscoveryAdapter::SsdpDiscoveryAdapter(std::shared_ptr<access::INetworkProvider> network,
                                           std::shared_ptr<access::XmlEndpointClient> xmlClient,
                                           const logging::LoggerFactory& loggers, bool broadSearch,
                                           SsdpAdapterSettings settings)
    : network_(std::move(network)),
      xmlClient_(std::move(xmlClient)),
      logger_(loggers.CreateLogger(std::string(logging::kDiscoveryCategory))),
      broadSearch_(broadSearch),
      settings_(std::move(settings))
{
}

SsdpDiscoveryAdapter::~SsdpDiscoveryAdapter() = default;

std::uint16_t SsdpDiscoveryAdapter::SearchPort() const
{
    const auto run = run_;
    if (!run || !run->Search)
        return 0;
    boost::system::error_code error;
    const auto endpoint = run->Search->Socket().local_endpoint(error);
    return error ? 0 : endpoint.port();
}

void SsdpDiscoveryAdapter::Enter(Run& run)
{
    const std::lock_guard lock(run.Mutex);
    ++run.Running;
}

void SsdpDiscoveryAdapter::Leave(Run& run)
{
    std::shared_ptr<runtime::AsyncSignal> idle;
    {
        const std::lock_guard lock(run.Mutex);
        if (--run.Running == 0)
            idle = std::move(run.Idle);
    }
    if (idle)
        idle->Set();
}

namespace
{

// Joins the group on every operational, multicast-capable interface by its index. A host without
// a multicast route refuses the system's own choice, and one interface that refuses must not keep
// the others from hearing the group: each refusal is one Debug line.
void JoinOnEachInterface(asio::ip::udp::socket& socket, const std::vector<access::NetworkInterfaceInfo>& interfaces,
                         const logging::Logger& logger)
{
    std::set<std::int32_t> tried;
    for (const access::NetworkInterfaceInfo& info : interfaces)
    {
        if (!info.IsOperational || !info.SupportsMulticast || !tried.insert(info.InterfaceIndex).second)
            continue;
        try
        {
            if (!access::JoinMulticastGroup(socket, GroupAddress().to_v4(), info.InterfaceIndex))
                logger.Log(LogLevel::Debug, "Could not join the SSDP group on interface {Interface}", info.Name);
        }
        catch (const std::exception& error)
        {
            logger.Log(LogLevel::Debug, error, "Could not join the SSDP group on interface {Interface}", info.Name);
        }
    }
}

} // namespace

boost::asio::awaitable<void> SsdpDiscoveryAdapter::StartAsync(runtime::CancellationToken token)
{
    // The discovery service starts every adapter on each start; a second start leaves the one
    // loop and its sockets as they are.
    if (run_)
        co_return;

    auto run = std::make_shared<Run>();
    run->Executor = co_await asio::this_coro::executor;
    run->Stop = runtime::CancellationSource::CreateLinked({token});
    run->Search = network_->CreateMulticastSocket(run->Executor, GroupAddress(), 0);
    {
        // A cycle's searches bring every device's replies within a few milliseconds (about 400
        // from 100 devices); the system's default buffer keeps about half of them, and a device
        // whose replies were all dropped waits for the next cycle. The system may grant less.
        boost::system::error_code ignored;
        run->Search->Socket().set_option(asio::socket_base::receive_buffer_size(SearchReceiveBufferBytes), ignored);
    }

    std::vector<access::NetworkInterfaceInfo> interfaces;
    try
    {
        interfaces = network_->GetNetworkInterfaces();
    }
    catch (const std::exception& error)
    {
        logger_.Log(LogLevel::Debug, error, "Could not list the interfaces to join the SSDP group on");
    }
    JoinOnEachInterface(run->Search->Socket(), interfaces, logger_);

    // Byebyes go to the SSDP port, which the search socket (on a port of the system's choice)
    // never hears.
    try
    {
        run->Notify = network_->CreateMulticastSocket(run->Executor, GroupAddress(), settings_.NotifyPort);
        JoinOnEachInterface(run->Notify->Socket(), interfaces, logger_);
    }
    catch (const std::exception& error)
    {
        run->Notify.reset();
        logger_.Log(LogLevel::Warning, error, "SSDP port {Port} is not available; devices leaving will not be heard",
                    static_cast<std::int32_t>(settings_.NotifyPort));
    }

    run->Messages = broadSearch_ ? ssdp::SsdpMessage::CreateBroadSearchMessages()
                                 : ssdp::SsdpMessage::CreateSearchMessages();
    run_ = run;

    const auto self = shared_from_this();
    const auto spawn = [&](asio::awaitable<void> work)
    {
        Enter(*run);
        asio::co_spawn(run->Executor, std::move(work),
                       [self, run](const std::exception_ptr&) { self->Leave(*run); });
    };
    spawn(DiscoveryLoopAsync(run));
    if (run->Notify)
        spawn(ListenForByeByesAsync(run));

    logger_.Log(LogLevel::Information, "SSDP discovery adapter started");
}

boost::asio::awaitable<void> SsdpDiscoveryAdapter::StopAsync()
{
    const std::shared_ptr<Run> run = std::exchange(run_, nullptr);
    if (run)
    {
        run->Stop.Cancel();
        std::shared_ptr<runtime::AsyncSignal> idle;
        {
            const std::lock_guard lock(run->Mutex);
            if (run->Running != 0)
            {
                run->Idle = std::make_shared<runtime::AsyncSignal>();
                idle = run->Idle;
            }
        }
        if (idle)
            co_await idle->WaitAsync();
        if (run->Search)
            run->Search->Dispose();
        if (run->Notify)
            run->Notify->Dispose();
    }
    logger_.Log(LogLevel::Information, "SSDP discovery adapter stopped");
}

boost::asio::awaitable<void> SsdpDiscoveryAdapter::DiscoveryLoopAsync(std::shared_ptr<Run> run)
{
    const runtime::CancellationToken token = run->Stop.Token();
    while (!token.IsCancellationRequested())
    {
        bool failed = false;
        try
        {
            PruneQuorvexSeenIps();
            {
                const std::lock_guard lock(run->Mutex);
                run->CycleReads.clear();
            }
            for (const ssdp::SsdpSearchEntry& entry : run->Messages)
                co_await SendSearchOnAllInterfacesAsync(*run, entry);
            co_await ListenForResponsesAsync(run);
        }
        catch (const runtime::OperationCanceledError& error)
        {
            if (token.IsCancellationRequested())
                break;
            logger_.Log(LogLevel::Warning, error, "Error in SSDP discovery loop; retrying");
            failed = true;
        }
        catch (const std::exception& error)
        {
            logger_.Log(LogLevel::Warning, error, "Error in SSDP discovery loop; retrying");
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

boost::asio::awaitable<void> SsdpDiscoveryAdapter::SendSearchOnAllInterfacesAsync(Run& run,
                                                                                 const ssdp::SsdpSearchEntry& entry)
{
    if (!run.Search)
        co_return;
    const runtime::CancellationToken token = run.Stop.Token();
    const asio::ip::udp::endpoint target(GroupAddress(), settings_.SearchPort);
    for (const access::NetworkInterfaceInfo& info : network_->GetNetworkInterfaces())
    {
        if (!info.IsOperational || !info.SupportsMulticast)
            continue;
        bool sendFailed = false;
        std::exception_ptr failure;
        try
        {
            access::SetMulticastInterface(run.Search->Socket(), info.InterfaceIndex);
            for (int copy = 0; copy < SendsPerDatagram; ++copy)
                co_await run.Search->SendToAsync(*entry.Datagram, target, token);
            if (logger_.IsEnabled(LogMsearchSent.Level()))
                LogMsearchSent(logger_, entry.Label, info.Name, info.IPv4Address.to_string());
        }
        catch (const runtime::OperationCanceledError&)
        {
            throw;
        }
        catch (const std::exception&)
        {
            sendFailed = true;
            failure = std::current_exception();
        }
        if (sendFailed)
            logger_.Log(LogMsearchSendFailed, failure, info.Name);
    }
}

boost::asio::awaitable<void> SsdpDiscoveryAdapter::ListenForResponsesAsync(std::shared_ptr<Run> run)
{
    if (!run->Search)
        co_return;
    const runtime::CancellationToken token = run->Stop.Token();
    runtime::CancellationSource window = runtime::CancellationSource::CreateLinked({token});
    window.CancelAfter(run->Executor, settings_.ListenWindow);
    while (!window.IsCancellationRequested())
    {
        try
        {
            const access::UdpReceiveResult received = co_await run->Search->ReceiveFromAsync(window.Token());
            const std::string text = DecodeAscii(received.Datagram());
            const std::optional<ssdp::SsdpResponse> response =
                ssdp::SsdpResponseParser::Parse(text, received.RemoteEndPoint.address());
            if (!response)
                continue;
            bool awaitMaker = false;
            HandleDatagram(run, *response, awaitMaker);
            if (awaitMaker)
            {
                // Each maker reply is read beside the loop, so that a device whose pages never
                // answer holds up no other; a read under way when the window closes runs to its
                // end. Beyond the bound the loop reads this one itself, which slows a flood down.
                // Until its handling ends, the host's other replies are its own and are dropped
                // as those of a maker device.
                const std::string sender = response->SenderAddress.to_string();
                MarkMakerPending(sender, +1);
                if (makerInFlight_.fetch_add(1) + 1 > MaxMakerReadsInFlight)
                {
                    makerInFlight_.fetch_sub(1);
                    struct Unmark
                    {
                        SsdpDiscoveryAdapter& Self;
                        const std::string& Sender;
                        ~Unmark() { Self.MarkMakerPending(Sender, -1); }
                    } unmark{*this, sender};
                    co_await HandleQuorvexResponseAsync(run, *response);
                    continue;
                }
                Enter(*run);
                asio::co_spawn(run->Executor, HandleQuorvexResponseAsync(run, *response),
                               [self = shared_from_this(), run, sender](const std::exception_ptr&)
                               {
                                   self->MarkMakerPending(sender, -1);
                                   self->makerInFlight_.fetch_sub(1);
                                   self->Leave(*run);
                               });
            }
        }
        catch (const runtime::OperationCanceledError&)
        {
            break;
        }
        catch (const std::exception& error)
        {
            logger_.Log(LogLevel::Debug, error, "Error receiving SSDP response");
        }
    }
}

void SsdpDiscoveryAdapter::HandleDatagram(const std::shared_ptr<Run>& run, const ssdp::SsdpResponse& response,
                                          bool& awaitMaker)
{
    if (response.IsByeBye)
    {
        HandleByeBye(response);
        return;
    }
    if (IsQuorvexResponse(response))
    {
        awaitMaker = true;
        return;
    }
    if (!broadSearch_)
        return;

    const std::string address = response.SenderAddress.to_string();
    if (SeenAsQuorvex(address))
    {
        LogGenericDropped(logger_, address);
        return;
    }
    if (genericInFlight_.fetch_add(1) + 1 > MaxRepliesInFlight)
    {
        // Enough handlings wait already: this one is reported at once, without its names, and
        // without a coroutine of its own.
        genericInFlight_.fetch_sub(1);
        EmitGenericDevice(response, std::nullopt);
        return;
    }
    Enter(*run);
    asio::co_spawn(run->Executor, HandleGenericResponseAsync(run, response),
                   [self = shared_from_this(), run](const std::exception_ptr&)
                   {
                       self->genericInFlight_.fetch_sub(1);
                       self->Leave(*run);
                   });
}

boost::asio::awaitable<void> SsdpDiscoveryAdapter::ListenForByeByesAsync(std::shared_ptr<Run> run)
{
    const runtime::CancellationToken token = run->Stop.Token();
    while (!token.IsCancellationRequested())
    {
        try
        {
            const access::UdpReceiveResult received = co_await run->Notify->ReceiveFromAsync(token);
            const std::string text = DecodeAscii(received.Datagram());
            // Everything else on the SSDP port (alive notices, other hosts' searches, our own
            // looped-back searches) is not for this socket.
            const auto response = ssdp::SsdpResponseParser::Parse(text, received.RemoteEndPoint.address());
            if (response && response->IsByeBye)
                HandleByeBye(*response);
        }
        catch (const runtime::OperationCanceledError&)
        {
            break;
        }
        catch (const boost::system::system_error& error)
        {
            if (error.code() == asio::error::bad_descriptor)
                break;
            logger_.Log(LogLevel::Debug, error, "Error receiving SSDP response");
        }
        catch (const std::exception& error)
        {
            logger_.Log(LogLevel::Debug, error, "Error receiving SSDP response");
        }
    }
}

bool SsdpDiscoveryAdapter::IsQuorvexResponse(const ssdp::SsdpResponse& response)
{
    const std::string_view type = response.ServiceType ? std::string_view(*response.ServiceType) : std::string_view();
    if (ssdp::FindAsciiNoCase(type, "QuorvexKR") != std::string_view::npos ||
        ssdp::FindAsciiNoCase(type, "QuorvexTL") != std::string_view::npos)
        return true;
    return response.UniqueServiceName &&
           ssdp::FindAsciiNoCase(*response.UniqueServiceName, oui::MakerOui) != std::string_view::npos;
}

std::optional<std::int32_t> SsdpDiscoveryAdapter::LocationPort(const boost::urls::url& location)
{
    const std::string scheme = UpperAscii(location.scheme());
    if (scheme != "HTTP" && scheme != "HTTPS")
        return std::nullopt;
    if (location.has_port() && !location.port().empty())
        return static_cast<std::int32_t>(location.port_number());
    return scheme == "HTTPS" ? 443 : 80;
}

boost::asio::awaitable<void> SsdpDiscoveryAdapter::ReadQuorvexPagesAsync(CachedRead& read, asio::ip::address address,
                                                                        std::int32_t port,
                                                                        runtime::CancellationToken token)
{
    read.Port = port;
    read.Description = co_await xmlClient_->GetDescriptionAsync(address, port, token);
    if (!read.Description && port != DescriptionFallbackPort)
    {
        read.Description = co_await xmlClient_->GetDescriptionAsync(address, DescriptionFallbackPort, token);
        read.Port = DescriptionFallbackPort;
    }
    if (!read.Description)
        co_return;
    records::QuorvexDevice described;
    described.ApplyDescription(*read.Description);
    if (described.Family() == records::DeviceFamily::KR)
        read.Lines = co_await xmlClient_->GetLineInfoAsync(address, read.Port, token);
}

boost::asio::awaitable<void> SsdpDiscoveryAdapter::HandleQuorvexResponseAsync(std::shared_ptr<Run> run,
                                                                             ssdp::SsdpResponse response)
{
    const std::optional<std::int32_t> locationPort =
        response.Location ? LocationPort(*response.Location) : std::nullopt;
    if (!locationPort)
    {
        logger_.Log(LogLevel::Debug, NoLocationText);
        co_return;
    }
    const runtime::CancellationToken token = run->Stop.Token();
    // The device is read at the address it answered from; its location's host may be anything.
    const asio::ip::address address = response.SenderAddress;
    const std::string addressText = address.to_string();

    const std::string key = addressText + " " + std::to_string(*locationPort);
    std::shared_ptr<CachedRead> read;
    bool first = false;
    {
        const std::lock_guard lock(run->Mutex);
        auto& slot = run->CycleReads[key];
        if (!slot)
        {
            slot = std::make_shared<CachedRead>();
            first = true;
        }
        read = slot;
    }
    if (first)
    {
        // However the reads end, the replies waiting for them go on with what they found.
        struct SetDone
        {
            CachedRead& Read;
            ~SetDone() { Read.Done->Set(); }
        } setDone{*read};
        co_await ReadQuorvexPagesAsync(*read, address, *locationPort, token);
    }
    else
    {
        co_await runtime::WithCancellationAsync(read->Done->WaitAsync(), token);
    }
    if (!read->Description)
    {
        LogDescriptionFetchFailed(logger_, addressText, *locationPort);
        co_return;
    }

    const DateTimeOffset now = settings_.Clock();
    auto device = std::make_shared<records::QuorvexDevice>();
    device->Update(
        [&](records::QuorvexDeviceSnapshot& values)
        {
            values.IPAddress = address;
            values.ConfigPort = read->Port;
            values.WebPort = 80;
            values.Capabilities = records::DeviceCapabilities{};
            values.UniqueServiceName = response.UniqueServiceName;
            values.DeviceState = records::DeviceState::Online;
            values.LastSeen = now;
            values.FirstAdded = now;
        });
    device->ApplyDescription(*read->Description);
    if (device->Family() == records::DeviceFamily::KR && read->Lines)
        device->ApplyLineInfo(*read->Lines);

    // Recorded before the report, so that whoever hears of the device finds its address taken.
    {
        const std::lock_guard lock(seenMutex_);
        quorvexSeenIps_[addressText] = settings_.Clock();
    }
    if (DeviceDiscovered().HandlerCount() != 0)
    {
        const DiscoveryEventArgs report{device, std::string(SsdpAdapterName), settings_.Clock()};
        DeviceDiscovered().Raise(this, report);
    }

    if (!broadSearch_ || GenericDeviceDiscovered().HandlerCount() == 0)
        co_return;
    const DateTimeOffset seen = settings_.Clock();
    const std::optional<std::string> mac = device->MacAddress();
    auto neighbor = std::make_shared<records::NeighborDevice>(mac ? *mac : "ip:" + addressText);
    neighbor->Update(
        [&](records::NeighborDeviceSnapshot& values)
        {
            values.MacAddress = mac;
            values.QuorvexMac = mac;
            values.IpAddress = addressText;
            values.FriendlyName = device->ModelNumber();
            values.Model = device->ModelNumber();
            values.Manufacturer = std::string(oui::MakerName);
            values.Role = records::DeviceRole::Industrial;
            values.IsQuorvex = true;
            values.LastSeen = seen;
        });
    neighbor->MergeSource(records::DiscoverySource{
        std::string(SsdpAdapterName), seen, seen,
        std::make_shared<const records::InsertionOrderedMap>(records::InsertionOrderedMap{
            {"ST", response.ServiceType.value_or(std::string())}})});
    const GenericDiscoveryEventArgs report{neighbor, std::string(SsdpAdapterName), seen};
    GenericDeviceDiscovered().Raise(this, report);
}

void SsdpDiscoveryAdapter::HandleByeBye(const ssdp::SsdpResponse& response)
{
    if (DeviceRemoved().HandlerCount() == 0)
        return;
    auto device = std::make_shared<records::QuorvexDevice>();
    device->Update(
        [&](records::QuorvexDeviceSnapshot& values)
        {
            values.ConfigPort = 9000;
            values.WebPort = 80;
            values.Capabilities = records::DeviceCapabilities{};
            values.UniqueServiceName = response.UniqueServiceName;
            values.IPAddress = response.SenderAddress;
            values.MacAddress = MacFromUsn(response.UniqueServiceName);
        });
    const DiscoveryEventArgs report{device, std::string(SsdpAdapterName), settings_.Clock()};
    DeviceRemoved().Raise(this, report);
}

std::optional<std::string> SsdpDiscoveryAdapter::MacFromUsn(const std::optional<std::string>& usn)
{
    if (!usn)
        return std::nullopt;
    const std::size_t at = UpperAscii(*usn).find("UUID:");
    if (at == std::string::npos)
        return std::nullopt;
    std::string digits;
    for (const char c : std::string_view(*usn).substr(at + 5))
    {
        if (c != '-')
            digits.push_back(c);
    }
    if (digits.size() < 12)
        return std::nullopt;
    const std::string last = UpperAscii(std::string_view(digits).substr(digits.size() - 12));
    std::string mac;
    for (std::size_t i = 0; i < 12; i += 2)
    {
        if (i != 0)
            mac.push_back(':');
        mac.append(last, i, 2);
    }
    return mac;
}

void SsdpDiscoveryAdapter::PruneQuorvexSeenIps()
{
    const DateTimeOffset limit(settings_.Clock().ToTimePoint() - settings_.SeenIpLifetime);
    const std::lock_guard lock(seenMutex_);
    std::erase_if(quorvexSeenIps_, [&](const auto& entry) { return entry.second < limit; });
}

void SsdpDiscoveryAdapter::MarkMakerPending(const std::string& address, int change)
{
    const std::lock_guard lock(seenMutex_);
    if ((makerPending_[address] += change) <= 0)
        makerPending_.erase(address);
}

bool SsdpDiscoveryAdapter::SeenAsQuorvex(const std::string& address)
{
    const DateTimeOffset limit(settings_.Clock().ToTimePoint() - settings_.SeenIpLifetime);
    const std::lock_guard lock(seenMutex_);
    if (makerPending_.contains(address))
        return true;
    const auto found = quorvexSeenIps_.find(address);
    return found != quorvexSeenIps_.end() && found->second > limit;
}

boost::asio::awaitable<bool> SsdpDiscoveryAdapter::AcquirePermitAsync(runtime::CancellationToken token)
{
    std::shared_ptr<runtime::AsyncSignal> waiter;
    {
        const std::lock_guard lock(permitMutex_);
        if (freePermits_ > 0)
        {
            --freePermits_;
            co_return true;
        }
        waiter = std::make_shared<runtime::AsyncSignal>();
        permitWaiters_.push_back(waiter);
    }
    bool ended = false;
    try
    {
        co_await runtime::WithCancellationAsync(waiter->WaitAsync(), token, settings_.PermitWait);
    }
    catch (const runtime::OperationCanceledError&)
    {
        ended = true;
    }
    if (!ended)
        co_return true;

    bool granted = true;
    {
        const std::lock_guard lock(permitMutex_);
        const auto found = std::find(permitWaiters_.begin(), permitWaiters_.end(), waiter);
        if (found != permitWaiters_.end())
        {
            permitWaiters_.erase(found);
            granted = false;
        }
    }
    // A permit handed over just as the wait ended is ours: give it back when we cannot use it.
    if (token.IsCancellationRequested())
    {
        if (granted)
            ReleasePermit();
        throw runtime::OperationCanceledError();
    }
    co_return granted;
}

void SsdpDiscoveryAdapter::ReleasePermit()
{
    std::shared_ptr<runtime::AsyncSignal> next;
    {
        const std::lock_guard lock(permitMutex_);
        if (permitWaiters_.empty())
        {
            ++freePermits_;
            return;
        }
        next = std::move(permitWaiters_.front());
        permitWaiters_.pop_front();
    }
    next->Set();
}

boost::asio::awaitable<void> SsdpDiscoveryAdapter::HandleGenericResponseAsync(std::shared_ptr<Run> run,
                                                                            ssdp::SsdpResponse response)
{
    const runtime::CancellationToken token = run->Stop.Token();
    std::optional<ssdp::GenericDeviceDescription> names;
    if (response.Location)
    {
        // A stop while waiting ends the handling without a report.
        if (co_await AcquirePermitAsync(token))
        {
            names = co_await FetchGenericDescriptionAsync(response, token);
            ReleasePermit();
        }
    }
    EmitGenericDevice(response, names);
}

boost::asio::awaitable<std::optional<ssdp::GenericDeviceDescription>>
SsdpDiscoveryAdapter::FetchGenericDescriptionAsync(const ssdp::SsdpResponse& response, runtime::CancellationToken token)
{
    // Only a document the sender serves itself over HTTP(S) is read: a location naming another
    // host would have this service send requests wherever a stranger's datagram points.
    const boost::urls::url& location = *response.Location;
    const std::string scheme = UpperAscii(location.scheme());
    if (scheme != "HTTP" && scheme != "HTTPS")
        co_return std::nullopt;
    if (location.host_type() != boost::urls::host_type::ipv4 ||
        asio::ip::address(asio::ip::address_v4(location.host_ipv4_address().to_uint())) != response.SenderAddress)
        co_return std::nullopt;
    try
    {
        // A redirect may not carry the request anywhere the datagram could not.
        const access::HttpResponse answer =
            co_await network_->GetAsync(std::string(location.buffer()), settings_.DescriptionTimeout, token,
                                        MaxDescriptionBytes, access::RedirectScope::SameAddress);
        if (answer.StatusCode < 200 || answer.StatusCode > 299)
            co_return std::nullopt;
        co_return ssdp::ParseUpnpDescription(answer.Body);
    }
    catch (const std::exception&)
    {
        co_return std::nullopt;
    }
}

void SsdpDiscoveryAdapter::EmitGenericDevice(const ssdp::SsdpResponse& response,
                                             const std::optional<ssdp::GenericDeviceDescription>& names)
{
    if (GenericDeviceDiscovered().HandlerCount() == 0)
        return;
    const DateTimeOffset now = settings_.Clock();
    const std::string address = response.SenderAddress.to_string();
    const ssdp::GenericDeviceDescription given = names.value_or(ssdp::GenericDeviceDescription{});

    records::InsertionOrderedMap metadata;
    if (response.ServiceType)
        metadata.insert_or_assign("ST", *response.ServiceType);
    if (response.UniqueServiceName)
        metadata.insert_or_assign("USN", *response.UniqueServiceName);
    if (response.Location)
        metadata.insert_or_assign("Location", std::string(response.Location->buffer()));

    ClassificationContext context;
    context.SsdpDeviceType = response.ServiceType;
    context.Hostname = given.FriendlyName;
    context.Manufacturer = given.Manufacturer;
    context.Model = given.Model;
    const records::DeviceRole role = DeviceClassifier::Classify(context);

    auto neighbor = std::make_shared<records::NeighborDevice>("ip:" + address);
    neighbor->Update(
        [&](records::NeighborDeviceSnapshot& values)
        {
            values.IpAddress = address;
            values.FriendlyName = given.FriendlyName;
            values.Manufacturer = given.Manufacturer;
            values.Model = given.Model;
            values.Role = role;
            values.LastSeen = now;
        });
    neighbor->MergeSource(records::DiscoverySource{
        std::string(SsdpAdapterName), now, now,
        std::make_shared<const records::InsertionOrderedMap>(std::move(metadata))});
    if (response.ServiceType)
        neighbor->AddService(*response.ServiceType);
    const GenericDiscoveryEventArgs report{neighbor, std::string(SsdpAdapterName), now};
    GenericDeviceDiscovered().Raise(this, report);
}

} // namespace orvik::discovery
