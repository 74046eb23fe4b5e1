// The range scan against real hosts: HTTP and HTTPS servers and simulated maker devices on
// loopback addresses of a private network namespace (every port is ours there, and every other
// address of 127.0.0.0/8 refuses at once).
#include "access/LoopbackHttpServer.h"
#include "access/TestCertificate.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "discovery/adapters/CidrScanAdapter.h"
#include "netbed/NetBed.h"
#include "records/models/NeighborDevice.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "sim/HttpServer.h"
#include "sim/SimulatedDevice.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using test::ReplyKind;
using test::ScriptedReply;

// The range-scan client's request time-out, shortened so that a silent host costs little.
constexpr auto RequestTimeout = 1500ms;
constexpr auto ScanDeadline = 30s;

std::string Repeat(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

std::string Description(std::optional<std::string> friendlyName, std::optional<std::string> manufacturer,
                        std::optional<std::string> model = std::nullopt)
{
    std::string xml = R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>)";
    if (friendlyName)
        xml += "<friendlyName>" + *friendlyName + "</friendlyName>";
    if (manufacturer)
        xml += "<manufacturer>" + *manufacturer + "</manufacturer>";
    if (model)
        xml += "<modelName>" + *model + "</modelName>";
    return xml + "</device></root>";
}

ScriptedReply Status(int status, std::vector<std::pair<std::string, std::string>> fields = {})
{
    ScriptedReply reply;
    reply.Status = status;
    reply.Reason = status == 404 ? "Not Found" : "Status";
    reply.Fields = std::move(fields);
    return reply;
}

ScriptedReply Page(std::string body, std::vector<std::pair<std::string, std::string>> fields = {})
{
    ScriptedReply reply = ScriptedReply::Ok(std::move(body));
    reply.Fields = std::move(fields);
    return reply;
}

struct ScanOutcome
{
    std::vector<CidrScanProgress> Reports;
    std::exception_ptr Failure;
    std::chrono::steady_clock::duration Took{};

