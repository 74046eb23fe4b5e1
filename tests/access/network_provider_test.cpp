#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "access/network/IcmpEcho.h"
#include "access/rpc/NetworkInterfaceList.h"
#include "service/json/JsonForm.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"

#include "support/NetworkNamespace.h"

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

namespace orvik::access
{
namespace
{

using namespace std::chrono_literals;
using boost::asio::ip::address;
using boost::asio::ip::make_address;
using test::NetworkNamespace;

// ---- the host's loopback --------------------------------------------------------------------

// Whether this process may send ICMP echo requests at all (root, or a group that the ping socket
// admits).
bool CanPing()
{
    if (::geteuid() == 0)
        return true;
    std::ifstream range("/proc/sys/net/ipv4/ping_group_range");
    long low = 1;
    long high = 0;
    range >> low >> high;
    return low <= static_cast<long>(::getgid()) && static_cast<long>(::getgid()) <= high;
}

class NetworkProviderTest : public ::testing::Test
{
protected:
    NetworkProviderTest() { runtime_.Start(); }

    ~NetworkProviderTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }

    template <class T> T Run(boost::asio::awaitable<T> operation)
    {
        return runtime::RunSync(runtime_, std::move(operation));
    }

    template <class T> std::future<T> Start(boost::asio::awaitable<T> operation)
    {
        return boost::asio::co_spawn(runtime_.Executor(), std::move(operation), boost::asio::use_future);
    }

