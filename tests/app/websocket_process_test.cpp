#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/TestNames.h"
#include "support/WebSocketTestClient.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using orvik::test::ServiceProcess;
using orvik::test::TempDir;
using orvik::test::WebSocketTestClient;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// Reads standard error lines until one begins with the prefix; gives the rest of it (empty when
// none came).
std::string StderrLineAfter(ServiceProcess& service, const std::string& prefix)
{
    while (const std::optional<std::string> line = service.ReadStderrLine())
    {
        if (line->starts_with(prefix))
            return line->substr(prefix.size());
    }
    return {};
}

TEST(WebSocketProcess, AnnouncesThePortFirstAndClosesClientsWhenInputEnds)
{
    ServiceProcess service;
    const std::optional<int> notice = service.ReadPortNotice();
    ASSERT_TRUE(notice.has_value());
    const auto port = static_cast<std::uint16_t>(*notice);

    WebSocketTestClient first;
    WebSocketTestClient second;
    ASSERT_EQ(first.Connect(port), 101);
    ASSERT_EQ(second.Connect(port), 101);
    EXPECT_EQ(WebSocketTestClient::PlainGet(port), 400);

    service.CloseStdin();
    for (WebSocketTestClient* client : {&first, &second})
    {
        EXPECT_FALSE(client->Read());
        EXPECT_EQ(client->CloseCode(), 1000);
        EXPECT_EQ(client->CloseReason(), "Server shutting down");
    }
    EXPECT_EQ(service.WaitForExitCode(), 0);
}

TEST(WebSocketProcess, ElevatedWithoutTokenRefusesToStart)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--elevated"}, std::vector<std::string>{"--elevated", "--ws-auth-token="}})
    {
        ServiceProcess service(args);
        const std::optional<int> code = service.WaitForExitCode();
        ASSERT_TRUE(code.has_value()) << "the service kept running";
        EXPECT_NE(*code, 0);
        EXPECT_EQ(service.ReadStdoutToEnd(), "");
        EXPECT_NE(service.ReadStderrToEnd().value_or("").find("--elevated requires a non-empty --ws-auth-token="),
                  std::string::npos);
    }
}

TEST(WebSocketProcess, ElevatedServesJsonRpcOverTheFirstClientOnly)
{
    ServiceProcess service({"--elevated", "--ws-auth-token=t0k"});
    const std::string portText = StderrLineAfter(service, "[tandle] Elevated mode: WebSocket RPC on port ");
    ASSERT_FALSE(portText.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(portText));

    WebSocketTestClient refused;
    EXPECT_EQ(refused.Connect(port, "/"), 403);
    WebSocketTestClient rpc;
    ASSERT_EQ(rpc.Connect(port, "/?token=t0k"), 101);
    rpc.SendText(R"({"jsonrpc":"2.0","id":7,"method":"system.ping"})");
    const auto response = rpc.Read();
    ASSERT_TRUE(response);
    EXPECT_NE(response->find(R"("id":7)"), std::string::npos);

    WebSocketTestClient listener;
    ASSERT_EQ(listener.Connect(port, "/?token=t0k"), 101);
    listener.SendText(R"({"jsonrpc":"2.0","id":8,"method":"system.ping"})");
    rpc.SendText(R"({"jsonrpc":"2.0","id":9,"method":"system.ping"})");
    EXPECT_TRUE(rpc.Read());

    rpc.Close();
    // The listener's request was never answered: the first thing it gets is the close.
    EXPECT_FALSE(listener.Read());
    EXPECT_EQ(listener.CloseCode(), 1000);
    EXPECT_EQ(service.WaitForExitCode(), 0);
    EXPECT_EQ(service.ReadStdoutToEnd(), "");
}

// Closing, or failing the connection with 1007, ends the RPC channel; the peer then keeping its
// TCP connection open without reading must not keep the elevated service alive.
struct ClientCloseCase
{
    const char* name;
    std::string frame;
};