    std::string FailureText() const
    {
        if (!Failure)
            return "";
        try
        {
            std::rethrow_exception(Failure);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
    }
};

class CidrScanFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        // Before any thread: the pool, the HTTP engine and the servers live in it.
        privateNetwork_ = test::NetBed::EnterPrivateNetworkScoped();
        runtime_ = std::make_unique<runtime::IoRuntime>(4);
        runtime_->Start();
        loggers_.SetSink(sink_);
        // A client of its own: the process-wide one would stay in the namespace of the test that
        // made it first.
        network_ = std::make_shared<access::DefaultNetworkProvider>(
            std::make_shared<access::HttpClient>(access::HttpClientOptions{}));
        access::HttpClientOptions options = access::HttpClientOptions::RangeScan();
        options.RequestTimeout = RequestTimeout;
        http_ = std::make_shared<access::HttpClient>(options);
        xml_ = std::make_shared<access::XmlEndpointClient>(network_, loggers_, 1000ms);
        MakeAdapter({});
    }

    void TearDown() override
    {
        subscriptions_.clear();
        servers_.clear();
        simServers_.clear();
        simulator_.reset();
        if (http_)
            http_->Close();
        if (runtime_)
        {
            runtime_->Stop();
            runtime_->Join();
        }
    }

    void MakeAdapter(CidrScanSettings settings)
    {
        subscriptions_.clear();
        adapter_ = std::make_shared<CidrScanAdapter>(network_, xml_, loggers_, http_, std::move(settings));
    }

    void Listen()
    {
        subscriptions_.push_back(adapter_->GenericDeviceDiscovered().Subscribe(
            [this](EventSender sender, const GenericDiscoveryEventArgs& report)
            {
                EXPECT_EQ(sender, adapter_.get());
                EXPECT_EQ(report.AdapterName, "CIDR");
                const std::lock_guard lock(mutex_);
                neighbors_.push_back(report.Device);
                order_.push_back("neighbor " + report.Device->IpAddress().value_or(""));
            }));
        subscriptions_.push_back(adapter_->DeviceDiscovered().Subscribe(
            [this](EventSender, const DiscoveryEventArgs& report)
            {
                EXPECT_EQ(report.AdapterName, "CIDR");
                const std::lock_guard lock(mutex_);
                devices_.push_back(report.Device);
                order_.push_back("device " + report.Device->IPAddress()->to_string());
            }));
    }

    ScanOutcome Scan(const std::string& cidr, std::vector<std::int32_t> ports, runtime::CancellationToken token = {},
                     std::int32_t concurrency = 50)
    {
        CidrScanOptions options;
        options.Cidr = cidr;
        options.Ports = std::move(ports);
        options.MaxConcurrency = concurrency;
        auto outcome = std::make_shared<ScanOutcome>();
        auto reportsMutex = std::make_shared<std::mutex>();
        const auto started = std::chrono::steady_clock::now();
        auto future = boost::asio::co_spawn(
            runtime_->Executor(),
            adapter_->ScanAsync(
                std::move(options),
                [outcome, reportsMutex](const CidrScanProgress& progress)
                {
                    const std::lock_guard lock(*reportsMutex);
                    outcome->Reports.push_back(progress);
                },
                std::move(token)),
            boost::asio::use_future);
        if (future.wait_for(ScanDeadline) != std::future_status::ready)
            throw std::runtime_error("the scan of " + cidr + " did not end within the test's deadline");
        try
        {
            future.get();
        }
        catch (...)
        {
            outcome->Failure = std::current_exception();
        }
        outcome->Took = std::chrono::steady_clock::now() - started;
        const std::lock_guard lock(*reportsMutex);
        return *outcome;
    }

    std::shared_ptr<test::LoopbackHttpServer> Serve(const std::string& address, std::uint16_t port,
                                                    test::LoopbackHttpServer::Handler handler, bool tls = false)
    {
        auto server = std::make_shared<test::LoopbackHttpServer>(
            std::move(handler), tls ? certificate_.ServerContext() : nullptr,
            ip::tcp::endpoint(ip::make_address(address), port));
        servers_.push_back(server);
        return server;
    }

    // A host whose every request gets the same misbehaving reply.
    sim::HttpServer& Misbehave(const std::string& address, std::uint16_t port, sim::HttpReply reply)
    {
        auto server = std::make_unique<sim::HttpServer>(runtime_->Executor(),
                                                        [reply](const sim::HttpRequest&) { return reply; });
        server->Listen(ip::make_address(address), port);
        simServers_.push_back(std::move(server));
        return *simServers_.back();
    }

    sim::SimulatedDevice& MakerDevice(const std::string& address, std::uint16_t port, std::string profile = "kr-726")
    {
        if (!simulator_)
            simulator_ = std::make_unique<sim::DeviceSimulator>();
        sim::DeviceOptions options(std::move(profile), {port});
        options.Address = ip::make_address_v4(address);
        return simulator_->Add(options);
    }

    std::vector<std::shared_ptr<records::NeighborDevice>> Neighbors() const
    {
        const std::lock_guard lock(mutex_);
        return neighbors_;
    }
    std::vector<std::shared_ptr<records::QuorvexDevice>> Devices() const
    {
        const std::lock_guard lock(mutex_);
        return devices_;
    }
    std::vector<std::string> Order() const
    {
        const std::lock_guard lock(mutex_);
        return order_;
    }

    std::size_t CountLogged(const std::string& message) const
    {
        const auto entries = sink_->Entries();
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                      [&](const logging::LogEntry& e) { return e.Message == message; }));
    }

    static std::optional<std::string> Metadata(const records::NeighborDevice& neighbor, std::string_view key,
                                               bool* present = nullptr)
    {
        const auto sources = neighbor.GetDiscoverySources();
        if (sources.size() != 1)
            return std::nullopt;
        const std::optional<std::string>* value = sources[0].Metadata->Find(key);
        if (present != nullptr)
            *present = value != nullptr;
        return value != nullptr ? *value : std::nullopt;
    }

    // Declared first: the test goes back to the namespace it came from after everything else.
    std::unique_ptr<test::NetBed::Entered> privateNetwork_;
    test::TestCertificate certificate_;
    std::unique_ptr<runtime::IoRuntime> runtime_;
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>(logging::LogLevel::Debug);
    logging::LoggerFactory loggers_;
    std::shared_ptr<access::INetworkProvider> network_;
    std::shared_ptr<access::HttpClient> http_;
    std::shared_ptr<access::XmlEndpointClient> xml_;
    std::shared_ptr<CidrScanAdapter> adapter_;
    std::vector<runtime::Subscription> subscriptions_;
    std::vector<std::shared_ptr<test::LoopbackHttpServer>> servers_;
    std::vector<std::unique_ptr<sim::HttpServer>> simServers_;
    std::unique_ptr<sim::DeviceSimulator> simulator_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<records::NeighborDevice>> neighbors_;
    std::vector<std::shared_ptr<records::QuorvexDevice>> devices_;
    std::vector<std::string> order_;
};

