// The live log stream through the built service: JSON-RPC on standard input and output, the
// batches on a WebSocket client.

#include "support/ServiceProcess.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using orvik::test::ServiceProcess;

class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "orvik-logstream-bin-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// A listening WebSocket client of the service on 127.0.0.1.
class PushClient
{
public:
    explicit PushClient(int port)
    {
        ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                         static_cast<unsigned short>(port)));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    }

    // Every message that arrives within the period; reading ends with it.
    std::vector<std::string> ReadFor(std::chrono::milliseconds period)
    {
        std::vector<std::string> messages;
        beast::flat_buffer buffer;
        std::function<void()> readNext = [&]
        {
            auto onRead = [&](beast::error_code error, std::size_t)
            {
                if (error)
                    return;
                messages.push_back(beast::buffers_to_string(buffer.data()));
                buffer.consume(buffer.size());
                readNext();
            };
            ws_.async_read(buffer, onRead);
        };
        readNext();
        io_.run_for(period);
        beast::error_code ignored;
        ws_.next_layer().cancel(ignored);
        io_.restart();
        io_.run();
        return messages;
    }

private:
    asio::io_context io_;
    beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

std::string Request(int id, const std::string& method, const std::string& params = {})
{
    std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
    if (!params.empty())
        request += R"(,"params":)" + params;
    return request + "}\n";
}

std::string Result(int id, const std::string& result)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

int ReadPort(ServiceProcess& service)
{
    const std::optional<std::string> notice = service.ReadStdoutLine();
    if (!notice)
        throw std::runtime_error("no port notice");
    return static_cast<int>(json::parse(*notice).at("params").at("wsPort").as_int64());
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
    ReadPort(service);
    ASSERT_TRUE(service.Write(Request(1, "system.logStream.start", R"({"level":"Debug"})") +
                              Request(2, "system.logStream.stop")));
    EXPECT_EQ(service.ReadStdoutLine(), Result(1, R"({"ok":false,"reason":"logging not configured"})"));
    EXPECT_EQ(service.ReadStdoutLine(), Result(2, R"({"ok":true})"));
    ExpectCleanExit(service);
}

// The service logs nothing yet outside the RPC category, so a stream from Debug up may carry no
// batch at all; what it must never carry is an RPC entry, and whatever it sends is well formed.
TEST(LogStreamProcess, AStreamFromDebugUpNeverCarriesRpcEntries)
{
    TempDir logs;
    ServiceProcess service({"--log-dir=" + logs.Path().string()});
    std::optional<PushClient> client(std::in_place, ReadPort(service));

    ASSERT_TRUE(service.Write(Request(1, "system.logStream.start", R"({"level":"Debug"})")));
    EXPECT_EQ(service.ReadStdoutLine(), Result(1, R"({"ok":true})"));
    // Each request logs Debug entries in the RPC category while the stream runs.
    for (int id = 2; id < 12; ++id)
    {
        ASSERT_TRUE(service.Write(Request(id, "system.ping")));
        EXPECT_EQ(service.ReadStdoutLine(), Result(id, R"({"pong":true})"));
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
    EXPECT_EQ(service.ReadStdoutLine(), Result(20, R"({"ok":true})"));
    // Started again and left running: the shutdown ends the stream on its own.
    ASSERT_TRUE(service.Write(Request(21, "system.logStream.start")));
    EXPECT_EQ(service.ReadStdoutLine(), Result(21, R"({"ok":true})"));
    ExpectCleanExit(service);

    // The RPC entries were written, just not streamed.
    bool rpcFileWritten = false;
    for (const auto& file : fs::directory_iterator(logs.Path()))
        rpcFileWritten |= file.path().filename().string().find("-rpc-") != std::string::npos && file.file_size() > 0;
    EXPECT_TRUE(rpcFileWritten);
}

} // namespace
