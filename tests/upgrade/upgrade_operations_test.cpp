// The "upgrade." methods that act on a bootloader, bound into a method table and driven through
// the JSON-RPC dispatcher: a simulated KR device on a 127.x address that enters its bootloader on
// the upgrade command and takes the image over BOOTP and TFTP on high ports, the bootloader of a
// stuck device for the recovery transfer, and the pushes read by a WebSocket client of a real
// push server. The recovery window runs on timers the test fires by hand.
#include "UpgradeTestSupport.h"

#include "access/comms/ConfigPortDetector.h"
#include "bridge/StreamingBridge.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "service/json/JsonWriter.h"
#include "service/jsonrpc/IRpcTransport.h"
#include "service/jsonrpc/JsonRpcDispatcher.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/logging/LogCategories.h"
#include "service/time/DateTimeOffset.h"
#include "service/websocket/StreamMessage.h"
#include "service/websocket/WebSocketServer.h"
#include "sim/FaultTable.h"
#include "sim/LoopbackAddress.h"
#include "sim/SimBootloader.h"
#include "support/TestNames.h"
#include "support/WebSocketTestClient.h"
#include "upgrade/FirmwareUpdateChecker.h"
#include "upgrade/FirmwareUpgradeService.h"
#include "upgrade/ManualUpgradeService.h"
#include "upgrade/RecoveryArmingState.h"
#include "upgrade/StuckDeviceMonitor.h"
#include "upgrade/rpc/UpgradeHandler.h"
#include "support/ScriptedTransport.h"

#include <future>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using Texts = std::vector<std::string>;

constexpr auto OperationsDeadline = 30s;
constexpr std::int64_t NowMs = 1'800'000'000'000;
constexpr std::string_view SentinelType = "test.sentinel";

using test::ScriptedTransport;

// Window timers that fire only when the test says so.
class OperationTimers
{
public:
    RecoveryTimerFactory Factory()
    {
        return [this](std::chrono::milliseconds, std::function<void()> fired) {
            {
                const std::lock_guard lock(mutex_);
                fired_.push_back(std::move(fired));
            }
            struct Timer final : IRecoveryTimer
            {
                void Cancel() override {}
            };
            return std::make_unique<Timer>();
        };
    }

    void FireLast()
    {
        std::function<void()> fired;
        {
            const std::lock_guard lock(mutex_);
            fired = fired_.back();
        }
        fired();
    }

    std::size_t Count() const
    {
        const std::lock_guard lock(mutex_);
        return fired_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> fired_;
};

service::WebSocketServerOptions ShortBounds()
{
    service::WebSocketServerOptions options;
    options.CloseTimeout = 200ms;
    return options;
}

// One pushed message: its type and payload.
struct Push
{
    std::string Type;
    boost::json::object Payload;
};

// KR 726 "3.9-2": the model of the simulated device.
std::vector<std::uint8_t> Kr726Image()
{
    return test::FirmwareImageBuilder::SegmentedImage({"F", "12", "V", "3.9-2", "KR", "726"}, 1000, 0, 10000);
}

class UpgradeOperationsTest : public test::RuntimeTest
{
protected:
    explicit UpgradeOperationsTest(bool elevated = true, bool dryRun = false)
    {
        loggers_->SetSink(log_);
        network_->Interfaces = std::vector{test::UpgradeInterface("eth-test", "127.0.0.1", "255.0.0.0")};
        network_->PingAnswer = true;
        imagePath_ = test::WriteFile(directory_, "kr726.bin", Kr726Image());
        device_.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nocon", "0"); });
        behaviour_.BootpPort = static_cast<std::uint16_t>(ports_.Bootp);
        behaviour_.TftpPort = static_cast<std::uint16_t>(ports_.Tftp);
        behaviour_.ClientPort = static_cast<std::uint16_t>(ports_.Client);
        behaviour_.VersionAfterUpgrade = "3.9";
        device_.SetUpgradeBehaviour(behaviour_);

        serverLoggers_.SetSink(serverLog_);
        server_.SetLogger(serverLoggers_.CreateLogger(std::string(logging::kRpcCategory)));
        Run(server_.StartAsync(std::nullopt));
        bridge_ = std::make_unique<bridge::StreamingBridge>(*manager_, server_, *loggers_);
        EXPECT_EQ(client_.Connect(static_cast<std::uint16_t>(server_.Port())), 101);
        // The server registers a client a little after its handshake, and logs it then.
        EXPECT_TRUE(WaitFor([&] {
            for (const logging::LogEntry& entry : serverLog_->Entries())
            {
                if (entry.EventName == "LogClientConnected")
                    return true;
            }
            return false;
        })) << "the push server never registered the client";

        UpgradeOperationServices operations;
        operations.Bridge = bridge_.get();
        operations.Loggers = loggers_;
        operations.Network = network_;
        if (elevated)
        {
            RecoveryArmingSettings settings;
            settings.UnixNowMs = [] { return NowMs; };
            recovery_ = std::make_shared<RecoveryArmingState>(*loggers_, timers_.Factory(), settings);
            monitor_ = std::make_shared<StuckDeviceMonitor>(network_, *loggers_, runtime_.Executor(), monitorPort_);
            operations.Recovery = recovery_;
            operations.Monitor = monitor_;
        }
        operations.ManualUpgrades = [this] {
            return std::make_shared<ManualUpgradeService>(network_, *loggers_, test::FastTimings(), ports_);
        };
        operations.Executor = runtime_.Executor();
        operations.DryRun = dryRun;
        operations.DryRunClock = std::make_shared<test::InstantClock>();
        operations.IsElevated = [] { return true; };
        // The firmware queries are not asked here: no checker, no cache.
        handler_ = std::make_unique<UpgradeHandler>(manager_, nullptr, nullptr, std::move(operations));
        service::RpcBinder binder(methods_);
        handler_->Register(binder);
    }

