// The "template." methods through the built service, against simulated devices on loopback port
// 80: export by family with and without registration, diff after a device-side change, the
// failures as the application sees them, and validation.
#include "sim/ChildProcess.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/WebSocketTestClient.h"
#include "support/TestNames.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::ServiceProcess;
using Texts = std::vector<std::string>;

constexpr auto TemplateDeadline = 30s;

class TemplateProcess
{
public:
    explicit TemplateProcess(std::vector<std::string> args = {}) : cacheHome_(cache_.Path()), service_(std::move(args))
    {
        const std::optional<int> port = service_.ReadPortNotice();
        if (!port)
            throw std::runtime_error("no port notice");
        pushPort_ = *port;
    }

    // Where the pushed messages are sent.
    int PushPort() const { return pushPort_; }

    // The response line to one request with the given id.
    std::string Call(const std::string& method, const std::string& params, const std::string& id = "1")
    {
        std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + '"';
        if (!params.empty())
            line += R"(,"params":)" + params;
        line += "}\n";
        if (!service_.Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_.ReadStdoutLine(TemplateDeadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        return *response;
    }

    boost::json::value Result(const std::string& method, const std::string& params)
    {
        boost::json::value response = boost::json::parse(Call(method, params));
        if (!response.as_object().contains("result"))
            throw std::runtime_error(method + " failed: " + boost::json::serialize(response));
        return response.at("result");
    }

    void Finish()
    {
        service_.CloseStdin();
        EXPECT_EQ(service_.WaitForExitCode(), 0);
    }

private:
    // Baselines of the devices a test adds go to a cache of the test's own.
    class CacheHome
    {
    public:
        explicit CacheHome(const std::filesystem::path& path)
        {
            if (const char* old = std::getenv("XDG_CACHE_HOME"))
                old_ = old;
            ::setenv("XDG_CACHE_HOME", path.c_str(), 1);
        }
        ~CacheHome()
        {
            if (old_)
                ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
            else
                ::unsetenv("XDG_CACHE_HOME");
        }
        CacheHome(const CacheHome&) = delete;
        CacheHome& operator=(const CacheHome&) = delete;

    private:
        std::optional<std::string> old_;
    };

    orvik::test::TempDir cache_{"orvik-template-process"};
    CacheHome cacheHome_;
    ServiceProcess service_;
    int pushPort_ = 0;
};

std::string TemplateIp(const sim::SimulatedDevice& device, const std::string& more = "")
{
    return R"({"ip":")" + device.AddressText() + "\"" + more + "}";
}

// An added device's baseline read runs beside the requests: it is over once the device has
// served "devinfo.xml" (which only that read asks for) and then the read's last page.
void WaitForBaselineRead(sim::SimulatedDevice& device, const std::string& lastPage)
{
    const auto deadline = std::chrono::steady_clock::now() + TemplateDeadline;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const Texts targets = device.Requests().Targets();
        const auto information = std::find(targets.begin(), targets.end(), "/devinfo.xml");
        if (information != targets.end() && std::find(information, targets.end(), lastPage) != targets.end())
            return;
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the baseline read of " << device.AddressText() << " never reached " << lastPage;
}

// The members of an exported template that hold something.
Texts Sections(const boost::json::value& exported)
{
    Texts sections;
    for (const auto& [key, value] : exported.as_object())
    {
        if (!value.is_null())
            sections.emplace_back(key);
    }
    return sections;
}

TEST(TemplateProcess, ExportsEachFamilyWithItsOwnPagesRegisteredOrNot)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-741", {80}));
    auto& tl = simulator.Add(sim::DeviceOptions("tl-226", {80}));
    auto& qx = simulator.Add(sim::DeviceOptions("qx-360", {80}));
    TemplateProcess process;

