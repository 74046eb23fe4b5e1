// The discovery service with adapters that report on demand: the order of starting and
// stopping, what a failing adapter leaves behind, the registry's de-duplication, removal,
// neighbour tracking, the interface of a new device and the bounded neighbour registry.
#include "discovery/DiscoveryService.h"
#include "discovery/adapters/ManualEntryAdapter.h"
#include "service/logging/Logger.h"
#include "support/CapturingLogSink.h"
#include "support/DiscoveryFakes.h"
#include "support/RuntimeTest.h"

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using namespace std::chrono_literals;
using testing::IsEmpty;
using Texts = std::vector<std::string>;

class DiscoveryServiceTest : public test::RuntimeTest
{
protected:
    DiscoveryServiceTest() { loggers_.SetSink(sink_); }

    std::shared_ptr<test::FakeAdapter> Adapter(const std::string& name)
    {
        auto adapter = std::make_shared<test::FakeAdapter>(name, trace_);
        adapters_.push_back(adapter);
        return adapter;
    }

    // Built on first use from the adapters made so far, in that order.
    DiscoveryService& Service(std::size_t neighborCapacity = DiscoveryService::DefaultNeighborCapacity)
    {
        if (!service_)
        {
            service_ = std::make_unique<DiscoveryService>(adapters_, loggers_, network_, neighborCapacity);
            discovered_ = service_->DeviceDiscovered().Subscribe(
                [this](EventSender sender, const DiscoveryEventArgs& report)
                {
                    EXPECT_EQ(sender, service_.get());
                    const std::lock_guard lock(mutex_);
                    announced_.push_back(report);
                });
            removed_ = service_->DeviceRemoved().Subscribe(
                [this](EventSender, const DiscoveryEventArgs& report)
                {
                    const std::lock_guard lock(mutex_);
                    removals_.push_back(report);
                });
            neighbors_ = service_->GenericDeviceDiscovered().Subscribe(
                [this](EventSender, const GenericDiscoveryEventArgs& report)
                {
                    const std::lock_guard lock(mutex_);
                    neighborReports_.push_back(report);
                });
        }
        return *service_;
    }

    std::vector<DiscoveryEventArgs> Announced() const
    {
        const std::lock_guard lock(mutex_);
        return announced_;
    }

    std::vector<DiscoveryEventArgs> Removals() const
    {
        const std::lock_guard lock(mutex_);
        return removals_;
    }

    std::vector<GenericDiscoveryEventArgs> NeighborReports() const
    {
        const std::lock_guard lock(mutex_);
        return neighborReports_;
    }

    Texts Messages(logging::LogLevel level) const { return test::MessagesAt(sink_->Entries(), level); }

    Texts Messages() const
    {
        Texts messages;
        for (const logging::LogEntry& entry : sink_->Entries())
            messages.push_back(entry.Message);
        return messages;
    }

    static std::size_t Subscribers(IDiscoveryAdapter& adapter)
    {
        return adapter.DeviceDiscovered().HandlerCount() + adapter.DeviceRemoved().HandlerCount() +
               adapter.GenericDeviceDiscovered().HandlerCount();
    }

    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::FakeNetworkProvider> network_ = std::make_shared<test::FakeNetworkProvider>();
    std::shared_ptr<test::AdapterTrace> trace_ = std::make_shared<test::AdapterTrace>();
    std::vector<std::shared_ptr<IDiscoveryAdapter>> adapters_;
    std::unique_ptr<DiscoveryService> service_;

    mutable std::mutex mutex_;
    std::vector<DiscoveryEventArgs> announced_;
    std::vector<DiscoveryEventArgs> removals_;
    std::vector<GenericDiscoveryEventArgs> neighborReports_;
    runtime::Subscription discovered_;
    runtime::Subscription removed_;
    runtime::Subscription neighbors_;
};

// ---- lifecycle --------------------------------------------------------------------------------

