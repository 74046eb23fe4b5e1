#include "service/websocket/StreamMessage.h"
#include "service/websocket/WebSocketRpcTransport.h"
#include "service/websocket/WebSocketServer.h"
#include "service/json/JsonReader.h"
#include "service/json/JsonWriter.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"
#include "support/CapturingLogSink.h"
#include "support/WebSocketTestClient.h"
#include "support/TestNames.h"

#include <atomic>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace orvik::service {
namespace {

using namespace std::chrono_literals;
using test::CapturingLogSink;
using test::WebSocketTestClient;

WebSocketServerOptions ShortBounds()
{
    WebSocketServerOptions options;
    options.HandshakeTimeout = 300ms;
    options.SendStallTimeout = 300ms;
    options.CloseTimeout = 300ms;
    return options;
}

class WebSocketServerTest : public ::testing::Test
{
protected:
    WebSocketServerTest() { runtime_.Start(); }

    ~WebSocketServerTest() override
    {
        if (server_)
        {
            runtime::RunSync(runtime_, server_->StopAsync());
            server_.reset();
        }
        runtime_.Stop();
        runtime_.Join();
    }

    WebSocketServer& Start(std::optional<std::string> token = std::nullopt,
                           WebSocketServerOptions options = ShortBounds())
    {
        server_ = std::make_unique<WebSocketServer>(runtime_.Executor(), std::move(token), options);
        runtime::RunSync(runtime_, server_->StartAsync(std::nullopt));
        loggers_.SetSink(sink_);
        server_->SetLogger(loggers_.CreateLogger("Quorvex.Orvik.Rpc"));
        return *server_;
    }

    std::uint16_t Port() const { return static_cast<std::uint16_t>(server_->Port()); }

    void Broadcast(std::string type, boost::json::value payload = nullptr)
    {
        runtime::RunSync(runtime_, server_->BroadcastAsync(StreamMessage::Now(std::move(type), std::move(payload))));
    }

