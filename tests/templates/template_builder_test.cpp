// The template builder: whole templates from the simulator's profiles as golden JSON, then the
// rules one section or line at a time, each as a table of record → JSON text.
#include "templates/TemplateBuilder.h"

#include "records/templates/DeviceTemplateJson.h"
#include "support/TestNames.h"
#include "templates/TemplateFixtures.h"

#include <functional>

#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using records::DeviceFamily;
using records::DeviceInfo;
using records::IOLineMetadata;
using records::LineInfo;
using records::PortInfo;
using records::PortInfoList;

DateTimeOffset Now()
{
    return fixtures::FixedNow();
}

template <typename T> std::string Json(const std::shared_ptr<const T>& value)
{
    return value ? json::ToJson(*value) : "null";
}

// ---- whole templates from the profiles ------------------------------------------------------------

struct ProfileCase
{
    std::string name;
    std::string profile;
    DeviceFamily family;
    std::optional<TemplateExportOptions> options;
    std::string expected;
};

class BuilderProfiles : public ::testing::TestWithParam<ProfileCase>
{
};

TEST_P(BuilderProfiles, BuildTheGoldenTemplate)
{
    const auto& c = GetParam();
    const fixtures::ProfileRecords device = fixtures::RecordsOf(c.profile);
    const auto built = TemplateBuilder::FromDeviceInfo(device.Info, device.Ports ? &*device.Ports : nullptr, c.family,
                                                       c.options ? &*c.options : nullptr,
                                                       device.Lines ? &*device.Lines : nullptr, &Now);
    EXPECT_EQ(json::ToJson(*built), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuilderProfiles,
    ::testing::Values(
        ProfileCase{"KR analogue module with default options", "kr-741", DeviceFamily::KR, std::nullopt,
                    R"({"identity":null,"network":{"dhcp":true,"staticIp":null,"subnet":null,"gateway":null,"dns":null,)"
                    R"("webPort":80,"upnp":null},"device":{"name":"KR-741 Tank Levels","location":"Tank farm","checkConnectivity":false},)"
                    R"("security":null,"io":{"protocol":"Modbus","dconAddress":3,"dconTcpPort":9500,"maxConnections":4,)"
                    R"("maxConnectionsPerDevice":1,"idleTimeout":60,"counterUpdate":24,"checksum":0,"modbusTcpPort":502,)"
                    R"("modbusSlaveId":1,"modbusIdleTimeout":60,"gatewayBaudRate":6,"commandTimeout":200,"powerOnValues":"0.0,)"
                    R"(0.0,0.0,0.0","safeValues":"0.0,0.0,0.0,0.0","eStopValues":"","eStopLine":"","eStopDirection":"",)"
                    R"("lines":[{"index":0,"name":"Level A","lineType":"analogInput","enabled":true,"unit":"mA","sensorType":"4-20mA",)"
                    R"("wiring":null},{"index":1,"name":"Level B","lineType":"analogInput","enabled":true,"unit":"mA","sensorType":"4-20mA",)"
                    R"("wiring":null},{"index":2,"name":"Pressure","lineType":"analogInput","enabled":true,"unit":"V","sensorType":"unknown-3",)"
                    R"("wiring":null},{"index":3,"name":"Flow","lineType":"analogInput","enabled":true,"unit":"V","sensorType":"unknown-3",)"
                    R"("wiring":null},{"index":4,"name":"AnalogI 4","lineType":"analogInput","enabled":false,"unit":"V",)"
                    R"("sensorType":"unknown-3","wiring":null},{"index":5,"name":"AnalogI 5","lineType":"analogInput","enabled":false,)"
                    R"("unit":"V","sensorType":"unknown-3","wiring":null},{"index":6,"name":"AnalogI 6","lineType":"analogInput",)"
                    R"("enabled":false,"unit":"V","sensorType":"unknown-3","wiring":null},{"index":7,"name":"AnalogI 7",)"
                    R"("lineType":"analogInput","enabled":false,"unit":"V","sensorType":"unknown-3","wiring":null}]},"serialPorts":null,)"
                    R"("version":1,"family":"KR","compatibleModels":["KR-741"],"description":null,"createdAt":"2026-03-04T05:06:07\u002B00:00"})"},
        ProfileCase{"KR digital module with every section", "kr-726", DeviceFamily::KR,
                    TemplateExportOptions{true, true, true},
                    R"({"identity":{"mac":"02:51:7F:00:09:01","ip":"127.0.9.1","model":"KR-726","modelVariant":"B","firmwareVersion":"3.4",)"
                    R"("firmwareType":"Tiva","firmwareDate":"2024-03-18"},"network":{"dhcp":false,"staticIp":null,"subnet":"255.0.0.0",)"
                    R"("gateway":"0.0.0.0","dns":"0.0.0.0","webPort":80,"upnp":null},"device":{"name":"KR-726 Pump Station",)"
                    R"("location":"Hall 2","checkConnectivity":true},"security":{"adminUsername":"admin","adminPassword":null,)"
                    R"("userUsername":"user","userPassword":null,"adminPasswordSet":true,"userPasswordSet":true,"adminMacFilterEnabled":null,)"
                    R"("adminMacAddress":null,"userMacFilterEnabled":null,"userMacAddresses":null,"authentication":"Basic",)"
                    R"("resetProtection":"Everybody"},"io":{"protocol":"ASCII","dconAddress":1,"dconTcpPort":9500,"maxConnections":8,)"
                    R"("maxConnectionsPerDevice":2,"idleTimeout":0,"counterUpdate":24,"checksum":1,"modbusTcpPort":502,)"
                    R"("modbusSlaveId":1,"modbusIdleTimeout":0,"gatewayBaudRate":6,"commandTimeout":200,"powerOnValues":"0000",)"
                    R"("safeValues":"0000","eStopValues":"0000","eStopLine":"0","eStopDirection":"0","lines":[{"index":0,)"
                    R"("name":"DI0","lineType":"digitalInput","enabled":true,"unit":null,"sensorType":null,"wiring":null},)"
                    R"({"index":1,"name":"DI1","lineType":"digitalInput","enabled":true,"unit":null,"sensorType":null,"wiring":null},)"
                    R"({"index":2,"name":"DI2","lineType":"digitalInput","enabled":true,"unit":null,"sensorType":null,"wiring":null},)"
                    R"({"index":3,"name":"DI3","lineType":"digitalInput","enabled":true,"unit":null,"sensorType":null,"wiring":null},)"
                    R"({"index":4,"name":"DI4","lineType":"digitalInput","enabled":true,"unit":null,"sensorType":null,"wiring":null},)"
                    R"({"index":5,"name":"DI5","lineType":"digitalInput","enabled":true,"unit":null,"sensorType":null,"wiring":null},)"
                    R"({"index":6,"name":"DI6","lineType":"digitalInput","enabled":true,"unit":null,"sensorType":null,"wiring":null},)"
                    R"({"index":7,"name":"DI7","lineType":"digitalInput","enabled":true,"unit":null,"sensorType":null,"wiring":null},)"
                    R"({"index":8,"name":"Relay0","lineType":"digitalOutput","enabled":true,"unit":null,"sensorType":null,)"
                    R"("wiring":null},{"index":9,"name":"Relay1","lineType":"digitalOutput","enabled":true,"unit":null,)"
                    R"("sensorType":null,"wiring":null},{"index":10,"name":"Relay2","lineType":"digitalOutput","enabled":true,)"
                    R"("unit":null,"sensorType":null,"wiring":null},{"index":11,"name":"Relay3","lineType":"digitalOutput",)"
                    R"("enabled":true,"unit":null,"sensorType":null,"wiring":null}]},"serialPorts":null,"version":1,"family":"KR",)"
                    R"("compatibleModels":["KR-726"],"description":null,"createdAt":"2026-03-04T05:06:07\u002B00:00"})"},
        ProfileCase{"TL device server with security and identity", "tl-226", DeviceFamily::TL,
                    TemplateExportOptions{true, true, true},
                    R"({"identity":{"mac":"02:51:7F:00:09:01","ip":"127.0.9.1","model":"TL-226","modelVariant":null,"firmwareVersion":"5.1",)"
                    R"("firmwareType":"Tiva","firmwareDate":"2023-08-30"},"network":{"dhcp":false,"staticIp":null,"subnet":"255.0.0.0",)"
                    R"("gateway":"0.0.0.0","dns":"0.0.0.0","webPort":80,"upnp":null},"device":{"name":"TL-226 Line Scanners",)"
                    R"("location":"Packing","checkConnectivity":true},"security":{"adminUsername":"admin","adminPassword":null,)"
                    R"("userUsername":"user","userPassword":null,"adminPasswordSet":true,"userPasswordSet":true,"adminMacFilterEnabled":null,)"
                    R"("adminMacAddress":null,"userMacFilterEnabled":null,"userMacAddresses":null,"authentication":"Basic",)"
                    R"("resetProtection":"Everybody"},"io":null,"serialPorts":[{"index":1,"portMode":"RS232","overrideAppSettings":false,)"
                    R"("baudRate":9600,"dataBits":8,"parity":"None","stopBits":"One","flowControl":"None","duplex":"FullDuplex",)"
                    R"("protocol":"RawTcp","tcpPort":10001,"idleTimeout":0,"fifoEnabled":true,"tunneling":{"enabled":false,)"
                    R"("isMaster":true,"remoteIp":null,"remotePort":null}},{"index":2,"portMode":"RS422/485","overrideAppSettings":true,)"
                    R"("baudRate":115200,"dataBits":8,"parity":"Even","stopBits":"One","flowControl":"CtsRts","duplex":"HalfDuplexAutoGating",)"
                    R"("protocol":"TelnetRfc2217Server","tcpPort":10002,"idleTimeout":300,"fifoEnabled":false,"tunneling":{"enabled":true,)"
                    R"("isMaster":true,"remoteIp":"192.168.1.90","remotePort":10001}}],"version":1,"family":"TL","compatibleModels":["TL-226"],)"
                    R"("description":null,"createdAt":"2026-03-04T05:06:07\u002B00:00"})"},
        ProfileCase{"QX controller without network", "qx-360", DeviceFamily::QX,
                    TemplateExportOptions{false, false, false},
                    R"({"identity":null,"network":null,"device":{"name":"QX-360 Cell Controller","location":"Cell 4","checkConnectivity":false},)"
                    R"("security":null,"io":null,"serialPorts":null,"version":1,"family":"QX","compatibleModels":["QX-360"],)"
                    R"("description":null,"createdAt":"2026-03-04T05:06:07\u002B00:00"})"}),
    orvik::test::NameMember());

