// The "io." methods through the built service: simulated modules on loopback, a WebSocket client
// for the pushes, each answer and failure text as the application reads it, and shutdown with
// monitors running.
#include "sim/ChildProcess.h"
#include "sim/DeviceProfile.h"
#include "sim/DeviceSimulator.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/TestNames.h"
#include "support/WebSocketTestClient.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::ServiceProcess;
using orvik::test::WebSocketTestClient;

constexpr auto IoDeadline = 30s;

// The RPC log's text, where the server notes each client it registers.
std::string RpcLogText(const std::filesystem::path& dir)
{
    std::string text;
    if (!std::filesystem::exists(dir))
        return text;
    for (const auto& item : std::filesystem::directory_iterator(dir))
    {
        if (item.path().filename().string().starts_with("qx-orvik-rpc-"))
        {
            std::ifstream in(item.path(), std::ios::binary);
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return text;
}

// The service and one WebSocket client that the server has registered.
class IoProcess
{
public:
    IoProcess() : service_(std::vector<std::string>{"--log-dir=" + (dir_.Path() / "logs").string()})
    {
        const std::optional<int> port = service_.ReadPortNotice();
        if (!port)
            throw std::runtime_error("no port notice");
        // The server logs once the service serves: the client connects after a ping's answer.
        if (Call("system.ping") != R"("result":{"pong":true})")
            throw std::runtime_error("the service did not answer a ping");
        if (client_.Connect(static_cast<std::uint16_t>(*port)) != 101)
            throw std::runtime_error("the WebSocket client was refused");
        const auto deadline = std::chrono::steady_clock::now() + IoDeadline;
        while (RpcLogText(dir_.Path() / "logs").find("[ws-server] Client connected") == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the server never registered the WebSocket client");
            std::this_thread::sleep_for(10ms);
        }
    }

    std::string Call(const std::string& method, const std::optional<std::string>& params = std::nullopt)
    {
        return Answer(Send(method, params));
    }

    // Sends a request without waiting for its answer; gives its id.
    int Send(const std::string& method, const std::optional<std::string>& params = std::nullopt)
    {
        const int id = ++nextId_;
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
        if (params)
            line += R"(,"params":)" + *params;
        line += "}\n";
        if (!service_.Write(line))
            throw std::runtime_error("the service stopped reading");
        return id;
    }

    // The answer to request `id`, without the envelope's "jsonrpc" and "id".
    std::string Answer(int id)
    {
        const std::optional<std::string> response = service_.ReadStdoutLine(IoDeadline);
        if (!response)
            throw std::runtime_error("no response to request " + std::to_string(id));
        const std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
        if (!response->starts_with(prefix))
            throw std::runtime_error("unexpected response: " + *response);
        return response->substr(prefix.size(), response->size() - prefix.size() - 1);
    }

    // The error message of a call that must fail with -32603.
    std::string Error(const std::string& method, const std::string& params)
    {
        const std::string answer = Call(method, params);
        const boost::json::value error = boost::json::parse("{" + answer + "}").at("error");
        EXPECT_EQ(error.at("code").as_int64(), -32603) << answer;
        return std::string(error.at("message").as_string());
    }

    // The next push, with its time stamps replaced by "T".
    std::optional<std::string> NextPush(std::chrono::milliseconds timeout = IoDeadline)
    {
        static const std::regex stamp(R"("timestamp":"[^"]+")");
        const auto message = client_.Read(timeout);
        if (!message)
            return std::nullopt;
        return std::regex_replace(*message, stamp, R"("timestamp":"T")");
    }

    std::vector<std::string> Pushes(std::size_t count)
    {
        std::vector<std::string> pushes;
        while (pushes.size() < count)
        {
            auto push = NextPush();
            if (!push)
            {
                ADD_FAILURE() << "only " << pushes.size() << " of " << count << " pushes came";
                break;
            }
            pushes.push_back(std::move(*push));
        }
        return pushes;
    }

    // Every push that arrives within the period; the client reads nothing after that.
    std::vector<std::string> PushesFor(std::chrono::milliseconds period) { return client_.ReadFor(period); }

    ServiceProcess& Service() { return service_; }

private:
    orvik::test::TempDir dir_;
    ServiceProcess service_;
    WebSocketTestClient client_;
    int nextId_ = 0;
};

sim::SimulatedDevice& Module(sim::DeviceSimulator& simulator, const std::string& profile)
{
    sim::DeviceOptions options(profile, {80});
    options.ServeIo = true;
    options.AsciiPort = 0;
    options.ModbusPort = 0;
    return simulator.Add(options);
}

std::string ModuleIp(const sim::SimulatedDevice& module, const std::string& more = "")
{
    return R"({"ip":")" + module.AddressText() + '"' + more + "}";
}

std::string IoLine(int index, int value, const std::string& type, const std::string& name)
{
    return R"({"index":)" + std::to_string(index) + R"(,"value":)" + std::to_string(value) + R"(,"type":")" + type +
           R"(","name":")" + name + R"(","unit":null})";
}

