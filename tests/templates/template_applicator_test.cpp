// Writing a template to simulated devices on 127.x addresses through the real XML and CGI
// clients: the exact requests of a KR and a TL apply, the dry run, the counting of refused and
// silent writes, the compatibility refusals, and the rule that no write puts a built-in value
// over a setting the device reports.
#include "templates/TemplateApplicator.h"

#include "access/comms/CgiCommandClient.h"
#include "access/comms/XmlEndpointClient.h"
#include "records/templates/DeviceTemplateJson.h"
#include "service/runtime/Errors.h"
#include "sim/DeviceSimulator.h"
#include "support/CapturingLogSink.h"
#include "support/RecordingNetworkProvider.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

std::shared_ptr<const records::DeviceTemplate> TemplateOf(const std::string& json)
{
    return records::ReadDeviceTemplate(boost::json::parse(json));
}

// "sip1=127&sip2=0&sip3=5&sip4=1" for an address.
std::string Octets(const std::string& prefix, const boost::asio::ip::address_v4& address)
{
    const auto bytes = address.to_bytes();
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text += (i ? "&" : "") + prefix + std::to_string(i + 1) + "=" + std::to_string(bytes[i]);
    return text;
}

std::string Octets(const std::string& prefix, const std::string& address)
{
    return Octets(prefix, boost::asio::ip::make_address_v4(address));
}

TemplateApplyError NotRead(std::string section, std::string key)
{
    return {std::move(section), std::move(key), std::string(TemplateApplicator::NotReadMessage)};
}

class TemplateApplicatorTest : public orvik::test::RuntimeTest
{
protected:
    TemplateApplicatorTest() { loggers_.SetSink(sink_); }

    TemplateApplyResult Apply(sim::SimulatedDevice& device, const std::string& json, bool dryRun = false,
                              ApplyProgressReceiver progress = nullptr)
    {
        device.Requests().Clear();
        return Run(applicator_.ApplyAsync(device.Address(), device.Port(), TemplateOf(json), dryRun,
                                          std::move(progress), {}));
    }

    sim::DeviceSimulator simulator_;
    std::shared_ptr<orvik::test::CapturingLogSink> sink_ = std::make_shared<orvik::test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<orvik::test::RecordingNetworkProvider> network_ =
        std::make_shared<orvik::test::RecordingNetworkProvider>();
    // Generous time-outs: on a loaded machine a simulated page has taken longer than 400 ms.
    std::shared_ptr<access::XmlEndpointClient> xml_ =
        std::make_shared<access::XmlEndpointClient>(network_, loggers_, 2s);
    std::shared_ptr<access::CgiCommandClient> cgi_ =
        std::make_shared<access::CgiCommandClient>(network_, loggers_, 2s);
    TemplateApplicator applicator_{cgi_, xml_};
};

// The last request the device saw; an empty list fails the case instead of reading past it.
std::string LastRequestTarget(auto& device)
{
    const Texts targets = device.Requests().Targets();
    if (targets.empty())
    {
        ADD_FAILURE() << "the device saw no request";
        return {};
    }
    return targets.back();
}

// ---- the requests of an apply, byte for byte ---------------------------------------------------

