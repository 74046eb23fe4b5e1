// The UDP pre-flight test over the bound sockets of a real BOOTP server on high ports, against a
// simulated device that answers "upg.cgi?test=1" with datagrams on loopback.

#include "access/network/UdpSockets.h"
#include "upgrade/UdpPreFlightTest.h"
#include "upgrade/protocol/BootpServer.h"

#include "UpgradeTestSupport.h"
#include "support/TestNames.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using logging::LogLevel;

const std::string Path1(UdpPreFlightTest::BootpBroadcastPath);
const std::string Path2(UdpPreFlightTest::TftpUnicastPath);
const std::string Path3(UdpPreFlightTest::BootpUnicastPath);

// Sends `count` datagrams holding `text` to 127.0.0.1:port from a socket of its own.
void SendDatagrams(std::uint16_t port, const std::string& text, int count)
{
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    for (int i = 0; i < count; ++i)
        socket.send_to(boost::asio::buffer(text), {boost::asio::ip::make_address_v4("127.0.0.1"), port});
}

struct PreFlightCase
{
    std::string name;
    std::function<void(sim::UpgradeBehaviour&, const UpgradePorts&, sim::SimulatedDevice&)> arrange;
    std::vector<UdpTestPathResult> paths;
    bool endpointSupported = true;
    // Test requests the device received.
    std::size_t requests = 3;
    std::chrono::milliseconds listen = 300ms;
};

std::vector<PreFlightCase> PreFlightCases()
{
    const auto none = [](sim::UpgradeBehaviour&, const UpgradePorts&, sim::SimulatedDevice&) {};
    std::vector<PreFlightCase> cases;
    cases.push_back({"Three datagrams on every path confirm every path", none,
                     {{Path1, true, true, 3}, {Path2, true, true, 3}, {Path3, true, true, 3}}});
    cases.push_back({"A device answering 404 is asked once and lacks the endpoint",
                     [](sim::UpgradeBehaviour&, const UpgradePorts&, sim::SimulatedDevice& d)
                     { d.Faults().Set("/upg.cgi", sim::faults::Status(404)); },
                     {{Path1, false, false, 0}},
                     false,
                     1});
    cases.push_back({"Silent paths are supported with nothing received",
                     [](sim::UpgradeBehaviour& b, const UpgradePorts& p, sim::SimulatedDevice&)
                     { b.SilentPorts = {p.Bootp, p.Tftp}; },
                     {{Path1, true, false, 0}, {Path2, true, false, 0}, {Path3, true, false, 0}}});
    cases.push_back({"Seven datagrams are counted as five",
                     [](sim::UpgradeBehaviour& b, const UpgradePorts&, sim::SimulatedDevice&) { b.UdpTestDatagrams = 7; },
                     {{Path1, true, true, 5}, {Path2, true, true, 5}, {Path3, true, true, 5}},
                     true,
                     3,
                     10s});
    cases.push_back({"A MAC in capital letters is counted",
                     [](sim::UpgradeBehaviour& b, const UpgradePorts&, sim::SimulatedDevice& d)
                     { b.UdpTestPayload = "UDPTEST " + d.Model().Setting("macaddr").value_or("") + " END"; },
                     {{Path1, true, true, 3}, {Path2, true, true, 3}, {Path3, true, true, 3}}});
    cases.push_back({"A MAC without its colons is not counted",
                     [](sim::UpgradeBehaviour& b, const UpgradePorts&, sim::SimulatedDevice& d)
                     {
                         std::string mac = d.Model().Setting("macaddr").value_or("");
                         std::erase(mac, ':');
                         b.UdpTestPayload = mac;
                     },
                     {{Path1, true, false, 0}, {Path2, true, false, 0}, {Path3, true, false, 0}}});
    cases.push_back({"Datagrams from another sender are counted",
                     [](sim::UpgradeBehaviour& b, const UpgradePorts&, sim::SimulatedDevice&)
                     { b.UdpTestSource = boost::asio::ip::make_address_v4("127.0.0.1"); },
                     {{Path1, true, true, 3}, {Path2, true, true, 3}, {Path3, true, true, 3}}});
    cases.push_back({"A TFTP path whose request times out is unsupported and the last path still runs",
                     [](sim::UpgradeBehaviour& b, const UpgradePorts& p, sim::SimulatedDevice&) { b.UnansweredPorts = {p.Tftp}; },
                     {{Path1, true, true, 3}, {Path2, false, false, 0}, {Path3, true, true, 3}}});
    return cases;
}

