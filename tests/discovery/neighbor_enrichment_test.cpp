// Neighbour reports on their way into the registry, against real peers: HTTP and HTTPS pages on
// loopback addresses of a private network namespace (ports 80 and 443 are ours there), simulated
// maker devices for the promotion, and the ARP table of a test bed for the MAC.
// The one translation unit of this test program that compiles Asio's TLS support (for the HTTPS
// peer of the title tests).
#include <boost/asio/ssl/impl/src.hpp>

#include "access/LoopbackHttpServer.h"
#include "access/TestCertificate.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "discovery/DiscoveryService.h"
#include "discovery/adapters/ManualEntryAdapter.h"
#include "netbed/NetBed.h"
#include "oui/OuiLookup.h"
#include "records/models/NeighborDevice.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "sim/HttpServer.h"
#include "support/CapturingLogSink.h"
#include "support/DiscoveryFakes.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "support/TestNames.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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
using Texts = std::vector<std::string>;
namespace ip = boost::asio::ip;

constexpr auto EnrichmentDeadline = 20s;

template <class Condition> bool Eventually(Condition&& holds, std::chrono::milliseconds deadline = EnrichmentDeadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!holds())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The discovery service with enrichment, two reporting adapters and the manual one, over the real
// network provider. Each test builds it in a network namespace of its own (see SetUp).
class EnrichmentFixture : public ::testing::Test
{
protected:
    void StartRuntime()
    {
        runtime_ = std::make_unique<runtime::IoRuntime>(2);
        runtime_->Start();
        certificate_.WritePem(dir_.Path() / "ca.pem");
        access::HttpClientOptions options;
        options.TrustedCertificatesFile = (dir_.Path() / "ca.pem").string();
        network_ = std::make_shared<access::DefaultNetworkProvider>(std::make_shared<access::HttpClient>(options));
        loggers_.SetSink(sink_);
    }

    void TearDown() override
    {
        if (service_)
            test::RunWithDeadline(*runtime_, service_->StopAsync());
        subscription_.Unsubscribe();
        service_.reset();
        servers_.clear();
        simServers_.clear();
        simulator_.reset();
        network_.reset();
        if (runtime_)
        {
            runtime_->Stop();
            runtime_->Join();
        }
    }