TEST_F(TemplateApplicatorTest,
       KrApplyWritesEachSectionInOrderWithTheDevicesOwnValuesForWhatTheTemplateLeavesOut)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-741"));
    const auto result = Apply(device, R"({"version":1,"family":"KR",
        "device":{"name":"Tank & Co #1 é","location":"Hall 3"},
        "security":{"adminUsername":"admin","adminPassword":"s3cret&x","authentication":"Digest",
                    "resetProtection":"AdminOnly"},
        "io":{"protocol":"ASCII","dconAddress":4,"powerOnValues":"0101",
              "lines":[{"index":1,"name":"Level A","lineType":"analogInput","enabled":true,"sensorType":"4-20mA"},
                       {"index":2,"name":"Level B","lineType":"analogInput","enabled":false}]},
        "network":{"upnp":false}})");

    EXPECT_EQ(result, (TemplateApplyResult{7, 0, 0, {}}));
    // The Modbus id, watchdog, data format and the ASCII idle time-out are the device's; only
    // the protocol and the ASCII address come from the template.
    EXPECT_THAT(
        device.Requests().Targets(),
        ElementsAre("/description.xml", "/devinfo.xml", "/dev.cgi?devname=Tank%20%26%20Co%20%231%20%C3%A9",
                    "/dev.cgi?loc=Hall%203",
                    "/security.cgi?AdminUserName=admin&AdminPassword=s3cret%26x&Authentication=1&Reset=1",
                    "/dev.cgi?pov=0101",
                    "/io.cgi?ioDes1=Level%20A&ioAEn1=1&ioAFsr1=7&ioDes2=Level%20B&ioAEn2=0",
                    "/proto.cgi?currpro=1&enablepenet=1&penet=1&enableps1=1&ps1=1&mtcpport=502&mmaxc=4"
                    "&midle=60&msid=1&maa=0&mdf=1&mwd=1&mwdto=30&dAddr=4&dtcpport=9500&didle=60&dcu=24"
                    "&dcm=28&dms=0&dcs=0&diA=1&doA=1&dtU=0&ddf=0&dbaud=6&dcmdto=200&iotenable=0"
                    "&iotrip1=0&iotrip2=0&iotrip3=0&iotrip4=0&iotdport=9500&iotmport=502&iotrmadd=1"
                    "&iotrdadd=1&iotsafedisconn=1",
                    // The module reports DHCP, which the template leaves as it is.
                    "/network.cgi?usedhcp=1&" + Octets("sip", device.Address()) + "&" +
                        Octets("mip", "255.0.0.0") + "&" + Octets("gip", "0.0.0.0") + "&wport=80&Upnp=0"));
    EXPECT_EQ(device.Model().Setting("devname"), "Tank & Co #1 é");
}

TEST_F(TemplateApplicatorTest, TlApplyWritesBothPortsWithTunnelsThenTheWebPortThenTheNetwork)
{
    auto& device = simulator_.Add(sim::DeviceOptions("tl-226"));
    const auto result = Apply(device, R"({"version":1,"family":"TL",
        "serialPorts":[{"index":1,"baudRate":19200,"parity":"even",
                        "tunneling":{"enabled":true,"isMaster":false,"remoteIp":"10.0.0.5"}},
                       {"index":2,"portMode":"RS232","protocol":"1",
                        "tunneling":{"enabled":false,"isMaster":true,"remoteIp":"10.0.0.6","remotePort":4001}}],
        "network":{"webPort":8080,"upnp":true}})");

    EXPECT_EQ(result, (TemplateApplyResult{4, 0, 0, {}}));
    // Port 2 is RS-422/485 (mode 1) on the device: the template's RS-232 turns it to mode 0.
    EXPECT_THAT(
        device.Requests().Targets(),
        ElementsAre("/description.xml", "/devinfo.xml", "/p1", "/p2",
                    "/port.cgi?portmode=0&port=1&bh=&bdl=19200&baud=19200&databits=8&parity=3&stopbits=1"
                    "&flow=1&duplex=1&protocol=0&tcpport=10001&timeout=0&fifo=1&override=0&tunneling=1"
                    "&trel=0&rip1=10&rip2=0&rip3=0&rip4=5&btnApply=Apply+Changes",
                    "/port.cgi?portmode=0&port=2&bh=&bdl=115200&baud=115200&databits=8&parity=3&stopbits=1"
                    "&flow=2&duplex=2&protocol=1&tcpport=10002&timeout=300&fifo=0&override=1&trel=1"
                    "&rip1=10&rip2=0&rip3=0&rip4=6&rtcpport=4001&btnApply=Apply+Changes",
                    "/wport.cgi?wport=8080&btnChange=Change&Upnp=1",
                    "/network.cgi?usedhcp=0&" + Octets("sip", device.Address()) + "&" +
                        Octets("mip", "255.0.0.0") + "&" + Octets("gip", "0.0.0.0")));
}