    // The client's handshake ends before the server has registered it; broadcasts reach only
    // registered clients.
    void WaitForClients(std::size_t count) const
    {
        for (int i = 0; i < 1000 && EntriesNamed("LogClientConnected").size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(EntriesNamed("LogClientConnected").size(), count);
    }

    std::vector<logging::LogEntry> EntriesNamed(std::string_view name) const
    {
        std::vector<logging::LogEntry> found;
        for (const auto& entry : sink_->Entries())
        {
            if (entry.EventName == name)
                found.push_back(entry);
        }
        return found;
    }

    runtime::IoRuntime runtime_{2};
    std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::unique_ptr<WebSocketServer> server_;
};

TEST(StreamMessageJson, IsCompactInMemberOrderWithUtcOffset)
{
    const StreamMessage message{"device.discovered", boost::json::parse(R"({"ip":"10.0.0.5","n":[1,2]})"),
                                DateTimeOffset(638'000'000'000'000'000, 0)};
    const std::string text = json::ToJson(message);
    EXPECT_EQ(text, R"({"type":"device.discovered","payload":{"ip":"10.0.0.5","n":[1,2]},)"
                    R"("timestamp":"2022-09-28T22:13:20\u002B00:00"})");
    EXPECT_EQ(json::ReadJson<StreamMessage>(text), message);
    EXPECT_EQ(json::ToJson(StreamMessage{"scan.complete", nullptr, {}}),
              R"({"type":"scan.complete","payload":null,"timestamp":"0001-01-01T00:00:00\u002B00:00"})");
}

struct OriginCase
{
    std::optional<std::string> origin;
    int expectedStatus;
};

class WebSocketOriginTest : public WebSocketServerTest, public ::testing::WithParamInterface<OriginCase>
{
};

TEST_P(WebSocketOriginTest, OnlyTheAllowedOriginsAreAccepted)
{
    Start();
    WebSocketTestClient client;
    EXPECT_EQ(client.Connect(Port(), "/", GetParam().origin), GetParam().expectedStatus);
    const auto warnings = EntriesNamed("LogRejectedOrigin");
    if (GetParam().expectedStatus == 403)
    {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].Level, logging::LogLevel::Warning);
        EXPECT_EQ(warnings[0].Message, "[ws-server] Rejected connection: disallowed Origin '" + *GetParam().origin + "'");
    }
    else
    {
        EXPECT_TRUE(warnings.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Origins, WebSocketOriginTest,
                         ::testing::Values(OriginCase{std::nullopt, 101}, OriginCase{"", 101},
                                           OriginCase{"null", 101}, OriginCase{"file://", 101},
                                           OriginCase{"http://localhost:5173", 101}, OriginCase{"NULL", 403},
                                           OriginCase{"http://127.0.0.1:5173", 403},
                                           OriginCase{"file:///x", 403}, OriginCase{"https://example.com", 403},
                                           OriginCase{"http://localhost:5173/", 403}),
    [](const auto& info) {
        const auto& origin = info.param.origin;
        return "Origin_" + (origin ? orvik::test::CaseName(*origin) : std::string("absent")) +
               (info.param.expectedStatus == 101 ? "_accepted" : "_refused");
    });

struct TokenCase
{
    std::optional<std::string> configured;
    std::string target;
    int expectedStatus;
};

class WebSocketTokenTest : public WebSocketServerTest, public ::testing::WithParamInterface<TokenCase>
{
};

TEST_P(WebSocketTokenTest, TheTokenMustMatchExactly)
{
    Start(GetParam().configured);
    WebSocketTestClient client;
    EXPECT_EQ(client.Connect(Port(), GetParam().target), GetParam().expectedStatus);
    EXPECT_EQ(EntriesNamed("LogRejectedAuth").size(), GetParam().expectedStatus == 403 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Tokens, WebSocketTokenTest,
                         ::testing::Values(TokenCase{"s3cret", "/?token=s3cret", 101},
                                           TokenCase{"s3cret", "/any/path?x=1&token=s3cret", 101},
                                           TokenCase{"s3cret", "/?token=s3%63ret", 101},
                                           TokenCase{"s3cret", "/?token=S3CRET", 403},
                                           TokenCase{"s3cret", "/?token=s3cret%20", 403},
                                           TokenCase{"s3cret", "/?token=s3cre", 403},
                                           TokenCase{"s3cret", "/", 403}, TokenCase{std::nullopt, "/", 101},
                                           TokenCase{std::nullopt, "/?token=anything", 101},
                                           TokenCase{"", "/?token=", 101}, TokenCase{"", "/", 403},
                                           // Only the query counts, and the first "token" in it.
                                           TokenCase{"s3cret", "/#?token=s3cret", 403},
                                           TokenCase{"s3cret", "/?token=s3cret#end", 101},
                                           TokenCase{"s3cret", "/?token=wrong&token=s3cret", 403},
                                           TokenCase{"s 3", "/?token=s+3", 101}),
    [](const auto& info) {
        const auto& configured = info.param.configured;
        // A "#" starts the fragment, which the name must not hide.
        std::string target;
        for (const char c : info.param.target)
            target += c == '#' ? std::string(" fragment ") : std::string(1, c);
        return "Token_" + (configured ? orvik::test::CaseName(*configured) : std::string("none")) + "_target_" +
               orvik::test::CaseName(target) + (info.param.expectedStatus == 101 ? "_accepted" : "_refused");
    });

TEST_F(WebSocketServerTest, RejectsPlainHttpAndRequestsFailingBothChecksOnce)
{
    Start("s3cret");
    EXPECT_EQ(WebSocketTestClient::PlainGet(Port()), 400);

    WebSocketTestClient both;
    EXPECT_EQ(both.Connect(Port(), "/?token=wrong", "https://example.com"), 403);
    EXPECT_EQ(EntriesNamed("LogRejectedOrigin").size(), 1u);
    EXPECT_TRUE(EntriesNamed("LogRejectedAuth").empty());
}

TEST_F(WebSocketServerTest, RequestWithMoreThanOneOriginIsRefused)
{
    Start();
    const std::vector<std::vector<std::string>> cases = {
        {"null", "https://evil.com"}, {"https://evil.com", "null"}, {"null", "null"}, {"", ""}};
    for (const auto& origins : cases)
    {
        SCOPED_TRACE(origins[0] + " / " + origins[1]);
        WebSocketTestClient client;
        client.DecorateRequest([origins](boost::beast::websocket::request_type& request) {
            for (const std::string& origin : origins)
                request.insert(boost::beast::http::field::origin, origin);
        });
        EXPECT_EQ(client.Connect(Port()), 403);
    }
    const auto warnings = EntriesNamed("LogRejectedOrigin");
    ASSERT_EQ(warnings.size(), cases.size());
    EXPECT_EQ(warnings[0].Message, "[ws-server] Rejected connection: disallowed Origin 'null, https://evil.com'");
}

// Raw bytes of an upgrade request sent a chosen time after connecting; gives the status of the
// answer, or 0 when the server closed without one.
int UpgradeAfter(std::uint16_t port, std::chrono::microseconds delay)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return 0;
    }
    // The point of the case: the request lands just before, at or just after its deadline.
    std::this_thread::sleep_for(delay);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        pollfd poll{fd, POLLIN, 0};
        if (::poll(&poll, 1, 100) <= 0)
            continue;
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "no answer and no close within 5 s";
    return answer.starts_with("HTTP/1.1 101") ? 101 : answer.starts_with("HTTP/1.1 ") ? 1 : 0;
}

// A request that completes just as its deadline fires must neither be read after it was freed nor
// leave anything behind (AddressSanitizer watches this one).
TEST_F(WebSocketServerTest, UpgradeRequestsArrivingAroundTheirDeadlineAreHandledSafely)
{
    WebSocketServerOptions options = ShortBounds();
    options.HandshakeTimeout = 1ms;
    Start(std::nullopt, options);
    for (int i = 0; i < 600; ++i)
        UpgradeAfter(Port(), std::chrono::microseconds(100 * (i % 20)));
}

TEST_F(WebSocketServerTest, SilentConnectionsDoNotHoldUpAGoodClient)
{
    // Far beyond the good client's own deadline: only reading requests side by side lets it in.
    WebSocketServerOptions options = ShortBounds();
    options.HandshakeTimeout = 60s;
    Start(std::nullopt, options);
    boost::asio::io_context context;
    std::vector<boost::asio::ip::tcp::socket> silent;
    for (int i = 0; i < 20; ++i)
    {
        silent.emplace_back(context);
        silent.back().connect({boost::asio::ip::address_v4::loopback(), Port()});
    }
    WebSocketTestClient client;
    EXPECT_EQ(client.Connect(Port()), 101);
}

// Out of descriptors every accept fails at once: the loop waits, longer each time, instead of
// spinning, logs the episode once, and takes clients again once descriptors are free.
TEST_F(WebSocketServerTest, AcceptingBacksOffWhileOutOfDescriptorsAndResumesAfter)
{
    std::atomic<bool> exhausted{false};
    std::atomic<int> refused{0};
    std::atomic<std::chrono::steady_clock::rep> firstRefusal{0};
    WebSocketServerOptions options = ShortBounds();
    options.IoFault = [&](WebSocketIoStep step) {
        if (step != WebSocketIoStep::Accept || !exhausted)
            return boost::system::error_code{};
        if (refused++ == 0)
            firstRefusal = std::chrono::steady_clock::now().time_since_epoch().count();
        return boost::system::error_code(EMFILE, boost::system::system_category());
    };
    Start(std::nullopt, options);
    exhausted = true;
    // The loop is already waiting for a connection; the accept after this one runs out.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket first(context);
    first.connect({boost::asio::ip::address_v4::loopback(), Port()});

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (refused < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(refused.load(), 4) << "fewer than four tries within 5 s";
    const auto sinceFirst = std::chrono::steady_clock::now().time_since_epoch() -
                            std::chrono::steady_clock::duration(firstRefusal.load());
    // Three waits of 50, 100 and 200 ms lie between the first try and the fourth; a spinning
    // loop makes thousands of tries in that time.
    EXPECT_GE(sinceFirst, 350ms);
    EXPECT_LE(refused.load(), 6);

    exhausted = false;
    WebSocketTestClient client;
    EXPECT_EQ(client.Connect(Port()), 101);
    const auto paused = EntriesNamed("LogAcceptPaused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].Level, logging::LogLevel::Warning);
    EXPECT_EQ(paused[0].Message.rfind("[ws-server] Accepting paused: ", 0), 0u) << paused[0].Message;
}

TEST_F(WebSocketServerTest, SilentConnectionDoesNotHoldUpLaterClients)
{
    Start();
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket silent(context);
    silent.connect({boost::asio::ip::address_v4::loopback(), Port()});

    // Answered once the silent one's time for its request has run out.
    WebSocketTestClient client;
    EXPECT_EQ(client.Connect(Port()), 101);
}

TEST_F(WebSocketServerTest, EveryListeningClientReceivesEachBroadcastOnce)
{
    Start();
    WebSocketTestClient first;
    WebSocketTestClient second;
    ASSERT_EQ(first.Connect(Port()), 101);
    ASSERT_EQ(second.Connect(Port()), 101);
    WaitForClients(2);
    // What a listening client sends is read and dropped, never answered.
    first.SendText(R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})");

    const StreamMessage message{"upgrade.progress", boost::json::parse(R"({"percent":50})"), DateTimeOffset::UtcNow()};
    runtime::RunSync(runtime_, server_->BroadcastAsync(message));
    Broadcast("scan.complete");

    for (WebSocketTestClient* client : {&first, &second})
    {
        EXPECT_EQ(client->Read(), json::ToJson(message));
        const auto next = client->Read();
        ASSERT_TRUE(next);
        EXPECT_EQ(json::Parse(*next).at("type"), "scan.complete");
    }
    const auto logged = EntriesNamed("LogBroadcast");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].Message,
              "[ws-broadcast] upgrade.progress (2 clients, " + std::to_string(json::ToJson(message).size()) + "B)");
    EXPECT_EQ(EntriesNamed("LogClientConnected").size(), 2u);
}

TEST_F(WebSocketServerTest, IdleClientsReceiveKeepAlivePings)
{
    // Long enough that a client busy elsewhere for a moment still answers in time.
    WebSocketServerOptions options = ShortBounds();
    options.KeepAliveInterval = 300ms;
    Start(std::nullopt, options);
    WebSocketTestClient client;
    std::atomic<int> pings{0};
    client.OnControlFrame([&pings](boost::beast::websocket::frame_type kind) {
        if (kind == boost::beast::websocket::frame_type::ping)
            ++pings;
    });
    ASSERT_EQ(client.Connect(Port()), 101);
    WaitForClients(1);
    // The client sees pings only while it reads; once two have come, a broadcast ends the read.
    std::thread later([this, &pings] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pings.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        Broadcast("scan.complete");
    });
    const auto message = client.Read();
    later.join();
    ASSERT_TRUE(message);
    EXPECT_GE(pings.load(), 2) << "no keep-alive pings within 10 s";
}

TEST_F(WebSocketServerTest, LargeMessagesLeaveAsOneFrame)
{
    Start();
    auto transport = std::make_shared<WebSocketRpcTransport>();
    WebSocketTestClient listener;
    ASSERT_EQ(listener.Connect(Port()), 101);
    WaitForClients(1);
    server_->SetRpcTransport(transport);
    WebSocketTestClient rpc;
    ASSERT_EQ(rpc.Connect(Port()), 101);
    WaitForClients(2);

    const StreamMessage message{"log.entries", boost::json::value(std::string(20000, 'x')), DateTimeOffset::UtcNow()};
    runtime::RunSync(runtime_, server_->BroadcastAsync(message));
    const std::string response = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(70000, 'y') + "\"}";
    runtime::RunSync(runtime_, transport->WriteLineAsync(response));

    const auto pushed = listener.ReadRawFrame();
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(pushed->fin);
    EXPECT_EQ(pushed->opcode, 1);
    EXPECT_FALSE(pushed->masked);
    EXPECT_EQ(pushed->payload, json::ToJson(message));
    const auto answered = rpc.ReadRawFrame();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->fin);
    EXPECT_EQ(answered->opcode, 1);
    EXPECT_EQ(answered->payload, response);
}

