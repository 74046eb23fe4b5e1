// Any datagram, from an on-link or an off-link sender, through the mDNS adapter's tying up of
// records. It must never fail; the store of pending SRVs and the remembered host addresses stay
// within their bounds however many host names and services the datagrams name, and so do the
// pointers waiting for their SRV; every service it gives is at a unicast address on the sender's
// link, and none at all comes from an off-link sender.
#include "access/network/NetworkInterfaceInfo.h"
#include "discovery/DeviceClassifier.h"
#include "discovery/adapters/MdnsDiscoveryAdapter.h"
#include "service/logging/Logger.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace
{

using namespace orvik;
namespace ip = boost::asio::ip;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "mdns_packet_fuzz: %s\n", what);
    std::abort();
}

access::NetworkInterfaceInfo Interface(const char* address, const char* mask)
{
    access::NetworkInterfaceInfo info;
    info.Name = "eth0";
    info.IPv4Address = ip::make_address(address);
    info.SubnetMask = ip::make_address(mask);
    info.InterfaceIndex = 2;
    info.SupportsMulticast = true;
    info.IsOperational = true;
    return info;
}

discovery::MdnsDiscoveryAdapter& Adapter()
{
    // One adapter for the whole run, so that the store fills up across inputs.
    static logging::LoggerFactory loggers;
    static auto adapter = std::make_shared<discovery::MdnsDiscoveryAdapter>(nullptr, loggers, true);
    return *adapter;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<access::NetworkInterfaceInfo> interfaces{Interface("127.0.0.1", "255.0.0.0"),
                                                                      Interface("192.168.1.10", "255.255.255.0"),
                                                                      Interface("192.0.2.1", "255.255.255.0")};
    if (size < 1)
        return 0;
    // The first byte picks the sender: hosts of either link, loopback, or off the links.
    const ip::address_v4 senders[] = {ip::make_address_v4("192.168.1.50"), ip::make_address_v4("192.168.1.7"),
                                      ip::make_address_v4("127.0.0.1"), ip::make_address_v4("10.1.2.3"),
                                      ip::make_address_v4("192.0.2.11")};
    const ip::address_v4 sender = senders[data[0] % 5];
    const bool offLink = data[0] % 5 == 3;
    const std::uint32_t subnet = sender.to_uint() & 0xFFFFFF00u;

    discovery::MdnsDiscoveryAdapter& adapter = Adapter();
    const auto ties = adapter.ProcessPacket(std::as_bytes(std::span(data + 1, size - 1)), sender, interfaces);
    const std::vector<discovery::PendingSrv> pending = adapter.PendingSrvs();
    if (pending.size() > discovery::MdnsDiscoveryAdapter::MaxPendingSrvs)
        Fail("the pending store passed its bound");
    std::map<std::string, std::size_t> perHost;
    for (const discovery::PendingSrv& entry : pending)
        if (++perHost[discovery::DeviceClassifier::FoldCase(entry.TargetHost)] >
            discovery::MdnsDiscoveryAdapter::MaxPendingSrvsPerHost)
            Fail("one host's pending services passed their bound");
    if (adapter.KnownAddressCount() > discovery::MdnsDiscoveryAdapter::MaxKnownAddresses)
        Fail("the remembered addresses passed their bound");
    if (adapter.PendingPtrCount() > discovery::MdnsDiscoveryAdapter::MaxPendingPtrs)
        Fail("the pointers waiting for their SRV passed their bound");
    if (offLink && !ties.empty())
        Fail("a service from an off-link sender");
    for (const discovery::MdnsServiceTie& tie : ties)
    {
        boost::system::error_code error;
        const ip::address_v4 address = ip::make_address_v4(tie.Address, error);
        if (error)
            Fail("a service address that is no IPv4 address");
        if (address.is_loopback() || address.is_unspecified() || address.is_multicast() ||
            address == ip::address_v4::broadcast() || address.to_uint() == (subnet | 0xFFu))
            Fail("a service at an address that is no unicast host");
        if ((address.to_uint() & 0xFFFFFF00u) != subnet && address != sender)
            Fail("a service at an address off the sender's link");
        if (tie.InstanceName.empty() || tie.ServiceType.empty())
            Fail("a service without its names");
    }
    return 0;
}
