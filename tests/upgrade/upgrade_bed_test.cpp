// The upgrade on the real BOOTP, TFTP and client ports (67, 69, 68), each test in network
// namespaces of its own: the transfer-only reply to everyone on a real link, a device off every
// local subnet seen through the real interface list, and a bind refused to a thread without the
// right to bind low ports.

#include "access/network/HttpClient.h"
#include "netbed/NetBed.h"
#include "sim/LoopbackAddress.h"
#include "sim/SimBootloader.h"
#include "upgrade/FirmwareUpgradeService.h"
#include "upgrade/ManualUpgradeService.h"
#include "upgrade/protocol/BootpPacket.h"
#include "upgrade/protocol/BootpServer.h"

#include "UpgradeTestSupport.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

// A socket sharing the port with address reuse, as the bootloader's does; its descriptor.
int BoundTo(const char* address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    return fd;
}

// Takes the right to bind ports below 1024 from the calling thread alone (the system call, not
// the C library's wrapper, which would change every thread); the threads it starts inherit that.
void DropBindCapability()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        throw std::runtime_error("capget failed");
    data[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
    data[CAP_NET_BIND_SERVICE / 32].permitted &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
    if (::syscall(SYS_capset, &header, data) != 0)
        throw std::runtime_error("capset failed");
}

class UpgradeOnLink : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        loggers_.SetSink(log_);
        imagePath_ = test::WriteFile(directory_, "kr131.bin", test::Kr131Image());
    }

    std::vector<std::string> LogMessages() const
    {
        std::vector<std::string> messages;
        for (const auto& entry : log_->Entries())
            messages.push_back(entry.Message);
        return messages;
    }

    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    test::TempDir directory_;
    std::string imagePath_;
    test::RecordingSink sink_;
};

TEST_F(UpgradeOnLink, TheTransferOnlyReplyToEveryoneReachesABootloaderOnTheLink)
{
    test::NetBed bed("mupg");
    const test::NetBed::Host device = bed.AddHost("192.0.2.11", "5c:0a:5e:12:34:56");
    // Beside the bootloader's own socket, one that hears only datagrams sent to 255.255.255.255.
    const int everyone = bed.InDevices([] { return BoundTo("255.255.255.255", 68); });
    sim::BootloaderOptions options;
    options.DeviceAddress = device.Address;
    options.ReplyBindAddress = "0.0.0.0";
    options.BootpTarget = "192.0.2.255";
    auto bootloader = std::async(std::launch::async, [&] { return bed.InDevices([&] { return sim::RunBootloader(options); }); });

    const auto entered = bed.EnterService();
    runtime::IoRuntime runtime(2);
    runtime.Start();
    {
        // The local address comes from the service side's real interfaces.
        ManualUpgradeService service(std::make_shared<access::DefaultNetworkProvider>(), loggers_);
        EXPECT_NO_THROW(test::RunWithDeadline(runtime, service.UpgradeAsync(make_address_v4(device.Address), "5C:0A:5E:12:34:56",
                                                                            make_address_v4("255.255.255.0"), imagePath_, sink_, {})));
    }
    runtime.Stop();
    runtime.Join();

    const sim::BootloaderResult result = bootloader.get();
    EXPECT_EQ(result.Error, "");
    ASSERT_TRUE(result.Reply);
    EXPECT_EQ(result.ReplyFromAddress, "192.0.2.1");
    EXPECT_EQ(result.ReplyFromPort, 67);
    EXPECT_EQ(result.Reply->Yiaddr, make_address_v4(device.Address).to_uint());
    std::uint8_t heard[400];
    const ssize_t length = ::recv(everyone, heard, sizeof heard, MSG_DONTWAIT);
    ::close(everyone);
    ASSERT_EQ(length, static_cast<ssize_t>(protocol::BootpPacket::Size)) << "no reply was sent to 255.255.255.255:68";
    EXPECT_EQ(heard[0], 2) << "not a reply";
    ASSERT_EQ(result.Stages.size(), 2u);
    EXPECT_EQ(result.Stages[0].size(), 1000u);
    EXPECT_EQ(result.Stages[1].size(), 10000u);
    const auto messages = LogMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Starting manual firmware upgrade for device at 192.0.2.11 (MAC=5C:0A:5E:12:34:56) using local IP 192.0.2.1"),
              messages.end());
    EXPECT_EQ(sink_.Reports().back(),
              (FirmwareUpgradeProgress{UpgradeStage::Rebooting, 0, 0, 90, "Firmware upload complete. Device is rebooting..."}));
}

