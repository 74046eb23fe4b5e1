// The range scan through the built service in a network namespace of the test's own: a /24 of
// loopback addresses holding a simulated KR module, a web page and a TLS-only host, scanned with
// discovery stopped and started, with a WebSocket client catching what is pushed.
// The one translation unit of this test program that compiles Asio's TLS support (for the
// TLS-only host).
#include <boost/asio/ssl/impl/src.hpp>

#include "access/LoopbackHttpServer.h"
#include "access/TestCertificate.h"
#include "netbed/NetBed.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "sim/HttpServer.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/TestNames.h"
#include "support/WebSocketTestClient.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
namespace json = boost::json;
namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::ScriptedReply;

constexpr auto ScanDeadline = 60s;
constexpr const char* Range = "127.0.9.0/24";

std::string ScanRpcLogText(const fs::path& dir)
{
    std::string text;
    if (!fs::exists(dir))
        return text;
    for (const auto& item : fs::directory_iterator(dir))
    {
        if (item.path().filename().string().starts_with("qx-orvik-rpc-"))
        {
            std::ifstream in(item.path(), std::ios::binary);
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return text;
}

// The service with one WebSocket client it has registered.
class ScanProcess
{
public:
    ScanProcess()
    {
        service_.emplace(std::vector<std::string>{"--log-dir=" + (dir_.Path() / "logs").string()});
        const std::optional<int> port = service_->ReadPortNotice();
        if (!port)
            throw std::runtime_error("no port notice");
        Call("system.ping");
        if (client_.Connect(static_cast<std::uint16_t>(*port)) != 101)
            throw std::runtime_error("the WebSocket client was refused");
        const auto deadline = std::chrono::steady_clock::now() + ScanDeadline;
        while (ScanRpcLogText(dir_.Path() / "logs").find("[ws-server] Client connected") == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the server never registered the WebSocket client");
            std::this_thread::sleep_for(10ms);
        }
    }

    json::value Call(const std::string& method, const std::optional<std::string>& params = std::nullopt)
    {
        const int id = ++nextId_;
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
        if (params)
            line += R"(,"params":)" + *params;
        line += "}\n";
        if (!service_->Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_->ReadStdoutLine(ScanDeadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        json::value parsed = json::parse(*response);
        if (parsed.at("id").as_int64() != id)
            throw std::runtime_error("a response to another request: " + *response);
        return parsed;
    }

    std::string Answer(const std::string& method, const std::optional<std::string>& params = std::nullopt)
    {
        const json::value response = Call(method, params);
        return json::serialize(response.as_object().contains("result") ? response.at("result") : response.at("error"));
    }

    // Pushed messages up to and with the first of that type (and that "cidr", when given).
    std::vector<json::value> PushesThrough(std::string_view type, std::optional<std::string> cidr = std::nullopt)
    {
        std::vector<json::value> pushes;
        for (;;)
        {
            const std::optional<std::string> message = client_.Read(ScanDeadline);
            if (!message)
                throw std::runtime_error("no " + std::string(type) + " pushed");
            pushes.push_back(json::parse(*message));
            const json::value& last = pushes.back();
            if (last.at("type").as_string() == type &&
                (!cidr || last.at("payload").at("cidr").as_string() == *cidr))
                return pushes;
        }
    }

    std::optional<json::value> NextPush(std::chrono::milliseconds wait)
    {
        const std::optional<std::string> message = client_.Read(wait);
        if (!message)
            return std::nullopt;
        return json::parse(*message);
    }

    void Finish()
    {
        service_->CloseStdin();
        EXPECT_EQ(service_->WaitForExitCode(), 0);
    }

private:
    orvik::test::TempDir dir_;
    std::optional<orvik::test::ServiceProcess> service_;
    orvik::test::WebSocketTestClient client_;
    int nextId_ = 0;
};

std::vector<json::value> OfType(const std::vector<json::value>& pushes, std::string_view type)
{
    std::vector<json::value> found;
    for (const json::value& push : pushes)
    {
        if (push.at("type").as_string() == type)
            found.push_back(push);
    }
    return found;
}

class ScanProcessTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = orvik::test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        // Discovery's multicast searches stay in a namespace of this test's own.
        orvik::test::NetBed::EnterPrivateNetwork();
        simulator_.emplace();
        sim::DeviceOptions kr("kr-726", {80});
        kr.Address = ip::make_address_v4("127.0.9.10");
        simulator_->Add(kr);
        page_ = std::make_unique<orvik::test::LoopbackHttpServer>(
            [](const orvik::test::HttpExchange& exchange)
            {
                if (exchange.Target != "/")
                {
                    ScriptedReply missing;
                    missing.Status = 404;
                    missing.Reason = "Not Found";
                    return missing;
                }
                ScriptedReply reply = ScriptedReply::Ok("<html><TITLE>\n   Router \n</title></html>");
                reply.Fields.emplace_back("Server", "Acme-httpd/2");
                return reply;
            },
            nullptr, ip::tcp::endpoint(ip::make_address("127.0.9.20"), 8080));
        secure_ = std::make_unique<orvik::test::LoopbackHttpServer>(
            [](const orvik::test::HttpExchange&) { return ScriptedReply::Ok("<title>Office Printer</title>"); },
            certificate_.ServerContext(), ip::tcp::endpoint(ip::make_address("127.0.9.30"), 443));
    }

    orvik::test::TestCertificate certificate_{"IP:127.0.9.30"};
    std::optional<sim::DeviceSimulator> simulator_;
    std::unique_ptr<orvik::test::LoopbackHttpServer> page_;
    std::unique_ptr<orvik::test::LoopbackHttpServer> secure_;
};

TEST_F(ScanProcessTest, ScansCountAlwaysAndRegisterWhatTheyFindWhileDiscoveryRuns)
{
    ScanProcess process;

    // Discovery not started: the scan counts its hosts, and nothing joins the registry.
    EXPECT_EQ(process.Answer("scan.start", R"({"cidr":"127.0.9.0/24"})"), R"({"ok":true})");
    std::vector<json::value> pushes = process.PushesThrough("scan.complete");
    EXPECT_EQ(json::serialize(pushes.back().at("payload")), R"({"cidr":"127.0.9.0/24","devicesFound":3})");
    EXPECT_TRUE(OfType(pushes, "device.discovered").empty());
    EXPECT_TRUE(OfType(pushes, "neighborhood.discovered").empty());
    EXPECT_EQ(process.Answer("neighborhood.devices"), "[]");
    EXPECT_EQ(process.Answer("discover.devices"), "[]");

    EXPECT_EQ(process.Answer("discover.start"), R"({"ok":true})");
    EXPECT_EQ(process.Answer("scan.start", R"({"cidr":"127.0.9.0/24"})"), R"({"ok":true})");
    pushes = process.PushesThrough("scan.complete");
    const std::vector<json::value> progress = OfType(pushes, "scan.progress");
    ASSERT_FALSE(progress.empty());
    std::int64_t scanned = 0;
    int complete = 0;
    for (const json::value& push : progress)
    {
        const json::object& payload = push.at("payload").as_object();
        ASSERT_EQ(payload.size(), 4u) << json::serialize(payload);
        EXPECT_EQ(payload.at("cidr").as_string(), Range);
        EXPECT_EQ(payload.at("total").as_int64(), 254);
        EXPECT_GT(payload.at("scanned").as_int64(), scanned);
        scanned = payload.at("scanned").as_int64();
        if (scanned == 254)
        {
            ++complete;
            EXPECT_EQ(payload.at("found").as_int64(), 3);
        }
    }
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(json::serialize(pushes.back().at("payload")), R"({"cidr":"127.0.9.0/24","devicesFound":3})");

    // The neighbours are enriched beside the scan: they may still come after its end.
    std::map<std::string, json::value> neighbors;
    std::vector<json::value> devices = OfType(pushes, "device.discovered");
    for (const json::value& push : OfType(pushes, "neighborhood.discovered"))
        neighbors[std::string(push.at("payload").at("deviceId").as_string())] = push.at("payload");
    const auto deadline = std::chrono::steady_clock::now() + ScanDeadline;
    while (neighbors.size() < 3 && std::chrono::steady_clock::now() < deadline)
    {
        const std::optional<json::value> push = process.NextPush(1s);
        if (!push)
            continue;
        if (push->at("type").as_string() == "neighborhood.discovered")
            neighbors[std::string(push->at("payload").at("deviceId").as_string())] = push->at("payload");
        if (push->at("type").as_string() == "device.discovered")
            devices.push_back(*push);
    }
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].at("payload").at("ipAddress").as_string(), "127.0.9.10");
    EXPECT_EQ(devices[0].at("payload").at("configPort").as_int64(), 80);

    const json::array listed = process.Call("neighborhood.devices").at("result").as_array();
    ASSERT_EQ(listed.size(), 3u) << json::serialize(listed);
    std::map<std::string, json::object> byId;
    for (const json::value& neighbor : listed)
        byId[std::string(neighbor.at("deviceId").as_string())] = neighbor.as_object();
    ASSERT_TRUE(byId.contains("ip:127.0.9.10") && byId.contains("ip:127.0.9.20") && byId.contains("ip:127.0.9.30"))
        << json::serialize(listed);
    const json::object& kr = byId["ip:127.0.9.10"];
    EXPECT_EQ(kr.at("manufacturer").as_string(), "Quorvex");
    EXPECT_EQ(kr.at("role").as_int64(), 1); // Industrial
    EXPECT_TRUE(kr.at("isQuorvex").as_bool());
    const json::object& page = byId["ip:127.0.9.20"];
    EXPECT_EQ(page.at("friendlyName").as_string(), "Router");
    EXPECT_EQ(page.at("manufacturer").as_string(), "Acme-httpd/2");
    EXPECT_EQ(page.at("webUrl").as_string(), "http://127.0.9.20:8080/");
    EXPECT_EQ(page.at("role").as_int64(), 2); // Infrastructure
    const json::object& secure = byId["ip:127.0.9.30"];
    EXPECT_EQ(secure.at("friendlyName").as_string(), "Office Printer");
    EXPECT_EQ(secure.at("manufacturer").as_string(), "");
    EXPECT_EQ(secure.at("webUrl").as_string(), "https://127.0.9.30:443/");
    EXPECT_EQ(secure.at("role").as_int64(), 4); // Endpoint

    EXPECT_EQ(process.Answer("scan.status"),
              R"({"scanning":false,"cidr":"127.0.9.0/24","scanned":254,"total":254,"found":3})");

    // One port only: only the page answers on it.
    EXPECT_EQ(process.Answer("scan.start", R"({"cidr":"127.0.9.0/24","ports":[8080]})"), R"({"ok":true})");
    pushes = process.PushesThrough("scan.complete");
    EXPECT_EQ(json::serialize(pushes.back().at("payload")), R"({"cidr":"127.0.9.0/24","devicesFound":1})");
    process.Finish();
}

