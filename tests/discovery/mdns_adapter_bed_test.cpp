// The mDNS adapter in this process on the service's side of a network test bed, against a peer
// on the devices' side: the queries it sends per cycle, the answers it ties up into neighbours,
// and how it starts, fails to start and stops. Multicast happens only inside the bed.
#include "discovery/adapters/MdnsDiscoveryAdapter.h"

#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "netbed/NetBed.h"
#include "records/models/NeighborDevice.h"
#include "service/logging/Logger.h"
#include "service/runtime/IoRuntime.h"
#include "support/CapturingLogSink.h"
#include "support/DnsPacket.h"
#include "support/MdnsPeer.h"
#include "support/MdnsResponder.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using namespace std::chrono_literals;
using test::DnsPacket;
using test::Heard;
using test::MdnsPeer;
using testing::IsEmpty;

constexpr std::chrono::milliseconds Deadline = 10s;

class Neighbours
{
public:
    void Add(const GenericDiscoveryEventArgs& report)
    {
        {
            const std::lock_guard lock(mutex_);
            list_.push_back(report);
        }
        changed_.notify_all();
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds deadline = Deadline)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return list_.size() >= count; });
    }
    std::vector<GenericDiscoveryEventArgs> List() const
    {
        const std::lock_guard lock(mutex_);
        return list_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<GenericDiscoveryEventArgs> list_;
};

// True when a socket that does not share its port can bind this one.
bool BindsExclusively(std::uint16_t port, int* keep = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    if (bound && keep != nullptr)
        *keep = fd;
    else
        ::close(fd);
    return bound;
}

class MdnsAdapterBedTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        bed_ = std::make_unique<test::NetBed>("mdns");
        entered_ = bed_->EnterService();
        runtime_ = std::make_unique<runtime::IoRuntime>(2);
        runtime_->Start();
        network_ = std::make_shared<access::DefaultNetworkProvider>(std::make_shared<access::HttpClient>());
        loggers_.SetSink(sink_);
        host_ = bed_->AddHost("192.0.2.11", "02:51:C0:00:02:0B");
    }

    void TearDown() override
    {
        if (adapter_)
            Stop();
        subscriptions_.clear();
        peer_.reset();
        adapter_.reset();
        network_.reset();
        if (runtime_)
        {
            runtime_->Stop();
            runtime_->Join();
        }
        entered_.reset();
        bed_.reset();
    }

    MdnsPeer& Peer()
    {
        if (!peer_)
            peer_ = std::make_unique<MdnsPeer>(*bed_, host_);
        return *peer_;
    }

    void Start(MdnsAdapterSettings settings, bool enabled = true)
    {
        adapter_ = std::make_shared<MdnsDiscoveryAdapter>(network_, loggers_, enabled, std::move(settings));
        subscriptions_.push_back(adapter_->GenericDeviceDiscovered().Subscribe(
            [this](EventSender, const GenericDiscoveryEventArgs& report) { neighbours_.Add(report); }));
        test::RunWithDeadline(*runtime_, adapter_->StartAsync({}));
    }

    void Stop() { test::RunWithDeadline(*runtime_, adapter_->StopAsync()); }

    std::vector<std::string> Messages(logging::LogLevel level) const
    {
        std::vector<std::string> messages;
        for (const logging::LogEntry& entry : sink_->Entries())
            if (entry.Level == level)
                messages.push_back(entry.Message);
        return messages;
    }

    std::size_t Count(std::string_view message) const
    {
        std::size_t count = 0;
        for (const logging::LogEntry& entry : sink_->Entries())
            count += entry.Message == message ? 1 : 0;
        return count;
    }

    std::unique_ptr<test::NetBed> bed_;
    std::unique_ptr<test::NetBed::Entered> entered_;
    std::unique_ptr<runtime::IoRuntime> runtime_;
    std::shared_ptr<access::DefaultNetworkProvider> network_;
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>(logging::LogLevel::Debug);
    test::NetBed::Host host_;
    std::unique_ptr<MdnsPeer> peer_;
    std::shared_ptr<MdnsDiscoveryAdapter> adapter_;
    std::vector<runtime::Subscription> subscriptions_;
    Neighbours neighbours_;
};