// With a bound of a millisecond some sends end just as it runs out; a send that has finished
// must never cost its client the connection.
TEST_F(WebSocketServerTest, SendsFinishingAsTheirBoundRunsOutKeepTheirClients)
{
    WebSocketServerOptions options = ShortBounds();
    options.SendStallTimeout = 1ms;
    Start(std::nullopt, options);
    constexpr int Clients = 20;
    constexpr int Messages = 500;
    std::vector<std::unique_ptr<WebSocketTestClient>> clients;
    for (int i = 0; i < Clients; ++i)
    {
        clients.push_back(std::make_unique<WebSocketTestClient>());
        ASSERT_EQ(clients.back()->Connect(Port()), 101);
    }
    WaitForClients(Clients);
    std::vector<int> received(Clients, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < Clients; ++i)
    {
        readers.emplace_back([&, i] {
            while (received[static_cast<std::size_t>(i)] < Messages && clients[static_cast<std::size_t>(i)]->Read())
                ++received[static_cast<std::size_t>(i)];
        });
    }
    for (int i = 0; i < Messages; ++i)
        Broadcast("io.changed", boost::json::value(i));
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(received, std::vector<int>(Clients, Messages));
}

std::string StepName(WebSocketIoStep step)
{
    switch (step)
    {
    case WebSocketIoStep::Accept: return "Accept";
    case WebSocketIoStep::ReadRequest: return "ReadRequest";
    case WebSocketIoStep::AnswerRequest: return "AnswerRequest";
    case WebSocketIoStep::Write: return "Write";
    case WebSocketIoStep::Read: return "Read";
    case WebSocketIoStep::Teardown: return "Teardown";
    }
    return "?";
}

