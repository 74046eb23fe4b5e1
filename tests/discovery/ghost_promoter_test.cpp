// The ghost promoter over a real template cache in a temporary directory and simulated devices
// on 127.x addresses: which cached devices are probed, on which ports and in which order, what is
// promoted and what is refused, pacing and the bound on probes in flight, cancellation, stray
// cache files, and a promotion racing a registration.
#include "discovery/GhostPromoter.h"

#include "access/cache/TemplateRepository.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/Url.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "records/templates/TemplateCacheEntry.h"
#include "service/runtime/Errors.h"
#include "sim/DeviceProfile.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"
#include "support/CapturingLogSink.h"
#include "support/DiscoveryFakes.h"
#include "support/RecordingNetworkProvider.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "support/TestNames.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;

// "127.10.1.5:80" for every description request, in order.
Texts DescriptionRequests(const test::RecordingNetworkProvider& network)
{
    Texts requests;
    for (const std::string& text : network.Urls())
    {
        const auto url = access::url::TryParseHttpUrl(text);
        EXPECT_TRUE(url && url->path() == "/description.xml") << text;
        if (url)
            requests.push_back(std::string(url->host()) + ":" + std::to_string(url->has_port() ? url->port_number() : 80));
    }
    return requests;
}

class GhostPromoterTest : public test::RuntimeTest
{
protected:
    GhostPromoterTest()
    {
        loggers_.SetSink(sink_);
        timings_.InitialDelay = 10ms;
        timings_.Spacing = 5ms;
        timings_.UtcNow = [] { return PromotedAt(); };
        discovered_ = discovery_->DeviceDiscovered().Subscribe(
            [this](EventSender, const DiscoveryEventArgs& report)
            {
                const std::lock_guard lock(mutex_);
                reports_.push_back(report);
            });
    }

    static DateTimeOffset PromotedAt() { return DateTimeOffset(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))); }

    std::shared_ptr<GhostPromoter> MakePromoter(std::chrono::milliseconds requestTimeout = 300ms)
    {
        auto xml = std::make_shared<access::XmlEndpointClient>(network_, loggers_, requestTimeout);
        return std::make_shared<GhostPromoter>(repository_, discovery_, xml, loggers_, timings_);
    }

    // A cache entry as the baseline keeper writes it.
    void Cache(const std::string& mac, std::optional<std::string> identityIp, std::optional<std::int32_t> webPort = {},
               std::optional<std::string> staticIp = {})
    {
        std::shared_ptr<const records::DeviceIdentitySection> identity;
        if (identityIp)
            identity = std::make_shared<const records::DeviceIdentitySection>(
                records::DeviceIdentitySection{.Mac = mac, .Ip = identityIp});
        const auto network = std::make_shared<const records::NetworkTemplateSection>(
            records::NetworkTemplateSection{.StaticIp = staticIp, .WebPort = webPort});
        const auto deviceTemplate =
            std::make_shared<const records::DeviceTemplate>(records::DeviceTemplate{.Identity = identity, .Network = network});
        repository_->SaveEntry(records::TemplateCacheEntry{mac, deviceTemplate, DateTimeOffset::UtcNow()});
    }

    // A simulated device at its own address answering on the ports; its MAC is its address's.
    sim::SimulatedDevice& Device(std::vector<std::uint16_t> ports, std::optional<std::string> mac = {})
    {
        sim::DeviceOptions options("kr-726", std::move(ports));
        options.MacAddress = std::move(mac);
        return simulator_.Add(options);
    }

    static std::string MacOf(const sim::SimulatedDevice& device) { return sim::MacForAddress(device.Address()); }

    std::vector<DiscoveryEventArgs> Reports() const
    {
        const std::lock_guard lock(mutex_);
        return reports_;
    }

    std::vector<logging::LogEntry> EntriesNamed(std::string_view name) const
    {
        std::vector<logging::LogEntry> found;
        for (auto& entry : sink_->Entries())
            if (entry.EventName == name)
                found.push_back(entry);
        return found;
    }

    sim::DeviceSimulator simulator_;
    test::TempDir cache_;
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<access::TemplateRepository> repository_ =
        std::make_shared<access::TemplateRepository>(loggers_, cache_.Path().string());
    std::shared_ptr<test::RecordingNetworkProvider> network_ = std::make_shared<test::RecordingNetworkProvider>();
    std::shared_ptr<test::AdapterTrace> trace_ = std::make_shared<test::AdapterTrace>();
    std::shared_ptr<test::FakeAdapter> ssdp_ = std::make_shared<test::FakeAdapter>("SSDP", trace_);
    std::shared_ptr<DiscoveryService> discovery_ = std::make_shared<DiscoveryService>(
        std::vector<std::shared_ptr<IDiscoveryAdapter>>{ssdp_}, loggers_, std::make_shared<test::FakeNetworkProvider>());
    GhostPromoterTimings timings_;
    runtime::Subscription discovered_;
    mutable std::mutex mutex_;
    std::vector<DiscoveryEventArgs> reports_;
};

