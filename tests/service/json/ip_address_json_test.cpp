#include "service/json/IpAddressJson.h"
#include "service/json/JsonError.h"
#include "service/json/JsonReader.h"
#include "service/json/JsonWriter.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace orvik::json {
namespace {

TEST(IpAddressJson, RoundTripsTheStandardText)
{
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.10", "192.168.1.10"},
        {"0.0.0.0", "0.0.0.0"},
        {"FE80:0:0:0:0202:B3FF:FE1E:8329", "fe80::202:b3ff:fe1e:8329"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"::1", "::1"},
        {"::ffff:192.168.1.1", "::ffff:192.168.1.1"},
        {"fe80::1%3", "fe80::1%3"},
        {"fe80::1%0", "fe80::1"},
        {"ff02::fb%4294967295", "ff02::fb%4294967295"},
    };
    for (const auto& [input, text] : cases)
    {
        const auto address = ReadIpAddress(boost::json::value(input));
        ASSERT_TRUE(address) << input;
        std::string out;
        JsonWriter writer(out);
        WriteIpAddress(writer, address);
        EXPECT_EQ(out, "\"" + std::string(text) + "\"") << input;
    }
}

TEST(IpAddressJson, NullIsAnEmptyAddressBothWays)
{
    EXPECT_FALSE(ReadIpAddress(boost::json::value(nullptr)));
    std::string out;
    JsonWriter writer(out);
    WriteIpAddress(writer, std::nullopt);
    EXPECT_EQ(out, "null");
}

TEST(IpAddressJson, BadTextIsAFormatErrorAndOtherTokensAJsonError)
{
    for (const char* text : {"", " ", "192.168.1", "192.168.1.256", "1.2.3.4 ", "fe80::1%", "fe80::1%eth0",
                             "fe80::1%-1", "fe80::1%4294967296", "192.168.1.1%2", "::g", "localhost"})
        EXPECT_THROW(ReadIpAddress(boost::json::value(text)), FormatError) << text;
    for (const char* json : {"1", "true", "[]", "{}", "1.5"})
        EXPECT_THROW(ReadIpAddress(Parse(json)), JsonError) << json;
}

} // namespace
} // namespace orvik::json