    NeighborEnrichmentSettings Settings()
    {
        NeighborEnrichmentSettings settings;
        settings.ResolveArp = [this](const ip::address& address) -> std::optional<std::string>
        {
            const std::lock_guard lock(mutex_);
            const auto found = arp_.find(address.to_string());
            return found == arp_.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        settings.Clock = [offset = offset_] { return std::chrono::steady_clock::now() + offset->load(); };
        return settings;
    }

    DiscoveryService& Start(NeighborEnrichmentSettings settings)
    {
        mdns_ = std::make_shared<test::FakeAdapter>("mDNS", trace_);
        ssdp_ = std::make_shared<test::FakeAdapter>("SSDP", trace_);
        auto xml = std::make_shared<access::XmlEndpointClient>(network_, loggers_, 1000ms);
        auto manual = std::make_shared<ManualEntryAdapter>(xml, loggers_);
        service_ = std::make_unique<DiscoveryService>(
            std::vector<std::shared_ptr<IDiscoveryAdapter>>{mdns_, ssdp_, manual}, loggers_, network_,
            DiscoveryService::DefaultNeighborCapacity, std::move(settings));
        subscription_ = service_->GenericDeviceDiscovered().Subscribe(
            [this](EventSender, const GenericDiscoveryEventArgs& report)
            {
                const std::lock_guard lock(mutex_);
                announced_.push_back(report);
            });
        test::RunWithDeadline(*runtime_, service_->StartAsync({}));
        return *service_;
    }

    void SetArp(const std::string& address, const std::string& mac)
    {
        const std::lock_guard lock(mutex_);
        arp_[address] = mac;
    }

    void Advance(std::chrono::steady_clock::duration by) { offset_->store(offset_->load() + by); }

    std::vector<GenericDiscoveryEventArgs> Announced() const
    {
        const std::lock_guard lock(mutex_);
        return announced_;
    }

    std::shared_ptr<records::NeighborDevice> WaitForNeighbor(const std::string& id)
    {
        std::shared_ptr<records::NeighborDevice> found;
        EXPECT_TRUE(Eventually([&] { return (found = service_->Neighbors().Find(id)) != nullptr; }))
            << "no neighbour " << id << "; registered: " << testing::PrintToString(service_->Neighbors().Keys());
        return found;
    }

    std::size_t CountMessages(const std::string& text) const
    {
        const auto entries = sink_->Entries();
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                      [&](const logging::LogEntry& e) { return e.Message == text; }));
    }

    std::shared_ptr<test::LoopbackHttpServer> Page(const std::string& address, std::uint16_t port,
                                                   test::LoopbackHttpServer::Handler handler, bool tls = false)
    {
        auto server = std::make_shared<test::LoopbackHttpServer>(
            std::move(handler), tls ? certificate_.ServerContext() : nullptr,
            ip::tcp::endpoint(ip::make_address(address), port));
        servers_.push_back(server);
        return server;
    }

    static std::shared_ptr<records::NeighborDevice> Neighbor(const std::string& address, const std::string& protocol)
    {
        auto neighbor = test::MakeNeighbor(address);
        neighbor->MergeSource(records::DiscoverySource{protocol, DateTimeOffset::UtcNow(), DateTimeOffset::UtcNow()});
        return neighbor;
    }

    test::TempDir dir_;
    test::TestCertificate certificate_;
    std::unique_ptr<runtime::IoRuntime> runtime_;
    std::shared_ptr<access::INetworkProvider> network_;
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>(logging::LogLevel::Debug);
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::AdapterTrace> trace_ = std::make_shared<test::AdapterTrace>();
    std::shared_ptr<test::FakeAdapter> mdns_;
    std::shared_ptr<test::FakeAdapter> ssdp_;
    std::unique_ptr<DiscoveryService> service_;
    runtime::Subscription subscription_;
    std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> offset_ =
        std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(std::chrono::steady_clock::duration{});
    std::vector<std::shared_ptr<test::LoopbackHttpServer>> servers_;
    std::unique_ptr<sim::DeviceSimulator> simulator_;
    std::vector<std::unique_ptr<sim::HttpServer>> simServers_;

    mutable std::mutex mutex_;
    std::map<std::string, std::string> arp_;
    std::vector<GenericDiscoveryEventArgs> announced_;
};

class NeighborEnrichmentTest : public EnrichmentFixture
{
protected:
    void SetUp() override
    {
        if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        // Before any thread: the pool, the HTTP engine and the servers live in it.
        privateNetwork_ = test::NetBed::EnterPrivateNetworkScoped();
        StartRuntime();
    }

    void TearDown() override
    {
        EnrichmentFixture::TearDown();
        // Back to the namespace the test came from once its threads have ended.
        privateNetwork_.reset();
    }

    std::unique_ptr<test::NetBed::Entered> privateNetwork_;
};

// ---- titles -----------------------------------------------------------------------------------

struct TitleCase
{
    std::string name;
    std::string Title;
    bool Generic;
};

class GenericTitleTest : public testing::TestWithParam<TitleCase>
{
};

TEST_P(GenericTitleTest, IsGenericAfterInvariantLowerCasing)
{
    EXPECT_EQ(DiscoveryService::IsGenericTitle(GetParam().Title), GetParam().Generic) << GetParam().Title;
}