MdnsAdapterSettings Window(std::chrono::milliseconds window)
{
    MdnsAdapterSettings settings;
    settings.ListenWindow = window;
    return settings;
}

DnsPacket PrinterAnswer(bool withA)
{
    DnsPacket packet;
    packet.Response(2, withA ? 2 : 1)
        .Ptr("_ipp._tcp.local", "Office Printer._ipp._tcp.local")
        .Txt("Office Printer._ipp._tcp.local", {"mfg=VendorA", "md=M100"})
        .Srv("Office Printer._ipp._tcp.local", 631, "prn1.local");
    if (withA)
        packet.A("prn1.local", {192, 0, 2, 50});
    return packet;
}

TEST_F(MdnsAdapterBedTest, EachCycleSendsTheTenQueriesFromPort5353WithTtl1InOrder)
{
    MdnsPeer& peer = Peer();
    Start(Window(500ms));
    // Two cycles: the second starts once the first window has closed.
    ASSERT_TRUE(peer.WaitForDatagrams(20)) << "datagrams heard: " << peer.Datagrams().size();
    const auto expected = MdnsDiscoveryAdapter::CreateQueries();
    const std::vector<Heard> heard = peer.Datagrams();
    for (std::size_t i = 0; i < 20; ++i)
    {
        SCOPED_TRACE("datagram " + std::to_string(i));
        EXPECT_EQ(test::Hex(heard[i].Bytes), test::Hex(expected[i % 10]));
        EXPECT_EQ(heard[i].Sender, test::NetBed::ServiceAddress);
        EXPECT_EQ(heard[i].SenderPort, 5353);
        EXPECT_EQ(heard[i].Ttl, 1);
    }
    EXPECT_EQ(Count("mDNS discovery adapter started on port 5353"), 1u);
    // The second cycle's line may still be on its way when its last datagram is heard.
    EXPECT_GE(Count("Sent mDNS queries on interface obs0 (192.0.2.1)"), 1u);
}

TEST_F(MdnsAdapterBedTest, AnAnswerInTwoDatagramsBecomesOneNeighbourAtTheARecordsAddress)
{
    MdnsPeer& peer = Peer();
    Start(Window(30s));
    ASSERT_TRUE(peer.WaitForDatagrams(10));
    peer.Answer(PrinterAnswer(false));
    // The A record alone, later and from the printer's own answer to a query.
    DnsPacket address;
    address.Response(1).A("PRN1.local", {192, 0, 2, 50});
    peer.Answer(address);
    ASSERT_TRUE(neighbours_.WaitFor(1));
    const auto device = neighbours_.List()[0].Device->Snapshot();
    EXPECT_EQ(device.DeviceId, "ip:192.0.2.50");
    EXPECT_EQ(device.FriendlyName, "Office Printer");
    EXPECT_EQ(device.Manufacturer, "VendorA");
    EXPECT_EQ(device.Model, "M100");
}

TEST_F(MdnsAdapterBedTest, AThrowingHandlerIsLoggedAndTheNextDatagramIsStillRead)
{
    MdnsPeer& peer = Peer();
    std::atomic<int> calls{0};
    Start(Window(30s));
    subscriptions_.insert(subscriptions_.begin(), adapter_->GenericDeviceDiscovered().Subscribe(
                                                      [&](EventSender, const GenericDiscoveryEventArgs&)
                                                      {
                                                          if (calls++ == 0)
                                                              throw std::runtime_error("handler failed");
                                                      }));
    ASSERT_TRUE(peer.WaitForDatagrams(10));
    peer.Answer(PrinterAnswer(true));
    peer.Answer(PrinterAnswer(true));
    // The recording handler runs before the throwing one: it sees both datagrams, and the first
    // one's failure is logged before the second is read.
    ASSERT_TRUE(neighbours_.WaitFor(2));
    EXPECT_EQ(Count("Error receiving mDNS response"), 1u);
}