TEST(IoProcess, AStartedModuleAnswersItsLinesPushesEachFlipOnceAndTakesWrites)
{
    sim::DeviceSimulator simulator;
    auto& module = Module(simulator, "kr-726");
    IoProcess process;
    const std::string mac = sim::MacForAddress(module.Address());

    std::string lines;
    for (int i = 0; i < 8; ++i)
        lines += (i ? "," : "") + IoLine(i, i == 1 ? 1 : 0, "digitalInput", "DI" + std::to_string(i));
    for (int i = 0; i < 4; ++i)
        lines += "," + IoLine(i, i == 2 ? 1 : 0, "digitalOutput", "Relay" + std::to_string(i));
    EXPECT_EQ(process.Call("io.monitor.start", ModuleIp(module)),
              R"("result":{"ok":true,"ip":")" + module.AddressText() + R"(","mac":")" + mac + R"(","lines":[)" +
                  lines + "]}");
    // The poll's first read and first tick set every line's value and report nothing.
    ASSERT_TRUE(module.IoRequests().WaitForCount(8, IoDeadline)) << "the module was not polled";
    // Read from its pages, the module is monitored without joining the registry.
    EXPECT_EQ(process.Call("discover.devices"), R"("result":[])");
    // A second start answers the same and starts no second stream.
    EXPECT_THAT(process.Call("io.monitor.start", ModuleIp(module)), testing::StartsWith(R"("result":{"ok":true,)"));

    module.Io().SetInput(3, true);
    EXPECT_EQ(process.NextPush(),
              R"({"type":"io.changed","payload":{"lineIndex":3,"oldValue":0,"newValue":1,"timestamp":"T","changeType":"RisingEdge","mac":")" +
                  mac + R"(","lineType":"digitalInput"},"timestamp":"T"})");

    EXPECT_EQ(process.Call("io.write", ModuleIp(module, R"(,"lineIndex":8,"value":1)")), R"("result":{"ok":true})");
    EXPECT_TRUE(module.Io().Output(0));
    EXPECT_EQ(process.NextPush(),
              R"({"type":"io.changed","payload":{"lineIndex":8,"oldValue":0,"newValue":1,"timestamp":"T","changeType":"RisingEdge","mac":")" +
                  mac + R"(","lineType":"digitalOutput"},"timestamp":"T"})");
    // Nothing else was pushed: the next push is the next change's.
    std::this_thread::sleep_for(300ms);
    module.Io().SetInput(3, false);
    EXPECT_EQ(process.NextPush(),
              R"({"type":"io.changed","payload":{"lineIndex":3,"oldValue":1,"newValue":0,"timestamp":"T","changeType":"FallingEdge","mac":")" +
                  mac + R"(","lineType":"digitalInput"},"timestamp":"T"})");

    EXPECT_EQ(process.Call("io.monitor.stop", ModuleIp(module)), R"("result":{"ok":true})");
    EXPECT_EQ(process.Error("io.write", ModuleIp(module, R"(,"lineIndex":8,"value":0)")),
              "Internal error: No active IO monitor for " + module.AddressText() + ". Start monitoring first.");
    // Once the release has closed the link, the module hears nothing more.
    std::this_thread::sleep_for(300ms);
    const std::size_t before = module.IoRequests().Count();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(module.IoRequests().Count(), before);
    process.Service().CloseStdin();
    EXPECT_EQ(process.Service().WaitForExitCode(), 0);
}