// ---- one line at a time ----------------------------------------------------------------------------

struct LineCase
{
    std::string name;
    IOLineMetadata line;
    std::string expected; // the template line at position 0
};

class BuilderLines : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(BuilderLines, TypeAndNameTheLine)
{
    const auto& c = GetParam();
    LineInfo lines;
    lines.Lines = std::make_shared<const records::IOLineList>(records::IOLineList{c.line});
    DeviceInfo info;
    const auto io = TemplateBuilder::BuildIoSection(info, &lines);
    ASSERT_TRUE(io && io->Lines && io->Lines->size() == 1u);
    EXPECT_EQ(Json(io->Lines->front()), c.expected);
}

IOLineMetadata Line(std::string name, std::string type, std::optional<std::int32_t> code = std::nullopt,
                    std::optional<std::int32_t> wires = std::nullopt)
{
    return IOLineMetadata{std::move(name), std::move(type), "V", 1.5, true, code, wires};
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuilderLines,
    ::testing::Values(
        LineCase{"wire count makes an RTD line whatever its name and type", Line("TC1", "digitalOutput", 128, 3),
                 R"({"index":0,"name":"TC1","lineType":"rtd","enabled":true,"unit":"V","sensorType":"Pt100-385","wiring":"3-wire"})"},
        LineCase{"TC name with a thermocouple code", Line("TC2", "analogInput", 15),
                 R"({"index":0,"name":"TC2","lineType":"thermocouple","enabled":true,"unit":"V","sensorType":"K","wiring":null})"},
        LineCase{"lower case tc name", Line("tc", "analogInput", 21),
                 R"({"index":0,"name":"tc","lineType":"thermocouple","enabled":true,"unit":"V","sensorType":"N","wiring":null})"},
        LineCase{"TC name with a code beyond the thermocouples", Line("TC2", "analogInput", 22),
                 R"({"index":0,"name":"TC2","lineType":"analogInput","enabled":true,"unit":"V","sensorType":"unknown-22","wiring":null})"},
        LineCase{"digital output named RL2 is a relay", Line("RL2", "digitalOutput"),
                 R"({"index":0,"name":"RL2","lineType":"relay","enabled":true,"unit":"V","sensorType":null,"wiring":null})"},
        LineCase{"relay name with blanks around and inside", Line(" Rl 7 ", "digitalOutput", 8),
                 R"({"index":0,"name":" Rl 7 ","lineType":"relay","enabled":true,"unit":"V","sensorType":"\u002B/-10V","wiring":null})"},
        LineCase{"digital output named DO2 stays", Line("DO2", "digitalOutput"),
                 R"({"index":0,"name":"DO2","lineType":"digitalOutput","enabled":true,"unit":"V","sensorType":null,"wiring":null})"},
        LineCase{"digital input named RL1 stays", Line("RL1", "digitalInput"),
                 R"({"index":0,"name":"RL1","lineType":"digitalInput","enabled":true,"unit":"V","sensorType":null,"wiring":null})"},
        LineCase{"wire count outside two to four has no wiring name", Line("AI1", "analogInput", 42, 5),
                 R"({"index":0,"name":"AI1","lineType":"rtd","enabled":true,"unit":"V","sensorType":"Pt1000-385","wiring":null})"}),
    orvik::test::NameMember());

