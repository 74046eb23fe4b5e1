// The event bridge between DeviceManager and a real push server on 127.0.0.1, with WebSocket
// clients reading what arrives: each event's message and payload, a manual add while discovery
// runs and while it is stopped, and what Dispose promises.
#include "bridge/StreamingBridge.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "discovery/adapters/ManualEntryAdapter.h"
#include "records/models/NeighborDeviceJson.h"
#include "records/models/QuorvexDeviceJson.h"
#include "service/json/JsonWriter.h"
#include "service/logging/Logger.h"
#include "service/websocket/StreamMessage.h"
#include "service/websocket/WebSocketServer.h"
#include "sim/DeviceSimulator.h"
#include "support/CapturingLogSink.h"
#include "support/DiscoveryFakes.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "support/WebSocketTestClient.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/FirmwareUpdateChecker.h"
#include "access/cache/TemplateRepository.h"
#include "records/models/EnumTable.h"
#include "templates/DeviceConfigFetcher.h"
#include "templates/DriftReportJson.h"
#include "templates/TemplateAutoDownloader.h"
#include "upgrade/FirmwareUpgradeProgress.h"
#include "upgrade/StuckDeviceMonitor.h"
#include "access/network/UdpSockets.h"
#include "sim/SimBootloader.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::bridge
{
namespace
{

using namespace std::chrono_literals;
using discovery::DiscoveryEventArgs;
using discovery::EventSender;
using Texts = std::vector<std::string>;

constexpr auto BridgeDeadline = 30s;
constexpr std::string_view SentinelType = "test.sentinel";

// Holds the handler that writes a chosen message inside its log call until released, so a test
// can catch a bridge handler half-way.
class HoldingLogSink final : public logging::ILogSink
{
public:
    explicit HoldingLogSink(std::string heldPrefix) : heldPrefix_(std::move(heldPrefix)) {}

    bool IsEnabled(logging::LogLevel, std::string_view) const override { return true; }

    void Write(const logging::LogEntry& entry) override
    {
        if (!entry.Message.starts_with(heldPrefix_))
            return;
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    bool WaitUntilEntered()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, BridgeDeadline, [this] { return entered_; });
    }

    void Release()
    {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    const std::string heldPrefix_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// The clients here never answer the closing handshake; the teardown need not wait long for them.
service::WebSocketServerOptions ShortBounds()
{
    service::WebSocketServerOptions options;
    options.CloseTimeout = 200ms;
    return options;
}

class StreamingBridgeTest : public test::RuntimeTest
{
protected:
    StreamingBridgeTest()
    {
        serverLoggers_.SetSink(serverSink_);
        server_.SetLogger(serverLoggers_.CreateLogger(std::string(logging::kRpcCategory)));
        Run(server_.StartAsync(std::nullopt));
    }

    ~StreamingBridgeTest() override
    {
        bridge_.reset();
        Run(server_.StopAsync());
    }

    // A client the server has registered, so that every later push reaches it.
    test::WebSocketTestClient& Connect()
    {
        clients_.push_back(std::make_unique<test::WebSocketTestClient>());
        EXPECT_EQ(clients_.back()->Connect(static_cast<std::uint16_t>(server_.Port())), 101);
        const auto deadline = std::chrono::steady_clock::now() + BridgeDeadline;
        while (Connected() < clients_.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(Connected(), clients_.size()) << "the server did not register the client in time";
        return *clients_.back();
    }

    std::size_t Connected() const
    {
        std::size_t count = 0;
        for (const auto& entry : serverSink_->Entries())
            count += entry.EventName == "LogClientConnected" ? 1 : 0;
        return count;
    }

    void Build() { bridge_ = std::make_unique<StreamingBridge>(manager_, server_, loggers_); }

    // Pushed after everything the test did, so the message read before it is the last push.
    void PostSentinel()
    {
        server_.Post(SentinelType, service::FormatStreamMessage(
                                       SentinelType, [](json::JsonWriter& writer) { writer.Null(); },
                                       DateTimeOffset::UtcNow()));
    }

    // The messages up to the sentinel.
    static Texts ReadUntilSentinel(test::WebSocketTestClient& client)
    {
        Texts messages;
        while (const auto message = client.Read(BridgeDeadline))
        {
            if (message->find(R"("type":"test.sentinel")") != std::string::npos)
                return messages;
            messages.push_back(*message);
        }
        ADD_FAILURE() << "the sentinel never came";
        return messages;
    }

    static std::string DeviceMessage(std::string_view type, const records::QuorvexDevice& device)
    {
        const boost::json::value payload = json::ToValue(device);
        return std::string(R"({"type":")") + std::string(type) + R"(","payload":)" +
               json::Serialize(payload, json::Layout::Compact) + R"(,"timestamp":)";
    }

    Texts Messages(const test::CapturingLogSink& sink) const
    {
        Texts messages;
        for (const auto& entry : sink.Entries())
            messages.push_back(entry.Message);
        return messages;
    }

    logging::LoggerFactory serverLoggers_;
    std::shared_ptr<test::CapturingLogSink> serverSink_ = std::make_shared<test::CapturingLogSink>();
    service::WebSocketServer server_{runtime_.Executor(), std::nullopt, ShortBounds()};
    std::vector<std::unique_ptr<test::WebSocketTestClient>> clients_;

    logging::LoggerFactory loggers_;
    std::shared_ptr<test::AdapterTrace> trace_ = std::make_shared<test::AdapterTrace>();
    std::shared_ptr<test::FakeAdapter> ssdp_ = std::make_shared<test::FakeAdapter>("SSDP", trace_);
    std::shared_ptr<access::DefaultNetworkProvider> network_ = std::make_shared<access::DefaultNetworkProvider>();
    std::shared_ptr<discovery::ManualEntryAdapter> manual_ = std::make_shared<discovery::ManualEntryAdapter>(
        std::make_shared<access::XmlEndpointClient>(network_, logging::LoggerFactory::Null()), loggers_);
    std::shared_ptr<discovery::DiscoveryService> discovery_ = std::make_shared<discovery::DiscoveryService>(
        std::vector<std::shared_ptr<discovery::IDiscoveryAdapter>>{ssdp_, manual_}, loggers_, network_);
    discovery::DeviceManager manager_{discovery_, loggers_};
    std::unique_ptr<StreamingBridge> bridge_;
};

TEST_F(StreamingBridgeTest, EachDeviceAndNeighbourEventIsPushedWithItsRecordsJson)
{
    Build();
    auto& first = Connect();
    auto& second = Connect();
    Run(manager_.StartDiscoveryAsync({}));

    const auto device = test::MakeDevice("00:11:22:33:44:55", "127.0.0.1", "KR-726");
    ssdp_->Report(device);
    const std::string discovered = DeviceMessage("device.discovered", *device);
    device->SetDeviceState(records::DeviceState::Offline);
    const DiscoveryEventArgs changed{device, "HealthCheck", DateTimeOffset::UtcNow()};
    manager_.DeviceStateChanged().Raise(&manager_, changed);
    const std::string updated = DeviceMessage("device.updated", *device);
    const auto byebye = test::MakeDevice("00:11:22:33:44:55", "127.0.0.1");
    ssdp_->ReportRemoved(byebye);
    const auto neighbor = test::MakeNeighbor("127.0.0.9");
    ssdp_->ReportNeighbor(neighbor);
    PostSentinel();

    for (auto* client : {&first, &second})
    {
        const Texts messages = ReadUntilSentinel(*client);
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_THAT(messages[0], testing::StartsWith(discovered));
        EXPECT_THAT(messages[1], testing::StartsWith(updated));
        EXPECT_THAT(messages[2], testing::StartsWith(DeviceMessage("device.removed", *byebye)));
        EXPECT_THAT(messages[3],
                    testing::StartsWith(R"({"type":"neighborhood.discovered","payload":)" +
                                        json::Serialize(json::ToValue(*neighbor), json::Layout::Compact)));
        // Every offset's "+" is escaped like any other character the JSON rules escape.
        for (const std::string& message : messages)
            EXPECT_THAT(message, testing::MatchesRegex(R"(.*,"timestamp":"[0-9T:.-]+\\u002B00:00"\})"));
    }
}

TEST_F(StreamingBridgeTest, ItsDebugLinesNameModelAddressAndAdapter)
{
    auto sink = std::make_shared<test::CapturingLogSink>();
    loggers_.SetSink(sink);
    Build();
    Run(manager_.StartDiscoveryAsync({}));
    ssdp_->Report(test::MakeDevice("00:11:22:33:44:55", "10.0.0.5", "KR-726"));
    const auto device = test::MakeDevice("00:11:22:33:44:66", std::nullopt, "TL-226");
    device->SetDeviceState(records::DeviceState::Online);
    const DiscoveryEventArgs changed{device, "HealthCheck", DateTimeOffset::UtcNow()};
    manager_.DeviceStateChanged().Raise(&manager_, changed);
    ssdp_->ReportNeighbor(test::MakeNeighbor("10.0.0.9"));

    std::vector<logging::LogEntry> bridgeLines;
    for (const auto& entry : sink->Entries())
    {
        if (entry.Category == logging::kRpcCategory)
            bridgeLines.push_back(entry);
    }
    ASSERT_EQ(bridgeLines.size(), 3u);
    EXPECT_EQ(bridgeLines[0].Message, "[bridge] Device discovered: KR-726 at 10.0.0.5 via SSDP");
    EXPECT_EQ(bridgeLines[1].Message, "[bridge] Device state changed: TL-226 at (null) \u2192 Online");
    EXPECT_EQ(bridgeLines[2].Message, "[bridge] Generic device discovered: ip:10.0.0.9 at 10.0.0.9");
    for (const auto& entry : bridgeLines)
        EXPECT_EQ(entry.Level, logging::LogLevel::Debug);
}

// An add pushes once whether or not discovery runs; the discovery service's own line comes only
// from the report of a running discovery.
TEST_F(StreamingBridgeTest, AManualAddPushesOnceWhileStoppedAndWhileRunning)
{
    auto sink = std::make_shared<test::CapturingLogSink>();
    loggers_.SetSink(sink);
    sim::DeviceSimulator simulator;
    auto& stopped = simulator.Add(sim::DeviceOptions("kr-726", {9000}));
    auto& running = simulator.Add(sim::DeviceOptions("tl-226", {9000}));
    Build();
    auto& client = Connect();

    const auto first = Run(manager_.AddDeviceAsync(stopped.Address(), {}));
    ASSERT_NE(first, nullptr);
    PostSentinel();
    Texts messages = ReadUntilSentinel(client);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], testing::StartsWith(DeviceMessage("device.discovered", *first)));
    EXPECT_THAT(Messages(*sink), testing::Not(testing::Contains(testing::StartsWith("Device discovered:"))));

    Run(manager_.StartDiscoveryAsync({}));
    const auto second = Run(manager_.AddDeviceAsync(running.Address(), {}));
    ASSERT_NE(second, nullptr);
    PostSentinel();
    messages = ReadUntilSentinel(client);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], testing::StartsWith(DeviceMessage("device.discovered", *second)));
    const Texts logged = Messages(*sink);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& m) { return m.starts_with("Device discovered:"); }),
              1);
    EXPECT_THAT(logged, testing::Contains("Device discovered: " + *second->MacAddress() + " at " +
                                          running.AddressText() + " via Manual on lo (Wired)"));

    // The same device again: a fresh record, nothing pushed.
    const auto again = Run(manager_.AddDeviceAsync(running.Address(), {}));
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, second);
    EXPECT_EQ(discovery_->Devices().Find(*second->MacAddress()), second);
    PostSentinel();
    EXPECT_THAT(ReadUntilSentinel(client), testing::IsEmpty());
}

