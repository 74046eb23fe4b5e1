// DeviceManager over a discovery service with reporting adapters: the events come back with the
// manager as sender and the very report, the lifecycle lines, failures reaching the caller.
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "service/logging/Logger.h"
#include "support/CapturingLogSink.h"
#include "support/DiscoveryFakes.h"
#include "support/RuntimeTest.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using Texts = std::vector<std::string>;

class DeviceManagerTest : public test::RuntimeTest
{
protected:
    DeviceManagerTest() { loggers_.SetSink(sink_); }

    Texts Messages(logging::LogLevel level) const { return test::MessagesAt(sink_->Entries(), level); }

    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::AdapterTrace> trace_ = std::make_shared<test::AdapterTrace>();
    std::shared_ptr<test::FakeAdapter> ssdp_ = std::make_shared<test::FakeAdapter>("SSDP", trace_);
    std::shared_ptr<DiscoveryService> discovery_ = std::make_shared<DiscoveryService>(
        std::vector<std::shared_ptr<IDiscoveryAdapter>>{ssdp_}, loggers_, std::make_shared<test::FakeNetworkProvider>());
    DeviceManager manager_{discovery_, loggers_};
};

TEST_F(DeviceManagerTest, DeviceAndNeighbourEventsComeBackWithTheManagerAsSenderAndTheSameReport)
{
    std::vector<std::pair<EventSender, const void*>> seen;
    auto onDevice = [&](EventSender sender, const DiscoveryEventArgs& report) { seen.emplace_back(sender, &report); };
    auto discovered = manager_.DeviceDiscovered().Subscribe(onDevice);
    auto removed = manager_.DeviceRemoved().Subscribe(onDevice);
    auto neighbors = manager_.GenericDeviceDiscovered().Subscribe(
        [&](EventSender sender, const GenericDiscoveryEventArgs& report) { seen.emplace_back(sender, &report); });
    std::vector<const void*> raised;
    auto atSource = discovery_->DeviceDiscovered().Subscribe(
        [&](EventSender, const DiscoveryEventArgs& report) { raised.push_back(&report); });
    auto removedAtSource = discovery_->DeviceRemoved().Subscribe(
        [&](EventSender, const DiscoveryEventArgs& report) { raised.push_back(&report); });
    auto neighborAtSource = discovery_->GenericDeviceDiscovered().Subscribe(
        [&](EventSender, const GenericDiscoveryEventArgs& report) { raised.push_back(&report); });

    Run(manager_.StartDiscoveryAsync({}));
    ssdp_->Report(test::MakeDevice("00:11:22:33:44:55", "10.0.0.5"));
    ssdp_->ReportRemoved(test::MakeDevice("00:11:22:33:44:55"));
    ssdp_->ReportNeighbor(test::MakeNeighbor("10.0.0.9"));

    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(raised.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i)
    {
        EXPECT_EQ(seen[i].first, &manager_) << i;
        // The manager's handlers run inside the discovery service's raise, so the report object
        // each saw is the one the discovery service raised.
        EXPECT_EQ(seen[i].second, raised[i]) << i;
    }
}

TEST_F(DeviceManagerTest, ReRaisingWithoutHandlersDoesNothing)
{
    Run(manager_.StartDiscoveryAsync({}));
    EXPECT_NO_THROW(ssdp_->Report(test::MakeDevice("00:11:22:33:44:55", "10.0.0.5")));
    EXPECT_EQ(discovery_->Devices().Count(), 1u);
}

TEST_F(DeviceManagerTest, AHandlerOfTheNeighbourEventCanBeRemoved)
{
    int calls = 0;
    auto subscription = manager_.GenericDeviceDiscovered().Subscribe(
        [&](EventSender, const GenericDiscoveryEventArgs&) { ++calls; });
    Run(manager_.StartDiscoveryAsync({}));
    ssdp_->ReportNeighbor(test::MakeNeighbor("10.0.0.9"));
    subscription.Unsubscribe();
    ssdp_->ReportNeighbor(test::MakeNeighbor("10.0.0.10"));
    EXPECT_EQ(calls, 1);
}

TEST_F(DeviceManagerTest, LifecycleLinesAndAStopOnAFreshManager)
{
    Run(manager_.StopDiscoveryAsync());
    EXPECT_EQ(trace_->Steps(), Texts{"stop SSDP"});
    Run(manager_.StartDiscoveryAsync({}));
    Run(manager_.RestartDiscoveryAsync({}));
    EXPECT_EQ(trace_->Steps(), (Texts{"stop SSDP", "start SSDP", "stop SSDP", "start SSDP"}));
    EXPECT_EQ(Messages(logging::LogLevel::Information),
              (Texts{"Stopping device discovery", "Stopping discovery adapter: SSDP", "Starting device discovery",
                     "Starting discovery adapter: SSDP", "Restarting device discovery",
                     "Stopping discovery adapter: SSDP", "Starting discovery adapter: SSDP"}));
}

TEST_F(DeviceManagerTest, AFailingStartReachesTheCaller)
{
    ssdp_->FailStart(true);
    EXPECT_THROW(Run(manager_.StartDiscoveryAsync({})), runtime::OrvikError);
}

TEST_F(DeviceManagerTest, AnAddWhereNothingAnswersLogsTheAddressAndGivesNone)
{
    // No manual entry adapter here: the discovery service answers none at once.
    EXPECT_EQ(Run(manager_.AddDeviceAsync(boost::asio::ip::make_address("127.0.0.9"), {})), nullptr);
    EXPECT_EQ(Messages(logging::LogLevel::Information), Texts{"Manually adding device at 127.0.0.9"});
}

} // namespace
} // namespace orvik::discovery