INSTANTIATE_TEST_SUITE_P(
    Titles, GenericTitleTest,
    testing::Values(TitleCase{"IndexOfPub", "Index of /pub", true}, TitleCase{"Error500", "ERROR 500", true},
                    TitleCase{"UntitledDocument", "Untitled Document", true},
                    TitleCase{"NotFound404", "404 Not Found", true}, TitleCase{"IndexAlone", "Index", true},
                    TitleCase{"Empty", "", true}, TitleCase{"ErrorFreePrinter", "Error-free Printer", true},
                    TitleCase{"ForbiddenCode", "403", true}, TitleCase{"NotFoundWords", "Not Found", true},
                    TitleCase{"DottedCapitalI", "\xC4\xB0NDEX", true}, TitleCase{"Indexer", "Indexer", false},
                    TitleCase{"RouterLogin", "Router Login", false}, TitleCase{"DotlessI", "\xC4\xB1ndex", false}),
    test::NameMember());

struct PageCase
{
    std::string name;
    std::string Body;
    std::optional<std::string> Title;
};

class PageTitleTest : public testing::TestWithParam<PageCase>
{
};

TEST_P(PageTitleTest, IsFoundInTheFirst4096CharactersTrimmed)
{
    EXPECT_EQ(DiscoveryService::FindPageTitle(GetParam().Body), GetParam().Title);
}

std::string RepeatPiece(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageTitleTest,
    testing::Values(
        PageCase{"AttributesCaseAndLines", "<html><TITLE lang=\"en\">\n  Router\n Login \t</Title>", "Router\n Login"},
        PageCase{"NoTitleElement", "<html><body>Hello</body></html>", std::nullopt},
        PageCase{"FirstOfTwo", "<title>One</title><title>Two</title>", "One"},
        PageCase{"EndingAtCharacter4096", RepeatPiece("x", 4080) + "<title>A</title>", "A"},
        PageCase{"EndingAfterCharacter4096", RepeatPiece("x", 4081) + "<title>A</title>", std::nullopt},
        // Characters, not bytes: two-byte letters count once.
        PageCase{"TwoByteLettersCountOnce", RepeatPiece("\xC3\xA9", 4080) + "<title>A</title>", "A"}),
    test::NameMember());

// ---- MAC, vendor and key ----------------------------------------------------------------------

TEST_F(NeighborEnrichmentTest, AMacInTheArpTableKeysTheNeighbourNamesItsVendorAndAnnouncesItOnce)
{
    // A prefix the vendor registry has, whoever it is.
    const std::string mac = "00:00:0C:12:34:56";
    ASSERT_TRUE(oui::OuiLookup::Lookup(mac));
    SetArp("127.0.0.9", mac);
    Start(Settings());

    mdns_->ReportNeighbor(Neighbor("127.0.0.9", "mDNS"));
    const auto registered = WaitForNeighbor(mac);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->MacAddress(), mac);
    EXPECT_EQ(registered->Manufacturer(), std::string(*oui::OuiLookup::Lookup(mac)));
    EXPECT_EQ(service_->Neighbors().Keys(), Texts{mac});
    // The announcement follows the registration on the enrichment's thread.
    ASSERT_TRUE(Eventually([&] { return !Announced().empty(); })) << "the neighbour was never announced";
    ASSERT_EQ(Announced().size(), 1u);
    EXPECT_EQ(Announced()[0].Device, registered);
    for (const auto& entry : sink_->Entries())
        EXPECT_FALSE(entry.Message.starts_with("Re-keyed")) << entry.Message;
}