TEST_F(UpgradeOnLink, ADeviceOffEveryLocalSubnetIsPingedAndCheckedAndThenFailsWithTheNoRouteText)
{
    test::NetBed bed("noroute");
    const auto entered = bed.EnterService();
    runtime::IoRuntime runtime(2);
    runtime.Start();
    {
        // 198.51.100.0/24 lies behind the devices' gateway and is local there: it answers a ping,
        // and the device's pages listen on one of its addresses.
        sim::DeviceSimulator simulator;
        sim::DeviceOptions deviceOptions("kr-726", {0});
        deviceOptions.Address = make_address_v4("198.51.100.7");
        sim::SimulatedDevice& device = *bed.InDevices([&] { return &simulator.Add(deviceOptions); });
        device.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nocon", "0"); });

        auto network = std::make_shared<access::DefaultNetworkProvider>(std::make_shared<access::HttpClient>());
        FirmwareUpgradeService service(network, std::make_shared<access::XmlEndpointClient>(network, loggers_, 2000ms),
                                       std::make_shared<access::CgiCommandClient>(network, loggers_, 2000ms), loggers_,
                                       test::FastTimings());
        std::string error;
        try
        {
            (void)test::RunWithDeadline(runtime, service.ValidateAsync(test::DeviceRecord(device), imagePath_, sink_, {}));
        }
        catch (const runtime::InvalidOperationError& failure)
        {
            error = failure.what();
        }
        const std::string noRoute = "No local network interface is on the same subnet as the target device (198.51.100.7). "
                                    "BOOTP broadcasts will not cross subnet boundaries. Firmware upgrade will likely fail.";
        EXPECT_EQ(error, noRoute);
        const std::vector<std::string> expected{
            "Checking network environment...", "Warning: " + noRoute,   "Pinging device at 198.51.100.7...",
            "Device is reachable.",            "Checking for active connections...",
        };
        const auto messages = sink_.Messages();
        const auto from = std::find(messages.begin(), messages.end(), expected.front());
        EXPECT_EQ(std::vector<std::string>(from, messages.end()), expected);
        const auto targets = device.Requests().Targets();
        EXPECT_NE(std::find(targets.begin(), targets.end(), "/lineinfo.xml"), targets.end()) << "the connections were not checked";
    }
    runtime.Stop();
    runtime.Join();
}

TEST_F(UpgradeOnLink, APreFlightWithoutTheRightToBindLowPortsFailsAtTheBindAndLeavesNothingBound)
{
    const auto privateNetwork = test::NetBed::EnterPrivateNetworkScoped();
    sim::DeviceSimulator simulator;
    sim::SimulatedDevice& device = simulator.Add(sim::DeviceOptions("kr-726", {0}));
    device.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nocon", "0"); });
    auto network = std::make_shared<test::ScriptedNetworkProvider>(std::make_shared<access::HttpClient>());
    network->Interfaces = std::vector{test::UpgradeInterface("eth-test", "127.0.0.1", "255.0.0.0")};
    network->PingAnswer = true;
    FirmwareUpgradeService service(network, std::make_shared<access::XmlEndpointClient>(network, loggers_, 2000ms),
                                   std::make_shared<access::CgiCommandClient>(network, loggers_, 2000ms), loggers_,
                                   test::FastTimings());

    std::string error;
    boost::system::error_code code;
    std::thread unprivileged(
        [&]
        {
            DropBindCapability();
            runtime::IoRuntime runtime(2);
            runtime.Start();
            try
            {
                (void)test::RunWithDeadline(runtime, service.PreFlightAsync(test::DeviceRecord(device), imagePath_, sink_, {}));
                error = "the pre-flight succeeded";
            }
            catch (const boost::system::system_error& failure)
            {
                error = failure.what();
                code = failure.code();
            }
            catch (const std::exception& failure)
            {
                error = std::string("another failure: ") + failure.what();
            }
            runtime.Stop();
            runtime.Join();
        });
    unprivileged.join();

    EXPECT_EQ(code, boost::system::errc::permission_denied) << error;
    EXPECT_TRUE(error.starts_with("UDP port 67: Permission denied")) << error;
    EXPECT_EQ(sink_.Messages().back(), "Binding BOOTP (port 67) and TFTP (port 69) sockets...");
    EXPECT_TRUE(test::NetBed::UdpPortFree(67)) << "the BOOTP port is still bound";
    EXPECT_TRUE(test::NetBed::UdpPortFree(69)) << "the TFTP port is still bound";
    // The ports are not counted as held by a transfer of this process either.
    runtime::IoRuntime runtime(1);
    runtime.Start();
    protocol::BootpServer server(network, loggers_, 67, 69, 68);
    EXPECT_NO_THROW(server.BindSockets(runtime.Executor()));
    server.Dispose();
    runtime.Stop();
    runtime.Join();
}

} // namespace
} // namespace orvik::upgrade
