// The drift detector: a table of (template fragment, device values) → the items it records, each
// written "M|D section key template actual"; the field rule on its own; the null elements a
// client's template may hold; and the JSON form of a report.
#include "templates/DriftDetector.h"

#include "records/templates/DeviceTemplateJson.h"
#include "service/runtime/Errors.h"
#include "support/TestNames.h"
#include "templates/DriftReportJson.h"

#include <functional>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using records::DeviceInfo;
using records::IOLineMetadata;
using records::LineInfo;
using records::PortInfo;
using records::PortInfoList;
using Texts = std::vector<std::string>;

Texts Rows(const DriftReport& report)
{
    Texts rows;
    const auto add = [&](char kind, const DriftItemList& items) {
        for (const DriftItem& item : items)
            rows.push_back(std::string(1, kind) + " " + std::string(item.Section) + " " + std::string(item.Key) +
                           " [" + std::string(item.TemplateValue) + "] " +
                           (item.ActualValue ? "[" + std::string(*item.ActualValue) + "]" : "null"));
    };
    add('M', report.Matches);
    add('D', report.Differences);
    return rows;
}

// A device on a static address with every sub-record, the way a KR module reports itself.
DeviceInfo Device()
{
    DeviceInfo info;
    info.IsDhcp = false;
    info.Subnet = "255.255.255.0";
    info.GatewayAddress = "10.0.0.1";
    info.Dns = "10.0.0.2";
    info.WebServerPort = 80;
    info.DeviceName = "Boiler room";
    info.Location = "Hall 2";
    info.CheckConnectivity = true;
    info.CurrentProtocolString = "Modbus TCP";
    info.Dcon = records::DconConfig{.Address = 1, .TcpPort = 9500, .MaxConnections = 4, .CounterUpdateDirection = 24,
                                    .Checksum = 0, .GatewayBaudRate = 6, .GatewayTimeout = 200};
    info.Modbus = records::ModbusConfig{.Address = 3, .TcpPort = 502, .IdleTimeout = 60};
    info.IoLines = records::IoLinesConfig{.PowerOnValues = "0,0", .SafeValues = "1,1", .EStopValues = std::nullopt,
                                           .EStopLine = std::nullopt, .EStopDirection = std::nullopt};
    records::SecurityConfig security;
    security.AdminUserName = "admin";
    security.UserName = "user";
    security.AdminMacFilterEnabled = false;
    security.UserMacFilterEnabled = true;
    security.UserMacAddresses =
        std::make_shared<const records::MacTextList>(records::MacTextList{"02:66:77:88:99:AA", "02:11:22:33:44:55"});
    security.Challenge = 7;
    security.Reset = 1;
    info.Security = security;
    return info;
}

LineInfo DeviceLines(records::IOLineList lines)
{
    LineInfo info;
    info.Lines = std::make_shared<const records::IOLineList>(std::move(lines));
    return info;
}

PortInfo DevicePort(std::int32_t index, records::TunnellingMode tunnel)
{
    PortInfo port;
    port.PortIndex = index;
    port.BaudRate = 9600;
    port.DataBits = 8;
    port.Parity = records::Parity::None;
    port.StopBits = records::StopBits::One;
    port.FlowControl = records::FlowControl::None;
    port.DuplexMode = records::DuplexMode::FullDuplex;
    port.NetworkProtocol = records::NetworkProtocol::RawTcp;
    port.NetworkPortNumber = 10001;
    port.PortMode = 1;
    port.TunnelMode = tunnel;
    return port;
}

struct DriftCase
{
    std::string name;
    std::string templateJson;
    std::function<DeviceInfo()> device;
    std::optional<PortInfoList> ports;
    std::optional<LineInfo> lines;
    Texts expected;
};

class DriftTable : public ::testing::TestWithParam<DriftCase>
{
};

TEST_P(DriftTable, RecordTheComparedSettings)
{
    const auto& c = GetParam();
    const auto wanted = records::ParseDeviceTemplate(c.templateJson);
    ASSERT_NE(wanted, nullptr);
    const DeviceInfo info = c.device();
    const DriftReport report =
        DriftDetector::Compare(*wanted, info, c.ports ? &*c.ports : nullptr, c.lines ? &*c.lines : nullptr);
    EXPECT_EQ(Rows(report), c.expected);
    // The same inputs give the same report, item for item.
    EXPECT_EQ(DriftDetector::Compare(*wanted, info, c.ports ? &*c.ports : nullptr, c.lines ? &*c.lines : nullptr),
              report);
}

