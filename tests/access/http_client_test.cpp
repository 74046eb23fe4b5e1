#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "access/network/HttpResponse.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"

#include "LoopbackHttpServer.h"

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

using namespace std::chrono_literals;
using runtime::CancellationSource;
using runtime::CancellationToken;
using test::HttpExchange;
using test::LoopbackHttpServer;
using test::ReplyKind;
using test::ScriptedReply;

constexpr std::size_t TestBodyLimit = 1024 * 1024;

// About the size of a device's information page.
std::string DevicePage()
{
    std::string page = "<?xml version=\"1.0\"?><devinfo>";
    for (int i = 0; i < 60; ++i)
        page += "<line" + std::to_string(i) + ">value " + std::to_string(i) + "</line" + std::to_string(i) + ">";
    return page + "</devinfo>";
}

HttpClientOptions WithLifetime(std::chrono::seconds lifetime)
{
    auto options = HttpClientOptions::Shared();
    options.PooledConnectionLifetime = lifetime;
    return options;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t ClosedPort()
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(
        context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

bool IsExactlyCallerCancellation(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const runtime::TimeoutError&)
    {
        return false;
    }
    catch (const runtime::OperationCanceledError&)
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}

class HttpClientTest : public ::testing::Test
{
protected:
    HttpClientTest() { runtime_.Start(); }

    ~HttpClientTest() override
    {
        client_.reset();
        runtime_.Stop();
        runtime_.Join();
    }

    HttpClient& Client(HttpClientOptions options = HttpClientOptions::Shared())
    {
        client_ = std::make_unique<HttpClient>(std::move(options));
        return *client_;
    }

    HttpResponse Get(HttpClient& client, std::string url, std::chrono::milliseconds timeout = 10s,
                     CancellationToken token = {}, std::size_t limit = TestBodyLimit)
    {
        return runtime::RunSync(runtime_, client.GetAsync(std::move(url), timeout, std::move(token), limit));
    }

    std::future<HttpResponse> StartGet(HttpClient& client, std::string url, std::chrono::milliseconds timeout,
                                       CancellationToken token, std::size_t limit = TestBodyLimit)
    {
        return boost::asio::co_spawn(runtime_.Executor(),
                                     client.GetAsync(std::move(url), timeout, std::move(token), limit),
                                     boost::asio::use_future);
    }

    // The exception the request ended with; fails the test when it ended otherwise or too late.
    static std::exception_ptr FailureOf(std::future<HttpResponse>& pending)
    {
        if (pending.wait_for(10s) != std::future_status::ready)
        {
            ADD_FAILURE() << "the request did not end within 10 s";
            return nullptr;
        }
        try
        {
            pending.get();
            ADD_FAILURE() << "the request succeeded";
        }
        catch (...)
        {
            return std::current_exception();
        }
        return nullptr;
    }

    runtime::IoRuntime runtime_{2};
    std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, ANotFoundPageComesBackAsAResponseNotAnError)
{
    LoopbackHttpServer server([](const HttpExchange&) {
        ScriptedReply reply = ScriptedReply::Ok("no such page");
        reply.Status = 404;
        reply.Reason = "Not Found";
        return reply;
    });
    const auto response = Get(Client(), server.Url("/missing.xml"));
    EXPECT_EQ(response.StatusCode, 404);
    EXPECT_EQ(response.ReasonPhrase, "Not Found");
    EXPECT_EQ(response.Body, "no such page");
    EXPECT_EQ(response.FindHeader("content-LENGTH"), "12");
}

TEST_F(HttpClientTest, EveryRequestCarriesTheUserAgentAndNoOtherHeaderOfTheClients)
{
    LoopbackHttpServer server([](const HttpExchange& exchange) {
        return exchange.Target == "/old" ? ScriptedReply::Redirect("/new") : ScriptedReply::Ok("page");
    });
    auto& client = Client();
    EXPECT_EQ(Get(client, server.Url("/old")).Body, "page");
    EXPECT_EQ(Get(client, server.Url("/other")).Body, "page");

    const auto exchanges = server.Exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    for (const auto& exchange : exchanges)
    {
        std::vector<std::string> names;
        for (const auto& field : exchange.Fields)
            names.push_back(field.first);
        EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "User-Agent")) << exchange.Target;
        EXPECT_EQ(exchange.Field("User-Agent"), "QuorvexOrvik/1.0") << exchange.Target;
    }
}