// ---- port orders ---------------------------------------------------------------------------------

struct PortOrderCase
{
    std::string name;
    std::optional<std::int32_t> cached;
    std::vector<std::int32_t> expected;
};

class GhostPortOrder : public testing::TestWithParam<PortOrderCase>
{
};

TEST_P(GhostPortOrder, TriesTheCachedPortFirstAndNoPortTwice)
{
    EXPECT_EQ(GhostPromoter::PortOrder(GetParam().cached), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, GhostPortOrder,
    testing::Values(PortOrderCase{"No cached port", std::nullopt, {80, 5001, 9000}},
                    PortOrderCase{"Cached 9000", 9000, {9000, 80, 5001}},
                    PortOrderCase{"Cached 8080", 8080, {8080, 80, 5001, 9000}},
                    PortOrderCase{"Cached 80", 80, {80, 5001, 9000}}),
    test::NameMember());

TEST(GhostMacText, LogFormsAndCanonicalForms)
{
    EXPECT_EQ(GhostPromoter::FormatMacForLog(std::nullopt), "(none)");
    EXPECT_EQ(GhostPromoter::FormatMacForLog(""), "(none)");
    EXPECT_EQ(GhostPromoter::FormatMacForLog("02-51-7f-0a-01-05"), "02:51:7F:0A:01:05");
    EXPECT_EQ(GhostPromoter::FormatMacForLog("not a mac"), "not a mac");
    EXPECT_EQ(GhostPromoter::TryCanonicaliseMac("02:51:7f:0a:01:05"), "02-51-7F-0A-01-05");
    EXPECT_EQ(GhostPromoter::TryCanonicaliseMac(" "), std::nullopt);
}

// ---- probing and promoting -------------------------------------------------------------------------

TEST_F(GhostPromoterTest, ACachedDeviceAnsweringWithItsMacIsPromotedOnThePortThatServedIt)
{
    sim::SimulatedDevice& device = Device({5001});
    Cache(MacOf(device), device.AddressText());
    Run(MakePromoter()->RunOnceAsync({}));

    EXPECT_EQ(DescriptionRequests(*network_),
              (Texts{device.AddressText() + ":80", device.AddressText() + ":5001"}));
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].AdapterName, "GhostPromoter");
    const records::QuorvexDeviceSnapshot promoted = reports[0].Device->Snapshot();
    EXPECT_EQ(promoted.ConfigPort, 5001);
    EXPECT_EQ(promoted.DeviceState, records::DeviceState::Online);
    EXPECT_EQ(promoted.MacAddress, MacOf(device));
    EXPECT_EQ(promoted.LastSeen, PromotedAt());
    EXPECT_EQ(promoted.FirstAdded, PromotedAt());
    EXPECT_EQ(promoted.LineInfo, nullptr) << "nothing but the description is read, also for a KR";
    EXPECT_EQ(device.Requests().Targets(), Texts{"/description.xml"});
    EXPECT_EQ(discovery_->Devices().Find(MacOf(device)), reports[0].Device);

    const auto promotedLines = EntriesNamed("LogPromoted");
    ASSERT_EQ(promotedLines.size(), 1u);
    EXPECT_EQ(promotedLines[0].Message, "GhostPromoter: promoted cached device " + MacOf(device) + " (" +
                                            device.AddressText() + ") via HTTP probe \u2014 SSDP path was unavailable");
}