// ---- one host, named from its pages -----------------------------------------------------------

constexpr const char* HostAddress = "127.0.9.1";

// What the neighbour of the host should hold; none: absent.
struct Expected
{
    std::string Port;
    std::optional<std::string> FriendlyName;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Model;
    std::optional<std::string> WebUrl;
    // Absent from the metadata when none.
    std::optional<std::string> Server;
};

struct HostCase
{
    std::string name;
    // Starts the host's servers on HostAddress; returns a check of what they saw.
    std::function<std::function<void()>(CidrScanFixture&)> Start;
    std::vector<std::int32_t> Ports;
    Expected Neighbor;
};

class CidrScanHostTest : public CidrScanFixture, public testing::WithParamInterface<HostCase>
{
public:
    using CidrScanFixture::Serve;
};

TEST_P(CidrScanHostTest, FoundHostBecomesANeighbourNamedFromItsPages)
{
    const HostCase& c = GetParam();
    const std::function<void()> check = c.Start(*this);
    Listen();
    const ScanOutcome outcome = Scan(std::string(HostAddress) + "/32", c.Ports);
    ASSERT_FALSE(outcome.Failure) << outcome.FailureText();
    ASSERT_EQ(outcome.Reports, (std::vector<CidrScanProgress>{{std::string(HostAddress) + "/32", 1, 1, 1}}));
    const auto neighbors = Neighbors();
    ASSERT_EQ(neighbors.size(), 1u);
    const records::NeighborDeviceSnapshot values = neighbors[0]->Snapshot();
    EXPECT_EQ(values.DeviceId, std::string("ip:") + HostAddress);
    EXPECT_EQ(values.IpAddress, HostAddress);
    EXPECT_EQ(values.FriendlyName, c.Neighbor.FriendlyName);
    EXPECT_EQ(values.Manufacturer, c.Neighbor.Manufacturer);
    EXPECT_EQ(values.Model, c.Neighbor.Model);
    EXPECT_EQ(values.WebUrl, c.Neighbor.WebUrl);
    ASSERT_EQ(values.DiscoverySourcesList.size(), 1u);
    EXPECT_EQ(values.DiscoverySourcesList[0].ProtocolName, "CIDR");
    EXPECT_EQ(values.DiscoverySourcesList[0].FirstSeen, values.LastSeen);
    EXPECT_EQ(Metadata(*neighbors[0], "port"), c.Neighbor.Port);
    bool hasServer = false;
    const std::optional<std::string> server = Metadata(*neighbors[0], "server", &hasServer);
    EXPECT_EQ(hasServer, c.Neighbor.Server.has_value());
    EXPECT_EQ(server, c.Neighbor.Server);
    if (check)
        check();
}

std::function<std::function<void()>(CidrScanFixture&)> Serving(
    std::vector<std::pair<std::uint16_t, test::LoopbackHttpServer::Handler>> servers,
    std::function<void(const std::vector<std::shared_ptr<test::LoopbackHttpServer>>&)> check = nullptr,
    std::uint16_t tlsPort = 443)
{
    return [servers, check, tlsPort](CidrScanFixture& fixture) -> std::function<void()>
    {
        std::vector<std::shared_ptr<test::LoopbackHttpServer>> started;
        for (const auto& [port, handler] : servers)
            started.push_back(static_cast<CidrScanHostTest&>(fixture).Serve(HostAddress, port, handler, port == tlsPort));
        if (!check)
            return nullptr;
        return [check, started] { check(started); };
    };
}

test::LoopbackHttpServer::Handler ByTarget(std::map<std::string, ScriptedReply> replies)
{
    return [replies](const test::HttpExchange& exchange)
    {
        const auto found = replies.find(exchange.Target);
        return found != replies.end() ? found->second : Status(404);
    };
}

std::vector<std::string> Targets(const test::LoopbackHttpServer& server)
{
    std::vector<std::string> targets;
    for (const auto& exchange : server.Exchanges())
        targets.push_back(exchange.Target);
    return targets;
}

const std::string Base80 = std::string("http://") + HostAddress + ":80/";

