#include "access/network/DefaultNetworkProvider.h"
#include "access/network/UdpSockets.h"
#include "netbed/NetBed.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"
#include "sim/SimBootloader.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"
#include "upgrade/StuckDeviceMonitor.h"
#include "upgrade/protocol/BootpPacket.h"

#include <atomic>
#include <future>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using logging::LogLevel;
using protocol::BootpPacket;
using Bytes = std::vector<std::uint8_t>;

// A stuck KR bootloader at 127.0.0.2 that sends to the monitor's port on loopback.
sim::BootloaderOptions Stuck(std::uint8_t lastMacByte = 0x56)
{
    sim::BootloaderOptions options;
    options.Mac[5] = lastMacByte;
    options.BootpTarget = "127.0.0.1";
    options.BootpPort = 67;
    options.ClientPort = 0;
    options.BootpEvery = 200ms;
    return options;
}

access::UdpReceiveResult Received(const Bytes& bytes)
{
    access::UdpReceiveResult result;
    result.Buffer = std::make_shared<const Bytes>(bytes);
    result.ReceivedBytes = static_cast<std::int32_t>(bytes.size());
    result.RemoteEndPoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("10.0.0.7"), 68);
    return result;
}

class StuckMonitor : public testing::Test
{
protected:
    void SetUp() override
    {
        privateNetwork_ = test::NetBed::EnterPrivateNetworkScoped();
        runtime_ = std::make_unique<runtime::IoRuntime>(2);
        runtime_->Start();
        loggers_.SetSink(log_);
        monitor_ = std::make_unique<StuckDeviceMonitor>(std::make_shared<access::DefaultNetworkProvider>(), loggers_,
                                                        runtime_->Executor(), 67, StuckDeviceMonitorSettings{20ms});
        subscription_ = monitor_->StuckDeviceFound.Subscribe([this](const StuckDeviceMonitor&, const StuckDeviceEventArgs& args) {
            const std::lock_guard lock(mutex_);
            found_.push_back(args);
        });
    }

    void TearDown() override
    {
        monitor_.reset();
        runtime_->Stop();
        runtime_->Join();
    }

    void Stop() { test::RunWithDeadline(*runtime_, monitor_->StopAsync()); }

    std::vector<StuckDeviceEventArgs> Found()
    {
        const std::lock_guard lock(mutex_);
        return found_;
    }

    // Runs the stuck bootloader for a while and stops it.
    static void RunStuck(const sim::BootloaderOptions& options, std::chrono::milliseconds length)
    {
        std::atomic<bool> stop = false;
        auto device = std::async(std::launch::async, [&] { return sim::RunBootloader(options, &stop); });
        std::this_thread::sleep_for(length);
        stop = true;
        EXPECT_EQ(device.get().Error, "");
    }

    bool WaitForFound(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (Found().size() >= count)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    static bool PortFreeWithoutReuse()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(67);
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    }

    // Declared first: the test goes back to the namespace it came from after everything else.
    std::unique_ptr<test::NetBed::Entered> privateNetwork_;
    std::unique_ptr<runtime::IoRuntime> runtime_;
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    std::unique_ptr<StuckDeviceMonitor> monitor_;
    runtime::Subscription subscription_;
    std::mutex mutex_;
    std::vector<StuckDeviceEventArgs> found_;
};

TEST_F(StuckMonitor, ABootloaderAskingForMinutesIsReportedOncePerRun)
{
    monitor_->Start();
    RunStuck(Stuck(), 3s);
    ASSERT_TRUE(WaitForFound(1));
    EXPECT_EQ(Found(), (std::vector<StuckDeviceEventArgs>{
                           {"5C:0A:5E:12:34:56", "KR-131", boost::asio::ip::make_address("127.0.0.2"), std::nullopt}}));
    EXPECT_EQ(test::MessagesAt(log_->Entries(), LogLevel::Information),
              std::vector<std::string>{"Stuck device detected: MAC=5C:0A:5E:12:34:56, Model=KR-131"});

    Stop();
    EXPECT_TRUE(PortFreeWithoutReuse()) << "the monitor's socket is still open";
    monitor_->Start();
    RunStuck(Stuck(), 300ms);
    ASSERT_TRUE(WaitForFound(2));
    EXPECT_EQ(Found().size(), 2u);
}

TEST_F(StuckMonitor, AThrowingHandlerCostsOneDebugLineAndTheLoopGoesOn)
{
    auto throwing = monitor_->StuckDeviceFound.Subscribe(
        [](const StuckDeviceMonitor&, const StuckDeviceEventArgs&) { throw std::runtime_error("handler failed"); });
    monitor_->Start();
    RunStuck(Stuck(0x01), 300ms);
    RunStuck(Stuck(0x02), 300ms);
    ASSERT_TRUE(WaitForFound(2));
    std::vector<std::string> macs;
    for (const auto& args : Found())
        macs.push_back(args.MacAddress);
    EXPECT_EQ(macs, (std::vector<std::string>{"5C:0A:5E:12:34:01", "5C:0A:5E:12:34:02"}));
    EXPECT_EQ(test::MessagesAt(log_->Entries(), LogLevel::Debug),
              (std::vector<std::string>{"Error in stuck device monitor", "Error in stuck device monitor"}));
}

TEST_F(StuckMonitor, AStopRacingAStartLeavesTheMonitorRunning)
{
    monitor_->Start();
    // The recovery window's expiry stops without waiting while a new arming starts.
    auto stopping = boost::asio::co_spawn(runtime_->Executor(), monitor_->StopAsync(), boost::asio::use_future);
    // The stop has taken effect at the call, before anything awaited it.
    monitor_->Start();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    stopping.get();
    EXPECT_TRUE(monitor_->IsRunning());
    RunStuck(Stuck(), 300ms);
    EXPECT_TRUE(WaitForFound(1));
}