TEST_F(MdnsAdapterBedTest, StopWhileReceivingEndsTheLoopClosesTheSocketAndEmptiesTheStore)
{
    MdnsPeer& peer = Peer();
    Start(Window(30s));
    ASSERT_TRUE(peer.WaitForDatagrams(10));
    peer.Answer(PrinterAnswer(false));
    const auto end = std::chrono::steady_clock::now() + Deadline;
    while (adapter_->PendingSrvs().empty())
    {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the answer was never stored";
        std::this_thread::sleep_for(10ms);
    }
    Stop();
    EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());
    EXPECT_EQ(Count("mDNS discovery adapter stopped"), 1u);
    // Port 5353 is free again: nothing of the adapter holds it.
    EXPECT_TRUE(bed_->InService([] { return BindsExclusively(5353); }));
    Stop();
    EXPECT_EQ(Count("mDNS discovery adapter stopped"), 2u);
    EXPECT_THAT(neighbours_.List(), IsEmpty());
}

// A real responder publishes a printer on another on-link address and a KR module on its own
// host: both become neighbours named from their TXT records, each at its A record's address.
TEST_F(MdnsAdapterBedTest, ARealRespondersServicesBecomeNeighboursAtTheirAddresses)
{
    if (const std::string reason = test::MdnsResponder::Unsupported(); !reason.empty())
        GTEST_SKIP() << reason;
    const test::MdnsResponder responder(
        *bed_, host_, {"192.0.2.12 prn1.local"},
        {{"Office Printer", "_ipp._tcp", 631, "prn1.local", {"mfg=VendorA", "md=M100"}},
         {"KR-726 Line 4", "_http._tcp", 80, "", {"manufacturer=Quorvex", "model=KR-726"}}});
    Start(Window(30s));
    const auto found = [&](const std::string& id)
    {
        for (const auto& report : neighbours_.List())
            if (report.Device->DeviceId() == id)
                return report.Device->Snapshot();
        return records::NeighborDeviceSnapshot{};
    };
    const auto end = std::chrono::steady_clock::now() + Deadline;
    while (found("ip:192.0.2.12").DeviceId.empty() || found("ip:192.0.2.11").DeviceId.empty())
    {
        ASSERT_LT(std::chrono::steady_clock::now(), end)
            << "neighbours reported: " << neighbours_.List().size();
        neighbours_.WaitFor(neighbours_.List().size() + 1, 100ms);
    }
    const auto printer = found("ip:192.0.2.12");
    EXPECT_EQ(printer.FriendlyName, "Office Printer");
    EXPECT_EQ(printer.Manufacturer, "VendorA");
    EXPECT_EQ(printer.Model, "M100");
    EXPECT_EQ(printer.Role, records::DeviceRole::Endpoint);
    const auto module = found("ip:192.0.2.11");
    EXPECT_EQ(module.FriendlyName, "KR-726 Line 4");
    EXPECT_EQ(module.Manufacturer, "Quorvex");
    EXPECT_EQ(module.Model, "KR-726");
}

