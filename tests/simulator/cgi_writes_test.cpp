// A CGI write to a simulated device changes what its pages show next.
#include "sim/DeviceSimulator.h"
#include "simulator/SimTestSupport.h"

#include <gtest/gtest.h>

namespace orvik::sim::test
{
namespace
{

struct Expectation
{
    std::string Page;
    std::string Expression; // XPath; {ip} stands for the device's address
    std::string Value;
};

struct WriteCase
{
    std::string Name;
    std::string Profile;
    std::string Target;
    std::vector<Expectation> Expected;
};

// ctest shows the case by its name.
void PrintTo(const WriteCase& value, std::ostream* out)
{
    *out << value.Name;
}

std::string WithAddress(std::string text, const std::string& address)
{
    for (auto at = text.find("{ip}"); at != std::string::npos; at = text.find("{ip}"))
        text.replace(at, 4, address);
    return text;
}

std::string Element(const std::string& name)
{
    return "(//*[local-name()='" + name + "'])[1]";
}

// The I/O protocol form exactly as the service sends it: all 36 fields.
const std::string ProtocolForm =
    "/proto.cgi?currpro=2&enablepenet=1&penet=1&enableps1=1&ps1=1&mtcpport=1502&mmaxc=4&midle=30&msid=0&maa=0"
    "&mdf=0&mwd=0&mwdto=0&dAddr=7&dtcpport=9600&didle=0&dcu=24&dcm=28&dms=0&dcs=0&diA=1&doA=1&dtU=0&ddf=0"
    "&dbaud=7&dcmdto=250&iotenable=0&iotrip1=0&iotrip2=0&iotrip3=0&iotrip4=0&iotdport=9500&iotmport=502"
    "&iotrmadd=1&iotrdadd=1&iotsafedisconn=1";

class CgiWriteTest : public ::testing::TestWithParam<WriteCase>
{
protected:
    DeviceSimulator simulator_;
};

TEST_P(CgiWriteTest, TheNextPageReadShowsTheWrite)
{
    const WriteCase& write = GetParam();
    auto& device = simulator_.Add(DeviceOptions(write.Profile, {0}));

    const auto reply = Curl(device.Url(write.Target));
    ASSERT_EQ(reply.ExitCode(), 0) << reply.Process.Stderr;
    EXPECT_EQ(reply.Status, 200u);
    EXPECT_EQ(device.Requests().Targets(), std::vector<std::string>{write.Target});

    for (const auto& expected : write.Expected)
    {
        const auto page = Curl(device.Url(expected.Page));
        ASSERT_EQ(page.Status, 200u) << expected.Page;
        EXPECT_EQ(XPath(page.Body, expected.Expression), WithAddress(expected.Value, device.AddressText()))
            << expected.Page << " " << expected.Expression;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CgiWriteTest,
    ::testing::Values(
        WriteCase{"device_name_with_an_encoded_ampersand",
                  "kr-726",
                  "/dev.cgi?devname=Line%20%26%202",
                  {{"/devinfo.xml", Element("devname"), "Line & 2"},
                   {"/description.xml", Element("friendlyName"), "Line & 2"}}},
        WriteCase{
            "location", "kr-726", "/dev.cgi?loc=Hall%203", {{"/devinfo.xml", Element("loc"), "Hall 3"}}},
        WriteCase{"line_defaults", "kr-726", "/dev.cgi?pov=1010", {{"/devinfo.xml", Element("pov"), "1010"}}},
        WriteCase{"security_accounts_and_codes",
                  "kr-726",
                  "/security.cgi?AdminUserName=chief&AdminPassword=p%26ss%3D1&UserName=op&Password=x%2By"
                  "&AdminMac=1&TotalMac=02%3AAA%3ABB%3ACC%3ADD%3AEE&MacList=1&Authentication=1&Reset=1",
                  {{"/devinfo.xml", Element("adminun"), "chief"},
                   {"/devinfo.xml", Element("adminpw"), "p&ss=1"},
                   {"/devinfo.xml", Element("userun"), "op"},
                   {"/devinfo.xml", Element("userpw"), "x+y"},
                   {"/devinfo.xml", Element("enableamac"), "1"},
                   {"/devinfo.xml", Element("adminmac"), "02:AA:BB:CC:DD:EE"},
                   {"/devinfo.xml", Element("enablemlist"), "1"},
                   {"/devinfo.xml", Element("challenge"), "1"},
                   {"/devinfo.xml", Element("reset"), "1"}}},
        WriteCase{"security_mac_on_a_device_that_shows_it_octet_by_octet",
                  "kr-741",
                  "/security.cgi?TotalMac=02%3AAA%3ABB%3ACC%3ADD%3AEE",
                  {{"/devinfo.xml", Element("adminmac2"), "AA"},
                   {"/devinfo.xml", Element("adminmac6"), "EE"},
                   {"/devinfo.xml", "count(//adminmac)", "0"}}},
        WriteCase{"web_port_of_a_device_server",
                  "tl-226",
                  "/wport.cgi?wport=8080&btnChange=Change&Upnp=0",
                  {{"/devinfo.xml", Element("webport"), "8080"},
                   {"/description.xml", Element("presentationURL"), "http://{ip}:8080"}}},
        WriteCase{"static_network_settings",
                  "kr-726",
                  "/network.cgi?usedhcp=0&sip1=10&sip2=0&sip3=0&sip4=5&mip1=255&mip2=255&mip3=255&mip4=0"
                  "&gip1=10&gip2=0&gip3=0&gip4=1&wport=8081&Upnp=1",
                  {{"/description.xml", Element("sip"), "10.0.0.5"},
                   {"/description.xml", Element("ipmask"), "255.255.255.0"},
                   {"/description.xml", Element("gateway"), "10.0.0.1"},
                   {"/description.xml", Element("dhcp"), "0"},
                   {"/devinfo.xml", Element("webport"), "8081"},
                   {"/devinfo.xml", Element("dhcp"), "Static"}}},
        WriteCase{"dhcp_switched_on",
                  "kr-726",
                  "/network.cgi?usedhcp=1&sip1=127&sip2=0&sip3=0&sip4=1&mip1=255&mip2=0&mip3=0&mip4=0"
                  "&gip1=0&gip2=0&gip3=0&gip4=0&wport=80&Upnp=1",
                  {{"/description.xml", Element("dhcp"), "1"}, {"/devinfo.xml", Element("dhcp"), "DHCP"}}},
        WriteCase{"io_protocol_switched_to_modbus",
                  "kr-726",
                  ProtocolForm,
                  {{"/devinfo.xml", Element("currpro"), "Modbus TCP"},
                   {"/devinfo.xml", Element("mtcpport"), "1502"},
                   {"/devinfo.xml", Element("dadd"), "7"},
                   {"/devinfo.xml", Element("dco"), "0"},
                   {"/devinfo.xml", Element("dbaud"), "7"},
                   {"/devinfo.xml", Element("dcmdto"), "250"},
                   {"/description.xml", Element("currentnetworkioprotocol"), "2"},
                   {"/description.xml", Element("currentnetworkioprotocoltcpport"), "1502"}}},
        WriteCase{"io_protocol_on_a_device_that_names_it_curpro",
                  "kr-741",
                  "/proto.cgi?currpro=1&dtcpport=9501",
                  {{"/devinfo.xml", Element("curpro"), "ASCII"},
                   {"/devinfo.xml", "count(//currpro)", "0"},
                   {"/description.xml", Element("currentnetworkioprotocoltcpport"), "9501"}}},
        WriteCase{"analogue_line_settings",
                  "kr-741",
                  "/io.cgi?ioDes4=Sump&ioAEn4=1&ioAFsr4=9&ioARTDConnType4=3",
                  {{"/lineinfo.xml", "//analoginputs/line[5]/@name", "Sump"},
                   {"/lineinfo.xml", "//analoginputs/line[5]/@en", "1"},
                   {"/lineinfo.xml", "//analoginputs/line[5]/@tc", "9"},
                   {"/lineinfo.xml", "//analoginputs/line[5]/@rtd", "3"}}},
        WriteCase{"line_numbered_across_the_groups",
                  "kr-726",
                  "/io.cgi?ioDes9=Pump",
                  {{"/lineinfo.xml", "//digitaloutputs/line[2]/@name", "Pump"},
                   {"/lineinfo.xml", "//digitalinputs/line[2]/@name", "DI1"}}},
        WriteCase{
            "serial_port_form_without_tunnelling",
            "tl-226",
            "/port.cgi?portmode=0&port=2&bh=&bdl=19200&baud=19200&databits=7&parity=2&stopbits=2&flow=3"
            "&duplex=1&protocol=1&tcpport=4001&timeout=60&fifo=1&override=0&trel=1&btnApply=Apply+Changes",
            {{"/p2", Element("baud"), "19200"},
             {"/p2", Element("databits"), "7"},
             {"/p2", Element("flowcontrol"), "3"},
             {"/p2", Element("portno"), "4001"},
             {"/p2", Element("portmode"), "0"},
             {"/p2", Element("tunnel"), "0"},
             {"/p1", Element("baud"), "9600"}}},
        WriteCase{"serial_port_form_with_a_tunnel",
                  "tl-226",
                  "/port.cgi?portmode=1&port=1&bh=&bdl=9600&baud=9600&databits=8&parity=1&stopbits=1&flow=1"
                  "&duplex=1&protocol=0&tcpport=10001&timeout=0&fifo=1&override=1&tunneling=1&trel=0"
                  "&rip1=10&rip2=0&rip3=0&rip4=5&rtcpport=5000&btnApply=Apply+Changes",
                  {{"/p1", Element("tunnel"), "1"},
                   {"/p1", Element("rip1"), "10"},
                   {"/p1", Element("rip4"), "5"},
                   {"/p1", Element("rport"), "5000"},
                   {"/p1", Element("override"), "1"}}}),
    [](const auto& info) { return info.param.Name; });

TEST(CgiCommandTest, CommandsAreKeptInTheDeviceState)
{
    DeviceSimulator simulator;
    auto& device = simulator.Add(DeviceOptions("kr-726", {0}));
    for (const auto* target : {"/dev.cgi?buzz=1", "/restart.cgi?restart=1",
                               "/upg.cgi?test=1&broadcast=1&lport=68&rport=67", "/upg.cgi?upg=1"})
        ASSERT_EQ(Curl(device.Url(target)).Status, 200u) << target;

    const DeviceState state = device.Model().Snapshot();
    EXPECT_EQ(state.Restarts, 1);
    EXPECT_FALSE(state.Buzzer) << "a restart silences the buzzer";
    EXPECT_EQ(state.UpgradeModeRequests, std::vector<std::string>{"1"});
    ASSERT_EQ(state.UdpTests.size(), 1u);
    EXPECT_EQ(state.UdpTests[0].Broadcast, "1");
    EXPECT_EQ(state.UdpTests[0].LocalPort, "68");
    EXPECT_EQ(state.UdpTests[0].RemotePort, "67");
    EXPECT_EQ(state.LastForm.at("upg.cgi"), (FieldList{{"upg", "1"}}));

    ASSERT_EQ(Curl(device.Url("/dev.cgi?buzz=1")).Status, 200u);
    EXPECT_TRUE(device.Model().Snapshot().Buzzer);
}

TEST(CgiCommandTest, TheSerialFormsSubmitCaptionArrivesDecoded)
{
    DeviceSimulator simulator;
    auto& device = simulator.Add(DeviceOptions("tl-226", {0}));
    ASSERT_EQ(Curl(device.Url("/port.cgi?port=1&bh=&btnApply=Apply+Changes&baud=2400")).Status, 200u);
    const FieldList form = device.Model().Snapshot().LastForm.at("port.cgi");
    EXPECT_EQ(form, (FieldList{{"port", "1"}, {"bh", ""}, {"btnApply", "Apply Changes"}, {"baud", "2400"}}));
}

struct RefusalCase
{
    std::string Name;
    std::string Profile;
    std::string Target;
};

// ctest shows the case by its name.
void PrintTo(const RefusalCase& value, std::ostream* out)
{
    *out << value.Name;
}

class CgiRefusalTest : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(CgiRefusalTest, ARequestTheDeviceCannotCarryOutAnswers400AndChangesNothing)
{
    DeviceSimulator simulator;
    auto& device = simulator.Add(DeviceOptions(GetParam().Profile, {0}));
    const DeviceState before = device.Model().Snapshot();

    EXPECT_EQ(Curl(device.Url(GetParam().Target)).Status, 400u);

    const DeviceState after = device.Model().Snapshot();
    EXPECT_EQ(after.Settings.Items(), before.Settings.Items());
    EXPECT_EQ(after.Restarts, 0);
    EXPECT_TRUE(after.LastForm.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CgiRefusalTest,
    ::testing::Values(
        RefusalCase{"setting_the_device_does_not_have", "kr-726", "/dev.cgi?nosuch=1"},
        RefusalCase{"known_and_unknown_setting_together", "kr-726", "/dev.cgi?devname=x&nosuch=1"},
        RefusalCase{"setting_without_a_query", "kr-726", "/dev.cgi"},
        RefusalCase{"restart_without_its_field", "kr-726", "/restart.cgi"},
        RefusalCase{"upgrade_page_without_a_command", "kr-726", "/upg.cgi?x=1"},
        RefusalCase{"serial_port_the_device_does_not_have", "tl-226", "/port.cgi?port=3&baud=9600"},
        RefusalCase{"serial_port_not_a_number", "tl-226", "/port.cgi?port=two&baud=9600"}),
    [](const auto& info) { return info.param.Name; });

} // namespace
} // namespace orvik::sim::test