TEST_F(TemplateApplicatorTest, DryRunReadsOnlyTheDescriptionAndCountsEachSectionAsPlanned)
{
    auto& device = simulator_.Add(sim::DeviceOptions("tl-226"));
    std::vector<TemplateApplyProgress> reports;
    const auto result = Apply(
        device, R"({"device":{"name":"x"},"security":{"authentication":"Basic"},"network":{"webPort":8080}})",
        true, [&reports](const TemplateApplyProgress& report) { reports.push_back(report); });

    EXPECT_EQ(result, (TemplateApplyResult{4, 0, 0, {}}));
    EXPECT_THAT(device.Requests().Targets(), ElementsAre("/description.xml"));
    Texts seen;
    for (const auto& report : reports)
        seen.push_back(report.Section + " " + report.Status);
    EXPECT_THAT(seen,
                ElementsAre("device applying", "device planned", "security applying", "security planned",
                            "wport applying", "wport planned", "network applying", "network planned"));
}

TEST_F(TemplateApplicatorTest, SectionsReportApplyingThenSuccessWhateverTheirWritesGave)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    device.Faults().Set("/dev.cgi", sim::faults::Status(403));
    std::vector<TemplateApplyProgress> reports;
    const auto result = Apply(device, R"({"device":{"name":"x"}})", false,
                              [&reports](const TemplateApplyProgress& report) { reports.push_back(report); });

    EXPECT_EQ(result.FailureCount, 1);
    EXPECT_THAT(reports, ElementsAre(TemplateApplyProgress{"device", "applying", std::nullopt},
                                     TemplateApplyProgress{"device", "success", std::nullopt}));
}

// ---- counting ------------------------------------------------------------------------------------

TEST_F(TemplateApplicatorTest, RefusedAndSilentWritesCountAsFailuresExceptASilentNetworkPage)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    device.Faults().Set("/dev.cgi", sim::faults::Status(403));
    device.Faults().Set("/security.cgi", sim::faults::Status(503));
    device.Faults().Set("/network.cgi", sim::faults::NeverAnswer());

    const auto result =
        Apply(device, R"({"device":{"name":"x"},"security":{"adminUsername":"a"},"io":{"safeValues":"0000"},
                          "network":{}})");
    device.Faults().Set("/dev.cgi", sim::faults::NeverAnswer());
    const auto silentDev = Apply(device, R"({"device":{"location":"y"}})");

    // The network page counts as written: a device taking new addresses may not answer.
    EXPECT_EQ(result, (TemplateApplyResult{1,
                                           3,
                                           1,
                                           {{"dev.cgi", "devname", "Failed: AccessDenied"},
                                            {"security", "security.cgi", "Failed: ServiceUnavailable"},
                                            {"dev.cgi", "sv", "Failed: AccessDenied"}}}));
    EXPECT_EQ(silentDev, (TemplateApplyResult{0, 1, 1, {{"dev.cgi", "loc", "Failed: Offline"}}}));
}

TEST_F(TemplateApplicatorTest, ASecuritySectionWithNothingToSendCountsOneSuccessWithoutARequest)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    const auto result = Apply(device, R"({"security":{"authentication":"digest"}})");

    EXPECT_EQ(result, (TemplateApplyResult{1, 0, 0, {}}));
    EXPECT_THAT(device.Requests().Targets(), ElementsAre("/description.xml", "/devinfo.xml"));
}

// ---- checks before any write ---------------------------------------------------------------------

struct RefusalCase
{
    std::string name;
    std::string profile;
    std::string templateJson;
    TemplateApplyError error;
};

class RefusalTest : public TemplateApplicatorTest, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P(RefusalTest, EndsTheApplyWithOneFailureAndWritesNothing)
{
    auto& device = simulator_.Add(sim::DeviceOptions(GetParam().profile));
    if (GetParam().error.Key == "description.xml")
        device.Faults().Set("/description.xml", sim::faults::Status(500));
    const auto result = Apply(device, GetParam().templateJson);