struct BadRequest
{
    std::string Case;
    std::string Method;
    std::string Params;
    std::string Message;
};

TEST(IoProcess, EachBadRequestGetsItsOwnText)
{
    sim::DeviceSimulator simulator;
    auto& module = Module(simulator, "kr-726");
    auto& server = simulator.Add(sim::DeviceOptions("tl-226", {80}));
    auto& gone = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    gone.Stop();
    IoProcess process;
    ASSERT_THAT(process.Call("io.monitor.start", ModuleIp(module)), testing::StartsWith(R"("result":{"ok":true,)"));
    const std::string ip = module.AddressText();
    const std::vector<BadRequest> cases = {
        {"no params", "io.monitor.start", "null", "Missing required param: ip"},
        {"params not an object", "io.monitor.stop", "[1]", "Missing required param: ip"},
        {"ip null", "io.write", R"({"ip":null,"lineIndex":1,"value":1})", "Missing required param: ip"},
        {"no line index", "io.write", R"({"ip":")" + ip + R"(","value":1})", "Missing required param: lineIndex"},
        {"value as text", "io.write", R"({"ip":")" + ip + R"(","lineIndex":8,"value":"1"})",
         "Missing required param: value"},
        {"fractional line index", "io.write", R"({"ip":")" + ip + R"(","lineIndex":2.5,"value":1})",
         "One of the identified items was in an invalid format."},
        {"analogue value absent", "io.analog.write", R"({"ip":")" + ip + R"(","lineIndex":0})",
         "Missing required param: value"},
        {"not an address", "io.monitor.start", R"({"ip":"pump-7"})", "'pump-7' is not a valid IP address"},
        {"nobody there", "io.monitor.start", ModuleIp(gone), "Device not found at " + gone.AddressText()},
        {"not an I/O module", "io.monitor.start", ModuleIp(server), "Device does not support IO monitoring"},
        {"write without monitor", "io.write", R"({"ip":"127.0.0.9","lineIndex":8,"value":1})",
         "No active IO monitor for 127.0.0.9. Start monitoring first."},
        {"write to an input", "io.write", R"({"ip":")" + ip + R"(","lineIndex":0,"value":1})",
         "Cannot set the value of an Input"},
        {"negative line index", "io.write", R"({"ip":")" + ip + R"(","lineIndex":-1,"value":1})",
         "Index was out of range. Must be non-negative and less than the size of the collection. (Parameter 'index')"},
        {"line index past the end", "io.write", R"({"ip":")" + ip + R"(","lineIndex":12,"value":1})",
         "Index was out of range. Must be non-negative and less than the size of the collection. (Parameter 'index')"},
        {"analogue write without analogue outputs", "io.analog.write",
         R"({"ip":")" + ip + R"(","lineIndex":0,"value":2.5})",
         "Index was out of range. Must be non-negative and less than the size of the collection. (Parameter 'index')"},
    };
    for (const BadRequest& bad : cases)
        EXPECT_EQ(process.Error(bad.Method, bad.Params), "Internal error: " + bad.Message) << bad.Case;
    process.Service().CloseStdin();
    EXPECT_EQ(process.Service().WaitForExitCode(), 0);
}