    struct Expected
    {
        sim::SimulatedDevice* device;
        Texts pages;
        Texts sections;
        bool adminPasswordSet;
    };
    const std::vector<Expected> families{
        {&kr, {"/description.xml", "/devinfo.xml", "/lineinfo.xml"},
         {"network", "device", "security", "io", "version", "family", "compatibleModels", "createdAt"},
         true},
        {&tl, {"/description.xml", "/devinfo.xml", "/p1", "/p2"},
         {"network", "device", "security", "serialPorts", "version", "family", "compatibleModels", "createdAt"},
         true},
        {&qx, {"/description.xml", "/devinfo.xml"},
         {"network", "device", "security", "version", "family", "compatibleModels", "createdAt"},
         false},
    };
    for (const bool registered : {false, true})
    {
        for (const Expected& family : families)
        {
            if (registered)
            {
                family.device->Requests().Clear();
                process.Result("discover.add", TemplateIp(*family.device));
                WaitForBaselineRead(*family.device, family.pages.back());
            }
            family.device->Requests().Clear();
            const boost::json::value exported = process.Result("template.export", TemplateIp(*family.device, R"(,"includeSecurity":true)"));
            EXPECT_EQ(family.device->Requests().Targets(), family.pages) << family.device->AddressText();
            EXPECT_EQ(Sections(exported), family.sections) << family.device->AddressText();
            EXPECT_EQ(exported.at("version"), 1);
            EXPECT_TRUE(exported.at("security").at("adminPassword").is_null());
            EXPECT_TRUE(exported.at("security").at("userPassword").is_null());
            EXPECT_EQ(exported.at("security").at("adminPasswordSet"), family.adminPasswordSet);
        }
    }
    const boost::json::value tlPorts = process.Result("template.export", TemplateIp(tl)).at("serialPorts");
    EXPECT_EQ(boost::json::serialize(tlPorts.at(1)),
              R"({"index":2,"portMode":"RS422/485","overrideAppSettings":true,"baudRate":115200,"dataBits":8,"parity":"Even","stopBits":"One","flowControl":"CtsRts","duplex":"HalfDuplexAutoGating","protocol":"TelnetRfc2217Server","tcpPort":10002,"idleTimeout":300,"fifoEnabled":false,"tunneling":{"enabled":true,"isMaster":true,"remoteIp":"192.168.1.90","remotePort":10001}})");
    process.Finish();
}

TEST(TemplateProcess, DiffListsTheDeviceNameAfterADeviceSideChange)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-741", {80}));
    TemplateProcess process;
    const std::string exported = boost::json::serialize(process.Result("template.export", TemplateIp(kr)));
    EXPECT_EQ(process.Result("template.diff", TemplateIp(kr, ",\"template\":" + exported)).at("differences"),
              boost::json::array());

    EXPECT_EQ(process.Result("device.config.write", TemplateIp(kr, R"(,"key":"devname","value":"Tank <B>")")).at("returnCode"),
              "Success");
    kr.Requests().Clear();
    const std::string diff = process.Call("template.diff", TemplateIp(kr, ",\"template\":" + exported));
    EXPECT_THAT(diff, ::testing::HasSubstr(
                          R"("differences":[{"section":"device","key":"device.name","templateValue":"KR-741 Tank Levels","actualValue":"Tank \u003CB\u003E"}]})"));
    EXPECT_EQ(kr.Requests().Targets(), (Texts{"/description.xml", "/devinfo.xml", "/lineinfo.xml"}));
    process.Finish();
}

TEST(TemplateProcess, ABaselineAppliedToAnotherDeviceOfTheModelLeavesOnlyWhatNoPageWrites)
{
    sim::DeviceSimulator simulator;
    auto& a = simulator.Add(sim::DeviceOptions("kr-741", {80}));
    auto& b = simulator.Add(sim::DeviceOptions("kr-741", {80}));
    a.Model().Update([](sim::DeviceState& state) {
        state.Settings.Set("devname", "Tank Farm A");
        state.Settings.Set("loc", "Yard");
        state.Settings.Set("dmaxc", "6");
        state.Settings.Set("dadd", "9");
        state.Settings.Set("midle", "45");
    });
    TemplateProcess process;
    const std::string baseline = boost::json::serialize(process.Result("template.export", TemplateIp(a)));

    const boost::json::value applied = process.Result("template.apply", TemplateIp(b, ",\"template\":" + baseline));
    EXPECT_EQ(applied.at("failureCount"), 0) << applied;
    const boost::json::value diff = process.Result("template.diff", TemplateIp(b, ",\"template\":" + baseline));
    Texts differing;
    for (const auto& item : diff.at("differences").as_array())
        differing.emplace_back(item.at("key").as_string());
    // Only what no page writes may differ; the ASCII connection limit differs here because the
    // protocol page carries the device's own.
    EXPECT_THAT(differing, ::testing::IsSubsetOf({"network.dns", "device.checkConnectivity", "io.maxConnections"}));
    EXPECT_THAT(differing, ::testing::Contains("io.maxConnections"));
    EXPECT_EQ(b.Model().Setting("devname"), "Tank Farm A");
    process.Finish();
}