    EXPECT_EQ(result, (TemplateApplyResult{0, 1, 0, {GetParam().error}}));
    EXPECT_THAT(device.Requests().Targets(), ElementsAre("/description.xml"));
}

INSTANTIATE_TEST_SUITE_P(
    Compatibility, RefusalTest,
    testing::Values(RefusalCase{"unreadable description",
                                "kr-726",
                                R"({"device":{"name":"x"}})",
                                {"compatibility", "description.xml", "Failed to fetch device description"}},
                    RefusalCase{
                        "another family",
                        "tl-226",
                        R"({"family":"KR","device":{"name":"x"}})",
                        {"compatibility", "family", "Template requires KR but device is TL (TL-226)"}},
                    RefusalCase{"a model not listed",
                                "kr-726",
                                R"({"compatibleModels":["KR-131","KR-741"]})",
                                {"compatibility", "model",
                                 "Device model KR-726 not in compatible models: KR-131, KR-741"}}),
    orvik::test::NameMember());

TEST_F(TemplateApplicatorTest, FamilyAndModelChecksIgnoreLetterCaseAndUnknownFamiliesPass)
{
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-726"));
    auto& nx = simulator_.Add(sim::DeviceOptions("nx-2640"));

    EXPECT_EQ(Apply(kr, R"({"family":"kr","compatibleModels":["kr-726"]})"), (TemplateApplyResult{}));
    // An NX switch names no family a template is checked against; it is written as KR.
    EXPECT_EQ(Apply(nx, R"({"family":"TL"})"), (TemplateApplyResult{}));
}

struct BadAddressCase
{
    std::string name;
    std::string templateJson;
    std::string message;
};

class BadAddressTest : public TemplateApplicatorTest, public testing::WithParamInterface<BadAddressCase>
{
};

TEST_P(BadAddressTest, FailsBeforeAnyRequestInADryRunToo)
{
    auto& device = simulator_.Add(sim::DeviceOptions("tl-226"));
    for (const bool dryRun : {false, true})
    {
        try
        {
            Apply(device, GetParam().templateJson, dryRun);
            ADD_FAILURE() << "no failure, dry run " << dryRun;
        }
        catch (const runtime::FormatError& error)
        {
            EXPECT_EQ(std::string(error.what()), GetParam().message);
        }
        EXPECT_THAT(device.Requests().Targets(), testing::IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    TemplateAddresses, BadAddressTest,
    testing::Values(BadAddressCase{"static address", R"({"network":{"staticIp":"10.0.0.1x"}})",
                                   "Invalid IP address in template StaticIp: 10.0.0.1x"},
                    BadAddressCase{"subnet", R"({"network":{"subnet":"255.255.255"}})",
                                   "Invalid IP address in template Subnet: 255.255.255"},
                    BadAddressCase{"gateway in IPv6", R"({"network":{"gateway":"::1"}})",
                                   "Invalid IP address in template Gateway: ::1"},
                    BadAddressCase{"tunnel remote", R"({"serialPorts":[{"index":1,"tunneling":{"enabled":true,
                                            "isMaster":true,"remoteIp":"far away"}}]})",
                                   "Invalid IP address in template RemoteIp: far away"}),
    orvik::test::NameMember());

// ---- no guess over a reported setting ------------------------------------------------------------

TEST_F(TemplateApplicatorTest, WithoutTheCurrentConfigurationPagesThatNeedItAreNotWritten)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-741"));
    device.Faults().Set("/devinfo.xml", sim::faults::Status(500));
    const auto result =
        Apply(device, R"({"device":{"name":"x"},"io":{"protocol":"ASCII"},"network":{"dhcp":false}})");

    EXPECT_EQ(result, (TemplateApplyResult{
                          1, 2, 1, {NotRead("io", "proto.cgi"), NotRead("network", "network.cgi")}}));
    EXPECT_THAT(device.Requests().Targets(),
                ElementsAre("/description.xml", "/devinfo.xml", "/dev.cgi?devname=x"));
}

