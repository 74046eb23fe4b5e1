// Ghost promotion racing other registrations of the same device, without sockets (the pages come
// from a fake network), so that the ThreadSanitizer build runs it: whoever registers first wins,
// and the device is announced exactly once.
#include "discovery/GhostPromoter.h"

#include "access/cache/TemplateRepository.h"
#include "access/comms/XmlEndpointClient.h"
#include "discovery/DiscoveryService.h"
#include "records/templates/TemplateCacheEntry.h"
#include "support/DiscoveryFakes.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using namespace std::chrono_literals;

constexpr std::string_view Mac = "02:51:7F:0A:63:01";
constexpr std::string_view Address = "127.10.99.1";

class GhostRaceTest : public test::RuntimeTest
{
protected:
    GhostRaceTest()
    {
        network_->SetPage("http://" + std::string(Address) + ":80/description.xml",
                          "<root><device><serialNumber>" + std::string(Mac) +
                              "</serialNumber><modelNumber>KR-726</modelNumber></device></root>");
        const auto identity = std::make_shared<const records::DeviceIdentitySection>(
            records::DeviceIdentitySection{.Mac = std::string(Mac), .Ip = std::string(Address)});
        repository_->SaveEntry(records::TemplateCacheEntry{
            std::string(Mac),
            std::make_shared<const records::DeviceTemplate>(records::DeviceTemplate{.Identity = identity}),
            DateTimeOffset::UtcNow()});
        GhostPromoterTimings timings;
        timings.InitialDelay = 0ms;
        timings.Spacing = 0ms;
        promoter_ = std::make_shared<GhostPromoter>(
            repository_, discovery_, std::make_shared<access::XmlEndpointClient>(network_, logging::LoggerFactory::Null()),
            logging::LoggerFactory::Null(), timings);
        announced_ = discovery_->DeviceDiscovered().Subscribe([this](EventSender, const DiscoveryEventArgs&) { ++events_; });
    }

    test::TempDir cache_;
    std::shared_ptr<access::TemplateRepository> repository_ =
        std::make_shared<access::TemplateRepository>(logging::LoggerFactory::Null(), cache_.Path().string());
    std::shared_ptr<test::FakeNetworkProvider> network_ = std::make_shared<test::FakeNetworkProvider>();
    std::shared_ptr<test::AdapterTrace> trace_ = std::make_shared<test::AdapterTrace>();
    std::shared_ptr<test::FakeAdapter> ssdp_ = std::make_shared<test::FakeAdapter>("SSDP", trace_);
    std::shared_ptr<DiscoveryService> discovery_ = std::make_shared<DiscoveryService>(
        std::vector<std::shared_ptr<IDiscoveryAdapter>>{ssdp_}, logging::LoggerFactory::Null(), network_);
    std::shared_ptr<GhostPromoter> promoter_;
    std::atomic<int> events_{0};
    runtime::Subscription announced_;
};

TEST_F(GhostRaceTest, TwoPassesAndAnAdapterRacingForOneDeviceAnnounceItOnce)
{
    Run(discovery_->StartAsync({}));
    for (int round = 0; round < 20; ++round)
    {
        discovery_->Devices().Clear();
        events_ = 0;
        auto first = boost::asio::co_spawn(runtime_.Executor(), promoter_->RunOnceAsync({}), boost::asio::use_future);
        auto second = boost::asio::co_spawn(runtime_.Executor(), promoter_->RunOnceAsync({}), boost::asio::use_future);
        std::thread adapter([&] { ssdp_->Report(test::MakeDevice(std::string(Mac), std::string(Address))); });
        adapter.join();
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "round " << round;
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "round " << round;
        first.get();
        second.get();
        EXPECT_EQ(events_.load(), 1) << "round " << round;
        EXPECT_EQ(discovery_->Devices().Count(), 1u) << "round " << round;
    }
}

} // namespace
} // namespace orvik::discovery