// Fails the n-th I/O step of one kind in the server's sessions, every other one going through.
struct FailNthStep
{
    FailNthStep(WebSocketIoStep kind, int n) : kind(kind), remaining(n) {}

    boost::system::error_code operator()(WebSocketIoStep step)
    {
        if (step != kind || --remaining != 0)
            return {};
        fired = true;
        return boost::asio::error::connection_reset;
    }

    const WebSocketIoStep kind;
    std::atomic<int> remaining;
    std::atomic<bool> fired{false};
};

// Each I/O step of a session fails once in turn, as Beast's own tests do with their streams: the
// session ends, the stop that follows finishes in time (nothing is left suspended), and nothing
// leaks (LeakSanitizer watches the process).
TEST_F(WebSocketServerTest, EverySessionEndsCleanlyWhicheverIoStepFails)
{
    const WebSocketIoStep kinds[] = {WebSocketIoStep::Accept, WebSocketIoStep::ReadRequest,
                                     WebSocketIoStep::AnswerRequest, WebSocketIoStep::Write,
                                     WebSocketIoStep::Read, WebSocketIoStep::Teardown};
    for (const WebSocketIoStep kind : kinds)
    {
        // The steps of a kind are counted in each run anew; the first run with fewer of them than
        // the one to fail has failed every one.
        for (int n = 1;; ++n)
        {
            SCOPED_TRACE(StepName(kind) + " " + std::to_string(n) + " fails");
            auto fault = std::make_shared<FailNthStep>(kind, n);
            WebSocketServerOptions options = ShortBounds();
            options.IoFault = [fault](WebSocketIoStep step) { return (*fault)(step); };
            sink_->Clear();
            Start(std::nullopt, options);

            // A request that is refused, then a client that is pushed to, writes and is closed.
            WebSocketTestClient::PlainGet(Port());
            WebSocketTestClient client;
            if (client.Connect(Port()) == 101)
            {
                const auto registered = std::chrono::steady_clock::now() + 2s;
                while (EntriesNamed("LogClientConnected").empty() && std::chrono::steady_clock::now() < registered)
                    std::this_thread::sleep_for(5ms);
                if (!EntriesNamed("LogClientConnected").empty())
                {
                    Broadcast("io.changed", boost::json::value(n));
                    client.Read();
                }
                client.SendText("hello");
            }

            std::promise<void> stopped;
            boost::asio::co_spawn(runtime_.Executor(), server_->StopAsync(),
                                  [&stopped](std::exception_ptr) { stopped.set_value(); });
            client.Read(); // answers the server's close, if the connection still stands
            ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready) << "the stop did not finish";
            server_.reset();

            if (!fault->fired)
            {
                EXPECT_GT(n, 1) << "the session has no such step";
                break;
            }
        }
    }
}