// Dispose waits for a handler that is running and lets none start afterwards.
TEST_F(StreamingBridgeTest, DisposeReturnsOnlyOnceNoHandlerRunsAndNothingIsPushedAfterwards)
{
    auto sink = std::make_shared<HoldingLogSink>("[bridge] Device discovered");
    loggers_.SetSink(sink);
    Build();
    auto& client = Connect();
    Run(manager_.StartDiscoveryAsync({}));

    std::thread reporter([&] { ssdp_->Report(test::MakeDevice("00:11:22:33:44:55", "127.0.0.1")); });
    ASSERT_TRUE(sink->WaitUntilEntered()) << "the bridge's handler never ran";
    auto disposed = std::async(std::launch::async, [&] { bridge_->Dispose(); });
    // The handler is held, so Dispose must still be waiting for it.
    EXPECT_EQ(disposed.wait_for(300ms), std::future_status::timeout) << "Dispose returned while a handler ran";
    sink->Release();
    ASSERT_EQ(disposed.wait_for(BridgeDeadline), std::future_status::ready);
    reporter.join();

    ssdp_->Report(test::MakeDevice("00:11:22:33:44:66", "127.0.0.1"));
    PostSentinel();
    const Texts messages = ReadUntilSentinel(client);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], testing::HasSubstr("00:11:22:33:44:55"));
}