DeviceInfo OnDhcpWithoutAddresses()
{
    DeviceInfo info = Device();
    info.IsDhcp = true;
    info.Subnet.reset();
    info.GatewayAddress.reset();
    info.Dns.reset();
    return info;
}

DeviceInfo WithoutSecurity()
{
    DeviceInfo info = Device();
    info.Security.reset();
    return info;
}

DeviceInfo WithoutSubRecords()
{
    DeviceInfo info = Device();
    info.Dcon.reset();
    info.Modbus.reset();
    info.IoLines.reset();
    info.CurrentProtocolString.reset();
    return info;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriftTable,
    ::testing::Values(
        DriftCase{"network against a DHCP device without addresses",
                  R"({"network":{"dhcp":true,"subnet":"255.0.0.0","gateway":"","dns":null,"webPort":80,"staticIp":"1.2.3.4","upnp":true}})",
                  OnDhcpWithoutAddresses, std::nullopt, std::nullopt,
                  Texts{"M network network.dhcp [True] [True]", "M network network.gateway [] null",
                        "M network network.webPort [80] [80]", "D network network.subnet [255.0.0.0] null"}},
        DriftCase{"DHCP wanted from a static device", R"({"network":{"dhcp":true}})", Device, std::nullopt,
                  std::nullopt, Texts{"D network network.dhcp [True] [False]"}},
        DriftCase{"location differing in case and a trailing blank matches",
                  R"({"device":{"name":"Boiler room","location":"HALL 2 ","checkConnectivity":false}})", Device,
                  std::nullopt, std::nullopt,
                  Texts{"M device device.name [Boiler room] [Boiler room]", "M device device.location [HALL 2 ] [Hall 2]",
                        "D device device.checkConnectivity [False] [True]"}},
        DriftCase{"identity and device sections compare the three device rows only",
                  R"({"identity":{"mac":"00:00:00:00:00:01","ip":"10.9.9.9"},"device":{"name":"x"},"version":7,"family":"TL","compatibleModels":["TL-1"]})",
                  Device, std::nullopt, std::nullopt, Texts{"D device device.name [x] [Boiler room]"}},
        DriftCase{"io settings against the device's sub-records",
                  R"({"io":{"protocol":"modbus","dconAddress":1,"dconTcpPort":9501,"maxConnections":4,"maxConnectionsPerDevice":9,"idleTimeout":9,"counterUpdate":24,"checksum":0,"modbusTcpPort":502,"modbusSlaveId":4,"modbusIdleTimeout":60,"gatewayBaudRate":6,"commandTimeout":200,"powerOnValues":"0,0","safeValues":"1,0","eStopValues":"","eStopLine":"3","eStopDirection":"up"}})",
                  Device, std::nullopt, std::nullopt,
                  Texts{"M io io.protocol [modbus] [Modbus]", "M io io.dconAddress [1] [1]",
                        "M io io.maxConnections [4] [4]", "M io io.checksum [0] [0]", "M io io.counterUpdate [24] [24]",
                        "M io io.gatewayBaudRate [6] [6]", "M io io.commandTimeout [200] [200]",
                        "M io io.modbusTcpPort [502] [502]", "M io io.modbusIdleTimeout [60] [60]",
                        "M io io.powerOnValues [0,0] [0,0]", "M io io.eStopValues [] null",
                        "D io io.dconTcpPort [9501] [9500]", "D io io.modbusSlaveId [4] [3]",
                        "D io io.safeValues [1,0] [1,1]"}},
        DriftCase{"io settings against a device without sub-records",
                  R"({"io":{"protocol":"ASCII","dconAddress":1,"modbusTcpPort":502,"powerOnValues":"0"}})",
                  WithoutSubRecords, std::nullopt, std::nullopt,
                  Texts{"D io io.protocol [ASCII] null", "D io io.dconAddress [1] null",
                        "D io io.modbusTcpPort [502] null", "D io io.powerOnValues [0] null"}},
        DriftCase{"lines by position and the missing second line",
                  R"({"io":{"lines":[{"index":5,"name":"Level","enabled":true,"lineType":"rtd","sensorType":"pt100-385","wiring":"3-wire","unit":"x"},{"index":0,"name":"Flow","enabled":false,"sensorType":" ","wiring":"2-wire"}]}})",
                  WithoutSubRecords, std::nullopt,
                  DeviceLines({IOLineMetadata{"level", "analogInput", "mA", 1.0, true, 128, 3},
                               IOLineMetadata{"spare", "analogInput", "mA", 1.0, true, 8, std::nullopt}}),
                  Texts{"M io.lines[0] io.lines[0].name [Level] [level]",
                        "M io.lines[0] io.lines[0].enabled [True] [True]",
                        "M io.lines[0] io.lines[0].sensorType [pt100-385] [Pt100-385]",
                        "M io.lines[0] io.lines[0].wiring [3-wire] [3-wire]",
                        "D io.lines[1] io.lines[1].name [Flow] [spare]",
                        "D io.lines[1] io.lines[1].enabled [False] [True]",
                        "D io.lines[1] io.lines[1].sensorType [ ] [+/-10V]",
                        "D io.lines[1] io.lines[1].wiring [2-wire] null"}},
        DriftCase{"a template line beyond the device's lines",
                  R"({"io":{"lines":[{"index":0,"name":"A"},{"index":1,"name":"B","enabled":true,"sensorType":"","wiring":"4-wire"}]}})",
                  WithoutSubRecords, std::nullopt, DeviceLines({IOLineMetadata{"A", "digitalInput", {}, {}, true, {}, {}}}),
                  Texts{"M io.lines[0] io.lines[0].name [A] [A]", "M io.lines[1] io.lines[1].sensorType [] null",
                        "D io.lines[1] io.lines[1].name [B] null", "D io.lines[1] io.lines[1].enabled [True] null",
                        "D io.lines[1] io.lines[1].wiring [4-wire] null"}},
        DriftCase{"lines are not compared without a line page",
                  R"({"io":{"lines":[{"index":0,"name":"A"}]}})", WithoutSubRecords, std::nullopt, std::nullopt,
                  Texts{}},
        DriftCase{"ports by index, tunnel rows only with a tunnel",
                  R"({"serialPorts":[{"index":2,"portMode":"rs422/485","baudRate":9600,"dataBits":7,"parity":"none","stopBits":"One","flowControl":"None","duplex":"FullDuplex","protocol":"RawTcp","tcpPort":10001,"idleTimeout":0,"fifoEnabled":false,"overrideAppSettings":false,"tunneling":{"enabled":false,"isMaster":true,"remoteIp":"1.1.1.1","remotePort":5}},{"index":1,"baudRate":9600}]})",
                  Device, PortInfoList{DevicePort(1, records::TunnellingMode::SlaveOn), DevicePort(2, records::TunnellingMode::Off)},
                  std::nullopt,
                  Texts{"M serial.2 serial.2.portMode [rs422/485] [RS422/485]", "M serial.2 serial.2.baudRate [9600] [9600]",
                        "M serial.2 serial.2.parity [none] [None]", "M serial.2 serial.2.stopBits [One] [One]",
                        "M serial.2 serial.2.flowControl [None] [None]", "M serial.2 serial.2.duplex [FullDuplex] [FullDuplex]",
                        "M serial.2 serial.2.protocol [RawTcp] [RawTcp]", "M serial.2 serial.2.tcpPort [10001] [10001]",
                        "M serial.2 serial.2.idleTimeout [0] [0]", "M serial.2 serial.2.fifoEnabled [False] [False]",
                        "M serial.2 serial.2.overrideAppSettings [False] [False]",
                        "M serial.2 serial.2.tunneling.enabled [False] [False]",
                        "M serial.2 serial.2.tunneling.isMaster [True] [True]",
                        "M serial.1 serial.1.baudRate [9600] [9600]", "D serial.2 serial.2.dataBits [7] [8]"}},
        DriftCase{"a template port the device does not have",
                  R"({"serialPorts":[{"index":3,"portMode":"RS232","parity":" ","tunneling":{"enabled":true,"isMaster":false}}]})",
                  Device, PortInfoList{DevicePort(1, records::TunnellingMode::Off), DevicePort(2, records::TunnellingMode::Off)},
                  std::nullopt,
                  Texts{"M serial.3 serial.3.parity [ ] null", "D serial.3 serial.3.portMode [RS232] null",
                        "D serial.3 serial.3.tunneling.enabled [True] null",
                        "D serial.3 serial.3.tunneling.isMaster [False] null"}},
        DriftCase{"ports are not compared without a port list", R"({"serialPorts":[{"index":1,"baudRate":1}]})",
                  Device, std::nullopt, std::nullopt, Texts{}},
        DriftCase{"security with MACs in another order and case",
                  R"({"security":{"adminUsername":"Admin","userUsername":"guest","adminPassword":"x","adminPasswordSet":true,"adminMacFilterEnabled":false,"userMacFilterEnabled":true,"adminMacAddress":"001122334455","userMacAddresses":["02:11:22:33:44:55","02:66:77:88:99:aa"],"authentication":"basic","resetProtection":"AdminOnly"}})",
                  Device, std::nullopt, std::nullopt,
                  Texts{"M security security.adminUsername [Admin] [admin]",
                        "M security security.adminMacFilterEnabled [False] [False]",
                        "M security security.userMacFilterEnabled [True] [True]",
                        "M security security.userMacAddresses [02:11:22:33:44:55,02:66:77:88:99:aa] [02:11:22:33:44:55,02:66:77:88:99:AA]",
                        "M security security.authentication [basic] [Basic]",
                        "M security security.resetProtection [AdminOnly] [AdminOnly]",
                        "D security security.userUsername [guest] [user]"}},
        DriftCase{"security against a device without a security record",
                  R"({"security":{"adminUsername":"admin","adminMacFilterEnabled":true,"userMacAddresses":["02:11:22:33:44:55"],"authentication":"Basic","resetProtection":"Everybody"}})",
                  WithoutSecurity, std::nullopt, std::nullopt,
                  Texts{"D security security.adminUsername [admin] null",
                        "D security security.adminMacFilterEnabled [True] null",
                        "D security security.userMacAddresses [02:11:22:33:44:55] []",
                        "D security security.authentication [Basic] null",
                        "D security security.resetProtection [Everybody] null"}},
        DriftCase{"an empty MAC list is not compared", R"({"security":{"userMacAddresses":[]}})", Device,
                  std::nullopt, std::nullopt, Texts{}}),
    test::NameMember());