TEST(IoProcess, AnAnalogueModulePushesEveryLineFirstAndAnAnalogueWriteSetsItsOutput)
{
    sim::DeviceSimulator simulator;
    auto& module = Module(simulator, "kr-753");
    IoProcess process;
    const std::string mac = sim::MacForAddress(module.Address());
    // Names and units from the line page, which names the unnamed lines itself.
    EXPECT_EQ(process.Call("io.monitor.start", ModuleIp(module)),
              R"("result":{"ok":true,"ip":")" + module.AddressText() + R"(","mac":")" + mac +
                  R"(","lines":[{"index":0,"value":1.5,"type":"analogOutput","name":"Valve A","unit":"V"},)"
                  R"({"index":1,"value":0,"type":"analogOutput","name":"Valve B","unit":"V"},)"
                  R"({"index":2,"value":0,"type":"analogOutput","name":"AnalogO 2","unit":"V"},)"
                  R"({"index":3,"value":0,"type":"analogOutput","name":"AnalogO 3","unit":"V"}]})");
    const auto first = process.Pushes(4);
    EXPECT_EQ(first[0], R"({"type":"io.analog.changed","payload":{"lineIndex":0,"lineType":"analogOutput","oldValue":0,"newValue":1.5,"unit":null,"timestamp":"T","mac":")" +
                            mac + R"("},"timestamp":"T"})");
    EXPECT_EQ(process.Call("io.analog.write", ModuleIp(module, R"(,"lineIndex":0,"value":2.5)")), R"("result":{"ok":true})");
    EXPECT_THAT(module.IoRequests().AsciiTexts(), testing::Contains("#0102.5"));
    EXPECT_EQ(module.Io().AnalogOutput(0), 2.5);
    EXPECT_EQ(process.NextPush(5s),
              R"({"type":"io.analog.changed","payload":{"lineIndex":0,"lineType":"analogOutput","oldValue":1.5,"newValue":2.5,"unit":null,"timestamp":"T","mac":")" +
                  mac + R"("},"timestamp":"T"})");
    process.Service().CloseStdin();
    EXPECT_EQ(process.Service().WaitForExitCode(), 0);
}