void PrintTo(const ClientCloseCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class WebSocketProcessClientClose : public ::testing::TestWithParam<ClientCloseCase>
{
};

TEST_P(WebSocketProcessClientClose, ElevatedServiceShutsDownWhateverThePeerDoesWithTcp)
{
    ServiceProcess service({"--elevated", "--ws-auth-token=t0k"});
    const std::string portText = StderrLineAfter(service, "[tandle] Elevated mode: WebSocket RPC on port ");
    ASSERT_FALSE(portText.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(portText));

    WebSocketTestClient rpc;
    ASSERT_EQ(rpc.Connect(port, "/?token=t0k"), 101);
    rpc.SendText(R"({"jsonrpc":"2.0","id":7,"method":"system.ping"})");
    ASSERT_TRUE(rpc.Read());
    rpc.WriteRaw(GetParam().frame);
    // From here on the client neither reads nor closes its socket.
    EXPECT_EQ(service.WaitForExitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Elevated, WebSocketProcessClientClose,
    ::testing::Values(ClientCloseCase{"CloseFrame", WebSocketTestClient::MaskedFrame(0x8, "\x03\xE8")},
                      ClientCloseCase{"TextThatIsNotUtf8", WebSocketTestClient::MaskedFrame(0x1, "\xFF")}),
    orvik::test::NameMember{});

TEST(WebSocketProcess, AGoodClientConnectsWhileTwentySilentConnectionsAreOpen)
{
    ServiceProcess service;
    const std::optional<int> notice = service.ReadPortNotice();
    ASSERT_TRUE(notice.has_value());
    const auto port = static_cast<std::uint16_t>(*notice);
    boost::asio::io_context context;
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 20; ++i)
    {
        silent.emplace_back(context);
        silent.back().connect({boost::asio::ip::address_v4::loopback(), port});
    }
    WebSocketTestClient good;
    EXPECT_EQ(good.Connect(port), 101);
}

std::string UpgradeRequest(std::uint16_t port)
{
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// User and system time the process has used so far, in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command name, which may itself hold blanks: state is the first one,
    // user and system time the 12th and 13th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
    {
        if (i >= 12)
            ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t CountInFilesStartingWith(const fs::path& dir, const std::string& start, const std::string& part)
{
    std::size_t count = 0;
    for (const auto& item : fs::directory_iterator(dir))
    {
        if (!item.path().filename().string().starts_with(start))
            continue;
        std::ifstream in(item.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
    }
    return count;
}

// With few descriptors the accept loop waits instead of spinning, standard input keeps being
// served, and clients are taken again once descriptors are free.
TEST(WebSocketProcess, OutOfDescriptorsTheServiceIdlesAndAcceptsAgainOnceSomeAreFree)
{
    TempDir dir;
    const fs::path logs = dir.Path() / "logs";
    ServiceProcess service({"--log-dir=" + logs.string()});
    const rlimit limit{64, 64};
    ASSERT_EQ(::prlimit(service.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const std::optional<int> notice = service.ReadPortNotice();
    ASSERT_TRUE(notice.has_value());
    const auto port = static_cast<std::uint16_t>(*notice);

    // Sixty clients send their upgrade requests at once: the service takes what its descriptors
    // allow, keeping some for itself, and the rest wait in the listen queue with their requests.
    boost::asio::io_context context;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 60; ++i)
    {
        clients.emplace_back(context);
        clients.back().connect({boost::asio::ip::address_v4::loopback(), port});
        boost::asio::write(clients.back(), boost::asio::buffer(UpgradeRequest(port)));
    }
    const std::string paused = "[ws-server] Accepting paused";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (CountInFilesStartingWith(logs, "qx-orvik-rpc-", paused) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(CountInFilesStartingWith(logs, "qx-orvik-rpc-", paused), 1u) << "no line on running out within 10 s";

    // Nothing to await here: a window over which a spinning loop would burn a whole core.
    const double before = CpuSeconds(service.Pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(CpuSeconds(service.Pid()) - before, 0.3) << "the service is busy while it cannot accept";
    ASSERT_TRUE(service.Write(R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})"
                              "\n"))
        << service.ReadStderrToEnd().value_or("");
    EXPECT_EQ(service.ReadStdoutLine(), R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");

    // Half the clients leave; the ones still queued and a new one get their answers.
    clients.erase(clients.begin(), clients.begin() + 30);
    WebSocketTestClient good;
    EXPECT_EQ(good.Connect(port), 101);

    service.CloseStdin();
    EXPECT_EQ(service.WaitForExitCode(), 0);
    EXPECT_EQ(CountInFilesStartingWith(logs, "qx-orvik-rpc-", paused), 1u) << "one line per episode";
}

TEST(WebSocketProcess, PortThatCannotBeBoundEndsStartUp)
{
    ServiceProcess holder;
    const std::optional<int> notice = holder.ReadPortNotice();
    ASSERT_TRUE(notice.has_value());
    const auto port = static_cast<std::uint16_t>(*notice);
    ServiceProcess second({"--ws-port=" + std::to_string(port)});
    const std::optional<int> code = second.WaitForExitCode();
    ASSERT_TRUE(code.has_value()) << "the service kept running";
    EXPECT_NE(*code, 0);
    EXPECT_NE(second.ReadStderrToEnd().value_or("").find("Start-up failed: cannot listen"), std::string::npos);
}

} // namespace