TEST(TemplateProcess, TemplatePasswordsReachTheDeviceButNoLogFile)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    // Refused, so the failed write is logged too.
    kr.Faults().Set("/security.cgi", sim::faults::Status(403));
    const orvik::test::TempDir logs;
    TemplateProcess process({"--log-dir=" + logs.Path().string()});
    const boost::json::value applied = process.Result(
        "template.apply",
        TemplateIp(kr, R"(,"template":{"security":{"adminPassword":"Adm1n-Secret","userPassword":"Us3r-Secret"}})"));
    EXPECT_EQ(applied.at("failureCount"), 1);
    process.Finish();

    EXPECT_THAT(kr.Requests().Targets().back(), ::testing::HasSubstr("AdminPassword=Adm1n-Secret"));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.Path()))
    {
        if (!entry.is_regular_file())
            continue;
        ++files;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("Adm1n-Secret"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("Us3r-Secret"), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 0u);
}

TEST(TemplateProcess, BulkApplyPushesEachTargetsStartAndEndThenTheCompletionLast)
{
    sim::DeviceSimulator simulator;
    Texts addresses;
    for (int i = 0; i < 3; ++i)
        addresses.push_back(simulator.Add(sim::DeviceOptions("kr-726", {80})).AddressText());
    TemplateProcess process;
    orvik::test::WebSocketTestClient client;
    ASSERT_EQ(client.Connect(static_cast<std::uint16_t>(process.PushPort())), 101);

    const boost::json::value result = process.Result(
        "template.apply.bulk", R"({"template":{"device":{"name":"Line 7"}},"concurrency":2,"targets":[")" +
                                   addresses[0] + R"(",")" + addresses[1] + R"(",")" + addresses[2] + R"("]})");
    EXPECT_EQ(result.at("successDevices"), 3);

    std::vector<boost::json::value> pushed;
    const auto deadline = std::chrono::steady_clock::now() + TemplateDeadline;
    while (pushed.empty() || pushed.back().at("type") != "template.apply.complete")
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no template.apply.complete push";
        const std::optional<std::string> text = client.Read(5s);
        ASSERT_TRUE(text) << "no push within 5 s after " << pushed.size() << " template pushes";
        boost::json::value message = boost::json::parse(*text);
        if (std::string_view(message.at("type").as_string()).starts_with("template.apply"))
            pushed.push_back(std::move(message));
    }
    ASSERT_EQ(pushed.size(), 7u);
    std::map<std::string, Texts> byTarget;
    for (std::size_t i = 0; i + 1 < pushed.size(); ++i)
    {
        EXPECT_EQ(pushed[i].at("type"), "template.apply.progress");
        const auto& payload = pushed[i].at("payload");
        byTarget[std::string(payload.at("currentDeviceIp").as_string())].emplace_back(payload.at("status").as_string());
    }
    for (const auto& address : addresses)
        EXPECT_THAT(byTarget[address], ::testing::ElementsAre("applying", "success")) << address;
    EXPECT_EQ(pushed.back().at("payload"),
              boost::json::parse(R"({"totalDevices":3,"successDevices":3,"failedDevices":0})"));
    process.Finish();
}