TEST_F(DiscoveryServiceTest, StartsAndStopsTheAdaptersInTheirOrderWithALineEach)
{
    auto ssdp = Adapter("SSDP");
    auto cidr = Adapter("CIDR");
    auto manual = Adapter("Manual");
    Run(Service().StartAsync({}));
    EXPECT_EQ(trace_->Steps(), (Texts{"start SSDP", "start CIDR", "start Manual"}));
    for (const auto& adapter : {ssdp, cidr, manual})
        EXPECT_EQ(Subscribers(*adapter), 3u) << adapter->ProtocolName();

    Run(Service().StopAsync());
    EXPECT_EQ(trace_->Steps(),
              (Texts{"start SSDP", "start CIDR", "start Manual", "stop SSDP", "stop CIDR", "stop Manual"}));
    for (const auto& adapter : {ssdp, cidr, manual})
        EXPECT_EQ(Subscribers(*adapter), 0u) << adapter->ProtocolName();
    EXPECT_EQ(Messages(logging::LogLevel::Information),
              (Texts{"Starting discovery adapter: SSDP", "Starting discovery adapter: CIDR",
                     "Starting discovery adapter: Manual", "Stopping discovery adapter: SSDP",
                     "Stopping discovery adapter: CIDR", "Stopping discovery adapter: Manual"}));
}

TEST_F(DiscoveryServiceTest, AFailingStartLeavesEveryAdapterSubscribedAndTheLaterOnesUnstarted)
{
    auto ssdp = Adapter("SSDP");
    auto mdns = Adapter("mDNS");
    auto manual = Adapter("Manual");
    mdns->FailStart(true);
    EXPECT_THROW(Run(Service().StartAsync({})), runtime::OrvikError);
    EXPECT_EQ(trace_->Steps(), (Texts{"start SSDP", "start mDNS"}));
    EXPECT_EQ(Messages(), (Texts{"Starting discovery adapter: SSDP", "Starting discovery adapter: mDNS"}));
    for (const auto& adapter : {ssdp, mdns, manual})
        EXPECT_EQ(Subscribers(*adapter), 3u) << adapter->ProtocolName();

    // The next start stops what the failed one left behind, so nothing is subscribed twice.
    mdns->FailStart(false);
    trace_->Clear();
    Run(Service().StartAsync({}));
    EXPECT_EQ(trace_->Steps(), (Texts{"stop SSDP", "stop mDNS", "stop Manual", "start SSDP", "start mDNS",
                                      "start Manual"}));
    for (const auto& adapter : {ssdp, mdns, manual})
        EXPECT_EQ(Subscribers(*adapter), 3u) << adapter->ProtocolName();
}

TEST_F(DiscoveryServiceTest, ASecondStartStopsFirstSoEachAdapterIsSubscribedOnce)
{
    auto ssdp = Adapter("SSDP");
    auto manual = Adapter("Manual");
    Run(Service().StartAsync({}));
    Run(Service().StartAsync({}));
    EXPECT_EQ(trace_->Steps(),
              (Texts{"start SSDP", "start Manual", "stop SSDP", "stop Manual", "start SSDP", "start Manual"}));
    EXPECT_EQ(Subscribers(*ssdp), 3u);
    EXPECT_EQ(Subscribers(*manual), 3u);

    ssdp->Report(test::MakeDevice("00:11:22:33:44:55", "10.0.0.5"));
    EXPECT_EQ(Announced().size(), 1u);
    Run(Service().StopAsync());
    EXPECT_EQ(Subscribers(*ssdp), 0u);
}

TEST_F(DiscoveryServiceTest, AFailingStopEndsTheStopAndKeepsTheRestSubscribed)
{
    auto ssdp = Adapter("SSDP");
    auto mdns = Adapter("mDNS");
    auto manual = Adapter("Manual");
    Run(Service().StartAsync({}));
    mdns->FailStop(true);
    trace_->Clear();
    EXPECT_THROW(Run(Service().StopAsync()), runtime::OrvikError);
    EXPECT_EQ(trace_->Steps(), (Texts{"stop SSDP", "stop mDNS"}));
    EXPECT_EQ(Subscribers(*ssdp), 0u);
    EXPECT_EQ(Subscribers(*mdns), 3u);
    EXPECT_EQ(Subscribers(*manual), 3u);
}

