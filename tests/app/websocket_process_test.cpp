#include "support/ServiceProcess.h"
#include "support/WebSocketTestClient.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvik::test::ServiceProcess;
using orvik::test::WebSocketTestClient;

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
