// The built service on the real BOOTP, TFTP and client ports (67, 69, 68), in network namespaces
// of the test's own: the service on one side of a veth link, a simulated device and its
// bootloader on the other. The elevated instance talks JSON-RPC over its first WebSocket client;
// two more clients read the pushes, and both must see every one of them.
#include "netbed/NetBed.h"
#include "sim/DeviceSimulator.h"
#include "sim/FaultTable.h"
#include "sim/SimBootloader.h"
#include "support/FirmwareImageBuilder.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/WebSocketTestClient.h"
#include "upgrade/protocol/BootpPacket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::NetBed;
using orvik::test::ReadFile;
using orvik::test::ServiceProcess;
using orvik::test::WebSocketTestClient;
using Texts = std::vector<std::string>;

constexpr auto LinkDeadline = 30s;
constexpr std::string_view Token = "t0k";
constexpr std::string_view DeviceAddress = "192.0.2.11";
constexpr std::string_view DeviceMac = "5C:0A:5E:12:34:56";

// Everything the service has logged so far, all files together.
std::string LinkLogText(const fs::path& dir)
{
    std::string text;
    if (fs::exists(dir))
    {
        for (const auto& item : fs::directory_iterator(dir))
            text += ReadFile(item.path());
    }
    return text;
}

// A socket that hears only datagrams sent to 255.255.255.255 on the port, sharing it with the
// bootloader's; its descriptor.
int HearingLimitedBroadcast(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    return fd;
}

struct Push
{
    std::string Type;
    boost::json::value Payload;
};

// A WebSocket client that only listens. It keeps every upgrade and stuck-device push it has read,
// in order; other pushes (the live log, device records) are passed over.
class Listener
{
public:
    void Connect(int port)
    {
        if (client_.Connect(static_cast<std::uint16_t>(port), "/?token=" + std::string(Token)) != 101)
            throw std::runtime_error("a listening client was refused");
    }

    // The pushes read from here up to and including the first of this type.
    std::vector<Push> ReadUntil(std::string_view type)
    {
        return ReadUntil([&](const Push& push) { return push.Type == type; }, type);
    }

    // The pushes read from here up to and including the first with this status message.
    std::vector<Push> ReadUntilStatus(std::string_view status)
    {
        return ReadUntil(
            [&](const Push& push) {
                const auto* text = push.Payload.is_object() ? push.Payload.as_object().if_contains("statusMessage") : nullptr;
                return text && text->is_string() && text->as_string() == status;
            },
            status);
    }

    // What arrives within the period; the client reads nothing after that.
    std::vector<Push> ReadLast(std::chrono::milliseconds period)
    {
        std::vector<Push> pushes;
        for (const std::string& message : client_.ReadFor(period))
        {
            if (std::optional<Push> push = Keep(message))
                pushes.push_back(*push);
        }
        return pushes;
    }

    const std::vector<Push>& All() const { return all_; }

private:
    template <class Last> std::vector<Push> ReadUntil(Last last, std::string_view what)
    {
        std::vector<Push> pushes;
        while (const std::optional<std::string> message = client_.Read(LinkDeadline))
        {
            std::optional<Push> push = Keep(*message);
            if (!push)
                continue;
            pushes.push_back(*push);
            if (last(*push))
                return pushes;
        }
        ADD_FAILURE() << "no \"" << what << "\" within the deadline";
        return pushes;
    }

    std::optional<Push> Keep(const std::string& message)
    {
        const boost::json::object object = boost::json::parse(message).as_object();
        Push push{std::string(object.at("type").as_string()), object.at("payload")};
        if (!push.Type.starts_with("upgrade.") && !push.Type.starts_with("stuck."))
            return std::nullopt;
        all_.push_back(push);
        return push;
    }

    WebSocketTestClient client_;
    std::vector<Push> all_;
};

