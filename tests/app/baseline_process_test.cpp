// Baselines through the built service: a device added by address gets its baseline file and a
// capture push, a rename shows as drift after a re-check, a discovery restart during a held read
// starts no second read, and a shutdown while a baseline read waits on a silent device still ends
// the service cleanly.
#include "netbed/NetBed.h"
#include "sim/ChildProcess.h"
#include "sim/DeviceSimulator.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/WebSocketTestClient.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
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

constexpr auto Deadline = 30s;

// The service with its cache and logs in a directory of its own, and one WebSocket client the
// server has registered.
class BaselineProcess
{
public:
    BaselineProcess()
    {
        if (const char* old = std::getenv("XDG_CACHE_HOME"))
            oldCacheHome_ = old;
        ::setenv("XDG_CACHE_HOME", (dir_.Path() / "cache").c_str(), 1);
        service_.emplace(std::vector<std::string>{"--log-dir=" + (dir_.Path() / "logs").string()});
        const std::optional<int> port = service_->ReadPortNotice();
        if (!port)
            throw std::runtime_error("no port notice");
        port_ = *port;
        if (!service_->Write(R"({"jsonrpc":"2.0","id":"ready","method":"system.ping"})" "\n") ||
            !service_->ReadStdoutLine(Deadline))
            throw std::runtime_error("the service did not answer a ping");
        if (client_.Connect(static_cast<std::uint16_t>(port_)) != 101)
            throw std::runtime_error("the WebSocket client was refused");
        const auto deadline = std::chrono::steady_clock::now() + Deadline;
        while (LogText().find("[ws-server] Client connected") == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the server never registered the WebSocket client");
            std::this_thread::sleep_for(10ms);
        }
    }

    ~BaselineProcess()
    {
        if (oldCacheHome_)
            ::setenv("XDG_CACHE_HOME", oldCacheHome_->c_str(), 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
    }

    BaselineProcess(const BaselineProcess&) = delete;
    BaselineProcess& operator=(const BaselineProcess&) = delete;

    int Port() const { return port_; }
    fs::path Templates() const { return dir_.Path() / "cache" / "qx-orvik" / "templates"; }

    // Every log file's text, main and RPC files together.
    std::string LogText() const
    {
        std::string text;
        std::error_code error;
        for (const auto& item : fs::directory_iterator(dir_.Path() / "logs", error))
            text += ReadFile(item.path());
        return text;
    }

    boost::json::value Call(const std::string& method, const std::string& params = "")
    {
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++nextId_) + R"(,"method":")" + method + '"';
        if (!params.empty())
            line += R"(,"params":)" + params;
        line += "}\n";
        if (!service_->Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_->ReadStdoutLine(Deadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        return boost::json::parse(*response);
    }

    boost::json::value Result(const std::string& method, const std::string& params = "")
    {
        boost::json::value response = Call(method, params);
        if (!response.as_object().contains("result"))
            throw std::runtime_error(method + " failed: " + boost::json::serialize(response));
        return response.at("result");
    }

    // The pushes up to and including the first of `type`.
    std::vector<boost::json::value> PushesThrough(std::string_view type)
    {
        std::vector<boost::json::value> pushes;
        while (const std::optional<std::string> message = client_.Read(Deadline))
        {
            pushes.push_back(boost::json::parse(*message));
            if (pushes.back().at("type").as_string() == type)
                return pushes;
        }
        ADD_FAILURE() << "no " << type << " within the deadline";
        return pushes;
    }

    ServiceProcess& Service() { return *service_; }

private:
    TempDir dir_{"orvik-baseline-process"};
    std::optional<std::string> oldCacheHome_;
    std::optional<ServiceProcess> service_;
    WebSocketTestClient client_;
    int port_ = 0;
    int nextId_ = 0;
};

Texts Types(const std::vector<boost::json::value>& pushes)
{
    Texts types;
    for (const auto& push : pushes)
        types.emplace_back(push.at("type").as_string());
    return types;
}

Texts Keys(const boost::json::value& value)
{
    Texts keys;
    for (const auto& member : value.as_object())
        keys.emplace_back(member.key());
    return keys;
}

TEST(BaselineProcess, AnAddedDeviceGetsItsBaselineFileAndARenameShowsAsDriftAfterARecheck)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    BaselineProcess process;

    const boost::json::value added = process.Result("discover.add", R"({"ip":")" + kr.AddressText() + R"("})");
    const std::string mac(added.at("macAddress").as_string());
    std::vector<boost::json::value> pushes = process.PushesThrough("template.baseline.captured");
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(Types(pushes).front(), "device.discovered");
    const boost::json::value captured = pushes.back().at("payload");
    EXPECT_EQ(Keys(captured), (Texts{"mac", "capturedAt", "lastSeenAt"}));
    EXPECT_EQ(captured.at("mac").as_string(), mac);

    std::string fileName = mac;
    std::replace(fileName.begin(), fileName.end(), ':', '-');
    const boost::json::value file = boost::json::parse(ReadFile(process.Templates() / (fileName + ".json")));
    EXPECT_EQ(file.at("mac").as_string(), mac);
    EXPECT_EQ(file.at("capturedAt"), captured.at("capturedAt"));
    for (const char* section : {"identity", "network", "device", "io"})
        EXPECT_TRUE(file.at("template").as_object().contains(section) && !file.at("template").at(section).is_null())
            << section;
    EXPECT_TRUE(!file.at("template").as_object().contains("security") || file.at("template").at("security").is_null());