TEST_F(StuckMonitor, APortHeldWithoutReuseIsOneWarningUntilStopped)
{
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(67);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    monitor_->Start();
    monitor_->Start();
    const auto warnings = test::MessagesAt(log_->Entries(), LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Stuck device monitor failed to bind UDP port 67: Address already in use. Recovery detection is "
                           "disabled in this process.");
    EXPECT_TRUE(monitor_->IsRunning());
    ::close(holder);
    Stop();
    monitor_->Start();
    RunStuck(Stuck(), 300ms);
    EXPECT_TRUE(WaitForFound(1));
    monitor_->Dispose();
    EXPECT_THROW(monitor_->Start(), runtime::ObjectDisposedError);
}

struct PacketCase
{
    std::string name;
    std::function<void(BootpPacket&, Bytes&)> change;
    std::optional<std::string> model; // none: ignored
};

class StuckMonitorPackets : public testing::TestWithParam<PacketCase>
{
};

TEST_P(StuckMonitorPackets, AreReportedWithTheirModelOrIgnored)
{
    logging::LoggerFactory loggers;
    auto log = std::make_shared<test::CapturingLogSink>();
    loggers.SetSink(log);
    runtime::IoRuntime runtime(1);
    StuckDeviceMonitor monitor(std::make_shared<access::DefaultNetworkProvider>(), loggers, runtime.Executor());
    std::vector<StuckDeviceEventArgs> found;
    auto subscription = monitor.StuckDeviceFound.Subscribe(
        [&](const StuckDeviceMonitor&, const StuckDeviceEventArgs& args) { found.push_back(args); });

    sim::BootloaderOptions options;
    options.ServerName = "stellaris";
    options.Vendor = "F2V8.18KR555";
    BootpPacket packet = sim::MakeBootpRequest(options);
    Bytes bytes;
    GetParam().change(packet, bytes);
    if (bytes.empty())
        bytes = packet.Serialize();
    std::set<std::string> reported;
    monitor.ProcessBootpPacket(Received(bytes), reported);
    monitor.ProcessBootpPacket(Received(bytes), reported);
    if (!GetParam().model)
    {
        EXPECT_TRUE(found.empty());
        EXPECT_TRUE(log->Entries().empty());
        return;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ModelNumber, *GetParam().model);
    EXPECT_EQ(found[0].MacAddress, "5C:0A:5E:12:34:56");
    EXPECT_EQ(found[0].DeviceAddress, boost::asio::ip::make_address("10.0.0.7"));
    EXPECT_EQ(reported, std::set<std::string>{"5C:0A:5E:12:34:56"});
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StuckMonitorPackets,
    testing::Values(
        PacketCase{"model_from_the_vendor_text", [](BootpPacket&, Bytes&) {}, "KR-555"},
        PacketCase{"capital_velmonet_prefix_without_pattern_is_KR",
                   [](BootpPacket& p, Bytes&) { p.SetServerName("VELMONET_KR_x"), p.SetVendor("nothing"); }, "KR-???"},
        PacketCase{"stellaris_without_pattern_is_TL", [](BootpPacket& p, Bytes&) { p.SetVendor(""); }, "TL-???"},
        PacketCase{"pattern_in_the_server_name",
                   [](BootpPacket& p, Bytes&) { p.SetServerName("stellaris F3V9.1TL226"), p.SetVendor(""); }, "TL-226"},
        PacketCase{"lower_case_family_leaves_it_to_the_server_name",
                   [](BootpPacket& p, Bytes&) { p.SetVendor("F2V8.18kr555"); }, "TL-???"},
        PacketCase{"another_makers_prefix_ignored", [](BootpPacket& p, Bytes&) { p.Chaddr[0] = 0x00; }, std::nullopt},
        PacketCase{"a_reply_ignored", [](BootpPacket& p, Bytes&) { p.Op = 2; }, std::nullopt},
        PacketCase{"hardware_length_8_ignored", [](BootpPacket& p, Bytes&) { p.Hlen = 8; }, std::nullopt},
        PacketCase{"another_server_name_ignored", [](BootpPacket& p, Bytes&) { p.SetServerName("pxelinux"); }, std::nullopt},
        PacketCase{"299_bytes_ignored",
                   [](BootpPacket& p, Bytes& b) {
                       b = p.Serialize();
                       b.resize(299);
                   },
                   std::nullopt}),
    [](const testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

TEST(StuckMonitorText, FormatsMacTextKeepingItsCase)
{
    EXPECT_EQ(StuckDeviceMonitor::FormatMac("0123456789AB"), "01:23:45:67:89:AB");
    EXPECT_EQ(StuckDeviceMonitor::FormatMac("0123456789ab"), "01:23:45:67:89:ab");
}

TEST(StuckMonitorText, WithoutSubscribersADetectionIsStillLoggedAndCounted)
{
    logging::LoggerFactory loggers;
    auto log = std::make_shared<test::CapturingLogSink>();
    loggers.SetSink(log);
    runtime::IoRuntime runtime(1);
    StuckDeviceMonitor monitor(std::make_shared<access::DefaultNetworkProvider>(), loggers, runtime.Executor());
    std::set<std::string> reported;
    monitor.ProcessBootpPacket(Received(sim::MakeBootpRequest(sim::BootloaderOptions{}).Serialize()), reported);
    EXPECT_EQ(reported, std::set<std::string>{"5C:0A:5E:12:34:56"});
    EXPECT_EQ(test::MessagesAt(log->Entries(), LogLevel::Information),
              std::vector<std::string>{"Stuck device detected: MAC=5C:0A:5E:12:34:56, Model=KR-131"});
}

} // namespace
} // namespace orvik::upgrade
