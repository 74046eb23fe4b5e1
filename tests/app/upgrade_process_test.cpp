// The firmware queries of the "upgrade." group through the built service: a cached image looked
// up for a simulated device on loopback port 80, and the parameter failures as the application
// sees them. The manifest queries that reach the maker's server are covered in process by the
// upgrade tests, against a server of their own.
#include "sim/DeviceSimulator.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/WebSocketTestClient.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace
{

namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::ServiceProcess;

constexpr auto UpgradeDeadline = 30s;

class UpgradeProcess
{
public:
    explicit UpgradeProcess(std::vector<std::string> args) : service_(std::move(args))
    {
        const std::optional<int> port = service_.ReadPortNotice();
        if (!port)
            throw std::runtime_error("no port notice");
        port_ = *port;
    }

    int Port() const { return port_; }

    std::string Call(const std::string& method, const std::string& params)
    {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + '"';
        if (!params.empty())
            line += R"(,"params":)" + params;
        line += "}\n";
        if (!service_.Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_.ReadStdoutLine(UpgradeDeadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        return *response;
    }

    void Finish()
    {
        service_.CloseStdin();
        EXPECT_EQ(service_.WaitForExitCode(), 0);
    }

    // Ends input and gives the exit code, waiting at most `bound`.
    std::optional<int> CloseAndWait(std::chrono::milliseconds bound)
    {
        service_.CloseStdin();
        return service_.WaitForExitCode(bound);
    }

private:
    ServiceProcess service_;
    int port_ = 0;
};

std::string ErrorLine(const std::string& text)
{
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error: )" + text + R"("}})";
}

TEST(UpgradeProcess, ResolvesTheCachedFirmwareOfADeviceReadFromItsPagesAndRefusesBadAddresses)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    const orvik::test::TempDir firmware("orvik-upgrade-process");
    UpgradeProcess process({"--firmware-dir=" + firmware.Path().string()});

    EXPECT_EQ(process.Call("upgrade.resolveCachedFirmware", R"({"ip":")" + kr.AddressText() + "\"}"),
              R"({"jsonrpc":"2.0","id":1,"result":{"ok":false,)"
              R"x("reason":"no cached firmware for KR-726 (mcu=Tiva, type=Tiva)"}})x");
    EXPECT_EQ(process.Call("upgrade.resolveCachedFirmware", ""), ErrorLine("Missing required param: ip"));
    EXPECT_EQ(process.Call("upgrade.check", R"({"ip":""})"), ErrorLine("An invalid IP address was specified."));
    EXPECT_EQ(process.Call("upgrade.download", R"({"ip":"10.0.0"})"), ErrorLine("An invalid IP address was specified."));
    process.Finish();
}

TEST(UpgradeProcess, TheNormalInstanceRefusesRecoveryWithItsTexts)
{
    UpgradeProcess process({});

    EXPECT_EQ(process.Call("upgrade.recover.start", ""), ErrorLine("StuckDeviceMonitor is not registered"));
    EXPECT_EQ(process.Call("upgrade.recover.stop", "{}"), ErrorLine("StuckDeviceMonitor is not registered"));
    EXPECT_EQ(process.Call("upgrade.recover.transfer", ""),
              ErrorLine("Recovery is only available in the elevated tandle"));
    EXPECT_EQ(process.Call("upgrade.start", R"({"ip":"::1","firmwarePath":"f"})"),
              ErrorLine("An invalid IP address was specified."));
    process.Finish();
}

// Everything the service has logged in that directory so far.
std::string UpgradeLogText(const orvik::test::TempDir& logs)
{
    std::string text;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(logs.Path(), error))
        text += orvik::test::ReadFile(item.path());
    return text;
}

// The type of a pushed message.
std::string TypeOf(const std::string& message)
{
    const auto start = message.find(R"("type":")");
    if (start == std::string::npos)
        return {};
    const auto from = start + 8;
    return message.substr(from, message.find('"', from) - from);
}

TEST(UpgradeProcess, ADryRunSimulatesEveryPushAndAnUpgradeStillRunningDoesNotSpoilTheExit)
{
    const orvik::test::TempDir logs("orvik-upgrade-dry-run");
    UpgradeProcess process({"--dry-run", "--log-dir=" + logs.Path().string()});
    orvik::test::WebSocketTestClient client;
    ASSERT_EQ(client.Connect(static_cast<std::uint16_t>(process.Port())), 101);
    // A push reaches only a client the server has registered, a little after its handshake; the
    // server says so in its log.
    const auto registeredBy = std::chrono::steady_clock::now() + UpgradeDeadline;
    while (UpgradeLogText(logs).find("[ws-server] Client connected") == std::string::npos)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), registeredBy) << "the server never registered the client";
        std::this_thread::sleep_for(10ms);
    }
    const std::string params = R"({"ip":"192.0.2.10","firmwarePath":"/nowhere.bin"})";
    const std::string preflight = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"mac":"192.0.2.10",)"
                                  R"("udpTestSupported":false,"udpTestPassed":true,"udpFailedPaths":[]}})";

    ASSERT_EQ(process.Call("upgrade.preflight", params), preflight);
    for (int received = 0; received < 3; ++received)
    {
        const auto message = client.Read(UpgradeDeadline);
        ASSERT_TRUE(message) << "pre-flight push " << received + 1 << " of 3 never came";
        EXPECT_EQ(TypeOf(*message), "upgrade.progress");
    }

    EXPECT_EQ(process.Call("upgrade.start", params),
              R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"mac":"192.0.2.10"}})");
    int progress = 0;
    std::string last;
    while (const auto message = client.Read(UpgradeDeadline))
    {
        last = TypeOf(*message);
        if (last != "upgrade.progress")
            break;
        ++progress;
    }
    EXPECT_EQ(progress, 255);
    EXPECT_EQ(last, "upgrade.complete");

    // A second simulated upgrade is still running when input ends: nothing cancels it, yet the
    // service shuts down in order and exits cleanly (a sanitizer report would change the code).
    EXPECT_EQ(process.Call("upgrade.start", params),
              R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"mac":"192.0.2.10"}})");
    EXPECT_EQ(process.CloseAndWait(UpgradeDeadline), 0);
}

} // namespace