INSTANTIATE_TEST_SUITE_P(
    Hosts, CidrScanHostTest,
    testing::Values(
        HostCase{"On80And443Port80WinsAnd443IsNeverTried",
                 Serving({{80, ByTarget({{"/", Page("<title>Eighty</title>", {{"Server", "s80"}})}})},
                          {443, ByTarget({{"/", Page("<title>Secure</title>")}})}},
                         [](const auto& servers) { EXPECT_EQ(servers[1]->Connections(), 0u); }),
                 CidrScanOptions::DefaultPorts(),
                 {"80", "Eighty", "s80", std::nullopt, Base80, "s80"}},
        HostCase{"On443OnlyIsReadOverHttpsWithItsSelfSignedCertificate",
                 Serving({{443, ByTarget({{"/", Page("<title>Secure</title>", {{"Server", "tls"}})}})}}),
                 CidrScanOptions::DefaultPorts(),
                 {"443", "Secure", "tls", std::nullopt, std::string("https://") + HostAddress + ":443/", "tls"}},
        HostCase{"On8080OnlyIsReadOverHttpOnThatPort",
                 Serving({{8080, ByTarget({{"/", Page("<title>Cam</title>", {{"Server", "cam"}})}})}}),
                 CidrScanOptions::DefaultPorts(),
                 {"8080", "Cam", "cam", std::nullopt, std::string("http://") + HostAddress + ":8080/", "cam"}},
        HostCase{"On9000OnlyIsReadOverHttpOnThatPort",
                 Serving({{9000, ByTarget({{"/", Page("<title>Box</title>", {{"Server", "box"}})}})}}),
                 CidrScanOptions::DefaultPorts(),
                 {"9000", "Box", "box", std::nullopt, std::string("http://") + HostAddress + ":9000/", "box"}},
        HostCase{"DescriptionWithANameAndNoManufacturerSkipsTheRootPage",
                 Serving({{80, ByTarget({{"/description.xml", Page(Description("Lamp", std::nullopt, "L1"))},
                                         {"/", Page("<title>Other</title>", {{"Server", "x"}})}})}},
                         [](const auto& servers)
                         { EXPECT_EQ(Targets(*servers[0]), std::vector<std::string>{"/description.xml"}); }),
                 {80},
                 {"80", "Lamp", std::nullopt, "L1", Base80, std::nullopt}},
        HostCase{"MissingDescriptionAndAServerNamingTheMakerTriesAMakerDeviceAndStaysANeighbour",
                 Serving({{80, ByTarget({{"/", Status(404, {{"Server", "QUORVEX-httpd"}})}})}},
                         [](const auto& servers)
                         {
                             // The maker test passed in capitals: the XML client asked for the
                             // description a second time.
                             EXPECT_EQ(Targets(*servers[0]),
                                       (std::vector<std::string>{"/description.xml", "/", "/description.xml"}));
                         }),
                 {80},
                 {"80", std::nullopt, "QUORVEX-httpd", std::nullopt, std::nullopt, "QUORVEX-httpd"}},
        HostCase{"RootPage404WithAServerHeaderGivesTheServerAndNoTitle",
                 Serving({{80, ByTarget({{"/", [] {
                                              ScriptedReply reply = Status(404, {{"Server", "lighttpd"}});
                                              reply.Body = "<title>Not here</title>";
                                              return reply;
                                          }()}})}}),
                 {80},
                 {"80", std::nullopt, "lighttpd", std::nullopt, std::nullopt, "lighttpd"}},
        HostCase{"NoServerHeaderGivesAnEmptyManufacturerAndAnEmptyServerEntry",
                 Serving({{80, ByTarget({{"/", Page("<p>no title</p>")}})}}), {80},
                 {"80", std::nullopt, "", std::nullopt, Base80, ""}},
        HostCase{"TitleOverLinesInAnyCaseIsTrimmed",
                 Serving({{80, ByTarget({{"/", Page("<html><TITLE lang=\"en\">\n   Router \t\n</Title>", {{"Server", "r"}})}})}}),
                 {80},
                 {"80", "Router", "r", std::nullopt, Base80, "r"}},
        HostCase{"TitleWithinTheFirst4096BytesIsFound",
                 Serving({{80, ByTarget({{"/", Page(Repeat("x", 4080) + "<title>A</title>" + Repeat("y", 9000),
                                                    {{"Server", "s"}})}})}}),
                 {80},
                 {"80", "A", "s", std::nullopt, Base80, "s"}},
        HostCase{"TitleEndingPastThe4096thByteIsNotSeen",
                 Serving({{80, ByTarget({{"/", Page(Repeat("x", 4081) + "<title>A</title>", {{"Server", "s"}})}})}}),
                 {80},
                 {"80", std::nullopt, "s", std::nullopt, Base80, "s"}},
        HostCase{"TitleOfInvalidUtf8HoldsReplacementCharacters",
                 Serving({{80, ByTarget({{"/", Page("<title>Caf\xE9 \xFF</title>", {{"Server", "s"}})}})}}),
                 {80},
                 {"80", "Caf\xEF\xBF\xBD \xEF\xBF\xBD", "s", std::nullopt, Base80, "s"}},
        HostCase{"SixteenKibServerHeaderIsTakenWhole",
                 Serving({{80, ByTarget({{"/", Page("", {{"Server", Repeat("S", 16 * 1024)}})}})}}), {80},
                 {"80", std::nullopt, Repeat("S", 16 * 1024), std::nullopt, Base80, Repeat("S", 16 * 1024)}},
        HostCase{"DescriptionManufacturerIsKeptAndNamesItWithoutTheRootPage",
                 Serving({{80, ByTarget({{"/description.xml", Page(Description(std::nullopt, "Acme", "A-1"))}})}}),
                 {80},
                 {"80", std::nullopt, "Acme", "A-1", Base80, std::nullopt}}),
    test::NameMember());