TEST(TemplateBuilder, LinesAreIndexedByPositionWhateverTheirNames)
{
    LineInfo lines;
    lines.Lines = std::make_shared<const records::IOLineList>(
        records::IOLineList{Line("AI7", "analogInput"), Line("RL9", "digitalOutput"), Line("X", "digitalInput")});
    const auto io = TemplateBuilder::BuildIoSection(DeviceInfo{}, &lines);
    ASSERT_TRUE(io && io->Lines);
    ASSERT_EQ(io->Lines->size(), 3u);
    for (std::int32_t i = 0; i < 3; ++i)
        EXPECT_EQ((*io->Lines)[static_cast<std::size_t>(i)]->Index, i);
}

// The ports, their tunnels and the lines of one template are kept together: one of them held on
// its own stays whole after the template and its lists are gone (the sanitizers watch the memory).
TEST(TemplateBuilder, APortATunnelOrALineHeldAloneOutlivesItsTemplate)
{
    const std::string peer = "tunnel peer with a name longer than a short string";
    PortInfoList ports(3);
    for (std::size_t i = 0; i < ports.size(); ++i)
    {
        ports[i].PortIndex = static_cast<std::int32_t>(i) + 1;
        ports[i].TunnelMode = records::TunnellingMode::MasterOn;
        ports[i].RemoteTunnelIp = peer + " " + std::to_string(i);
        ports[i].RemoteTunnelPort = 4000 + static_cast<std::int32_t>(i);
    }
    LineInfo lines;
    lines.Lines = std::make_shared<const records::IOLineList>(records::IOLineList{
        Line("AI1", "analogInput"), Line("a line whose name is longer than a short string", "analogInput")});

    std::shared_ptr<const records::SerialPortTemplateSection> port;
    std::shared_ptr<const records::TunnelTemplateConfig> tunnel;
    std::shared_ptr<const records::IoLineTemplateConfig> line;
    {
        const auto tl = TemplateBuilder::FromDeviceInfo(DeviceInfo{}, &ports, DeviceFamily::TL, nullptr, nullptr, &Now);
        const auto kr = TemplateBuilder::FromDeviceInfo(DeviceInfo{}, nullptr, DeviceFamily::KR, nullptr, &lines, &Now);
        ASSERT_TRUE(tl->SerialPorts && kr->Io && kr->Io->Lines);
        port = (*tl->SerialPorts)[1];
        tunnel = (*tl->SerialPorts)[2]->Tunneling;
        line = (*kr->Io->Lines)[1];
    }
    EXPECT_EQ(port->Index, 2);
    ASSERT_NE(port->Tunneling, nullptr);
    EXPECT_EQ(port->Tunneling->RemoteIp, peer + " 1");
    EXPECT_EQ(tunnel->RemoteIp, peer + " 2");
    EXPECT_EQ(tunnel->RemotePort, 4002);
    EXPECT_EQ(line->Index, 1);
    EXPECT_EQ(line->Name, "a line whose name is longer than a short string");
}