class UdpPreFlight : public test::RuntimeTest
{
protected:
    UdpPreFlight()
    {
        loggers_.SetSink(log_);
        server_.BindSockets(runtime_.Executor());
    }

    UdpPreFlightResult RunTest(sim::SimulatedDevice& device, std::chrono::milliseconds listen,
                               runtime::CancellationToken token = {}, std::chrono::milliseconds drain = 100ms)
    {
        UpgradeTimings timings = test::FastTimings();
        timings.UdpListen = listen;
        timings.UdpDrain = drain;
        UdpPreFlightTest test(std::make_shared<access::CgiCommandClient>(network_, loggers_, 500ms),
                              loggers_.CreateLogger("Quorvex.Orvik.Upgrade"), timings, ports_);
        return Run(test.RunAsync(device.Address(), device.Port(), device.Model().Setting("macaddr").value_or(""),
                                 server_.BootpSocket(), server_.TftpSocket(), token));
    }

    std::size_t TestRequests(sim::SimulatedDevice& device) const
    {
        const auto targets = device.Requests().Targets();
        return static_cast<std::size_t>(std::count_if(targets.begin(), targets.end(),
                                                      [](const std::string& t) { return t.starts_with("/upg.cgi?test=1"); }));
    }

    sim::DeviceSimulator simulator_;
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    std::shared_ptr<test::ScriptedNetworkProvider> network_ = std::make_shared<test::ScriptedNetworkProvider>();
    UpgradePorts ports_ = test::TestPorts();
    protocol::BootpServer server_{network_, loggers_, ports_.Bootp, ports_.Tftp, ports_.Client};
};

class UdpPreFlightCases : public UdpPreFlight, public testing::WithParamInterface<PreFlightCase>
{
};

TEST_P(UdpPreFlightCases, Counts)
{
    const PreFlightCase& c = GetParam();
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    sim::UpgradeBehaviour behaviour;
    c.arrange(behaviour, ports_, device);
    device.SetUpgradeBehaviour(behaviour);
    const auto started = std::chrono::steady_clock::now();

    const UdpPreFlightResult result = RunTest(device, c.listen);

    EXPECT_EQ(result.Paths, c.paths);
    EXPECT_EQ(result.EndpointSupported, c.endpointSupported);
    EXPECT_EQ(result.AllPathsReceived(),
              c.endpointSupported && std::all_of(c.paths.begin(), c.paths.end(), [](const auto& p) { return p.PacketsReceived; }));
    EXPECT_EQ(TestRequests(device), c.requests);
    // Five datagrams end a listening at once, long before its window.
    if (c.listen >= 10s)
    {
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.listen);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpPreFlightCases, testing::ValuesIn(PreFlightCases()), test::NameMember());

TEST_F(UdpPreFlight, TheTestRequestsNameThePortsOfTheServer)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    (void)RunTest(device, 300ms);
    const auto tests = device.Model().Snapshot().UdpTests;
    ASSERT_EQ(tests.size(), 3u);
    const auto text = [](const sim::UdpTestRequest& t) { return t.Broadcast + " " + t.LocalPort + " " + t.RemotePort; };
    EXPECT_EQ(text(tests[0]), "1 " + std::to_string(ports_.Client) + " " + std::to_string(ports_.Bootp));
    EXPECT_EQ(text(tests[1]), "0 0 " + std::to_string(ports_.Tftp));
    EXPECT_EQ(text(tests[2]), "0 0 " + std::to_string(ports_.Bootp));
}

TEST_F(UdpPreFlight, ADeviceWithoutTheEndpointLogsTheCgiResultThenTheEndpointLine)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    device.Faults().Set("/upg.cgi", sim::faults::Status(404));
    (void)RunTest(device, 300ms);
    std::vector<std::string> lines;
    for (const auto& message : test::MessagesAt(log_->Entries(), LogLevel::Debug))
    {
        if (message.starts_with("UDP test"))
            lines.push_back(message);
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"UDP test " + Path1 + ": CGI returned Error",
                                        "UDP test endpoint not supported on " + device.AddressText() +
                                            ", skipping remaining tests"}));
}