TEST_F(CidrScanFixture, AnUnreachableRootPageLeavesOnlyThePort)
{
    sim::HttpReply reset;
    reset.Delivery = sim::ReplyDelivery::Reset;
    Misbehave(HostAddress, 80, reset);
    Listen();
    const ScanOutcome outcome = Scan(std::string(HostAddress) + "/32", {80});
    ASSERT_FALSE(outcome.Failure) << outcome.FailureText();
    const auto neighbors = Neighbors();
    ASSERT_EQ(neighbors.size(), 1u);
    EXPECT_FALSE(neighbors[0]->Manufacturer().has_value());
    EXPECT_FALSE(neighbors[0]->WebUrl().has_value());
    ASSERT_EQ(neighbors[0]->GetDiscoverySources().size(), 1u);
    EXPECT_EQ(neighbors[0]->GetDiscoverySources()[0].Metadata->Size(), 1u);
    EXPECT_EQ(Metadata(*neighbors[0], "port"), "80");
}

// ---- maker devices ----------------------------------------------------------------------------

TEST_F(CidrScanFixture, AMakerDeviceIsReportedBeforeItsNeighbourWithItsDescriptionAndLines)
{
    MakerDevice("127.0.9.7", 8080);
    Listen();
    const ScanOutcome outcome = Scan("127.0.9.0/24", CidrScanOptions::DefaultPorts());
    ASSERT_FALSE(outcome.Failure) << outcome.FailureText();
    ASSERT_FALSE(outcome.Reports.empty());
    EXPECT_EQ(outcome.Reports.back(), (CidrScanProgress{"127.0.9.0/24", 254, 254, 1}));
    EXPECT_EQ(Order(), (std::vector<std::string>{"device 127.0.9.7", "neighbor 127.0.9.7"}));
    const auto devices = Devices();
    ASSERT_EQ(devices.size(), 1u);
    const records::QuorvexDeviceSnapshot values = devices[0]->Snapshot();
    EXPECT_EQ(values.ConfigPort, 8080);
    EXPECT_EQ(values.DeviceState, records::DeviceState::Online);
    EXPECT_TRUE(values.MacAddress.has_value());
    EXPECT_EQ(values.Family, records::DeviceFamily::KR);
    EXPECT_NE(values.LineInfo, nullptr);
    EXPECT_FALSE(values.ManuallyAdded);
    const auto neighbors = Neighbors();
    ASSERT_EQ(neighbors.size(), 1u);
    EXPECT_EQ(neighbors[0]->Manufacturer(), "Quorvex");
    EXPECT_EQ(neighbors[0]->WebUrl(), "http://127.0.9.7:8080/");
    EXPECT_EQ(CountLogged("CIDR scan complete: 127.0.9.0/24 \u2014 1 devices found out of 254 hosts"), 1u);
}

// ---- the scan as a whole ----------------------------------------------------------------------

