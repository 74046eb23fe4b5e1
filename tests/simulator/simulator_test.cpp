// Many simulated devices side by side: addresses, fixed ports, keep-alive, the request log and
// the gauge of requests in flight.
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"
#include "simulator/SimTestSupport.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <set>

#include <gtest/gtest.h>

namespace orvik::sim::test
{
namespace
{

TEST(DeviceSimulatorTest, ManyDevicesAnswerOnTheirOwnAddressesOnPorts80And5001)
{
    DeviceSimulator simulator(4);
    const std::vector<std::string> profiles = ProfileNames();
    constexpr std::size_t DeviceCount = 20;
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < DeviceCount; ++i)
    {
        auto& device = simulator.Add(DeviceOptions(profiles[i % profiles.size()], {80, 5001}));
        urls.push_back(device.Url("/description.xml", 80));
        urls.push_back(device.Url("/description.xml", 5001));
    }

    std::vector<std::string> args{"--max-time", "20", "-w", "%{http_code}\n"};
    args.insert(args.end(), urls.begin(), urls.end());
    const auto out = RunCurl(args, 30s);
    ASSERT_EQ(out.ExitCode, 0) << out.Stderr;

    std::set<std::string> addresses;
    for (auto* device : simulator.Devices())
    {
        addresses.insert(device->AddressText());
        std::string serial = MacForAddress(device->Address());
        std::erase(serial, ':');
        const std::string element = "<serialNumber>" + serial + "</serialNumber>";
        const auto first = out.Stdout.find(element);
        ASSERT_NE(first, std::string::npos) << device->AddressText();
        EXPECT_NE(out.Stdout.find(element, first + 1), std::string::npos) << "answered on both ports";

        const auto requests = device->Requests().All();
        ASSERT_EQ(requests.size(), 2u) << device->AddressText();
        EXPECT_EQ(requests[0].LocalPort, 80);
        EXPECT_EQ(requests[1].LocalPort, 5001);
    }
    EXPECT_EQ(addresses.size(), DeviceCount);
}

TEST(DeviceSimulatorTest, EveryRequestIsRecordedWithItsRawTargetHeadersAndConnection)
{
    DeviceSimulator simulator;
    auto& device = simulator.Add(DeviceOptions("kr-726", {0}));
    const std::vector<std::string> targets{"/dev.cgi?devname=Line%20%26%202", "/devinfo.xml",
                                           "/upg.cgi?test=1&broadcast=0&lport=0&rport=67"};
    std::vector<std::string> args{"--max-time", "5", "-H", "X-Trace: one"};
    for (const auto& target : targets)
    {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back(device.Url(target));
    }
    ASSERT_EQ(RunCurl(args).ExitCode, 0);

    EXPECT_EQ(device.Requests().Targets(), targets);
    const auto requests = device.Requests().All();
    ASSERT_EQ(requests.size(), 3u);
    for (std::uint32_t i = 0; i < requests.size(); ++i)
    {
        EXPECT_EQ(requests[i].Method, "GET");
        EXPECT_EQ(requests[i].Header("user-agent"), std::string(UserAgent));
        EXPECT_EQ(requests[i].Header("X-Trace"), "one");
        EXPECT_EQ(requests[i].ConnectionId, requests[0].ConnectionId) << "kept alive";
        EXPECT_EQ(requests[i].IndexOnConnection, i);
    }
    const auto& headers = requests[0].Headers;
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.front().first, "Host") << "names and order as sent";
}

TEST(DeviceSimulatorTest, TheGaugeCountsRequestsInFlightAcrossDevices)
{
    DeviceSimulator simulator;
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 3; ++i)
    {
        auto& device = simulator.Add(DeviceOptions("kr-726", {0}));
        device.Faults().Set("/devinfo.xml", faults::NeverAnswer());
        clients.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"curl", "-sS", "--max-time", "30", device.Url("/devinfo.xml")}));
    }

    ASSERT_TRUE(simulator.InFlight().WaitForAtLeast(3, 10s))
        << "in flight: " << simulator.InFlight().Current();
    EXPECT_EQ(simulator.InFlight().Peak(), 3u);
    EXPECT_EQ(simulator.Devices()[0]->InFlight().Current(), 1u);

    clients.clear();
    EXPECT_TRUE(simulator.InFlight().WaitForAtMost(0, 10s))
        << "in flight: " << simulator.InFlight().Current();
    EXPECT_EQ(simulator.InFlight().Peak(), 3u);
    simulator.InFlight().ResetPeak();
    EXPECT_EQ(simulator.InFlight().Peak(), 0u);
}

TEST(DeviceSimulatorTest, AStoppedDeviceRefusesConnectionsAndComesBackOnTheSamePort)
{
    DeviceSimulator simulator;
    auto& device = simulator.Add(DeviceOptions("kr-726", {0}));
    const std::uint16_t port = device.Port();
    device.Faults().Set("/devinfo.xml", faults::NeverAnswer());
    RawConnection held(device.Address(), port);
    held.SendGet("/devinfo.xml");
    ASSERT_TRUE(device.InFlight().WaitForAtLeast(1, 5s));

    device.Stop();
    EXPECT_EQ(held.WaitForEnd(), RawConnection::End::Closed) << "stopping closes open connections";
    EXPECT_EQ(Curl(device.Url("/description.xml")).ExitCode(), CurlCouldNotConnect);

    device.Start();
    EXPECT_EQ(device.Port(), port);
    EXPECT_EQ(Curl(device.Url("/description.xml")).Status, 200u);
}

TEST(DeviceSimulatorTest, AnAddressAlreadyTakenFailsTheDeviceWithTheSystemsError)
{
    DeviceSimulator simulator;
    auto& first = simulator.Add(DeviceOptions("kr-726", {0}));
    try
    {
        DeviceOptions options("kr-726", {first.Port()});
        options.Address = first.Address();
        simulator.Add(options);
        FAIL() << "the second device bound the same address and port";
    }
    catch (const boost::system::system_error& error)
    {
        EXPECT_EQ(error.code(), boost::asio::error::address_in_use);
    }
    EXPECT_EQ(simulator.Devices().size(), 1u);
}

TEST(DeviceSimulatorTest, LoopbackAddressesAreDistinctAndNeverTheUsualOne)
{
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 100; ++i)
    {
        const auto address = NextLoopbackAddress();
        EXPECT_TRUE(address.is_loopback());
        EXPECT_NE(address, boost::asio::ip::address_v4::loopback());
        EXPECT_NE(address.to_bytes()[3], 0);
        EXPECT_NE(address.to_bytes()[3], 255);
        EXPECT_TRUE(seen.insert(address.to_uint()).second) << address.to_string();
    }
}

TEST(DeviceSimulatorTest, AnUnknownProfileIsReportedByName)
{
    DeviceSimulator simulator;
    try
    {
        simulator.Add(DeviceOptions("zz-999", {0}));
        FAIL() << "a device was made from a missing profile";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE(std::string(error.what()).find("zz-999.json"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace orvik::sim::test