struct MismatchCase
{
    std::string name;
    // The MAC the device at the cached address answers with; "" for none at all.
    std::string answered;
    std::string probedInLog;
};

class GhostMacMismatch : public GhostPromoterTest, public testing::WithParamInterface<MismatchCase>
{
};

TEST_P(GhostMacMismatch, IsWarnedWithBothMacsInPlaceAndNeitherPromotedNorProbedFurther)
{
    sim::SimulatedDevice& device = Device({80}, GetParam().answered.empty() ? std::nullopt
                                                                              : std::optional(GetParam().answered));
    if (GetParam().answered.empty())
        device.Model().Update([](sim::DeviceState& state) { state.Settings.Set("macaddr", ""); });
    Cache("02:00:00:00:00:01", device.AddressText());
    Run(MakePromoter()->RunOnceAsync({}));

    EXPECT_EQ(DescriptionRequests(*network_), Texts{device.AddressText() + ":80"}) << "the first answer decides";
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(discovery_->Devices().Count(), 0u);
    const auto warnings = EntriesNamed("LogMacMismatch");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].Level, logging::LogLevel::Warning);
    EXPECT_EQ(warnings[0].Message, "GhostPromoter: cached IP " + device.AddressText() + " responded with MAC " +
                                       GetParam().probedInLog +
                                       ", expected 02:00:00:00:00:01 \u2014 DHCP churn or address reassignment; skipping");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, GhostMacMismatch,
    testing::Values(MismatchCase{"Another device at the address", "02:AA:BB:CC:DD:EE", "02:AA:BB:CC:DD:EE"},
                    MismatchCase{"A description without a MAC", "", "(none)"}),
    test::NameMember());

TEST_F(GhostPromoterTest, OnlyUnregisteredEntriesWithAUsableAddressAreProbedAtTheAddressTheyRecord)
{
    const auto registeredColon = sim::NextLoopbackAddress();
    const auto registeredDash = sim::NextLoopbackAddress();
    const auto staticOnly = sim::NextLoopbackAddress();
    const auto emptyIdentity = sim::NextLoopbackAddress();
    const auto cachedPort = sim::NextLoopbackAddress();
    // Registered under ':' in lower case and under '-': both match the cached MAC.
    Cache("02:00:00:00:00:AA", registeredColon.to_string());
    discovery_->AddPromotedDevice(test::MakeDevice("02:00:00:00:00:aa"), "SSDP");
    Cache("02:00:00:00:00:11", registeredDash.to_string());
    discovery_->AddPromotedDevice(test::MakeDevice("02-00-00-00-00-11"), "SSDP");
    Cache("02:00:00:00:00:12", std::nullopt, std::nullopt, staticOnly.to_string());
    Cache("02:00:00:00:00:13", "", std::nullopt, emptyIdentity.to_string());
    Cache("02:00:00:00:00:14", cachedPort.to_string(), 9000);
    Cache("02:00:00:00:00:15", "not an address");
    repository_->SaveEntry(records::TemplateCacheEntry{"02:00:00:00:00:16", nullptr, DateTimeOffset::UtcNow()});

    Run(MakePromoter(100ms)->RunOnceAsync({}));
    Texts requests = DescriptionRequests(*network_);
    std::sort(requests.begin(), requests.end());
    Texts expected{staticOnly.to_string() + ":80",   staticOnly.to_string() + ":5001",
                   staticOnly.to_string() + ":9000", cachedPort.to_string() + ":9000",
                   cachedPort.to_string() + ":80",   cachedPort.to_string() + ":5001"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requests, expected);
    EXPECT_TRUE(EntriesNamed("LogMacMismatch").empty());
}