    ~UpgradeOperationsTest() override
    {
        handler_.reset();
        bridge_.reset();
        Run(server_.StopAsync());
        if (monitor_)
            Run(monitor_->StopAsync());
    }

    // The response line for one request.
    std::string Call(const std::string& method, const std::string& params = "")
    {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
        if (!params.empty())
            line += ",\"params\":" + params;
        line += "}";
        ScriptedTransport transport(line);
        service::JsonRpcDispatcher dispatcher(methods_, transport, *loggers_);
        Run(dispatcher.RunAsync({}));
        EXPECT_EQ(transport.Output().size(), 1u);
        return transport.Output().empty() ? "" : transport.Output().front();
    }

    static std::string ResultLine(const std::string& result)
    {
        return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
    }

    static std::string ErrorLine(const std::string& text)
    {
        return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error: )" + text + R"("}})";
    }

    std::string Params(const std::string& extra = "") const
    {
        return R"({"ip":")" + device_.AddressText() + R"(","firmwarePath":")" + imagePath_ + "\"" + extra + "}";
    }

    std::string Mac() const { return device_.Model().Setting("macaddr").value_or(""); }

    void PostSentinel()
    {
        server_.Post(SentinelType, service::FormatStreamMessage(
                                       SentinelType, [](json::JsonWriter& writer) { writer.Null(); },
                                       DateTimeOffset::UtcNow()));
    }

    static Push Parse(const std::string& message)
    {
        const boost::json::object object = boost::json::parse(message).as_object();
        Push push{std::string(object.at("type").as_string()), {}};
        if (object.at("payload").is_object())
            push.Payload = object.at("payload").as_object();
        return push;
    }

    // The next push, a late sentinel of the registration left out; none after the deadline.
    std::optional<Push> Next(bool keepSentinels = false)
    {
        while (const auto message = client_.Read(OperationsDeadline))
        {
            Push push = Parse(*message);
            if (keepSentinels || push.Type != SentinelType)
                return push;
        }
        return std::nullopt;
    }

    // The pushes up to and including the first of this type.
    std::vector<Push> ReadUntil(std::string_view type)
    {
        std::vector<Push> pushes;
        while (auto push = Next(type == SentinelType))
        {
            pushes.push_back(std::move(*push));
            if (pushes.back().Type == type)
                return pushes;
        }
        ADD_FAILURE() << "no " << type << " within the deadline";
        return pushes;
    }

    // The pushes up to and including the first whose status message is this.
    std::vector<Push> ReadUntilStatus(std::string_view status)
    {
        std::vector<Push> pushes;
        while (auto push = Next())
        {
            pushes.push_back(std::move(*push));
            const auto* text = pushes.back().Payload.if_contains("statusMessage");
            if (text && text->is_string() && text->as_string() == status)
                return pushes;
        }
        ADD_FAILURE() << "no push with \"" << status << "\" within the deadline";
        return pushes;
    }

    std::vector<Push> ReadCount(std::size_t count)
    {
        std::vector<Push> pushes;
        while (pushes.size() < count)
        {
            auto push = Next();
            if (!push)
            {
                ADD_FAILURE() << "only " << pushes.size() << " of " << count << " pushes within the deadline";
                break;
            }
            pushes.push_back(std::move(*push));
        }
        return pushes;
    }

    // Everything pushed so far: the pushes of an operation that has ended, sent before the sentinel.
    std::vector<Push> ReadUntilSentinel()
    {
        std::vector<Push> pushes = ReadUntil(SentinelType);
        if (!pushes.empty())
            pushes.pop_back();
        return pushes;
    }

    // What arrives after an operation has ended: for the checks that nothing more comes. A push
    // that was going to follow has had a quiet spell to be made before the sentinel.
    std::vector<Push> SettledPushes()
    {
        std::this_thread::sleep_for(200ms);
        PostSentinel();
        return ReadUntilSentinel();
    }

    static Texts Types(const std::vector<Push>& pushes)
    {
        Texts types;
        for (const Push& push : pushes)
            types.push_back(push.Type);
        return types;
    }