struct FieldCase
{
    std::string name;
    std::optional<std::string> templateValue;
    std::optional<std::string> actualValue;
    std::optional<bool> matches; // none: nothing recorded
};

class DriftFields : public ::testing::TestWithParam<FieldCase>
{
};

TEST_P(DriftFields, CompareTheNormalisedTexts)
{
    const auto& c = GetParam();
    DriftItemList matches;
    DriftItemList differences;
    DriftDetector::CompareField("network", "dhcp", c.templateValue, c.actualValue, matches, differences);
    if (!c.matches)
    {
        EXPECT_TRUE(matches.empty() && differences.empty());
        return;
    }
    const DriftItem expected{"network", "network.dhcp", *c.templateValue, c.actualValue};
    EXPECT_EQ(matches, *c.matches ? DriftItemList{expected} : DriftItemList{});
    EXPECT_EQ(differences, *c.matches ? DriftItemList{} : DriftItemList{expected});
}

INSTANTIATE_TEST_SUITE_P(Table, DriftFields,
                         ::testing::Values(FieldCase{"True against DHCP", "True", "DHCP", true},
                                           FieldCase{"false against static in capitals", " false", "STATIC", true},
                                           FieldCase{"trailing blank and case", "Hall ", "hall", true},
                                           FieldCase{"empty against null", "", std::nullopt, true},
                                           FieldCase{"blank against null", " \t", std::nullopt, true},
                                           FieldCase{"text against null", "a", std::nullopt, false},
                                           FieldCase{"one against true", "1", "True", true},
                                           FieldCase{"null template value records nothing", std::nullopt, "x",
                                                     std::nullopt},
                                           FieldCase{"different texts", "10.0.0.1", "10.0.0.2", false}),
                         test::NameMember());