TEST_F(CidrScanFixture, ASlash31HasNoHostsNoReportAndCompletesAtOnce)
{
    const ScanOutcome outcome = Scan("127.0.9.0/31", CidrScanOptions::DefaultPorts());
    ASSERT_FALSE(outcome.Failure) << outcome.FailureText();
    EXPECT_TRUE(outcome.Reports.empty());
    EXPECT_EQ(CountLogged("Starting CIDR scan: 127.0.9.0/31 (0 hosts, concurrency 50)"), 1u);
    EXPECT_EQ(CountLogged("CIDR scan complete: 127.0.9.0/31 \u2014 0 devices found out of 0 hosts"), 1u);
    EXPECT_FALSE(adapter_->IsScanning());
}

TEST_F(CidrScanFixture, WithoutSubscribersAScanStillCountsAndReportsOnceForALongInterval)
{
    CidrScanSettings settings;
    settings.ProgressInterval = std::chrono::hours(1);
    MakeAdapter(settings);
    Serve("127.0.9.20", 80, ByTarget({}));
    Serve("127.0.9.30", 9000, ByTarget({}));
    const ScanOutcome outcome = Scan("127.0.9.0/24", CidrScanOptions::DefaultPorts());
    ASSERT_FALSE(outcome.Failure) << outcome.FailureText();
    EXPECT_EQ(outcome.Reports, (std::vector<CidrScanProgress>{{"127.0.9.0/24", 254, 254, 2}}));
}

TEST_F(CidrScanFixture, ReportsComeOncePerIntervalOfTheInjectedClockInRisingOrderAndTheLastIsComplete)
{
    // Each host moves the clock on by a third of the interval: every third host may report.
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    CidrScanSettings settings;
    settings.ProgressInterval = 300ms;
    settings.Clock = [ticks] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ticks->fetch_add(100) + 100));
    };
    MakeAdapter(settings);
    const ScanOutcome outcome = Scan("127.0.9.0/24", {80}, {}, 1);
    ASSERT_FALSE(outcome.Failure) << outcome.FailureText();
    ASSERT_FALSE(outcome.Reports.empty());
    EXPECT_EQ(outcome.Reports.back(), (CidrScanProgress{"127.0.9.0/24", 254, 254, 0}));
    std::int32_t before = 0;
    for (const CidrScanProgress& report : outcome.Reports)
    {
        EXPECT_GT(report.Scanned, before);
        if (report.Scanned != 254)
        {
            EXPECT_EQ(report.Scanned % 3, 0) << report;
        }
        before = report.Scanned;
    }
    EXPECT_EQ(outcome.Reports.size(), 254u / 3 + 1);
}

struct PortsCase
{
    std::string name;
    std::vector<std::int32_t> Ports;
};

class CidrScanPortsTest : public CidrScanFixture, public testing::WithParamInterface<PortsCase>
{
};

