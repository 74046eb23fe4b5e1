#include "access/network/Url.h"
#include "service/runtime/Errors.h"

#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

using boost::asio::ip::make_address;

struct ParseCase
{
    const char* name;
    const char* text;
    bool accepted;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpUrlParseTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(HttpUrlParseTest, AcceptsOnlyAbsoluteHttpUrlsWithAHost)
{
    EXPECT_EQ(url::TryParseHttpUrl(GetParam().text).has_value(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HttpUrlParseTest,
    ::testing::Values(ParseCase{"DevicePage", "http://192.168.1.10/devinfo.xml", true},
                      ParseCase{"HttpsWithPortAndQuery", "https://updates.example/firmware/firmware.json?x=1", true},
                      ParseCase{"UpperCaseScheme", "HTTP://10.0.0.1:8080/", true},
                      ParseCase{"BracketedIPv6", "http://[2001:db8::1]:8080/x", true},
                      ParseCase{"RelativeReference", "/devinfo.xml", false},
                      ParseCase{"OtherScheme", "ftp://10.0.0.1/x", false},
                      ParseCase{"EmptyHost", "http:///devinfo.xml", false},
                      ParseCase{"SpaceInside", "http://10.0.0.1/dev info.xml", false},
                      ParseCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct BuildCase
{
    const char* name;
    const char* host;
    std::uint16_t port;
    const char* path;
    const char* url;
};

void PrintTo(const BuildCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpUrlBuildTest : public ::testing::TestWithParam<BuildCase>
{
};

TEST_P(HttpUrlBuildTest, WritesTheDeviceUrl)
{
    const auto& c = GetParam();
    EXPECT_EQ(std::string(url::MakeHttpUrl(make_address(c.host), c.port, c.path).buffer()), c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HttpUrlBuildTest,
    ::testing::Values(BuildCase{"DefaultPortLeftOut", "192.168.1.10", 80, "/devinfo.xml",
                                "http://192.168.1.10/devinfo.xml"},
                      BuildCase{"OtherPortKept", "192.168.1.10", 8080, "/devinfo.xml",
                                "http://192.168.1.10:8080/devinfo.xml"},
                      BuildCase{"QueryKept", "10.0.0.5", 80, "/dev.cgi?a=1&b=2", "http://10.0.0.5/dev.cgi?a=1&b=2"},
                      BuildCase{"UnsafeCharactersEscaped", "10.0.0.5", 80, "/port 1.xml", "http://10.0.0.5/port%201.xml"},
                      BuildCase{"IPv6InBrackets", "2001:db8::1", 8080, "/x", "http://[2001:db8::1]:8080/x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpUrl, AScopedIPv6AddressCannotBeWritten)
{
    EXPECT_THROW(url::MakeHttpUrl(make_address("fe80::1%3"), 80, "/"), runtime::ArgumentError);
}

TEST(HttpUrl, QueryParametersAreEscapedAsQueryText)
{
    auto built = url::MakeHttpUrl(make_address("10.0.0.5"), 80, "/dev.cgi");
    url::AppendQueryParameter(built, "name", "a b&c=d");
    url::AppendQueryParameter(built, "n", "2");
    EXPECT_EQ(std::string(built.buffer()), "http://10.0.0.5/dev.cgi?name=a%20b%26c=d&n=2");
}

} // namespace
} // namespace orvik::access