Texts PushTypes(const std::vector<Push>& pushes, bool withProgress = false)
{
    Texts types;
    for (const Push& push : pushes)
    {
        if (withProgress || push.Type != "upgrade.progress")
            types.push_back(push.Type);
    }
    return types;
}

std::size_t Count(const std::vector<Push>& pushes, std::string_view type)
{
    std::size_t count = 0;
    for (const Push& push : pushes)
        count += push.Type == type ? 1 : 0;
    return count;
}

std::int64_t UnixNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets the flag when the scope ends.
struct StopOnExit
{
    std::atomic<bool>& Flag;
    ~StopOnExit() { Flag = true; }
};

class ElevatedOnLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        bed_.emplace("elev");
        bed_->AddHost(DeviceAddress, DeviceMac);
        // The simulator's threads, and the bootloader threads its devices start, live on the
        // devices' side.
        simulator_ = bed_->InDevices([] { return std::make_unique<sim::DeviceSimulator>(); });
        sim::DeviceOptions options("kr-726", {80});
        options.Address = boost::asio::ip::make_address_v4(DeviceAddress);
        options.MacAddress = std::string(DeviceMac);
        device_ = bed_->InDevices([&] { return &simulator_->Add(options); });
        device_->Model().Update([](sim::DeviceState& s) { s.Settings.Set("nocon", "0"); });
        const std::vector<std::uint8_t> image =
            orvik::test::FirmwareImageBuilder::SegmentedImage({"F", "12", "V", "3.9-2", "KR", "726"}, 1000, 0, 10000);
        imagePath_ = (dir_.Path() / "kr726.bin").string();
        std::ofstream(imagePath_, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }

    // Starts the elevated service on the service's side and connects its JSON-RPC client and
    // the two listeners; the test's thread stays on the service's side from then on, where the
    // clients' sockets (like the service's) must be made.
    void StartElevated()
    {
        service_ = ServiceProcess::Launched({"ip", "netns", "exec", bed_->ServiceNamespace()},
                                            {"--elevated", "--ws-auth-token=" + std::string(Token), "--no-discovery",
                                             "--log-dir=" + Logs().string(), "--firmware-dir=" + (dir_.Path() / "cache").string()});
        const std::string prefix = "[tandle] Elevated mode: WebSocket RPC on port ";
        std::optional<int> port;
        while (!port)
        {
            const std::optional<std::string> line = service_->ReadStderrLine(LinkDeadline);
            if (!line)
                throw std::runtime_error("the elevated service never named its port");
            if (line->starts_with(prefix))
                port = std::stoi(line->substr(prefix.size()));
        }
        entered_ = bed_->EnterService();
        if (rpc_.Connect(static_cast<std::uint16_t>(*port), "/?token=" + std::string(Token)) != 101)
            throw std::runtime_error("the JSON-RPC client was refused");
        // Answered only once every handler is in place; the server logs clients from then on.
        if (Call("system.ping").starts_with("error"))
            throw std::runtime_error("system.ping failed");
        for (Listener& listener : listeners_)
            listener.Connect(*port);
        WaitForClients(3);
    }

    // The result of one request over the JSON-RPC client, as text; an error answer gives its text.
    std::string Call(const std::string& method, const std::string& params = "")
    {
        const int id = ++nextId_;
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
        if (!params.empty())
            line += R"(,"params":)" + params;
        line += "}";
        rpc_.SendText(line);
        const std::optional<std::string> response = rpc_.Read(LinkDeadline);
        if (!response)
            throw std::runtime_error("no answer to " + method);
        const boost::json::object answer = boost::json::parse(*response).as_object();
        if (answer.at("id").as_int64() != id)
            throw std::runtime_error("an answer to another request: " + *response);
        if (const auto* error = answer.if_contains("error"))
            return "error: " + std::string(error->at("message").as_string());
        return boost::json::serialize(answer.at("result"));
    }

    // Waits until the server has registered this many clients (it logs each).
    void WaitForClients(int count) const
    {
        const std::string total = "(total: " + std::to_string(count) + ")";
        const auto deadline = std::chrono::steady_clock::now() + LinkDeadline;
        while (LinkLogText(Logs()).find(total) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the server never registered client " + std::to_string(count));
            std::this_thread::sleep_for(10ms);
        }
    }

    fs::path Logs() const { return dir_.Path() / "logs"; }

    std::optional<NetBed> bed_;
    std::unique_ptr<sim::DeviceSimulator> simulator_;
    sim::SimulatedDevice* device_ = nullptr;
    orvik::test::TempDir dir_{"orvik-upgrade-link"};
    std::string imagePath_;
    std::unique_ptr<ServiceProcess> service_;
    WebSocketTestClient rpc_;
    Listener listeners_[2];
    int nextId_ = 0;
    std::unique_ptr<NetBed::Entered> entered_;
};

