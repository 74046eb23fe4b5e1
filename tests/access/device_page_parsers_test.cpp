// The page parsers of the device XML client on hand-written pages: one table per page, each row a
// page and what the record must say about it.
#include "access/comms/FwtElementParser.h"
#include "access/comms/XmlEndpointClient.h"
#include "records/xml/XmlPage.h"
#include "support/TestNames.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

using records::DeviceDescription;
using records::DeviceInfo;
using records::LineInfo;
using records::McuClass;
using records::PortInfo;
using records::XmlPage;
using Texts = std::vector<std::string>;
using testing::ElementsAre;
using testing::IsEmpty;

XmlPage Page(const std::string& body)
{
    return XmlPage::Load(body);
}

template <class Record> struct PageCase
{
    const char* name;
    std::string page;
    std::function<void(const Record&)> check;
};

template <class Record> void PrintTo(const PageCase<Record>& c, std::ostream* out)
{
    *out << c.name;
}

// ---- description.xml ----------------------------------------------------------------------------

using DescriptionCase = PageCase<DeviceDescription>;

class DescriptionPage : public testing::TestWithParam<DescriptionCase>
{
};

TEST_P(DescriptionPage, GivesTheRecordItsRulesSay)
{
    GetParam().check(XmlEndpointClient::ParseDescription(Page(GetParam().page)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DescriptionPage,
    testing::Values(
        DescriptionCase{"Upnp_layout_gives_name_cleaned_url_and_mac",
                        R"(<root xmlns="urn:schemas-upnp-org:device-1-0"><device>)"
                        "<friendlyName>Pump Station</friendlyName>"
                        "<presentationURL>http://192.168.1.20:80</presentationURL>"
                        "<serialNumber>02-1a-2b-3c-4d-5e</serialNumber></device></root>",
                        [](const DeviceDescription& d) {
                            EXPECT_EQ(d.DeviceName, "Pump Station");
                            EXPECT_EQ(d.DeviceUrl, "http://192.168.1.20");
                            EXPECT_EQ(d.MacAddress, "02:1A:2B:3C:4D:5E");
                        }},
        DescriptionCase{"Serial_number_that_is_no_mac_leaves_the_rest_alone",
                        "<root><serialNumber>20240117</serialNumber><friendlyName>X</friendlyName>"
                        "<modelNumber>KR-726</modelNumber></root>",
                        [](const DeviceDescription& d) {
                            EXPECT_EQ(d.MacAddress, std::nullopt);
                            EXPECT_EQ(d.DeviceName, "X");
                            EXPECT_EQ(d.ModelNumber, "KR-726");
                        }},
        DescriptionCase{"Software_names_the_version_without_fwver", "<root><software>1.2</software></root>",
                        [](const DeviceDescription& d) { EXPECT_EQ(d.FirmwareVersion, "1.2"); }},
        DescriptionCase{"Empty_fwver_wins_over_software", "<root><software>1.2</software><fwver/></root>",
                        [](const DeviceDescription& d) { EXPECT_EQ(d.FirmwareVersion, ""); }},
        DescriptionCase{"Dhcp_1_is_true", "<root><dhcp>1</dhcp></root>",
                        [](const DeviceDescription& d) { EXPECT_TRUE(d.IsDhcp); }},
        DescriptionCase{"Dhcp_true_is_false", "<root><dhcp>true</dhcp></root>",
                        [](const DeviceDescription& d) { EXPECT_FALSE(d.IsDhcp); }},
        DescriptionCase{"Dhcp_0_is_false", "<root><dhcp>0</dhcp></root>",
                        [](const DeviceDescription& d) { EXPECT_FALSE(d.IsDhcp); }},
        DescriptionCase{"Dhcp_1_after_a_blank_is_false", "<root><dhcp> 1</dhcp></root>",
                        [](const DeviceDescription& d) { EXPECT_FALSE(d.IsDhcp); }},
        DescriptionCase{"Dhcp_missing_is_false", "<root/>", [](const DeviceDescription& d) { EXPECT_FALSE(d.IsDhcp); }},
        DescriptionCase{"Noofports_4", "<root><noofports>4</noofports></root>",
                        [](const DeviceDescription& d) { EXPECT_EQ(d.NoOfPorts, 4); }},
        DescriptionCase{"Noofports_four_is_0", "<root><noofports>four</noofports></root>",
                        [](const DeviceDescription& d) { EXPECT_EQ(d.NoOfPorts, 0); }},
        DescriptionCase{"Fwt_Tiva", "<root><fwt>Tiva</fwt></root>",
                        [](const DeviceDescription& d) {
                            EXPECT_EQ(d.FirmwareType, "Tiva");
                            EXPECT_EQ(d.McuClass, McuClass::Tiva);
                        }},
        DescriptionCase{"Fwt_stellaris_with_blanks_is_trimmed", "<root><fwt>\n stellaris \t</fwt></root>",
                        [](const DeviceDescription& d) {
                            EXPECT_EQ(d.FirmwareType, "stellaris");
                            EXPECT_EQ(d.McuClass, McuClass::Stellaris);
                        }},
        DescriptionCase{"Fwt_X_is_an_unknown_class", "<root><fwt>X</fwt></root>",
                        [](const DeviceDescription& d) {
                            EXPECT_EQ(d.FirmwareType, "X");
                            EXPECT_EQ(d.McuClass, McuClass::Unknown);
                        }},
        DescriptionCase{"Fwt_empty_without_attributes", "<root><fwt/></root>",
                        [](const DeviceDescription& d) {
                            EXPECT_EQ(d.FirmwareType, std::nullopt);
                            EXPECT_EQ(d.McuClass, McuClass::Unknown);
                            EXPECT_EQ(d.McuMetadata, std::nullopt);
                        }},
        DescriptionCase{"Fwt_attributes_give_the_chip_details",
                        R"(<root><fwt mcuID0="A1" FLASH="256KB" SRAM="32 kb" rev="B">Tiva</fwt></root>)",
                        [](const DeviceDescription& d) {
                            ASSERT_TRUE(d.McuMetadata);
                            EXPECT_EQ(d.McuMetadata->McuId0, "A1");
                            EXPECT_EQ(d.McuMetadata->McuId1, std::nullopt);
                            EXPECT_EQ(d.McuMetadata->FlashKb, 256);
                            EXPECT_EQ(d.McuMetadata->SramKb, 32);
                            ASSERT_TRUE(d.McuMetadata->ExtraAttributes);
                            EXPECT_THAT(*d.McuMetadata->ExtraAttributes,
                                        ElementsAre(std::pair<std::string, std::string>{"rev", "B"}));
                        }},
        DescriptionCase{"Fwt_flash_in_megabytes_is_not_scaled", R"(<root><fwt FLASH="1MB" SRAM="512">T</fwt></root>)",
                        [](const DeviceDescription& d) {
                            ASSERT_TRUE(d.McuMetadata);
                            EXPECT_EQ(d.McuMetadata->FlashKb, 1);
                            EXPECT_EQ(d.McuMetadata->SramKb, 512);
                        }},
        DescriptionCase{"Fwt_only_an_unreadable_size_gives_no_details", R"(<root><fwt FLASH="big">T</fwt></root>)",
                        [](const DeviceDescription& d) { EXPECT_EQ(d.McuMetadata, std::nullopt); }},
        DescriptionCase{"Fwt_only_a_size_beyond_32_bits_gives_no_details",
                        R"(<root><fwt FLASH="2147483648KB">T</fwt></root>)",
                        [](const DeviceDescription& d) { EXPECT_EQ(d.McuMetadata, std::nullopt); }},
        DescriptionCase{"Fwt_attributes_differing_in_case_are_one_key_keeping_the_first_spelling",
                        R"(<root><fwt Rev="B" REV="C">T</fwt></root>)",
                        [](const DeviceDescription& d) {
                            ASSERT_TRUE(d.McuMetadata && d.McuMetadata->ExtraAttributes);
                            EXPECT_THAT(*d.McuMetadata->ExtraAttributes,
                                        ElementsAre(std::pair<std::string, std::string>{"Rev", "C"}));
                        }},
        DescriptionCase{"Second_fwt_is_ignored_with_its_attributes",
                        R"(<root><a><fwt>Stellaris</fwt></a><fwt mcuID0="A1">Tiva</fwt></root>)",
                        [](const DeviceDescription& d) {
                            EXPECT_EQ(d.FirmwareType, "Stellaris");
                            EXPECT_EQ(d.McuClass, McuClass::Stellaris);
                            EXPECT_EQ(d.McuMetadata, std::nullopt);
                        }},
        DescriptionCase{
            "Every_member_comes_from_its_own_element",
            "<root><device><iconList><icon><url>/a.png</url></icon><icon><url>/b.png</url></icon></iconList>"
            "<manufacturer>Quorvex</manufacturer><modelName>KR-726 - Relays</modelName>"
            "<modelNumber>KR-726</modelNumber><UDN>uuid:1</UDN><x_hardwareId>HW-2</x_hardwareId>"
            "<sip>10.0.0.5</sip><ipmask>255.255.255.0</ipmask><gateway>10.0.0.1</gateway>"
            "<noofiolines>12</noofiolines><noofdigitalinputlines>8</noofdigitalinputlines>"
            "<noofdigitaloutputlines>4</noofdigitaloutputlines><currentnetworkioprotocol>2"
            "</currentnetworkioprotocol><currentnetworkioprotocoltcpport> 502 </currentnetworkioprotocoltcpport>"
            "<upg>/upgrade.htm</upg><presentationURL>http://10.0.0.5:8080</presentationURL></device></root>",
            [](const DeviceDescription& d) {
                DeviceDescription expected;
                expected.IconUrl = "/a.png";
                expected.Manufacturer = "Quorvex";
                expected.ModelNumber = "KR-726";
                expected.Model = "KR-726 - Relays";
                expected.UniqueDeviceName = "uuid:1";
                expected.DeviceUrl = "http://10.0.0.5:8080";
                expected.HardwareId = "HW-2";
                expected.StaticIPAddress = "10.0.0.5";
                expected.NetworkMask = "255.255.255.0";
                expected.GatewayAddress = "10.0.0.1";
                expected.NoOfIOLines = 12;
                expected.NoOfDigitalInputLines = 8;
                expected.NoOfDigitalOutputLines = 4;
                expected.CurrentNetworkIOProtocol = 2;
                expected.CurrentNetworkIOProtocolTcpPort = 502;
                expected.UpgradeLink = "/upgrade.htm";
                EXPECT_EQ(d, expected);
            }}),
    test::NameMember());

// ---- the firmware-type element and its sizes ----------------------------------------------------

struct KbCase
{
    const char* name;
    std::string text;
    std::optional<std::int32_t> expected;
};

class FwtSize : public testing::TestWithParam<KbCase>
{
};

TEST_P(FwtSize, IsTheFigureAsWrittenOrNothing)
{
    EXPECT_EQ(FwtElementParser::ParseKb(GetParam().text), GetParam().expected);
    // The records' own reader of the attribute gives the same for every text.
    EXPECT_EQ(records::McuMetadata::TryParseSizeKb(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FwtSize,
    testing::Values(KbCase{"Kilobytes", "256KB", 256}, KbCase{"Lower_case_unit_after_a_blank", "32 kb", 32},
                    KbCase{"Megabytes_not_scaled", "1MB", 1}, KbCase{"No_unit", "512", 512},
                    KbCase{"Blanks_everywhere", " \t64 Kb \r\n", 64}, KbCase{"Zero", "0", 0},
                    KbCase{"No_break_spaces_are_blanks", "\xC2\xA0" "128\xE2\x80\x83" "KB\xE3\x80\x80", 128},
                    KbCase{"Largest_int32", "2147483647", 2147483647},
                    KbCase{"Beyond_int32", "2147483648", std::nullopt}, KbCase{"Hex", "0x100", std::nullopt},
                    KbCase{"Fraction", "1.5MB", std::nullopt}, KbCase{"KiB", "256 KiB", std::nullopt},
                    KbCase{"K_alone", "256K", std::nullopt}, KbCase{"GB", "1GB", std::nullopt},
                    KbCase{"Sign", "+256", std::nullopt}, KbCase{"Word", "big", std::nullopt},
                    KbCase{"Arabic_indic_digits", "\xD9\xA2\xD9\xA5\xD9\xA6", std::nullopt},
                    KbCase{"Fullwidth_digits", "\xEF\xBC\x93\xEF\xBC\x92KB", std::nullopt},
                    KbCase{"Invalid_utf8_after_the_unit", "256KB\xFF", std::nullopt},
                    KbCase{"Empty", "", std::nullopt}, KbCase{"Blank", "   ", std::nullopt}),
    test::NameMember());

TEST(FwtSize, MissingTextHasNoSize)
{
    EXPECT_EQ(FwtElementParser::ParseKb(std::nullopt), std::nullopt);
}

// ---- devinfo.xml --------------------------------------------------------------------------------

using InfoCase = PageCase<DeviceInfo>;

class InformationPage : public testing::TestWithParam<InfoCase>
{
};

TEST_P(InformationPage, GivesTheRecordItsRulesSay)
{
    GetParam().check(XmlEndpointClient::ParseDeviceInfo(Page(GetParam().page)));
}

const auto AdminMacs = [](const DeviceInfo& info) { return *info.Security->AdminMacAddresses; };
const auto UserMacs = [](const DeviceInfo& info) { return *info.Security->UserMacAddresses; };

INSTANTIATE_TEST_SUITE_P(
    Table, InformationPage,
    testing::Values(
        InfoCase{"Empty_page_gives_defaults_and_all_four_groups", "<devinfo/>",
                 [](const DeviceInfo& info) {
                     ASSERT_TRUE(info.Dcon && info.Modbus && info.IoLines && info.Security);
                     EXPECT_EQ(*info.Dcon, records::DconConfig{});
                     EXPECT_EQ(*info.Modbus, records::ModbusConfig{});
                     EXPECT_EQ(*info.IoLines, records::IoLinesConfig{});
                     EXPECT_THAT(AdminMacs(info), IsEmpty());
                     EXPECT_THAT(UserMacs(info), IsEmpty());
                     records::DeviceInfo expected;
                     expected.Dcon = records::DconConfig{};
                     expected.Modbus = records::ModbusConfig{};
                     expected.IoLines = records::IoLinesConfig{};
                     records::SecurityConfig security;
                     security.AdminMacAddresses = info.Security->AdminMacAddresses;
                     security.UserMacAddresses = info.Security->UserMacAddresses;
                     expected.Security = security;
                     EXPECT_EQ(info, expected);
                 }},
        InfoCase{"Dhcp_DHCP", "<d><dhcp>DHCP</dhcp></d>", [](const DeviceInfo& i) { EXPECT_TRUE(i.IsDhcp); }},
        InfoCase{"Dhcp_dhcp", "<d><dhcp>dhcp</dhcp></d>", [](const DeviceInfo& i) { EXPECT_TRUE(i.IsDhcp); }},
        InfoCase{"Dhcp_Dhcp", "<d><dhcp>Dhcp</dhcp></d>", [](const DeviceInfo& i) { EXPECT_TRUE(i.IsDhcp); }},
        InfoCase{"Dhcp_1_is_false", "<d><dhcp>1</dhcp></d>", [](const DeviceInfo& i) { EXPECT_FALSE(i.IsDhcp); }},
        InfoCase{"Dhcp_Static_is_false", "<d><dhcp>Static</dhcp></d>",
                 [](const DeviceInfo& i) { EXPECT_FALSE(i.IsDhcp); }},
        InfoCase{"Dhcp_with_a_blank_after_is_false", "<d><dhcp>DHCP </dhcp></d>",
                 [](const DeviceInfo& i) { EXPECT_FALSE(i.IsDhcp); }},
        InfoCase{"Chkconn_1", "<d><chkconn>1</chkconn></d>", [](const DeviceInfo& i) { EXPECT_TRUE(i.CheckConnectivity); }},
        InfoCase{"Chkconn_2", "<d><chkconn>2</chkconn></d>", [](const DeviceInfo& i) { EXPECT_TRUE(i.CheckConnectivity); }},
        InfoCase{"Chkconn_0", "<d><chkconn>0</chkconn></d>",
                 [](const DeviceInfo& i) { EXPECT_FALSE(i.CheckConnectivity); }},
        InfoCase{"Chkconn_yes", "<d><chkconn>yes</chkconn></d>",
                 [](const DeviceInfo& i) { EXPECT_FALSE(i.CheckConnectivity); }},
        InfoCase{"Admin_filter_from_the_second_name", "<d><enableadmac>1</enableadmac></d>",
                 [](const DeviceInfo& i) { EXPECT_TRUE(i.Security->AdminMacFilterEnabled); }},
        InfoCase{"Admin_filter_first_name_empty_ends_the_search", "<d><enableamac/><enableadmac>1</enableadmac></d>",
                 [](const DeviceInfo& i) { EXPECT_FALSE(i.Security->AdminMacFilterEnabled); }},
        InfoCase{"Admin_mac_numbered_pieces_beat_the_single_form",
                 "<d><adminmac1>00</adminmac1><adminmac2>1A</adminmac2><adminmac3>2B</adminmac3>"
                 "<adminmac4>3C</adminmac4><adminmac5>4D</adminmac5><adminmac6>5E</adminmac6>"
                 "<adminmac>11:11:11:11:11:11</adminmac></d>",
                 [](const DeviceInfo& i) { EXPECT_EQ(AdminMacs(i), (Texts{"00", "1A", "2B", "3C", "4D", "5E"})); }},
        InfoCase{"Admin_mac_only_piece_3_empty", "<d><adminmac3/><adminmac>11:11:11:11:11:11</adminmac></d>",
                 [](const DeviceInfo& i) { EXPECT_EQ(AdminMacs(i), (Texts{""})); }},
        InfoCase{"Admin_mac_single_form_with_colons", "<d><adminmac>00:1A:2B:3C:4D:5E</adminmac></d>",
                 [](const DeviceInfo& i) { EXPECT_EQ(AdminMacs(i), (Texts{"00", "1A", "2B", "3C", "4D", "5E"})); }},
        InfoCase{"Admin_mac_single_form_with_dashes_is_cut_as_it_stands", "<d><adminmac>00-1A-2B-3C-4D-5E</adminmac></d>",
                 [](const DeviceInfo& i) {
                     EXPECT_EQ(AdminMacs(i), (Texts{"00", "-1", "A-", "2B", "-3", "C-", "4D", "-5", "E"}));
                 }},
        InfoCase{"Admin_mac_all_zero_gives_none", "<d><adminmac>00:00:00:00:00:00</adminmac></d>",
                 [](const DeviceInfo& i) { EXPECT_THAT(AdminMacs(i), IsEmpty()); }},
        InfoCase{"User_macs_skip_blank_and_missing_numbers",
                 "<d><mac0>00:11:22:33:44:55</mac0><mac1>   </mac1><mac7>66:77:88:99:AA:CC</mac7>"
                 "<mac32>77:77:77:77:77:77</mac32></d>",
                 [](const DeviceInfo& i) { EXPECT_EQ(UserMacs(i), (Texts{"00:11:22:33:44:55", "66:77:88:99:AA:CC"})); }},
        InfoCase{"Watchdog_keeps_its_number", "<d><mwd>2</mwd></d>",
                 [](const DeviceInfo& i) { EXPECT_EQ(i.Modbus->WatchdogEnabled, 2); }},
        InfoCase{"Webport_with_blanks", "<d><webport> 8080 </webport></d>",
                 [](const DeviceInfo& i) { EXPECT_EQ(i.WebServerPort, 8080); }},
        InfoCase{"Webport_80_0_is_0", "<d><webport>80.0</webport></d>",
                 [](const DeviceInfo& i) { EXPECT_EQ(i.WebServerPort, 0); }},
        InfoCase{"Protocol_and_ports_from_their_second_names", "<d><curpro>Modbus TCP</curpro><noports>2</noports></d>",
                 [](const DeviceInfo& i) {
                     EXPECT_EQ(i.CurrentProtocolString, "Modbus TCP");
                     EXPECT_EQ(i.NumberOfPorts, 2);
                 }},
        InfoCase{"Empty_currpro_wins_and_unreadable_nop_wins",
                 "<d><currpro/><curpro>ASCII</curpro><nop>abc</nop><noports>4</noports></d>",
                 [](const DeviceInfo& i) {
                     EXPECT_EQ(i.CurrentProtocolString, "");
                     EXPECT_EQ(i.NumberOfPorts, 0);
                 }},
        InfoCase{"Mac_address_is_kept_as_sent", "<d><macaddr>00-1a-2b-3c-4d-5e</macaddr></d>",
                 [](const DeviceInfo& i) { EXPECT_EQ(i.MacAddress, "00-1a-2b-3c-4d-5e"); }},
        InfoCase{"Model_found_deep_and_the_earlier_one_wins",
                 "<d><a><b><Model>KR-726</Model></b></a><model>KR-741</model></d>",
                 [](const DeviceInfo& i) { EXPECT_EQ(i.DeviceModel, "KR-726"); }},
        InfoCase{"Firmware_type_by_the_same_rules_as_the_description",
                 R"(<d><fwt mcuID1="B2" SRAM="64KB"> tiva </fwt></d>)",
                 [](const DeviceInfo& i) {
                     EXPECT_EQ(i.FirmwareType, "tiva");
                     EXPECT_EQ(i.McuClass, McuClass::Tiva);
                     ASSERT_TRUE(i.McuMetadata);
                     EXPECT_EQ(i.McuMetadata->McuId1, "B2");
                     EXPECT_EQ(i.McuMetadata->SramKb, 64);
                 }},
        InfoCase{"Passwords_are_held_in_memory", "<d><adminpw>a-secret</adminpw><userpw/></d>",
                 [](const DeviceInfo& i) {
                     EXPECT_EQ(i.Security->AdminPassword.Reveal(), "a-secret");
                     EXPECT_EQ(i.Security->UserPassword.Reveal(), "");
                 }},
        InfoCase{"Line_defaults_as_sent", "<d><pov>0101</pov><sv> 0 </sv><esv/><esl>3</esl></d>",
                 [](const DeviceInfo& i) {
                     EXPECT_EQ(i.IoLines->PowerOnValues, "0101");
                     EXPECT_EQ(i.IoLines->SafeValues, " 0 ");
                     EXPECT_EQ(i.IoLines->EStopValues, "");
                     EXPECT_EQ(i.IoLines->EStopLine, "3");
                     EXPECT_EQ(i.IoLines->EStopDirection, std::nullopt);
                 }}),
    test::NameMember());

// ---- lineinfo.xml -------------------------------------------------------------------------------

using LineCase = PageCase<LineInfo>;

class LinePage : public testing::TestWithParam<LineCase>
{
};

TEST_P(LinePage, GivesTheRecordItsRulesSay)
{
    const LineInfo info = XmlEndpointClient::ParseLineInfo(Page(GetParam().page));
    // Counts and lines come from the same elements by the same rule.
    const auto count = [&](std::string_view type) {
        return static_cast<std::int32_t>(std::count_if(info.Lines->begin(), info.Lines->end(),
                                                       [&](const auto& line) { return line.LineType == type; }));
    };
    EXPECT_EQ(info.DigitalInputCount, count(records::DigitalInputLineType));
    EXPECT_EQ(info.DigitalOutputCount, count(records::DigitalOutputLineType));
    EXPECT_EQ(info.AnalogInputCount, count(records::AnalogInputLineType));
    EXPECT_EQ(info.AnalogOutputCount, count(records::AnalogOutputLineType));
    GetParam().check(info);
}

Texts Names(const LineInfo& info)
{
    Texts names;
    for (const auto& line : *info.Lines)
        names.push_back(line.Name);
    return names;
}

const records::IOLineMetadata& OnlyLine(const LineInfo& info)
{
    EXPECT_EQ(info.Lines->size(), 1u);
    return info.Lines->front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinePage,
    testing::Values(
        LineCase{"No_groups_gives_no_lines_and_the_readings",
                 "<lineinfo><va>24.1</va><vb/><v5>5.02</v5><v3v3>3.3</v3v3><tc>38.5</tc><nocon> 2 </nocon>"
                 "<conns>10.0.0.9:5000|10.0.0.8:5001</conns></lineinfo>",
                 [](const LineInfo& info) {
                     EXPECT_THAT(*info.Lines, IsEmpty());
                     EXPECT_EQ(info.DigitalInputCount, 0);
                     EXPECT_EQ(info.VA, "24.1");
                     EXPECT_EQ(info.VB, "");
                     EXPECT_EQ(info.V5, "5.02");
                     EXPECT_EQ(info.V3V3, "3.3");
                     EXPECT_EQ(info.Tc, "38.5");
                     EXPECT_EQ(info.NoOfCurrentConnections, 2);
                     EXPECT_EQ(info.ListOfCurrentConnections, "10.0.0.9:5000|10.0.0.8:5001");
                 }},
        LineCase{"Line_children_in_any_case_count_others_do_not",
                 "<l><DigitalInputs><Line/><line/><output/></DigitalInputs></l>",
                 [](const LineInfo& info) {
                     EXPECT_EQ(info.DigitalInputCount, 2);
                     EXPECT_EQ(Names(info), (Texts{"DigitalI 0", "DigitalI 1"}));
                 }},
        LineCase{"A_line_inside_a_line_is_no_line",
                 R"(<l><digitalinputs><line name="outer"><line name="inner"/></line></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_EQ(Names(info), (Texts{"outer"})); }},
        LineCase{"A_line_inside_another_child_is_no_line",
                 R"(<l><digitalinputs><group><line name="deep"/></group></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_THAT(*info.Lines, IsEmpty()); }},
        LineCase{"Only_the_first_group_of_a_name_counts",
                 R"(<l><digitaloutputs><line name="A"/></digitaloutputs>)"
                 R"(<digitaloutputs><line name="B"/><line name="C"/></digitaloutputs></l>)",
                 [](const LineInfo& info) {
                     EXPECT_EQ(info.DigitalOutputCount, 1);
                     EXPECT_EQ(Names(info), (Texts{"A"}));
                 }},
        LineCase{"Digital_inputs_come_first_whatever_the_page_order",
                 R"(<l><analogoutputs><line name="AO"/></analogoutputs><digitalinputs><line name="DI"/></digitalinputs></l>)",
                 [](const LineInfo& info) {
                     EXPECT_EQ(Names(info), (Texts{"DI", "AO"}));
                     EXPECT_EQ(info.Lines->at(1).LineType, "analogOutput");
                     EXPECT_EQ(info.DigitalOutputCount, 0);
                 }},
        LineCase{"Name_before_id", R"(<l><digitalinputs><line name="Pump" id="7"/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).Name, "Pump"); }},
        LineCase{"Id_alone", R"(<l><digitalinputs><line id="7"/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).Name, "7"); }},
        LineCase{"Empty_name_stays_empty", R"(<l><digitalinputs><line name="" id="7"/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).Name, ""); }},
        LineCase{"Attribute_Name_in_another_case_is_no_name",
                 R"(<l><digitalinputs><line Name="Pump"/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).Name, "DigitalI 0"); }},
        LineCase{"Prefixed_name_attribute_is_no_name",
                 R"(<l xmlns:q="urn:q"><digitalinputs><line q:name="Pump"/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).Name, "DigitalI 0"); }},
        LineCase{"Generated_names_per_group_and_index",
                 "<l><analoginputs><line/><line/><line/></analoginputs><digitaloutputs><line/></digitaloutputs>"
                 "<analogoutputs><line/></analogoutputs></l>",
                 [](const LineInfo& info) {
                     EXPECT_EQ(Names(info), (Texts{"DigitalO 0", "AnalogI 0", "AnalogI 1", "AnalogI 2", "AnalogO 0"}));
                 }},
        LineCase{"Value_child_with_blanks", "<l><analoginputs><line><v> 12.5 </v></line></analoginputs></l>",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).InitialValue, 12.5); }},
        LineCase{"Value_with_exponent", "<l><analoginputs><line><v>1e3</v></line></analoginputs></l>",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).InitialValue, 1000.0); }},
        LineCase{"Value_with_a_comma_is_none", "<l><analoginputs><line><v>12,5</v></line></analoginputs></l>",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).InitialValue, std::nullopt); }},
        LineCase{"Empty_value_is_none", "<l><analoginputs><line><v/></line></analoginputs></l>",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).InitialValue, std::nullopt); }},
        LineCase{"Value_attribute_is_no_value", R"(<l><analoginputs><line v="3"/></analoginputs></l>)",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).InitialValue, std::nullopt); }},
        LineCase{"Value_child_in_upper_case_is_not_read", "<l><analoginputs><line><V>3</V></line></analoginputs></l>",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).InitialValue, std::nullopt); }},
        LineCase{"First_value_child_counts", "<l><analoginputs><line><x>9</x><v>1</v><v>2</v></line></analoginputs></l>",
                 [](const LineInfo& info) { EXPECT_EQ(OnlyLine(info).InitialValue, 1.0); }},
        LineCase{"En_0_disables_whatever_e_holds", R"(<l><digitalinputs><line en="0" e="1"/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_FALSE(OnlyLine(info).Enabled); }},
        LineCase{"E_1_without_en_enables", R"(<l><digitalinputs><line e="1"/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_TRUE(OnlyLine(info).Enabled); }},
        LineCase{"E_0_without_en_disables", R"(<l><digitalinputs><line e="0"/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_FALSE(OnlyLine(info).Enabled); }},
        LineCase{"En_empty_enables", R"(<l><digitalinputs><line en=""/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_TRUE(OnlyLine(info).Enabled); }},
        LineCase{"En_false_enables", R"(<l><digitalinputs><line en="false"/></digitalinputs></l>)",
                 [](const LineInfo& info) { EXPECT_TRUE(OnlyLine(info).Enabled); }},
        LineCase{"Neither_en_nor_e_disables", "<l><digitalinputs><line/></digitalinputs></l>",
                 [](const LineInfo& info) { EXPECT_FALSE(OnlyLine(info).Enabled); }},
        LineCase{"Sensor_code_and_wire_type", R"(<l><analoginputs><line tc=" 15 " rtd="3" u="degC"/></analoginputs></l>)",
                 [](const LineInfo& info) {
                     EXPECT_EQ(OnlyLine(info).SensorCode, 15);
                     EXPECT_EQ(OnlyLine(info).WireType, 3);
                     EXPECT_EQ(OnlyLine(info).Unit, "degC");
                 }},
        LineCase{"Unreadable_sensor_code_and_wire_type_are_none_not_0",
                 R"(<l><analoginputs><line tc="K" rtd="x"/></analoginputs></l>)",
                 [](const LineInfo& info) {
                     EXPECT_EQ(OnlyLine(info).SensorCode, std::nullopt);
                     EXPECT_EQ(OnlyLine(info).WireType, std::nullopt);
                 }},
        LineCase{"Line_without_attributes_still_counts", "<l><digitaloutputs><line/></digitaloutputs></l>",
                 [](const LineInfo& info) {
                     EXPECT_EQ(OnlyLine(info), (records::IOLineMetadata{"DigitalO 0", "digitalOutput", std::nullopt,
                                                                        std::nullopt, false, std::nullopt,
                                                                        std::nullopt}));
                 }}),
    test::NameMember());

// ---- port pages ---------------------------------------------------------------------------------

using PortCase = PageCase<PortInfo>;

class PortPage : public testing::TestWithParam<PortCase>
{
};

TEST_P(PortPage, GivesTheRecordItsRulesSay)
{
    GetParam().check(XmlEndpointClient::ParsePortInfo(Page(GetParam().page), 2));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortPage,
    testing::Values(
        PortCase{"Remote_tunnel_address_from_four_numbers",
                 "<p><rip1>192</rip1><rip2>168</rip2><rip3>0</rip3><rip4>10</rip4></p>",
                 [](const PortInfo& p) { EXPECT_EQ(p.RemoteTunnelIp, "192.168.0.10"); }},
        PortCase{"Remote_tunnel_address_with_only_the_last_number", "<p><rip4>10</rip4></p>",
                 [](const PortInfo& p) { EXPECT_EQ(p.RemoteTunnelIp, "0.0.0.10"); }},
        PortCase{"Remote_tunnel_address_all_zero_is_null", "<p><rip1>0</rip1><rip2>x</rip2></p>",
                 [](const PortInfo& p) { EXPECT_EQ(p.RemoteTunnelIp, std::nullopt); }},
        PortCase{"Remote_tunnel_address_is_not_range_checked", "<p><rip1>300</rip1></p>",
                 [](const PortInfo& p) { EXPECT_EQ(p.RemoteTunnelIp, "300.0.0.0"); }},
        PortCase{"Missing_parity_is_0", "<p/>", [](const PortInfo& p) { EXPECT_EQ(static_cast<int>(p.Parity), 0); }},
        PortCase{"Parity_3_is_Even", "<p><parity>3</parity></p>",
                 [](const PortInfo& p) { EXPECT_EQ(p.Parity, records::Parity::Even); }},
        PortCase{"Parity_9_is_kept", "<p><parity>9</parity></p>",
                 [](const PortInfo& p) { EXPECT_EQ(static_cast<int>(p.Parity), 9); }},
        PortCase{"Tunnel_3_is_kept", "<p><tunnel>3</tunnel></p>",
                 [](const PortInfo& p) { EXPECT_EQ(static_cast<int>(p.TunnelMode), 3); }},
        PortCase{"Tunnel_5_is_SlaveOn", "<p><tunnel>5</tunnel></p>",
                 [](const PortInfo& p) { EXPECT_EQ(p.TunnelMode, records::TunnellingMode::SlaveOn); }},
        PortCase{"Negative_and_extreme_codes_are_kept",
                 "<p><stopbits>-1</stopbits><flowcontrol>2147483647</flowcontrol><duplex>-2147483648</duplex></p>",
                 [](const PortInfo& p) {
                     EXPECT_EQ(static_cast<int>(p.StopBits), -1);
                     EXPECT_EQ(static_cast<int>(p.FlowControl), 2147483647);
                     EXPECT_EQ(static_cast<int>(p.DuplexMode), INT32_MIN);
                 }},
        PortCase{"Empty_connectedip_wins", "<p><connectedip/><connectedtoip>10.0.0.5</connectedtoip></p>",
                 [](const PortInfo& p) { EXPECT_EQ(p.ConnectedIp, ""); }},
        PortCase{"Connected_1", "<p><connected>1</connected></p>", [](const PortInfo& p) { EXPECT_TRUE(p.IsConnected); }},
        PortCase{"Connected_yes_is_false", "<p><connected>yes</connected></p>",
                 [](const PortInfo& p) { EXPECT_FALSE(p.IsConnected); }},
        PortCase{"Connected_0_wins_over_state_1", "<p><connected>0</connected><state>1</state></p>",
                 [](const PortInfo& p) { EXPECT_FALSE(p.IsConnected); }},
        PortCase{"State_1_without_connected", "<p><state>1</state></p>",
                 [](const PortInfo& p) { EXPECT_TRUE(p.IsConnected); }},
        PortCase{"Page_number_is_the_index_whatever_the_page_holds", "<p><portindex>7</portindex><port>7</port></p>",
                 [](const PortInfo& p) { EXPECT_EQ(p.PortIndex, 2); }},
        PortCase{"Second_names_of_the_settings",
                 "<p><databits>7</databits><protocol>1</protocol><netport>4001</netport><idletimeout>30</idletimeout>"
                 "<tunneldeviceip>10.0.0.7</tunneldeviceip><portmode>1</portmode><override>1</override>"
                 "<fifo>0</fifo><rport>4002</rport><baud>19200</baud></p>",
                 [](const PortInfo& p) {
                     EXPECT_EQ(p.DataBits, 7);
                     EXPECT_EQ(p.NetworkProtocol, records::NetworkProtocol::TelnetServer);
                     EXPECT_EQ(p.NetworkPortNumber, 4001);
                     EXPECT_EQ(p.ConnectionIdleTimeout, 30);
                     EXPECT_EQ(p.TunnelDeviceIp, "10.0.0.7");
                     EXPECT_EQ(p.PortMode, 1);
                     EXPECT_TRUE(p.OverrideAppSettings);
                     EXPECT_FALSE(p.FifoEnabled);
                     EXPECT_EQ(p.RemoteTunnelPort, 4002);
                     EXPECT_EQ(p.BaudRate, 19200);
                 }}),
    test::NameMember());

// ---- the parsers against any page ---------------------------------------------------------------

TEST(DevicePageParsers, EveryParserReadsEveryPageWithoutFailing)
{
    // A page of one kind handed to another's parser is only a page without that kind's elements.
    const XmlPage page = Page("<root><fwt FLASH=\"x\"/><digitalinputs><line/></digitalinputs><nop>2</nop></root>");
    EXPECT_EQ(XmlEndpointClient::ParseDescription(page).McuMetadata, std::nullopt);
    EXPECT_EQ(XmlEndpointClient::ParseDeviceInfo(page).NumberOfPorts, 2);
    EXPECT_EQ(XmlEndpointClient::ParseLineInfo(page).DigitalInputCount, 1);
    EXPECT_EQ(XmlEndpointClient::ParsePortInfo(page, 1).BaudRate, 0);
}

} // namespace
} // namespace orvik::access