TEST(IoProcess, ShutdownWithTenMonitorsRunningExitsInTime)
{
    sim::DeviceSimulator simulator;
    std::vector<sim::SimulatedDevice*> modules;
    for (int i = 0; i < 10; ++i)
        modules.push_back(&Module(simulator, i % 3 == 0 ? "kr-741" : "kr-726"));
    IoProcess process;
    for (auto* module : modules)
        ASSERT_THAT(process.Call("io.monitor.start", ModuleIp(*module)), testing::StartsWith(R"("result":{"ok":true,)"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(process.Call("system.shutdown"), R"("result":{"ok":true})");
    EXPECT_EQ(process.Service().WaitForExitCode(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

struct RefusedWrite
{
    std::string Case;
    std::string Profile;
    int LineIndex = 0;
    int Value = 0;
    std::string Message;
};

// A refused write never reaches the module: no set command, not even one wrapped onto another
// line or value.
TEST(IoProcess, ARefusedDigitalWriteFailsWithItsTextAndSendsTheModuleNothing)
{
    const std::vector<RefusedWrite> cases = {
        {"value 2 on a relay", "kr-726", 8, 2, "A digital output takes the value 0 or 1, not 2."},
        {"digital value on an analogue output", "kr-753", 0, 1, "Cannot set the digital value of an analogue line"},
    };
    sim::DeviceSimulator simulator;
    IoProcess process;
    for (const RefusedWrite& write : cases)
    {
        auto& module = Module(simulator, write.Profile);
        ASSERT_THAT(process.Call("io.monitor.start", ModuleIp(module)), testing::StartsWith(R"("result":{"ok":true,)"))
            << write.Case;
        const std::string params =
            R"(,"lineIndex":)" + std::to_string(write.LineIndex) + R"(,"value":)" + std::to_string(write.Value);
        EXPECT_EQ(process.Error("io.write", ModuleIp(module, params)), "Internal error: " + write.Message) << write.Case;
        // "#AA" alone reads analogue inputs; anything after the address sets a line.
        for (const std::string& text : module.IoRequests().AsciiTexts())
            EXPECT_FALSE(text.starts_with("#") && text.size() > 3) << write.Case << " sent " << text;
    }
    process.Service().CloseStdin();
    EXPECT_EQ(process.Service().WaitForExitCode(), 0);
}

TEST(IoProcess, AFlipAfterALatchReplyHeldPastTheTimeOutIsPushedAtTheNextTickWithNoSpuriousPush)
{
    // The module's poll pause is 250 ms; the bound leaves room for a tick on a loaded machine.
    constexpr auto PollPeriodAndTick = 1500ms;
    sim::DeviceSimulator simulator;
    auto& module = Module(simulator, "kr-726");
    IoProcess process;
    const std::string mac = sim::MacForAddress(module.Address());
    ASSERT_THAT(process.Call("io.monitor.start", ModuleIp(module)), testing::StartsWith(R"("result":{"ok":true,)"));
    ASSERT_TRUE(module.IoRequests().WaitForCount(8, IoDeadline)) << "the module was not polled";

    // One high-latch reply leaves 500 ms after the reader's 2 s time-out.
    const std::size_t before = module.IoRequests().Count();
    module.IoFaults().Add(sim::IoProtocolKind::Ascii, sim::iofaults::Delay(2500ms).For("$01L1").Times(1));
    std::optional<std::chrono::steady_clock::time_point> held;
    const auto deadline = std::chrono::steady_clock::now() + IoDeadline;
    while (!held && std::chrono::steady_clock::now() < deadline)
    {
        ASSERT_TRUE(module.IoRequests().WaitForCount(before + 1, IoDeadline));
        const auto requests = module.IoRequests().All();
        for (std::size_t i = before; i < requests.size() && !held; ++i)
        {
            if (requests[i].Bytes == "$01L1\r")
                held = requests[i].ReceivedAt;
        }
        if (!held)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(held) << "no latch request after the fault was set";

    // The flip comes 3 s after the held request. Pushes arrive in order, so the flip's record
    // being the first one shows that the time-out and the late reply pushed nothing.
    std::this_thread::sleep_until(*held + 3s);
    module.Io().SetInput(3, true);
    EXPECT_EQ(process.NextPush(PollPeriodAndTick),
              R"({"type":"io.changed","payload":{"lineIndex":3,"oldValue":0,"newValue":1,"timestamp":"T","changeType":"RisingEdge","mac":")" +
                  mac + R"(","lineType":"digitalInput"},"timestamp":"T"})")
        << "the flip was not pushed within a poll period and a tick";
    // Every later reply answers its own request: the level stays and nothing more is pushed.
    EXPECT_THAT(process.PushesFor(1s), testing::IsEmpty());
    process.Service().CloseStdin();
    EXPECT_EQ(process.Service().WaitForExitCode(), 0);
}

// The "ready PORT" line of an independent peer.
std::uint16_t ReadyPort(sim::ChildProcess& peer)
{
    const auto line = peer.ReadLine(IoDeadline);
    if (!line || !line->starts_with("ready "))
    {
        ADD_FAILURE() << "no ready line: " << line.value_or("(none)") << "\n" << peer.Stderr();
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(line->substr(6)));
}

// Reads the peer's lines until one that starts with `prefix`; false at the deadline.
bool ReadUntil(sim::ChildProcess& peer, const std::string& prefix)
{
    const auto deadline = std::chrono::steady_clock::now() + IoDeadline;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto line = peer.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line)
            return false;
        if (line->starts_with(prefix))
            return true;
    }
    return false;
}

TEST(IoProcess, AModuleWhoseModbusSideIsPymodbusAnswersItsWordsAndPushesAChangeOfItsInputWord)
{
    sim::DeviceSimulator simulator;
    // The simulated device serves only its pages; its Modbus side is Debian's pymodbus.
    auto& module = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    sim::ChildProcess peer({"/usr/bin/python3", ORVIK_PYMODBUS_SERVER_SCRIPT, module.AddressText(), "--report-reads"});
    const std::uint16_t port = ReadyPort(peer);
    ASSERT_NE(port, 0);
    module.Model().Update([&](sim::DeviceState& state) {
        state.Settings.Set("currpro", "Modbus TCP");
        state.Settings.Set("mtcpport", std::to_string(port));
    });
    IoProcess process;
    const std::string mac = sim::MacForAddress(module.Address());

    // The peer's input word 0x1234 and output word 0x0003, bit by bit.
    std::string lines;
    for (int i = 0; i < 8; ++i)
        lines += (i ? "," : "") + IoLine(i, (0x1234 >> i) & 1, "digitalInput", "DI" + std::to_string(i));
    for (int i = 0; i < 4; ++i)
        lines += "," + IoLine(i, (0x0003 >> i) & 1, "digitalOutput", "Relay" + std::to_string(i));
    EXPECT_EQ(process.Call("io.monitor.start", ModuleIp(module)),
              R"("result":{"ok":true,"ip":")" + module.AddressText() + R"(","mac":")" + mac + R"(","lines":[)" +
                  lines + "]}");
    // The start's read and a tick's have set every line before the input moves.
    ASSERT_TRUE(ReadUntil(peer, "read") && ReadUntil(peer, "read")) << "the peer was not polled\n" << peer.Stderr();
    peer.Signal(SIGUSR1);
    ASSERT_TRUE(ReadUntil(peer, "changed 4661")) << peer.Stderr();
    EXPECT_EQ(process.NextPush(),
              R"({"type":"io.changed","payload":{"lineIndex":0,"oldValue":0,"newValue":1,"timestamp":"T","changeType":"RisingEdge","mac":")" +
                  mac + R"(","lineType":"digitalInput"},"timestamp":"T"})");
    process.Service().CloseStdin();
    EXPECT_EQ(process.Service().WaitForExitCode(), 0);
}

