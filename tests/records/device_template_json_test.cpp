#include "records/templates/DeviceTemplate.h"
#include "records/templates/DeviceTemplateJson.h"
#include "records/templates/TemplateCacheEntry.h"
#include "records/templates/TemplateCacheEntryJson.h"
#include "support/TestNames.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace
{

using namespace orvik::records;
using orvik::DateTimeOffset;
using orvik::json::CoreJsonContext;
using orvik::json::JsonError;
using orvik::json::ToJson;

// Nothing can change a template once it is made.
static_assert(!std::is_copy_assignable_v<DeviceTemplate> && !std::is_move_assignable_v<DeviceTemplate>);
static_assert(!std::is_copy_assignable_v<SerialPortTemplateSection>);
static_assert(!std::is_copy_assignable_v<IoLineTemplateConfig>);

// The compact text of a whole document: every member in order, null (and "version" 0) unless
// given in `members` as raw JSON.
std::string Document(std::initializer_list<std::pair<const char*, std::string>> members = {})
{
    const std::map<std::string, std::string> given(members.begin(), members.end());
    std::string text = "{";
    for (const char* name : {"identity", "network", "device", "security", "io", "serialPorts", "version",
                             "family", "compatibleModels", "description", "createdAt"})
    {
        if (text.size() > 1)
            text += ",";
        const auto found = given.find(name);
        text += std::string("\"") + name + "\":" +
                (found != given.end()             ? found->second
                 : std::string(name) == "version" ? "0"
                                                  : "null");
    }
    return text + "}";
}

constexpr const char* NullIdentity = R"({"mac":null,"ip":null,"model":null,"modelVariant":null,)"
                                     R"("firmwareVersion":null,"firmwareType":null,"firmwareDate":null})";
constexpr const char* NullIoSection =
    R"({"protocol":null,"dconAddress":null,"dconTcpPort":null,"maxConnections":null,)"
    R"("maxConnectionsPerDevice":null,"idleTimeout":null,"counterUpdate":null,"checksum":null,)"
    R"("modbusTcpPort":null,"modbusSlaveId":null,"modbusIdleTimeout":null,"gatewayBaudRate":null,)"
    R"("commandTimeout":null,"powerOnValues":null,"safeValues":null,"eStopValues":null,"eStopLine":null,)"
    R"("eStopDirection":null,"lines":%s})";

std::string IoSectionWithLines(const std::string& lines)
{
    std::string text = NullIoSection;
    return text.replace(text.find("%s"), 2, lines);
}

std::string PortWithIndex(int index, const std::string& tunneling = "null")
{
    return R"({"index":)" + std::to_string(index) +
           R"(,"portMode":null,"overrideAppSettings":null,"baudRate":null,"dataBits":null,"parity":null,)"
           R"("stopBits":null,"flowControl":null,"duplex":null,"protocol":null,"tcpPort":null,"idleTimeout":null,)"
           R"("fifoEnabled":null,"tunneling":)" +
           tunneling + "}";
}

// `object` (compact, its members null) with the given members set to raw JSON values.
std::string WithValues(std::string object, std::initializer_list<std::pair<std::string, std::string>> values)
{
    for (const auto& [name, value] : values)
    {
        const std::string null = "\"" + name + "\":null";
        object.replace(object.find(null), null.size(), "\"" + name + "\":" + value);
    }
    return object;
}

std::string Rewritten(const std::string& text)
{
    return ToJson(ParseDeviceTemplate(text));
}

// Every section and every member filled, as a client could send it.
std::shared_ptr<const DeviceTemplate> FullTemplate()
{
    const auto lines = std::make_shared<const IoLineTemplateList>(IoLineTemplateList{
        std::make_shared<const IoLineTemplateConfig>(IoLineTemplateConfig{.Index = 0,
                                                                          .Name = "AI0",
                                                                          .LineType = "analogInput",
                                                                          .Enabled = true,
                                                                          .Unit = "V",
                                                                          .SensorType = "+/-10V",
                                                                          .Wiring = std::nullopt}),
        std::make_shared<const IoLineTemplateConfig>(IoLineTemplateConfig{.Index = 1,
                                                                          .Name = "RTD1",
                                                                          .LineType = "rtd",
                                                                          .Enabled = false,
                                                                          .Unit = "\u00B0C",
                                                                          .SensorType = "Pt100-385",
                                                                          .Wiring = "3-wire"}),
    });
    const auto ports = std::make_shared<const SerialPortTemplateList>(SerialPortTemplateList{
        std::make_shared<const SerialPortTemplateSection>(SerialPortTemplateSection{
            .Index = 1,
            .PortMode = "RS422/485",
            .OverrideAppSettings = true,
            .BaudRate = 115200,
            .DataBits = 8,
            .Parity = "None",
            .StopBits = "OnePointFive",
            .FlowControl = "CtsRts",
            .Duplex = "HalfDuplexAutoGating",
            .Protocol = "TelnetRfc2217Server",
            .TcpPort = 4001,
            .IdleTimeout = -1,
            .FifoEnabled = false,
            .Tunneling = std::make_shared<const TunnelTemplateConfig>(TunnelTemplateConfig{
                .Enabled = true, .IsMaster = false, .RemoteIp = "10.0.0.9", .RemotePort = 4001})}),
    });
    return std::make_shared<const DeviceTemplate>(DeviceTemplate{
        .Identity = std::make_shared<const DeviceIdentitySection>(
            DeviceIdentitySection{.Mac = "00:1A:2B:3C:4D:5E",
                                  .Ip = "192.168.1.20",
                                  .Model = "KR-131T",
                                  .ModelVariant = "T",
                                  .FirmwareVersion = "6.40",
                                  .FirmwareType = "Tiva",
                                  .FirmwareDate = "Jan  5 2024"}),
        .Network =
            std::make_shared<const NetworkTemplateSection>(NetworkTemplateSection{.Dhcp = false,
                                                                                  .StaticIp = "192.168.1.20",
                                                                                  .Subnet = "255.255.255.0",
                                                                                  .Gateway = "192.168.1.1",
                                                                                  .Dns = "8.8.8.8",
                                                                                  .WebPort = 8080,
                                                                                  .Upnp = true}),
        .Device = std::make_shared<const DeviceTemplateSection>(DeviceTemplateSection{
            .Name = "Pump \"A\" <north>", .Location = "Hall & 'Yard'", .CheckConnectivity = true}),
        .Security = std::make_shared<const SecurityTemplateSection>(
            SecurityTemplateSection{.AdminUsername = "admin",
                                    .AdminPassword = "s3cret+",
                                    .UserUsername = "user",
                                    .UserPassword = std::nullopt,
                                    .AdminPasswordSet = true,
                                    .UserPasswordSet = false,
                                    .AdminMacFilterEnabled = true,
                                    .AdminMacAddress = "001A2B3C4D5E",
                                    .UserMacFilterEnabled = false,
                                    .UserMacAddresses = std::make_shared<const TemplateStringList>(
                                        TemplateStringList{"00:11:22:33:44:55", std::nullopt}),
                                    .Authentication = "Digest",
                                    .ResetProtection = "AdminOnly"}),
        .Io = std::make_shared<const IoTemplateSection>(IoTemplateSection{.Protocol = "Modbus",
                                                                          .DconAddress = 1,
                                                                          .DconTcpPort = 9500,
                                                                          .MaxConnections = 8,
                                                                          .MaxConnectionsPerDevice = 2,
                                                                          .IdleTimeout = 60,
                                                                          .CounterUpdate = 0,
                                                                          .Checksum = 1,
                                                                          .ModbusTcpPort = 502,
                                                                          .ModbusSlaveId = 247,
                                                                          .ModbusIdleTimeout = 30,
                                                                          .GatewayBaudRate = 6,
                                                                          .CommandTimeout = 2147483647,
                                                                          .PowerOnValues = "0000",
                                                                          .SafeValues = "FFFF",
                                                                          .EStopValues = "",
                                                                          .EStopLine = "DI3",
                                                                          .EStopDirection = "falling",
                                                                          .Lines = lines}),
        .SerialPorts = ports,
        .Version = 1,
        .Family = "KR",
        .CompatibleModels =
            std::make_shared<const TemplateStringList>(TemplateStringList{"KR-131", "KR-131T"}),
        .Description = "baseline",
        .CreatedAt = DateTimeOffset(DateTimeOffset::TicksPerSecond * 63'876'661'567LL + 1'200'000, 60),
    });
}

TEST(DeviceTemplateJson, AnEmptyObjectReadsAsVersionZeroWithEveryMemberNull)
{
    const auto read = ParseDeviceTemplate("{}");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Version, 0);
    EXPECT_EQ(read->Identity, nullptr);
    EXPECT_EQ(read->SerialPorts, nullptr);
    EXPECT_EQ(read->Family, std::nullopt);
    EXPECT_EQ(read->CreatedAt, std::nullopt);
    EXPECT_EQ(ToJson(read), Document());
}

TEST(DeviceTemplateJson, ATemplateMadeInCodeStartsAtVersionOne)
{
    EXPECT_EQ(ToJson(DeviceTemplate{}), Document({{"version", "1"}}));
    EXPECT_EQ(ToJson(DeviceTemplate{.Description = "x"}),
              Document({{"version", "1"}, {"description", R"("x")"}}));
    EXPECT_EQ(ToJson(std::shared_ptr<const DeviceTemplate>()), "null");
    EXPECT_EQ(ParseDeviceTemplate("null"), nullptr);
}

struct RewriteCase
{
    std::string name;
    std::string input;
    std::string written;
};

void PrintTo(const RewriteCase& c, std::ostream* out)
{
    *out << c.name;
}

class DeviceTemplateRewrite : public ::testing::TestWithParam<RewriteCase>
{
};

TEST_P(DeviceTemplateRewrite, ReadsAndWritesBackAsExpected)
{
    EXPECT_EQ(Rewritten(GetParam().input), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTemplateRewrite,
    ::testing::Values(
        RewriteCase{"upper case Version matches no member", R"({"Version":1})", Document()},
        RewriteCase{"a complete template without version reads as version 0",
                    R"({"family":"KR","compatibleModels":["KR-131"],"description":null})",
                    Document({{"family", R"("KR")"}, {"compatibleModels", R"(["KR-131"])"}})},
        RewriteCase{"an unknown member is skipped and not written back", R"({"comment":"hi","version":1})",
                    Document({{"version", "1"}})},
        RewriteCase{"a member given twice keeps the last value", R"({"version":1,"version":2})",
                    Document({{"version", "2"}})},
        RewriteCase{"an empty identity is a section of nulls", R"({"identity":{}})",
                    Document({{"identity", NullIdentity}})},
        RewriteCase{"a null identity stays null", R"({"identity":null})", Document()},
        RewriteCase{"empty compatible models stay an empty list", R"({"compatibleModels":[]})",
                    Document({{"compatibleModels", "[]"}})},
        RewriteCase{"a null element of a list stays null", R"({"compatibleModels":[null,"KR-131"]})",
                    Document({{"compatibleModels", R"([null,"KR-131"])"}})},
        RewriteCase{"a time in Z is written with a zero offset", R"({"createdAt":"2025-03-04T05:06:07Z"})",
                    Document({{"createdAt", R"("2025-03-04T05:06:07\u002B00:00")"}})},
        RewriteCase{"a time keeps its own offset and drops trailing zeros",
                    R"({"createdAt":"2025-03-04T05:06:07.5000000-05:30"})",
                    Document({{"createdAt", R"("2025-03-04T05:06:07.5-05:30")"}})},
        RewriteCase{"an I O section without lines has null lines", R"({"io":{}})",
                    Document({{"io", IoSectionWithLines("null")}})},
        RewriteCase{"empty lines stay an empty list", R"({"io":{"lines":[]}})",
                    Document({{"io", IoSectionWithLines("[]")}})},
        RewriteCase{"a line with only its index", R"({"io":{"lines":[{"index":3},null]}})",
                    Document({{"io", IoSectionWithLines(R"([{"index":3,"name":null,"lineType":null,)"
                                                        R"("enabled":null,"unit":null,"sensorType":null,)"
                                                        R"("wiring":null},null])")}})},
        RewriteCase{"a port with only its index has no settings and no tunnel",
                    R"({"serialPorts":[{"index":2}]})",
                    Document({{"serialPorts", "[" + PortWithIndex(2) + "]"}})},
        RewriteCase{"an empty tunnel has both flags false", R"({"serialPorts":[{"index":1,"tunneling":{}}]})",
                    Document({{"serialPorts",
                               "[" +
                                   PortWithIndex(1, R"({"enabled":false,"isMaster":false,"remoteIp":null,)"
                                                    R"("remotePort":null})") +
                                   "]"}})},
        RewriteCase{"serial enum texts are kept as given, numbers included",
                    R"({"serialPorts":[{"index":1,"parity":"0","stopBits":"two","duplex":"Bogus"}]})",
                    Document({{"serialPorts", "[" +
                                                  WithValues(PortWithIndex(1), {{"parity", R"("0")"},
                                                                                {"stopBits", R"("two")"},
                                                                                {"duplex", R"("Bogus")"}}) +
                                                  "]"}})},
        RewriteCase{"a null port stays null", R"({"serialPorts":[null]})",
                    Document({{"serialPorts", "[null]"}})},
        RewriteCase{"strings are escaped by the system's rule",
                    "{\"description\":\"+/-10V <RS422/485> & 'x' \\\"q\\\" \xC3\xA9\\n\"}",
                    Document({{"description", R"("\u002B/-10V \u003CRS422/485\u003E \u0026 \u0027x\u0027 )"
                                              R"(\u0022q\u0022 \u00E9\n")"}})}),
    orvik::test::NameMember());

struct FailureCase
{
    std::string name;
    std::string input;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class DeviceTemplateReadFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(DeviceTemplateReadFailure, FailsAsAWholeWithAJsonError)
{
    EXPECT_THROW(ParseDeviceTemplate(GetParam().input), JsonError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTemplateReadFailure,
    ::testing::Values(
        FailureCase{"version as a string", R"({"version":"1"})"},
        FailureCase{"version null", R"({"version":null})"},
        FailureCase{"version with a fraction", R"({"version":1.5})"},
        FailureCase{"version beyond 32 bits", R"({"version":2147483648})"},
        FailureCase{"dhcp as a string", R"({"network":{"dhcp":"yes"}})"},
        FailureCase{"web port as a string", R"({"network":{"webPort":"80"}})"},
        FailureCase{"compatible models as a string", R"({"compatibleModels":"KR-131"})"},
        FailureCase{"a number in compatible models", R"({"compatibleModels":[131]})"},
        FailureCase{"identity as a number", R"({"identity":5})"},
        FailureCase{"created at not ISO 8601", R"({"createdAt":"yesterday"})"},
        FailureCase{"created at as a number", R"({"createdAt":20250304})"},
        FailureCase{"lines as an object", R"({"io":{"lines":{}}})"},
        FailureCase{"a line without index",
                    R"({"io":{"lines":[{"name":"DI0","lineType":"digitalInput","enabled":true,"unit":null,)"
                    R"("sensorType":null,"wiring":null}]}})"},
        FailureCase{"a line with index null", R"({"io":{"lines":[{"index":null}]}})"},
        FailureCase{"a line with only capital Index", R"({"io":{"lines":[{"Index":0}]}})"},
        FailureCase{"a second line without index", R"({"io":{"lines":[{"index":0},{"name":"DI1"}]}})"},
        FailureCase{"a port without index", R"({"serialPorts":[{"baudRate":9600}]})"},
        FailureCase{"a port with index null", R"({"serialPorts":[{"index":null}]})"},
        FailureCase{"a tunnel with enabled null",
                    R"({"serialPorts":[{"index":1,"tunneling":{"enabled":null}}]})"},
        FailureCase{"a tunnel with isMaster null",
                    R"({"serialPorts":[{"index":1,"tunneling":{"isMaster":null}}]})"},
        FailureCase{"a document that is an array", "[]"}, FailureCase{"malformed text", R"({"version":1)"},
        FailureCase{"a trailing comma", R"({"version":1,})"},
        FailureCase{"a comment", R"({/* c */"version":1})"}),
    orvik::test::NameMember());

TEST(DeviceTemplateJson, AMissingIndexNamesTheRecordAndTheMemberAndWhere)
{
    try
    {
        ParseDeviceTemplate(R"({"io":{"lines":[{"index":0},{"name":"DI1"}]}})");
        FAIL() << "read without index";
    }
    catch (const JsonError& error)
    {
        const std::string message = error.what();
        EXPECT_NE(message.find("IoLineTemplateConfig"), std::string::npos) << message;
        EXPECT_NE(message.find("'index'"), std::string::npos) << message;
        EXPECT_NE(message.find("$.io.lines[1]"), std::string::npos) << message;
    }
}

TEST(DeviceTemplateJson, AFullTemplateRoundTripsExactlyInBothLayouts)
{
    const auto original = FullTemplate();
    const std::string compact = ToJson(original);
    const std::string indented = ToJson(original, CoreJsonContext);

    EXPECT_EQ(ToJson(ParseDeviceTemplate(compact)), compact);
    EXPECT_EQ(ToJson(ParseDeviceTemplate(indented), CoreJsonContext), indented);
    // Same members, names, order and values; only the white space differs.
    EXPECT_EQ(ToJson(ParseDeviceTemplate(indented)), compact);
    EXPECT_EQ(boost::json::parse(compact), boost::json::parse(indented));

    EXPECT_NE(compact.find(R"("sensorType":"\u002B/-10V")"), std::string::npos);
    EXPECT_NE(compact.find(R"("portMode":"RS422/485")"), std::string::npos);
    EXPECT_NE(compact.find(R"("unit":"\u00B0C")"), std::string::npos);
    EXPECT_NE(compact.find(R"("createdAt":"2025-03-04T05:06:07.12\u002B01:00")"), std::string::npos)
        << compact;
    EXPECT_NE(compact.find(R"("userMacAddresses":["00:11:22:33:44:55",null])"), std::string::npos);
}

TEST(DeviceTemplateJson, ReadValuesLandInTheirMembers)
{
    const auto read = ParseDeviceTemplate(ToJson(FullTemplate()));
    ASSERT_NE(read, nullptr);
    ASSERT_NE(read->Io, nullptr);
    ASSERT_NE(read->Io->Lines, nullptr);
    ASSERT_EQ(read->Io->Lines->size(), 2u);
    EXPECT_EQ(read->Io->Lines->at(1)->Index, 1);
    EXPECT_EQ(read->Io->Lines->at(1)->Wiring, "3-wire");
    EXPECT_EQ(read->Io->CommandTimeout, 2147483647);
    ASSERT_NE(read->SerialPorts, nullptr);
    const auto& port = *read->SerialPorts->at(0);
    EXPECT_EQ(port.StopBits, "OnePointFive");
    ASSERT_NE(port.Tunneling, nullptr);
    EXPECT_TRUE(port.Tunneling->Enabled);
    EXPECT_FALSE(port.Tunneling->IsMaster);
    EXPECT_EQ(port.Tunneling->RemotePort, 4001);
    EXPECT_EQ(read->Network->Dhcp, false);
    EXPECT_EQ(read->Security->AdminPassword, "s3cret+");
    EXPECT_EQ(read->Security->UserPassword, std::nullopt);
    EXPECT_EQ(read->Device->Name, "Pump \"A\" <north>");
    EXPECT_EQ(read->CreatedAt->OffsetMinutes(), 60);
    EXPECT_EQ(read->Version, 1);
}

TEST(DeviceTemplateJson, TheIndentedLayoutIndentsTwoSpacesPerLevelWithCrLf)
{
    const auto made = std::make_shared<const DeviceTemplate>(DeviceTemplate{
        .Network = std::make_shared<const NetworkTemplateSection>(NetworkTemplateSection{.Dhcp = true}),
        .SerialPorts = std::make_shared<const SerialPortTemplateList>(),
        .CompatibleModels = std::make_shared<const TemplateStringList>(TemplateStringList{"KR-131"})});
    const TemplateCacheEntry entry{"00:1A:2B:3C:4D:5E", made,
                                   DateTimeOffset(DateTimeOffset::TicksPerSecond, 0)};

    EXPECT_EQ(ToJson(entry, CoreJsonContext), "{\r\n"
                                              "  \"mac\": \"00:1A:2B:3C:4D:5E\",\r\n"
                                              "  \"template\": {\r\n"
                                              "    \"identity\": null,\r\n"
                                              "    \"network\": {\r\n"
                                              "      \"dhcp\": true,\r\n"
                                              "      \"staticIp\": null,\r\n"
                                              "      \"subnet\": null,\r\n"
                                              "      \"gateway\": null,\r\n"
                                              "      \"dns\": null,\r\n"
                                              "      \"webPort\": null,\r\n"
                                              "      \"upnp\": null\r\n"
                                              "    },\r\n"
                                              "    \"device\": null,\r\n"
                                              "    \"security\": null,\r\n"
                                              "    \"io\": null,\r\n"
                                              "    \"serialPorts\": [],\r\n"
                                              "    \"version\": 1,\r\n"
                                              "    \"family\": null,\r\n"
                                              "    \"compatibleModels\": [\r\n"
                                              "      \"KR-131\"\r\n"
                                              "    ],\r\n"
                                              "    \"description\": null,\r\n"
                                              "    \"createdAt\": null\r\n"
                                              "  },\r\n"
                                              "  \"capturedAt\": \"0001-01-01T00:00:01\\u002B00:00\"\r\n"
                                              "}");
}

TEST(TemplateCacheEntryJson, ReadsTheEntryDefaultsAndKeepsWhatTheFileSays)
{
    const auto bare = ParseTemplateCacheEntry("{}");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->Mac, std::nullopt);
    EXPECT_EQ(bare->Template, nullptr);
    EXPECT_EQ(ToJson(*bare), R"({"mac":null,"template":null,"capturedAt":"0001-01-01T00:00:00\u002B00:00"})");

    const auto other = ParseTemplateCacheEntry(
        R"({"mac":"AA:BB:CC:DD:EE:FF","template":{},"capturedAt":"2025-01-01T01:00:00+01:00","x":1})");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->Mac, "AA:BB:CC:DD:EE:FF");
    ASSERT_NE(other->Template, nullptr);
    EXPECT_EQ(other->Template->Version, 0);
    EXPECT_EQ(ToJson(*other), R"({"mac":"AA:BB:CC:DD:EE:FF","template":)" + Document() +
                                  R"(,"capturedAt":"2025-01-01T01:00:00\u002B01:00"})");

    const auto nulls =
        ParseTemplateCacheEntry(R"({"mac":null,"template":null,"capturedAt":"2025-01-01T00:00:00Z"})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->Mac, std::nullopt);
    EXPECT_EQ(nulls->Template, nullptr);

    EXPECT_EQ(ParseTemplateCacheEntry("null"), std::nullopt);
}

TEST(TemplateCacheEntryJson, AnUnreadableTemplateOrCaptureTimeFailsTheWholeEntry)
{
    for (const char* text : {R"({"capturedAt":null})", R"({"capturedAt":"soon"})", R"({"mac":5})",
                             R"({"template":[]})", R"({"template":{"serialPorts":[{"baudRate":9600}]}})",
                             R"({"template":{"version":null}})", "", "[]"})
    {
        EXPECT_THROW(ParseTemplateCacheEntry(text), JsonError) << text;
    }
}

TEST(TemplateCacheEntryJson, AnEntryRoundTripsThroughTheCacheLayoutWithANewTemplateObject)
{
    const TemplateCacheEntry entry{"00:1A:2B:3C:4D:5E", FullTemplate(),
                                   DateTimeOffset(DateTimeOffset::TicksPerSecond * 63'876'661'567LL + 1, 0)};
    const std::string file = ToJson(entry, CoreJsonContext);
    const auto read = ParseTemplateCacheEntry(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Mac, entry.Mac);
    EXPECT_EQ(read->CapturedAt, entry.CapturedAt);
    EXPECT_EQ(ToJson(read->Template), ToJson(entry.Template));
    EXPECT_EQ(ToJson(*read, CoreJsonContext), file);
    // The template is another object, and templates compare by identity.
    EXPECT_NE(*read, entry);
    EXPECT_EQ(ToJson(*read), ToJson(entry));
}

TEST(TemplateCacheEntry, EqualityTakesTheMacOrdinallyTheTemplateByIdentityAndTheInstant)
{
    const auto shared = FullTemplate();
    const DateTimeOffset utcMidnight(DateTimeOffset::TicksPerDay * 739'251, 0);
    const DateTimeOffset oneAmPlusOne(
        DateTimeOffset::TicksPerDay * 739'251 + DateTimeOffset::TicksPerMinute * 60, 60);

    const TemplateCacheEntry entry{"00:1A:2B:3C:4D:5E", shared, utcMidnight};
    EXPECT_EQ(entry, (TemplateCacheEntry{"00:1A:2B:3C:4D:5E", shared, oneAmPlusOne}));
    EXPECT_NE(entry, (TemplateCacheEntry{"00:1a:2b:3c:4d:5e", shared, utcMidnight}));
    EXPECT_NE(entry, (TemplateCacheEntry{"00:1A:2B:3C:4D:5E", FullTemplate(), utcMidnight}));
    EXPECT_NE(entry, (TemplateCacheEntry{"00:1A:2B:3C:4D:5E", shared,
                                         DateTimeOffset(utcMidnight.ClockTicks() + 1, 0)}));
}

TEST(TemplateCacheEntry, ItsTextFormNamesTheMembers)
{
    const TemplateCacheEntry entry{"00:1A:2B:3C:4D:5E", FullTemplate(), DateTimeOffset()};
    EXPECT_EQ(entry.ToString(), "TemplateCacheEntry { Mac = 00:1A:2B:3C:4D:5E, Template = DeviceTemplate, "
                                "CapturedAt = 0001-01-01T00:00:00+00:00 }");
    EXPECT_EQ(TemplateCacheEntry{}.ToString(),
              "TemplateCacheEntry { Mac = , Template = , CapturedAt = 0001-01-01T00:00:00+00:00 }");
}

} // namespace