// What the network said of an address is kept for the enrichment interval: a MAC that appears
// meanwhile is learnt at the next refresh, and the re-key keeps what the address entry knew.
TEST_F(NeighborEnrichmentTest, AReKeyAtTheNextRefreshCarriesTheAddressEntrysSourcesServicesAndMissingNamesOver)
{
    Start(Settings());
    auto first = Neighbor("127.0.0.10", "mDNS");
    first->SetFriendlyName("Printer");
    first->SetManufacturer("Acme");
    first->AddService("_ipp._tcp");
    mdns_->ReportNeighbor(first);
    ASSERT_NE(WaitForNeighbor("ip:127.0.0.10"), nullptr);

    const std::string mac = "02:00:00:00:00:10";
    SetArp("127.0.0.10", mac);
    Advance(59s);
    auto within = Neighbor("127.0.0.10", "SSDP");
    within->AddService("urn:a");
    ssdp_->ReportNeighbor(within); // served from the address's entry at once
    EXPECT_EQ(service_->Neighbors().Keys(), Texts{"ip:127.0.0.10"});

    Advance(2s);
    auto later = Neighbor("127.0.0.10", "SSDP");
    later->SetFriendlyName("Own name");
    later->SetModel("X-1");
    ssdp_->ReportNeighbor(later);
    const auto registered = WaitForNeighbor(mac);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered, later);
    EXPECT_EQ(service_->Neighbors().Keys(), Texts{mac});
    EXPECT_EQ(registered->FriendlyName(), "Own name");
    EXPECT_EQ(registered->Manufacturer(), "Acme");
    EXPECT_EQ(registered->Model(), "X-1");
    EXPECT_EQ(registered->GetServices(), (Texts{"_ipp._tcp", "urn:a"}));
    Texts protocols;
    for (const auto& source : registered->GetDiscoverySources())
        protocols.push_back(source.ProtocolName);
    EXPECT_EQ(protocols, (Texts{"SSDP", "mDNS"}));
    EXPECT_EQ(CountMessages("Re-keyed ip:127.0.0.10 \u2192 " + mac + " via ARP"), 1u);
    ASSERT_TRUE(Eventually([&] { return Announced().size() >= 2; })) << "the re-keyed neighbour was never announced";
    ASSERT_EQ(Announced().size(), 2u);
    EXPECT_EQ(Announced()[1].Device, later);
}

// ---- page titles over HTTP and HTTPS ----------------------------------------------------------

struct FetchCase
{
    std::string name;
    test::ScriptedReply Http;
    test::ScriptedReply Https;
    std::optional<std::string> WebUrl;
    std::optional<std::string> FriendlyName;
    Texts HttpTargets;
    std::size_t HttpsRequests;
};

test::ScriptedReply StatusReply(int status, std::string reason)
{
    test::ScriptedReply reply;
    reply.Status = status;
    reply.Reason = std::move(reason);
    return reply;
}

class TitleFetchTest : public NeighborEnrichmentTest, public testing::WithParamInterface<FetchCase>
{
};

TEST_P(TitleFetchTest, TheRootPageGivesTheWebAddressAndANameRedirectsStayAtTheAddress)
{
    const FetchCase& given = GetParam();
    const auto other = Page("127.0.0.2", 80, [](const test::HttpExchange&) { return test::ScriptedReply::Ok("<title>Elsewhere</title>"); });
    const auto http = Page("127.0.0.1", 80,
                           [&](const test::HttpExchange& exchange)
                           {
                               if (exchange.Target == "/login")
                                   return test::ScriptedReply::Ok("<title>Camera</title>");
                               return given.Http;
                           });
    const auto https = Page("127.0.0.1", 443, [&](const test::HttpExchange&) { return given.Https; }, true);
    Start(Settings());

    mdns_->ReportNeighbor(Neighbor("127.0.0.1", "mDNS"));
    const auto registered = WaitForNeighbor("ip:127.0.0.1");
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->WebUrl(), given.WebUrl);
    EXPECT_EQ(registered->FriendlyName(), given.FriendlyName);
    Texts targets;
    for (const auto& exchange : http->Exchanges())
        targets.push_back(exchange.Target);
    EXPECT_EQ(targets, given.HttpTargets);
    EXPECT_EQ(https->Exchanges().size(), given.HttpsRequests);
    EXPECT_TRUE(other->Exchanges().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TitleFetchTest,
    testing::Values(
        FetchCase{"OkWithoutTitleIsNotRetriedOverHttps", test::ScriptedReply::Ok("<html>hi</html>"),
                  test::ScriptedReply::Ok("<title>Never</title>"), "http://127.0.0.1/", std::nullopt, {"/"}, 0},
        FetchCase{"NotFoundOverHttpThenRouterLoginOverHttps", StatusReply(404, "Not Found"),
                  test::ScriptedReply::Ok("<title>Router Login</title>"), "https://127.0.0.1/", "Router Login", {"/"},
                  1},
        FetchCase{"AGenericTitleNamesNothing", test::ScriptedReply::Ok("<title>Index of /pub</title>"),
                  StatusReply(404, "Not Found"), "http://127.0.0.1/", std::nullopt, {"/"}, 0},
        FetchCase{"ARedirectWithinTheAddressIsFollowed", test::ScriptedReply::Redirect("/login"),
                  StatusReply(404, "Not Found"), "http://127.0.0.1/", "Camera", {"/", "/login"}, 0},
        FetchCase{"ARedirectToAnotherAddressIsNotFollowed", test::ScriptedReply::Redirect("http://127.0.0.2/"),
                  StatusReply(404, "Not Found"), std::nullopt, std::nullopt, {"/"}, 1},
        FetchCase{"AnHttpsRedirectToHttpIsNotFollowed", StatusReply(404, "Not Found"),
                  test::ScriptedReply::Redirect("http://127.0.0.1/login"), std::nullopt, std::nullopt, {"/"}, 1}),
    test::NameMember());