struct ScanBadRequest
{
    std::string name;
    std::string Params;
    std::string Error;
};

const ScanBadRequest BadRequests[] = {
    {"PrefixEight", R"({"cidr":"10.0.0.0/8"})",
     R"({"code":-32603,"message":"Internal error: Invalid CIDR notation or prefix out of range (16-32): 10.0.0.0/8"})"},
    {"Ipv6", R"({"cidr":"::1/24"})",
     R"({"code":-32603,"message":"Internal error: Invalid CIDR notation or prefix out of range (16-32): ::1/24"})"},
    {"NoCidr", R"({})", R"({"code":-32603,"message":"Internal error: Missing required param: cidr"})"},
    {"NumberCidr", R"({"cidr":5})", R"({"code":-32603,"message":"Internal error: Missing required param: cidr"})"},
    {"BadPort", R"({"cidr":"127.0.9.0/24","ports":[80.5]})",
     R"({"code":-32603,"message":"Internal error: Invalid param: ports must hold 32-bit integers"})"},
};

TEST_F(ScanProcessTest, BadRequestsPushNothingAndAStopMidScanEndsWithoutCompletion)
{
    // A slow first host that reports once it ends, then silent hosts past the first hundred that
    // hold every other worker.
    orvik::runtime::IoRuntime hostRuntime(2);
    hostRuntime.Start();
    sim::HttpReply slow;
    slow.DelayBeforeHeaders = 400ms;
    sim::HttpServer slowHost(hostRuntime.Executor(), [slow](const sim::HttpRequest&) { return slow; });
    slowHost.Listen(ip::make_address("127.0.10.1"), 80);
    sim::HttpReply never;
    never.Delivery = sim::ReplyDelivery::NeverAnswer;
    sim::HttpServer silent(hostRuntime.Executor(), [never](const sim::HttpRequest&) { return never; });
    for (std::uint32_t i = 0; i < 60; ++i)
        silent.Listen(ip::address_v4(ip::make_address_v4("127.0.10.100").to_uint() + i), 80);

    ScanProcess process;
    for (const ScanBadRequest& bad : BadRequests)
        EXPECT_EQ(process.Answer("scan.start", bad.Params), bad.Error) << bad.name;
    EXPECT_EQ(process.Answer("scan.status"), R"({"scanning":false})");

    EXPECT_EQ(process.Answer("scan.start", R"({"cidr":"127.0.10.0/24","ports":[80]})"), R"({"ok":true})");
    EXPECT_EQ(process.Answer("scan.start", R"({"cidr":"127.0.9.0/24"})"),
              R"({"code":-32603,"message":"Internal error: A scan is already in progress"})");
    // Nothing of the refused requests: the first push is this scan's report of its slow host.
    const std::vector<json::value> early = process.PushesThrough("scan.progress");
    ASSERT_EQ(early.size(), 1u) << json::serialize(early.front());
    EXPECT_EQ(early.front().at("payload").at("cidr").as_string(), "127.0.10.0/24");
    const auto deadline = std::chrono::steady_clock::now() + ScanDeadline;
    while (silent.OpenConnections() < 49)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the workers never reached the silent hosts";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(process.Answer("scan.stop"), R"({"ok":true})");
    EXPECT_EQ(process.Answer("scan.stop"), R"({"ok":true})");
    std::string status;
    while (json::parse(status = process.Answer("scan.status")).at("scanning").as_bool())
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stopped scan never ended";
        std::this_thread::sleep_for(10ms);
    }
    // The last report stays.
    const json::object last = json::parse(status).as_object();
    ASSERT_EQ(last.size(), 5u) << status;
    EXPECT_EQ(last.at("cidr").as_string(), "127.0.10.0/24");
    EXPECT_LT(last.at("scanned").as_int64(), 254);
    EXPECT_EQ(last.at("total").as_int64(), 254);

    // What the stopped scan had left to push comes before the next scan's messages.
    EXPECT_EQ(process.Answer("scan.start", R"({"cidr":"127.0.9.0/24","ports":[8080]})"), R"({"ok":true})");
    const std::vector<json::value> pushes = process.PushesThrough("scan.complete");
    EXPECT_EQ(OfType(pushes, "scan.complete").size(), 1u);
    EXPECT_EQ(pushes.back().at("payload").at("cidr").as_string(), "127.0.9.0/24");
    process.Finish();
    silent.Stop();
    slowHost.Stop();
    hostRuntime.Stop();
    hostRuntime.Join();
}

} // namespace
