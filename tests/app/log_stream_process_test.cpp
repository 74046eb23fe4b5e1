// The live log stream through the built service: JSON-RPC on standard input and output, the
// batches on a WebSocket client.

#include "support/ServiceProcess.h"
#include "support/WebSocketTestClient.h"

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

using orvik::test::TempDir;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using orvik::test::ServiceProcess;
using orvik::test::WebSocketTestClient;

std::string Request(int id, const std::string& method, const std::string& params = {})
{
    std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
    if (!params.empty())
        request += R"(,"params":)" + params;
    return request + "}\n";
}

std::string ResultLine(int id, const std::string& result)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

void ExpectCleanExit(ServiceProcess& service)
{
    service.CloseStdin();
    const auto status = service.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "the service did not exit";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 0) << service.ReadStderrToEnd().value_or("");
}

TEST(LogStreamProcess, WithoutALogDirectoryTheStreamCannotStart)
{
    ServiceProcess service;
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_TRUE(service.Write(Request(1, "system.logStream.start", R"({"level":"Debug"})") +
                              Request(2, "system.logStream.stop")));
    EXPECT_EQ(service.ReadStdoutLine(), ResultLine(1, R"({"ok":false,"reason":"logging not configured"})"));
    EXPECT_EQ(service.ReadStdoutLine(), ResultLine(2, R"({"ok":true})"));
    ExpectCleanExit(service);
}

// The service logs nothing yet outside the RPC category, so a stream from Debug up may carry no
// batch at all; what it must never carry is an RPC entry, and whatever it sends is well formed.
TEST(LogStreamProcess, AStreamFromDebugUpNeverCarriesRpcEntries)
{
    TempDir logs;
    ServiceProcess service({"--log-dir=" + logs.Path().string()});
    const std::optional<int> port = service.ReadPortNotice();
    ASSERT_TRUE(port.has_value());
    std::optional<WebSocketTestClient> client(std::in_place);
    ASSERT_EQ(client->Connect(static_cast<std::uint16_t>(*port)), 101);

    ASSERT_TRUE(service.Write(Request(1, "system.logStream.start", R"({"level":"Debug"})")));
    EXPECT_EQ(service.ReadStdoutLine(), ResultLine(1, R"({"ok":true})"));
    // Each request logs Debug entries in the RPC category while the stream runs.
    for (int id = 2; id < 12; ++id)
    {
        ASSERT_TRUE(service.Write(Request(id, "system.ping")));
        EXPECT_EQ(service.ReadStdoutLine(), ResultLine(id, R"({"pong":true})"));
    }

    for (const std::string& text : client->ReadFor(1500ms))
    {
        const json::object message = json::parse(text).as_object();
        ASSERT_EQ(message.at("type"), "log.entries") << text;
        for (const json::value& entry : message.at("payload").as_array())
        {
            const json::object& fields = entry.as_object();
            ASSERT_EQ(fields.size(), 4u) << text;
            EXPECT_EQ(fields.begin()[0].key(), "timestamp");
            EXPECT_EQ(fields.begin()[1].key(), "level");
            EXPECT_EQ(fields.begin()[2].key(), "category");
            EXPECT_EQ(fields.begin()[3].key(), "message");
            EXPECT_NE(fields.at("category"), "Rpc") << text;
        }
    }

    // Gone before the shutdown, which would otherwise wait for its closing handshake.
    client.reset();
    ASSERT_TRUE(service.Write(Request(20, "system.logStream.stop")));
    EXPECT_EQ(service.ReadStdoutLine(), ResultLine(20, R"({"ok":true})"));
    // Started again and left running: the shutdown ends the stream on its own.
    ASSERT_TRUE(service.Write(Request(21, "system.logStream.start")));
    EXPECT_EQ(service.ReadStdoutLine(), ResultLine(21, R"({"ok":true})"));
    ExpectCleanExit(service);

    // The RPC entries were written, just not streamed.
    bool rpcFileWritten = false;
    for (const auto& file : fs::directory_iterator(logs.Path()))
        rpcFileWritten |= file.path().filename().string().find("-rpc-") != std::string::npos && file.file_size() > 0;
    EXPECT_TRUE(rpcFileWritten);
}

} // namespace
