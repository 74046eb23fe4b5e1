// The discovery methods through the built service: devices added by address from simulated
// devices on loopback, each pushed once to a WebSocket client, the registry listed, restarted
// and shown in the diagnostic snapshot; the answers and log lines of bad input.
#include "netbed/NetBed.h"
#include "service/time/DateTimeOffset.h"
#include "sim/DeviceSimulator.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/TestNames.h"
#include "support/WebSocketTestClient.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::ServiceProcess;
using orvik::test::ReadFile;
using orvik::test::TempDir;
using orvik::test::WebSocketTestClient;
using Texts = std::vector<std::string>;

constexpr auto DiscoveryDeadline = 30s;

// The text of the log files whose names start so ("qx-orvik-rpc-" for the RPC file).
std::string DiscoveryLogText(const fs::path& dir, bool rpc)
{
    std::string text;
    if (!fs::exists(dir))
        return text;
    for (const auto& item : fs::directory_iterator(dir))
    {
        const std::string name = item.path().filename().string();
        if (name.starts_with("qx-orvik-rpc-") == rpc)
            text += ReadFile(item.path());
    }
    return text;
}

Texts PortsAndPages(sim::SimulatedDevice& device)
{
    Texts seen;
    for (const sim::HttpRequest& request : device.Requests().All())
        seen.push_back(std::to_string(request.LocalPort) + " " + request.Target);
    return seen;
}