TEST_F(DiscoveryServiceTest, ARestartEmptiesBothRegistriesSilentlyAndAnnouncesAgain)
{
    auto ssdp = Adapter("SSDP");
    Run(Service().StartAsync({}));
    const auto device = test::MakeDevice("00:11:22:33:44:55", "10.0.0.5");
    ssdp->Report(device);
    ssdp->ReportNeighbor(test::MakeNeighbor("10.0.0.9"));
    ASSERT_EQ(Service().Devices().Count(), 1u);
    ASSERT_EQ(Service().Neighbors().Count(), 1u);

    Run(Service().RestartAsync({}));
    EXPECT_EQ(Service().Devices().Count(), 0u);
    EXPECT_EQ(Service().Neighbors().Count(), 0u);
    EXPECT_THAT(Removals(), IsEmpty());

    ssdp->Report(device);
    ssdp->ReportNeighbor(test::MakeNeighbor("10.0.0.9"));
    EXPECT_EQ(Announced().size(), 2u);
    EXPECT_EQ(NeighborReports().size(), 2u);
}

TEST_F(DiscoveryServiceTest, StoppedAdaptersReachNobody)
{
    auto ssdp = Adapter("SSDP");
    Run(Service().StartAsync({}));
    Run(Service().StopAsync());
    ssdp->Report(test::MakeDevice("00:11:22:33:44:55", "10.0.0.5"));
    EXPECT_THAT(Announced(), IsEmpty());
    EXPECT_EQ(Service().Devices().Count(), 0u);
}

// ---- maker devices ----------------------------------------------------------------------------