// ---- order, cache, bounds and stop ------------------------------------------------------------

TEST_F(NeighborEnrichmentTest, ReportsOfOneAddressKeepTheirOrderAndLaterOnesAreServedFromTheCacheUntilItExpires)
{
    std::atomic<int> requests{0};
    simulator_ = std::make_unique<sim::DeviceSimulator>();
    simServers_.push_back(std::make_unique<sim::HttpServer>(simulator_->Executor(),
                                                            [&](const sim::HttpRequest&)
                                                            {
                                                                ++requests;
                                                                sim::HttpReply reply;
                                                                reply.Body = "<title>Switch</title>";
                                                                reply.DelayBeforeHeaders = 200ms;
                                                                return reply;
                                                            }));
    simServers_.back()->Listen(ip::make_address("127.0.0.30"), 80);
    Start(Settings());

    auto first = Neighbor("127.0.0.30", "mDNS");
    auto second = Neighbor("127.0.0.30", "SSDP");
    mdns_->ReportNeighbor(first);
    ssdp_->ReportNeighbor(second);
    const auto registered = WaitForNeighbor("ip:127.0.0.30");
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered, first);
    ASSERT_TRUE(Eventually([&] { return registered->GetDiscoverySources().size() == 2; }));
    EXPECT_EQ(registered->FriendlyName(), "Switch");
    EXPECT_EQ(requests.load(), 1);

    // Served from the cache, without a request: at once on the reporting thread, or, while the
    // address's worker is still winding down from the reports before, by that worker in order.
    auto third = Neighbor("127.0.0.30", "WS-Discovery");
    mdns_->ReportNeighbor(third);
    EXPECT_TRUE(Eventually([&] { return registered->GetDiscoverySources().size() == 3; }));
    EXPECT_EQ(requests.load(), 1);

    Advance(61s);
    mdns_->ReportNeighbor(Neighbor("127.0.0.30", "mDNS"));
    EXPECT_TRUE(Eventually([&] { return requests.load() == 2; }));
    EXPECT_EQ(Announced().size(), 1u);
}

// A web server on each of `count` addresses 127.0.1.1… whose pages accept and never answer.
void ListenSilent(std::vector<std::unique_ptr<sim::HttpServer>>& servers, sim::DeviceSimulator& simulator,
                  const std::shared_ptr<sim::InFlightGauge>& gauge, int count)
{
    servers.push_back(std::make_unique<sim::HttpServer>(
        simulator.Executor(),
        [](const sim::HttpRequest&)
        {
            sim::HttpReply reply;
            reply.Delivery = sim::ReplyDelivery::NeverAnswer;
            return reply;
        },
        std::vector<std::shared_ptr<sim::InFlightGauge>>{gauge}));
    for (int i = 1; i <= count; ++i)
        servers.back()->Listen(ip::make_address("127.0.1." + std::to_string(i)), 80);
}