TEST_F(HttpClientTest, AStalledBodyEndsInATimeOutThatIsNotTheCallersCancellation)
{
    LoopbackHttpServer server([](const HttpExchange&) {
        ScriptedReply reply = ScriptedReply::Ok(std::string(1000, 'b'));
        reply.Kind = ReplyKind::StallBody;
        return reply;
    });
    CancellationSource caller;
    EXPECT_THROW(Get(Client(), server.Url("/slow.xml"), 300ms, caller.Token()), runtime::TimeoutError);
    EXPECT_FALSE(caller.IsCancellationRequested());
    EXPECT_TRUE(server.WaitUntil([&] { return server.AbandonedByClient() == 1; }))
        << "the timed-out transfer still holds its connection";
}

TEST_F(HttpClientTest, TheCallersCancellationAbortsTheTransferAndIsReportedAsSuch)
{
    LoopbackHttpServer server([](const HttpExchange&) {
        ScriptedReply reply = ScriptedReply::Ok(std::string(1000, 'b'));
        reply.Kind = ReplyKind::StallBody;
        return reply;
    });
    CancellationSource caller;
    auto pending = StartGet(Client(), server.Url("/slow.xml"), 30s, caller.Token());
    ASSERT_TRUE(server.WaitUntil([&] { return server.StalledNow() == 1; })) << "the request never arrived";
    caller.Cancel();
    EXPECT_TRUE(IsExactlyCallerCancellation(FailureOf(pending)));
    EXPECT_TRUE(server.WaitUntil([&] { return server.AbandonedByClient() == 1; }))
        << "the cancelled transfer still holds its connection";
}

// The process closes its shared client before its executors go: whatever still runs ends then,
// and nothing completes afterwards.
TEST_F(HttpClientTest, ClosingTheClientEndsARunningRequestAndEveryLaterOneAsCancelled)
{
    LoopbackHttpServer server([](const HttpExchange&) {
        ScriptedReply reply = ScriptedReply::Ok(std::string(1000, 'b'));
        reply.Kind = ReplyKind::StallBody;
        return reply;
    });
    HttpClient& client = Client();
    auto running = StartGet(client, server.Url("/slow.xml"), 30s, {});
    ASSERT_TRUE(server.WaitUntil([&] { return server.StalledNow() == 1; })) << "the request never arrived";
    client.Close();
    EXPECT_TRUE(IsExactlyCallerCancellation(FailureOf(running)));
    auto later = StartGet(client, server.Url("/slow.xml"), 30s, {});
    EXPECT_TRUE(IsExactlyCallerCancellation(FailureOf(later)));
    EXPECT_TRUE(server.WaitUntil([&] { return server.AbandonedByClient() == 1; }))
        << "the closed client still holds its connection";
    EXPECT_EQ(server.Exchanges().size(), 1u);
}

TEST_F(HttpClientTest, AnAlreadyCancelledTokenFailsWithTheCallersCancellationAndSendsNothing)
{
    LoopbackHttpServer server([](const HttpExchange&) { return ScriptedReply::Ok("page"); });
    CancellationSource caller;
    caller.Cancel();
    auto pending = StartGet(Client(), server.Url("/page"), 5s, caller.Token());
    EXPECT_TRUE(IsExactlyCallerCancellation(FailureOf(pending)));
    EXPECT_TRUE(server.Exchanges().empty());
}

TEST_F(HttpClientTest, AThousandSequentialGetsToOneDeviceUseOneConnection)
{
    const std::string page = DevicePage();
    LoopbackHttpServer server([&](const HttpExchange&) { return ScriptedReply::Ok(page); });
    auto& client = Client();
    for (int i = 0; i < 1000; ++i)
    {
        const auto response = Get(client, server.Url("/devinfo.xml?n=" + std::to_string(i)));
        ASSERT_EQ(response.StatusCode, 200);
        ASSERT_EQ(response.Body.size(), page.size());
    }
    EXPECT_EQ(server.Connections(), 1u);
}

TEST_F(HttpClientTest, APooledConnectionIsReplacedOnceItsLifetimeHasPassed)
{
    LoopbackHttpServer server([](const HttpExchange&) { return ScriptedReply::Ok("page"); });
    auto& client = Client(WithLifetime(1s));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (server.Connections() < 2 && std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(Get(client, server.Url("/devinfo.xml")).StatusCode, 200);
    ASSERT_EQ(server.Connections(), 2u) << "the first connection was still in use after 15 s";
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Get(client, server.Url("/devinfo.xml")).StatusCode, 200);

    const auto accepted = server.AcceptTimes();
    EXPECT_GE(accepted[1] - accepted[0], 1s);
    const auto exchanges = server.Exchanges();
    ASSERT_GT(exchanges.size(), 7u);
    std::size_t onFirst = 0;
    while (onFirst < exchanges.size() && exchanges[onFirst].Connection == 1)
        ++onFirst;
    EXPECT_GT(onFirst, 1u) << "the first connection was not reused within its lifetime";
    for (std::size_t i = onFirst; i < exchanges.size(); ++i)
        EXPECT_EQ(exchanges[i].Connection, 2u) << "request " << i;
}