TEST_F(WebSocketServerTest, BroadcastWithoutClientsLogsZero)
{
    Start();
    Broadcast("log.entries", boost::json::array{});
    const auto logged = EntriesNamed("LogBroadcast");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].Message.find("(0 clients, "), std::string::npos);
}

TEST_F(WebSocketServerTest, ClientThatStopsReadingIsDroppedAndOthersStillReceive)
{
    // A bound that a reader on a busy machine never needs, so only the stalled client goes.
    WebSocketServerOptions options = ShortBounds();
    options.SendStallTimeout = 2s;
    Start(std::nullopt, options);
    WebSocketTestClient stalled;
    stalled.ShrinkReceiveBuffer();
    ASSERT_EQ(stalled.Connect(Port()), 101);
    WebSocketTestClient reader;
    ASSERT_EQ(reader.Connect(Port()), 101);
    WaitForClients(2);

    constexpr int Count = 64;
    std::vector<std::string> received;
    std::thread readerThread(
        [&]
        {
            for (int i = 0; i < Count; ++i)
            {
                auto message = reader.Read();
                if (!message)
                    break;
                received.push_back(std::move(*message));
            }
        });
    // Far more than the socket buffers of a client that reads nothing can hold.
    const boost::json::value bulk(std::string(256 * 1024, 'x'));
    for (int i = 0; i < Count; ++i)
        Broadcast("log.entries", bulk);
    readerThread.join();
    EXPECT_EQ(received.size(), static_cast<std::size_t>(Count));

    Broadcast("scan.complete");
    const auto logged = EntriesNamed("LogBroadcast");
    EXPECT_NE(logged.back().Message.find("(1 clients, "), std::string::npos);
}

