// The one translation unit of this test program that compiles Asio's TLS support (the library
// itself has no TLS server, only the tests do).
#include <boost/asio/ssl/impl/src.hpp>

#include "access/network/HttpClient.h"
#include "service/runtime/IoRuntime.h"
#include "support/TempDir.h"

#include "LoopbackHttpServer.h"
#include "TestCertificate.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

using namespace std::chrono_literals;
using test::HttpExchange;
using test::LoopbackHttpServer;
using test::ScriptedReply;

constexpr std::size_t HttpsBodyLimit = 1024 * 1024;

// A plain server and a TLS server that redirect to each other.
class HttpsClientTest : public ::testing::Test
{
protected:
    HttpsClientTest()
    {
        certificate_.WritePem(trustedFile_);
        runtime_.Start();
    }

    ~HttpsClientTest() override
    {
        client_.reset();
        runtime_.Stop();
        runtime_.Join();
    }

    HttpClient& Client(bool trustTestPeer = true)
    {
        auto options = HttpClientOptions::Shared();
        if (trustTestPeer)
            options.TrustedCertificatesFile = trustedFile_.string();
        client_ = std::make_unique<HttpClient>(options);
        return *client_;
    }

    HttpResponse Get(HttpClient& client, const std::string& url)
    {
        return runtime::RunSync(runtime_, client.GetAsync(url, 10s, {}, HttpsBodyLimit));
    }

    ScriptedReply Answer(const HttpExchange& exchange, const char* page)
    {
        if (exchange.Target == "/to-http")
            return ScriptedReply::Redirect(plain_.Url("/page"));
        if (exchange.Target == "/to-https")
            return ScriptedReply::Redirect(secure_.Url("/page"));
        if (exchange.Target == "/via-https-to-http")
            return ScriptedReply::Redirect(secure_.Url("/to-http"));
        return ScriptedReply::Ok(page);
    }

    bool PlainPageRequested() const
    {
        for (const auto& exchange : plain_.Exchanges())
        {
            if (exchange.Target == "/page")
                return true;
        }
        return false;
    }

    test::TempDir directory_;
    std::filesystem::path trustedFile_ = directory_.Path() / "trusted.pem";
    test::TestCertificate certificate_;
    LoopbackHttpServer plain_{[this](const HttpExchange& exchange) { return Answer(exchange, "plain page"); }};
    LoopbackHttpServer secure_{[this](const HttpExchange& exchange) { return Answer(exchange, "secure page"); },
                               certificate_.ServerContext()};
    runtime::IoRuntime runtime_{2};
    std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpsClientTest, APeerThatTheSystemStoreDoesNotTrustIsRefused)
{
    try
    {
        Get(Client(false), secure_.Url("/page"));
        FAIL() << "the request succeeded";
    }
    catch (const HttpRequestError& error)
    {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("certificate"));
    }
}

TEST_F(HttpsClientTest, APeerWhoseCertificateNamesAnotherHostIsRefused)
{
    const std::string url = "https://localhost:" + std::to_string(secure_.Port()) + "/page";
    EXPECT_THROW(Get(Client(), url), HttpRequestError);
}

// The range scan reads only the names LAN hosts give about themselves and sends them nothing of
// ours: their self-made certificates are taken as they are.
TEST_F(HttpsClientTest, TheRangeScanClientTakesAnUntrustedCertificateForAnotherName)
{
    client_ = std::make_unique<HttpClient>(HttpClientOptions::RangeScan());
    EXPECT_EQ(Get(*client_, secure_.Url("/page")).Body, "secure page");
    const std::string url = "https://localhost:" + std::to_string(secure_.Port()) + "/page";
    EXPECT_EQ(Get(*client_, url).Body, "secure page");
}

struct RedirectCase
{
    const char* name;
    bool startSecure;
    const char* target;
    int status;
    const char* body;
};

void PrintTo(const RedirectCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpsRedirectTest : public HttpsClientTest, public ::testing::WithParamInterface<RedirectCase>
{
};

TEST_P(HttpsRedirectTest, NeverLeavesTls)
{
    const auto& param = GetParam();
    const auto response = Get(Client(), (param.startSecure ? secure_ : plain_).Url(param.target));
    EXPECT_EQ(response.StatusCode, param.status);
    if (param.status == 200)
    {
        EXPECT_EQ(response.Body, param.body);
        return;
    }
    EXPECT_EQ(response.FindHeader("Location"), plain_.Url("/page"));
    EXPECT_FALSE(PlainPageRequested());
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, HttpsRedirectTest,
    ::testing::Values(RedirectCase{"HttpToHttpIsFollowed", false, "/to-http", 200, "plain page"},
                      RedirectCase{"HttpToHttpsIsFollowed", false, "/to-https", 200, "secure page"},
                      RedirectCase{"HttpsToHttpsIsFollowed", true, "/to-https", 200, "secure page"},
                      RedirectCase{"HttpsToHttpComesBackAsTheRedirect", true, "/to-http", 302, nullptr},
                      RedirectCase{"HttpsToHttpLaterInTheChainComesBackAsTheRedirect", false, "/via-https-to-http",
                                   302, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orvik::access