// The service with a log directory (so the tests can see when the server has taken a client,
// and what was logged) and one WebSocket client the server has registered.
class DiscoveryProcess
{
public:
    explicit DiscoveryProcess(std::vector<std::string> extraArgs = {})
    {
        std::vector<std::string> args{"--log-dir=" + Logs().string()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        service_.emplace(args);
        const std::optional<int> port = service_->ReadPortNotice();
        if (!port)
            throw std::runtime_error("no port notice");
        // The server logs from the moment the service serves; a client taken before that is
        // registered but never logged, so the client connects once a ping has been answered.
        if (!service_->Write(R"({"jsonrpc":"2.0","id":"ready","method":"system.ping"})" "\n") ||
            service_->ReadStdoutLine() != R"({"jsonrpc":"2.0","id":"ready","result":{"pong":true}})")
            throw std::runtime_error("the service did not answer a ping");
        if (client_.Connect(static_cast<std::uint16_t>(*port)) != 101)
            throw std::runtime_error("the WebSocket client was refused");
        // A push reaches only clients the server has registered; it says so in its RPC file.
        const auto deadline = std::chrono::steady_clock::now() + DiscoveryDeadline;
        while (DiscoveryLogText(Logs(), true).find("[ws-server] Client connected") == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the server never registered the WebSocket client");
            std::this_thread::sleep_for(10ms);
        }
    }

    fs::path Logs() const { return dir_.Path() / "logs"; }
    ServiceProcess& Service() { return *service_; }
    WebSocketTestClient& Client() { return client_; }

    // Sends one request and gives its response, parsed.
    boost::json::value Call(const std::string& method, const std::optional<std::string>& params = std::nullopt)
    {
        const int id = ++nextId_;
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
        if (params)
            line += R"(,"params":)" + *params;
        line += "}\n";
        if (!service_->Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_->ReadStdoutLine(DiscoveryDeadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        lastRaw_ = *response;
        boost::json::value parsed = boost::json::parse(*response);
        if (parsed.at("id").as_int64() != id)
            throw std::runtime_error("a response to another request: " + *response);
        return parsed;
    }

    const std::string& LastRaw() const { return lastRaw_; }

    // The next pushed message, parsed.
    boost::json::value NextPush()
    {
        const std::optional<std::string> message = client_.Read(DiscoveryDeadline);
        if (!message)
            throw std::runtime_error("no pushed message");
        return boost::json::parse(*message);
    }

    // Ends the service in order, so that every log line has been written.
    void Finish()
    {
        service_->CloseStdin();
        EXPECT_EQ(service_->WaitForExitCode(), 0);
    }

private:
    TempDir dir_;
    std::optional<ServiceProcess> service_;
    WebSocketTestClient client_;
    int nextId_ = 0;
    std::string lastRaw_;
};

const boost::json::value& Result(const boost::json::value& response)
{
    if (!response.as_object().contains("result"))
        throw std::runtime_error("an error answer: " + boost::json::serialize(response));
    return response.at("result");
}

TEST(DiscoveryProcess, AddedDevicesAreAnsweredPushedListedRestartedAndInTheSnapshot)
{
    // The restart starts the multicast searches: they stay in a namespace of this test's own.
    orvik::test::NetBed::EnterPrivateNetwork();
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-726", {9000}));
    auto& tl = simulator.Add(sim::DeviceOptions("tl-226", {80}));
    auto& qx = simulator.Add(sim::DeviceOptions("qx-360", {5001}));
    DiscoveryProcess process;

    struct Added
    {
        sim::SimulatedDevice* device;
        int configPort;
        bool lines;
    };
    const Added devices[] = {{&kr, 9000, true}, {&tl, 80, false}, {&qx, 5001, false}};
    std::vector<boost::json::value> records;
    for (const Added& added : devices)
    {
        const boost::json::value record =
            Result(process.Call("discover.add", R"({"ip":")" + added.device->AddressText() + R"("})"));
        const std::string label = added.device->AddressText();
        EXPECT_EQ(record.at("ipAddress").as_string(), added.device->AddressText()) << label;
        EXPECT_EQ(record.at("configPort").as_int64(), added.configPort) << label;
        EXPECT_EQ(record.at("deviceState").as_int64(), 1) << label;
        EXPECT_TRUE(record.at("manuallyAdded").as_bool()) << label;
        EXPECT_EQ(record.at("lineInfo").is_null(), !added.lines) << label;
        EXPECT_EQ(record.at("networkInterfaceName").as_string(), "lo") << label;

        const boost::json::value push = process.NextPush();
        EXPECT_EQ(push.at("type").as_string(), "device.discovered") << label;
        EXPECT_EQ(push.at("payload"), record) << label;
        // A device on port 80 or 5001 gets its baseline read next, which may refresh the record's
        // details from "devinfo.xml" (pushed as "device.updated"); on 9000 it has no such read.
        boost::json::value latest = record;
        if (added.configPort != 9000)
        {
            for (boost::json::value next = process.NextPush();; next = process.NextPush())
            {
                const std::string type(next.at("type").as_string());
                if (type == "device.updated")
                    latest = next.at("payload");
                if (type.starts_with("template."))
                    break;
            }
        }
        records.push_back(latest);
    }
    EXPECT_EQ(PortsAndPages(kr), (Texts{"9000 /description.xml", "9000 /lineinfo.xml"}));
    EXPECT_EQ(PortsAndPages(tl), (Texts{"80 /description.xml", "80 /description.xml", "80 /devinfo.xml", "80 /p1",
                                        "80 /p2"}));
    EXPECT_EQ(PortsAndPages(qx), (Texts{"5001 /description.xml", "5001 /description.xml", "5001 /devinfo.xml"}));

    // Added again: a fresh record of the same device, and no push.
    const boost::json::value again =
        Result(process.Call("discover.add", R"({"ip":")" + kr.AddressText() + R"("})"));
    EXPECT_EQ(again.at("macAddress"), records[0].at("macAddress"));
    EXPECT_TRUE(again.at("manuallyAdded").as_bool());
    EXPECT_EQ(again.at("ipAddress").as_string(), kr.AddressText());
    EXPECT_GE(orvik::TryParseIso8601(std::string(again.at("firstAdded").as_string())),
              orvik::TryParseIso8601(std::string(records[0].at("firstAdded").as_string())));
    EXPECT_EQ(Result(process.Call("discover.devices")), boost::json::value(boost::json::array(records.begin(), records.end())));

    const boost::json::value snapshotAnswer = process.Call("system.diagnosticSnapshot", "[1]");
    EXPECT_THAT(process.LastRaw(),
                testing::MatchesRegex(R"(.*"result":\{"timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{7}\\u002B00:00",.*)"));
    const boost::json::object& snapshot = Result(snapshotAnswer).as_object();
    Texts members;
    for (const auto& member : snapshot)
        members.emplace_back(member.key());
    EXPECT_EQ(members, (Texts{"timestamp", "tandleVersion", "platform", "arch", "runtime", "elevatedMode",
                              "networkInterfaces", "discoveredDevices"}));
    const boost::json::array& listed = snapshot.at("discoveredDevices").as_array();
    ASSERT_EQ(listed.size(), 3u);
    const boost::json::object& first = listed[0].as_object();
    Texts keys;
    for (const auto& member : first)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (Texts{"model", "ip", "mac", "firmware", "family", "interface", "interfaceType"}));
    EXPECT_EQ(first.at("model").as_string(), "KR-726");
    EXPECT_EQ(first.at("ip").as_string(), kr.AddressText());
    EXPECT_EQ(first.at("mac"), records[0].at("macAddress"));
    EXPECT_EQ(first.at("family").as_string(), "KR");
    EXPECT_EQ(first.at("interface").as_string(), "lo");
    EXPECT_EQ(listed[1].at("family").as_string(), "TL");
    EXPECT_EQ(listed[2].at("family").as_string(), "QX");

    // A restart empties the registry, so the same device is announced again.
    EXPECT_EQ(Result(process.Call("discover.restart")), boost::json::parse(R"({"ok":true})"));
    EXPECT_EQ(Result(process.Call("discover.devices")), boost::json::array());
    const boost::json::value readded =
        Result(process.Call("discover.add", R"({"ip":")" + kr.AddressText() + R"("})"));
    // The next push is this one: the second add of the KR device before the restart pushed nothing.
    const boost::json::value push = process.NextPush();
    EXPECT_EQ(push.at("type").as_string(), "device.discovered");
    EXPECT_EQ(push.at("payload"), readded);
    EXPECT_EQ(Result(process.Call("discover.stop")), boost::json::parse(R"({"ok":true})"));
    process.Finish();
}

struct BadInput
{
    std::string name;
    std::optional<std::string> params;
    std::string error;
};

TEST(DiscoveryProcess, BadInputIsAnsweredWithItsTextAfterItsLogLines)
{
    const BadInput cases[] = {
        {"no params", std::nullopt, "Missing required param: ip"},
        {"an array", "[]", "Missing required param: ip"},
        {"a number", R"({"ip":5})", "Missing required param: ip"},
        {"null", R"({"ip":null})", "Missing required param: ip"},
        {"another letter case", R"({"IP":"x"})", "Missing required param: ip"},
        {"empty", R"({"ip":""})", "An invalid IP address was specified."},
        {"two parts", R"({"ip":"10.1"})", "An invalid IP address was specified."},
        {"hex", R"({"ip":"0x0a.0.0.1"})", "An invalid IP address was specified."},
        {"a leading blank", R"({"ip":" 10.0.0.1"})", "An invalid IP address was specified."},
        {"out of range", R"({"ip":"256.1.1.1"})", "An invalid IP address was specified."},
        {"a line break", R"({"ip":"a\r\nb"})", "An invalid IP address was specified."},
        {"nothing answers", R"({"ip":"127.0.0.9"})", "Failed to add device at 127.0.0.9"},
        {"nothing answers over IPv6", R"({"ip":"::1"})", "Failed to add device at ::1"},
    };
    DiscoveryProcess process;
    for (const BadInput& bad : cases)
    {
        const boost::json::value response = process.Call("discover.add", bad.params);
        ASSERT_TRUE(response.as_object().contains("error")) << bad.name << ": " << process.LastRaw();
        EXPECT_EQ(response.at("error").at("code").as_int64(), -32603) << bad.name;
        EXPECT_EQ(response.at("error").at("message").as_string(), "Internal error: " + bad.error) << bad.name;
    }
    // Parameters of the methods that read none are ignored.
    EXPECT_EQ(Result(process.Call("discover.devices", R"({"ip":"x"})")), boost::json::array());
    EXPECT_EQ(Result(process.Call("neighborhood.devices", "[1,2]")), boost::json::array());
    EXPECT_EQ(Result(process.Call("discover.promoteGhosts", "7")), boost::json::parse(R"({"ok":true})"));
    process.Finish();

    const std::string rpc = DiscoveryLogText(process.Logs(), true);
    const std::string main = DiscoveryLogText(process.Logs(), false);
    // A missing "ip" fails before anything is logged.
    EXPECT_EQ(rpc.find("[discover.add] Adding device at x"), std::string::npos);
    for (const char* text : {"10.1", "0x0a.0.0.1", " 10.0.0.1", "256.1.1.1", "127.0.0.9", "::1"})
        EXPECT_NE(rpc.find(std::string("[discover.add] Adding device at ") + text + "\r\n"), std::string::npos) << text;
    EXPECT_NE(rpc.find("[discover.add] Adding device at \r\n"), std::string::npos);
    // Control characters of a logged value never start a line of their own.
    EXPECT_NE(rpc.find(R"([discover.add] Adding device at a\r\nb)"), std::string::npos) << rpc;
    for (const char* text : {"127.0.0.9", "::1"})
    {
        const std::string failed = std::string("[discover.add] Failed \u2014 no port responded for ") + text;
        const std::string adding = std::string("[discover.add] Adding device at ") + text;
        EXPECT_LT(rpc.find(adding), rpc.find(failed)) << text;
        EXPECT_NE(main.find(std::string("[Warn] [Discovery] Failed to add device manually at ") + text +
                            " \u2014 no port responded"),
                  std::string::npos)
            << text;
    }
}

TEST(DiscoveryProcess, WithoutDiscoveryStartAndRestartAreSkippedAndAddsStillPush)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-741", {9000}));
    DiscoveryProcess process({"--no-discovery"});
    const boost::json::value skipped = boost::json::parse(R"({"ok":true,"skipped":true})");
    EXPECT_EQ(Result(process.Call("discover.start")), skipped);
    EXPECT_EQ(Result(process.Call("discover.restart")), skipped);
    EXPECT_EQ(Result(process.Call("discover.stop")), boost::json::parse(R"({"ok":true})"));

    const boost::json::value record = Result(process.Call("discover.add", R"({"ip":")" + kr.AddressText() + R"("})"));
    const boost::json::value push = process.NextPush();
    EXPECT_EQ(push.at("type").as_string(), "device.discovered");
    EXPECT_EQ(push.at("payload"), record);
    EXPECT_EQ(Result(process.Call("discover.devices")).as_array().size(), 1u);

    // A description without MAC is answered but neither registered nor pushed.
    sim::DeviceOptions noMac("qx-360", {9000});
    noMac.MacAddress = "";
    auto& anonymous = simulator.Add(noMac);
    const boost::json::value unnamed =
        Result(process.Call("discover.add", R"({"ip":")" + anonymous.AddressText() + R"("})"));
    EXPECT_TRUE(unnamed.at("macAddress").is_null());
    EXPECT_EQ(Result(process.Call("discover.devices")).as_array().size(), 1u);
    process.Finish();
    EXPECT_FALSE(process.Client().Read(DiscoveryDeadline)) << "a push after the device without MAC";
}

} // namespace