// A listener that never accepts, its queue filled: a further connect is never answered.
class StalledListener
{
public:
    explicit StalledListener(const boost::asio::ip::address_v4& address)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address.to_uint());
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(listener_, 0) != 0)
            throw std::runtime_error("no stalled listener");
        socklen_t size = sizeof local;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
        for (int i = 0; i < 8; ++i)
        {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&local), sizeof local);
            fillers_.push_back(filler);
        }
    }
    ~StalledListener()
    {
        for (const int filler : fillers_)
            ::close(filler);
        ::close(listener_);
    }
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    std::uint16_t Port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(IoProcess, AStartStillConnectingWhenTheServiceIsToldToStopAnswersMinusFourAndTheServiceExits)
{
    sim::DeviceSimulator simulator;
    auto& module = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    const StalledListener listener(module.Address());
    module.Model().Update([&](sim::DeviceState& state) {
        state.Settings.Set("currpro", "ASCII");
        state.Settings.Set("dtcpport", std::to_string(listener.Port()));
    });
    IoProcess process;
    const int id = process.Send("io.monitor.start", ModuleIp(module));
    // The start reads "/description.xml" twice (the port probe's read and its own), "/devinfo.xml"
    // and "/lineinfo.xml"; the I/O factory then reads "/devinfo.xml" once more and connects.
    constexpr std::size_t StartPagesBeforeConnect = 5;
    ASSERT_TRUE(module.Requests().WaitForCount(StartPagesBeforeConnect, IoDeadline))
        << testing::PrintToString(module.Requests().Targets());
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(process.Service().Signal(SIGTERM));
    EXPECT_EQ(process.Answer(id), R"("error":{"code":-4,"message":"Operation timed out"})");
    EXPECT_EQ(process.Service().WaitForExitCode(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
}

} // namespace