    kr.Model().Update([](sim::DeviceState& state) { state.Settings.Set("devname", "Renamed line"); });
    EXPECT_EQ(process.Result("template.recheckDrift", R"({"mac":")" + mac + R"("})"),
              boost::json::parse(R"({"mac":")" + mac + R"(","skipped":false})"));
    pushes = process.PushesThrough("template.diff.updated");
    EXPECT_EQ(Types(pushes), (Texts{"device.updated", "template.diff.updated"}));
    EXPECT_EQ(pushes.front().at("payload").at("deviceName").as_string(), "Renamed line");
    const boost::json::value diff = pushes.back().at("payload");
    EXPECT_EQ(diff.at("capturedAt"), captured.at("capturedAt"));
    bool renamed = false;
    for (const auto& item : diff.at("drift").at("differences").as_array())
        renamed = renamed || (item.at("actualValue").is_string() && item.at("actualValue").as_string() == "Renamed line");
    EXPECT_TRUE(renamed) << boost::json::serialize(diff);

    process.Service().CloseStdin();
    EXPECT_EQ(process.Service().WaitForExitCode(Deadline), 0);
}

// The capture push as Debian's WebSocket client (python3-websockets) shows it.
TEST(BaselineProcess, AnIndependentWebSocketClientSeesTheDiscoveryThenTheCapture)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    BaselineProcess process;
    // "python3 -m websockets URL" with a standard input that stays open: the module ends at its end.
    sim::ChildProcess client({"/usr/bin/python3", "-c",
                              "import os, runpy, sys\n"
                              "read, write = os.pipe()\n"
                              "os.dup2(read, 0)\n"
                              "sys.argv = ['websockets', sys.argv[1]]\n"
                              "runpy.run_module('websockets', run_name='__main__', alter_sys=True)\n",
                              "ws://127.0.0.1:" + std::to_string(process.Port()) + "/"});
    // Its lines carry terminal escapes around each message; a received one is "< " and the text.
    auto nextMessage = [&client](std::string_view wanted) -> std::optional<std::string>
    {
        const auto deadline = std::chrono::steady_clock::now() + Deadline;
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

    const boost::json::value added = process.Result("discover.add", R"({"ip":")" + kr.AddressText() + R"("})");
    Texts types;
    while (types.empty() || types.back() != "template.baseline.captured")
    {
        const std::optional<std::string> message = nextMessage("< {");
        ASSERT_TRUE(message) << "no capture after " << types.size() << " pushes; " << client.Stderr();
        const boost::json::value parsed = boost::json::parse(message->substr(2));
        types.emplace_back(parsed.at("type").as_string());
        if (types.back() == "template.baseline.captured")
        {
            EXPECT_EQ(parsed.at("payload").at("mac"), added.at("macAddress"));
        }
    }
    EXPECT_EQ(types.front(), "device.discovered");
    process.Service().CloseStdin();
    EXPECT_EQ(process.Service().WaitForExitCode(Deadline), 0);
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The restart empties the registry, and the device added again pulses again; its pass from
// before is still reading "devinfo.xml", so the new pulse is dropped with one 1210 line.
TEST(BaselineProcess, ARestartDuringAHeldBaselineReadStartsNoSecondRead)
{
    // The restart starts the multicast searches: they stay in a namespace of this test's own.
    orvik::test::NetBed::EnterPrivateNetwork();
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    BaselineProcess process;
    // Held for less than the page time-out, so the held pass still ends with its capture.
    kr.Faults().Set("/devinfo.xml", sim::faults::DelayHeaders(4s));
    const boost::json::value added = process.Result("discover.add", R"({"ip":")" + kr.AddressText() + R"("})");
    const std::string mac(added.at("macAddress").as_string());
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    const auto devInfoReads = [&kr]
    {
        const Texts targets = kr.Requests().Targets();
        return std::count(targets.begin(), targets.end(), "/devinfo.xml");
    };
    while (devInfoReads() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(devInfoReads(), 1) << "the baseline read never reached the held page";

    EXPECT_EQ(process.Result("discover.restart"), boost::json::parse(R"({"ok":true})"));
    EXPECT_EQ(process.Result("discover.add", R"({"ip":")" + kr.AddressText() + R"("})").at("macAddress"),
              added.at("macAddress"));
    const std::vector<boost::json::value> pushes = process.PushesThrough("template.baseline.captured");
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.back().at("payload").at("mac").as_string(), mac);

    const std::string skipped = "Duplicate discovery pulse for " + mac;
    while (process.LogText().find(skipped) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(CountOf(process.LogText(), skipped), 1u) << process.LogText();
    EXPECT_EQ(devInfoReads(), 1);
    process.Service().CloseStdin();
    EXPECT_EQ(process.Service().WaitForExitCode(Deadline), 0);
}

TEST(BaselineProcess, AShutdownWhileABaselineReadWaitsOnASilentDeviceEndsCleanly)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    BaselineProcess process;
    // An add reads the description and line pages; only the baseline read asks for "devinfo.xml".
    kr.Faults().Set("/devinfo.xml", sim::faults::NeverAnswer());
    process.Result("discover.add", R"({"ip":")" + kr.AddressText() + R"("})");
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline)
    {
        const Texts targets = kr.Requests().Targets();
        waiting = std::find(targets.begin(), targets.end(), "/devinfo.xml") != targets.end();
        if (!waiting)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(waiting) << "the baseline read never reached the silent page";

    process.Result("system.shutdown");
    EXPECT_EQ(process.Service().WaitForExitCode(10s), 0);
    const std::optional<std::string> errors = process.Service().ReadStderrToEnd(Deadline);
    ASSERT_TRUE(errors.has_value());
    EXPECT_THAT(*errors, testing::Not(testing::HasSubstr("Sanitizer")));
}

} // namespace