// The same pushes as Debian's WebSocket client (python3-websockets) shows them.
TEST(TemplateProcess, AnIndependentWebSocketClientGetsTheCompletionAfterEveryProgressPush)
{
    sim::DeviceSimulator simulator;
    const std::string first = simulator.Add(sim::DeviceOptions("kr-726", {80})).AddressText();
    const std::string second = simulator.Add(sim::DeviceOptions("kr-726", {80})).AddressText();
    TemplateProcess process;
    // "python3 -m websockets URL", with a standard input that stays open (the client ends at its
    // end): the module reads a pipe whose writing end the interpreter itself holds.
    sim::ChildProcess client({"/usr/bin/python3", "-c",
                              "import os, runpy, sys\n"
                              "read, write = os.pipe()\n"
                              "os.dup2(read, 0)\n"
                              "sys.argv = ['websockets', sys.argv[1]]\n"
                              "runpy.run_module('websockets', run_name='__main__', alter_sys=True)\n",
                              "ws://127.0.0.1:" + std::to_string(process.PushPort()) + "/"});
    // Its lines carry terminal escapes around each message; a received one is "< " and the text.
    auto nextMessage = [&client](std::string_view wanted) -> std::optional<std::string> {
        const auto deadline = std::chrono::steady_clock::now() + TemplateDeadline;
        while (std::chrono::steady_clock::now() < deadline)
        {
            const std::optional<std::string> line = client.ReadLine(5s);
            if (!line)
                return std::nullopt;
            const std::size_t at = line->find(wanted);
            if (at != std::string::npos)
                return line->substr(at);
        }
        return std::nullopt;
    };
    ASSERT_TRUE(nextMessage("Connected to")) << client.Stderr();

    process.Result("template.apply.bulk", R"({"template":{"device":{"name":"Line 7"}},"targets":[")" + first +
                                              R"(",")" + second + R"("]})");
    std::vector<boost::json::value> pushed;
    while (pushed.empty() || pushed.back().at("type") != "template.apply.complete")
    {
        const std::optional<std::string> message = nextMessage("< {");
        ASSERT_TRUE(message) << "no template.apply.complete after " << pushed.size() << " pushes; " << client.Stderr();
        boost::json::value parsed = boost::json::parse(message->substr(2));
        if (std::string_view(parsed.at("type").as_string()).starts_with("template.apply"))
            pushed.push_back(std::move(parsed));
    }
    EXPECT_EQ(pushed.size(), 5u);
    EXPECT_EQ(pushed.back().at("payload"),
              boost::json::parse(R"({"totalDevices":2,"successDevices":2,"failedDevices":0})"));
    process.Finish();
}

struct FailureCase
{
    std::string name;
    std::string method;
    std::string params; // "{ip}": a KR device whose information page fails; "{silent}": nobody
    std::string id;
    std::string error;
};

TEST(TemplateProcess, FailuresAnswerTheirCodesWithTheRequestsId)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-741", {80}));
    kr.Faults().Set("/devinfo.xml", sim::faults::Status(500));
    const std::string silent = sim::NextLoopbackAddress().to_string();
    const std::string ip = kr.AddressText();
    const std::vector<FailureCase> cases{
        {"no ip", "template.export", R"({"includeNetwork":true})", "\"a\"",
         R"({"code":-32603,"message":"Internal error: Missing required param: ip"})"},
        {"no template", "template.diff", R"({"ip":")" + ip + R"("})", "2",
         R"({"code":-32603,"message":"Internal error: Missing required param: template"})"},
        {"null template", "template.diff", R"({"ip":")" + ip + R"(","template":null})", "3",
         R"({"code":-32603,"message":"Internal error: Failed to deserialize template"})"},
        {"template as a string", "template.diff", R"({"ip":")" + ip + R"(","template":"{}"})", "4",
         R"({"code":-32700,"message":"Parse error"})"},
        {"bad ip", "template.export", R"({"ip":"10.1"})", "5",
         R"({"code":-32603,"message":"Internal error: Invalid IP address: 10.1"})"},
        {"no port", "template.export", R"({"ip":")" + silent + R"("})", "6",
         R"({"code":-32603,"message":"Internal error: Could not detect config port for )" + silent + R"("})"},
        {"unreadable devinfo", "template.diff", R"({"ip":")" + ip + R"(","template":{"version":1}})", "null",
         R"({"code":-32603,"message":"Internal error: Could not read config for device at )" + ip + R"("})"},
        {"validate without params", "template.validate", "", "8",
         R"({"code":-32603,"message":"Internal error: Missing required param: template"})"},
    };
    TemplateProcess process;
    for (const FailureCase& c : cases)
    {
        EXPECT_EQ(process.Call(c.method, c.params, c.id), R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"error":)" + c.error + "}")
            << c.name;
    }
    process.Finish();
}

TEST(TemplateProcess, ValidateChecksVersionAndFamily)
{
    TemplateProcess process;
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"version":0,"family":"KR"})", R"({"valid":false,"errors":["Unknown template version: 0"]})"},
        {R"({"version":2,"family":"TL"})", R"({"valid":false,"errors":["Unknown template version: 2"]})"},
        {R"({"version":1,"family":"kr"})", R"({"valid":false,"errors":["Invalid family: kr"]})"},
        {R"({"version":1,"family":"NX"})", R"({"valid":false,"errors":["Invalid family: NX"]})"},
        {R"({"version":1})", R"({"valid":true,"errors":[]})"},
    };
    for (const auto& [templateJson, result] : cases)
    {
        EXPECT_EQ(process.Call("template.validate", R"({"template":)" + templateJson + "}"),
                  R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}");
    }
    process.Finish();
}

} // namespace