    static Texts Keys(const boost::json::object& object)
    {
        Texts keys;
        for (const auto& member : object)
            keys.emplace_back(member.key());
        return keys;
    }

    Texts Logged(logging::LogLevel level) const { return test::MessagesAt(log_->Entries(), level); }

    // The messages at that level that begin so.
    Texts Logged(logging::LogLevel level, std::string_view prefix) const
    {
        Texts found;
        for (const std::string& message : Logged(level))
        {
            if (message.starts_with(prefix))
                found.push_back(message);
        }
        return found;
    }

    static bool PortFree(std::int32_t port)
    {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
        boost::system::error_code error;
        socket.bind({boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, error);
        return !error;
    }

    bool WaitFor(const std::function<bool()>& condition) const
    {
        const auto deadline = std::chrono::steady_clock::now() + OperationsDeadline;
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    sim::BootloaderOptions StuckBootloader(address_v4 address) const
    {
        sim::BootloaderOptions options;
        options.DeviceAddress = address.to_string();
        options.BootpPort = static_cast<std::uint16_t>(ports_.Bootp);
        options.TftpPort = static_cast<std::uint16_t>(ports_.Tftp);
        options.ClientPort = static_cast<std::uint16_t>(ports_.Client);
        options.Vendor = "F2V3.9KR726";
        return options;
    }

    std::shared_ptr<logging::LoggerFactory> loggers_ = std::make_shared<logging::LoggerFactory>();
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    std::shared_ptr<test::ScriptedNetworkProvider> network_ = std::make_shared<test::ScriptedNetworkProvider>();
    UpgradePorts ports_ = test::TestPorts(0);
    // The monitor's own port, so that it never meets the transfers of the test.
    std::int32_t monitorPort_ = test::TestPorts(1).Bootp;
    test::TempDir directory_;
    std::string imagePath_;
    sim::DeviceSimulator simulator_;
    sim::SimulatedDevice& device_ = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    sim::UpgradeBehaviour behaviour_;

    std::shared_ptr<access::XmlEndpointClient> xml_ = std::make_shared<access::XmlEndpointClient>(network_, *loggers_, 1s);
    std::shared_ptr<access::CgiCommandClient> cgi_ = std::make_shared<access::CgiCommandClient>(network_, *loggers_, 1s);
    std::shared_ptr<discovery::DiscoveryService> discovery_ = std::make_shared<discovery::DiscoveryService>(
        std::vector<std::shared_ptr<discovery::IDiscoveryAdapter>>{}, *loggers_, network_);
    std::shared_ptr<discovery::DeviceManager> manager_ = std::make_shared<discovery::DeviceManager>(
        discovery_,
        discovery::DeviceAccess{xml_, cgi_, std::make_shared<access::ConfigPortDetector>(xml_, *loggers_), nullptr,
                                std::make_shared<FirmwareUpgradeService>(network_, xml_, cgi_, *loggers_,
                                                                         test::FastTimings(), ports_)},
        *loggers_);

    logging::LoggerFactory serverLoggers_;
    std::shared_ptr<test::CapturingLogSink> serverLog_ = std::make_shared<test::CapturingLogSink>();
    service::WebSocketServer server_{runtime_.Executor(), std::nullopt, ShortBounds()};
    test::WebSocketTestClient client_;
    std::unique_ptr<bridge::StreamingBridge> bridge_;
    OperationTimers timers_;
    std::shared_ptr<RecoveryArmingState> recovery_;
    std::shared_ptr<StuckDeviceMonitor> monitor_;
    std::unique_ptr<UpgradeHandler> handler_;
    service::MethodTable methods_;
};

// ---- "upgrade.validate" ------------------------------------------------------------------------------

TEST_F(UpgradeOperationsTest, ValidateAnswersElevenMembersInOrderAndPushesItsReportsInOrder)
{
    const std::string line = Call("upgrade.validate", Params());
    const boost::json::object answer = boost::json::parse(line).as_object().at("result").as_object();

    EXPECT_EQ(Keys(answer), (Texts{"ok", "mac", "firmware", "compatibility", "warnings", "isElevated", "configPort",
                                   "webPort", "modelNumber", "family", "upgradeMethod"}));
    EXPECT_EQ(answer.at("mac"), boost::json::value(Mac()));
    EXPECT_EQ(boost::json::serialize(answer.at("firmware")),
              R"({"family":"KR","model":"726","version":"3.9","variant":null})");
    EXPECT_EQ(answer.at("compatibility"), boost::json::value("Compatible"));
    EXPECT_EQ(answer.at("isElevated"), boost::json::value(true));
    EXPECT_EQ(answer.at("modelNumber"), boost::json::value("KR-726"));
    EXPECT_EQ(answer.at("family"), boost::json::value("KR"));
    EXPECT_EQ(answer.at("upgradeMethod"), boost::json::value("bootp-tftp"));

    const std::vector<Push> pushes = ReadUntilStatus("Validation complete.");
    ASSERT_FALSE(pushes.empty());
    for (const Push& push : pushes)
    {
        EXPECT_EQ(push.Type, "upgrade.validate.progress");
        EXPECT_EQ(push.Payload.at("mac"), boost::json::value(Mac()));
    }
    EXPECT_EQ(pushes.front().Payload.at("statusMessage"), boost::json::value("Parsing firmware file..."));
    EXPECT_TRUE(SettledPushes().empty()) << "validation completes with its last report";
}

// ---- "upgrade.preflight" -----------------------------------------------------------------------------

TEST_F(UpgradeOperationsTest, PreflightAnswersTheUdpTestAndLeavesTheSocketsFree)
{
    EXPECT_EQ(Call("upgrade.preflight", Params(R"(,"upgradeMethod":"bootp-tftp")")),
              ResultLine(R"({"ok":true,"mac":")" + Mac() +
                         R"(","udpTestSupported":true,"udpTestPassed":true,"udpFailedPaths":[]})"));
    EXPECT_TRUE(PortFree(ports_.Bootp));
    EXPECT_TRUE(PortFree(ports_.Tftp));
    EXPECT_TRUE(Logged(logging::LogLevel::Warning, "Upgrade pre-flight").empty());

    const std::vector<Push> pushes = ReadUntilStatus("Pre-flight checks passed.");
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(Types(pushes), Texts(pushes.size(), "upgrade.progress"));
}

TEST_F(UpgradeOperationsTest, PreflightWithTheTftpPathSilentNamesItAndWarns)
{
    behaviour_.SilentPorts = {ports_.Tftp};
    device_.SetUpgradeBehaviour(behaviour_);

    const std::string line = Call("upgrade.preflight", Params(R"(,"upgradeMethod":"bootp-tftp")"));
    const boost::json::object answer = boost::json::parse(line).as_object().at("result").as_object();
    EXPECT_EQ(answer.at("udpTestSupported"), boost::json::value(true));
    EXPECT_EQ(answer.at("udpTestPassed"), boost::json::value(false));
    const boost::json::array& failed = answer.at("udpFailedPaths").as_array();
    ASSERT_EQ(failed.size(), 1u);
    const std::string path(failed.at(0).as_string());
    EXPECT_TRUE(path.starts_with("TFTP")) << path;
    EXPECT_EQ(Logged(logging::LogLevel::Warning, "Upgrade pre-flight"),
              Texts{"Upgrade pre-flight UDP test FAILED for " + device_.AddressText() + ": " + path});
}

TEST_F(UpgradeOperationsTest, PreflightOfADeviceDescribedWithoutModelFailsWithTheServicesTextAndLogsIt)
{
    EXPECT_EQ(Call("upgrade.preflight", Params(R"(,"mac":"m","webPort":80,"upgradeMethod":"bootp-tftp")")),
              ErrorLine("Device model number is required for firmware upgrade."));
    EXPECT_EQ(Logged(logging::LogLevel::Error, "Upgrade pre-flight"),
              Texts{"Upgrade pre-flight failed for " + device_.AddressText()});
}

// ---- "upgrade.start" ---------------------------------------------------------------------------------

TEST_F(UpgradeOperationsTest, StartAnswersAtOnceThenPushesEveryReportInOrderWithCompleteLast)
{
    EXPECT_EQ(Call("upgrade.start", Params()), ResultLine(R"({"ok":true,"mac":")" + Mac() + R"("})"));

    const std::vector<Push> pushes = ReadUntil("upgrade.complete");
    ASSERT_GE(pushes.size(), 2u);
    for (std::size_t i = 0; i + 1 < pushes.size(); ++i)
        EXPECT_EQ(pushes[i].Type, "upgrade.progress") << i;
    for (const Push& push : pushes)
    {
        EXPECT_EQ(Keys(push.Payload).back(), "mac");
        EXPECT_EQ(push.Payload.at("mac"), boost::json::value(Mac()));
    }
    EXPECT_EQ(pushes.front().Payload.at("statusMessage"), boost::json::value("Parsing firmware file..."));
    ASSERT_TRUE(device_.WaitForUpgradeEnd(OperationsDeadline));
    EXPECT_TRUE(SettledPushes().empty()) << "nothing follows the completion";

    // The manager's line first, then the service's, both under the one event id.
    std::vector<logging::LogEntry> starts;
    for (const logging::LogEntry& entry : log_->Entries())
    {
        if (entry.Message.starts_with("Starting firmware upgrade for "))
            starts.push_back(entry);
    }
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].Message, "Starting firmware upgrade for KR-726 at " + device_.AddressText());
    EXPECT_EQ(starts[0].Category, logging::kDiscoveryCategory);
    EXPECT_EQ(starts[0].EventId, 1900061895);
    EXPECT_TRUE(starts[1].Message.find("using local IP") != std::string::npos) << starts[1].Message;
    EXPECT_EQ(starts[1].EventId, 1900061895);
}