TEST_F(ElevatedOnLink, AFailedUpgradeArmsRecoveryAndTheStuckBootloaderIsReportedOnceAndServedOnTheRealPorts)
{
    device_->Faults().Set("/upg.cgi", sim::faults::DeviceError("Upgrade locked"));
    StartElevated();

    const std::string mac(DeviceMac);
    const std::string start = R"({"ip":")" + std::string(DeviceAddress) + R"(","firmwarePath":")" + imagePath_ + R"("})";
    const std::string armedStart = R"({"mac":")" + mac + R"(","firmwarePath":")" + imagePath_ + R"(","expiresAtMs":)";

    // Two refused upgrades: each pushes the failure twice (the service's report, then the
    // handler's) and arms the window for five minutes.
    std::atomic<bool> stopStuck{false};
    std::future<sim::BootloaderResult> stuck;
    // Declared after the future, so that a test ended early stops the bootloader before the
    // future waits for it.
    const StopOnExit stopStuckOnExit{stopStuck};
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const std::int64_t before = UnixNowMs();
        EXPECT_EQ(Call("upgrade.start", start), R"({"ok":true,"mac":")" + mac + R"("})");
        for (Listener& listener : listeners_)
        {
            const std::vector<Push> pushes = listener.ReadUntil("upgrade.recovery.armed");
            const std::int64_t after = UnixNowMs();
            ASSERT_EQ(PushTypes(pushes), (Texts{"upgrade.failed", "upgrade.failed", "upgrade.recovery.armed"})) << attempt;
            for (std::size_t i = pushes.size() - 3; i + 1 < pushes.size(); ++i)
            {
                const std::string text(pushes[i].Payload.at("statusMessage").as_string());
                EXPECT_NE(text.find("Upgrade locked"), std::string::npos) << text;
                EXPECT_EQ(pushes[i].Payload.at("mac"), boost::json::value(mac));
            }
            const std::string armed = boost::json::serialize(pushes.back().Payload);
            ASSERT_TRUE(armed.starts_with(armedStart)) << armed;
            const std::int64_t expires = std::stoll(armed.substr(armedStart.size()));
            EXPECT_GE(expires, before + 300'000);
            EXPECT_LE(expires, after + 300'000);
        }

        if (attempt == 0)
        {
            // The device, now stuck in its bootloader, asks ten times a second until stopped.
            sim::BootloaderOptions options;
            options.DeviceAddress = std::string(DeviceAddress);
            options.BootpTarget = "192.0.2.255";
            options.Vendor = "F2V3.9KR726";
            options.BootpEvery = 100ms;
            stuck = std::async(std::launch::async,
                               [&, options] { return bed_->InDevices([&] { return sim::RunBootloader(options, &stopStuck); }); });
            for (Listener& listener : listeners_)
            {
                const std::vector<Push> pushes = listener.ReadUntil("stuck.detected");
                ASSERT_EQ(PushTypes(pushes, true), Texts{"stuck.detected"});
                EXPECT_EQ(boost::json::serialize(pushes.back().Payload),
                          R"({"macAddress":")" + mac +
                              R"(","modelNumber":"KR-726","deviceAddress":"192.0.2.11","localIp":null})");
            }
        }
    }
    // Still asking after the second failure, which found the monitor running.
    std::this_thread::sleep_for(500ms);
    stopStuck = true;
    ASSERT_EQ(stuck.wait_for(LinkDeadline), std::future_status::ready);
    EXPECT_GE(stuck.get().BootpRequestsSent, 5);

    // The transfer with the armed values; the device asks again, and hears the reply sent to
    // everyone on the client port.
    const int everyone = bed_->InDevices([] { return HearingLimitedBroadcast(68); });
    sim::BootloaderOptions options;
    options.DeviceAddress = std::string(DeviceAddress);
    options.ReplyBindAddress = "0.0.0.0";
    options.BootpTarget = "192.0.2.255";
    options.Vendor = "F2V3.9KR726";
    options.ReplyTimeout = LinkDeadline;
    auto bootloader =
        std::async(std::launch::async, [&, options] { return bed_->InDevices([&] { return sim::RunBootloader(options); }); });
    EXPECT_EQ(Call("upgrade.recover.transfer", "{}"), R"({"ok":true,"mac":")" + mac + R"("})");
    for (Listener& listener : listeners_)
    {
        const std::vector<Push> pushes = listener.ReadUntil("upgrade.recovery.disarmed");
        ASSERT_EQ(PushTypes(pushes), Texts{"upgrade.recovery.disarmed"});
        EXPECT_GE(pushes.size(), 2u) << "no progress was pushed";
        EXPECT_EQ(boost::json::serialize(pushes.back().Payload), R"({"mac":")" + mac + R"(","reason":"completed"})");
    }
    ASSERT_EQ(bootloader.wait_for(LinkDeadline), std::future_status::ready);
    const sim::BootloaderResult result = bootloader.get();
    EXPECT_EQ(result.Error, "");
    EXPECT_EQ(result.ReplyFromAddress, "192.0.2.1");
    EXPECT_EQ(result.ReplyFromPort, 67);
    ASSERT_EQ(result.Stages.size(), 2u);
    EXPECT_EQ(result.Stages[0].size(), 1000u);
    EXPECT_EQ(result.Stages[1].size(), 10000u);
    std::uint8_t heard[400];
    const ssize_t length = ::recv(everyone, heard, sizeof heard, MSG_DONTWAIT);
    ::close(everyone);
    ASSERT_EQ(length, static_cast<ssize_t>(orvik::upgrade::protocol::BootpPacket::Size))
        << "no reply was sent to 255.255.255.255:68";
    EXPECT_EQ(heard[0], 2) << "not a reply";

    // Nothing is armed any more: stopping answers and pushes nothing, and nothing holds 67.
    EXPECT_EQ(Call("upgrade.recover.stop"), R"({"ok":true})");
    EXPECT_TRUE(NetBed::UdpPortFree(67)) << "the BOOTP port is still held";
    EXPECT_TRUE(NetBed::UdpPortFree(69)) << "the TFTP port is still held";
    for (Listener& listener : listeners_)
    {
        EXPECT_EQ(PushTypes(listener.ReadLast(1s), true), Texts{});
        EXPECT_EQ(Count(listener.All(), "stuck.detected"), 1u);
    }
    EXPECT_EQ(PushTypes(listeners_[0].All(), true), PushTypes(listeners_[1].All(), true)) << "the listeners heard different pushes";

    // Closing the JSON-RPC client ends the elevated service, cleanly.
    rpc_.Close();
    EXPECT_EQ(service_->WaitForExitCode(LinkDeadline), 0);
}