    runtime::IoRuntime runtime_{2};
    DefaultNetworkProvider provider_;
};

TEST_F(NetworkProviderTest, APingToTheLoopbackAddressIsAnswered)
{
    if (!CanPing())
        GTEST_SKIP() << "this user may open neither a raw nor a ping socket";
    EXPECT_TRUE(Run(provider_.PingAsync(make_address("127.0.0.1"), 2000, {})));
}

TEST_F(NetworkProviderTest, APingGoesOutEvenWhenTheCallersTokenIsAlreadyCancelled)
{
    if (!CanPing())
        GTEST_SKIP() << "this user may open neither a raw nor a ping socket";
    runtime::CancellationSource caller;
    caller.Cancel();
    EXPECT_TRUE(Run(provider_.PingAsync(make_address("127.0.0.1"), 2000, caller.Token())));
}

TEST_F(NetworkProviderTest, ANegativePingTimeOutIsAnArgumentError)
{
    EXPECT_THROW(Run(provider_.PingAsync(make_address("127.0.0.1"), -1, {})), runtime::ArgumentError);
}

TEST_F(NetworkProviderTest, ATcpProbeOfAListeningPortIsTrue)
{
    boost::asio::ip::tcp::acceptor listener(runtime_.Context(), {make_address("127.0.0.1"), 0});
    const int port = listener.local_endpoint().port();
    EXPECT_TRUE(Run(provider_.TryTcpConnectAsync(make_address("127.0.0.1"), port, 2000, {})));
    // -1: only the system's own connect time-out.
    EXPECT_TRUE(Run(provider_.TryTcpConnectAsync(make_address("127.0.0.1"), port, -1, {})));
}

TEST_F(NetworkProviderTest, ATcpProbeOfAClosedPortIsFalseAsSoonAsTheRefusalArrives)
{
    int port = 0;
    {
        boost::asio::ip::tcp::acceptor listener(runtime_.Context(), {make_address("127.0.0.1"), 0});
        port = listener.local_endpoint().port();
    }
    auto probe = Start(provider_.TryTcpConnectAsync(make_address("127.0.0.1"), port, 60'000, {}));
    ASSERT_EQ(probe.wait_for(10s), std::future_status::ready) << "the probe waited for its time-out";
    EXPECT_FALSE(probe.get());
}

TEST_F(NetworkProviderTest, ATcpProbeWithTheCallersTokenAlreadyCancelledIsFalseWithoutAnError)
{
    boost::asio::ip::tcp::acceptor listener(runtime_.Context(), {make_address("127.0.0.1"), 0});
    runtime::CancellationSource caller;
    caller.Cancel();
    EXPECT_FALSE(Run(provider_.TryTcpConnectAsync(make_address("127.0.0.1"), listener.local_endpoint().port(), 2000,
                                                  caller.Token())));
}

struct ProbeCase
{
    const char* name;
    const char* address;
    int port;
};

void PrintTo(const ProbeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnusableProbeTest : public NetworkProviderTest, public ::testing::WithParamInterface<ProbeCase>
{
};

TEST_P(UnusableProbeTest, IsFalse)
{
    EXPECT_FALSE(Run(provider_.TryTcpConnectAsync(make_address(GetParam().address), GetParam().port, 1000, {})));
}

INSTANTIATE_TEST_SUITE_P(Probes, UnusableProbeTest,
                         ::testing::Values(ProbeCase{"PortAbove65535", "127.0.0.1", 65536},
                                           ProbeCase{"NegativePort", "127.0.0.1", -1},
                                           ProbeCase{"IPv6Address", "::1", 80}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkProviderTest, ATcpProbeTimeOutBelowMinusOneIsAnArgumentError)
{
    EXPECT_THROW(Run(provider_.TryTcpConnectAsync(make_address("127.0.0.1"), 80, -2, {})), runtime::ArgumentError);
}

TEST_F(NetworkProviderTest, TheOutboundAddressTowardsTheLoopbackIsTheLoopback)
{
    EXPECT_EQ(provider_.GetOutboundAddress(make_address("127.0.0.1")), make_address("127.0.0.1"));
    EXPECT_EQ(provider_.GetOutboundAddress(make_address("::1")), std::nullopt);
}

TEST_F(NetworkProviderTest, TheHostsLoopbackInterfaceIsListed)
{
    const auto entries = provider_.GetNetworkInterfaces();
    const NetworkInterfaceInfo loopback{"lo", make_address("127.0.0.1"), make_address("255.0.0.0"),
                                        static_cast<std::int32_t>(::if_nametoindex("lo")), false, true,
                                        NetworkInterfaceType::Loopback, "lo"};
    EXPECT_THAT(entries, ::testing::Contains(loopback));
}

// ---- "system.networkInterfaces" -------------------------------------------------------------

class ListedInterfaces final : public INetworkProvider
{
public:
    explicit ListedInterfaces(std::vector<NetworkInterfaceInfo> entries) : entries_(std::move(entries)) {}

    std::vector<NetworkInterfaceInfo> GetNetworkInterfaces() const override { return entries_; }

    boost::asio::awaitable<HttpResponse> GetAsync(std::string, std::chrono::milliseconds, runtime::CancellationToken,
                                                  std::size_t, RedirectScope = RedirectScope::AnyHost) override
    {
        throw std::logic_error("not used");
    }
    boost::asio::awaitable<bool> PingAsync(address, std::int32_t, runtime::CancellationToken) override
    {
        throw std::logic_error("not used");
    }
    std::optional<address> GetOutboundAddress(const address&) const override { return std::nullopt; }
    boost::asio::awaitable<bool> TryTcpConnectAsync(address, std::int32_t, std::int32_t,
                                                    runtime::CancellationToken) override
    {
        throw std::logic_error("not used");
    }
    std::vector<address> GetLocalIPAddresses(const address&, const address&) const override { return {}; }

private:
    std::vector<NetworkInterfaceInfo> entries_;
};

TEST(SystemNetworkInterfaces, ListsEachOperationalEntryWithItsKind)
{
    const ListedInterfaces provider({
        {"eth0", make_address("192.168.1.5"), make_address("255.255.255.0"), 2, true, true,
         NetworkInterfaceType::Ethernet, "e1000e"},
        {"wlan0", make_address("10.1.1.5"), make_address("255.0.0.0"), 3, true, true,
         NetworkInterfaceType::Wireless80211, "iwlwifi"},
        {"gone0", make_address("10.9.9.9"), make_address("255.0.0.0"), 4, true, false, NetworkInterfaceType::Ethernet,
         "veth"},
        {"tun0", make_address("172.16.0.2"), make_address("255.255.255.255"), 5, false, true,
         NetworkInterfaceType::Tunnel, "tun"},
    });
    EXPECT_EQ(json::ToJson(boost::json::value(BuildNetworkInterfaceList(&provider))),
              R"([{"name":"eth0","ip":"192.168.1.5","subnetMask":"255.255.255.0","type":"Wired"},)"
              R"({"name":"wlan0","ip":"10.1.1.5","subnetMask":"255.0.0.0","type":"WiFi"},)"
              R"({"name":"tun0","ip":"172.16.0.2","subnetMask":"255.255.255.255","type":"VPN"}])");
    EXPECT_EQ(json::ToJson(boost::json::value(BuildNetworkInterfaceList(nullptr))), "[]");
}

// ---- inside a network namespace of the test's own -------------------------------------------

// lo up; va0 <-> va1 up, va0 with two IPv4 addresses, va1 with only an IPv6 one; vb0 <-> vb1
// down, vb0 with an IPv4 address. Nobody answers for 192.0.2.77 on va0's subnet.
class NamespacedProviderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!namespace_.Usable())
            GTEST_SKIP() << namespace_.Reason();
        for (const char* step : {"link add va0 type veth peer name va1", "link set va0 up", "link set va1 up",
                                 "addr add 192.0.2.5/24 dev va0", "addr add 198.51.100.5/22 dev va0",
                                 "addr add 2001:db8::1/64 dev va1 nodad", "link add vb0 type veth peer name vb1",
                                 "addr add 203.0.113.5/24 dev vb0"})
        {
            ASSERT_TRUE(namespace_.Ip(step)) << "ip " << step;
        }
    }

    NetworkNamespace namespace_{"netprov"};
};

std::string Lines(const std::vector<NetworkInterfaceInfo>& entries)
{
    std::string text;
    for (const auto& entry : entries)
        text += entry.ToString() + "\n";
    return text;
}

std::string Lines(const std::vector<address>& addresses)
{
    std::string text;
    for (const auto& entry : addresses)
        text += entry.to_string() + " ";
    return text;
}

TEST_F(NamespacedProviderTest, TheInterfaceListHasOneEntryPerIpv4AddressOfEachInterfaceThatIsUp)
{
    const std::string listed = namespace_.RunInside([] {
        return std::to_string(::if_nametoindex("va0")) + "\n" + Lines(DefaultNetworkProvider().GetNetworkInterfaces());
    });
    const auto firstLine = listed.find('\n');
    ASSERT_NE(firstLine, std::string::npos) << listed;
    const std::string va0 = listed.substr(0, firstLine);
    EXPECT_EQ(listed.substr(firstLine + 1),
              "NetworkInterfaceInfo { Name = lo, IPv4Address = 127.0.0.1, SubnetMask = 255.0.0.0, InterfaceIndex = 1, "
              "SupportsMulticast = False, IsOperational = True, InterfaceType = Loopback, Description = lo }\n"
              "NetworkInterfaceInfo { Name = va0, IPv4Address = 192.0.2.5, SubnetMask = 255.255.255.0, "
              "InterfaceIndex = " +
                  va0 +
                  ", SupportsMulticast = True, IsOperational = True, InterfaceType = Ethernet, Description = veth }\n"
                  "NetworkInterfaceInfo { Name = va0, IPv4Address = 198.51.100.5, SubnetMask = 255.255.252.0, "
                  "InterfaceIndex = " +
                  va0 + ", SupportsMulticast = True, IsOperational = True, InterfaceType = Ethernet, Description = veth }\n");
}

TEST_F(NamespacedProviderTest, SystemNetworkInterfacesListsTheSameEntries)
{
    const std::string result = namespace_.RunInside([] {
        const DefaultNetworkProvider provider;
        return json::ToJson(boost::json::value(BuildNetworkInterfaceList(&provider)));
    });
    EXPECT_EQ(result, R"([{"name":"lo","ip":"127.0.0.1","subnetMask":"255.0.0.0","type":"Wired"},)"
                      R"({"name":"va0","ip":"192.0.2.5","subnetMask":"255.255.255.0","type":"Wired"},)"
                      R"({"name":"va0","ip":"198.51.100.5","subnetMask":"255.255.252.0","type":"Wired"}])");
}

TEST_F(NamespacedProviderTest, LocalAndOutboundAddressesFollowTheSubnetsAndRoutes)
{
    const std::string result = namespace_.RunInside([] {
        const DefaultNetworkProvider provider;
        const auto outbound = [&](const char* remote) {
            const auto local = provider.GetOutboundAddress(make_address(remote));
            return local ? local->to_string() : std::string("null");
        };
        return Lines(provider.GetLocalIPAddresses(make_address("192.0.2.20"), make_address("255.255.255.0"))) + "| " +
               Lines(provider.GetLocalIPAddresses(make_address("192.0.2.20"), make_address("0.0.0.0"))) + "| " +
               outbound("192.0.2.20") + " " + outbound("203.0.113.9");
    });
    EXPECT_EQ(result, "192.0.2.5 | 127.0.0.1 192.0.2.5 198.51.100.5 | 192.0.2.5 null");
}

TEST_F(NamespacedProviderTest, BothKindsOfEchoSocketAreAnsweredAndASilentHostIsNot)
{
    const std::string result = namespace_.RunInside([] {
        // The ping socket is allowed per namespace; this one admits every group.
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
        std::string text;
        for (const auto kind : {IcmpSocketKind::PingSocket, IcmpSocketKind::Raw})
        {
            for (const char* target : {"127.0.0.1", "192.0.2.5", "::1", "2001:db8::1"})
            {
                const bool answered = NetworkNamespace::Await(SendIcmpEchoAsync(make_address(target), 2s, kind));
                text += answered ? "answered " : "silent ";
            }
        }
        const auto started = std::chrono::steady_clock::now();
        const bool answered = NetworkNamespace::Await(DefaultNetworkProvider().PingAsync(make_address("192.0.2.77"), 300, {}));
        const auto waited = std::chrono::steady_clock::now() - started;
        return text + (answered ? "answered" : "silent") + (waited >= 250ms ? " after the time-out" : " too early");
    });
    EXPECT_EQ(result, "answered answered answered answered answered answered answered answered "
                      "silent after the time-out");
}

TEST_F(NamespacedProviderTest, ATcpProbeOfASilentHostIsFalseAfterItsTimeOut)
{
    const std::string result = namespace_.RunInside([] {
        const auto started = std::chrono::steady_clock::now();
        const bool open = NetworkNamespace::Await(
            DefaultNetworkProvider().TryTcpConnectAsync(make_address("192.0.2.77"), 80, 300, {}));
        const auto waited = std::chrono::steady_clock::now() - started;
        return std::string(open ? "open" : "closed") + (waited >= 250ms ? " after the time-out" : " too early");
    });
    EXPECT_EQ(result, "closed after the time-out");
}

TEST_F(NamespacedProviderTest, TheRangeScanClientGivesUpOnASilentHostAtItsConnectTimeOut)
{
    const std::string result = namespace_.RunInside([] {
        HttpClient client(HttpClientOptions::RangeScan());
        try
        {
            NetworkNamespace::Await(client.GetAsync("http://192.0.2.77/", 30s, {}, 1024));
            return std::string("answered");
        }
        catch (const runtime::TimeoutError&)
        {
            return std::string("timed out");
        }
        catch (const std::exception& error)
        {
            return std::string("failed: ") + error.what();
        }
    });
    EXPECT_EQ(result, "timed out");
}

} // namespace
} // namespace orvik::access