TEST(DriftDetector, MacListsSortTheSameInAnyOrderAndCase)
{
    const std::string a = DriftDetector::SortAndJoinMacs({"bb", "AA", "aa", "Ab", "ab"});
    const std::string b = DriftDetector::SortAndJoinMacs({"ab", "aa", "Ab", "bb", "AA"});
    EXPECT_EQ(a, "AA,aa,Ab,ab,bb");
    EXPECT_EQ(a, b);
    EXPECT_EQ(DriftDetector::SortAndJoinMacs({}), "");
}

TEST(DriftDetector, TemplateLineTypeChoosesTheSensorTable)
{
    const IOLineMetadata line{"AI1", "analogInput", {}, {}, true, 41, std::nullopt};
    EXPECT_EQ(DriftDetector::InferSensorType(&line, std::string_view("rtd")), "Ni120-672");
    EXPECT_EQ(DriftDetector::InferSensorType(&line, std::nullopt), "unknown-41");
    EXPECT_EQ(DriftDetector::InferSensorType(nullptr, std::string_view("rtd")), std::nullopt);
}

TEST(DriftDetector, NullElementsInLinesOrPortsAreRefused)
{
    const auto lines = records::ParseDeviceTemplate(R"({"io":{"lines":[{"index":0},null]}})");
    const auto ports = records::ParseDeviceTemplate(R"({"serialPorts":[null]})");
    const DeviceInfo info = Device();
    EXPECT_THAT([&] { DriftDetector::Compare(*lines, info, nullptr, nullptr); },
                ::testing::ThrowsMessage<runtime::InvalidDataError>(
                    ::testing::StrEq("Template io.lines holds a null element")));
    EXPECT_THAT([&] { DriftDetector::Compare(*ports, info, nullptr, nullptr); },
                ::testing::ThrowsMessage<runtime::InvalidDataError>(
                    ::testing::StrEq("Template serialPorts holds a null element")));
}