// Posts are not waited for: each client's queue keeps their order, and a client that stops
// reading is dropped with what was queued for it while the others get everything.
TEST_F(WebSocketServerTest, PostedMessagesArriveInOrderAndAStalledClientIsDroppedWithItsQueue)
{
    WebSocketServerOptions options = ShortBounds();
    // Long enough that the reader, starved on a loaded machine, is not taken for a stalled one.
    options.SendStallTimeout = 5s;
    Start(std::nullopt, options);
    WebSocketTestClient stalled;
    stalled.ShrinkReceiveBuffer();
    ASSERT_EQ(stalled.Connect(Port()), 101);
    WebSocketTestClient reader;
    ASSERT_EQ(reader.Connect(Port()), 101);
    WaitForClients(2);

    constexpr int Count = 64;
    const std::string bulk(256 * 1024, 'x');
    for (int i = 0; i < Count; ++i)
    {
        server_->Post("log.entries", FormatStreamMessage(
                                         "log.entries",
                                         [&](json::JsonWriter& writer)
                                         {
                                             writer.StartArray();
                                             writer.Int(i);
                                             writer.String(bulk);
                                             writer.EndArray();
                                         },
                                         DateTimeOffset::UtcNow()));
    }
    for (int i = 0; i < Count; ++i)
    {
        const auto message = reader.Read();
        ASSERT_TRUE(message) << i;
        EXPECT_TRUE(message->starts_with(R"({"type":"log.entries","payload":[)" + std::to_string(i) + ","))
            << "message " << i << " out of order";
    }

    // The stalled client goes once its send has waited out the bound.
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!dropped && std::chrono::steady_clock::now() < deadline)
    {
        server_->Post("scan.complete", FormatStreamMessage(
                                           "scan.complete", [](json::JsonWriter& writer) { writer.Null(); },
                                           DateTimeOffset::UtcNow()));
        ASSERT_TRUE(reader.Read());
        dropped = EntriesNamed("LogBroadcast").back().Message.find("(1 clients, ") != std::string::npos;
        if (!dropped)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(dropped) << "the client that reads nothing was never dropped";
}