// A bridge with an update checker whose repository finds no server (a closed port on 127.0.0.1)
// and serves the manifest the test put in its cache.
class BridgeUpdateFlagsTest : public StreamingBridgeTest
{
protected:
    void BuildWithCachedManifest(const std::string& manifestText,
                                 std::chrono::milliseconds warmUpDelay = std::chrono::milliseconds::zero())
    {
        ::unsetenv("SUDO_USER");
        std::filesystem::create_directories(cache_.Path());
        std::ofstream(cache_.Path() / "manifest.json", std::ios::binary) << manifestText;
        boost::asio::ip::tcp::acceptor probe(runtime_.Context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        upgrade::FirmwareRepositoryOptions options;
        options.BaseAddress = "https://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
        probe.close();
        auto repository =
            std::make_shared<upgrade::FirmwareRepository>(network_, loggers_, cache_.Path().string(), options);
        auto checker = std::make_shared<upgrade::FirmwareUpdateChecker>(repository, loggers_);
        const auto built = std::chrono::steady_clock::now();
        bridge_ = std::make_unique<StreamingBridge>(
            manager_, server_, loggers_, BridgeFirmwareServices{checker, repository, runtime_.Executor(), warmUpDelay});
        if (warmUpDelay > std::chrono::milliseconds::zero())
        {
            std::this_thread::sleep_for(warmUpDelay / 3);
            const bool early = bridge_->CachedManifest() != nullptr;
            // Only a look taken before the delay had passed tells anything.
            if (std::chrono::steady_clock::now() - built < warmUpDelay)
            {
                EXPECT_FALSE(early) << "the warm-up did not wait for its delay";
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + BridgeDeadline;
        while (!bridge_->CachedManifest() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_NE(bridge_->CachedManifest(), nullptr) << "the warm-up never served the cached manifest";
    }

    // The three flags of each "device.discovered" payload up to the sentinel, as "ckA" letters
    // (upper case: true).
    static Texts Flags(test::WebSocketTestClient& client)
    {
        Texts flags;
        for (const std::string& message : ReadUntilSentinel(client))
        {
            const boost::json::value parsed = boost::json::parse(message);
            if (parsed.at("type") != "device.discovered")
                continue;
            const auto& payload = parsed.at("payload");
            std::string text;
            text += payload.at("firmwareUpdateChecked").as_bool() ? 'C' : 'c';
            text += payload.at("firmwareUpdateKnown").as_bool() ? 'K' : 'k';
            text += payload.at("firmwareUpdateAvailable").as_bool() ? 'A' : 'a';
            flags.push_back(text);
        }
        return flags;
    }

    test::TempDir cache_{"orvik-bridge-fw"};
};

TEST_F(BridgeUpdateFlagsTest, EachDiscoveredDeviceCarriesTheFlagsOfTheWarmedManifest)
{
    BuildWithCachedManifest(
        R"({"schemaVersion":2,"lastUpdated":"2026-11-02T08:00:00Z","devices":{)"
        R"("KR-131":{"latestVersion":"5.50","mcuClass":"Stellaris","firmwareUrl":"https://h/kr/a.bin","sha256":""},)"
        R"("KR-140":{"latestVersion":"6.10","mcuClass":"Stellaris","firmwareUrl":null,"sha256":""},)"
        R"("KR-150":{"latestVersion":"1.00","mcuClass":"Stellaris","firmwareUrl":"https://h/kr/b.bin","sha256":""}}})");
    auto& client = Connect();
    Run(manager_.StartDiscoveryAsync({}));
    struct Row
    {
        const char* mac;
        std::optional<std::string> model;
        std::optional<std::string> version;
    };
    const std::vector<Row> rows{
        {"00:11:22:33:44:01", "KR-131", "5.49"}, // newer listed
        {"00:11:22:33:44:02", "TL-999", "1.00"}, // not listed
        {"00:11:22:33:44:03", std::nullopt, "1.00"}, // no model
        {"00:11:22:33:44:04", "KR-140", "6.00"}, // newer, its entry without an address
        {"00:11:22:33:44:05", "KR-150", "2.00"}, // listed, not newer
    };
    for (const Row& row : rows)
    {
        auto device = test::MakeDevice(row.mac, "127.0.0.1", row.model);
        device->SetFirmwareVersion(row.version);
        ssdp_->Report(device);
    }
    PostSentinel();
    EXPECT_THAT(Flags(client), testing::ElementsAre("CKA", "Cka", "Cka", "CKA", "CKa"));
}

TEST_F(BridgeUpdateFlagsTest, AWarmUpGivenADelayServesTheManifestOnlyAfterIt)
{
    BuildWithCachedManifest(
        R"({"schemaVersion":2,"lastUpdated":"2026-11-02T08:00:00Z","devices":{)"
        R"("KR-131":{"latestVersion":"5.50","mcuClass":"Stellaris","firmwareUrl":"https://h/kr/a.bin","sha256":""}}})",
        900ms);
    EXPECT_NE(bridge_->CachedManifest(), nullptr);
}

TEST_F(StreamingBridgeTest, WithoutAnUpdateCheckerTheFlagsAreLeftAlone)
{
    Build();
    auto& client = Connect();
    Run(manager_.StartDiscoveryAsync({}));
    auto device = test::MakeDevice("00:11:22:33:44:01", "127.0.0.1", "KR-131");
    device->SetFirmwareVersion("5.49");
    ssdp_->Report(device);
    PostSentinel();
    const Texts messages = ReadUntilSentinel(client);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], testing::HasSubstr(R"("firmwareUpdateAvailable":false,"firmwareUpdateChecked":false,)"
                                                R"("firmwareUpdateKnown":false)"));
}

// ---- upgrade, recovery and stuck-device pushes -----------------------------------------------------

TEST_F(StreamingBridgeTest, UpgradeReportsArePushedByTheirStageWithTheMacAsTheLastMember)
{
    using upgrade::FirmwareUpgradeProgress;
    using upgrade::UpgradeStage;
    Build();
    auto& client = Connect();

    bridge_->ReportUpgradeProgress(FirmwareUpgradeProgress{UpgradeStage::Rebooting, 0, 0, 90, "Rebooting <now>"},
                                   "00:1A:2B:3C:4D:5E");
    bridge_->ReportUpgradeProgress(FirmwareUpgradeProgress{UpgradeStage::Complete, 0, 0, 100, "Done."}, "m");
    bridge_->ReportUpgradeProgress(FirmwareUpgradeProgress{UpgradeStage::Failed, 0, 0, 0, "Upgrade locked"}, "m");
    bridge_->ReportValidationProgress(FirmwareUpgradeProgress{UpgradeStage::Failed, 1, 2, 50, "x"}, std::nullopt);
    bridge_->BroadcastRecoveryArmed("m", "/fw/kr.bin", 1'800'000'300'000);
    bridge_->BroadcastRecoveryDisarmed("m", "expired");
    PostSentinel();

    const Texts messages = ReadUntilSentinel(client);
    const Texts expected{
        R"({"type":"upgrade.progress","payload":{"stage":"Rebooting","currentBlock":0,"totalBlocks":0,)"
        R"("percentComplete":90,"statusMessage":"Rebooting \u003Cnow\u003E","mac":"00:1A:2B:3C:4D:5E"},)",
        R"({"type":"upgrade.complete","payload":{"stage":"Complete","currentBlock":0,"totalBlocks":0,)"
        R"("percentComplete":100,"statusMessage":"Done.","mac":"m"},)",
        R"({"type":"upgrade.failed","payload":{"stage":"Failed","currentBlock":0,"totalBlocks":0,)"
        R"("percentComplete":0,"statusMessage":"Upgrade locked","mac":"m"},)",
        R"({"type":"upgrade.validate.progress","payload":{"stage":"Failed","currentBlock":1,"totalBlocks":2,)"
        R"("percentComplete":50,"statusMessage":"x","mac":null},)",
        R"({"type":"upgrade.recovery.armed","payload":{"mac":"m","firmwarePath":"/fw/kr.bin",)"
        R"("expiresAtMs":1800000300000},)",
        R"({"type":"upgrade.recovery.disarmed","payload":{"mac":"m","reason":"expired"},)"};
    ASSERT_EQ(messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_THAT(messages[i], testing::StartsWith(expected[i]));
}

TEST_F(StreamingBridgeTest, ThreeStartsOfTheStuckMonitorGiveOneStuckDetectedPerStuckDevice)
{
    Build();
    auto& client = Connect();
    // Port 0: the monitor binds a port of the system's choosing; the datagrams are handed to it
    // directly, as its receive loop would.
    upgrade::StuckDeviceMonitor monitor(network_, loggers_, runtime_.Executor(), 0);
    for (int i = 0; i < 3; ++i)
        bridge_->StartStuckDeviceMonitor(monitor);
    EXPECT_TRUE(monitor.IsRunning());

    sim::BootloaderOptions options;
    options.ServerName = "velmonet_kr";
    options.Vendor = "F2V8.18KR131";
    const std::vector<std::uint8_t> bytes = sim::MakeBootpRequest(options).Serialize();
    access::UdpReceiveResult received;
    received.Buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    received.ReceivedBytes = static_cast<std::int32_t>(bytes.size());
    received.RemoteEndPoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("10.77.0.2"), 68);
    std::set<std::string> reported;
    monitor.ProcessBootpPacket(received, reported);
    monitor.ProcessBootpPacket(received, reported);
    PostSentinel();

    const Texts messages = ReadUntilSentinel(client);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], testing::StartsWith(R"({"type":"stuck.detected","payload":{"macAddress":")" +
                                                 *reported.begin() +
                                                 R"(","modelNumber":"KR-131","deviceAddress":"10.77.0.2",)"
                                                 R"("localIp":null},)"));
    Run(monitor.StopAsync());
}

} // namespace
} // namespace orvik::bridge