TEST_F(UpgradeOperationsTest, AFailedStartPushesFailedThenArmsTheWindowWhoseExpiryStopsTheMonitor)
{
    device_.Faults().Set("/upg.cgi", sim::faults::DeviceError("Upgrade locked"));

    EXPECT_EQ(Call("upgrade.start", Params()), ResultLine(R"({"ok":true,"mac":")" + Mac() + R"("})"));
    const std::vector<Push> pushes = ReadUntil("upgrade.recovery.armed");
    ASSERT_GE(pushes.size(), 2u);
    const Push& failed = pushes[pushes.size() - 2];
    EXPECT_EQ(failed.Type, "upgrade.failed");
    EXPECT_EQ(Keys(failed.Payload), (Texts{"stage", "currentBlock", "totalBlocks", "percentComplete", "statusMessage", "mac"}));
    EXPECT_TRUE(std::string(failed.Payload.at("statusMessage").as_string()).find("Upgrade locked") != std::string::npos)
        << boost::json::serialize(failed.Payload);
    EXPECT_EQ(boost::json::serialize(pushes.back().Payload),
              R"({"mac":")" + Mac() + R"(","firmwarePath":")" + imagePath_ + R"(","expiresAtMs":)" +
                  std::to_string(NowMs + 300'000) + "}");
    EXPECT_EQ(Logged(logging::LogLevel::Error, "Firmware upgrade failed"),
              Texts{"Firmware upgrade failed for " + Mac() + " at " + device_.AddressText()});
    ASSERT_TRUE(recovery_->Snapshot());
    EXPECT_EQ(recovery_->Snapshot()->LocalIp, make_address_v4("127.0.0.1"));
    EXPECT_EQ(recovery_->Snapshot()->SubnetMask, make_address_v4("255.0.0.0"));
    EXPECT_TRUE(monitor_->IsRunning());

    timers_.FireLast();
    const std::vector<Push> expired = ReadUntil("upgrade.recovery.disarmed");
    ASSERT_FALSE(expired.empty());
    EXPECT_EQ(boost::json::serialize(expired.back().Payload), R"({"mac":")" + Mac() + R"(","reason":"expired"})");
    EXPECT_TRUE(WaitFor([&] { return !monitor_->IsRunning(); })) << "the expiry did not stop the monitor";
    EXPECT_EQ(recovery_->Snapshot(), nullptr);
}

// ---- recovery ----------------------------------------------------------------------------------------

TEST_F(UpgradeOperationsTest, TransferWithoutParamsTakesTheArmedValuesAndEndsWithCompleted)
{
    const address_v4 stuck = sim::NextLoopbackAddress();
    recovery_->ArmAfterFailure("5C:0A:5E:12:34:56", imagePath_, stuck, make_address_v4("127.0.0.1"),
                               make_address_v4("255.0.0.0"));
    EXPECT_EQ(Call("upgrade.recover.start"), ResultLine(R"({"ok":true})"));
    EXPECT_TRUE(monitor_->IsRunning());

    auto bootloader = std::async(std::launch::async, [options = StuckBootloader(stuck)] { return sim::RunBootloader(options); });
    EXPECT_EQ(Call("upgrade.recover.transfer", "{}"), ResultLine(R"({"ok":true,"mac":"5C:0A:5E:12:34:56"})"));
    EXPECT_FALSE(monitor_->IsRunning()) << "the transfer stops the monitor before it serves";

    const std::vector<Push> pushes = ReadUntil("upgrade.recovery.disarmed");
    ASSERT_EQ(bootloader.wait_for(OperationsDeadline), std::future_status::ready);
    EXPECT_EQ(bootloader.get().Error, "");
    ASSERT_GE(pushes.size(), 2u);
    for (std::size_t i = 0; i + 1 < pushes.size(); ++i)
        EXPECT_EQ(pushes[i].Type, "upgrade.progress") << i;
    EXPECT_EQ(boost::json::serialize(pushes.back().Payload), R"({"mac":"5C:0A:5E:12:34:56","reason":"completed"})");
    EXPECT_EQ(recovery_->Snapshot(), nullptr);
    EXPECT_FALSE(monitor_->IsRunning());

    // Nothing is armed any more: stopping pushes nothing.
    EXPECT_EQ(Call("upgrade.recover.stop"), ResultLine(R"({"ok":true})"));
    EXPECT_TRUE(SettledPushes().empty());
    EXPECT_TRUE(PortFree(monitorPort_));
    EXPECT_TRUE(PortFree(ports_.Bootp));
}

TEST_F(UpgradeOperationsTest, AFailedTransferPushesFailedThenRearmsAndRestartsTheMonitor)
{
    const std::size_t before = timers_.Count();
    EXPECT_EQ(Call("upgrade.recover.transfer",
                   R"({"mac":"zz","firmwarePath":")" + imagePath_ + R"(","deviceIp":"127.0.0.9"})"),
              ResultLine(R"({"ok":true,"mac":"zz"})"));

    const std::vector<Push> pushes = ReadUntil("upgrade.recovery.armed");
    ASSERT_EQ(Types(pushes), (Texts{"upgrade.failed", "upgrade.recovery.armed"}));
    EXPECT_EQ(pushes[0].Payload.at("statusMessage"), boost::json::value("Invalid MAC address: zz"));
    EXPECT_EQ(boost::json::serialize(pushes[1].Payload),
              R"({"mac":"zz","firmwarePath":")" + imagePath_ + R"(","expiresAtMs":)" + std::to_string(NowMs + 300'000) + "}");
    EXPECT_EQ(Logged(logging::LogLevel::Error, "Recovery transfer"), Texts{"Recovery transfer failed for zz at 127.0.0.9"});
    EXPECT_TRUE(monitor_->IsRunning());
    EXPECT_EQ(timers_.Count(), before + 1);
    ASSERT_TRUE(recovery_->Snapshot());
    EXPECT_EQ(recovery_->Snapshot()->SubnetMask, make_address_v4("255.255.255.0"));
    EXPECT_EQ(recovery_->Snapshot()->LocalIp, std::nullopt);

    // No failed upgrade installed an expiry callback: the window ends without a push.
    timers_.FireLast();
    EXPECT_EQ(recovery_->Snapshot(), nullptr);
    EXPECT_TRUE(SettledPushes().empty());
    EXPECT_TRUE(monitor_->IsRunning());
}

TEST_F(UpgradeOperationsTest, ATransferEndedByTheShutdownLogsItsErrorAndNeitherPushesNorRearms)
{
    runtime::CancellationSource service;
    const std::size_t before = timers_.Count();
    const std::string params =
        R"({"mac":"5C:0A:5E:12:34:56","firmwarePath":")" + imagePath_ + R"(","deviceIp":"127.0.0.9","localIp":"127.0.0.1"})";
    const boost::json::value raw = boost::json::parse(params);
    const std::optional<boost::json::value> given(raw);
    Run(handler_->HandleRecoverTransfer(service::RpcParams(given), service.Token()));
    // The transfer waits for a BOOTP request that never comes; the shutdown ends it.
    ReadUntil("upgrade.progress");
    service.Cancel();

    ASSERT_TRUE(WaitFor([&] { return !Logged(logging::LogLevel::Error, "Recovery transfer").empty(); }));
    EXPECT_EQ(Logged(logging::LogLevel::Error, "Recovery transfer"),
              Texts{"Recovery transfer failed for 5C:0A:5E:12:34:56 at 127.0.0.9"});
    // At most the transfer's own last report; nothing of the handler's.
    const Texts types = Types(SettledPushes());
    EXPECT_LE(std::count(types.begin(), types.end(), "upgrade.failed"), 1) << types.size();
    EXPECT_EQ(std::count(types.begin(), types.end(), "upgrade.recovery.armed"), 0);
    EXPECT_EQ(timers_.Count(), before);
    EXPECT_EQ(recovery_->Snapshot(), nullptr);
    EXPECT_FALSE(monitor_->IsRunning());
}

TEST_F(UpgradeOperationsTest, ResolvedTransferValuesTakeEachGivenMemberOverTheArmedOne)
{
    recovery_->ArmAfterFailure("armed-mac", "/armed.bin", make_address_v4("10.0.0.5"), make_address_v4("10.0.0.1"),
                               make_address_v4("255.255.0.0"));
    const auto resolve = [&](const std::string& params) {
        const boost::json::value raw = boost::json::parse(params);
        return UpgradeHandler::ResolveRecoverTransferParams(service::RpcParams(std::optional<boost::json::value>(raw)),
                                                             *recovery_);
    };

    const RecoverTransferValues armed = resolve("{}");
    EXPECT_EQ(armed.Mac, "armed-mac");
    EXPECT_EQ(armed.FirmwarePath, "/armed.bin");
    EXPECT_EQ(armed.DeviceIp, make_address_v4("10.0.0.5"));
    EXPECT_EQ(armed.LocalIp, make_address_v4("10.0.0.1"));
    EXPECT_EQ(armed.SubnetMask, make_address_v4("255.255.0.0"));

    const RecoverTransferValues mixed = resolve(R"({"firmwarePath":"/given.bin","mac":""})");
    EXPECT_EQ(mixed.Mac, "");
    EXPECT_EQ(mixed.FirmwarePath, "/given.bin");
    EXPECT_EQ(mixed.DeviceIp, make_address_v4("10.0.0.5"));

    recovery_->Disarm();
    const RecoverTransferValues bare = resolve(R"({"mac":"m","firmwarePath":"/f","deviceIp":"10.0.0.7"})");
    EXPECT_EQ(bare.LocalIp, std::nullopt);
    EXPECT_EQ(bare.SubnetMask, make_address_v4("255.255.255.0"));
}

// ---- the instance without "--elevated" ----------------------------------------------------------------

class NormalInstanceTest : public UpgradeOperationsTest
{
protected:
    NormalInstanceTest() : UpgradeOperationsTest(false) {}
};

TEST_F(NormalInstanceTest, RecoveryMethodsRefuseWithTheirTexts)
{
    EXPECT_EQ(Call("upgrade.recover.start"), ErrorLine("StuckDeviceMonitor is not registered"));
    EXPECT_EQ(Call("upgrade.recover.stop"), ErrorLine("StuckDeviceMonitor is not registered"));
    EXPECT_EQ(Call("upgrade.recover.transfer"), ErrorLine("Recovery is only available in the elevated tandle"));
}

TEST_F(NormalInstanceTest, AFailedStartPushesFailedOnly)
{
    device_.Faults().Set("/upg.cgi", sim::faults::DeviceError("Upgrade locked"));
    EXPECT_EQ(Call("upgrade.start", Params()), ResultLine(R"({"ok":true,"mac":")" + Mac() + R"("})"));

    // The service's report of the failure, then the handler's.
    ReadUntil("upgrade.failed");
    const std::vector<Push> handlers = ReadUntil("upgrade.failed");
    EXPECT_EQ(handlers.size(), 1u);
    EXPECT_TRUE(SettledPushes().empty()) << "nothing is armed";
    EXPECT_EQ(Logged(logging::LogLevel::Error, "Firmware upgrade failed").size(), 1u);
}

// ---- "--dry-run" --------------------------------------------------------------------------------------

class DryRunTest : public UpgradeOperationsTest
{
protected:
    DryRunTest() : UpgradeOperationsTest(true, true) {}
};

TEST_F(DryRunTest, PreflightAndStartSimulateWithoutAnyDevice)
{
    const std::string silent = sim::NextLoopbackAddress().to_string();
    const std::string params = R"({"ip":")" + silent + R"(","firmwarePath":"/nowhere.bin"})";

    EXPECT_EQ(Call("upgrade.preflight", params),
              ResultLine(R"({"ok":true,"mac":")" + silent +
                         R"(","udpTestSupported":false,"udpTestPassed":true,"udpFailedPaths":[]})"));
    EXPECT_EQ(Types(ReadCount(3)), Texts(3, "upgrade.progress"));

    EXPECT_EQ(Call("upgrade.start", params), ResultLine(R"({"ok":true,"mac":")" + silent + R"("})"));
    const std::vector<Push> pushes = ReadUntil("upgrade.complete");
    EXPECT_EQ(pushes.size(), 256u);
    EXPECT_EQ(std::count_if(pushes.begin(), pushes.end(), [](const Push& p) { return p.Type == "upgrade.progress"; }),
              255);
}

// ---- parameters ----------------------------------------------------------------------------------------

struct OperationParamCase
{
    std::string name;
    std::string method;
    std::string params;
    std::string text;
};

class OperationParamRefusals : public UpgradeOperationsTest, public testing::WithParamInterface<OperationParamCase>
{
};

TEST_P(OperationParamRefusals, FailWithTheirTextAndLeaveTheWindowAsItWas)
{
    std::string params = GetParam().params;
    std::string text = GetParam().text;
    const std::string silent = sim::NextLoopbackAddress().to_string();
    for (auto* value : {&params, &text})
    {
        for (const auto& [name, replacement] : {std::pair<std::string, std::string>{"SILENT", silent},
                                                {"DEVICE", device_.AddressText()}, {"IMAGE", imagePath_}})
        {
            if (const auto at = value->find(name); at != std::string::npos)
                value->replace(at, name.size(), replacement);
        }
    }
    const std::size_t timers = timers_.Count();

    EXPECT_EQ(Call(GetParam().method, params), ErrorLine(text));
    EXPECT_EQ(timers_.Count(), timers);
    EXPECT_EQ(recovery_->Snapshot(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OperationParamRefusals,
    testing::Values(
        OperationParamCase{"validate without params", "upgrade.validate", "", "Missing required param: ip"},
        OperationParamCase{"validate with ip a number", "upgrade.validate", R"({"ip":17,"firmwarePath":"f"})",
                  "Missing required param: ip"},
        OperationParamCase{"preflight names firmwarePath before a bad ip", "upgrade.preflight", R"({"ip":"nonsense"})",
                  "Missing required param: firmwarePath"},
        OperationParamCase{"start with an empty ip", "upgrade.start", R"({"ip":"","firmwarePath":"f"})",
                  "An invalid IP address was specified."},
        OperationParamCase{"start with an IPv6 ip", "upgrade.start", R"({"ip":"::1","firmwarePath":"f"})",
                  "An invalid IP address was specified."},
        OperationParamCase{"validate with three octets", "upgrade.validate", R"({"ip":"127.0.0","firmwarePath":"f"})",
                  "An invalid IP address was specified."},
        OperationParamCase{"start with a number as webPort", "upgrade.start",
                  R"({"ip":"DEVICE","firmwarePath":"f","mac":"m","webPort":1.5})",
                  "One of the identified items was in an invalid format."},
        OperationParamCase{"validate of a silent address", "upgrade.validate", R"({"ip":"SILENT","firmwarePath":"f"})",
                  "Device not found at SILENT"},
        OperationParamCase{"start of a silent address", "upgrade.start", R"({"ip":"SILENT","firmwarePath":"f"})",
                  "Device not found at SILENT"},
        OperationParamCase{"validate with a missing image", "upgrade.validate", R"({"ip":"DEVICE","firmwarePath":"/no/such.bin"})",
                  "Failed to parse firmware file: /no/such.bin"},
        OperationParamCase{"preflight without upgradeMethod", "upgrade.preflight", R"({"ip":"DEVICE","firmwarePath":"IMAGE"})",
                  "KR-726 does not support firmware upgrade (no upgrade method specified)"},
        OperationParamCase{"start with an empty upgradeMethod", "upgrade.start",
                  R"({"ip":"DEVICE","firmwarePath":"IMAGE","upgradeMethod":""})",
                  "KR-726 does not support firmware upgrade (no upgrade method specified)"},
        OperationParamCase{"start of a described device without upgradeMethod", "upgrade.start",
                  R"({"ip":"DEVICE","firmwarePath":"IMAGE","mac":"m","webPort":80})",
                  " does not support firmware upgrade (no upgrade method specified)"},
        OperationParamCase{"transfer without anything armed or given", "upgrade.recover.transfer", "",
                  R"(upgrade.recover.transfer requires \u0027mac\u0027 (or armed recovery context))"},
        OperationParamCase{"transfer with only mac", "upgrade.recover.transfer", R"({"mac":"m"})",
                  R"(upgrade.recover.transfer requires \u0027firmwarePath\u0027 (or armed recovery context))"},
        OperationParamCase{"transfer without deviceIp", "upgrade.recover.transfer", R"({"mac":"m","firmwarePath":"f"})",
                  R"(upgrade.recover.transfer requires \u0027deviceIp\u0027 (or armed recovery context))"},
        OperationParamCase{"transfer with an IPv6 deviceIp", "upgrade.recover.transfer",
                  R"({"mac":"m","firmwarePath":"f","deviceIp":"::1"})", "An invalid IP address was specified."},
        OperationParamCase{"transfer with a bad subnetMask", "upgrade.recover.transfer",
                  R"({"mac":"m","firmwarePath":"f","deviceIp":"127.0.0.9","subnetMask":"255.255"})",
                  "An invalid IP address was specified."}),
    test::NameMember());

// ---- a device described by the parameters --------------------------------------------------------------

struct DescribedCase
{
    std::string name;
    std::string extra;
    std::int32_t configPort;
    records::DeviceFamily family;
};

class DescribedDevice : public testing::TestWithParam<DescribedCase>
{
};

TEST_P(DescribedDevice, TakesItsValuesFromTheParams)
{
    const boost::json::value raw = boost::json::parse(R"({"mac":"","webPort":8080)" + GetParam().extra + "}");
    const std::shared_ptr<records::QuorvexDevice> device =
        UpgradeHandler::DeviceFromParams(service::RpcParams(std::optional<boost::json::value>(raw)),
                                         make_address_v4("10.0.0.5"));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->MacAddress(), "");
    EXPECT_EQ(device->WebPort(), 8080);
    EXPECT_EQ(device->ConfigPort(), GetParam().configPort);
    EXPECT_EQ(device->Family(), GetParam().family);
    EXPECT_EQ(device->IPAddress(), boost::asio::ip::address(make_address_v4("10.0.0.5")));
    EXPECT_EQ(device->Capabilities().FirmwareUpgrade, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, DescribedDevice,
                         testing::Values(DescribedCase{"without configPort or family", "", 80, records::DeviceFamily::KR},
                                         DescribedCase{"with a configPort", R"(,"configPort":9000)", 9000,
                                                       records::DeviceFamily::KR},
                                         DescribedCase{"family tl in lower case", R"(,"family":"tl")", 80,
                                                       records::DeviceFamily::KR},
                                         DescribedCase{"family XY", R"(,"family":"XY")", 80, records::DeviceFamily::KR},
                                         DescribedCase{"family TL", R"(,"family":"TL")", 80, records::DeviceFamily::TL},
                                         DescribedCase{"family 1", R"(,"family":"1")", 80, records::DeviceFamily::TL}),
                         test::NameMember());

TEST(DescribedDeviceOnlyWith, BothMacAndWebPort)
{
    for (const std::string params : {R"({"mac":"m"})", R"({"webPort":80})"})
    {
        const boost::json::value raw = boost::json::parse(params);
        EXPECT_EQ(UpgradeHandler::DeviceFromParams(service::RpcParams(std::optional<boost::json::value>(raw)),
                                                   make_address_v4("10.0.0.5")),
                  nullptr)
            << params;
    }
}

} // namespace
} // namespace orvik::upgrade