TEST_F(GhostPromoterTest, AnEmptyCacheLogsNoCandidatesAfterTheInitialDelay)
{
    timings_.InitialDelay = 100ms;
    const auto started = Clock::now();
    Run(MakePromoter()->RunOnceAsync({}));
    EXPECT_GE(Clock::now() - started, 100ms);
    const auto lines = EntriesNamed("LogNoCandidates");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Level, logging::LogLevel::Debug);
}

TEST_F(GhostPromoterTest, AnAlreadyCancelledTokenEndsThePassAtOnceWithoutALog)
{
    sim::SimulatedDevice& device = Device({80});
    Cache(MacOf(device), device.AddressText());
    runtime::CancellationSource source;
    source.Cancel();
    timings_.InitialDelay = 5s;
    const auto started = Clock::now();
    EXPECT_NO_THROW(Run(MakePromoter()->RunOnceAsync(source.Token())));
    EXPECT_LT(Clock::now() - started, 1s);
    for (const auto& entry : sink_->Entries())
        EXPECT_NE(entry.Category, "Quorvex.Orvik.Discovery") << entry.Message;
    EXPECT_EQ(device.Requests().Count(), 0u);
}

// ---- stray cache files --------------------------------------------------------------------------------

TEST_F(GhostPromoterTest, AStrayFileOrAnEntryWithoutAValidMacIsSkippedAndThePassGoesOn)
{
    sim::SimulatedDevice& device = Device({80});
    Cache(MacOf(device), device.AddressText());
    std::ofstream(cache_.Path() / "notes.json") << "{}";
    // An entry whose stored MAC is no MAC, and one without a MAC at all, under valid names.
    for (const auto& [name, mac] : {std::pair<std::string, std::string>{"02-00-00-00-00-21", R"("bogus")"},
                                    std::pair<std::string, std::string>{"02-00-00-00-00-22", "null"}})
    {
        Cache(name, "127.0.0.1");
        std::ifstream in(cache_.Path() / (name + ".json"));
        std::stringstream text;
        text << in.rdbuf();
        std::string json = text.str();
        const std::string stored = "\"" + name + "\"";
        const auto at = json.find(stored);
        ASSERT_NE(at, std::string::npos) << json;
        json.replace(at, stored.size(), mac);
        in.close();
        std::ofstream(cache_.Path() / (name + ".json"), std::ios::trunc) << json;
    }

    EXPECT_NO_THROW(Run(MakePromoter()->RunOnceAsync({})));
    ASSERT_EQ(Reports().size(), 1u) << "the valid entry is still promoted";
    Texts skipped;
    for (const auto& entry : sink_->Entries())
    {
        if (entry.Message.starts_with("GhostPromoter: skipping cache entry"))
        {
            EXPECT_EQ(entry.Level, logging::LogLevel::Debug);
            EXPECT_EQ(entry.EventId, 0);
            skipped.push_back(entry.Message);
        }
    }
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (Texts{"GhostPromoter: skipping cache entry 02-00-00-00-00-21 \u2014 no valid MAC",
                              "GhostPromoter: skipping cache entry 02-00-00-00-00-22 \u2014 no valid MAC"}));
}

// ---- pacing and cancellation -----------------------------------------------------------------------------

