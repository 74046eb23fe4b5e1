#include "records/models/QuorvexDevice.h"
#include "records/models/QuorvexDeviceJson.h"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

namespace
{

using namespace orvik::records;
using orvik::DateTimeOffset;
using orvik::json::ToJson;
using orvik::json::ToValue;

template <typename Case> std::string DeviceCaseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// ---- fixtures -------------------------------------------------------------------------------

// A description page as a KR module sends it.
DeviceDescription KrModulePage()
{
    DeviceDescription page;
    page.IconUrl = "/images/icon.png";
    page.DeviceName = "Press 3 I/O";
    page.MacAddress = "02:1A:2B:3C:4D:5E";
    page.Manufacturer = "Quorvex";
    page.ModelNumber = "KR-131";
    page.Model = "4 Digital IO + RS-232";
    page.UniqueDeviceName = "uuid:5a1d0c3e-0000-4000-8000-021a2b3c4d5e";
    page.DeviceUrl = "http://192.168.1.20";
    page.FirmwareVersion = "6.40";
    page.FirmwareType = "Tiva";
    page.McuClass = McuClass::Tiva;
    page.HardwareId = "HW-7";
    page.StaticIPAddress = "192.168.1.20";
    page.NetworkMask = "255.255.255.0";
    page.GatewayAddress = "192.168.1.1";
    page.IsDhcp = true;
    page.NoOfIOLines = 8;
    page.NoOfDigitalInputLines = 4;
    page.NoOfDigitalOutputLines = 4;
    page.CurrentNetworkIOProtocol = 1;
    page.CurrentNetworkIOProtocolTcpPort = 9500;
    page.UpgradeLink = "/upg.cgi";
    return page;
}

// A bare page of the given model with nothing else set.
DeviceDescription PageOf(std::string model)
{
    DeviceDescription page;
    page.ModelNumber = std::move(model);
    return page;
}

template <typename Change> DeviceDescription With(DeviceDescription page, Change change)
{
    change(page);
    return page;
}

// A line page with the given counts, one line per count.
LineInfo LinePage(int digitalInputs, int digitalOutputs, int analogInputs, int analogOutputs)
{
    auto lines = std::make_shared<IOLineList>();
    const auto add = [&](int count, std::string_view type, std::string_view prefix) {
        for (int i = 0; i < count; ++i)
            lines->push_back(IOLineMetadata{std::string(prefix) + std::to_string(i), std::string(type), std::nullopt,
                                            std::nullopt, true, std::nullopt, std::nullopt});
    };
    add(digitalInputs, DigitalInputLineType, "DI");
    add(digitalOutputs, DigitalOutputLineType, "DO");
    add(analogInputs, AnalogInputLineType, "AI");
    add(analogOutputs, AnalogOutputLineType, "AO");
    LineInfo info;
    info.DigitalInputCount = digitalInputs;
    info.DigitalOutputCount = digitalOutputs;
    info.AnalogInputCount = analogInputs;
    info.AnalogOutputCount = analogOutputs;
    info.Lines = std::move(lines);
    return info;
}

// The capabilities' JSON members, for readable expectations.
const std::string KrExtras = R"("firmwareUpgrade":{"method":"bootp-tftp"},"reboot":{"method":"cgi"},)"
                             R"("locate":{"method":"buzzer"},)";
const std::string NoExtras = R"("firmwareUpgrade":null,"reboot":null,"locate":null,)";

std::string Io(int di, int do_, int total, int protocol, int port, int ai = 0, int ao = 0)
{
    return R"({"digitalInputCount":)" + std::to_string(di) + R"(,"digitalOutputCount":)" + std::to_string(do_) +
           R"(,"analogInputCount":)" + std::to_string(ai) + R"(,"analogOutputCount":)" + std::to_string(ao) +
           R"(,"temperatureInputCount":0,"totalIOLines":)" + std::to_string(total) + R"(,"protocol":)" +
           std::to_string(protocol) + R"(,"protocolTcpPort":)" + std::to_string(port) + R"(,"config":null})";
}

// ---- JSON of the record ---------------------------------------------------------------------

TEST(QuorvexDeviceJson, AFreshRecordIsWrittenWithItsDefaults)
{
    const QuorvexDevice device;
    EXPECT_EQ(ToJson(device),
              R"({"macAddress":null,"ipAddress":null,"modelNumber":null,"model":null,"modelVariant":null,)"
              R"("manufacturer":null,"deviceName":null,"uniqueDeviceName":null,"hardwareId":null,"family":0,)"
              R"("firmwareVersion":null,"mcuClass":"Unknown","mcuMetadata":null,"firmwareType":null,)"
              R"("staticIPAddress":null,"networkMask":null,"gatewayAddress":null,"isDhcp":false,"configPort":9000,)"
              R"("webPort":80,"capabilities":{"io":null,"serial":null,"switch":null,"firmwareUpgrade":null,)"
              R"("reboot":null,"locate":null,"webConfig":null},"iconUrl":null,"deviceUrl":null,"upgradeLink":null,)"
              R"("deviceState":0,"deviceStatus":0,"uniqueServiceName":null,"lastSeen":"0001-01-01T00:00:00\u002B00:00",)"
              R"("firstAdded":"0001-01-01T00:00:00\u002B00:00","manuallyAdded":false,"networkInterfaceName":null,)"
              R"("networkInterfaceType":null,"lineInfo":null,"firmwareUpdateAvailable":false,)"
              R"("firmwareUpdateChecked":false,"firmwareUpdateKnown":false,"firmwareUpdateFile":null})");
}

TEST(QuorvexDeviceJson, AFilledRecordIsWrittenWithEveryMemberInOrder)
{
    QuorvexDevice device;
    device.SetIPAddress(boost::asio::ip::make_address("192.168.1.20"));
    device.SetConfigPort(9000);
    device.SetDeviceState(DeviceState::Online);
    const DateTimeOffset seen(std::chrono::system_clock::time_point(std::chrono::milliseconds(1741064767120)));
    device.SetLastSeen(seen);
    device.SetFirstAdded(seen);
    device.ApplyDescription(With(KrModulePage(), [](DeviceDescription& page) {
        page.McuMetadata = McuMetadata{"A1", std::nullopt, 256, std::nullopt, nullptr};
    }));
    LineInfo lines = LinePage(1, 0, 0, 0);
    lines.VA = "24.1";
    device.ApplyLineInfo(lines);
    device.SetNetworkInterfaceName("eth0");
    device.SetNetworkInterfaceType("Wired");
    device.SetFirmwareUpdateChecked(true);

    EXPECT_EQ(
        ToJson(device),
        R"({"macAddress":"02:1A:2B:3C:4D:5E","ipAddress":"192.168.1.20","modelNumber":"KR-131",)"
        R"("model":"4 Digital IO \u002B RS-232","modelVariant":null,"manufacturer":"Quorvex",)"
        R"("deviceName":"Press 3 I/O","uniqueDeviceName":"uuid:5a1d0c3e-0000-4000-8000-021a2b3c4d5e",)"
        R"("hardwareId":"HW-7","family":0,"firmwareVersion":"6.40","mcuClass":"Tiva",)"
        R"("mcuMetadata":{"mcuId0":"A1","mcuId1":null,"flashKb":256,"sramKb":null,"extraAttributes":null},)"
        R"("firmwareType":"Tiva","staticIPAddress":"192.168.1.20","networkMask":"255.255.255.0",)"
        R"("gatewayAddress":"192.168.1.1","isDhcp":true,"configPort":9000,"webPort":80,"capabilities":{"io":)" +
            Io(1, 4, 8, 1, 9500) + R"(,"serial":null,"switch":null,)" + KrExtras +
            R"("webConfig":{"port":80}},"iconUrl":"/images/icon.png","deviceUrl":"http://192.168.1.20",)"
            R"("upgradeLink":"/upg.cgi","deviceState":1,"deviceStatus":0,"uniqueServiceName":null,)"
            R"("lastSeen":"2025-03-04T05:06:07.12\u002B00:00","firstAdded":"2025-03-04T05:06:07.12\u002B00:00",)"
            R"("manuallyAdded":false,"networkInterfaceName":"eth0","networkInterfaceType":"Wired",)"
            R"("lineInfo":{"digitalInputCount":1,"digitalOutputCount":0,"analogInputCount":0,"analogOutputCount":0,)"
            R"("lines":[{"name":"DI0","lineType":"digitalInput","unit":null,"initialValue":null,"enabled":true,)"
            R"("sensorCode":null,"wireType":null}],"va":"24.1","vb":null,"v5":null,"v3V3":null,"tc":null,)"
            R"("noOfCurrentConnections":0,"listOfCurrentConnections":null},"firmwareUpdateAvailable":false,)"
            R"("firmwareUpdateChecked":true,"firmwareUpdateKnown":false,"firmwareUpdateFile":null})");
}

TEST(QuorvexDeviceJson, DevicesAreWrittenThroughPointersAndListsAsValues)
{
    auto first = std::make_shared<QuorvexDevice>();
    first->SetMacAddress("02:00:00:00:00:01");
    auto second = std::make_shared<QuorvexDevice>();
    second->SetIPAddress(boost::asio::ip::make_address("fe80::1"));
    const std::vector<std::shared_ptr<QuorvexDevice>> devices{first, second, nullptr};

    const boost::json::value value = ToValue(devices);
    ASSERT_TRUE(value.is_array());
    ASSERT_EQ(value.as_array().size(), 3u);
    EXPECT_EQ(value.as_array()[0].at("macAddress"), "02:00:00:00:00:01");
    EXPECT_EQ(value.as_array()[1].at("ipAddress"), "fe80::1");
    EXPECT_TRUE(value.as_array()[2].is_null());
    EXPECT_EQ(ToJson(first), ToJson(*first));
    EXPECT_EQ(ToJson(first), ToJson(first->Snapshot()));
}

// ---- family ---------------------------------------------------------------------------------

struct FamilyCase
{
    const char* name;
    std::optional<std::string_view> model;
    DeviceFamily expected;
};

void PrintTo(const FamilyCase& c, std::ostream* os)
{
    *os << c.name;
}

class DetectFamily : public testing::TestWithParam<FamilyCase>
{
};

TEST_P(DetectFamily, ComesFromTheFirstTwoLettersOfTheModelNumber)
{
    EXPECT_EQ(QuorvexDevice::DetectFamily(GetParam().model), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DetectFamily,
                         testing::Values(FamilyCase{"LowerTl", "tl-108", DeviceFamily::TL},
                                         FamilyCase{"BareTl", "TL", DeviceFamily::TL},
                                         FamilyCase{"MixedCaseQx", "Qx-360", DeviceFamily::QX},
                                         FamilyCase{"BareNx", "nx", DeviceFamily::NX},
                                         FamilyCase{"Kr", "kr-131", DeviceFamily::KR},
                                         FamilyCase{"OtherLetters", "AB-1", DeviceFamily::KR},
                                         FamilyCase{"OneCharacter", "T", DeviceFamily::KR},
                                         FamilyCase{"Empty", "", DeviceFamily::KR},
                                         FamilyCase{"Null", std::nullopt, DeviceFamily::KR}),
                         DeviceCaseName<FamilyCase>);

// ---- a device filled from its description ---------------------------------------------------

struct FilledCase
{
    const char* name;
    DeviceDescription page;
    DeviceFamily family;
    std::string capabilities;
};

void PrintTo(const FilledCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceFromDescription : public testing::TestWithParam<FilledCase>
{
};

TEST_P(DeviceFromDescription, DerivesFamilyAndCapabilities)
{
    const auto& c = GetParam();
    QuorvexDevice device;
    device.ApplyDescription(c.page);
    EXPECT_EQ(device.Family(), c.family);
    EXPECT_EQ(device.ModelNumber(), c.page.ModelNumber);
    EXPECT_EQ(ToJson(device.Capabilities()), c.capabilities);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceFromDescription,
    testing::Values(
        FilledCase{"KrModule", KrModulePage(), DeviceFamily::KR,
                   R"({"io":)" + Io(4, 4, 8, 1, 9500) + R"(,"serial":null,"switch":null,)" + KrExtras +
                       R"("webConfig":{"port":80}})"},
        FilledCase{"KrWithoutLineCounts", With(PageOf("KR-162"), [](auto& p) { p.CurrentNetworkIOProtocolTcpPort = 502; }),
                   DeviceFamily::KR,
                   R"({"io":)" + Io(0, 0, 0, 1, 502) + R"(,"serial":null,"switch":null,)" + KrExtras +
                       R"("webConfig":{"port":80}})"},
        FilledCase{"KrSpeakingModbus", With(PageOf("KR-704"), [](auto& p) { p.CurrentNetworkIOProtocol = 2; }),
                   DeviceFamily::KR,
                   R"({"io":)" + Io(0, 0, 0, 2, 0) + R"(,"serial":null,"switch":null,)" + KrExtras +
                       R"("webConfig":{"port":80}})"},
        FilledCase{"UnknownProtocolCodeIsAscii",
                   With(PageOf("KR-704"), [](auto& p) { p.CurrentNetworkIOProtocol = 7; }), DeviceFamily::KR,
                   R"({"io":)" + Io(0, 0, 0, 1, 0) + R"(,"serial":null,"switch":null,)" + KrExtras +
                       R"("webConfig":{"port":80}})"},
        FilledCase{"TlWithoutPorts", PageOf("TL-226"), DeviceFamily::TL,
                   R"({"io":null,"serial":null,"switch":null,)" + KrExtras + R"("webConfig":{"port":80}})"},
        FilledCase{"TlWithFourPorts", With(PageOf("TL-327"), [](auto& p) { p.NoOfPorts = 4; }), DeviceFamily::TL,
                   R"({"io":null,"serial":{"portCount":4,"ports":[]},"switch":null,)" + KrExtras +
                       R"("webConfig":{"port":80}})"},
        FilledCase{"TlWithDigitalInputs",
                   With(PageOf("tl-108"),
                        [](auto& p) {
                            p.NoOfPorts = 1;
                            p.NoOfDigitalInputLines = 2;
                        }),
                   DeviceFamily::TL,
                   R"({"io":)" + Io(2, 0, 0, 1, 0) + R"(,"serial":{"portCount":1,"ports":[]},"switch":null,)" +
                       KrExtras + R"("webConfig":{"port":80}})"},
        FilledCase{"NxSwitch", With(PageOf("NX-2640"), [](auto& p) { p.NoOfPorts = 8; }), DeviceFamily::NX,
                   R"({"io":null,"serial":null,"switch":{"portCount":0},)" + NoExtras + R"("webConfig":{"port":80}})"},
        FilledCase{"NxWithLines", With(PageOf("NX-3950"), [](auto& p) { p.NoOfIOLines = 2; }), DeviceFamily::NX,
                   R"({"io":)" + Io(0, 0, 2, 1, 0) + R"(,"serial":null,"switch":{"portCount":0},)" + NoExtras +
                       R"("webConfig":{"port":80}})"},
        FilledCase{"QxController", With(PageOf("QX-360"), [](auto& p) { p.NoOfPorts = 2; }), DeviceFamily::QX,
                   R"({"io":)" + Io(0, 0, 0, 1, 0) + R"(,"serial":null,"switch":null,)" + NoExtras +
                       R"("webConfig":{"port":80}})"},
        FilledCase{"UnknownPrefixCountsAsKr", PageOf("AB-1"), DeviceFamily::KR,
                   R"({"io":)" + Io(0, 0, 0, 1, 0) + R"(,"serial":null,"switch":null,)" + KrExtras +
                       R"("webConfig":{"port":80}})"},
        FilledCase{"WebPortFromThePresentationUrl",
                   With(PageOf("TL-214"), [](auto& p) { p.DeviceUrl = "http://192.168.1.20:8080"; }), DeviceFamily::TL,
                   R"({"io":null,"serial":null,"switch":null,)" + KrExtras + R"("webConfig":{"port":8080}})"}),
    DeviceCaseName<FilledCase>);

TEST(QuorvexDevice, DescriptionFillsTheTextsAndFlags)
{
    QuorvexDevice device;
    device.ApplyDescription(KrModulePage());
    const QuorvexDeviceSnapshot v = device.Snapshot();
    EXPECT_EQ(v.MacAddress, "02:1A:2B:3C:4D:5E");
    EXPECT_EQ(v.Model, "4 Digital IO + RS-232");
    EXPECT_EQ(v.Manufacturer, "Quorvex");
    EXPECT_EQ(v.DeviceName, "Press 3 I/O");
    EXPECT_EQ(v.UniqueDeviceName, "uuid:5a1d0c3e-0000-4000-8000-021a2b3c4d5e");
    EXPECT_EQ(v.HardwareId, "HW-7");
    EXPECT_EQ(v.FirmwareVersion, "6.40");
    EXPECT_EQ(v.FirmwareType, "Tiva");
    EXPECT_EQ(v.McuClass, McuClass::Tiva);
    EXPECT_EQ(v.StaticIPAddress, "192.168.1.20");
    EXPECT_EQ(v.NetworkMask, "255.255.255.0");
    EXPECT_EQ(v.GatewayAddress, "192.168.1.1");
    EXPECT_TRUE(v.IsDhcp);
    EXPECT_EQ(v.IconUrl, "/images/icon.png");
    EXPECT_EQ(v.DeviceUrl, "http://192.168.1.20");
    EXPECT_EQ(v.UpgradeLink, "/upg.cgi");
    // Only the builders set these.
    EXPECT_FALSE(v.IPAddress);
    EXPECT_EQ(v.ConfigPort, 9000);
    EXPECT_EQ(v.DeviceState, DeviceState::Offline);
    EXPECT_FALSE(v.ModelVariant);
}

TEST(QuorvexDevice, ALaterDescriptionKeepsWhatItDoesNotKnow)
{
    QuorvexDevice device;
    device.SetModelNumber("TL-226");
    device.ApplyDescription(KrModulePage());

    DeviceDescription later; // every text null, class Unknown, DHCP off
    device.ApplyDescription(later);
    const QuorvexDeviceSnapshot v = device.Snapshot();
    EXPECT_EQ(v.ModelNumber, "KR-131");
    EXPECT_EQ(v.Family, DeviceFamily::KR); // derived again from the kept model number
    EXPECT_EQ(v.MacAddress, "02:1A:2B:3C:4D:5E");
    EXPECT_EQ(v.DeviceUrl, "http://192.168.1.20");
    EXPECT_EQ(v.McuClass, McuClass::Tiva);
    EXPECT_FALSE(v.IsDhcp); // a false flag clears a true one

    QuorvexDevice tl;
    tl.SetModelNumber("TL-226");
    tl.ApplyDescription(DeviceDescription{});
    EXPECT_EQ(tl.Family(), DeviceFamily::TL);
}

TEST(QuorvexDevice, ASecondDescriptionAddsCapabilitiesButNeverRemovesOne)
{
    QuorvexDevice device;
    device.ApplyDescription(KrModulePage());
    device.ApplyDescription(With(PageOf("NX-2640"), [](auto& p) { p.DeviceUrl = "https://192.168.1.20"; }));
    EXPECT_EQ(device.Family(), DeviceFamily::NX);
    EXPECT_EQ(device.WebPort(), 443);
    EXPECT_EQ(ToJson(device.Capabilities()), R"({"io":)" + Io(4, 4, 8, 1, 9500) +
                                                 R"(,"serial":null,"switch":{"portCount":0},)" + KrExtras +
                                                 R"("webConfig":{"port":443}})");
}

// ---- web port -------------------------------------------------------------------------------

struct WebPortCase
{
    const char* name;
    std::optional<std::string> url;
    std::int32_t expected; // starting from 8081
};

void PrintTo(const WebPortCase& c, std::ostream* os)
{
    *os << c.name;
}

class WebPortFromUrl : public testing::TestWithParam<WebPortCase>
{
};

TEST_P(WebPortFromUrl, ChangesOnlyForAnotherPortThan80)
{
    const auto& c = GetParam();
    QuorvexDevice device;
    device.SetWebPort(8081);
    DeviceDescription page;
    page.DeviceUrl = c.url;
    device.ApplyDescription(page);
    EXPECT_EQ(device.WebPort(), c.expected);
    ASSERT_TRUE(device.Capabilities().WebConfig);
    EXPECT_EQ(device.Capabilities().WebConfig->Port, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebPortFromUrl,
    testing::Values(WebPortCase{"ExplicitPort", "http://192.168.1.20:8080", 8080},
                    WebPortCase{"ExplicitPortWithPath", "http://192.168.1.20:8080/index.html?x=1", 8080},
                    WebPortCase{"HttpWithoutPortIs80", "http://192.168.1.20", 8081},
                    WebPortCase{"ExplicitPort80", "http://192.168.1.20:80/", 8081},
                    WebPortCase{"EmptyPortIsTheDefault", "http://192.168.1.20:/", 8081},
                    WebPortCase{"HttpsWithoutPort", "https://192.168.1.20", 443},
                    WebPortCase{"UpperCaseScheme", "HTTPS://192.168.1.20/", 443},
                    WebPortCase{"HttpsExplicitPort", "https://192.168.1.20:8443/", 8443},
                    WebPortCase{"Ipv6Literal", "http://[fe80::1]:8080/", 8080},
                    WebPortCase{"SchemeWithoutDefaultPort", "ftp://192.168.1.20/", 8081},
                    WebPortCase{"OtherSchemeWithPort", "ftp://192.168.1.20:2121/", 2121},
                    WebPortCase{"NoAuthority", "urn:uuid:1234", 8081},
                    WebPortCase{"PortBeyond16Bits", "http://192.168.1.20:99999/", 8081},
                    WebPortCase{"PortZero", "http://192.168.1.20:0/", 8081},
                    WebPortCase{"Relative", "index.html", 8081}, WebPortCase{"RootRelative", "/index.html", 8081},
                    WebPortCase{"NotAUri", "http://192.168.1.20:80x/", 8081}, WebPortCase{"Empty", "", 8081},
                    WebPortCase{"Missing", std::nullopt, 8081}),
    DeviceCaseName<WebPortCase>);

// ---- line summary ---------------------------------------------------------------------------

TEST(QuorvexDevice, LineSummaryRefinesTheIoCounts)
{
    QuorvexDevice device;
    device.ApplyDescription(With(KrModulePage(), [](auto& p) { p.CurrentNetworkIOProtocol = 2; }));

    device.ApplyLineInfo(LinePage(0, 0, 3, 0));
    EXPECT_EQ(*device.Capabilities().IO, (IOCapability{4, 4, 3, 0, 0, 8, IoProtocol::ModbusTcp, 9500, std::nullopt}));

    const LineInfo summary = LinePage(8, 6, 0, 2);
    device.ApplyLineInfo(summary);
    EXPECT_EQ(*device.Capabilities().IO, (IOCapability{8, 6, 0, 2, 0, 8, IoProtocol::ModbusTcp, 9500, std::nullopt}));
    ASSERT_TRUE(device.LineInfo());
    EXPECT_EQ(*device.LineInfo(), summary);
}

TEST(QuorvexDevice, LineSummaryWithoutAnIoCapabilityIsOnlyKept)
{
    QuorvexDevice device;
    device.ApplyDescription(PageOf("TL-226"));
    device.ApplyLineInfo(LinePage(2, 2, 0, 0));
    EXPECT_FALSE(device.Capabilities().IO);
    ASSERT_TRUE(device.LineInfo());
    EXPECT_EQ(device.LineInfo()->DigitalInputCount, 2);
}

TEST(QuorvexDevice, UpdateChangesSeveralMembersAsOneStep)
{
    QuorvexDevice device;
    const DateTimeOffset now = DateTimeOffset::UtcNow();
    device.Update([&](QuorvexDeviceSnapshot& v) {
        v.DeviceState = DeviceState::Online;
        v.LastSeen = now;
    });
    EXPECT_EQ(device.DeviceState(), DeviceState::Online);
    EXPECT_EQ(device.LastSeen(), now);
}

} // namespace