TEST_F(DiscoveryServiceTest, ANewDeviceIsRegisteredAsTheReportedObjectAndAnnouncedWithTheSameReport)
{
    auto ssdp = Adapter("SSDP");
    network_->SetInterfaces({test::Interface("eth0", "10.0.0.2", "255.255.255.0")});
    Run(Service().StartAsync({}));
    const auto device = test::MakeDevice("00:11:22:33:44:55", "10.0.0.5");
    const DateTimeOffset seen(std::chrono::system_clock::time_point(1'700'000'000s));
    ssdp->Report(device, seen);

    ASSERT_EQ(Announced().size(), 1u);
    EXPECT_EQ(Announced()[0].Device, device);
    EXPECT_EQ(Announced()[0].AdapterName, "SSDP");
    EXPECT_EQ(Announced()[0].Timestamp, seen);
    EXPECT_EQ(Service().Devices().Find("00:11:22:33:44:55"), device);
    EXPECT_EQ(device->NetworkInterfaceName(), "eth0");
    EXPECT_EQ(device->NetworkInterfaceType(), "Wired");
    EXPECT_THAT(Messages(logging::LogLevel::Information),
                testing::Contains("Device discovered: 00:11:22:33:44:55 at 10.0.0.5 via SSDP on eth0 (Wired)"));
}

TEST_F(DiscoveryServiceTest, AKnownDeviceOnlyMovesItsLastSeenTime)
{
    auto ssdp = Adapter("SSDP");
    Run(Service().StartAsync({}));
    const auto first = test::MakeDevice("00:11:22:33:44:55", "10.0.0.5", "KR-726");
    ssdp->Report(first);
    const DateTimeOffset later(std::chrono::system_clock::time_point(1'800'000'000s));
    ssdp->Report(test::MakeDevice("00:11:22:33:44:55", "10.0.0.77", "TL-226"), later);

    EXPECT_EQ(Announced().size(), 1u);
    EXPECT_EQ(Service().Devices().Find("00:11:22:33:44:55"), first);
    EXPECT_EQ(first->IPAddress(), boost::asio::ip::make_address("10.0.0.5"));
    EXPECT_EQ(first->ModelNumber(), "KR-726");
    EXPECT_EQ(first->LastSeen(), later);
    EXPECT_THAT(Messages(logging::LogLevel::Debug),
                testing::Contains("Duplicate device 00:11:22:33:44:55 from SSDP \u2014 deduplicated"));
}

TEST_F(DiscoveryServiceTest, MacTextsDifferingInCaseAreOneEntryKeptUnderTheFirstSpelling)
{
    auto ssdp = Adapter("SSDP");
    Run(Service().StartAsync({}));
    const auto first = test::MakeDevice("aa:bb:cc:00:11:22", "10.0.0.5");
    ssdp->Report(first);
    ssdp->Report(test::MakeDevice("AA:BB:CC:00:11:22", "10.0.0.6"));
    EXPECT_EQ(Announced().size(), 1u);
    EXPECT_EQ(Service().Devices().Keys(), Texts{"aa:bb:cc:00:11:22"});
    EXPECT_EQ(Service().Devices().Find("Aa:Bb:cC:00:11:22"), first);
}

TEST_F(DiscoveryServiceTest, ADeviceWithoutMacIsIgnoredWithADebugLine)
{
    auto mdns = Adapter("mDNS");
    Run(Service().StartAsync({}));
    mdns->Report(test::MakeDevice(std::string(), "10.0.0.5"));
    mdns->Report(test::MakeDevice(std::nullopt, "10.0.0.6"));
    EXPECT_THAT(Announced(), IsEmpty());
    EXPECT_EQ(Service().Devices().Count(), 0u);
    EXPECT_EQ(Messages(logging::LogLevel::Debug),
              (Texts{"Ignoring discovered device with no MAC address from mDNS",
                     "Ignoring discovered device with no MAC address from mDNS"}));
}

TEST_F(DiscoveryServiceTest, ARemovalOfARegisteredDeviceIsAnnouncedWithTheAdaptersReport)
{
    auto ssdp = Adapter("SSDP");
    Run(Service().StartAsync({}));
    ssdp->ReportRemoved(test::MakeDevice("00:11:22:33:44:55"));
    EXPECT_THAT(Removals(), IsEmpty());
    EXPECT_THAT(Messages(logging::LogLevel::Information), testing::Not(testing::Contains(testing::HasSubstr("removed"))));

    ssdp->Report(test::MakeDevice("00:11:22:33:44:55", "10.0.0.5"));
    const auto byebye = test::MakeDevice("00:11:22:33:44:55", "10.0.0.5");
    ssdp->ReportRemoved(byebye);
    ASSERT_EQ(Removals().size(), 1u);
    EXPECT_EQ(Removals()[0].Device, byebye);
    EXPECT_EQ(Service().Devices().Count(), 0u);
    EXPECT_THAT(Messages(logging::LogLevel::Information),
                testing::Contains("Device removed: 00:11:22:33:44:55 via SSDP"));
}

// Reports of one MAC from many threads at once: exactly one registers and announces.
TEST_F(DiscoveryServiceTest, OneMacFromEightThreadsAtOnceGivesOneAnnouncement)
{
    auto ssdp = Adapter("SSDP");
    Run(Service().StartAsync({}));
    constexpr int Threads = 8;
    std::barrier start(Threads);
    std::vector<std::shared_ptr<records::QuorvexDevice>> reported;
    for (int i = 0; i < Threads; ++i)
        reported.push_back(test::MakeDevice("00:11:22:33:44:55", "10.0.0." + std::to_string(10 + i)));
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < Threads; ++i)
        {
            threads.emplace_back(
                [&, i]
                {
                    start.arrive_and_wait();
                    ssdp->Report(reported[static_cast<std::size_t>(i)]);
                });
        }
    }
    ASSERT_EQ(Announced().size(), 1u);
    EXPECT_EQ(Service().Devices().Find("00:11:22:33:44:55"), Announced()[0].Device);
    EXPECT_EQ(Service().Devices().Count(), 1u);
}

// ---- the interface of a new device ------------------------------------------------------------

TEST_F(DiscoveryServiceTest, WithoutAMatchingInterfaceTheOutboundAddressPicksIt)
{
    auto ssdp = Adapter("SSDP");
    network_->SetInterfaces({test::Interface("eth0", "10.0.0.2", "255.255.255.0"),
                             test::Interface("wlan0", "192.168.7.3", "255.255.255.0",
                                             access::NetworkInterfaceType::Wireless80211)});
    network_->SetOutbound(boost::asio::ip::make_address("192.168.7.3"));
    Run(Service().StartAsync({}));
    const auto device = test::MakeDevice("00:11:22:33:44:55", "172.16.0.9");
    ssdp->Report(device);
    EXPECT_EQ(device->NetworkInterfaceName(), "wlan0");
    EXPECT_EQ(device->NetworkInterfaceType(), "WiFi");
}

TEST_F(DiscoveryServiceTest, WithNoInterfaceFoundTheLineSaysUnknownTwice)
{
    auto ssdp = Adapter("SSDP");
    Run(Service().StartAsync({}));
    const auto device = test::MakeDevice("00:11:22:33:44:55", "172.16.0.9");
    ssdp->Report(device);
    EXPECT_EQ(Announced().size(), 1u);
    EXPECT_EQ(device->NetworkInterfaceName(), std::nullopt);
    EXPECT_EQ(device->NetworkInterfaceType(), std::nullopt);
    EXPECT_THAT(Messages(logging::LogLevel::Information),
                testing::Contains("Device discovered: 00:11:22:33:44:55 at 172.16.0.9 via SSDP on unknown (unknown)"));
}

// A registered device is announced even when the interfaces cannot be listed.
TEST_F(DiscoveryServiceTest, AFailingInterfaceListStillAnnouncesTheDevice)
{
    auto ssdp = Adapter("SSDP");
    network_->FailInterfaceList(true);
    Run(Service().StartAsync({}));
    const auto device = test::MakeDevice("00:11:22:33:44:55", "10.0.0.5");
    EXPECT_NO_THROW(ssdp->Report(device));
    ASSERT_EQ(Announced().size(), 1u);
    EXPECT_EQ(device->NetworkInterfaceName(), std::nullopt);
    EXPECT_EQ(device->NetworkInterfaceType(), std::nullopt);
    EXPECT_THAT(Messages(logging::LogLevel::Debug),
                testing::Contains("Could not resolve the network interface of 00:11:22:33:44:55 at 10.0.0.5"));
    EXPECT_THAT(Messages(logging::LogLevel::Information),
                testing::Contains("Device discovered: 00:11:22:33:44:55 at 10.0.0.5 via SSDP on unknown (unknown)"));
}

// ---- promoted and manual adds -----------------------------------------------------------------

TEST_F(DiscoveryServiceTest, APromotedDeviceIsAnnouncedUnderItsTagOnceThenOnlyRefreshed)
{
    Adapter("SSDP");
    const auto device = test::MakeDevice("00:11:22:33:44:55", "10.0.0.5");
    EXPECT_TRUE(Service().AddPromotedDevice(device, DiscoveryService::GhostPromoterSource));
    ASSERT_EQ(Announced().size(), 1u);
    EXPECT_EQ(Announced()[0].AdapterName, "GhostPromoter");

    const DateTimeOffset before = device->LastSeen();
    EXPECT_FALSE(Service().AddPromotedDevice(test::MakeDevice("00:11:22:33:44:55"), "GhostPromoter"));
    EXPECT_EQ(Announced().size(), 1u);
    EXPECT_GT(device->LastSeen(), before);

    EXPECT_FALSE(Service().AddPromotedDevice(test::MakeDevice(std::nullopt), "GhostPromoter"));
    EXPECT_THROW(Service().AddPromotedDevice(nullptr, "GhostPromoter"), runtime::ArgumentError);
    EXPECT_THROW(Service().AddPromotedDevice(device, ""), runtime::ArgumentError);
}

TEST_F(DiscoveryServiceTest, WithoutAManualAdapterAnAddWarnsOnceAndProbesNothing)
{
    Adapter("SSDP");
    // An adapter named "Manual" that is not the manual entry adapter does not count either.
    Adapter("manual");
    EXPECT_EQ(Run(Service().AddDeviceManuallyAsync(boost::asio::ip::make_address("127.0.0.9"), {})), nullptr);
    EXPECT_EQ(Messages(logging::LogLevel::Warning),
              Texts{"No ManualEntryAdapter registered; cannot add device manually"});
    EXPECT_THAT(trace_->Steps(), IsEmpty());
}

// ---- neighbours -------------------------------------------------------------------------------

TEST_F(DiscoveryServiceTest, ANewNeighbourIsTrackedAndAnnouncedALaterReportMergesSilently)
{
    auto mdns = Adapter("mDNS");
    auto ws = Adapter("WS-Discovery");
    Run(Service().StartAsync({}));
    const auto first = test::MakeNeighbor("10.0.0.9");
    first->SetFriendlyName("Printer");
    first->MergeSource(records::DiscoverySource{"mDNS", DateTimeOffset::UtcNow(), DateTimeOffset::UtcNow()});
    mdns->ReportNeighbor(first);

    const auto second = test::MakeNeighbor("10.0.0.9");
    second->SetFriendlyName("Other name");
    second->SetManufacturer("Acme");
    second->AddService("_ipp._tcp");
    second->MergeSource(records::DiscoverySource{"WS-Discovery", DateTimeOffset::UtcNow(), DateTimeOffset::UtcNow()});
    const DateTimeOffset later(std::chrono::system_clock::time_point(1'800'000'000s));
    ws->ReportNeighbor(second, later);

    ASSERT_EQ(NeighborReports().size(), 1u);
    EXPECT_EQ(NeighborReports()[0].Device, first);
    EXPECT_EQ(Service().Neighbors().Values(), (std::vector<std::shared_ptr<records::NeighborDevice>>{first}));
    EXPECT_EQ(first->FriendlyName(), "Printer");
    EXPECT_EQ(first->Manufacturer(), "Acme");
    EXPECT_EQ(first->LastSeen(), later);
    EXPECT_EQ(first->GetServices(), Texts{"_ipp._tcp"});
    ASSERT_EQ(first->GetDiscoverySources().size(), 2u);
    EXPECT_EQ(first->GetDiscoverySources()[1].ProtocolName, "WS-Discovery");
    EXPECT_EQ(Messages(logging::LogLevel::Debug), Texts{"Generic device discovered: ip:10.0.0.9 (unknown) via mDNS"});
}

// The registry of neighbours is bounded; a flood of new ids is reported once per episode and
// merges into known neighbours go on.
TEST_F(DiscoveryServiceTest, AFullNeighbourRegistryDropsNewIdsWithOneWarningAndKeepsMerging)
{
    // As wired (no bound given), a /16: the largest range one scan takes.
    EXPECT_EQ(DiscoveryService({}, loggers_, network_).Neighbors().Capacity(), 65'536u);

    auto scan = Adapter("CIDR");
    Service(3);
    Run(Service().StartAsync({}));
    for (int i = 1; i <= 6; ++i)
        scan->ReportNeighbor(test::MakeNeighbor("10.0.0." + std::to_string(i)));
    EXPECT_EQ(Service().Neighbors().Keys(), (Texts{"ip:10.0.0.1", "ip:10.0.0.2", "ip:10.0.0.3"}));
    EXPECT_EQ(NeighborReports().size(), 3u);
    EXPECT_EQ(Messages(logging::LogLevel::Warning),
              Texts{"Neighbour registry is full (3 devices); newly seen neighbours are dropped until entries leave"});

    const auto again = test::MakeNeighbor("10.0.0.2");
    again->SetModel("X-1");
    scan->ReportNeighbor(again);
    EXPECT_EQ(Service().Neighbors().Find("ip:10.0.0.2")->Model(), "X-1");

    // Room again after a restart: the next flood is a new episode.
    Run(Service().RestartAsync({}));
    for (int i = 1; i <= 5; ++i)
        scan->ReportNeighbor(test::MakeNeighbor("10.0.1." + std::to_string(i)));
    EXPECT_EQ(Messages(logging::LogLevel::Warning).size(), 2u);
}

} // namespace
} // namespace orvik::discovery
