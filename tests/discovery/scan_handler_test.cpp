// The "scan." methods over a real range-scan adapter in a private network namespace; pushed
// messages are caught as the WebSocket server would get them.
#include "access/LoopbackHttpServer.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "discovery/adapters/CidrScanAdapter.h"
#include "discovery/rpc/ScanHandler.h"
#include "netbed/NetBed.h"
#include "service/jsonrpc/RpcParams.h"
#include "service/runtime/IoRuntime.h"
#include "sim/HttpServer.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
namespace json = boost::json;

constexpr auto ScanDeadline = 20s;

struct Pushed
{
    std::string Type;
    json::object Payload;
};

class ScanHandlerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        privateNetwork_ = test::NetBed::EnterPrivateNetworkScoped();
        runtime_ = std::make_unique<runtime::IoRuntime>(4);
        runtime_->Start();
        auto network = std::make_shared<access::DefaultNetworkProvider>(
            std::make_shared<access::HttpClient>(access::HttpClientOptions{}));
        access::HttpClientOptions options = access::HttpClientOptions::RangeScan();
        options.RequestTimeout = 1500ms;
        http_ = std::make_shared<access::HttpClient>(options);
        adapter_ = std::make_shared<CidrScanAdapter>(
            network, std::make_shared<access::XmlEndpointClient>(network, loggers_, 1000ms), loggers_, http_);
        handler_ = std::make_unique<ScanHandler>(adapter_,
                                                 [this](std::string_view type, std::string text)
                                                 {
                                                     const json::object message = json::parse(text).as_object();
                                                     EXPECT_EQ(message.at("type").as_string(), type);
                                                     const std::lock_guard lock(mutex_);
                                                     pushed_.push_back({std::string(type), message.at("payload").as_object()});
                                                     changed_.notify_all();
                                                 });
    }

    void TearDown() override
    {
        handler_.reset();
        if (adapter_)
        {
            const auto end = std::chrono::steady_clock::now() + ScanDeadline;
            while (adapter_->IsScanning() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(5ms);
        }
        servers_.clear();
        simServers_.clear();
        if (runtime_)
        {
            runtime_->Stop();
            runtime_->Join();
        }
        if (http_)
            http_->Close();
    }

    // The method's answer as text, or its failure's message.
    std::string Start(const std::string& params)
    {
        const std::optional<json::value> raw =
            params.empty() ? std::nullopt : std::optional<json::value>(json::parse(params));
        try
        {
            const service::OkResult result =
                test::RunWithDeadline(*runtime_, [](ScanHandler& handler, std::optional<json::value> raw)
                                                     -> boost::asio::awaitable<service::OkResult> {
                    co_return co_await handler.Start(service::RpcParams(raw), {});
                }(*handler_, raw));
            return result.Ok ? "ok" : "not ok";
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
    }

    std::string Status() const { return json::serialize(handler_->Status()); }

    std::vector<Pushed> PushedMessages() const
    {
        const std::lock_guard lock(mutex_);
        return pushed_;
    }

    // Waits until a "scan.complete" was pushed, `count` in all.
    std::vector<Pushed> WaitForCompletes(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        const bool done = changed_.wait_for(lock, ScanDeadline,
                                            [&]
                                            {
                                                return std::count_if(pushed_.begin(), pushed_.end(), [](const Pushed& p)
                                                                     { return p.Type == "scan.complete"; }) >=
                                                       static_cast<std::ptrdiff_t>(count);
                                            });
        EXPECT_TRUE(done) << "no scan.complete within " << ScanDeadline.count() << " s";
        return pushed_;
    }

    void WaitUntilIdle()
    {
        const auto end = std::chrono::steady_clock::now() + ScanDeadline;
        while (adapter_->IsScanning())
        {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the scan did not end";
            std::this_thread::sleep_for(5ms);
        }
    }

    void Serve(const std::string& address, std::uint16_t port)
    {
        servers_.push_back(std::make_shared<test::LoopbackHttpServer>(
            [](const test::HttpExchange&) { return test::ScriptedReply::Ok("<title>Page</title>"); }, nullptr,
            ip::tcp::endpoint(ip::make_address(address), port)));
    }

    // Hosts that accept and never answer, from `address` on.
    sim::HttpServer& Silent(const std::string& address, std::uint16_t port, std::uint32_t hosts = 1)
    {
        sim::HttpReply reply;
        reply.Delivery = sim::ReplyDelivery::NeverAnswer;
        auto server =
            std::make_unique<sim::HttpServer>(runtime_->Executor(), [reply](const sim::HttpRequest&) { return reply; });
        const std::uint32_t first = ip::make_address_v4(address).to_uint();
        for (std::uint32_t i = 0; i < hosts; ++i)
            server->Listen(ip::address_v4(first + i), port);
        simServers_.push_back(std::move(server));
        return *simServers_.back();
    }

    // Declared first: the test goes back to the namespace it came from after everything else.
    std::unique_ptr<test::NetBed::Entered> privateNetwork_;
    logging::LoggerFactory loggers_;
    std::unique_ptr<runtime::IoRuntime> runtime_;
    std::shared_ptr<access::HttpClient> http_;
    std::shared_ptr<CidrScanAdapter> adapter_;
    std::unique_ptr<ScanHandler> handler_;
    std::vector<std::shared_ptr<test::LoopbackHttpServer>> servers_;
    std::vector<std::unique_ptr<sim::HttpServer>> simServers_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Pushed> pushed_;
};

TEST_F(ScanHandlerTest, AScanAnswersAtOnceReportsInRisingOrderAndCompletesAfterItsFinalReport)
{
    Serve("127.0.9.5", 80);
    Serve("127.0.9.77", 9000);
    EXPECT_EQ(Status(), R"({"scanning":false})");
    EXPECT_EQ(Start(R"({"cidr":"127.0.9.0/24"})"), "ok");
    const std::vector<Pushed> pushed = WaitForCompletes(1);
    ASSERT_GE(pushed.size(), 2u);
    std::int64_t before = 0;
    for (std::size_t i = 0; i + 1 < pushed.size(); ++i)
    {
        ASSERT_EQ(pushed[i].Type, "scan.progress");
        const json::object& payload = pushed[i].Payload;
        EXPECT_EQ(payload.size(), 4u);
        EXPECT_EQ(payload.at("cidr").as_string(), "127.0.9.0/24");
        EXPECT_EQ(payload.at("total").as_int64(), 254);
        EXPECT_GT(payload.at("scanned").as_int64(), before);
        before = payload.at("scanned").as_int64();
    }
    EXPECT_EQ(json::serialize(pushed[pushed.size() - 2].Payload),
              R"({"cidr":"127.0.9.0/24","scanned":254,"total":254,"found":2})");
    EXPECT_EQ(pushed.back().Type, "scan.complete");
    EXPECT_EQ(json::serialize(pushed.back().Payload), R"({"cidr":"127.0.9.0/24","devicesFound":2})");
    WaitUntilIdle();
    EXPECT_EQ(Status(), R"({"scanning":false,"cidr":"127.0.9.0/24","scanned":254,"total":254,"found":2})");
}

struct RefusedCase
{
    std::string name;
    std::string Params;
    std::string Error;
};

class ScanStartRefusedTest : public ScanHandlerTest, public testing::WithParamInterface<RefusedCase>
{
};

TEST_P(ScanStartRefusedTest, FailsWithItsTextPushesNothingAndKeepsTheLastScan)
{
    EXPECT_EQ(Start(R"({"cidr":"127.0.9.1/32","ports":[80]})"), "ok");
    WaitForCompletes(1);
    WaitUntilIdle();
    const std::string status = Status();
    const std::size_t pushedBefore = PushedMessages().size();

    EXPECT_EQ(Start(GetParam().Params), GetParam().Error);
    EXPECT_FALSE(adapter_->IsScanning());
    EXPECT_EQ(Status(), status);
    // A later scan's messages come after anything the refused one could have pushed.
    EXPECT_EQ(Start(R"({"cidr":"127.0.9.2/32","ports":[80]})"), "ok");
    const std::vector<Pushed> pushed = WaitForCompletes(2);
    for (std::size_t i = pushedBefore; i < pushed.size(); ++i)
        EXPECT_EQ(pushed[i].Payload.at("cidr").as_string(), "127.0.9.2/32") << pushed[i].Type;
}

const std::string InvalidRange = "Invalid CIDR notation or prefix out of range (16-32): ";
const std::string InvalidPorts = "Invalid param: ports must hold 32-bit integers";
const std::string MissingCidr = "Missing required param: cidr";

INSTANTIATE_TEST_SUITE_P(
    Requests, ScanStartRefusedTest,
    testing::Values(RefusedCase{"PrefixEight", R"({"cidr":"10.0.0.0/8"})", InvalidRange + "10.0.0.0/8"},
                    RefusedCase{"OnlyAPrefix", R"({"cidr":"/33"})", InvalidRange + "/33"},
                    RefusedCase{"NoSlash", R"({"cidr":"10.0.0.0"})", InvalidRange + "10.0.0.0"},
                    RefusedCase{"TwoSlashes", R"({"cidr":"10.0.0.0/24/1"})", InvalidRange + "10.0.0.0/24/1"},
                    RefusedCase{"LetterPrefix", R"({"cidr":"10.0.0.0/x"})", InvalidRange + "10.0.0.0/x"},
                    RefusedCase{"Ipv6", R"({"cidr":"::1/24"})", InvalidRange + "::1/24"},
                    RefusedCase{"ShortForm", R"({"cidr":"10.1/24"})", InvalidRange + "10.1/24"},
                    RefusedCase{"HugePrefix", R"({"cidr":"1.2.3.4/2147483648"})", InvalidRange + "1.2.3.4/2147483648"},
                    // The message is a C string: it ends at the NUL.
                    RefusedCase{"EmbeddedNul", R"({"cidr":"10.0.0.0/2\u00004"})", InvalidRange + "10.0.0.0/2"},
                    RefusedCase{"EmptyText", R"({"cidr":""})", InvalidRange},
                    RefusedCase{"NoCidr", R"({"ports":[80]})", MissingCidr},
                    RefusedCase{"NumberCidr", R"({"cidr":24})", MissingCidr},
                    RefusedCase{"NoParams", "", MissingCidr},
                    RefusedCase{"ArrayParams", R"(["127.0.9.0/24"])", MissingCidr},
                    RefusedCase{"StringPort", R"({"cidr":"127.0.9.0/24","ports":["80"]})", InvalidPorts},
                    RefusedCase{"FractionPort", R"({"cidr":"127.0.9.0/24","ports":[80.5]})", InvalidPorts},
                    RefusedCase{"ExponentPort", R"({"cidr":"127.0.9.0/24","ports":[8e1]})", InvalidPorts},
                    RefusedCase{"PortPast32Bits", R"({"cidr":"127.0.9.0/24","ports":[2147483648]})", InvalidPorts},
                    RefusedCase{"NullPort", R"({"cidr":"127.0.9.0/24","ports":[80,null]})", InvalidPorts},
                    // "cidr" is read first, then "ports", then the range.
                    RefusedCase{"BadPortBeforeBadRange", R"({"cidr":"x","ports":[true]})", InvalidPorts}),
    test::NameMember());

TEST_F(ScanHandlerTest, AStartWhileAScanRunsIsRefusedAndAStopEndsItWithoutCompletion)
{
    // More silent hosts than the scan probes at once: the rest wait when the stop comes.
    sim::HttpServer& silent = Silent("127.0.9.1", 80, 60);
    EXPECT_EQ(Start(R"({"cidr":"127.0.9.0/24","ports":[80]})"), "ok");
    // Reserved before the answer: a second start right after is refused, not answered and dropped.
    EXPECT_TRUE(adapter_->IsScanning());
    EXPECT_EQ(Start(R"({"cidr":"127.0.9.0/24","ports":[80]})"), "A scan is already in progress");
    const auto end = std::chrono::steady_clock::now() + ScanDeadline;
    while (silent.OpenConnections() < 50)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the scan never reached the silent host";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(handler_->Stop().Ok);
    WaitUntilIdle();
    const std::string status = Status();
    EXPECT_EQ(json::parse(status).as_object().at("scanning").as_bool(), false);
    EXPECT_TRUE(handler_->Stop().Ok);

    // Whatever the stopped scan had left to push came before this scan's messages.
    EXPECT_EQ(Start(R"({"cidr":"127.0.9.200/32","ports":[80]})"), "ok");
    const std::vector<Pushed> pushed = WaitForCompletes(1);
    ASSERT_EQ(pushed.back().Type, "scan.complete");
    EXPECT_EQ(pushed.back().Payload.at("cidr").as_string(), "127.0.9.200/32");
    for (std::size_t i = 0; i + 1 < pushed.size(); ++i)
        EXPECT_NE(pushed[i].Type, "scan.complete");
}

struct ScanPortsCase
{
    std::string name;
    std::string Params;
    std::int64_t Found;
};

class ScanStartPortsTest : public ScanHandlerTest, public testing::WithParamInterface<ScanPortsCase>
{
};

TEST_P(ScanStartPortsTest, PortsThatAreNoArrayMeanTheDefaultOnesAndAnEmptyArrayTriesNone)
{
    Serve("127.0.9.1", 9000);
    EXPECT_EQ(Start(GetParam().Params), "ok");
    const std::vector<Pushed> pushed = WaitForCompletes(1);
    EXPECT_EQ(pushed.back().Payload.at("devicesFound").as_int64(), GetParam().Found);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ScanStartPortsTest,
    testing::Values(ScanPortsCase{"NoPorts", R"({"cidr":"127.0.9.1/32"})", 1},
                    ScanPortsCase{"StringPorts", R"({"cidr":"127.0.9.1/32","ports":"80"})", 1},
                    ScanPortsCase{"ObjectPorts", R"({"cidr":"127.0.9.1/32","ports":{"a":80}})", 1},
                    ScanPortsCase{"EmptyArray", R"({"cidr":"127.0.9.1/32","ports":[]})", 0},
                    ScanPortsCase{"DuplicatesKept", R"({"cidr":"127.0.9.1/32","ports":[80,9000,9000]})", 1}),
    test::NameMember());

TEST_F(ScanHandlerTest, ASlash31CompletesWithNothingFoundAndNoProgress)
{
    EXPECT_EQ(Start(R"({"cidr":"127.0.9.0/31"})"), "ok");
    const std::vector<Pushed> pushed = WaitForCompletes(1);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(json::serialize(pushed[0].Payload), R"({"cidr":"127.0.9.0/31","devicesFound":0})");
    WaitUntilIdle();
    EXPECT_EQ(Status(), R"({"scanning":false})");
}

TEST_F(ScanHandlerTest, AfterANewStartAndBeforeItsFirstReportTheStatusHoldsOnlyScanning)
{
    EXPECT_EQ(Start(R"({"cidr":"127.0.9.1/32","ports":[80]})"), "ok");
    WaitForCompletes(1);
    WaitUntilIdle();
    Silent("127.0.9.1", 80);
    EXPECT_EQ(Start(R"({"cidr":"127.0.9.1/32","ports":[80]})"), "ok");
    EXPECT_EQ(Status(), R"({"scanning":true})");
    handler_->Stop();
}

} // namespace
} // namespace orvik::discovery