TEST_F(NeighborEnrichmentTest, AtMostSixtyFourAddressesAreHandledAtOnce)
{
    auto gauge = std::make_shared<sim::InFlightGauge>();
    simulator_ = std::make_unique<sim::DeviceSimulator>();
    ListenSilent(simServers_, *simulator_, gauge, 70);
    auto settings = Settings();
    // Long enough for all handlings to overlap on a loaded machine, short enough for two rounds.
    settings.PageTimeout = 2s;
    Start(std::move(settings));

    for (int i = 1; i <= 70; ++i)
        mdns_->ReportNeighbor(Neighbor("127.0.1." + std::to_string(i), "mDNS"));
    ASSERT_TRUE(Eventually([&] { return service_->Neighbors().Count() == 70; }));
    EXPECT_EQ(gauge->Peak(), 64u);
    for (const auto& neighbor : service_->Neighbors().Values())
        EXPECT_EQ(neighbor->WebUrl(), std::nullopt);
}

TEST_F(NeighborEnrichmentTest, HostsWhosePagesNeverAnswerHoldBackNoReportOfAnotherHost)
{
    auto gauge = std::make_shared<sim::InFlightGauge>();
    simulator_ = std::make_unique<sim::DeviceSimulator>();
    ListenSilent(simServers_, *simulator_, gauge, 10);
    auto settings = Settings();
    settings.PageTimeout = 60s;
    Start(std::move(settings));

    for (int i = 1; i <= 10; ++i)
        mdns_->ReportNeighbor(Neighbor("127.0.1." + std::to_string(i), "mDNS"));
    ASSERT_TRUE(gauge->WaitForAtLeast(10, EnrichmentDeadline)) << "not every silent page was requested";
    // Nothing listens here: its page requests are refused at once.
    mdns_->ReportNeighbor(Neighbor("127.0.1.50", "mDNS"));
    ASSERT_NE(WaitForNeighbor("ip:127.0.1.50"), nullptr) << "the answering host waited for the silent ones";
    EXPECT_EQ(service_->Neighbors().Count(), 1u);
    EXPECT_EQ(gauge->Current(), 10u);
}

TEST_F(NeighborEnrichmentTest, ReportsBeyondTheQueueAreDroppedWithADebugLineAndAStopEndsTheHandlings)
{
    std::atomic<int> requests{0};
    simulator_ = std::make_unique<sim::DeviceSimulator>();
    simServers_.push_back(std::make_unique<sim::HttpServer>(simulator_->Executor(),
                                                            [&](const sim::HttpRequest&)
                                                            {
                                                                ++requests;
                                                                sim::HttpReply reply;
                                                                reply.Delivery = sim::ReplyDelivery::NeverAnswer;
                                                                return reply;
                                                            }));
    simServers_.back()->Listen(ip::make_address("127.0.2.1"), 80);
    auto settings = Settings();
    settings.Workers = 1;
    settings.MaxQueued = 2;
    settings.PageTimeout = 60s;
    Start(std::move(settings));

    // The one worker is held by the first address; two more wait, the fourth finds no room.
    mdns_->ReportNeighbor(Neighbor("127.0.2.1", "mDNS"));
    ASSERT_TRUE(Eventually([&] { return requests.load() == 1; }));
    for (int i = 2; i <= 4; ++i)
        mdns_->ReportNeighbor(Neighbor("127.0.2." + std::to_string(i), "mDNS"));
    EXPECT_EQ(CountMessages("Neighbour report for 127.0.2.4 via mDNS dropped: 2 reports wait for enrichment"), 1u);

    const auto began = std::chrono::steady_clock::now();
    test::RunWithDeadline(*runtime_, service_->StopAsync());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(service_->Neighbors().Count(), 0u);
    EXPECT_TRUE(Announced().empty());
}

// ---- promotion --------------------------------------------------------------------------------