namespace orvik::bridge
{
namespace
{

// Reads every device as the family the test chose, with the name the test chose.
class FixedFetcher final : public templates::IDeviceConfigFetcher
{
public:
    boost::asio::awaitable<std::optional<templates::DeviceConfigSnapshot>>
    TryFetchAsync(const records::QuorvexDevice&, runtime::CancellationToken) override
    {
        const std::lock_guard lock(mutex);
        templates::DeviceConfigSnapshot snapshot;
        snapshot.Info.DeviceName = name;
        snapshot.Info.DeviceModel = "KR-726";
        snapshot.Family = family;
        co_return snapshot;
    }

    std::mutex mutex;
    std::string name = "Line 1";
    records::DeviceFamily family = records::DeviceFamily::KR;
};

class BridgeTemplateTest : public StreamingBridgeTest
{
protected:
    BridgeTemplateTest()
    {
        loggers_.SetSink(sink_);
        bridge_ = std::make_unique<StreamingBridge>(manager_, server_, loggers_, BridgeFirmwareServices{},
                                                    IoMonitorServices{},
                                                    BridgeTemplateServices{keeper_, runtime_.Executor()});
    }

    // No pulse is left on the pool when it stops.
    ~BridgeTemplateTest() override { Run(bridge_->DisposeAsync()); }

