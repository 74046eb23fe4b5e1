#include "records/models/McuClass.h"
#include "service/json/JsonForm.h"

#include <map>

#include <gtest/gtest.h>

namespace json_form_test {

using orvik::records::McuClass;

struct Port
{
    std::int32_t Number = 0;
    std::optional<bool> Enabled;
};

struct Sample
{
    std::string MacAddress;
    std::optional<std::int32_t> Count;
    std::vector<std::string> Names;
    McuClass Mcu = McuClass::Unknown;
    std::optional<boost::asio::ip::address> IPAddress;
    std::optional<orvik::DateTimeOffset> LastSeen;
    std::map<std::string, std::string> Settings;
    std::vector<Port> Ports;
    std::optional<boost::json::value> Extra;
    std::vector<std::string> Sources;
    double VA = 0;
    std::uint8_t IO = 0;
    std::int64_t Ticks = 0;
};

} // namespace json_form_test

template<>
struct orvik::json::JsonForm<json_form_test::Port>
{
    static constexpr auto Members = std::make_tuple(Member("Number", &json_form_test::Port::Number, Required),
                                                    Member("Enabled", &json_form_test::Port::Enabled));
};

template<>
struct orvik::json::JsonForm<json_form_test::Sample>
{
    using S = json_form_test::Sample;
    static constexpr std::string_view Name = "Sample";
    static constexpr auto Members = std::make_tuple(
        Member("MacAddress", &S::MacAddress, Required), Member("Count", &S::Count), Member("Names", &S::Names),
        Member("Mcu", &S::Mcu), Member("IPAddress", &S::IPAddress), Member("LastSeen", &S::LastSeen),
        Member("Settings", &S::Settings), Member("Ports", &S::Ports), Member("Extra", &S::Extra),
        NamedMember("discoverySources", &S::Sources), Member("VA", &S::VA), Member("IO", &S::IO),
        Member("Ticks", &S::Ticks));
};