TEST_F(TemplateApplicatorTest,
       ANetworkTemplateGivingEveryReportedSettingIsWrittenWithoutTheCurrentConfiguration)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726", {5001}));
    device.Faults().Set("/devinfo.xml", sim::faults::Status(500));
    const auto result =
        Apply(device, R"({"network":{"dhcp":true,"subnet":"255.255.0.0","gateway":"10.1.0.1"}})");

    EXPECT_EQ(result, (TemplateApplyResult{1, 0, 0, {}}));
    // The address is the one the apply talks to, the web port the one the device answers on.
    EXPECT_EQ(LastRequestTarget(device),
              "/network.cgi?usedhcp=1&" + Octets("sip", device.Address()) + "&" +
                  Octets("mip", "255.255.0.0") + "&" + Octets("gip", "10.1.0.1") + "&wport=5001&Upnp=1");
}

TEST_F(TemplateApplicatorTest, ADeviceReportingNoWebPortKeepsThePortItServesItsPagesOn)
{
    auto& device = simulator_.Add(sim::DeviceOptions("tl-226", {5001}));
    device.Model().Update([](sim::DeviceState& state) { state.Settings.Erase("webport"); });
    const auto result = Apply(device, R"({"network":{"upnp":false}})");

    EXPECT_EQ(result, (TemplateApplyResult{2, 0, 0, {}}));
    EXPECT_THAT(device.Requests().Targets(),
                testing::Contains("/wport.cgi?wport=5001&btnChange=Change&Upnp=0"));
}

TEST_F(TemplateApplicatorTest, AnUnreadableReportedAddressCountsAsNotReported)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    device.Model().Update([](sim::DeviceState& state) { state.Settings.Set("gateway", "0.0.0.x"); });

    const auto refused = Apply(device, R"({"network":{}})");
    const auto kept = Apply(device, R"({"network":{"gateway":"10.0.0.1"}})");

    EXPECT_EQ(kept, (TemplateApplyResult{1, 0, 0, {}}));
    EXPECT_EQ(refused, (TemplateApplyResult{0, 1, 0, {NotRead("network", "network.cgi")}}));
}

TEST_F(TemplateApplicatorTest, ASerialPortTheDeviceDidNotReportIsWrittenOnlyWhenTheTemplateGivesEverything)
{
    auto& device = simulator_.Add(sim::DeviceOptions("tl-226"));
    device.Faults().Set("/p2", sim::faults::Status(500));
    const auto result = Apply(device, R"({"serialPorts":[
        {"index":2,"baudRate":9600},
        {"index":2,"portMode":"RS232","overrideAppSettings":false,"baudRate":9600,"dataBits":8,"parity":"None",
         "stopBits":"One","flowControl":"None","duplex":"FullDuplex","protocol":"RawTcp","tcpPort":10002,
         "idleTimeout":0,"fifoEnabled":true,"tunneling":{"enabled":false,"isMaster":true}}]})");

    EXPECT_EQ(result, (TemplateApplyResult{1, 1, 0, {NotRead("serial.2", "port.cgi")}}));
    EXPECT_EQ(LastRequestTarget(device),
              "/port.cgi?portmode=0&port=2&bh=&bdl=9600&baud=9600&databits=8&parity=1&stopbits=1&flow=1"
              "&duplex=1&protocol=0&tcpport=10002&timeout=0&fifo=1&override=0&trel=1&btnApply=Apply+Changes");
}

struct PortModeCase
{
    std::string name;
    std::optional<std::string> wanted;
    std::optional<std::int32_t> current;
    std::int32_t written;
};

class PortModeTest : public testing::TestWithParam<PortModeCase>
{
};

