// BOOTP replies on a real link: the server on the service's side of a test bed, the bootloader
// on the devices' side, the reply broadcast.

#include "access/network/DefaultNetworkProvider.h"
#include "netbed/NetBed.h"
#include "service/runtime/IoRuntime.h"
#include "sim/SimBootloader.h"
#include "upgrade/protocol/BootpServer.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvik::upgrade::protocol {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

class NullSink : public IProgressSink
{
public:
    void Report(const FirmwareUpgradeProgress&) override {}
};

struct BroadcastCase
{
    std::string name;
    bool mask;
    bool defaultRouteElsewhere;
};

class BootpBroadcast : public testing::TestWithParam<BroadcastCase>
{
};

TEST_P(BootpBroadcast, TheReplyReachesTheBootloaderOnTheLocalLink)
{
    test::NetBed bed("bootp");
    const test::NetBed::Host device = bed.AddHost("192.0.2.11", "5c:0a:5e:12:34:56");
    if (GetParam().defaultRouteElsewhere)
    {
        // Another link with the default route: the limited broadcast would leave by it.
        bed.Run(bed.ServiceNamespace(), {"ip", "link", "add", "obx0", "type", "veth", "peer", "name", "obx1"});
        bed.Run(bed.ServiceNamespace(), {"ip", "addr", "add", "203.0.113.1/24", "dev", "obx0"});
        bed.Run(bed.ServiceNamespace(), {"ip", "link", "set", "obx0", "up"});
        bed.Run(bed.ServiceNamespace(), {"ip", "link", "set", "obx1", "up"});
        bed.Run(bed.ServiceNamespace(), {"ip", "route", "add", "default", "via", "203.0.113.2"});
    }

    FirmwareFile image;
    image.RawData = std::make_shared<FirmwareBytes>(1500, 0x5A);
    sim::BootloaderOptions options;
    options.DeviceAddress = device.Address;
    options.ReplyBindAddress = "0.0.0.0";
    options.BootpTarget = "192.0.2.255";
    options.Files = {"firmware.bin"};
    auto bootloader = std::async(std::launch::async, [&] { return bed.InDevices([&] { return sim::RunBootloader(options); }); });

    const auto entered = bed.EnterService();
    runtime::IoRuntime runtime(2);
    runtime.Start();
    NullSink sink;
    BootpServer server(std::make_shared<access::DefaultNetworkProvider>(), logging::LoggerFactory::Null(), 67, 69, 68);
    const std::optional<boost::asio::ip::address_v4> mask =
        GetParam().mask ? std::optional(make_address_v4("255.255.255.0")) : std::nullopt;
    auto run = boost::asio::co_spawn(runtime.Executor(),
                                     server.RunUpgradeAsync({0x5C, 0x0A, 0x5E, 0x12, 0x34, 0x56}, make_address_v4("192.0.2.1"),
                                                            make_address_v4(device.Address), mask, image, sink, {}),
                                     boost::asio::use_future);
    const sim::BootloaderResult result = bootloader.get();
    EXPECT_EQ(result.Error, "");
    ASSERT_TRUE(result.Reply);
    EXPECT_EQ(result.Reply->Yiaddr, make_address_v4(device.Address).to_uint());
    ASSERT_EQ(result.Stages.size(), 1u);
    EXPECT_EQ(result.Stages[0], *image.RawData);
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_NO_THROW(run.get());
    server.Dispose();
    runtime.Stop();
    runtime.Join();
}

INSTANTIATE_TEST_SUITE_P(Links, BootpBroadcast,
                         testing::Values(BroadcastCase{"to_the_subnet_broadcast_with_a_mask", true, false},
                                         BroadcastCase{"to_everyone_without_a_mask_or_a_default_route", false, false},
                                         BroadcastCase{"to_everyone_out_of_the_local_link_when_the_default_route_is_elsewhere", false, true}),
                         [](const testing::TestParamInfo<BroadcastCase>& info) { return info.param.name; });

} // namespace
} // namespace orvik::upgrade::protocol
