#include "discovery/adapters/MdnsDiscoveryAdapter.h"

#include "access/network/INetworkProvider.h"
#include "access/network/IPAddressUtilities.h"
#include "access/network/MulticastMembership.h"
#include "access/network/NetworkInterfaceInfo.h"
#include "access/network/UdpSockets.h"
#include "discovery/DeviceClassifier.h"
#include "records/models/NeighborDevice.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Awaitables.h"

#include <set>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace orvik::discovery
{

using logging::LogLevel;
namespace asio = boost::asio;

const logging::LogEvent<std::string, std::string> MdnsDiscoveryAdapter::LogMdnsQueriesSent{
    LogLevel::Debug, 2131386927, "LogMdnsQueriesSent", "Sent mDNS queries on interface {Interface} ({IP})"};
const logging::LogEvent<std::string> MdnsDiscoveryAdapter::LogMdnsQueryFailed{
    LogLevel::Debug, 422529208, "LogMdnsQueryFailed", "Failed to send mDNS query on interface {Interface}"};

namespace
{

constexpr std::string_view BindFailedText = "Failed to bind mDNS socket on port 5353 \u2014 mDNS discovery disabled";
constexpr std::string_view ReceiveFailedText = "Error receiving mDNS response";

const asio::ip::address& MdnsGroupAddress()
{
    static const asio::ip::address group = asio::ip::make_address(MdnsDiscoveryAdapter::GroupAddressText);
    return group;
}

std::optional<std::string> Lookup(const mdns::TxtMap& txt, const char* key)
{
    const auto found = txt.find(key);
    if (found == txt.end())
        return std::nullopt;
    return found->second;
}

std::string Fold(std::string_view name)
{
    return DeviceClassifier::FoldCase(name);
}

} // namespace

// One run, from a start to its stop.
struct MdnsDiscoveryAdapter::Run
{
    runtime::CancellationSource Stop;
    asio::any_io_executor Executor;
    std::unique_ptr<access::IMulticastSocket> Socket;
    runtime::AsyncSignal Ended;
    // The interface entries of the current cycle; the loop's alone.
    std::vector<access::NetworkInterfaceInfo> Interfaces;
};

MdnsDiscoveryAdapter::MdnsDiscoveryAdapter(std::shared_ptr<access::INetworkProvider> network,
                                           const logging::LoggerFactory& loggers, bool enabled,
                                           MdnsAdapterSettings settings)
    : network_(std::move(network)),
      logger_(loggers.CreateLogger(std::string(logging::kDiscoveryCategory))),
      enabled_(enabled),
      settings_(std::move(settings))
{
}

MdnsDiscoveryAdapter::~MdnsDiscoveryAdapter() = default;

std::vector<std::vector<std::uint8_t>> MdnsDiscoveryAdapter::CreateQueries()
{
    std::vector<std::vector<std::uint8_t>> queries;
    queries.reserve(1 + ServiceTypes.size());
    queries.push_back(mdns::DnsMessageBuilder::CreatePtrQuery(EnumerationName));
    for (const std::string_view type : ServiceTypes)
        queries.push_back(mdns::DnsMessageBuilder::CreatePtrQuery(type));
    return queries;
}

boost::asio::awaitable<void> MdnsDiscoveryAdapter::StartAsync(runtime::CancellationToken token)
{
    if (!enabled_)
    {
        logger_.Log(LogLevel::Information, "mDNS discovery disabled");
        co_return;
    }
    // The discovery service starts every adapter on each start; a second start leaves the one
    // loop and its socket as they are.
    if (run_)
        co_return;

    auto run = std::make_shared<Run>();
    run->Executor = co_await asio::this_coro::executor;
    try
    {
        run->Socket = network_->CreateMulticastSocket(run->Executor, MdnsGroupAddress(), MdnsPort);
        // Joined per interface: the system's own choice fails on a host without a route to the
        // group, and one interface that refuses must not keep the others from hearing it.
        const std::vector<access::NetworkInterfaceInfo> interfaces = network_->GetNetworkInterfaces();
        if (access::JoinMulticastGroup(run->Socket->Socket(), MdnsGroupAddress().to_v4(), interfaces).empty())
            throw std::runtime_error("No interface joined the mDNS group");
    }
    catch (const std::exception& error)
    {
        logger_.Log(LogLevel::Warning, error, BindFailedText);
        if (run->Socket)
            run->Socket->Dispose();
        co_return;
    }

    run->Stop = runtime::CancellationSource::CreateLinked({token});
    run_ = run;
    asio::co_spawn(run->Executor, DiscoveryLoopAsync(run),
                   [run](const std::exception_ptr&) { run->Ended.Set(); });
    logger_.Log(LogLevel::Information, "mDNS discovery adapter started on port 5353");
}

boost::asio::awaitable<void> MdnsDiscoveryAdapter::StopAsync()
{
    const std::shared_ptr<Run> run = std::exchange(run_, nullptr);
    if (run)
    {
        run->Stop.Cancel();
        // The socket closes only once the loop has ended: no receive is left on a closed socket.
        co_await run->Ended.WaitAsync();
        run->Socket->Dispose();
    }
    {
        const std::lock_guard lock(pendingMutex_);
        pending_.clear();
        pendingCount_ = 0;
        known_.clear();
        pendingPtrs_.clear();
    }
    logger_.Log(LogLevel::Information, "mDNS discovery adapter stopped");
}

boost::asio::awaitable<void> MdnsDiscoveryAdapter::DiscoveryLoopAsync(std::shared_ptr<Run> run)
{
    const runtime::CancellationToken token = run->Stop.Token();
    while (!token.IsCancellationRequested())
    {
        bool failed = false;
        try
        {
            PrunePendingSrvs();
            co_await SendQueriesAsync(*run);
            co_await ListenForResponsesAsync(*run);
        }
        catch (const runtime::OperationCanceledError& error)
        {
            if (token.IsCancellationRequested())
                break;
            logger_.Log(LogLevel::Warning, error, "Error in mDNS discovery loop; retrying");
            failed = true;
        }
        catch (const std::exception& error)
        {
            logger_.Log(LogLevel::Warning, error, "Error in mDNS discovery loop; retrying");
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

boost::asio::awaitable<void> MdnsDiscoveryAdapter::SendQueriesAsync(Run& run)
{
    const runtime::CancellationToken token = run.Stop.Token();
    run.Interfaces = network_->GetNetworkInterfaces();
    const std::vector<std::vector<std::uint8_t>> queries = CreateQueries();
    const asio::ip::udp::endpoint target(MdnsGroupAddress(), MdnsPort);
    for (const access::NetworkInterfaceInfo& info : run.Interfaces)
    {
        if (!info.IsOperational || !info.SupportsMulticast)
            continue;
        std::exception_ptr failure;
        try
        {
            access::SetMulticastInterface(run.Socket->Socket(), info.InterfaceIndex);
            for (const std::vector<std::uint8_t>& query : queries)
                co_await run.Socket->SendToAsync(query, target, token);
            if (logger_.IsEnabled(LogMdnsQueriesSent.Level()))
                LogMdnsQueriesSent(logger_, info.Name, info.IPv4Address.to_string());
        }
        catch (const runtime::OperationCanceledError&)
        {
            throw;
        }
        catch (const std::exception&)
        {
            failure = std::current_exception();
        }
        if (failure && logger_.IsEnabled(LogMdnsQueryFailed.Level()))
            logger_.Log(LogMdnsQueryFailed, failure, info.Name);
    }
}

boost::asio::awaitable<void> MdnsDiscoveryAdapter::ListenForResponsesAsync(Run& run)
{
    runtime::CancellationSource window = runtime::CancellationSource::CreateLinked({run.Stop.Token()});
    window.CancelAfter(run.Executor, settings_.ListenWindow);
    while (!window.IsCancellationRequested())
    {
        try
        {
            const access::UdpReceiveResult received = co_await run.Socket->ReceiveFromAsync(window.Token());
            const asio::ip::address sender = received.RemoteEndPoint.address();
            if (!sender.is_v4())
                continue;
            const std::vector<MdnsServiceTie> ties =
                ProcessPacket(std::as_bytes(received.Datagram()), sender.to_v4(), run.Interfaces);
            for (const MdnsServiceTie& tie : ties)
                EmitDevice(tie);
        }
        catch (const runtime::OperationCanceledError&)
        {
            break;
        }
        catch (const boost::system::system_error& error)
        {
            // Closed under us: nothing more will arrive.
            if (error.code() == asio::error::bad_descriptor)
                throw;
            logger_.Log(LogLevel::Debug, error, ReceiveFailedText);
        }
        catch (const std::exception& error)
        {
            logger_.Log(LogLevel::Debug, error, ReceiveFailedText);
        }
    }
}

bool MdnsDiscoveryAdapter::IsOnLink(const asio::ip::address_v4& sender,
                                    std::span<const access::NetworkInterfaceInfo> interfaces)
{
    for (const access::NetworkInterfaceInfo& info : interfaces)
    {
        if (info.IsOperational && info.IPv4Address.is_v4() &&
            access::IPAddressUtilities::IsSameSubnet(sender, info.IPv4Address, info.SubnetMask))
            return true;
    }
    return false;
}

bool MdnsDiscoveryAdapter::IsUsableAddress(const asio::ip::address_v4& address, const asio::ip::address_v4& sender,
                                           std::span<const access::NetworkInterfaceInfo> interfaces)
{
    if (address.is_loopback() || address.is_unspecified() || address.is_multicast() ||
        address == asio::ip::address_v4::broadcast())
        return false;
    bool sameSubnet = false;
    for (const access::NetworkInterfaceInfo& info : interfaces)
    {
        if (!info.IsOperational || !info.IPv4Address.is_v4() ||
            !access::IPAddressUtilities::IsSameSubnet(sender, info.IPv4Address, info.SubnetMask))
            continue;
        if (address == access::IPAddressUtilities::GetSubnetBroadcast(info.IPv4Address, info.SubnetMask))
            return false;
        if (access::IPAddressUtilities::IsSameSubnet(address, info.IPv4Address, info.SubnetMask))
            sameSubnet = true;
    }
    return sameSubnet || address == sender;
}

std::vector<MdnsServiceTie> MdnsDiscoveryAdapter::ProcessPacket(std::span<const std::byte> bytes,
                                                                const asio::ip::address_v4& sender,
                                                                std::span<const access::NetworkInterfaceInfo> interfaces)
{
    std::vector<MdnsServiceTie> ties;
    // An answer from off the link (RFC 6762 §11) is no answer to us.
    if (!IsOnLink(sender, interfaces))
        return ties;
    std::optional<mdns::DnsMessage> message = mdns::DnsMessageParser::TryParse(bytes);
    if (!message || !message->IsResponse)
        return ties;

    std::vector<mdns::DnsRecord> records = std::move(message->Answers);
    records.insert(records.end(), std::make_move_iterator(message->Additionals.begin()),
                   std::make_move_iterator(message->Additionals.end()));

    // The indexes of this datagram; a later record of a name replaces an earlier one. An A
    // record whose address may not be used counts as missing.
    std::map<std::string, const mdns::DnsRecord*> srvs;
    std::map<std::string, const mdns::DnsRecord*> addresses;
    std::map<std::string, const mdns::DnsRecord*> txts;
    std::vector<const mdns::DnsRecord*> ptrs;
    std::vector<const mdns::DnsRecord*> usableA;
    const DateTimeOffset now = settings_.Clock();
    for (const mdns::DnsRecord& record : records)
    {
        switch (record.Type)
        {
        case mdns::TypeSrv:
            srvs[Fold(record.Name)] = &record;
            break;
        case mdns::TypeTxt:
            txts[Fold(record.Name)] = &record;
            break;
        case mdns::TypePtr:
            ptrs.push_back(&record);
            break;
        case mdns::TypeA:
        {
            boost::system::error_code error;
            const asio::ip::address_v4 address = asio::ip::make_address_v4(record.Address, error);
            if (!error && IsUsableAddress(address, sender, interfaces))
            {
                std::string host = Fold(record.Name);
                RememberAddress(sender, host, address, now);
                addresses[std::move(host)] = &record;
                usableA.push_back(&record);
            }
            break;
        }
        default:
            break;
        }
    }

    // One service whose pointer and SRV are both at hand: at its host's address from this
    // datagram or an earlier one of the sender, or waiting for that address.
    const auto tieUp = [&](const std::string& instance, const std::string& type, const mdns::DnsRecord& srv)
    {
        std::optional<mdns::TxtMap> txt;
        if (const auto found = txts.find(Fold(instance)); found != txts.end())
            txt = found->second->TxtData;
        const std::string& host = srv.SrvTarget;
        if (const auto a = addresses.find(Fold(host)); a != addresses.end())
        {
            ties.push_back(MdnsServiceTie{a->second->Address, instance, type, srv.Port, std::move(txt)});
            return;
        }
        if (const auto known = KnownAddress(sender, Fold(host), now); known && IsUsableAddress(*known, sender, interfaces))
        {
            ties.push_back(MdnsServiceTie{known->to_string(), instance, type, srv.Port, std::move(txt)});
            return;
        }
        StorePending(PendingSrv{instance, type, host, srv.Port, std::move(txt), now});
    };

    static const std::string enumeration = Fold(EnumerationName.substr(0, EnumerationName.size() - 1));
    std::set<std::string> pointedTo;
    for (const mdns::DnsRecord* ptr : ptrs)
    {
        const std::string& instance = ptr->PtrTarget;
        std::string folded = Fold(instance);
        const auto srv = srvs.find(folded);
        if (srv == srvs.end())
        {
            // The enumeration's pointers name service types, which have no SRV of their own.
            if (!instance.empty() && Fold(ptr->Name) != enumeration)
                RememberPtr(sender, *ptr, now);
            continue;
        }
        pointedTo.insert(std::move(folded));
        if (srv->second->SrvTarget.empty())
            continue;
        tieUp(instance, ptr->Name, *srv->second);
    }

    // SRVs whose pointer came in an earlier datagram of this sender.
    for (const mdns::DnsRecord& record : records)
    {
        if (record.Type != mdns::TypeSrv)
            continue;
        std::string folded = Fold(record.Name);
        if (!pointedTo.insert(folded).second)
            continue;
        const std::optional<std::pair<std::string, std::string>> pointer = TakePendingPtr(sender, folded, now);
        const mdns::DnsRecord& srv = *srvs.at(folded);
        if (pointer && !srv.SrvTarget.empty())
            tieUp(pointer->first, pointer->second, srv);
    }

    // Also over the A records just used: older entries for the same host are resolved too.
    for (const mdns::DnsRecord* a : usableA)
    {
        std::vector<PendingSrv> entries;
        {
            const std::lock_guard lock(pendingMutex_);
            const auto found = pending_.find(Fold(a->Name));
            if (found == pending_.end())
                continue;
            entries = std::move(found->second);
            pending_.erase(found);
            pendingCount_ -= entries.size();
        }
        for (PendingSrv& entry : entries)
            ties.push_back(MdnsServiceTie{a->Address, std::move(entry.InstanceName), std::move(entry.ServiceType),
                                          entry.Port, std::move(entry.TxtData)});
    }
    return ties;
}

void MdnsDiscoveryAdapter::StorePending(PendingSrv entry)
{
    std::string key = Fold(entry.TargetHost);
    std::string_view full;
    {
        const std::lock_guard lock(pendingMutex_);
        const auto host = pending_.find(key);
        if (host != pending_.end())
        {
            // A newer SRV of the same service replaces the one that waits.
            const std::string instance = Fold(entry.InstanceName);
            const std::string type = Fold(entry.ServiceType);
            for (PendingSrv& waiting : host->second)
            {
                if (Fold(waiting.InstanceName) == instance && Fold(waiting.ServiceType) == type)
                {
                    waiting = std::move(entry);
                    return;
                }
            }
        }
        if (pendingCount_ >= MaxPendingSrvs)
            full = "mDNS pending SRV store is full; new host names are dropped this cycle";
        else if (host != pending_.end() && host->second.size() >= MaxPendingSrvsPerHost)
            full = "mDNS pending SRV store is full for a host; its new services are dropped this cycle";
        else
        {
            pending_[std::move(key)].push_back(std::move(entry));
            ++pendingCount_;
            return;
        }
        if (std::exchange(pendingFullLogged_, true))
            return;
    }
    logger_.Log(LogLevel::Debug, full);
}

void MdnsDiscoveryAdapter::RememberAddress(const asio::ip::address_v4& sender, const std::string& host,
                                           const asio::ip::address_v4& address, DateTimeOffset now)
{
    {
        const std::lock_guard lock(pendingMutex_);
        auto key = std::make_pair(sender.to_uint(), host);
        if (const auto found = known_.find(key); found != known_.end())
        {
            found->second = SeenAddress{address, now};
            return;
        }
        if (known_.size() < MaxKnownAddresses)
        {
            known_.emplace(std::move(key), SeenAddress{address, now});
            return;
        }
        if (std::exchange(knownFullLogged_, true))
            return;
    }
    logger_.Log(LogLevel::Debug, "mDNS host address store is full; new host names are not remembered this cycle");
}

std::optional<asio::ip::address_v4> MdnsDiscoveryAdapter::KnownAddress(const asio::ip::address_v4& sender,
                                                                       const std::string& host,
                                                                       DateTimeOffset now) const
{
    const std::lock_guard lock(pendingMutex_);
    const auto found = known_.find(std::make_pair(sender.to_uint(), host));
    // Pruning runs once a cycle; an address past its age is not used in the meantime either.
    if (found == known_.end() || found->second.SeenAt.ToTimePoint() + settings_.PendingSrvAge < now.ToTimePoint())
        return std::nullopt;
    return found->second.Address;
}

void MdnsDiscoveryAdapter::RememberPtr(const asio::ip::address_v4& sender, const mdns::DnsRecord& ptr,
                                       DateTimeOffset now)
{
    {
        const std::lock_guard lock(pendingMutex_);
        auto key = std::make_pair(sender.to_uint(), Fold(ptr.PtrTarget));
        if (const auto found = pendingPtrs_.find(key); found != pendingPtrs_.end())
        {
            found->second = WaitingPtr{ptr.PtrTarget, ptr.Name, now};
            return;
        }
        if (pendingPtrs_.size() < MaxPendingPtrs)
        {
            pendingPtrs_.emplace(std::move(key), WaitingPtr{ptr.PtrTarget, ptr.Name, now});
            return;
        }
        if (std::exchange(pendingPtrsFullLogged_, true))
            return;
    }
    logger_.Log(LogLevel::Debug, "mDNS pending pointer store is full; new services are not remembered this cycle");
}

std::optional<std::pair<std::string, std::string>>
MdnsDiscoveryAdapter::TakePendingPtr(const asio::ip::address_v4& sender, const std::string& instance,
                                     DateTimeOffset now)
{
    const std::lock_guard lock(pendingMutex_);
    const auto found = pendingPtrs_.find(std::make_pair(sender.to_uint(), instance));
    if (found == pendingPtrs_.end())
        return std::nullopt;
    WaitingPtr waiting = std::move(found->second);
    pendingPtrs_.erase(found);
    // Pruning runs once a cycle; a pointer past its age is not used in the meantime either.
    if (waiting.SeenAt.ToTimePoint() + settings_.PendingSrvAge < now.ToTimePoint())
        return std::nullopt;
    return std::make_pair(std::move(waiting.InstanceName), std::move(waiting.ServiceType));
}

void MdnsDiscoveryAdapter::PrunePendingSrvs()
{
    const DateTimeOffset cutOff(settings_.Clock().ToTimePoint() - settings_.PendingSrvAge);
    const std::lock_guard lock(pendingMutex_);
    for (auto host = pending_.begin(); host != pending_.end();)
    {
        pendingCount_ -= std::erase_if(host->second, [&](const PendingSrv& entry) { return entry.CreatedAt < cutOff; });
        host = host->second.empty() ? pending_.erase(host) : std::next(host);
    }
    std::erase_if(known_, [&](const auto& entry) { return entry.second.SeenAt < cutOff; });
    std::erase_if(pendingPtrs_, [&](const auto& entry) { return entry.second.SeenAt < cutOff; });
    pendingFullLogged_ = false;
    knownFullLogged_ = false;
    pendingPtrsFullLogged_ = false;
}

std::vector<PendingSrv> MdnsDiscoveryAdapter::PendingSrvs() const
{
    const std::lock_guard lock(pendingMutex_);
    std::vector<PendingSrv> entries;
    entries.reserve(pendingCount_);
    for (const auto& [key, host] : pending_)
        entries.insert(entries.end(), host.begin(), host.end());
    return entries;
}

std::size_t MdnsDiscoveryAdapter::KnownAddressCount() const
{
    const std::lock_guard lock(pendingMutex_);
    return known_.size();
}

std::size_t MdnsDiscoveryAdapter::PendingPtrCount() const
{
    const std::lock_guard lock(pendingMutex_);
    return pendingPtrs_.size();
}

void MdnsDiscoveryAdapter::EmitDevice(const MdnsServiceTie& tie)
{
    if (GenericDeviceDiscovered().HandlerCount() == 0)
        return;
    NeighborDeviceSpec values;
    values.Now = settings_.Clock();
    values.IpAddress = tie.Address;
    values.FriendlyName = ExtractFriendlyName(tie.InstanceName);
    std::tie(values.Manufacturer, values.Model) = ExtractTxtMetadata(tie.TxtData, tie.ServiceType);
    ClassificationContext context;
    context.MdnsServiceType = tie.ServiceType;
    context.Hostname = values.FriendlyName;
    context.Manufacturer = values.Manufacturer;
    context.Model = values.Model;
    values.Role = DeviceClassifier::Classify(context);
    values.ServiceType = tie.ServiceType;
    values.Port = tie.Port;

    const GenericDiscoveryEventArgs report{BuildNeighborDevice(values), std::string(MdnsAdapterName), values.Now};
    GenericDeviceDiscovered().Raise(this, report);
}

std::string MdnsDiscoveryAdapter::ExtractFriendlyName(std::string_view instanceName)
{
    std::string_view trimmed = instanceName;
    while (!trimmed.empty() && trimmed.front() == '.')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.')
        trimmed.remove_suffix(1);
    const std::size_t at = trimmed.find("._");
    if (at == std::string_view::npos)
        return std::string(instanceName);
    return std::string(trimmed.substr(0, at));
}

std::pair<std::optional<std::string>, std::optional<std::string>>
MdnsDiscoveryAdapter::ExtractTxtMetadata(const std::optional<mdns::TxtMap>& txt, std::string_view serviceType)
{
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    if (txt)
    {
        manufacturer = Lookup(*txt, "manufacturer");
        if (!manufacturer)
            manufacturer = Lookup(*txt, "mfg");
        model = Lookup(*txt, "model");
        if (!model)
            model = Lookup(*txt, "md");
    }
    if (!manufacturer)
        manufacturer = InferManufacturerFromService(serviceType);
    return {std::move(manufacturer), std::move(model)};
}

std::optional<std::string> MdnsDiscoveryAdapter::InferManufacturerFromService(std::string_view serviceType)
{
    if (DeviceClassifier::ContainsNoCase(serviceType, "_googlecast."))
        return "Google";
    if (DeviceClassifier::ContainsNoCase(serviceType, "_airplay.") ||
        DeviceClassifier::ContainsNoCase(serviceType, "_raop."))
        return "Apple";
    return std::nullopt;
}

std::shared_ptr<records::NeighborDevice> MdnsDiscoveryAdapter::BuildNeighborDevice(const NeighborDeviceSpec& given)
{
    auto neighbor = std::make_shared<records::NeighborDevice>(std::string(NeighborIdPrefix) + given.IpAddress);
    neighbor->Update(
        [&](records::NeighborDeviceSnapshot& values)
        {
            values.IpAddress = given.IpAddress;
            values.FriendlyName = given.FriendlyName;
            values.Manufacturer = given.Manufacturer;
            values.Model = given.Model;
            values.Role = given.Role;
            values.LastSeen = given.Now;
        });
    records::InsertionOrderedMap metadata;
    metadata.insert_or_assign("serviceType", given.ServiceType);
    if (given.Port != 0)
        metadata.insert_or_assign("port", std::to_string(given.Port));
    neighbor->MergeSource(records::DiscoverySource{std::string(MdnsAdapterName), given.Now, given.Now,
                                                   std::make_shared<const records::InsertionOrderedMap>(
                                                       std::move(metadata))});
    neighbor->AddService(given.ServiceType);
    return neighbor;
}

} // namespace orvik::discovery