TEST_F(NeighborEnrichmentTest, AMakerManufacturerPromotesOncePerAddressAndNotAgainSoonWhereNothingAnswered)
{
    simulator_ = std::make_unique<sim::DeviceSimulator>();
    sim::DeviceOptions options("kr-726", {9000});
    options.Address = ip::make_address_v4("127.0.3.20");
    sim::SimulatedDevice& device = simulator_->Add(options);
    Start(Settings());

    const auto report = [&](const std::string& address)
    {
        auto neighbor = Neighbor(address, "mDNS");
        neighbor->SetManufacturer("quorvex ag");
        mdns_->ReportNeighbor(neighbor);
    };
    report("127.0.3.20");
    report("127.0.3.20");
    ASSERT_TRUE(Eventually(
        [&] { return CountMessages("Auto-promoted Quorvex device 127.0.3.20 to dashboard via mDNS") == 1; }));
    const auto promoted = WaitForNeighbor("ip:127.0.3.20");
    ASSERT_NE(promoted, nullptr);
    EXPECT_TRUE(promoted->IsQuorvex());
    EXPECT_EQ(service_->Devices().Count(), 1u);
    const Texts targets = device.Requests().Targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/description.xml"), 1);

    // Nobody at this address: the add probes each port once and is not repeated within 60 s.
    const std::string probe = "Failed to retrieve description.xml from 127.0.3.21:9000";
    report("127.0.3.21");
    ASSERT_TRUE(Eventually([&] { return CountMessages("Failed to retrieve description.xml from 127.0.3.21:5001") == 1; }));
    Advance(30s);
    report("127.0.3.21"); // served from the cache, on this thread
    report("127.0.3.20"); // registered now: flagged, no add
    EXPECT_EQ(CountMessages(probe), 1u);
    // The add's end is not observable; should it have ended after a step, the next one repeats.
    for (int step = 0; step < 3 && CountMessages(probe) < 2; ++step)
    {
        Advance(61s);
        report("127.0.3.21");
        (void)Eventually([&] { return CountMessages(probe) == 2; }, 3s);
    }
    EXPECT_EQ(CountMessages(probe), 2u);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/description.xml"), 1);
    EXPECT_EQ(CountMessages("Auto-promoted Quorvex device 127.0.3.20 to dashboard via mDNS"), 1u);
    EXPECT_EQ(Texts(device.Requests().Targets()).size(), targets.size());
}

// ---- the ARP table of a test bed --------------------------------------------------------------

class NeighborArpBedTest : public EnrichmentFixture
{
protected:
    void SetUp() override
    {
        if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        bed_ = std::make_unique<test::NetBed>("enrich");
        // The ARP table shows the main thread's namespace.
        entered_ = bed_->EnterService();
        StartRuntime();
    }

    void TearDown() override
    {
        EnrichmentFixture::TearDown();
        entered_.reset();
        bed_.reset();
    }

    std::unique_ptr<test::NetBed> bed_;
    std::unique_ptr<test::NetBed::Entered> entered_;
};

TEST_F(NeighborArpBedTest, AHostOnTheLinkIsKeyedByItsMacAndARoutedAddressKeepsItsAddressKey)
{
    const test::NetBed::Host host = bed_->AddHost("192.0.2.31", "02:5a:00:00:00:31");
    auto settings = Settings();
    settings.ResolveArp = nullptr; // the system's table
    Start(std::move(settings));

    mdns_->ReportNeighbor(Neighbor(host.Address, "mDNS"));
    mdns_->ReportNeighbor(Neighbor("198.51.100.7", "mDNS"));
    const auto onLink = WaitForNeighbor("02:5A:00:00:00:31");
    ASSERT_NE(onLink, nullptr);
    EXPECT_EQ(onLink->MacAddress(), "02:5A:00:00:00:31");
    // Behind the gateway: the table knows the gateway's MAC, never the address's.
    const auto routed = WaitForNeighbor("ip:198.51.100.7");
    ASSERT_NE(routed, nullptr);
    EXPECT_EQ(routed->MacAddress(), std::nullopt);
    EXPECT_EQ(service_->Neighbors().Count(), 2u);
}

} // namespace
} // namespace orvik::discovery
