// The transfer-only upgrade against the simulated bootloader on loopback and high ports.

#include "sim/LoopbackAddress.h"
#include "sim/SimBootloader.h"
#include "upgrade/ManualUpgradeService.h"

#include "UpgradeTestSupport.h"

#include <future>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;

class ManualUpgrade : public test::RuntimeTest
{
protected:
    ManualUpgrade()
    {
        loggers_.SetSink(log_);
        imagePath_ = test::WriteFile(directory_, "kr131.bin", test::Kr131Image());
    }

    sim::BootloaderOptions Bootloader() const
    {
        sim::BootloaderOptions options;
        options.DeviceAddress = device_.to_string();
        options.BootpPort = static_cast<std::uint16_t>(ports_.Bootp);
        options.TftpPort = static_cast<std::uint16_t>(ports_.Tftp);
        options.ClientPort = static_cast<std::uint16_t>(ports_.Client);
        return options;
    }

    // Every log line, for the message of a failed expectation.
    std::string LogText() const
    {
        std::string text;
        for (const auto& message : LogMessages())
            text += message + "\n";
        return text;
    }

    // The failure text, or none when the transfer succeeded.
    std::optional<std::string> Upgrade(std::optional<address_v4> local, std::string mac = "5C:0A:5E:12:34:56",
                                       std::string path = {}, upgrade::UpgradeTimings timings = test::FastTimings())
    {
        ManualUpgradeService service(network_, loggers_, std::move(timings), ports_);
        try
        {
            Run(service.UpgradeAsync(device_, std::move(mac), make_address_v4("255.255.255.0"),
                                     path.empty() ? imagePath_ : path, sink_, {}, local));
        }
        catch (const std::exception& error)
        {
            return std::string(error.what());
        }
        return std::nullopt;
    }

    std::vector<std::string> LogMessages() const
    {
        std::vector<std::string> messages;
        for (const auto& entry : log_->Entries())
            messages.push_back(entry.Message);
        return messages;
    }

    bool Logged(const std::string& message) const
    {
        const auto messages = LogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    static bool PortFree(std::int32_t port)
    {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
        boost::system::error_code error;
        socket.bind({address_v4::any(), static_cast<std::uint16_t>(port)}, error);
        return !error;
    }

    address_v4 device_ = sim::NextLoopbackAddress();
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    std::shared_ptr<test::ScriptedNetworkProvider> network_ = std::make_shared<test::ScriptedNetworkProvider>();
    UpgradePorts ports_ = test::TestPorts(1);
    test::TempDir directory_;
    std::string imagePath_;
    test::RecordingSink sink_;
};

TEST_F(ManualUpgrade, AMissingFileFailsBeforeAnyLookupSocketOrLogLine)
{
    const std::string path = (directory_.Path() / "missing.bin").string();
    EXPECT_EQ(Upgrade(std::nullopt, "5C:0A:5E:12:34:56", path), "Failed to parse firmware file: " + path);
    EXPECT_TRUE(log_->Entries().empty());
    EXPECT_EQ(network_->LocalAddressLookups.load(), 0);
    EXPECT_TRUE(sink_.Reports().empty());
}

TEST_F(ManualUpgrade, AnInvalidMacFailsBeforeAnySocketOrLogLine)
{
    EXPECT_EQ(Upgrade(make_address_v4("127.0.0.1"), "00:11:22:33:44"), "Invalid MAC address: 00:11:22:33:44");
    EXPECT_TRUE(log_->Entries().empty());
}

TEST_F(ManualUpgrade, WithoutALocalAddressOnTheSubnetItFailsNamingTheDevice)
{
    network_->LocalAddresses = std::vector<boost::asio::ip::address>{};
    EXPECT_EQ(Upgrade(std::nullopt), "No local IP address found on the same subnet as " + device_.to_string() + ".");
}

TEST_F(ManualUpgrade, AGivenLocalAddressSkipsTheLookupAndTheTransferEndsAtNinetyPercent)
{
    network_->LocalAddresses = std::vector<boost::asio::ip::address>{};
    auto bootloader = std::async(std::launch::async, [options = Bootloader()] { return sim::RunBootloader(options); });
    EXPECT_EQ(Upgrade(make_address_v4("127.0.0.1")), std::nullopt) << LogText();
    const sim::BootloaderResult result = bootloader.get();

    EXPECT_EQ(result.Error, "");
    EXPECT_EQ(network_->LocalAddressLookups.load(), 0);
    const auto reports = sink_.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (FirmwareUpgradeProgress{UpgradeStage::WaitingBootp, 0, 0, 0, "Waiting for device BOOTP request..."}));
    EXPECT_EQ(reports.back(), (FirmwareUpgradeProgress{UpgradeStage::Rebooting, 0, 0, 90,
                                                       "Firmware upload complete. Device is rebooting..."}));
    for (const auto& report : reports)
        EXPECT_NE(report.Stage, UpgradeStage::Complete);
    EXPECT_TRUE(Logged("Starting manual firmware upgrade for device at " + device_.to_string() +
                       " (MAC=5C:0A:5E:12:34:56) using local IP 127.0.0.1"));
    EXPECT_TRUE(Logged("Manual firmware upgrade complete for device at " + device_.to_string()));
    EXPECT_TRUE(PortFree(ports_.Bootp));
    EXPECT_TRUE(PortFree(ports_.Tftp));
}

TEST_F(ManualUpgrade, TwoLocalAddressesOnTheSubnetServeFromTheFirst)
{
    network_->LocalAddresses = std::vector<boost::asio::ip::address>{make_address_v4("127.0.0.1"), make_address_v4("127.0.0.3")};
    auto bootloader = std::async(std::launch::async, [options = Bootloader()] { return sim::RunBootloader(options); });
    EXPECT_EQ(Upgrade(std::nullopt), std::nullopt) << LogText();
    const sim::BootloaderResult result = bootloader.get();

    ASSERT_TRUE(result.Reply) << result.Error << " after " << result.BootpRequestsSent << " BOOTP requests";
    EXPECT_EQ(result.Reply->Siaddr, make_address_v4("127.0.0.1").to_uint());
    EXPECT_EQ(network_->LocalAddressLookups.load(), 1);
}

TEST_F(ManualUpgrade, ASilentDeviceTimesOutClosesTheSocketsAndLogsNoCompletion)
{
    upgrade::UpgradeTimings timings = test::FastTimings();
    timings.Transfer.InactivityTimeout = 300ms;
    timings.Transfer.RetryBackoff = {100ms, 100ms, 100ms, 100ms, 100ms};
    EXPECT_EQ(Upgrade(make_address_v4("127.0.0.1"), "5C:0A:5E:12:34:56", {}, timings),
              "Firmware upgrade timed out after no device activity.");
    EXPECT_FALSE(Logged("Manual firmware upgrade complete for device at " + device_.to_string()));
    EXPECT_EQ(sink_.Reports().back().Stage, UpgradeStage::Failed);
    EXPECT_TRUE(PortFree(ports_.Bootp));
    EXPECT_TRUE(PortFree(ports_.Tftp));
}

} // namespace
} // namespace orvik::upgrade