    // The messages up to and including the first of `type`.
    static std::vector<boost::json::value> ReadThrough(test::WebSocketTestClient& client, std::string_view type)
    {
        std::vector<boost::json::value> messages;
        while (const auto message = client.Read(BridgeDeadline))
        {
            messages.push_back(boost::json::parse(*message));
            if (messages.back().at("type").as_string() == type)
                return messages;
        }
        ADD_FAILURE() << "no " << type << " came";
        return messages;
    }

    static Texts Types(const std::vector<boost::json::value>& messages)
    {
        Texts types;
        for (const auto& message : messages)
            types.emplace_back(message.at("type").as_string());
        return types;
    }

    static Texts Keys(const boost::json::value& payload)
    {
        Texts keys;
        for (const auto& member : payload.as_object())
            keys.emplace_back(member.key());
        return keys;
    }

    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    test::TempDir cache_{"orvik-bridge-baselines"};
    std::shared_ptr<FixedFetcher> fetcher_ = std::make_shared<FixedFetcher>();
    std::shared_ptr<templates::TemplateAutoDownloader> keeper_ = std::make_shared<templates::TemplateAutoDownloader>(
        std::make_shared<access::TemplateRepository>(loggers_, cache_.Path().string()), fetcher_, loggers_);
};

TEST_F(BridgeTemplateTest, ADiscoveredDeviceIsPushedThenGetsItsBaselineAndLaterItsDrift)
{
    auto& client = Connect();
    Run(manager_.StartDiscoveryAsync({}));
    const auto device = test::MakeDevice("00:11:22:33:44:55", "127.0.0.1", "KR-726");
    ssdp_->Report(device);

    std::vector<boost::json::value> messages = ReadThrough(client, "template.baseline.captured");
    EXPECT_EQ(Types(messages), (Texts{"device.discovered", "device.updated", "template.baseline.captured"}));
    EXPECT_EQ(messages[1].at("payload").at("deviceName").as_string(), "Line 1") << "the merged name is pushed";
    const boost::json::value captured = messages.back().at("payload");
    EXPECT_EQ(Keys(captured), (Texts{"mac", "capturedAt", "lastSeenAt"}));
    EXPECT_EQ(captured.at("mac").as_string(), "00:11:22:33:44:55");

    {
        const std::lock_guard lock(fetcher_->mutex);
        fetcher_->name = "Line 2";
    }
    Run(keeper_->RecheckDriftAsync(device, {}));
    messages = ReadThrough(client, "template.diff.updated");
    EXPECT_EQ(Types(messages), (Texts{"device.updated", "template.diff.updated"}));
    const boost::json::value& diff = messages.back().at("payload");
    EXPECT_EQ(Keys(diff), (Texts{"mac", "capturedAt", "lastSeenAt", "drift"}));
    EXPECT_EQ(diff.at("capturedAt"), captured.at("capturedAt")) << "compared with the captured baseline";
    const std::string driftText = json::Serialize(diff.at("drift"), json::Layout::Compact);
    EXPECT_THAT(driftText, testing::HasSubstr("Line 2"));
}

TEST_F(BridgeTemplateTest, AFamilyWithoutBaselinesPushesAnEmptyDriftWithNullCaptureTime)
{
    auto& client = Connect();
    {
        const std::lock_guard lock(fetcher_->mutex);
        fetcher_->family = records::DeviceFamily::QX;
    }
    Run(manager_.StartDiscoveryAsync({}));
    ssdp_->Report(test::MakeDevice("00:11:22:33:44:55", "127.0.0.1", "QX-360"));
    const std::vector<boost::json::value> messages = ReadThrough(client, "template.diff.updated");
    EXPECT_EQ(Types(messages), (Texts{"device.discovered", "template.diff.updated"}));
    const boost::json::value& diff = messages.back().at("payload");
    EXPECT_TRUE(diff.at("capturedAt").is_null());
    EXPECT_EQ(json::Serialize(diff.at("drift"), json::Layout::Compact),
              json::ToJson(templates::DriftReport{}));
    EXPECT_TRUE(std::filesystem::is_empty(cache_.Path()));
}

TEST_F(BridgeTemplateTest, ARemovedDeviceIsPushedBeforeItsLockIsDroppedAndDisposalEndsTemplatePushes)
{
    auto& client = Connect();
    Run(manager_.StartDiscoveryAsync({}));
    const auto device = test::MakeDevice("00:11:22:33:44:55", "127.0.0.1", "KR-726");
    ssdp_->Report(device);
    ReadThrough(client, "template.baseline.captured");
    ssdp_->ReportRemoved(test::MakeDevice("00:11:22:33:44:55", "127.0.0.1"));
    EXPECT_EQ(Types(ReadThrough(client, "device.removed")), (Texts{"device.removed"}));
    std::size_t evicted = 0;
    for (const auto& entry : sink_->Entries())
        evicted += entry.EventId == 1217 ? 1 : 0;
    EXPECT_EQ(evicted, 1u);

    Run(bridge_->DisposeAsync());
    Run(keeper_->RecheckDriftAsync(device, {}));
    PostSentinel();
    EXPECT_THAT(ReadUntilSentinel(client), testing::IsEmpty()) << "no template push after disposal";
}

} // namespace
} // namespace orvik::bridge