// ---- one section at a time --------------------------------------------------------------------------

struct SectionCase
{
    std::string name;
    std::function<std::string()> build;
    std::string expected;
};

class BuilderSections : public ::testing::TestWithParam<SectionCase>
{
};

TEST_P(BuilderSections, BuildTheSection)
{
    EXPECT_EQ(GetParam().build(), GetParam().expected);
}

DeviceInfo StaticDevice()
{
    DeviceInfo info;
    info.IsDhcp = false;
    info.Subnet = "255.255.255.0";
    info.GatewayAddress = "10.0.0.1";
    info.Dns = "10.0.0.2";
    info.WebServerPort = 8080;
    info.CurrentIPAddress = "10.0.0.9";
    return info;
}

DeviceInfo Dhcp(DeviceInfo info)
{
    info.IsDhcp = true;
    return info;
}

DeviceInfo WebPort(DeviceInfo info, std::int32_t port)
{
    info.WebServerPort = port;
    return info;
}

records::SecurityConfig Security(std::optional<std::string> adminPassword, std::optional<std::string> userPassword)
{
    records::SecurityConfig security;
    security.AdminUserName = "admin";
    security.AdminPassword = records::SecretText(std::move(adminPassword));
    security.UserName = "user";
    security.UserPassword = records::SecretText(std::move(userPassword));
    return security;
}