TEST_F(ElevatedOnLink, APreFlightAndAnUpgradeRunOnTheRealPortsAndPushEveryReportInOrder)
{
    // The device's bootloader on the link: it asks the subnet and hears the reply sent to everyone.
    device_->Model().Update([](sim::DeviceState& s) { s.Settings.Set("subnet", "255.255.255.0"); });
    sim::UpgradeBehaviour behaviour;
    behaviour.ServerAddress = "192.0.2.255";
    behaviour.ReplyBindAddress = "0.0.0.0";
    behaviour.VersionAfterUpgrade = "3.9";
    device_->SetUpgradeBehaviour(behaviour);
    StartElevated();
    const std::string mac(DeviceMac);
    const std::string params = R"({"ip":")" + std::string(DeviceAddress) + R"(","firmwarePath":")" + imagePath_ + R"("})";

    const std::string preflight = R"({"ip":")" + std::string(DeviceAddress) + R"(","firmwarePath":")" + imagePath_ +
                                  R"(","upgradeMethod":"bootp-tftp"})";
    EXPECT_EQ(Call("upgrade.preflight", preflight),
              R"({"ok":true,"mac":")" + mac + R"(","udpTestSupported":true,"udpTestPassed":true,"udpFailedPaths":[]})");
    EXPECT_TRUE(NetBed::UdpPortFree(67)) << "the pre-flight left the BOOTP port held";
    EXPECT_TRUE(NetBed::UdpPortFree(69)) << "the pre-flight left the TFTP port held";
    for (Listener& listener : listeners_)
    {
        const Texts types = PushTypes(listener.ReadUntilStatus("Pre-flight checks passed."), true);
        EXPECT_EQ(types, Texts(types.size(), "upgrade.progress"));
    }

    EXPECT_EQ(Call("upgrade.start", params), R"({"ok":true,"mac":")" + mac + R"("})");
    std::size_t reports = 0;
    for (Listener& listener : listeners_)
    {
        const std::vector<Push> pushes = listener.ReadUntil("upgrade.complete");
        ASSERT_GE(pushes.size(), 2u);
        EXPECT_EQ(PushTypes(pushes), Texts{"upgrade.complete"}) << "a report came after the completion";
        for (const Push& push : pushes)
        {
            const boost::json::object& payload = push.Payload.as_object();
            ASSERT_FALSE(payload.empty());
            EXPECT_EQ((payload.end() - 1)->key(), "mac");
            EXPECT_EQ(payload.at("mac"), boost::json::value(mac));
        }
        EXPECT_EQ(pushes.front().Payload.at("statusMessage"), boost::json::value("Parsing firmware file..."));
        if (reports != 0)
        {
            EXPECT_EQ(pushes.size(), reports) << "the listeners heard different reports";
        }
        reports = pushes.size();
    }
    // The procedure's 23 reports: 22 of progress, then the completion.
    EXPECT_EQ(reports, 23u);
    const std::optional<sim::BootloaderResult> upgraded = device_->WaitForUpgradeEnd(LinkDeadline);
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(upgraded->Error, "");
    EXPECT_EQ(upgraded->ReplyFromAddress, "192.0.2.1");
    EXPECT_EQ(upgraded->ReplyFromPort, 67);
    ASSERT_EQ(upgraded->Stages.size(), 2u);
    EXPECT_EQ(upgraded->Stages[1].size(), 10000u);
    EXPECT_TRUE(NetBed::UdpPortFree(67)) << "the upgrade left the BOOTP port held";
    for (Listener& listener : listeners_)
        EXPECT_EQ(PushTypes(listener.ReadLast(1s), true), Texts{}) << "pushes after the completion";

    // The manager's line, then the service's with the address it took from the real interfaces.
    const std::string logs = LinkLogText(Logs());
    const auto manager = logs.find("[Discovery] Starting firmware upgrade for KR-726 at 192.0.2.11\r\n");
    ASSERT_NE(manager, std::string::npos) << logs;
    EXPECT_NE(logs.find("[Upgrade] Starting firmware upgrade for KR-726 at 192.0.2.11 using local IP 192.0.2.1\r\n", manager),
              std::string::npos)
        << logs;

    rpc_.Close();
    EXPECT_EQ(service_->WaitForExitCode(LinkDeadline), 0);
}

} // namespace
