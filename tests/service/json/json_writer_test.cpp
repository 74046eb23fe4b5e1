#include "service/json/JsonError.h"
#include "service/json/JsonReader.h"
#include "service/json/JsonWriter.h"

#include <cmath>
#include <limits>

#include <boost/json/value.hpp>
#include <ostream>

#include <gtest/gtest.h>

namespace orvik::json {
namespace {

std::string Escaped(std::string_view text)
{
    std::string out;
    AppendString(out, text);
    return out;
}

struct EscapeCase
{
    const char* name;
    std::string input;
    std::string expected; // without the quotes
};

// Prints the case by its name in test listings.
void PrintTo(const EscapeCase& c, std::ostream* os)
{
    *os << c.name;
}

class StringEscaping : public ::testing::TestWithParam<EscapeCase>
{
};

TEST_P(StringEscaping, WritesAsciiWithTheSystemEscapes)
{
    const auto& c = GetParam();
    const std::string out = Escaped(c.input);
    EXPECT_EQ(out, "\"" + c.expected + "\"");
    for (unsigned char ch : out)
        EXPECT_LT(ch, 0x80);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringEscaping,
    ::testing::Values(
        EscapeCase{"Markup", "<tag> & 'x'", R"(\u003Ctag\u003E \u0026 \u0027x\u0027)"},
        EscapeCase{"Quote", "\"", R"(\u0022)"},
        EscapeCase{"PlusAndGrave", "a+b`c", R"(a\u002Bb\u0060c)"},
        EscapeCase{"ShortEscapes", "\b\t\n\f\r\\", R"(\b\t\n\f\r\\)"},
        EscapeCase{"OtherControls", std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001F)"},
        EscapeCase{"Delete", "\x7f", R"(\u007F)"},
        EscapeCase{"PlainAscii", "abc /?:;=@#%$!*()[]{}~^|", "abc /?:;=@#%$!*()[]{}~^|"},
        EscapeCase{"LatinSmallEWithAcute", "caf\xC3\xA9", R"(caf\u00E9)"},
        EscapeCase{"ThreeByteCharacter", "\xE2\x82\xAC", R"(\u20AC)"},
        EscapeCase{"AstralAsSurrogatePair", "\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},
        EscapeCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", R"(\uDBFF\uDFFF)"},
        EscapeCase{"LoneContinuationByte", "a\x80z", R"(a\uFFFDz)"},
        EscapeCase{"InvalidLeadBytes", "\xC0\xC1\xF5\xFF", R"(\uFFFD\uFFFD\uFFFD\uFFFD)"},
        EscapeCase{"OverlongSlash", "\xC0\xAF", R"(\uFFFD\uFFFD)"},
        EscapeCase{"OverlongThreeByte", "\xE0\x80\xAF", R"(\uFFFD\uFFFD\uFFFD)"},
        EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)"},
        EscapeCase{"BeyondUnicode", "\xF4\x90\x80\x80", R"(\uFFFD\uFFFD\uFFFD\uFFFD)"},
        EscapeCase{"TruncatedAtEnd", "x\xE2\x82", R"(x\uFFFD)"},
        EscapeCase{"TruncatedFourByteThenAscii", "\xF0\x9F\x98z", R"(\uFFFDz)"},
        EscapeCase{"TruncatedThenValid", "\xE2\x82\xC3\xA9", R"(\uFFFD\u00E9)"},
        EscapeCase{"LongPlainRunAroundEscape", "0123456789abcdef<0123456789abcdef",
                   R"(0123456789abcdef\u003C0123456789abcdef)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWriter, IndentedLayoutMatchesTheCacheFileForm)
{
    std::string out;
    JsonWriter w(out, Layout::Indented);
    w.StartObject();
    w.Key("name");
    w.String("KR-2");
    w.Key("lines");
    w.StartArray();
    w.EndArray();
    w.Key("empty");
    w.StartObject();
    w.EndObject();
    w.Key("address");
    w.Null();
    w.Key("nested");
    w.StartObject();
    w.Key("ports");
    w.StartArray();
    w.Int(1);
    w.Int(-2);
    w.EndArray();
    w.Key("on");
    w.Bool(true);
    w.EndObject();
    w.EndObject();
    EXPECT_EQ(out, "{\r\n"
                   "  \"name\": \"KR-2\",\r\n"
                   "  \"lines\": [],\r\n"
                   "  \"empty\": {},\r\n"
                   "  \"address\": null,\r\n"
                   "  \"nested\": {\r\n"
                   "    \"ports\": [\r\n"
                   "      1,\r\n"
                   "      -2\r\n"
                   "    ],\r\n"
                   "    \"on\": true\r\n"
                   "  }\r\n"
                   "}");
}

TEST(JsonWriter, CompactLayoutHasNoWhitespaceAndEscapesKeys)
{
    std::string out;
    JsonWriter w(out);
    w.StartArray();
    w.StartObject();
    w.Key("a<b");
    w.UInt(18446744073709551615ull);
    w.Key("raw");
    w.RawValue("1.50");
    w.EndObject();
    w.Int(std::numeric_limits<std::int64_t>::min());
    w.Bool(false);
    w.Null();
    w.StartArray();
    w.EndArray();
    w.EndArray();
    EXPECT_EQ(out, R"([{"a\u003Cb":18446744073709551615,"raw":1.50},-9223372036854775808,false,null,[]])");
}

TEST(JsonWriter, DoublesUseTheSystemNumberText)
{
    const std::pair<double, const char*> cases[] = {
        {0.0001, "0.0001"},       {0.00001, "1E-05"}, {1e15, "1E+15"}, {123456789012345.6, "123456789012345.6"},
        {1.5, "1.5"},             {-0.0, "-0"},       {0.1, "0.1"},    {1e20, "1E+20"},
        {-2.5e-7, "-2.5E-07"},
    };
    for (const auto& [value, text] : cases)
    {
        std::string out;
        JsonWriter(out).Double(value);
        EXPECT_EQ(out, text) << value;
    }
}

TEST(JsonWriter, NonFiniteDoublesFail)
{
    for (double value : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()})
    {
        std::string out;
        JsonWriter w(out);
        EXPECT_THROW(w.Double(value), JsonError);
        EXPECT_THROW(Serialize(boost::json::value(value), Layout::Compact), JsonError);
    }
}

TEST(Serialize, WritesWholeDocumentsInBothLayouts)
{
    const auto doc = Parse(R"({"mac":"00:11:22:AA:BB:CC","v":[1.5,-3,18446744073709551615,true,null],"o":{},"s":"é<"})");
    EXPECT_EQ(Serialize(doc, Layout::Compact),
              R"({"mac":"00:11:22:AA:BB:CC","v":[1.5,-3,18446744073709551615,true,null],"o":{},"s":"\u00E9\u003C"})");
    EXPECT_EQ(Serialize(doc, Layout::Indented),
              "{\r\n  \"mac\": \"00:11:22:AA:BB:CC\",\r\n  \"v\": [\r\n    1.5,\r\n    -3,\r\n"
              "    18446744073709551615,\r\n    true,\r\n    null\r\n  ],\r\n  \"o\": {},\r\n"
              "  \"s\": \"\\u00E9\\u003C\"\r\n}");
    EXPECT_EQ(Serialize(boost::json::value(nullptr), Layout::Indented), "null");
    EXPECT_EQ(Serialize(boost::json::array(), Layout::Indented), "[]");
}

} // namespace
} // namespace orvik::json
