#pragma once

#include "discovery/IDiscoveryAdapter.h"
#include "discovery/mdns/DnsMessage.h"
#include "records/models/DeviceEnums.h"
#include "service/logging/Logger.h"
#include "service/time/DateTimeOffset.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace orvik::access
{
class INetworkProvider;
struct NetworkInterfaceInfo;
} // namespace orvik::access

namespace orvik::records
{
class NeighborDevice;
}

namespace orvik::discovery
{

// The durations of the mDNS adapter. The defaults are the service's; tests shorten them and
// drive the clock so that a 30 s age passes in milliseconds.
struct MdnsAdapterSettings
{
    std::chrono::milliseconds ListenWindow{10'000};
    std::chrono::milliseconds BackOff{5'000};
    std::chrono::milliseconds PendingSrvAge{30'000};
    std::function<DateTimeOffset()> Clock = [] { return DateTimeOffset::UtcNow(); };
};

// An SRV record whose host address has not arrived yet.
struct PendingSrv
{
    std::string InstanceName;
    std::string ServiceType;
    std::string TargetHost;
    std::uint16_t Port = 0;
    std::optional<mdns::TxtMap> TxtData;
    DateTimeOffset CreatedAt;

    friend bool operator==(const PendingSrv&, const PendingSrv&) = default;
};

// One announced service whose records tied up: what a neighbour is made from.
struct MdnsServiceTie
{
    std::string Address;
    std::string InstanceName;
    std::string ServiceType;
    std::uint16_t Port = 0;
    std::optional<mdns::TxtMap> TxtData;

    friend bool operator==(const MdnsServiceTie&, const MdnsServiceTie&) = default;
};

// The values one emitted service carries into its neighbour.
struct NeighborDeviceSpec
{
    std::string IpAddress;
    std::string FriendlyName;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Model;
    records::DeviceRole Role = records::DeviceRole::Unknown;
    std::string ServiceType;
    std::uint16_t Port = 0;
    DateTimeOffset Now;

    friend bool operator==(const NeighborDeviceSpec&, const NeighborDeviceSpec&) = default;
};

// Finds the devices that announce services over multicast DNS and reports each announced
// service as a classified neighbour. It never reports maker devices itself: the discovery
// service decides that from the neighbour's names.
//
// One background loop per run: drop pending SRVs past their age, send the ten PTR queries on
// every operational, multicast-capable interface entry, listen for one window. Each datagram is
// parsed, tied up and handed on right on the loop; nothing slow happens there.
//
// Only answers from a sender on the subnet of one of our interfaces count, and an A record's
// address only when it is the sender or on that subnet and is a unicast host address: a
// stranger's datagram must not name the addresses this service then probes.
//
// A host's services wait for its address side by side (a bounded number per host and in all),
// and a usable address stays known for the pending age, so that a service whose host was named
// in an earlier datagram of the same sender ties up at once. Likewise a service's pointer whose
// SRV did not come with it is kept for the pending age, and the same sender's later SRV of that
// instance ties up as if both had come together.
//
// Start and stop come from one flow at a time; ProcessPacket and the events run on the loop.
// Stop ends and awaits the loop before the socket closes.
class MdnsDiscoveryAdapter final : public IDiscoveryAdapter, public std::enable_shared_from_this<MdnsDiscoveryAdapter>
{
public:
    static constexpr std::uint16_t MdnsPort = 5353;
    static constexpr std::string_view GroupAddressText = "224.0.0.251";
    static constexpr std::string_view EnumerationName = "_services._dns-sd._udp.local.";
    static constexpr std::array<std::string_view, 9> ServiceTypes{
        "_http._tcp.local.",    "_ipp._tcp.local.",  "_printer._tcp.local.", "_googlecast._tcp.local.",
        "_matter._tcp.local.",  "_airplay._tcp.local.", "_ssh._tcp.local.",  "_smb._tcp.local.",
        "_raop._tcp.local."};
    static constexpr std::string_view NeighborIdPrefix = "ip:";
    // Host names and services a flood of datagrams could otherwise add without end.
    static constexpr std::size_t MaxPendingSrvs = 256;
    static constexpr std::size_t MaxPendingSrvsPerHost = 32;
    // Host addresses remembered across datagrams, over all senders.
    static constexpr std::size_t MaxKnownAddresses = 256;
    // Service pointers waiting for their SRV, over all senders.
    static constexpr std::size_t MaxPendingPtrs = 256;

    static const logging::LogEvent<std::string, std::string> LogMdnsQueriesSent;
    static const logging::LogEvent<std::string> LogMdnsQueryFailed;

    MdnsDiscoveryAdapter(std::shared_ptr<access::INetworkProvider> network, const logging::LoggerFactory& loggers,
                         bool enabled, MdnsAdapterSettings settings = {});
    ~MdnsDiscoveryAdapter() override;

    std::string_view ProtocolName() const override { return MdnsAdapterName; }
    // Opens the socket on port 5353, joins the group on every interface and starts the loop;
    // changes nothing while a run is under way. Never throws for the socket: a port that cannot
    // be had, or no interface that joins, leaves the adapter idle after a warning.
    boost::asio::awaitable<void> StartAsync(runtime::CancellationToken token) override;
    boost::asio::awaitable<void> StopAsync() override;

    // The ten queries of a cycle: the enumeration name first, then the service types in order.
    static std::vector<std::vector<std::uint8_t>> CreateQueries();

    // Reads one datagram and gives the services it completes, the ones it ties up at once
    // followed by pending ones its A records resolve; stores the SRVs still waiting for their
    // host and the service pointers still waiting for their SRV. No I/O, no events.
    std::vector<MdnsServiceTie> ProcessPacket(std::span<const std::byte> bytes,
                                              const boost::asio::ip::address_v4& sender,
                                              std::span<const access::NetworkInterfaceInfo> interfaces);
    // Builds the neighbour of one tie and reports it (when anyone listens).
    void EmitDevice(const MdnsServiceTie& tie);
    // Drops the pending SRVs, remembered host addresses and waiting pointers older than their age.
    void PrunePendingSrvs();
    std::vector<PendingSrv> PendingSrvs() const;
    std::size_t KnownAddressCount() const;
    std::size_t PendingPtrCount() const;

    // True when the sender is on the subnet of one of the interface entries.
    static bool IsOnLink(const boost::asio::ip::address_v4& sender,
                         std::span<const access::NetworkInterfaceInfo> interfaces);
    // True when an A record's address may be used for a neighbour that this sender announced.
    static bool IsUsableAddress(const boost::asio::ip::address_v4& address, const boost::asio::ip::address_v4& sender,
                                std::span<const access::NetworkInterfaceInfo> interfaces);

    static std::string ExtractFriendlyName(std::string_view instanceName);
    static std::pair<std::optional<std::string>, std::optional<std::string>>
    ExtractTxtMetadata(const std::optional<mdns::TxtMap>& txt, std::string_view serviceType);
    static std::optional<std::string> InferManufacturerFromService(std::string_view serviceType);
    static std::shared_ptr<records::NeighborDevice> BuildNeighborDevice(const NeighborDeviceSpec& values);

private:
    struct Run;

    boost::asio::awaitable<void> DiscoveryLoopAsync(std::shared_ptr<Run> run);
    boost::asio::awaitable<void> SendQueriesAsync(Run& run);
    boost::asio::awaitable<void> ListenForResponsesAsync(Run& run);
    void StorePending(PendingSrv entry);
    void RememberAddress(const boost::asio::ip::address_v4& sender, const std::string& host,
                         const boost::asio::ip::address_v4& address, DateTimeOffset now);
    std::optional<boost::asio::ip::address_v4> KnownAddress(const boost::asio::ip::address_v4& sender,
                                                            const std::string& host, DateTimeOffset now) const;
    void RememberPtr(const boost::asio::ip::address_v4& sender, const mdns::DnsRecord& ptr, DateTimeOffset now);
    // Takes out the sender's waiting pointer to this case-folded instance, if any: the instance
    // name as the pointer gave it and its service type.
    std::optional<std::pair<std::string, std::string>> TakePendingPtr(const boost::asio::ip::address_v4& sender, const std::string& instance,
                                              DateTimeOffset now);

    std::shared_ptr<access::INetworkProvider> network_;
    logging::Logger logger_;
    bool enabled_;
    MdnsAdapterSettings settings_;

    // A host's address seen in an earlier datagram of the same sender.
    struct SeenAddress
    {
        boost::asio::ip::address_v4 Address;
        DateTimeOffset SeenAt;
    };

    // Keyed by the case-folded target host; one entry per service instance of that host.
    mutable std::mutex pendingMutex_;
    std::map<std::string, std::vector<PendingSrv>> pending_;
    std::size_t pendingCount_ = 0;
    bool pendingFullLogged_ = false;
    // Keyed by the sender and the case-folded host name: a responder splits a long answer over
    // several datagrams and puts a host's address in the first only, so the later ones' services
    // would otherwise wait for the next round. Only the sender's own datagrams may use what it
    // said; an address another host named is never tied to this one's services.
    std::map<std::pair<std::uint32_t, std::string>, SeenAddress> known_;
    bool knownFullLogged_ = false;

    // A pointer to a service instance whose SRV was not in the same datagram.
    struct WaitingPtr
    {
        std::string InstanceName;
        std::string ServiceType;
        DateTimeOffset SeenAt;
    };

    // Keyed by the sender and the case-folded instance name: a responder that fills its
    // datagrams may end one with a service's pointer and begin the next with its SRV. Only the
    // same sender's SRV completes it.
    std::map<std::pair<std::uint32_t, std::string>, WaitingPtr> pendingPtrs_;
    bool pendingPtrsFullLogged_ = false;

    std::shared_ptr<Run> run_;
};

} // namespace orvik::discovery
