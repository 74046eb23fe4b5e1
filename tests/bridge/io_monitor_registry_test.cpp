// The bridge's I/O monitor registry against simulated modules on loopback and a real push server
// with a WebSocket client: what the pushes carry, one push per change however often a module is
// started, stopping, a module whose link dies, and the disposal at shutdown.
#include "bridge/IoMonitorRegistry.h"
#include "access/network/DefaultNetworkProvider.h"
#include "io/iolib/IODeviceFactory.h"
#include "io/IoTestSupport.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/Errors.h"
#include "service/websocket/WebSocketServer.h"
#include "service/json/JsonWriter.h"
#include "service/websocket/StreamMessage.h"
#include "sim/DeviceSimulator.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/WebSocketTestClient.h"

#include <regex>
#include <thread>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::bridge
{
namespace
{

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

constexpr auto Deadline = 20s;

class IoMonitorRegistryTest : public test::RuntimeTest
{
protected:
    IoMonitorRegistryTest()
    {
        serverLoggers_.SetSink(serverSink_);
        server_.SetLogger(serverLoggers_.CreateLogger(std::string(logging::kRpcCategory)));
        Run(server_.StartAsync(std::nullopt));
        EXPECT_EQ(client_.Connect(static_cast<std::uint16_t>(server_.Port())), 101);
        // Pushes reach the client once the server has registered it.
        const auto until = std::chrono::steady_clock::now() + Deadline;
        const auto registered = [this] {
            for (const auto& entry : serverSink_->Entries())
            {
                if (entry.EventName == "LogClientConnected")
                    return true;
            }
            return false;
        };
        while (!registered() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(registered()) << "the server did not register the client";

        io::IODeviceFactoryOptions factory;
        factory.Network = std::make_shared<access::DefaultNetworkProvider>();
        factory.ConnectTimeout = 5000;
        factory.Pinger = io::test::FixedPinger(std::make_shared<bool>(true));
        factory.Device.PollInterval = 20ms;
        factory_ = std::make_shared<io::IODeviceFactory>(runtime_.Executor(), factory);
        IoMonitorServices services;
        services.CreateDevice = [factory = factory_](const records::QuorvexDevice& device,
                                                     runtime::CancellationToken) {
            return factory->CreateIODeviceAsync(device);
        };
        services.Executor = runtime_.Executor();
        services.Analog.PassInterval = 50ms;
        registry_ = std::make_unique<IoMonitorRegistry>(server_, services);
    }

    ~IoMonitorRegistryTest() override
    {
        Run(registry_->DisposeAsync());
        Run(server_.StopAsync());
    }

    sim::SimulatedDevice& Module(const std::string& profile)
    {
        sim::DeviceOptions options(profile, {80});
        options.ServeIo = true;
        options.AsciiPort = 0;
        options.ModbusPort = 0;
        return simulator_.Add(options);
    }

    static std::shared_ptr<records::QuorvexDevice> Record(const sim::SimulatedDevice& module,
                                                          std::optional<std::string> mac, int digital, int analog,
                                                          records::DeviceFamily family = records::DeviceFamily::KR)
    {
        records::QuorvexDeviceSnapshot values;
        values.IPAddress = module.Address();
        values.MacAddress = std::move(mac);
        values.Family = family;
        records::IOCapability io;
        io.DigitalInputCount = digital;
        io.AnalogInputCount = analog;
        values.Capabilities.IO = std::make_shared<const records::IOCapability>(io);
        return std::make_shared<records::QuorvexDevice>(values);
    }

    std::shared_ptr<io::KRDevice> Start(const records::QuorvexDevice& record)
    {
        return Run(registry_->StartAsync(record, {}));
    }

    // The payloads of the next `count` pushes, without their time stamps.
    Texts Pushes(std::size_t count)
    {
        Texts pushes;
        static const std::regex stamp(R"("timestamp":"[^"]+")");
        while (pushes.size() < count)
        {
            const auto message = client_.Read(Deadline);
            if (!message)
            {
                ADD_FAILURE() << "only " << pushes.size() << " of " << count << " pushes came";
                break;
            }
            pushes.push_back(std::regex_replace(*message, stamp, R"("timestamp":"T")"));
        }
        return pushes;
    }

    // No push in the window: a message posted after it is the next one the client reads.
    bool NoPushWithin(std::chrono::milliseconds window)
    {
        std::this_thread::sleep_for(window);
        server_.Post("test.sentinel", service::FormatStreamMessage(
                                          "test.sentinel", [](json::JsonWriter& writer) { writer.Null(); },
                                          DateTimeOffset::UtcNow()));
        const auto message = client_.Read(Deadline);
        const bool quiet = message && message->find(R"("type":"test.sentinel")") != std::string::npos;
        if (!quiet)
            ADD_FAILURE() << "unexpected push: " << message.value_or("none");
        return quiet;
    }

    // Returns once the device has polled twice, so a change made now reaches its digital task.
    static void WaitForPolls(const io::KRDevice& device)
    {
        const auto until = std::chrono::steady_clock::now() + Deadline;
        while (device.TickCount() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        ASSERT_GE(device.TickCount(), 2u) << "the device did not poll";
    }

    std::string FailureText(const records::QuorvexDevice& record)
    {
        try
        {
            Start(record);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "no failure";
    }

    service::WebSocketServerOptions Options()
    {
        service::WebSocketServerOptions options;
        options.CloseTimeout = 200ms;
        return options;
    }

    logging::LoggerFactory serverLoggers_;
    std::shared_ptr<test::CapturingLogSink> serverSink_ = std::make_shared<test::CapturingLogSink>();
    service::WebSocketServer server_{runtime_.Executor(), std::nullopt, Options()};
    test::WebSocketTestClient client_;
    sim::DeviceSimulator simulator_;
    std::shared_ptr<io::IODeviceFactory> factory_;
    std::unique_ptr<IoMonitorRegistry> registry_;
};

std::string Changed(int line, int from, int to, const std::string& change, const std::string& mac,
                    const std::string& type)
{
    return R"({"type":"io.changed","payload":{"lineIndex":)" + std::to_string(line) + R"(,"oldValue":)" +
           std::to_string(from) + R"(,"newValue":)" + std::to_string(to) +
           R"(,"timestamp":"T","changeType":")" + change + R"(","mac":")" + mac + R"(","lineType":")" + type +
           R"("},"timestamp":"T"})";
}

TEST_F(IoMonitorRegistryTest, EachChangeIsPushedOnceWithTheMacAndTheLinesKindAfterTheRecordsMembers)
{
    auto& module = Module("kr-726");
    const auto record = Record(module, "02:00:00:00:00:01", 8, 0);
    const auto device = Start(*record);
    ASSERT_TRUE(device);
    // Started twice: the same object, no second stream.
    EXPECT_EQ(Start(*record), device);
    EXPECT_EQ(registry_->Count(), 1u);
    WaitForPolls(*device);

    module.Io().SetInput(3, true);
    EXPECT_THAT(Pushes(1), testing::ElementsAre(Changed(3, 0, 1, "RisingEdge", "02:00:00:00:00:01", "digitalInput")));
    // A write through the registry's object is pushed for the output, by its place in all lines.
    Run(registry_->Find(module.AddressText())->IOLines()[8].SetValueAsync(1));
    EXPECT_TRUE(module.Io().Output(0));
    EXPECT_THAT(Pushes(1), testing::ElementsAre(Changed(8, 0, 1, "RisingEdge", "02:00:00:00:00:01", "digitalOutput")));
    EXPECT_TRUE(NoPushWithin(300ms));
}

TEST_F(IoMonitorRegistryTest, AnAnalogueModulePushesEveryLineOnItsFirstPassAndRunsNoDigitalTask)
{
    auto& module = Module("kr-741");
    const auto record = Record(module, std::nullopt, 0, 8);
    Start(*record);
    const Texts first = Pushes(8);
    EXPECT_EQ(first[0],
              R"({"type":"io.analog.changed","payload":{"lineIndex":0,"lineType":"analogInput","oldValue":0,"newValue":12.5,"unit":null,"timestamp":"T","mac":""},"timestamp":"T"})");
    module.Io().SetAnalogInput(2, 6.2504);
    EXPECT_TRUE(NoPushWithin(300ms));
    module.Io().SetAnalogInput(2, 7.0);
    EXPECT_THAT(Pushes(1), testing::ElementsAre(R"({"type":"io.analog.changed","payload":{"lineIndex":2,"lineType":"analogInput","oldValue":6.25,"newValue":7,"unit":null,"timestamp":"T","mac":""},"timestamp":"T"})"));
}

TEST_F(IoMonitorRegistryTest, AStoppedMonitorIsGoneAndItsModuleHearsNoMoreRequests)
{
    auto& module = Module("kr-726");
    const auto record = Record(module, "02:00:00:00:00:02", 8, 0);
    const auto device = Start(*record);
    WaitForPolls(*device);
    registry_->Stop(module.AddressText());
    EXPECT_EQ(registry_->Find(module.AddressText()), nullptr);
    EXPECT_EQ(registry_->Count(), 0u);
    // A stop for an address never started does nothing.
    registry_->Stop("127.0.0.1");
    // The release is under way without anybody waiting; let it end, then listen.
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (Run(device->IsConnectedAsync()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    const std::size_t before = module.IoRequests().Count();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(module.IoRequests().Count(), before);
    EXPECT_TRUE(NoPushWithin(100ms));
}

TEST_F(IoMonitorRegistryTest, DevicesThatCannotBeMonitoredFailAndLeaveNoEntry)
{
    auto& server = simulator_.Add(sim::DeviceOptions("tl-226", {80}));
    EXPECT_EQ(FailureText(*Record(server, std::nullopt, 0, 0, records::DeviceFamily::TL)),
              "Device does not support IO monitoring");
    EXPECT_EQ(FailureText(records::QuorvexDevice()), "Device has no IP address");
    EXPECT_EQ(registry_->Count(), 0u);
}

TEST_F(IoMonitorRegistryTest, AModuleWithoutLinesInItsCapabilityStillGetsAnEntryThatTakesWrites)
{
    auto& module = Module("kr-726");
    const auto device = Start(*Record(module, std::nullopt, 0, 0));
    EXPECT_EQ(registry_->Find(module.AddressText()), device);
    Run(device->IOLines()[9].SetValueAsync(1));
    EXPECT_TRUE(module.Io().Output(1));
    EXPECT_TRUE(NoPushWithin(300ms));
}

TEST_F(IoMonitorRegistryTest, AMonitorWhoseLinkDiedIsReplacedOnTheNextStartAndPushesResume)
{
    auto& module = Module("kr-726");
    const auto record = Record(module, "02:00:00:00:00:03", 8, 0);
    const auto first = Start(*record);
    WaitForPolls(*first);
    module.IoFaults().Add(sim::IoProtocolKind::Ascii, sim::iofaults::Close().Times(1));
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (Run(first->IsConnectedAsync()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(Run(first->IsConnectedAsync()));
    // Nothing is pushed for a dead link, and a write fails.
    EXPECT_TRUE(NoPushWithin(200ms));
    EXPECT_ANY_THROW(Run(first->IOLines()[8].SetValueAsync(1)));

    const auto second = Start(*record);
    EXPECT_NE(second, first);
    EXPECT_EQ(registry_->Find(module.AddressText()), second);
    WaitForPolls(*second);
    module.Io().SetInput(4, true);
    EXPECT_THAT(Pushes(1), testing::ElementsAre(Changed(4, 0, 1, "RisingEdge", "02:00:00:00:00:03", "digitalInput")));
}

TEST_F(IoMonitorRegistryTest, DisposalEndsEveryMonitorClosesEveryLinkAndRefusesNewStarts)
{
    std::vector<std::shared_ptr<io::KRDevice>> devices;
    std::vector<sim::SimulatedDevice*> modules;
    for (int i = 0; i < 5; ++i)
    {
        modules.push_back(&Module(i % 2 == 0 ? "kr-726" : "kr-741"));
        devices.push_back(Start(*Record(*modules.back(), std::nullopt, i % 2 == 0 ? 8 : 0, i % 2 == 0 ? 0 : 8)));
    }
    const auto started = std::chrono::steady_clock::now();
    Run(registry_->DisposeAsync());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(registry_->Count(), 0u);
    for (const auto& device : devices)
        EXPECT_FALSE(Run(device->IsConnectedAsync()));
    EXPECT_THROW(Start(*Record(*modules[0], std::nullopt, 8, 0)), runtime::ObjectDisposedError);
}

} // namespace
} // namespace orvik::bridge