// Ten hosts with five services each: the responder answers a round of queries with several
// full datagrams and names each host's address only in the first of them. Every service is
// still listed, at its host's address, within a few short rounds (a record the responder has
// just announced, before the adapter listened, may be left out of its next answer).
TEST_F(MdnsAdapterBedTest, ARealRespondersManyServicesAreAllListedWithinAFewRounds)
{
    if (const std::string reason = test::MdnsResponder::Unsupported(); !reason.empty())
        GTEST_SKIP() << reason;
    constexpr int Hosts = 10;
    const auto address = [](int n) { return "192.0.2." + std::to_string(10 + n); };
    std::vector<std::string> hostLines;
    std::vector<test::MdnsServiceFile> services;
    for (int n = 1; n <= Hosts; ++n)
    {
        if (n != 1)
        {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:51:C0:00:03:%02X", n);
            bed_->AddHost(address(n), mac);
            hostLines.push_back(address(n) + " host" + std::to_string(n) + ".local");
        }
        for (const char* type : {"_http._tcp", "_ipp._tcp", "_printer._tcp", "_ssh._tcp", "_smb._tcp"})
            services.push_back({"Host " + std::to_string(n) + " " + type, type, 80,
                                n == 1 ? std::string() : "host" + std::to_string(n) + ".local",
                                {"model=M" + std::to_string(n)}});
    }
    const test::MdnsResponder responder(*bed_, host_, hostLines, services);
    Start(Window(2s));
    const auto listed = [&]
    {
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& report : neighbours_.List())
        {
            const auto device = report.Device->Snapshot();
            seen.emplace(device.IpAddress.value_or(""), device.FriendlyName.value_or(""));
        }
        return seen;
    };
    const auto end = std::chrono::steady_clock::now() + Deadline;
    while (listed().size() < services.size())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            std::string missing;
            const auto seen = listed();
            for (const auto& service : services)
            {
                const std::string host = service.HostName.empty() ? "1" : service.HostName.substr(4, service.HostName.find('.') - 4);
                const std::string name = service.Instance.substr(0, service.Instance.rfind('.'));
                if (!seen.contains({address(std::stoi(host)), name}))
                    missing += " [" + name + "]";
            }
            FAIL() << "services listed: " << seen.size() << "; missing:" << missing;
        }
        neighbours_.WaitFor(neighbours_.List().size() + 1, 100ms);
    }
    for (int n = 1; n <= Hosts; ++n)
        EXPECT_TRUE(listed().contains({address(n), "Host " + std::to_string(n) + " _smb"})) << n;
}

struct IdleCase
{
    std::string name;
    bool enabled;
    // Run on the service's side before the start.
    std::vector<std::vector<std::string>> setup;
    bool holdPort;
    std::string logged;
};

void PrintTo(const IdleCase& c, std::ostream* out)
{
    *out << c.name;
}

class MdnsAdapterIdleTest : public MdnsAdapterBedTest, public testing::WithParamInterface<IdleCase>
{
};

TEST_P(MdnsAdapterIdleTest, StartsWithoutALoopAndSendsNothing)
{
    MdnsPeer& peer = Peer();
    for (const auto& command : GetParam().setup)
        bed_->Run(bed_->ServiceNamespace(), command);
    // A socket that does not share the port holds it.
    int holder = -1;
    if (GetParam().holdPort)
    {
        ASSERT_TRUE(bed_->InService([&] { return BindsExclusively(5353, &holder); }));
    }
    Start(Window(30s), GetParam().enabled);
    // Queries would leave within milliseconds of a start.
    EXPECT_FALSE(peer.WaitForDatagrams(1, 1500ms));
    EXPECT_EQ(Count(GetParam().logged), 1u);
    Stop();
    EXPECT_EQ(Count("mDNS discovery adapter stopped"), 1u);
    if (holder >= 0)
        ::close(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Idle, MdnsAdapterIdleTest,
    testing::Values(
        IdleCase{"switched off", false, {}, false, "mDNS discovery disabled"},
        IdleCase{"port held by a socket that does not share it", true, {}, true,
                 "Failed to bind mDNS socket on port 5353 \u2014 mDNS discovery disabled"},
        IdleCase{"no interface can join the group", true, {{"ip", "link", "set", "obs0", "multicast", "off"}}, false,
                 "Failed to bind mDNS socket on port 5353 \u2014 mDNS discovery disabled"}),
    test::NameMember());

} // namespace
} // namespace orvik::discovery