TEST_F(UdpPreFlight, StaleDatagramsQueuedBeforeTheRequestAreDrained)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    sim::UpgradeBehaviour behaviour;
    behaviour.SilentPorts = {ports_.Bootp, ports_.Tftp};
    device.SetUpgradeBehaviour(behaviour);
    const std::string mac = device.Model().Setting("macaddr").value_or("");
    SendDatagrams(static_cast<std::uint16_t>(ports_.Bootp), mac, 3);
    SendDatagrams(static_cast<std::uint16_t>(ports_.Tftp), mac, 3);

    // A drain long enough that a loaded machine still takes every queued datagram in it.
    const UdpPreFlightResult result = RunTest(device, 300ms, {}, 1000ms);

    EXPECT_EQ(result.Paths, (std::vector<UdpTestPathResult>{{Path1, true, false, 0}, {Path2, true, false, 0},
                                                            {Path3, true, false, 0}}));
}

TEST_F(UdpPreFlight, TheDrainLastsItsWholeLengthOnAnIdleSocket)
{
    const auto started = std::chrono::steady_clock::now();
    Run(UdpPreFlightTest::DrainSocketAsync(server_.TftpSocket(), 150ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

// A socket that runs a hook before each receive and otherwise passes everything to the real one.
class HookedSocket final : public access::IUdpSocket
{
public:
    HookedSocket(access::IUdpSocket& inner, std::function<void()> beforeReceive)
        : inner_(inner), beforeReceive_(std::move(beforeReceive))
    {
    }
    boost::asio::ip::udp::socket& Socket() override { return inner_.Socket(); }
    boost::asio::awaitable<std::int32_t> SendToAsync(std::span<const std::uint8_t> data, boost::asio::ip::udp::endpoint target,
                                                     runtime::CancellationToken token) override
    {
        co_return co_await inner_.SendToAsync(data, target, std::move(token));
    }
    boost::asio::awaitable<access::UdpReceiveResult> ReceiveFromAsync(runtime::CancellationToken token) override
    {
        beforeReceive_();
        co_return co_await inner_.ReceiveFromAsync(std::move(token));
    }
    void Dispose() override {}

private:
    access::IUdpSocket& inner_;
    std::function<void()> beforeReceive_;
};

TEST_F(UdpPreFlight, CancellingWhileTheLastPathListensReturnsTheResult)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726", {0}));
    sim::UpgradeBehaviour behaviour;
    behaviour.UdpTestDatagrams = 5;
    device.SetUpgradeBehaviour(behaviour);
    runtime::CancellationSource cancel;
    // The drain of a path comes before its request: a receive after the third request is the
    // last path's listening.
    HookedSocket bootp(server_.BootpSocket(),
                       [&]
                       {
                           if (device.Requests().Count() >= 3)
                               cancel.Cancel();
                       });
    UpgradeTimings timings = test::FastTimings();
    timings.UdpListen = 20s;
    UdpPreFlightTest test(std::make_shared<access::CgiCommandClient>(network_, loggers_, 500ms),
                          loggers_.CreateLogger("Quorvex.Orvik.Upgrade"), timings, ports_);
    const UdpPreFlightResult result =
        Run(test.RunAsync(device.Address(), device.Port(), device.Model().Setting("macaddr").value_or(""), bootp,
                          server_.TftpSocket(), cancel.Token()));

    EXPECT_TRUE(cancel.IsCancellationRequested());
    EXPECT_EQ(result.Paths, (std::vector<UdpTestPathResult>{{Path1, true, true, 5}, {Path2, true, true, 5},
                                                            {Path3, true, false, 0}}));
    EXPECT_TRUE(result.EndpointSupported);
}

TEST(UdpPreFlightRecords, AllPathsReceivedNeedsTheEndpointAndEveryPath)
{
    const UdpTestPathResult five{Path1, true, true, 5};
    const UdpTestPathResult none{Path2, true, false, 0};
    const UdpTestPathResult two{Path3, true, true, 2};
    EXPECT_FALSE((UdpPreFlightResult{{five, none, two}, true}).AllPathsReceived());
    EXPECT_TRUE((UdpPreFlightResult{{five, two, five}, true}).AllPathsReceived());
    EXPECT_FALSE((UdpPreFlightResult{{five}, false}).AllPathsReceived());
    EXPECT_EQ(five.ToString(), "UdpTestPathResult { Name = " + Path1 + ", Supported = true, PacketsReceived = true, PacketCount = 5 }");
}

} // namespace
} // namespace orvik::upgrade
