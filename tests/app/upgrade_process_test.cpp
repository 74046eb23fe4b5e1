// The firmware queries of the "upgrade." group through the built service: a cached image looked
// up for a simulated device on loopback port 80, and the parameter failures as the application
// sees them. The manifest queries that reach the maker's server are covered in process by the
// upgrade tests, against a server of their own.
#include "sim/DeviceSimulator.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace
{

namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::ServiceProcess;

constexpr auto Deadline = 30s;

class UpgradeProcess
{
public:
    explicit UpgradeProcess(std::vector<std::string> args) : service_(std::move(args))
    {
        if (!service_.ReadPortNotice())
            throw std::runtime_error("no port notice");
    }

    std::string Call(const std::string& method, const std::string& params)
    {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + '"';
        if (!params.empty())
            line += R"(,"params":)" + params;
        line += "}\n";
        if (!service_.Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_.ReadStdoutLine(Deadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        return *response;
    }

    void Finish()
    {
        service_.CloseStdin();
        EXPECT_EQ(service_.WaitForExitCode(), 0);
    }

private:
    ServiceProcess service_;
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

} // namespace