TEST_F(HttpClientTest, ARequestSucceedsAfterTheServerClosedAnIdlePooledConnection)
{
    std::atomic<int> served{0};
    LoopbackHttpServer server([&](const HttpExchange&) {
        ScriptedReply reply = ScriptedReply::Ok("page");
        if (served++ == 0)
            reply.Kind = ReplyKind::CloseAfterReply;
        return reply;
    });
    auto& client = Client();
    EXPECT_EQ(Get(client, server.Url("/a")).Body, "page");
    ASSERT_TRUE(server.WaitUntil([&] { return server.ClosedByServer() == 1; }));
    EXPECT_EQ(Get(client, server.Url("/b")).Body, "page");
    EXPECT_EQ(server.Connections(), 2u);
}

TEST_F(HttpClientTest, CookiesThatAServerSetsAreSentBackToIt)
{
    LoopbackHttpServer server([](const HttpExchange& exchange) {
        ScriptedReply reply = ScriptedReply::Ok("page");
        if (exchange.Target == "/login")
            reply.Fields.emplace_back("Set-Cookie", "sid=42; Path=/");
        return reply;
    });
    auto& client = Client();
    Get(client, server.Url("/login"));
    Get(client, server.Url("/devinfo.xml"));
    const auto exchanges = server.Exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].Field("Cookie"), std::nullopt);
    EXPECT_EQ(exchanges[1].Field("Cookie"), "sid=42");
}

TEST_F(HttpClientTest, RedirectsAreFollowedAtMostFiftyInARow)
{
    LoopbackHttpServer server([](const HttpExchange& exchange) {
        const int hop = std::stoi(exchange.Target.substr(5));
        if (exchange.Target.starts_with("/end/") || hop >= 100)
            return ScriptedReply::Ok("arrived after " + std::to_string(hop));
        return ScriptedReply::Redirect((hop == 2 ? "/end/" : "/hop/") + std::to_string(hop + 1), 301,
                                       "Moved Permanently");
    });
    auto& client = Client();
    EXPECT_EQ(Get(client, server.Url("/hop/0")).Body, "arrived after 3");

    const auto endless = Get(client, server.Url("/hop/10"));
    EXPECT_EQ(endless.StatusCode, 301);
    EXPECT_EQ(endless.FindHeader("Location"), "/hop/61");
    EXPECT_EQ(server.Exchanges().size(), 4u + 51u);
}

// A stranger's page may send the client on only within its own address; anywhere else the
// redirect itself is the answer and the other host hears nothing.
struct ScopeCase
{
    const char* name;
    RedirectScope scope;
    // Where /start redirects, with PORT for the first server's port and OTHER for the second's.
    std::string location;
    int status;
    std::size_t otherRequests;
};

class RedirectScopeTest : public HttpClientTest, public ::testing::WithParamInterface<ScopeCase>
{
};