TEST_F(GhostPromoterTest, AtMostEightProbesRunAtOnceAndStartsAreSpacedApart)
{
    timings_.Spacing = 50ms;
    std::vector<sim::SimulatedDevice*> silent;
    for (int i = 0; i < 12; ++i)
    {
        silent.push_back(&Device({80}));
        silent.back()->Faults().Set("/description.xml", sim::faults::NeverAnswer());
        Cache(MacOf(*silent.back()), silent.back()->AddressText(), 80);
    }
    const auto started = Clock::now();
    // Each probe waits out its request on 80 (5001 and 9000 refuse at once): long enough for
    // eight starts to overlap.
    Run(MakePromoter(700ms)->RunOnceAsync({}));
    EXPECT_GE(Clock::now() - started, 10ms + 12 * 50ms);
    EXPECT_EQ(simulator_.InFlight().Peak(), 8u);

    std::vector<Clock::time_point> starts;
    for (auto* device : silent)
    {
        ASSERT_EQ(device->Requests().Count(), 1u);
        starts.push_back(device->Requests().All()[0].ReceivedAt);
    }
    // The requests reach the devices with the HTTP client's own jitter, so the spacing shows over
    // the whole run rather than between two neighbours.
    std::sort(starts.begin(), starts.end());
    EXPECT_GE(starts.back() - starts.front(), 11 * 50ms - 40ms);
    EXPECT_TRUE(Reports().empty());
}

TEST_F(GhostPromoterTest, ACancelWhileWaitingForASlotEndsThePassByCancellationAndTheProbesEndByThemselves)
{
    for (int i = 0; i < 10; ++i)
    {
        auto& device = Device({80});
        device.Faults().Set("/description.xml", sim::faults::NeverAnswer());
        Cache(MacOf(device), device.AddressText(), 80);
    }
    runtime::CancellationSource source;
    auto promoter = MakePromoter(5s);
    auto pass = boost::asio::co_spawn(runtime_.Executor(), promoter->RunOnceAsync(source.Token()),
                                      boost::asio::use_future);
    ASSERT_TRUE(simulator_.InFlight().WaitForAtLeast(8, 10000ms)) << "eight probes in flight, the ninth waits";
    std::this_thread::sleep_for(30ms);
    source.Cancel();
    ASSERT_EQ(pass.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(pass.get(), runtime::OperationCanceledError);
    EXPECT_TRUE(simulator_.InFlight().WaitForAtMost(0, 5000ms)) << "the probes in flight saw the cancellation";
    EXPECT_TRUE(EntriesNamed("LogProbeFailed").empty());
}

// ---- races ------------------------------------------------------------------------------------------------

TEST_F(GhostPromoterTest, TwoPassesOverOneGhostRegisterItOnce)
{
    sim::SimulatedDevice& device = Device({80});
    Cache(MacOf(device), device.AddressText());
    auto promoter = MakePromoter();
    auto first = boost::asio::co_spawn(runtime_.Executor(), promoter->RunOnceAsync({}), boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime_.Executor(), promoter->RunOnceAsync({}), boost::asio::use_future);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    first.get();
    second.get();
    EXPECT_EQ(Reports().size(), 1u);
    EXPECT_EQ(EntriesNamed("LogPromoted").size(), 1u);
}

TEST_F(GhostPromoterTest, ARegistrationWhileTheProbeRunsWinsAndThePromotionLogsNothing)
{
    sim::SimulatedDevice& device = Device({80});
    device.Faults().Set("/description.xml", sim::faults::DelayHeaders(300ms));
    Cache(MacOf(device), device.AddressText());
    auto promoter = MakePromoter(2s);
    auto pass = boost::asio::co_spawn(runtime_.Executor(), promoter->RunOnceAsync({}), boost::asio::use_future);
    ASSERT_TRUE(device.Requests().WaitForCount(1, 10000ms));
    Run(discovery_->StartAsync({}));
    ssdp_->Report(test::MakeDevice(MacOf(device), device.AddressText()));
    ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
    pass.get();
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].AdapterName, "SSDP");
    EXPECT_TRUE(EntriesNamed("LogPromoted").empty());
}

} // namespace
} // namespace orvik::discovery