// Messages far larger than a slow reader's socket takes at once leave in parts over several
// rounds, Beast's pongs to the client's pings going out between them: each arrives whole, in the
// order it was sent.
TEST_F(WebSocketServerTest, BroadcastsLargerThanTheSocketTakesArriveWholeAndInOrder)
{
    WebSocketServerOptions options = ShortBounds();
    options.SendStallTimeout = 5s; // a slow reader on a busy machine is not a stalled one
    Start(std::nullopt, options);
    WebSocketTestClient client;
    client.ShrinkReceiveBuffer();
    std::atomic<int> pongs{0};
    client.OnControlFrame([&pongs](boost::beast::websocket::frame_type kind) {
        if (kind == boost::beast::websocket::frame_type::pong)
            ++pongs;
    });
    ASSERT_EQ(client.Connect(Port()), 101);
    WaitForClients(1);

    constexpr int Count = 12;
    const auto payload = [](int i) {
        // Together more than the server's socket buffer grows to, so some rounds go out in parts.
        return std::string(i % 3 == 2 ? 10 : 1024 * 1024 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
    };
    // All queued before the client reads a byte: the strand runs each broadcast up to its wait,
    // in the order they were started.
    auto strand = boost::asio::make_strand(runtime_.Executor());
    std::vector<std::future<void>> sent;
    for (int i = 0; i < Count; ++i)
    {
        sent.push_back(boost::asio::co_spawn(
            strand, server_->BroadcastAsync(StreamMessage::Now("log.entries", boost::json::value(payload(i)))),
            boost::asio::use_future));
    }
    for (int i = 0; i < Count; ++i)
    {
        const auto message = client.Read();
        ASSERT_TRUE(message) << "message " << i << " did not come";
        // Compared whole, not printed: a failure would print a megabyte.
        EXPECT_TRUE(json::Parse(*message).at("payload") == boost::json::value(payload(i)))
            << "message " << i << " arrived altered (" << message->size() << " bytes)";
        client.WriteRaw(WebSocketTestClient::MaskedFrame(0x9, "ping " + std::to_string(i)));
    }
    for (auto& broadcast : sent)
        ASSERT_EQ(broadcast.wait_for(10s), std::future_status::ready) << "a broadcast never finished";

    // The last pongs may follow the last message; each probe gives the client a read to see them.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pongs.load() < Count && std::chrono::steady_clock::now() < deadline)
    {
        Broadcast("scan.complete");
        ASSERT_TRUE(client.Read()) << "the client lost its connection";
    }
    EXPECT_EQ(pongs.load(), Count);
    EXPECT_NE(EntriesNamed("LogBroadcast").back().Message.find("(1 clients, "), std::string::npos);
}

TEST_F(WebSocketServerTest, VanishedClientIsRemovedAndTheOtherStillReceives)
{
    Start();
    WebSocketTestClient gone;
    WebSocketTestClient stays;
    ASSERT_EQ(gone.Connect(Port()), 101);
    ASSERT_EQ(stays.Connect(Port()), 101);
    WaitForClients(2);
    gone.Abort();
    // The server learns of the vanished peer from a failed read or send, which may take a
    // broadcast or two; the other client gets every message meanwhile.
    bool removed = false;
    for (int i = 0; i < 50 && !removed; ++i)
    {
        Broadcast("device.removed");
        ASSERT_TRUE(stays.Read());
        removed = EntriesNamed("LogBroadcast").back().Message.find("(1 clients, ") != std::string::npos;
        if (!removed)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(removed);
}

TEST_F(WebSocketServerTest, StopClosesEveryClientAndDoesNotWaitForoneThatNeverAnswers)
{
    Start();
    WebSocketTestClient polite;
    WebSocketTestClient deaf; // never reads, so never answers the close
    ASSERT_EQ(polite.Connect(Port()), 101);
    ASSERT_EQ(deaf.Connect(Port()), 101);
    WaitForClients(2);

    std::thread closer([&] { EXPECT_FALSE(polite.Read()); });
    runtime::RunSync(runtime_, server_->StopAsync());
    closer.join();
    EXPECT_EQ(polite.CloseCode(), 1000);
    EXPECT_EQ(polite.CloseReason(), "Server shutting down");

    server_->Dispose(); // quiet after the stop
    WebSocketTestClient late;
    EXPECT_EQ(late.Connect(Port()), 0);
}

// The stop comes after the client's handshake has been taken and before its answer is out: the
// client gets its 101 and is still owed the closing handshake, like every registered client.
TEST_F(WebSocketServerTest, StopWhileAHandshakeIsAnsweredStillClosesThatClientInOrder)
{
    std::promise<void> answering;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    WebSocketServerOptions options = ShortBounds();
    options.IoFault = [&](WebSocketIoStep step) {
        // The first write is the handshake's answer; it waits on the client's strand.
        if (step == WebSocketIoStep::Write && first.exchange(false))
        {
            answering.set_value();
            EXPECT_EQ(released.wait_for(5s), std::future_status::ready) << "the test never let the answer go";
        }
        return boost::system::error_code{};
    };
    Start(std::nullopt, options);

    WebSocketTestClient client;
    auto connected = std::async(std::launch::async, [&] { return client.Connect(Port()); });
    ASSERT_EQ(answering.get_future().wait_for(5s), std::future_status::ready) << "no handshake answer within 5 s";
    auto stopped = std::async(std::launch::async, [&] { runtime::RunSync(runtime_, server_->StopAsync()); });

    // The stop has taken the server's clients once the listener is closed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool listening = true;
    while (listening && std::chrono::steady_clock::now() < deadline)
    {
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket probe(context);
        boost::system::error_code error;
        probe.connect({boost::asio::ip::address_v4::loopback(), Port()}, error);
        listening = !error;
        if (listening)
            std::this_thread::sleep_for(5ms);
    }
    release.set_value();
    ASSERT_FALSE(listening) << "the listener was still open 5 s into the stop";

    ASSERT_EQ(connected.wait_for(5s), std::future_status::ready) << "the handshake did not end within 5 s";
    ASSERT_EQ(connected.get(), 101);
    EXPECT_FALSE(client.Read());
    EXPECT_EQ(client.CloseCode(), 1000);
    EXPECT_EQ(client.CloseReason(), "Server shutting down");
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "the stop did not end within 5 s";
}

TEST_F(WebSocketServerTest, PortInUseFailsTheStart)
{
    Start();
    WebSocketServer second(runtime_.Executor(), std::nullopt);
    EXPECT_THROW(runtime::RunSync(runtime_, second.StartAsync(server_->Port())), boost::system::system_error);
}

TEST_F(WebSocketServerTest, FirstClientAfterTheTransportCarriesJsonRpcOthersGetPushes)
{
    Start();
    WebSocketTestClient early; // accepted before the transport was set: a listening client
    ASSERT_EQ(early.Connect(Port()), 101);
    WaitForClients(1);

    auto transport = std::make_shared<WebSocketRpcTransport>();
    server_->SetRpcTransport(transport);
    WebSocketTestClient rpc;
    WebSocketTestClient listener;
    ASSERT_EQ(rpc.Connect(Port()), 101);
    ASSERT_EQ(listener.Connect(Port()), 101);
    WaitForClients(3);
    listener.SendText("not a request");

    const std::string large = R"({"jsonrpc":"2.0","id":1,"method":"x","params":")" + std::string(20000, 'a') +
                              "\u00e9\"}"; // the two bytes of é fall across a receive boundary somewhere
    rpc.SendText(large);
    rpc.SendBinary("ignored");
    rpc.SendTextInFrames("{\"id\":2,\n\"method\":\"y\"}", 5);

    const auto read = [&] { return runtime::RunSync(runtime_, transport->ReadLineAsync({})); };
    EXPECT_TRUE(read() == large);
    EXPECT_EQ(read(), "{\"id\":2,\n\"method\":\"y\"}");

    runtime::RunSync(runtime_, transport->WriteLineAsync(R"({"jsonrpc":"2.0","id":1,"result":null})"));
    EXPECT_EQ(rpc.Read(), R"({"jsonrpc":"2.0","id":1,"result":null})");

    Broadcast("stuck.detected");
    EXPECT_EQ(json::Parse(*listener.Read()).at("type"), "stuck.detected");
    EXPECT_EQ(json::Parse(*early.Read()).at("type"), "stuck.detected");
    EXPECT_NE(EntriesNamed("LogBroadcast").back().Message.find("(2 clients, "), std::string::npos);

    // Closing ends the input after what was sent before the close.
    rpc.SendText("last");
    rpc.Close();
    EXPECT_EQ(read(), "last");
    EXPECT_EQ(read(), std::nullopt);
    // Writes to a channel that is gone are dropped without failing.
    runtime::RunSync(runtime_, transport->WriteLineAsync("{}"));
}

// The transport checks its client from the dispatcher's thread while the client's own strand
// reads and closes it (ThreadSanitizer watches this one).
TEST_F(WebSocketServerTest, RpcWritesWhileTheClientClosesRaceNothing)
{
    Start();
    auto transport = std::make_shared<WebSocketRpcTransport>();
    server_->SetRpcTransport(transport);
    WebSocketTestClient rpc;
    ASSERT_EQ(rpc.Connect(Port()), 101);
    WaitForClients(1);
    std::atomic<bool> closed{false};
    std::thread writer([&] {
        while (!closed.load())
        {
            try
            {
                runtime::RunSync(runtime_, transport->WriteLineAsync(R"({"jsonrpc":"2.0","id":1,"result":null})"));
            }
            catch (const std::exception&)
            {
                // A write the closing client no longer takes may fail; the race is what is watched.
            }
        }
    });
    rpc.Close();
    closed = true;
    writer.join();
    EXPECT_EQ(runtime::RunSync(runtime_, transport->ReadLineAsync({})), std::nullopt);
}

TEST(WebSocketRpcTransportAlone, WritesAreDroppedAndReadsWaitUntilAClientComes)
{
    runtime::IoRuntime io(1);
    io.Start();
    WebSocketRpcTransport transport;
    runtime::RunSync(io, transport.WriteLineAsync("{}"));
    runtime::CancellationSource cancel;
    cancel.Cancel();
    EXPECT_THROW(runtime::RunSync(io, transport.ReadLineAsync(cancel.Token())), runtime::OperationCanceledError);
    io.Stop();
    io.Join();
}

} // namespace
} // namespace orvik::service