TEST_P(CidrScanPortsTest, PortsThatCannotBeConnectedToFindNothingAndEveryHostCounts)
{
    Serve("127.0.9.5", 80, ByTarget({}));
    const ScanOutcome outcome = Scan("127.0.9.0/24", GetParam().Ports);
    ASSERT_FALSE(outcome.Failure) << outcome.FailureText();
    ASSERT_FALSE(outcome.Reports.empty());
    EXPECT_EQ(outcome.Reports.back(), (CidrScanProgress{"127.0.9.0/24", 254, 254, 0}));
    EXPECT_EQ(servers_[0]->Connections(), 0u);
    EXPECT_EQ(CountLogged("CIDR scan complete: 127.0.9.0/24 \u2014 0 devices found out of 254 hosts"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ports, CidrScanPortsTest,
                         testing::Values(PortsCase{"None", {}},
                                         PortsCase{"OutsideTheWireRangeNeverWrapped", {80 + 65536, 0, -65456, 65536}}),
                         test::NameMember());

TEST_F(CidrScanFixture, ASecondScanWhileOneRunsFailsAndTheFirstGoesOn)
{
    sim::HttpReply silent;
    silent.Delivery = sim::ReplyDelivery::NeverAnswer;
    sim::HttpServer& host = Misbehave(HostAddress, 80, silent);
    (void)host;
    auto first = boost::asio::co_spawn(runtime_->Executor(),
                                       adapter_->ScanAsync(
                                           [] {
                                               CidrScanOptions options;
                                               options.Cidr = std::string(HostAddress) + "/32";
                                               options.Ports = {80};
                                               return options;
                                           }(),
                                           nullptr, {}),
                                       boost::asio::use_future);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!adapter_->IsScanning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(adapter_->IsScanning()) << "the first scan did not start within 10 s";
    const ScanOutcome second = Scan("127.0.9.0/24", {80});
    EXPECT_EQ(second.FailureText(), "A scan is already in progress");
    EXPECT_TRUE(adapter_->IsScanning());
    ASSERT_EQ(first.wait_for(ScanDeadline), std::future_status::ready);
    EXPECT_NO_THROW(first.get());
    EXPECT_FALSE(adapter_->IsScanning());
}

TEST_F(CidrScanFixture, ACancelWithHostsWaitingEndsCancelledWithoutTheCompleteReport)
{
    sim::HttpReply silent;
    silent.Delivery = sim::ReplyDelivery::NeverAnswer;
    Misbehave("127.0.9.1", 80, silent);
    runtime::CancellationSource source;
    sim::HttpServer& watched = *simServers_.back();
    std::thread canceller(
        [&]
        {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (watched.OpenConnections() == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(5ms);
            source.Cancel();
        });
    const ScanOutcome outcome = Scan("127.0.9.0/24", {80}, source.Token(), 1);
    canceller.join();
    EXPECT_EQ(outcome.FailureText(), runtime::OperationCanceledError().what());
    for (const CidrScanProgress& report : outcome.Reports)
        EXPECT_LT(report.Scanned, 254) << report;
    EXPECT_EQ(CountLogged("CIDR scan complete: 127.0.9.0/24 \u2014 0 devices found out of 254 hosts"), 0u);
    EXPECT_FALSE(adapter_->IsScanning());
}

TEST_F(CidrScanFixture, ASubscriberFailureFailsTheScanAfterEveryHostIsHandled)
{
    Serve("127.0.9.3", 80, ByTarget({}));
    Serve("127.0.9.9", 80, ByTarget({}));
    subscriptions_.push_back(adapter_->GenericDeviceDiscovered().Subscribe(
        [](EventSender, const GenericDiscoveryEventArgs& report)
        { throw runtime::InvalidOperationError("subscriber refused " + report.Device->IpAddress().value_or("")); }));
    const ScanOutcome outcome = Scan("127.0.9.0/24", {80});
    // The first failure in host order, whichever ended first.
    EXPECT_EQ(outcome.FailureText(), "subscriber refused 127.0.9.3");
    ASSERT_FALSE(outcome.Reports.empty());
    EXPECT_EQ(outcome.Reports.back(), (CidrScanProgress{"127.0.9.0/24", 254, 254, 2}));
    EXPECT_FALSE(adapter_->IsScanning());
}

TEST_F(CidrScanFixture, AnInvalidRangeFailsWithItsTextAndReleasesTheScan)
{
    const ScanOutcome outcome = Scan("127.0.9.0/8", {80});
    EXPECT_EQ(outcome.FailureText(), "Invalid CIDR notation or prefix out of range (16-32): 127.0.9.0/8");
    EXPECT_TRUE(outcome.Reports.empty());
    EXPECT_FALSE(adapter_->IsScanning());
    EXPECT_TRUE(sink_->Entries().empty());
}

// ---- hostile hosts: bounded in time and memory, named from what arrived ------------------------

struct HostileCase
{
    std::string name;
    std::function<void(CidrScanFixture&)> Start;
    std::vector<std::int32_t> Ports;
    std::optional<std::string> FriendlyName;
    std::optional<std::string> Manufacturer;
};

class CidrScanHostileTest : public CidrScanFixture, public testing::WithParamInterface<HostileCase>
{
public:
    using CidrScanFixture::Misbehave;
    using CidrScanFixture::Serve;
};

TEST_P(CidrScanHostileTest, EndsWithinTwoRequestTimeOutsAndKeepsWhatArrived)
{
    const HostileCase& c = GetParam();
    c.Start(*this);
    Listen();
    const ScanOutcome outcome = Scan(std::string(HostAddress) + "/32", c.Ports);
    ASSERT_FALSE(outcome.Failure) << outcome.FailureText();
    // The description and the root page at most, each within the request time-out (with room
    // for a loaded machine; an unbounded read would hold the scan to the test's deadline).
    EXPECT_LT(outcome.Took, 2 * RequestTimeout + 8s);
    const auto neighbors = Neighbors();
    ASSERT_EQ(neighbors.size(), 1u);
    EXPECT_EQ(neighbors[0]->FriendlyName(), c.FriendlyName);
    EXPECT_EQ(neighbors[0]->Manufacturer(), c.Manufacturer);
    EXPECT_FALSE(adapter_->IsScanning());
}

sim::HttpReply Delivered(sim::ReplyDelivery delivery, std::string body = "<title>T</title>")
{
    sim::HttpReply reply;
    reply.Delivery = delivery;
    reply.Headers = {{"Server", "hostile"}};
    reply.Body = std::move(body);
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, CidrScanHostileTest,
    testing::Values(
        HostileCase{"AcceptsAndNeverAnswers",
                    [](CidrScanFixture& f)
                    { static_cast<CidrScanHostileTest&>(f).Misbehave(HostAddress, 80, Delivered(sim::ReplyDelivery::NeverAnswer)); },
                    {80}, std::nullopt, std::nullopt},
        HostileCase{"SendsHeadersThenStallsItsBody",
                    [](CidrScanFixture& f)
                    {
                        static_cast<CidrScanHostileTest&>(f).Misbehave(
                            HostAddress, 80, Delivered(sim::ReplyDelivery::StallBody, Repeat("x", 2000)));
                    },
                    {80}, std::nullopt, std::nullopt},
        HostileCase{"SendsAnEndlessBody",
                    [](CidrScanFixture& f)
                    {
                        static_cast<CidrScanHostileTest&>(f).Serve(HostAddress, 80, [](const test::HttpExchange&) {
                            ScriptedReply reply = Page("", {{"Server", "endless"}});
                            reply.Kind = ReplyKind::EndlessBody;
                            return reply;
                        });
                    },
                    {80}, std::nullopt, "endless"},
        HostileCase{"RedirectsInALoop",
                    [](CidrScanFixture& f)
                    {
                        static_cast<CidrScanHostileTest&>(f).Serve(HostAddress, 80, [](const test::HttpExchange& e) {
                            ScriptedReply reply = ScriptedReply::Redirect(e.Target);
                            reply.Fields.emplace_back("Server", "loop");
                            return reply;
                        });
                    },
                    {80}, std::nullopt, "loop"},
        HostileCase{"ResetsTheTlsHandshake",
                    [](CidrScanFixture& f)
                    { static_cast<CidrScanHostileTest&>(f).Misbehave(HostAddress, 443, Delivered(sim::ReplyDelivery::Reset)); },
                    {443}, std::nullopt, std::nullopt}),
    test::NameMember());

TEST_F(CidrScanFixture, ARedirectToLoopbackIsNotFollowed)
{
    auto target = Serve("127.0.0.1", 80, ByTarget({{"/", Page("<title>Inside</title>", {{"Server", "inside"}})}}));
    Serve(HostAddress, 80, [](const test::HttpExchange&) {
        ScriptedReply reply = ScriptedReply::Redirect("http://127.0.0.1:80/");
        reply.Fields.emplace_back("Server", "outside");
        return reply;
    });
    Listen();
    const ScanOutcome outcome = Scan(std::string(HostAddress) + "/32", {80});
    ASSERT_FALSE(outcome.Failure) << outcome.FailureText();
    ASSERT_EQ(Neighbors().size(), 1u);
    EXPECT_EQ(Neighbors()[0]->Manufacturer(), "outside");
    EXPECT_FALSE(Neighbors()[0]->FriendlyName().has_value());
    EXPECT_EQ(target->Connections(), 0u);
}

// ---- texts without I/O ------------------------------------------------------------------------

TEST(CidrScanTextsTest, TheBaseUrlWritesThePortAndUsesHttpsOnlyFor443)
{
    EXPECT_EQ(CidrScanAdapter::BaseUrl(ip::make_address_v4("10.0.0.1"), 80), "http://10.0.0.1:80/");
    EXPECT_EQ(CidrScanAdapter::BaseUrl(ip::make_address_v4("10.0.0.1"), 443), "https://10.0.0.1:443/");
    EXPECT_EQ(CidrScanAdapter::BaseUrl(ip::make_address_v4("10.0.0.1"), 8443), "http://10.0.0.1:8443/");
}

} // namespace
} // namespace orvik::discovery