namespace orvik::json {
namespace {

using json_form_test::Port;
using json_form_test::Sample;
using records::McuClass;

static_assert(ToCamelCase("IPAddress") == "ipAddress");
static_assert(std::get<0>(JsonForm<Sample>::Members).name.View() == "macAddress");

TEST(ToCamelCase, FollowsTheNamingRule)
{
    const std::pair<const char*, const char*> cases[] = {
        {"MacAddress", "macAddress"}, {"IPAddress", "ipAddress"}, {"IO", "io"},     {"VA", "va"},
        {"VB", "vb"},                 {"ID", "id"},               {"URLValue", "urlValue"},
        {"macAddress", "macAddress"}, {"already", "already"},     {"A", "a"},       {"", ""},
        {"A B", "a B"},               {"AB C", "ab C"},           {"ABC", "abc"},   {"IO2", "iO2"},
        {"X1Y", "x1Y"},               {"_Name", "_Name"},         {"1Abc", "1Abc"}, {"ÉTAT", "ÉTAT"},
    };
    for (const auto& [declared, json] : cases)
        EXPECT_EQ(ToCamelCase(declared), json) << declared;
}

Sample FullSample()
{
    Sample s;
    s.MacAddress = "00:11:22:AA:BB:CC";
    s.Count = 3;
    s.Names = {"KR-2", "<b>"};
    s.Mcu = McuClass::Tiva;
    s.IPAddress = boost::asio::ip::make_address("192.168.1.10");
    s.LastSeen = TryParseIso8601("2025-03-04T05:06:07.12+01:00");
    s.Settings = {{"MyKey", "v"}, {"a", "é"}};
    s.Ports = {Port{1, true}, Port{2, std::nullopt}};
    s.Extra = boost::json::value{{"x", 1.5}};
    s.Sources = {"ssdp"};
    s.VA = 0.00001;
    s.IO = 255;
    s.Ticks = -5;
    return s;
}

// The escaping applies to every string, so the plus sign of a date's offset is written \u002B.
TEST(JsonForm, WritesMembersInOrderWithTheirJsonNames)
{
    EXPECT_EQ(ToJson(FullSample()),
              R"({"macAddress":"00:11:22:AA:BB:CC","count":3,"names":["KR-2","\u003Cb\u003E"],"mcu":"Tiva",)"
              R"("ipAddress":"192.168.1.10","lastSeen":"2025-03-04T05:06:07.12\u002B01:00",)"
              R"("settings":{"MyKey":"v","a":"\u00E9"},"ports":[{"number":1,"enabled":true},)"
              R"({"number":2,"enabled":null}],"extra":{"x":1.5},"discoverySources":["ssdp"],"va":1E-05,)"
              R"("io":255,"ticks":-5})");
}

TEST(JsonForm, WritesNullsAndEmptiesInTheIndentedContext)
{
    Port port;
    port.Number = 4;
    Sample s;
    EXPECT_EQ(ToJson(port, CoreJsonContext), "{\r\n  \"number\": 4,\r\n  \"enabled\": null\r\n}");
    const std::string text = ToJson(s, CoreJsonContext);
    EXPECT_NE(text.find("\r\n  \"names\": [],\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n  \"ipAddress\": null,\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n  \"settings\": {},\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
}

TEST(JsonForm, RoundTripsARecord)
{
    const Sample original = FullSample();
    for (const auto& context : {TandleJsonContext, CoreJsonContext})
    {
        const std::string text = ToJson(original, context);
        const Sample copy = ReadJson<Sample>(text);
        EXPECT_EQ(ToJson(copy, context), text);
        EXPECT_EQ(copy.LastSeen->OffsetMinutes(), 60);
    }
}

TEST(JsonForm, ReadingMatchesNamesExactlyAndSkipsOthers)
{
    const auto s = ReadJson<Sample>(
        R"({"Mac":"x","macAddress":"m","MacAddress":"y","unknown":{"deep":[1,2]},"Count":9,"names":null,)"
        R"("settings":{"K":"1","K":"2"},"mcu":"stellaris","extra":null,"ports":[{"number":7}]})");
    EXPECT_EQ(s.MacAddress, "m");
    EXPECT_FALSE(s.Count);
    EXPECT_TRUE(s.Names.empty());
    EXPECT_EQ(s.Settings, (std::map<std::string, std::string>{{"K", "2"}}));
    EXPECT_EQ(s.Mcu, McuClass::Stellaris);
    EXPECT_FALSE(s.Extra);
    ASSERT_EQ(s.Ports.size(), 1u);
    EXPECT_EQ(s.Ports[0].Number, 7);
    EXPECT_FALSE(s.Ports[0].Enabled);
    EXPECT_EQ(s.IO, 0);
}

TEST(JsonForm, MissingRequiredMembersFailNamingTypeAndMembers)
{
    try
    {
        ReadJson<Sample>(R"({"mac":"x","MacAddress":"y"})");
        FAIL();
    }
    catch (const JsonError& error)
    {
        EXPECT_NE(std::string(error.what()).find("Sample"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("macAddress"), std::string::npos) << error.what();
    }
    try
    {
        ReadJson<Sample>(R"({"macAddress":"x","ports":[{"number":1},{"enabled":true}]})");
        FAIL();
    }
    catch (const JsonError& error)
    {
        EXPECT_NE(std::string(error.what()).find("number"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("$.ports[1]"), std::string::npos) << error.what();
    }
}

TEST(JsonForm, WrongTokensFail)
{
    const char* bad[] = {
        R"({"macAddress":"m","count":"3"})",           // number as string
        R"({"macAddress":"m","count":3.5})",           // fraction
        R"({"macAddress":"m","count":2147483648})",    // out of range
        R"({"macAddress":"m","io":256})",              // out of range for a byte
        R"({"macAddress":"m","io":-1})",
        R"({"macAddress":"m","va":null})",             // null for a plain number
        R"({"macAddress":"m","va":"1"})",
        R"({"macAddress":"m","ports":[{"number":1,"enabled":1}]})",
        R"({"macAddress":"m","lastSeen":"yesterday"})",
        R"({"macAddress":"m","lastSeen":5})",
        R"({"macAddress":"m","mcu":"bogus"})",
        R"({"macAddress":"m","mcu":null})",
        R"({"macAddress":"m","names":"a"})",
        R"({"macAddress":"m","names":[1]})",
        R"({"macAddress":"m","ipAddress":1})",
        R"({"macAddress":5})",
        R"([])",
        R"({"macAddress":"m"} trailing)",
    };
    for (const char* text : bad)
        EXPECT_THROW(ReadJson<Sample>(text), JsonError) << text;
    EXPECT_THROW(ReadJson<Sample>(R"({"macAddress":"m","ipAddress":"300.1.1.1"})"), FormatError);
    EXPECT_THROW(ReadJson<Sample>(R"({"macAddress":"m","ipAddress":""})"), FormatError);
    EXPECT_THROW(ReadJson<boost::asio::ip::address>("null"), JsonError);
}

TEST(JsonForm, ReadsPrimitivesAndCollectionsDirectly)
{
    EXPECT_EQ(ReadJson<std::vector<std::int64_t>>("[1,-2,9007199254740993]"),
              (std::vector<std::int64_t>{1, -2, 9007199254740993}));
    EXPECT_EQ(ReadJson<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
    EXPECT_THROW(ReadJson<std::uint64_t>("-1"), JsonError);
    EXPECT_EQ(ReadJson<double>("3"), 3.0);
    // Beyond the double range: valid JSON, but no double member can hold it.
    EXPECT_THROW(ReadJson<double>("1e400"), JsonError);
    EXPECT_EQ(ReadJson<std::vector<bool>>("[true,false]"), (std::vector<bool>{true, false}));
    EXPECT_EQ(ToJson(std::vector<bool>{true, false}), "[true,false]");
    EXPECT_EQ(ToJson(std::optional<std::vector<int>>{}), "null");
    EXPECT_EQ(ToJson(std::map<std::string, boost::json::value>{{"k", boost::json::value("+")}}),
              R"({"k":"\u002B"})");
    EXPECT_THROW(ToJson(std::vector<double>{1.0, std::nan("")}), JsonError);
}

struct Shared
{
    std::shared_ptr<const std::vector<std::string>> Tags;
    std::shared_ptr<const Port> Main;
};

} // namespace
} // namespace orvik::json

template<>
struct orvik::json::JsonForm<orvik::json::Shared>
{
    static constexpr auto Members = std::make_tuple(Member("Tags", &orvik::json::Shared::Tags),
                                                    Member("Main", &orvik::json::Shared::Main));
};

namespace orvik::json {
namespace {

// Shared members are written as what they point to, or null, and read back into new objects.
TEST(JsonForm, SharedPointerMembers)
{
    Shared set;
    set.Tags = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "+"});
    set.Main = std::make_shared<const Port>(Port{3, false});
    const std::pair<Shared, std::string> cases[] = {
        {set, R"({"tags":["a","\u002B"],"main":{"number":3,"enabled":false}})"},
        {Shared{}, R"({"tags":null,"main":null})"},
    };
    for (const auto& [value, text] : cases)
    {
        EXPECT_EQ(ToJson(value), text);
        const Shared copy = ReadJson<Shared>(text);
        ASSERT_EQ(copy.Tags != nullptr, value.Tags != nullptr) << text;
        ASSERT_EQ(copy.Main != nullptr, value.Main != nullptr) << text;
        if (value.Tags)
        {
            EXPECT_EQ(*copy.Tags, *value.Tags);
            EXPECT_EQ(copy.Main->Number, 3);
            EXPECT_EQ(copy.Main->Enabled, false);
        }
    }
    EXPECT_THROW(ReadJson<Shared>(R"({"main":{"enabled":true}})"), JsonError);
}

// ToValue is the document ToJson writes, built without text: same members, order and kinds.
TEST(JsonForm, ToValueGivesTheWrittenDocument)
{
    const Sample sample = FullSample();
    const boost::json::value value = ToValue(sample);
    EXPECT_EQ(Serialize(value, Layout::Compact), ToJson(sample));
    EXPECT_EQ(Serialize(value, Layout::Indented), ToJson(sample, CoreJsonContext));
    EXPECT_TRUE(value.at("count").is_int64());
    EXPECT_TRUE(value.at("io").is_uint64());
    EXPECT_EQ(value.at("names").as_array().size(), 2u);
    EXPECT_EQ(value.at("lastSeen").as_string(), "2025-03-04T05:06:07.12+01:00");

    const std::pair<boost::json::value, std::string> scalars[] = {
        {ToValue(7), "7"},
        {ToValue(std::optional<int>{}), "null"},
        {ToValue(std::vector<std::vector<int>>{{1}, {}, {2, 3}}), "[[1],[],[2,3]]"},
        {ToValue(std::map<std::string, int>{}), "{}"},
        // Containers inside containers keep their own keys and places.
        {ToValue(std::map<std::string, std::vector<std::map<std::string, int>>>{{"a", {{{"x", 1}, {"y", 2}}, {}}},
                                                                                  {"b", {}}}),
         R"({"a":[{"x":1,"y":2},{}],"b":[]})"},
        {ToValue(std::string("<")), R"("\u003C")"},
    };
    for (const auto& [built, text] : scalars)
        EXPECT_EQ(Serialize(built, Layout::Compact), text);
    EXPECT_THROW(ToValue(std::vector<double>{1.0, std::nan("")}), JsonError);
}

} // namespace
} // namespace orvik::json