// A list keeps its items' texts in one buffer. Keys of every length, values that are null or
// empty, and items that view the very list they are added to all keep their texts through the
// buffer's growth, copies, moves and assignments (the sanitizers watch the buffer).
TEST(DriftItemList, KeepsItsTextsThroughGrowthCopiesAndMovesAtEveryLength)
{
    for (const std::size_t length : {0, 1, 43, 44, 45, 200})
    {
        SCOPED_TRACE("name length " + std::to_string(length));
        const std::string name(length, 'k');
        const std::string key = "serial.16." + name;
        const std::string keyTwice = "serial.16." + key;
        const DriftItem first{"serial.16", key, "a", "A"};
        DriftItemList items;
        DriftItemList differences;
        DriftDetector::CompareField("serial.16", name, std::string("a"), std::string("A"), items, differences);
        ASSERT_EQ(items.size(), 1U);
        EXPECT_EQ(items[0], first);
        EXPECT_TRUE(differences.empty());

        // An item copied from the list itself, while the buffer has to grow.
        items.push_back(items[0]);
        // A difference ("a" against null), so it lands in the list given second.
        DriftDetector::CompareField(items[0].Section, items[1].Key, items[0].TemplateValue, std::nullopt,
                                    differences, items);
        for (int i = 0; i < 50; ++i)
            items.push_back(DriftItem{"io", "io.x", "", std::string_view()});
        ASSERT_EQ(items.size(), 53U);
        EXPECT_EQ(items[1], first);
        EXPECT_EQ(items[2], (DriftItem{"serial.16", keyTwice, "a", std::nullopt}));
        EXPECT_EQ(items[52], (DriftItem{"io", "io.x", "", ""}));
        EXPECT_NE(items[52], (DriftItem{"io", "io.x", "", std::nullopt}));

        DriftItemList copied = items;
        DriftItemList moved = std::move(items);
        items = copied;
        const DriftItemList& self = items;
        items = self;
        DriftItemList assigned{DriftItem{"network", "network.dhcp", "True", "True"}};
        assigned = std::move(moved);
        for (const DriftItemList* list : {&copied, &items, &assigned})
        {
            ASSERT_EQ(list->size(), 53U);
            EXPECT_EQ((*list)[0], first);
            EXPECT_EQ((*list)[2].ActualValue, std::nullopt);
            EXPECT_EQ(list->back(), (DriftItem{"io", "io.x", "", ""}));
        }
    }
}