TEST_P(RedirectScopeTest, SameAddressFollowsOnlyToTheOriginalHost)
{
    const ScopeCase& given = GetParam();
    const boost::asio::ip::tcp::endpoint elsewhere(boost::asio::ip::make_address("127.0.0.2"), 0);
    LoopbackHttpServer other([](const HttpExchange&) { return ScriptedReply::Ok("other"); }, nullptr, elsewhere);
    LoopbackHttpServer second([](const HttpExchange&) { return ScriptedReply::Ok("second port"); });
    std::string location = given.location;
    if (const auto at = location.find("PORT"); at != std::string::npos)
        location.replace(at, 4, std::to_string(second.Port()));
    if (const auto at = location.find("OTHER"); at != std::string::npos)
        location.replace(at, 5, std::to_string(other.Port()));
    LoopbackHttpServer server([&](const HttpExchange& exchange)
                              { return exchange.Target == "/start" ? ScriptedReply::Redirect(location) : ScriptedReply::Ok("same"); });

    auto& client = Client();
    const HttpResponse response = runtime::RunSync(
        runtime_, client.GetAsync(server.Url("/start"), 10s, {}, TestBodyLimit, given.scope));
    EXPECT_EQ(response.StatusCode, given.status);
    EXPECT_EQ(other.Exchanges().size(), given.otherRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, RedirectScopeTest,
    ::testing::Values(
        ScopeCase{"SameAddressAnotherPathIsFollowed", RedirectScope::SameAddress, "/next", 200, 0},
        ScopeCase{"SameAddressAnotherPortIsFollowed", RedirectScope::SameAddress, "http://127.0.0.1:PORT/", 200, 0},
        ScopeCase{"AnotherAddressComesBackAsTheRedirect", RedirectScope::SameAddress, "http://127.0.0.2:OTHER/", 302,
                  0},
        ScopeCase{"ANameForTheAddressComesBackAsTheRedirect", RedirectScope::SameAddress, "http://localhost:PORT/",
                  302, 0},
        // The HTTP library reads a number as the address it spells before the hosts are compared.
        ScopeCase{"TheSameAddressSpeltAsANumberIsFollowed", RedirectScope::SameAddress, "http://2130706433:PORT/", 200,
                  0},
        ScopeCase{"AnotherAddressSpeltAsANumberComesBackAsTheRedirect", RedirectScope::SameAddress,
                  "http://2130706434:OTHER/", 302, 0},
        ScopeCase{"AnyHostFollowsToAnotherAddress", RedirectScope::AnyHost, "http://127.0.0.2:OTHER/", 200, 1}),
    [](const ::testing::TestParamInfo<ScopeCase>& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, AConnectionRefusedIsARequestError)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/devinfo.xml";
    EXPECT_THROW(Get(Client(), url), HttpRequestError);
}

struct ArgumentCase
{
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
};

void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpClientArgumentTest : public HttpClientTest, public ::testing::WithParamInterface<ArgumentCase>
{
};

TEST_P(HttpClientArgumentTest, IsRefusedAsAnArgumentError)
{
    EXPECT_THROW(Get(Client(), GetParam().url, GetParam().timeout), runtime::ArgumentError);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpClientArgumentTest,
    ::testing::Values(ArgumentCase{"RelativeUrl", "/devinfo.xml", 1s},
                      ArgumentCase{"OtherScheme", "ftp://127.0.0.1/devinfo.xml", 1s},
                      ArgumentCase{"NoHost", "http:///devinfo.xml", 1s}, ArgumentCase{"NotAUrl", "not a url", 1s},
                      ArgumentCase{"TimeOutBelowMinusOne", "http://127.0.0.1:1/", -2ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, MinusOneMillisecondMeansNoTimeOutOfTheCallers)
{
    LoopbackHttpServer server([](const HttpExchange&) { return ScriptedReply::Ok("page"); });
    EXPECT_EQ(Get(Client(), server.Url("/page"), -1ms).Body, "page");
}

struct BodyLimitCase
{
    const char* name;
    ReplyKind kind;
    std::size_t bodySize;
    std::size_t limit;
    bool fits;
};

void PrintTo(const BodyLimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpBodyLimitTest : public HttpClientTest, public ::testing::WithParamInterface<BodyLimitCase>
{
};

TEST_P(HttpBodyLimitTest, BoundsWhatIsRead)
{
    const auto& param = GetParam();
    LoopbackHttpServer server([&](const HttpExchange&) {
        ScriptedReply reply = ScriptedReply::Ok(std::string(param.bodySize, 'x'));
        reply.Kind = param.kind;
        return reply;
    });
    auto& client = Client();
    if (param.fits)
    {
        EXPECT_EQ(Get(client, server.Url("/page"), 10s, {}, param.limit).Body.size(), param.bodySize);
        return;
    }
    EXPECT_THROW(Get(client, server.Url("/page"), 10s, {}, param.limit), ResponseBodyTooLargeError);
    if (param.kind == ReplyKind::EndlessBody)
    {
        EXPECT_TRUE(server.WaitUntil([&] { return server.AbandonedByClient() == 1; }))
            << "the client kept reading an endless body";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpBodyLimitTest,
    ::testing::Values(BodyLimitCase{"ExactlyAtTheLimit", ReplyKind::Complete, 64 * 1024, 64 * 1024, true},
                      BodyLimitCase{"AnnouncedPastTheLimit", ReplyKind::Complete, 64 * 1024 + 1, 64 * 1024, false},
                      BodyLimitCase{"EndlessChunked", ReplyKind::EndlessBody, 0, 1024 * 1024, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, TheRangeScanClientIsTheSameCodeWithShorterBounds)
{
    LoopbackHttpServer server([](const HttpExchange&) {
        ScriptedReply reply = ScriptedReply::Ok(std::string(1000, 'b'));
        reply.Kind = ReplyKind::StallBody;
        return reply;
    });
    auto shortened = HttpClientOptions::RangeScan();
    shortened.RequestTimeout = 300ms;
    // The client's own bound applies although the caller allows more.
    EXPECT_THROW(Get(Client(shortened), server.Url("/"), 30s), runtime::TimeoutError);
}

struct TruncateCase
{
    const char* name;
    ReplyKind kind;
    std::size_t bodySize;
    // What the response holds: the body's first bytes up to the limit.
    std::size_t kept;
    // The Content-Length sent, when it overstates the body.
    std::optional<std::uint64_t> announced = std::nullopt;
};

void PrintTo(const TruncateCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpTruncatedBodyTest : public HttpClientTest, public ::testing::WithParamInterface<TruncateCase>
{
};

// A page read only for its start: the start arrives whatever the rest does, and in time.
TEST_P(HttpTruncatedBodyTest, HoldsTheBodysFirstBytesAndStopsReading)
{
    constexpr std::size_t limit = 4096;
    const auto& param = GetParam();
    std::string body;
    for (std::size_t i = 0; i < param.bodySize; ++i)
        body.push_back(static_cast<char>('a' + i % 26));
    LoopbackHttpServer server([&](const HttpExchange&) {
        ScriptedReply reply = ScriptedReply::Ok(body);
        reply.Kind = param.kind;
        reply.AnnouncedLength = param.announced;
        reply.Fields.emplace_back("Server", "kept");
        return reply;
    });
    auto& client = Client();
    // A client that waited for the rest of a stalled or endless body would end by this time-out.
    const HttpResponse response = runtime::RunSync(
        runtime_, client.GetAsync(server.Url("/"), 30s, {}, limit, RedirectScope::AnyHost, BodyOverflow::Truncate));
    EXPECT_EQ(response.StatusCode, 200);
    EXPECT_EQ(response.FindHeader("Server"), "kept");
    ASSERT_EQ(response.Body.size(), param.kept);
    if (param.kind != ReplyKind::EndlessBody)
    {
        EXPECT_EQ(response.Body, body.substr(0, param.kept));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpTruncatedBodyTest,
    ::testing::Values(TruncateCase{"ShorterThanTheLimit", ReplyKind::Complete, 100, 100},
                      TruncateCase{"ExactlyTheLimit", ReplyKind::Complete, 4096, 4096},
                      TruncateCase{"AnnouncedPastTheLimit", ReplyKind::Complete, 1024 * 1024, 4096},
                      TruncateCase{"StallingPastTheLimit", ReplyKind::StallBody, 20000, 4096},
                      // The body is sized from the announced length, never past the limit.
                      TruncateCase{"AnnouncedAsAPetabyte", ReplyKind::StallBody, 20000, 4096, 1ull << 50},
                      TruncateCase{"EndlessChunked", ReplyKind::EndlessBody, 0, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, TheRangeScanClientKeepsNoCookiesAndIgnoresTheProxyVariables)
{
    LoopbackHttpServer proxy([](const HttpExchange&) { return ScriptedReply::Ok("via proxy"); });
    LoopbackHttpServer server([](const HttpExchange& exchange) {
        ScriptedReply reply = ScriptedReply::Ok("direct");
        if (exchange.Target == "/login")
            reply.Fields.emplace_back("Set-Cookie", "sid=42; Path=/");
        return reply;
    });
    const std::string proxyUrl = proxy.Url("");
    ::setenv("http_proxy", proxyUrl.c_str(), 1);
    ::setenv("no_proxy", "", 1);
    auto& client = Client(HttpClientOptions::RangeScan());
    const std::string first = Get(client, server.Url("/login")).Body;
    const std::string second = Get(client, server.Url("/page")).Body;
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    EXPECT_EQ(first, "direct");
    EXPECT_EQ(second, "direct");
    EXPECT_TRUE(proxy.Exchanges().empty());
    const auto exchanges = server.Exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[1].Field("Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, TheProviderSendsThroughTheProcessWideClient)
{
    LoopbackHttpServer server([](const HttpExchange&) { return ScriptedReply::Ok("page"); });
    DefaultNetworkProvider provider;
    const auto response =
        runtime::RunSync(runtime_, provider.GetAsync(server.Url("/page"), 5s, {}, TestBodyLimit));
    EXPECT_EQ(response.Body, "page");
    EXPECT_EQ(server.Exchanges().at(0).Field("User-Agent"), "QuorvexOrvik/1.0");
}

} // namespace
} // namespace orvik::access