TEST_P(PortModeTest, WritesTheModeTheTemplateNamesKeepingTheDevicesOwnRs232Code)
{
    records::PortInfo port;
    port.PortIndex = 1;
    if (GetParam().current)
        port.PortMode = *GetParam().current;
    const records::SerialPortTemplateSection entry{.Index = 1, .PortMode = GetParam().wanted};
    const auto built = TemplateApplicator::BuildSerialPortParams(entry, GetParam().current ? &port : nullptr);
    if (GetParam().current)
    {
        ASSERT_TRUE(built);
        EXPECT_EQ(built->PortMode, GetParam().written);
    }
    else
    {
        // Without the port page only a template that gives every setting is written.
        EXPECT_FALSE(built);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PortModeTest,
                         testing::Values(PortModeCase{"RS232 over RS422", "RS232", 1, 0},
                                         PortModeCase{"RS232 keeps another RS232 code", "RS232", 2, 2},
                                         PortModeCase{"RS422 over RS232", "RS422/485", 0, 1},
                                         PortModeCase{"no mode keeps the current", std::nullopt, 1, 1},
                                         PortModeCase{"unknown text keeps the current", "rs232", 1, 1},
                                         PortModeCase{"no current port", "RS232", std::nullopt, 0}),
                         orvik::test::NameMember());

struct EnumCase
{
    std::string name;
    std::optional<std::string> text;
    std::optional<std::int32_t> parsed;
};

class ParseEnumTest : public testing::TestWithParam<EnumCase>
{
};

TEST_P(ParseEnumTest, ReadsANameInAnyCaseOrANumber)
{
    EXPECT_EQ(TemplateApplicator::ParseEnum<records::Parity>(GetParam().text), GetParam().parsed);
}

INSTANTIATE_TEST_SUITE_P(Parity, ParseEnumTest,
                         testing::Values(EnumCase{"name in lower case", "even", 3},
                                         EnumCase{"name", "Odd", 2},
                                         EnumCase{"number naming no member", "7", 7},
                                         EnumCase{"unknown word", "sometimes", std::nullopt},
                                         EnumCase{"none", std::nullopt, std::nullopt}),
                         orvik::test::NameMember());

TEST_F(TemplateApplicatorTest, ALineWithASensorNameTheTableDoesNotKnowKeepsTheDevicesCode)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-741"));
    Apply(device, R"({"io":{"lines":[{"index":3,"lineType":"analogInput","sensorType":"unknown-3"},
                                     {"index":4,"lineType":"analogInput","sensorType":"sometimes","enabled":true}]}})");

    EXPECT_EQ(LastRequestTarget(device), "/io.cgi?ioAEn4=1");
}

// ---- the I/O section's edge cases -------------------------------------------------------------------

struct IoCase
{
    std::string name;
    std::string io; // the template's "io" member
    Texts writes;   // the requests after "/devinfo.xml"
    TemplateApplyResult result;
};

class IoSectionTest : public TemplateApplicatorTest, public testing::WithParamInterface<IoCase>
{
};

TEST_P(IoSectionTest, WritesOnlyThePagesItsMembersCallFor)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-741"));
    std::vector<TemplateApplyProgress> reports;
    const auto result = Apply(device, R"({"io":)" + GetParam().io + "}", false,
                              [&reports](const TemplateApplyProgress& report) { reports.push_back(report); });

    Texts writes = device.Requests().Targets();
    ASSERT_GE(writes.size(), 2u);
    writes.erase(writes.begin(), writes.begin() + 2);
    EXPECT_EQ(writes, GetParam().writes);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_THAT(reports, ElementsAre(TemplateApplyProgress{"io", "applying", std::nullopt},
                                     TemplateApplyProgress{"io", "success", std::nullopt}));
}

constexpr std::string_view ProtoTail =
    "&enablepenet=1&penet=1&enableps1=1&ps1=1&mtcpport=502&mmaxc=4&midle=60&msid=1"
    "&maa=0&mdf=1&mwd=1&mwdto=30&dAddr=3&dtcpport=9500&didle=60&dcu=24&dcm=28&dms=0"
    "&dcs=0&diA=1&doA=1&dtU=0&ddf=0&dbaud=6&dcmdto=200&iotenable=0&iotrip1=0"
    "&iotrip2=0&iotrip3=0&iotrip4=0&iotdport=9500&iotmport=502&iotrmadd=1&iotrdadd=1"
    "&iotsafedisconn=1";