// Texts of every length from 0 to 40 keep every byte in place (short texts are copied in pieces
// that overlap), in a list, in a copy of it whose buffer is full to the byte, and in a list
// moved from.
TEST(DriftItemList, KeepsEveryByteOfTextsOfEveryLength)
{
    const auto text = [](std::size_t length, char first) {
        std::string made;
        for (std::size_t i = 0; i < length; ++i)
            made += static_cast<char>(first + static_cast<char>(i % 26));
        return made;
    };
    const auto item = [&](std::size_t length) {
        const std::string section = text(length, 'a');
        return std::tuple{section, section + "." + text(length, 'A'), text(40 - length, 'a'),
                          length % 3 == 0 ? std::nullopt : std::optional<std::string>(text(length, 'b'))};
    };
    const auto append = [&](DriftItemList& list, std::size_t length) {
        const auto [section, key, templateValue, actual] = item(length);
        list.Append(section, text(length, 'A'), templateValue,
                    actual ? std::optional<std::string_view>(*actual) : std::nullopt);
    };
    // The items from `at` on hold the texts of lengths `from` to `to` (not included).
    const auto expectAll = [&](const DriftItemList& list, std::size_t at, std::size_t from, std::size_t to) {
        ASSERT_GE(list.size(), at + to - from);
        for (std::size_t length = from; length < to; ++length)
        {
            const auto [section, key, templateValue, actual] = item(length);
            const std::optional<std::string_view> actualView =
                actual ? std::optional<std::string_view>(*actual) : std::nullopt;
            EXPECT_EQ(list[at + length - from], (DriftItem{section, key, templateValue, actualView}))
                << "length " << length;
        }
    };

    DriftItemList items;
    for (std::size_t length = 0; length <= 40; ++length)
        append(items, length);
    EXPECT_EQ(items.size(), 41U);
    expectAll(items, 0, 0, 41);

    DriftItemList copied = items;
    for (std::size_t length = 0; length <= 40; ++length)
        append(copied, length);
    EXPECT_EQ(copied.size(), 82U);
    expectAll(copied, 0, 0, 41);
    expectAll(copied, 41, 0, 41);

    DriftItemList moved = std::move(items);
    for (std::size_t length = 20; length <= 40; ++length)
        append(items, length);
    EXPECT_EQ(items.size(), 21U);
    expectAll(items, 0, 20, 41);
    expectAll(moved, 0, 0, 41);
}

// Lists are equal when their items' texts are, however their buffers were filled; an item's
// section need not begin its key.
TEST(DriftItemList, ComparesItemsByTheirTexts)
{
    DriftItemList recorded;
    DriftItemList unused;
    recorded.reserve(8, 1024);
    DriftDetector::CompareField("device", "name", std::string("x"), std::nullopt, unused, recorded);
    const DriftItemList pushed{DriftItem{"device", "device.name", "x", std::nullopt}};
    EXPECT_EQ(recorded, pushed);
    EXPECT_NE(recorded, (DriftItemList{DriftItem{"device", "device.name", "x", ""}}));
    EXPECT_NE(recorded, (DriftItemList{DriftItem{"devic", "device.name", "x", std::nullopt}}));
    EXPECT_NE(recorded, DriftItemList{});

    const DriftItemList apart{DriftItem{"security", "device.name", "x", "y"}};
    EXPECT_EQ(apart[0].Section, "security");
    EXPECT_EQ(apart[0].Key, "device.name");
    EXPECT_EQ(apart.front().ActualValue, "y");
}

TEST(DriftReportJson, WritesEveryMemberWithNullActualValuesAndEscapes)
{
    const DriftReport report{{DriftItem{"device", "device.name", "Ger\xc3\xa4t <1> & 'x' \"y\" + `z`", "Ger\xc3\xa4t"}},
                             {DriftItem{"network", "network.subnet", "255.0.0.0", std::nullopt}}};
    EXPECT_EQ(json::ToJson(report),
              R"({"matches":[{"section":"device","key":"device.name","templateValue":"Ger\u00E4t \u003C1\u003E \u0026 \u0027x\u0027 \u0022y\u0022 \u002B \u0060z\u0060","actualValue":"Ger\u00E4t"}],)"
              R"("differences":[{"section":"network","key":"network.subnet","templateValue":"255.0.0.0","actualValue":null}]})");
    EXPECT_EQ(json::ToJson(DriftReport{}), R"({"matches":[],"differences":[]})");
}

} // namespace
} // namespace orvik::templates
