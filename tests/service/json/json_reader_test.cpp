#include "service/json/JsonError.h"
#include "service/json/JsonReader.h"

#include <limits>

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

namespace orvik::json {
namespace {

std::string Nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Parse, NestingIsLimitedTo64Levels)
{
    EXPECT_NO_THROW(Parse(Nested(64)));
    EXPECT_THROW(Parse(Nested(65)), JsonError);

    std::string objects;
    for (int i = 0; i < 64; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(64, '}');
    EXPECT_NO_THROW(Parse(objects));
    EXPECT_THROW(Parse("{\"a\":" + objects + "}"), JsonError);
}

TEST(Parse, RejectsWhatTheRulesForbid)
{
    const char* bad[] = {
        "",                          // nothing
        "   ",                       // only whitespace
        "{\"a\":1} x",               // trailing text
        "1 2",                       // two values
        "[1,2,]",                    // trailing comma in an array
        "{\"a\":1,}",                // trailing comma in an object
        "// note\n{}",               // line comment
        "{/* c */}",                 // block comment
        "{'a':1}",                   // single quotes
        "{\"a\":01}",                // leading zero
        "\"caf\xC3\"",               // truncated UTF-8
        "\"\xED\xA0\x80\"",          // encoded surrogate
        "\"\xC0\xAF\"",              // overlong
        "[\"\xFF\"]",                // invalid byte
        "{\"a\" 1}",                 // missing colon
        "NaN",                       // not JSON
    };
    for (const char* text : bad)
        EXPECT_THROW(Parse(text), JsonError) << text;
}

TEST(Parse, AcceptsOneValueWithSurroundingWhitespace)
{
    EXPECT_EQ(Parse(" \r\n\t{\"a\":[1,\"\\u00e9\"]} \n"), (boost::json::value{{"a", {1, "\xC3\xA9"}}}));
    EXPECT_EQ(Parse("null"), boost::json::value(nullptr));
    EXPECT_EQ(Parse("-0").kind(), boost::json::kind::int64);
}

TEST(Parse, ReadsDoublesCorrectlyRoundedAndNumbersBeyondTheRangeAsInfinities)
{
    // Long mantissas that a fast conversion gets one unit in the last place wrong.
    EXPECT_EQ(Parse("1.99308446744079308446744073709551616").as_double(), 1.99308446744079308446744073709551616);
    EXPECT_EQ(Parse("-477566666666666666666666666666668083709551616").as_double(),
              -477566666666666666666666666666668083709551616.0);
    EXPECT_EQ(Parse("[1e-400]").as_array()[0].as_double(), 0.0);
    // Valid JSON all the same: a request carrying one is still a request.
    EXPECT_EQ(Parse("[1,1e400]").as_array()[1].as_double(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(Parse("-1e309").as_double(), -std::numeric_limits<double>::infinity());
    const auto captured = ParseCapturing(R"({"id":1e400,"params":[-1E+309]})", "id");
    EXPECT_EQ(captured.capturedText, "1e400");
}

TEST(Parse, LastDuplicateMemberWins)
{
    const auto doc = Parse(R"({"a":1,"b":2,"a":{"x":3}})");
    const auto& object = doc.as_object();
    EXPECT_EQ(object.size(), 2u);
    EXPECT_EQ(object.at("a"), (boost::json::value{{"x", 3}}));
    EXPECT_EQ(object.at("b"), 2);
}

TEST(Parse, ErrorsNameTheOffset)
{
    try
    {
        Parse("{\"a\":[1,2,]}");
        FAIL();
    }
    catch (const JsonError& error)
    {
        EXPECT_NE(std::string(error.what()).find("offset 10"), std::string::npos) << error.what();
    }
    try
    {
        Parse("[1,2");
        FAIL();
    }
    catch (const JsonError& error)
    {
        EXPECT_NE(std::string(error.what()).find("offset 4"), std::string::npos) << error.what();
    }
}

struct CaptureCase
{
    const char* text;
    std::optional<std::string> captured;
};

TEST(ParseCapturing, KeepsTheIdExactlyAsSent)
{
    const CaptureCase cases[] = {
        {R"({"id":"abc","method":"m"})", R"("abc")"},
        {R"({"id":1.50})", "1.50"},
        {R"({"id":-3})", "-3"},
        {R"({"id":1e5})", "1e5"},
        {R"({"id":18446744073709551615})", "18446744073709551615"},
        {R"({"id":-1.25E-3})", "-1.25E-3"},
        {R"({"id": {"k" : [1, 2]}})", R"({"k":[1,2]})"},
        {R"({"id": {"k": [1.50, "é"]}})", R"({"k":[1.50,"\u00E9"]})"},
        {R"({"id":"<"})", R"("\u003C")"},
        {R"({"id":"\u003c\n"})", R"("\u003C\n")"},
        {R"({"id":null})", "null"},
        {R"({"id":true})", "true"},
        {R"({"method":"m"})", std::nullopt},
        {R"({"x":{"id":5}})", std::nullopt},          // only the top level counts
        {R"([{"id":5}])", std::nullopt},              // the top level is no object
        {R"({"id":1,"id":[2,{"id":3}]})", R"([2,{"id":3}])"}, // last occurrence wins
        {R"({"id":[2],"x":{"id":1}})", "[2]"},
    };
    for (const auto& c : cases)
    {
        const auto parsed = ParseCapturing(c.text, "id");
        EXPECT_EQ(parsed.capturedText, c.captured) << c.text;
        EXPECT_EQ(parsed.value, Parse(c.text)) << c.text;
    }
}

TEST(ParseCapturing, LongEscapedStringsSplitByTheParserAreWhole)
{
    std::string id(5000, 'a');
    id += "\\u00e9<";
    const auto parsed = ParseCapturing("{\"" + std::string(3000, 'k') + "\":0,\"id\":\"" + id + "\"}", "id");
    ASSERT_TRUE(parsed.capturedText);
    EXPECT_EQ(*parsed.capturedText, "\"" + std::string(5000, 'a') + "\\u00E9\\u003C\"");
}

TEST(ParseCapturing, FailsLikeParse)
{
    EXPECT_THROW(ParseCapturing(R"({"id":1} x)", "id"), JsonError);
    EXPECT_THROW(ParseCapturing(R"({"id":[1,]})", "id"), JsonError);
}

} // namespace
} // namespace orvik::json