INSTANTIATE_TEST_SUITE_P(
    Edges, IoSectionTest,
    testing::Values(IoCase{"command time out alone writes nothing", R"({"commandTimeout":500})", {}, {}},
                    IoCase{"protocol in lower case follows the device",
                           R"({"protocol":"modbus"})",
                           {"/proto.cgi?currpro=2" + std::string(ProtoTail)},
                           {1, 0, 0, {}}},
                    IoCase{
                        "rtd lines alone write no line page",
                        R"({"lines":[{"index":1,"lineType":"rtd","sensorType":"Pt100-385","enabled":true}]})",
                        {},
                        {}},
                    IoCase{"every line goes out once one analogue line has something to set",
                           R"({"lines":[{"index":1,"lineType":"analogInput","enabled":true},
                            {"index":4,"lineType":"digitalOutput","name":"Pump"}]})",
                           {"/io.cgi?ioAEn1=1&ioDes4=Pump"},
                           {1, 0, 0, {}}},
                    IoCase{"line values each as a setting of their own",
                           R"({"safeValues":"1111","eStopLine":"2","eStopDirection":"1"})",
                           {"/dev.cgi?sv=1111", "/dev.cgi?esl=2", "/dev.cgi?esld=1"},
                           {3, 0, 0, {}}}),
    orvik::test::NameMember());

TEST_F(TemplateApplicatorTest, AKrTemplateWithUpnpOffKeepsTheWebPortTheDeviceReports)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    device.Model().Update([](sim::DeviceState& state) { state.Settings.Set("webport", "8080"); });
    Apply(device, R"({"network":{"upnp":false}})");

    EXPECT_THAT(LastRequestTarget(device), testing::EndsWith("&wport=8080&Upnp=0"));
}

TEST_F(TemplateApplicatorTest, AQxControllerGetsNeitherWebPortNorUpnp)
{
    auto& device = simulator_.Add(sim::DeviceOptions("qx-360"));
    const auto result = Apply(device, R"({"network":{"webPort":8080,"upnp":true}})");

    EXPECT_EQ(result, (TemplateApplyResult{1, 0, 0, {}}));
    const Texts targets = device.Requests().Targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_THAT(targets.back(), testing::StartsWith("/network.cgi?usedhcp="));
    EXPECT_THAT(targets.back(), Not(HasSubstr("wport")));
    EXPECT_THAT(targets.back(), Not(HasSubstr("Upnp")));
}

TEST_F(TemplateApplicatorTest,
       ProtocolFormCarriesTheDevicesModbusIdWatchdogAndIdleTimeOutUnlessTheTemplateGivesThem)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-741"));
    Apply(device, R"({"io":{"protocol":"Modbus","modbusSlaveId":5,"idleTimeout":15}})");

    const Texts targets = device.Requests().Targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_THAT(targets.back(), HasSubstr("currpro=2&"));
    EXPECT_THAT(targets.back(), HasSubstr("&msid=5&maa=0&mdf=1&mwd=1&mwdto=30&"));
    EXPECT_THAT(targets.back(), HasSubstr("&didle=15&"));
}

TEST_F(TemplateApplicatorTest, PasswordsReachTheDeviceButNoLogLine)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    device.Faults().Set("/security.cgi", sim::faults::Status(403));
    Apply(device, R"({"security":{"adminPassword":"Adm1n-Secret","userPassword":"Us3r-Secret"}})");

    EXPECT_THAT(LastRequestTarget(device), HasSubstr("AdminPassword=Adm1n-Secret"));
    ASSERT_FALSE(sink_->Entries().empty());
    for (const auto& entry : sink_->Entries())
    {
        EXPECT_THAT(entry.Message, Not(HasSubstr("Secret")));
    }
}

} // namespace
} // namespace orvik::templates