DeviceInfo WithSecurity(records::SecurityConfig security)
{
    DeviceInfo info;
    info.Security = std::move(security);
    return info;
}

PortInfo Port(std::int32_t index, std::int32_t mode, records::TunnellingMode tunnel, std::int32_t remotePort)
{
    PortInfo port;
    port.PortIndex = index;
    port.BaudRate = 9600;
    port.DataBits = 8;
    port.Parity = records::Parity::Even;
    port.StopBits = records::StopBits::OnePointFive;
    port.FlowControl = records::FlowControl::XonXoff;
    port.DuplexMode = records::DuplexMode::HalfDuplexAutoGating;
    port.NetworkProtocol = records::NetworkProtocol::TelnetRfc2217Server;
    port.NetworkPortNumber = 10001;
    port.ConnectionIdleTimeout = 30;
    port.TunnelMode = tunnel;
    port.PortMode = mode;
    port.FifoEnabled = true;
    port.RemoteTunnelIp = "10.0.0.7";
    port.RemoteTunnelPort = remotePort;
    return port;
}

std::string Ports(const std::optional<PortInfoList>& ports)
{
    return Json(TemplateBuilder::BuildSerialSection(ports ? &*ports : nullptr));
}

std::string Template(const DeviceInfo& info, DeviceFamily family, const TemplateExportOptions& options,
                     const PortInfoList* ports = nullptr, const LineInfo* lines = nullptr)
{
    return json::ToJson(*TemplateBuilder::FromDeviceInfo(info, ports, family, &options, lines, &Now));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuilderSections,
    ::testing::Values(
        SectionCase{"static network keeps subnet gateway and DNS",
                    [] { return Json(TemplateBuilder::BuildNetworkSection(StaticDevice())); },
                    R"({"dhcp":false,"staticIp":null,"subnet":"255.255.255.0","gateway":"10.0.0.1","dns":"10.0.0.2","webPort":8080,"upnp":null})"},
        SectionCase{"DHCP hides subnet gateway and DNS",
                    [] { return Json(TemplateBuilder::BuildNetworkSection(Dhcp(StaticDevice()))); },
                    R"({"dhcp":true,"staticIp":null,"subnet":null,"gateway":null,"dns":null,"webPort":8080,"upnp":null})"},
        SectionCase{"web port 0 is absent",
                    [] { return Json(TemplateBuilder::BuildNetworkSection(WebPort(StaticDevice(), 0))); },
                    R"({"dhcp":false,"staticIp":null,"subnet":"255.255.255.0","gateway":"10.0.0.1","dns":"10.0.0.2","webPort":null,"upnp":null})"},
        SectionCase{"KR device with only Modbus settings has no IO section",
                    [] {
                        DeviceInfo info;
                        info.Modbus = records::ModbusConfig{.Address = 3, .TcpPort = 502};
                        return Json(TemplateBuilder::BuildIoSection(info, nullptr));
                    },
                    "null"},
        SectionCase{"empty line page gives an IO section without lines",
                    [] {
                        LineInfo empty;
                        return Json(TemplateBuilder::BuildIoSection(DeviceInfo{}, &empty));
                    },
                    R"({"protocol":null,"dconAddress":null,"dconTcpPort":null,"maxConnections":null,"maxConnectionsPerDevice":null,"idleTimeout":null,"counterUpdate":null,"checksum":null,"modbusTcpPort":null,"modbusSlaveId":null,"modbusIdleTimeout":null,"gatewayBaudRate":null,"commandTimeout":null,"powerOnValues":null,"safeValues":null,"eStopValues":null,"eStopLine":null,"eStopDirection":null,"lines":null})"},
        SectionCase{"protocol text alone makes an IO section",
                    [] {
                        DeviceInfo info;
                        info.CurrentProtocolString = "ascii over tcp";
                        info.Modbus = records::ModbusConfig{.Address = 3, .TcpPort = 502, .IdleTimeout = 60};
                        return Json(TemplateBuilder::BuildIoSection(info, nullptr));
                    },
                    R"({"protocol":"ASCII","dconAddress":null,"dconTcpPort":null,"maxConnections":null,"maxConnectionsPerDevice":null,"idleTimeout":null,"counterUpdate":null,"checksum":null,"modbusTcpPort":502,"modbusSlaveId":3,"modbusIdleTimeout":60,"gatewayBaudRate":null,"commandTimeout":null,"powerOnValues":null,"safeValues":null,"eStopValues":null,"eStopLine":null,"eStopDirection":null,"lines":null})"},
        SectionCase{"no ports give no serial section", [] { return Ports(std::nullopt); }, "null"},
        SectionCase{"an empty port list gives no serial section", [] { return Ports(PortInfoList{}); }, "null"},
        SectionCase{"port mode 2 is RS232 and slave off is a disabled slave",
                    [] { return Ports(PortInfoList{Port(2, 2, records::TunnellingMode::SlaveOff, 0)}); },
                    R"([{"index":2,"portMode":"RS232","overrideAppSettings":false,"baudRate":9600,"dataBits":8,"parity":"Even","stopBits":"OnePointFive","flowControl":"XonXoff","duplex":"HalfDuplexAutoGating","protocol":"TelnetRfc2217Server","tcpPort":10001,"idleTimeout":30,"fifoEnabled":true,"tunneling":{"enabled":false,"isMaster":false,"remoteIp":"10.0.0.7","remotePort":null}}])"},
        SectionCase{"port mode 1 is RS422 and tunnelling off is a disabled master",
                    [] { return Ports(PortInfoList{Port(1, 1, records::TunnellingMode::Off, 4001)}); },
                    R"([{"index":1,"portMode":"RS422/485","overrideAppSettings":false,"baudRate":9600,"dataBits":8,"parity":"Even","stopBits":"OnePointFive","flowControl":"XonXoff","duplex":"HalfDuplexAutoGating","protocol":"TelnetRfc2217Server","tcpPort":10001,"idleTimeout":30,"fifoEnabled":true,"tunneling":{"enabled":false,"isMaster":true,"remoteIp":"10.0.0.7","remotePort":4001}}])"},
        SectionCase{"codes without a member are written in decimal",
                    [] {
                        PortInfo port = Port(1, 0, records::TunnellingMode::SlaveOn, 0);
                        port.Parity = static_cast<records::Parity>(0);
                        port.StopBits = static_cast<records::StopBits>(9);
                        port.FlowControl = static_cast<records::FlowControl>(0);
                        port.DuplexMode = static_cast<records::DuplexMode>(6);
                        port.NetworkProtocol = static_cast<records::NetworkProtocol>(-1);
                        port.TunnelMode = static_cast<records::TunnellingMode>(3);
                        return Ports(PortInfoList{port});
                    },
                    R"([{"index":1,"portMode":"RS232","overrideAppSettings":false,"baudRate":9600,"dataBits":8,"parity":"0","stopBits":"9","flowControl":"0","duplex":"6","protocol":"-1","tcpPort":10001,"idleTimeout":30,"fifoEnabled":true,"tunneling":{"enabled":false,"isMaster":false,"remoteIp":"10.0.0.7","remotePort":null}}])"},
        SectionCase{"security keeps no password and a blank one counts as not set",
                    [] { return Json(TemplateBuilder::BuildSecuritySection(WithSecurity(Security("secret", " \t")))); },
                    R"({"adminUsername":"admin","adminPassword":null,"userUsername":"user","userPassword":null,"adminPasswordSet":true,"userPasswordSet":false,"adminMacFilterEnabled":null,"adminMacAddress":null,"userMacFilterEnabled":null,"userMacAddresses":null,"authentication":"Basic","resetProtection":"Everybody"})"},
        SectionCase{"security filters MAC lists digest and admin-only reset",
                    [] {
                        records::SecurityConfig security = Security(std::nullopt, "pw");
                        security.AdminMacFilterEnabled = true;
                        security.AdminMacAddresses = std::make_shared<const records::MacTextList>(
                            records::MacTextList{"00", "1A", "2B", "3C", "4D", "5E"});
                        security.UserMacFilterEnabled = true;
                        security.UserMacAddresses = std::make_shared<const records::MacTextList>(
                            records::MacTextList{"02:11:22:33:44:55", "02:66:77:88:99:aa"});
                        security.Challenge = 1;
                        security.Reset = 1;
                        return Json(TemplateBuilder::BuildSecuritySection(WithSecurity(security)));
                    },
                    R"({"adminUsername":"admin","adminPassword":null,"userUsername":"user","userPassword":null,"adminPasswordSet":false,"userPasswordSet":true,"adminMacFilterEnabled":true,"adminMacAddress":"001A2B3C4D5E","userMacFilterEnabled":true,"userMacAddresses":["02:11:22:33:44:55","02:66:77:88:99:aa"],"authentication":"Digest","resetProtection":"AdminOnly"})"},
        SectionCase{"challenge and reset codes without a name are absent",
                    [] {
                        records::SecurityConfig security = Security(std::nullopt, std::nullopt);
                        security.Challenge = 2;
                        security.Reset = 7;
                        return Json(TemplateBuilder::BuildSecuritySection(WithSecurity(security)));
                    },
                    R"({"adminUsername":"admin","adminPassword":null,"userUsername":"user","userPassword":null,"adminPasswordSet":false,"userPasswordSet":false,"adminMacFilterEnabled":null,"adminMacAddress":null,"userMacFilterEnabled":null,"userMacAddresses":null,"authentication":null,"resetProtection":null})"},
        SectionCase{"no security record gives no security section",
                    [] { return Json(TemplateBuilder::BuildSecuritySection(DeviceInfo{})); }, "null"},
        SectionCase{"variant from the model suffix when none is reported",
                    [] {
                        DeviceInfo info;
                        info.DeviceModel = "KR-726-t4";
                        info.DeviceModelVariant = "";
                        return Json(TemplateBuilder::BuildIdentitySection(info));
                    },
                    R"({"mac":null,"ip":null,"model":"KR-726-t4","modelVariant":"T4","firmwareVersion":null,"firmwareType":null,"firmwareDate":null})"},
        SectionCase{"a reported variant is used unchanged",
                    [] {
                        DeviceInfo info;
                        info.DeviceModel = "KR-726T4";
                        info.DeviceModelVariant = "R2";
                        return Json(TemplateBuilder::BuildIdentitySection(info));
                    },
                    R"({"mac":null,"ip":null,"model":"KR-726T4","modelVariant":"R2","firmwareVersion":null,"firmwareType":null,"firmwareDate":null})"},
        SectionCase{"KR device given ports has no serial section and TL given lines no IO section",
                    [] {
                        const PortInfoList ports{Port(1, 1, records::TunnellingMode::Off, 0)};
                        LineInfo lines;
                        lines.Lines = std::make_shared<const records::IOLineList>(records::IOLineList{Line("A", "analogInput")});
                        return Template(DeviceInfo{}, DeviceFamily::KR, {false, false, false}, &ports, nullptr) + "\n" +
                               Template(DeviceInfo{}, DeviceFamily::TL, {false, false, false}, nullptr, &lines);
                    },
                    std::string(R"({"identity":null,"network":null,"device":{"name":null,"location":null,"checkConnectivity":false},"security":null,"io":null,"serialPorts":null,"version":1,"family":"KR","compatibleModels":null,"description":null,"createdAt":")") +
                        std::string(fixtures::FixedNowJson) +
                        R"("})" "\n" R"({"identity":null,"network":null,"device":{"name":null,"location":null,"checkConnectivity":false},"security":null,"io":null,"serialPorts":null,"version":1,"family":"TL","compatibleModels":null,"description":null,"createdAt":")" +
                        std::string(fixtures::FixedNowJson) + R"("})"}),
    orvik::test::NameMember());

// ---- the two text rules ------------------------------------------------------------------------------

TEST(TemplateBuilder, RelayNamesAreRlAndDigits)
{
    for (const char* name : {"RL1", "rl 12", " Rl7 ", "rL\t3", "RL007"})
        EXPECT_TRUE(TemplateBuilder::IsRelayName(std::string_view(name))) << name;
    for (const char* name : {"rl", "RLx", "RL1a", "Relay1", "R L1", "RL 1 2", "", "  "})
        EXPECT_FALSE(TemplateBuilder::IsRelayName(std::string_view(name))) << name;
    EXPECT_FALSE(TemplateBuilder::IsRelayName(std::nullopt));
}

TEST(TemplateBuilder, ProtocolIsModbusBeforeAscii)
{
    using Text = std::optional<std::string_view>;
    const std::vector<std::pair<Text, std::optional<std::string>>> cases{
        {"Modbus TCP", "Modbus"}, {"ascii", "ASCII"},       {"MODBUS over ASCII", "Modbus"},
        {"DCON", std::nullopt},   {"  ", std::nullopt},     {"", std::nullopt},
        {std::nullopt, std::nullopt}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(TemplateBuilder::InferIoProtocol(text), expected) << text.value_or("null");
}

} // namespace
} // namespace orvik::templates
