// The device CGI client against simulated devices on 127.x addresses, ports 80 and 5001: the
// exact requests each command and form sends, what the device then holds, the status-to-code
// table, the device's explanation of a refusal, the failures and their log lines, and the
// caller's cancellation.
#include "access/comms/CgiCommandClient.h"
#include "access/comms/CgiQuery.h"
#include "access/network/DefaultNetworkProvider.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "support/CapturingLogSink.h"
#include "support/RecordingNetworkProvider.h"
#include "support/TestNames.h"

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::CgiCommandResult;
using records::CgiReturnCode;
using Texts = std::vector<std::string>;
using testing::IsEmpty;

constexpr auto Deadline = 30s;

class CgiCommandClientTest : public testing::Test
{
protected:
    CgiCommandClientTest()
    {
        loggers_.SetSink(sink_);
        runtime_.Start();
    }

    ~CgiCommandClientTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }

    template <class T> std::future<T> Start(asio::awaitable<T> operation)
    {
        return asio::co_spawn(runtime_.Executor(), std::move(operation), asio::use_future);
    }

    template <class T> T Run(asio::awaitable<T> operation)
    {
        auto future = Start(std::move(operation));
        if (future.wait_for(Deadline) != std::future_status::ready)
            throw std::runtime_error("the command did not end within the test's deadline");
        return future.get();
    }

    // A device on the two ports devices serve their pages on.
    sim::SimulatedDevice& Device(const std::string& profile) { return simulator_.Add(sim::DeviceOptions(profile, {80, 5001})); }

    std::vector<logging::LogEntry> Logged() const { return sink_->Entries(); }

    sim::DeviceSimulator simulator_;
    runtime::IoRuntime runtime_{2};
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<INetworkProvider> network_ = std::make_shared<DefaultNetworkProvider>();
    CgiCommandClient client_{network_, loggers_};
};

// ---- the requests sent, as the device records them -----------------------------------------------

using Send = std::function<asio::awaitable<CgiReturnCode>(const CgiCommandClient&, asio::ip::address, std::int32_t)>;

struct RequestCase
{
    std::string name;
    std::string profile;
    Send send;
    std::string target;
    // What the device holds afterwards, when the case says more than the request.
    std::function<void(const sim::DeviceState&)> check = nullptr;
};

void PrintTo(const RequestCase& c, std::ostream* out)
{
    *out << c.name;
}

Send Security(SecurityConfigParams p)
{
    return [p](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
        return c.SetSecurityConfigAsync(ip, port, p, {});
    };
}

Send WebPort(WebPortConfigParams p)
{
    return [p](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
        return c.SetWebPortConfigAsync(ip, port, p, {});
    };
}

Send SerialPort(SerialPortConfigParams p)
{
    return [p](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
        return c.SetSerialPortConfigAsync(ip, port, p, {});
    };
}

Send IoProtocol(IoProtocolConfigParams p)
{
    return [p](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
        return c.SetIoProtocolConfigAsync(ip, port, p, {});
    };
}

Send IoLines(std::vector<IoLineCgiParam> lines)
{
    return [lines](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
        return c.SetIoLineConfigAsync(ip, port, lines, {});
    };
}

IoLineCgiParam Line(std::int32_t index, std::optional<std::string> description = std::nullopt,
                    std::optional<std::int32_t> enabled = std::nullopt, std::optional<std::int32_t> fsr = std::nullopt,
                    std::optional<std::int32_t> rtd = std::nullopt)
{
    return IoLineCgiParam{index, std::move(description), enabled, fsr, rtd};
}

asio::awaitable<CgiReturnCode> UpgradeModeCode(const CgiCommandClient& c, asio::ip::address ip, std::int32_t port,
                                               bool enable)
{
    co_return (co_await c.SetUpgradeModeAsync(ip, port, enable, {})).Code;
}

SecurityConfigParams EveryAccountSetting()
{
    SecurityConfigParams p;
    p.AdminUserName = "chief";
    p.AdminPassword = records::SecretText("p&ss=1");
    p.UserName = "op";
    p.Password = records::SecretText("x+y");
    p.AdminMacEnabled = true;
    p.AdminMacAddress = "02:AA:BB:CC:DD:EE";
    p.UserMacListEnabled = true;
    p.Authentication = 1;
    p.Reset = 1;
    return p;
}

SerialPortConfigParams SecondPort()
{
    SerialPortConfigParams p;
    p.Port = 2;
    p.PortMode = 1;
    p.BaudRate = 19200;
    p.DataBits = 7;
    p.Parity = 3;
    p.StopBits = 1;
    p.FlowControl = 2;
    p.Duplex = 1;
    p.Protocol = 2;
    p.TcpPort = 10002;
    p.Timeout = 300;
    p.FifoEnabled = true;
    p.Tunneling = 2;
    return p;
}

const std::string SecondPortFields = "portmode=1&port=2&bh=&bdl=19200&baud=19200&databits=7&parity=3&stopbits=1"
                                     "&flow=2&duplex=1&protocol=2&tcpport=10002&timeout=300&fifo=1&override=0";

const std::string DefaultProtocolForm =
    "/proto.cgi?currpro=0&enablepenet=1&penet=1&enableps1=1&ps1=1&mtcpport=502&mmaxc=8&midle=0&msid=0&maa=0"
    "&mdf=0&mwd=0&mwdto=0&dAddr=1&dtcpport=9500&didle=0&dcu=24&dcm=28&dms=0&dcs=1&diA=1&doA=1&dtU=0&ddf=0"
    "&dbaud=6&dcmdto=200&iotenable=0&iotrip1=0&iotrip2=0&iotrip3=0&iotrip4=0&iotdport=9500&iotmport=502"
    "&iotrmadd=1&iotrdadd=1&iotsafedisconn=1";

class CgiRequest : public CgiCommandClientTest, public testing::WithParamInterface<RequestCase>
{
};

TEST_P(CgiRequest, IsExactlyTheTargetTheDeviceRecords)
{
    const RequestCase& c = GetParam();
    auto& device = Device(c.profile);
    EXPECT_EQ(Run(c.send(client_, device.Address(), 80)), CgiReturnCode::Success);
    EXPECT_EQ(device.Requests().Targets(), Texts{c.target});
    for (const auto& request : device.Requests().All())
    {
        EXPECT_EQ(request.Method, "GET");
        EXPECT_EQ(request.LocalPort, 80);
    }
    if (c.check)
        c.check(device.Model().Snapshot());
    EXPECT_THAT(Logged(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CgiRequest,
    testing::Values(
        RequestCase{"Reboot", "kr-726",
                    [](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
                        return c.RebootAsync(ip, port, {});
                    },
                    "/restart.cgi?restart=1", [](const sim::DeviceState& s) { EXPECT_EQ(s.Restarts, 1); }},
        RequestCase{"Setting_with_a_blank_and_an_ampersand", "kr-726",
                    [](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
                        return c.SetDeviceConfigAsync(ip, port, "devname", "Line & 2", {});
                    },
                    "/dev.cgi?devname=Line%20%26%202",
                    [](const sim::DeviceState& s) { EXPECT_EQ(s.Settings.Get("devname"), "Line & 2"); }},
        RequestCase{"Locate_switches_the_buzzer_on", "tl-226",
                    [](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
                        return c.SetDeviceConfigAsync(ip, port, "buzz", "1", {});
                    },
                    "/dev.cgi?buzz=1", [](const sim::DeviceState& s) { EXPECT_TRUE(s.Buzzer); }},
        RequestCase{"Udp_test_broadcast", "kr-726",
                    [](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
                        return c.SendUdpTestAsync(ip, port, true, 68, 67, {});
                    },
                    "/upg.cgi?test=1&broadcast=1&lport=68&rport=67"},
        RequestCase{"Udp_test_unicast_from_port_0", "kr-726",
                    [](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
                        return c.SendUdpTestAsync(ip, port, false, 0, 67, {});
                    },
                    "/upg.cgi?test=1&broadcast=0&lport=0&rport=67"},
        RequestCase{"Upgrade_mode_on", "tl-226",
                    [](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
                        return UpgradeModeCode(c, ip, port, true);
                    },
                    "/upg.cgi?upg=1",
                    [](const sim::DeviceState& s) { EXPECT_EQ(s.UpgradeModeRequests, Texts{"1"}); }},
        RequestCase{"Upgrade_mode_off", "tl-226",
                    [](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
                        return UpgradeModeCode(c, ip, port, false);
                    },
                    "/upg.cgi?upg=2"},
        RequestCase{"Security_every_member", "kr-726", Security(EveryAccountSetting()),
                    "/security.cgi?AdminUserName=chief&AdminPassword=p%26ss%3D1&UserName=op&Password=x%2By"
                    "&AdminMac=1&TotalMac=02%3AAA%3ABB%3ACC%3ADD%3AEE&MacList=1&Authentication=1&Reset=1",
                    [](const sim::DeviceState& s) {
                        EXPECT_EQ(s.Settings.Get("adminpw"), "p&ss=1");
                        EXPECT_EQ(s.Settings.Get("userpw"), "x+y");
                        EXPECT_EQ(s.Settings.Get("enableamac"), "1");
                    }},
        RequestCase{"Security_admin_mac_false_sends_no_field_and_authentication_0_does",
                    "kr-726", Security([] {
                        SecurityConfigParams p;
                        p.AdminMacEnabled = false;
                        p.Authentication = 0;
                        return p;
                    }()),
                    "/security.cgi?Authentication=0"},
        RequestCase{"Security_with_only_both_filters_false_still_goes_out_and_turns_them_off", "kr-741",
                    Security([] {
                        SecurityConfigParams p;
                        p.AdminMacEnabled = false;
                        p.UserMacListEnabled = false;
                        return p;
                    }()), "/security.cgi?",
                    [](const sim::DeviceState& s) {
                        EXPECT_EQ(s.Settings.Get("enableadmac"), "0");
                        EXPECT_EQ(s.Settings.Get("enablemlist"), "0");
                    }},
        RequestCase{"Web_port_without_upnp", "tl-226", WebPort(WebPortConfigParams{8080, std::nullopt}),
                    "/wport.cgi?wport=8080&btnChange=Change",
                    [](const sim::DeviceState& s) { EXPECT_EQ(s.Settings.Get("webport"), "8080"); }},
        RequestCase{"Web_port_with_upnp_false", "tl-226", WebPort(WebPortConfigParams{80, false}),
                    "/wport.cgi?wport=80&btnChange=Change&Upnp=0"},
        RequestCase{"Serial_port_tunnelling_2_sends_no_box_but_the_relay", "tl-226", SerialPort(SecondPort()),
                    "/port.cgi?" + SecondPortFields + "&trel=1&btnApply=Apply+Changes",
                    [](const sim::DeviceState& s) {
                        EXPECT_EQ(s.Ports.at(1).Get("baud"), "19200");
                        EXPECT_EQ(s.Ports.at(1).Get("tunnel"), "0");
                        EXPECT_EQ(s.LastForm.at("port.cgi").back(),
                                  (std::pair<std::string, std::string>{"btnApply", "Apply Changes"}));
                    }},
        RequestCase{"Serial_port_tunnel_address_without_port", "tl-226",
                    SerialPort([] {
                        auto p = SecondPort();
                        p.Tunneling = 1;
                        p.TunnelRelay = 0;
                        p.RemoteTunnelIp = asio::ip::make_address("10.0.0.5");
                        return p;
                    }()),
                    "/port.cgi?" + SecondPortFields +
                        "&tunneling=1&trel=0&rip1=10&rip2=0&rip3=0&rip4=5&btnApply=Apply+Changes",
                    [](const sim::DeviceState& s) { EXPECT_EQ(s.Ports.at(1).Get("tunnel"), "1"); }},
        RequestCase{"Serial_port_tunnel_address_and_port", "tl-226",
                    SerialPort([] {
                        auto p = SecondPort();
                        p.RemoteTunnelIp = asio::ip::make_address("192.168.1.90");
                        p.RemoteTunnelPort = 10001;
                        return p;
                    }()),
                    "/port.cgi?" + SecondPortFields +
                        "&trel=1&rip1=192&rip2=168&rip3=1&rip4=90&rtcpport=10001&btnApply=Apply+Changes"},
        RequestCase{"Serial_port_tunnel_port_without_address_sends_neither", "tl-226",
                    SerialPort([] {
                        auto p = SecondPort();
                        p.RemoteTunnelPort = 10001;
                        return p;
                    }()),
                    "/port.cgi?" + SecondPortFields + "&trel=1&btnApply=Apply+Changes"},
        RequestCase{"Io_protocol_defaults", "kr-726", IoProtocol({}), DefaultProtocolForm},
        RequestCase{"Io_protocol_tunnel_ports_stay_fixed", "kr-726",
                    IoProtocol([] {
                        IoProtocolConfigParams p;
                        p.Protocol = 2;
                        p.ModbusTcpPort = 1502;
                        p.DconTcpPort = 9600;
                        return p;
                    }()),
                    "/proto.cgi?currpro=2&enablepenet=1&penet=1&enableps1=1&ps1=1&mtcpport=1502&mmaxc=8&midle=0"
                    "&msid=0&maa=0&mdf=0&mwd=0&mwdto=0&dAddr=1&dtcpport=9600&didle=0&dcu=24&dcm=28&dms=0&dcs=1"
                    "&diA=1&doA=1&dtU=0&ddf=0&dbaud=6&dcmdto=200&iotenable=0&iotrip1=0&iotrip2=0&iotrip3=0"
                    "&iotrip4=0&iotdport=9500&iotmport=502&iotrmadd=1&iotrdadd=1&iotsafedisconn=1",
                    [](const sim::DeviceState& s) { EXPECT_EQ(s.Settings.Get("currpro"), "Modbus TCP"); }},
        RequestCase{"Io_protocol_keeps_the_devices_data_format_watchdog_and_idle", "kr-726",
                    IoProtocol([] {
                        IoProtocolConfigParams p;
                        p.Protocol = 2;
                        p.DconIdle = 60;
                        p.ModbusDataFormat = 1;
                        p.ModbusWatchdogEnabled = 2;
                        p.ModbusWatchdogTimeout = 30;
                        return p;
                    }()),
                    "/proto.cgi?currpro=2&enablepenet=1&penet=1&enableps1=1&ps1=1&mtcpport=502&mmaxc=8&midle=0"
                    "&msid=0&maa=0&mdf=1&mwd=2&mwdto=30&dAddr=1&dtcpport=9500&didle=60&dcu=24&dcm=28&dms=0&dcs=1"
                    "&diA=1&doA=1&dtU=0&ddf=0&dbaud=6&dcmdto=200&iotenable=0&iotrip1=0&iotrip2=0&iotrip3=0"
                    "&iotrip4=0&iotdport=9500&iotmport=502&iotrmadd=1&iotrdadd=1&iotsafedisconn=1",
                    [](const sim::DeviceState& s) {
                        EXPECT_EQ(s.Settings.Get("mdf"), "1");
                        EXPECT_EQ(s.Settings.Get("mwd"), "2");
                        EXPECT_EQ(s.Settings.Get("mwdto"), "30");
                        EXPECT_EQ(s.Settings.Get("didle"), "60");
                    }},
        RequestCase{"Io_line_with_description_and_enable", "kr-726",
                    IoLines({Line(3, "Pump", 1)}), "/io.cgi?ioDes3=Pump&ioAEn3=1",
                    [](const sim::DeviceState& s) {
                        EXPECT_EQ(s.Lines.at(3).Name, "Pump");
                        EXPECT_EQ(s.Lines.at(3).Enabled, "1");
                    }},
        RequestCase{"Io_lines_of_one_index_later_values_win_in_the_first_place", "kr-741",
                    IoLines({Line(1, "A", 1), Line(2, std::nullopt, std::nullopt, 5),
                             Line(1, "B", std::nullopt, std::nullopt, 3)}),
                    "/io.cgi?ioDes1=B&ioAEn1=1&ioAFsr2=5&ioARTDConnType1=3"},
        RequestCase{"Empty_field_list_sends_a_bare_question_mark", "tl-226",
                    [](const CgiCommandClient& c, asio::ip::address ip, std::int32_t port) {
                        return c.SendCgiAsync(ip, port, "wport.cgi", CgiFieldList(), {});
                    },
                    "/wport.cgi?"}),
    test::NameMember());

TEST_F(CgiCommandClientTest, ThePortIsWrittenIntoTheUrlEvenWhenItIs80)
{
    auto& device = Device("tl-226");
    auto recording = std::make_shared<test::RecordingNetworkProvider>();
    const CgiCommandClient client(recording, loggers_);
    EXPECT_EQ(Run(client.RebootAsync(device.Address(), 80, {})), CgiReturnCode::Success);
    EXPECT_EQ(Run(client.RebootAsync(device.Address(), 5001, {})), CgiReturnCode::Success);
    EXPECT_EQ(recording->Urls(), (Texts{"http://" + device.AddressText() + ":80/restart.cgi?restart=1",
                                        "http://" + device.AddressText() + ":5001/restart.cgi?restart=1"}));
    ASSERT_EQ(device.Requests().Count(), 2u);
    EXPECT_EQ(device.Requests().All()[1].LocalPort, 5001);
}

// ---- forms with nothing to send --------------------------------------------------------------------

struct NothingCase
{
    std::string name;
    Send send;
};

void PrintTo(const NothingCase& c, std::ostream* out)
{
    *out << c.name;
}

class CgiNothingToSend : public CgiCommandClientTest, public testing::WithParamInterface<NothingCase>
{
};

TEST_P(CgiNothingToSend, SendsNoRequestAndIsSuccess)
{
    auto& device = Device("kr-726");
    EXPECT_EQ(Run(GetParam().send(client_, device.Address(), 80)), CgiReturnCode::Success);
    EXPECT_EQ(device.Requests().Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CgiNothingToSend,
                         testing::Values(NothingCase{"Security_with_no_member_set", Security({})},
                                         NothingCase{"No_io_lines", IoLines({})},
                                         NothingCase{"Io_lines_without_any_value",
                                                     IoLines({Line(0), Line(5)})}),
                         test::NameMember());

// ---- values reach the device exactly ----------------------------------------------------------------

struct ValueCase
{
    std::string name;
    std::string value;
};

void PrintTo(const ValueCase& c, std::ostream* out)
{
    *out << c.name;
}

class CgiValue : public CgiCommandClientTest, public testing::WithParamInterface<ValueCase>
{
};

TEST_P(CgiValue, ReachesTheDeviceAsOneFieldWithExactlyThatValue)
{
    const std::string& value = GetParam().value;
    auto& device = Device("kr-726");
    EXPECT_EQ(Run(client_.SetDeviceConfigAsync(device.Address(), 80, "loc", value, {})), CgiReturnCode::Success);
    const IoLineCgiParam line = Line(2, value);
    EXPECT_EQ(Run(client_.SetIoLineConfigAsync(device.Address(), 80, {line}, {})),
              CgiReturnCode::Success);

    const sim::DeviceState state = device.Model().Snapshot();
    EXPECT_EQ(state.LastForm.at("dev.cgi"), (sim::FieldList{{"loc", value}}));
    EXPECT_EQ(state.Settings.Get("loc"), value);
    EXPECT_EQ(state.LastForm.at("io.cgi"), (sim::FieldList{{"ioDes2", value}}));
    EXPECT_EQ(state.Lines.at(2).Name, value);
    EXPECT_EQ(device.Requests().Count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, CgiValue,
                         testing::Values(ValueCase{"Ampersand_and_equals", "a&b=c"},
                                         ValueCase{"Hash", "Hall #2"}, ValueCase{"Question_mark", "why?x=1"},
                                         ValueCase{"Blanks", " two  words "},
                                         ValueCase{"Carriage_return_line_feed", "x\r\nX-Injected: 1"},
                                         ValueCase{"Plus", "+49 30"}, ValueCase{"Percent", "100%25 %"},
                                         ValueCase{"Slash_and_backslash", "a/b\\c"},
                                         ValueCase{"Non_ascii_letters", "Gr\xC3\xBC\xC3\x9F" "e \xC2\xB5" "C"},
                                         ValueCase{"Empty", ""}),
                         test::NameMember());

// ---- the status-to-code table ----------------------------------------------------------------------

enum class Command
{
    Reboot,
    UpgradeMode,
};

struct StatusCase
{
    unsigned status;
    const char* reason;
    CgiReturnCode code;
};

class CgiStatus : public CgiCommandClientTest, public testing::WithParamInterface<std::tuple<Command, StatusCase>>
{
};

TEST_P(CgiStatus, GivesItsCodeAndOneLineForAnythingBut200)
{
    const auto [command, c] = GetParam();
    auto& device = Device("tl-226");
    const std::string page = command == Command::Reboot ? "/restart.cgi" : "/upg.cgi";
    const std::string target = command == Command::Reboot ? "restart.cgi?restart=1" : "upg.cgi?upg=1";
    device.Faults().Set(page, sim::faults::Status(c.status));

    if (command == Command::Reboot)
        EXPECT_EQ(Run(client_.RebootAsync(device.Address(), 80, {})), c.code);
    else
        EXPECT_EQ(Run(client_.SetUpgradeModeAsync(device.Address(), 80, true, {})),
                  (CgiCommandResult{c.code, std::nullopt}));

    const auto logged = Logged();
    if (c.status == 200)
    {
        EXPECT_THAT(logged, IsEmpty());
        return;
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Level, logging::LogLevel::Debug);
    EXPECT_EQ(logged[0].Category, "Quorvex.Orvik.Comms.Cgi");
    EXPECT_EQ(logged[0].Exception, std::nullopt);
    if (command == Command::UpgradeMode && c.status == 503)
    {
        // The device's page says nothing usable, so the message is null.
        EXPECT_EQ(logged[0].EventName, "LogCgi503");
        EXPECT_EQ(logged[0].Message, "CGI upg.cgi?upg=1 returned HTTP 503: (null)");
    }
    else
    {
        EXPECT_EQ(logged[0].EventName, "LogCgiNonOk");
        EXPECT_EQ(logged[0].Message, "CGI " + target + " returned HTTP " + std::to_string(c.status) + " (" +
                                         c.reason + ")");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CgiStatus,
    testing::Combine(testing::Values(Command::Reboot, Command::UpgradeMode),
                     testing::Values(StatusCase{200, "OK", CgiReturnCode::Success},
                                     StatusCase{201, "Created", CgiReturnCode::Error},
                                     StatusCase{204, "No Content", CgiReturnCode::Error},
                                     StatusCase{401, "Unauthorized", CgiReturnCode::Error},
                                     StatusCase{403, "Forbidden", CgiReturnCode::AccessDenied},
                                     StatusCase{404, "Not Found", CgiReturnCode::Error},
                                     StatusCase{500, "Internal Server Error", CgiReturnCode::Error},
                                     StatusCase{503, "Service Unavailable", CgiReturnCode::ServiceUnavailable})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == Command::Reboot ? "reboot" : "upgrade_mode") + "_status_" +
               std::to_string(std::get<1>(info.param).status);
    });

// ---- the device's explanation of a refusal ----------------------------------------------------------

struct RefusalCase
{
    std::string name;
    sim::Fault fault;
    std::optional<std::string> message;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

sim::Fault Refusal(std::string body, std::string contentType = "text/html")
{
    sim::Fault fault = sim::faults::Status(503);
    fault.Body = std::move(body);
    fault.ContentType = std::move(contentType);
    return fault;
}

class CgiRefusal : public CgiCommandClientTest, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P(CgiRefusal, GivesServiceUnavailableWithTheDevicesMessageAndOneLine)
{
    const RefusalCase& c = GetParam();
    auto& device = Device("tl-226");
    device.Faults().Set("/upg.cgi", c.fault);

    EXPECT_EQ(Run(client_.SetUpgradeModeAsync(device.Address(), 80, true, {})),
              (CgiCommandResult{CgiReturnCode::ServiceUnavailable, c.message}));
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].EventName, "LogCgi503");
    EXPECT_EQ(logged[0].Message, "CGI upg.cgi?upg=1 returned HTTP 503: " + c.message.value_or("(null)"));
}

using Form = sim::ErrorDetailsForm;

INSTANTIATE_TEST_SUITE_P(
    Table, CgiRefusal,
    testing::Values(
        RefusalCase{"Xml_details_trimmed", sim::faults::DeviceError("  Upgrade locked by the administrator \n"),
                    "Upgrade locked by the administrator"},
        RefusalCase{"Status_info_sixth_field", sim::faults::DeviceError("Busy upgrading", Form::StatusInfo),
                    "Busy upgrading"},
        RefusalCase{"Xml_without_details_falls_back_to_status_info",
                    Refusal("<?xml version=\"1.0\"?><r><status StatusInfo=\"a;b;c;d;e;From the marker;g\"/></r>",
                            "text/xml"),
                    "From the marker"},
        RefusalCase{"Xml_with_blank_details_falls_back_to_status_info",
                    Refusal("<?xml version=\"1.0\"?><r><Details> </Details><i StatusInfo=\"1;2;3;4;5;Six\"/></r>"),
                    "Six"},
        RefusalCase{"Declaration_in_upper_case_is_taken_for_xml_that_is_not_well_formed",
                    Refusal("<?XML version=\"1.0\"?><r><i StatusInfo=\"1;2;3;4;5;Six\"/></r>"), std::nullopt},
        RefusalCase{"Details_anywhere_in_any_case_with_a_namespace",
                    Refusal("<?xml version=\"1.0\"?><r xmlns:q=\"urn:q\"><a><q:DETAILS>Deep</q:DETAILS></a></r>"),
                    "Deep"},
        RefusalCase{"Broken_xml_gives_no_message_despite_the_marker",
                    Refusal("<?xml version=\"1.0\"?><r><p StatusInfo=\"1;2;3;4;5;Six\"></r>"), std::nullopt},
        RefusalCase{"Blank_before_the_declaration_is_not_xml", Refusal(" \n<?xml version=\"1.0\"?><details>x</details>"),
                    std::nullopt},
        RefusalCase{"Five_fields_are_too_few", Refusal("<p StatusInfo=\"1;2;3;4;5\">"), std::nullopt},
        RefusalCase{"Sixth_field_blank", Refusal("<p StatusInfo=\"1;2;3;4;5; \t;7\">"), std::nullopt},
        RefusalCase{"Eight_fields_give_the_sixth", Refusal("<p StatusInfo=\"1;2;3;4;5;  Six ;7;8\">"), "Six"},
        RefusalCase{"Empty_fields_count", Refusal("<p StatusInfo=\";;;;;Busy\">"), "Busy"},
        RefusalCase{"Marker_in_lower_case_is_not_found", Refusal("<p statusinfo=\"1;2;3;4;5;Six\">"), std::nullopt},
        RefusalCase{"Marker_without_closing_quote", Refusal("<p StatusInfo=\"1;2;3;4;5;Six"), std::nullopt},
        RefusalCase{"First_marker_counts", Refusal("StatusInfo=\"1;2;3;4;5\" StatusInfo=\"1;2;3;4;5;Late\""),
                    std::nullopt},
        RefusalCase{"Empty_body", Refusal(""), std::nullopt}),
    test::NameMember());

TEST_F(CgiCommandClientTest, AnIsoLatin1RefusalIsReadInTheCharsetTheAnswerNames)
{
    auto& device = Device("tl-226");
    sim::Fault fault = sim::faults::DeviceError("Mise \xC3\xA0 jour bloqu\xC3\xA9" "e", Form::StatusInfo);
    fault.Charset = "ISO-8859-1";
    device.Faults().Set("/upg.cgi", fault);
    EXPECT_EQ(Run(client_.SetUpgradeModeAsync(device.Address(), 80, true, {})),
              (CgiCommandResult{CgiReturnCode::ServiceUnavailable, "Mise \xC3\xA0 jour bloqu\xC3\xA9" "e"}));
}

TEST_F(CgiCommandClientTest, ARefusalOfAnotherCommandIsOnlyItsCode)
{
    auto& device = Device("kr-726");
    device.Faults().Set("/dev.cgi", sim::faults::DeviceError("Locked"));
    EXPECT_EQ(Run(client_.SetDeviceConfigAsync(device.Address(), 80, "loc", "x", {})),
              CgiReturnCode::ServiceUnavailable);
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].EventName, "LogCgiNonOk");
    EXPECT_EQ(logged[0].Message, "CGI dev.cgi?loc=x returned HTTP 503 (Service Unavailable)");
}

// Bodies whose text depends on how they are decoded, straight into the reader.
struct BodyCase
{
    std::string name;
    std::optional<std::string> contentType;
    std::string body;
    std::optional<std::string> message;
};

void PrintTo(const BodyCase& c, std::ostream* out)
{
    *out << c.name;
}

class RefusalBody : public testing::TestWithParam<BodyCase>
{
};

TEST_P(RefusalBody, IsReadInTheNamedCharsetElseByItsMarkElseAsUtf8)
{
    const BodyCase& c = GetParam();
    HttpResponse response;
    response.StatusCode = 503;
    if (c.contentType)
        response.Headers.emplace_back("Content-Type", *c.contentType);
    response.Body = c.body;
    EXPECT_EQ(CgiCommandClient::ExtractDeviceErrorMessage(response, {}), c.message);
}

std::string Utf16Le(std::string_view ascii)
{
    std::string out;
    for (const char c : ascii)
    {
        out += c;
        out += '\0';
    }
    return out;
}

std::string Utf16Be(std::string_view ascii)
{
    std::string out;
    for (const char c : ascii)
    {
        out += '\0';
        out += c;
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalBody,
    testing::Values(
        BodyCase{"Latin1_named", "text/html; charset=ISO-8859-1", "<p StatusInfo=\";;;;;Verrouill\xE9\">",
                 "Verrouill\xC3\xA9"},
        BodyCase{"Quoted_charset_name", "text/html; charset=\"iso-8859-1\"", "<p StatusInfo=\";;;;;\xB5s\">",
                 "\xC2\xB5s"},
        BodyCase{"Utf16le_named_without_mark", "text/xml; charset=utf-16le",
                 Utf16Le("<?xml version=\"1.0\" encoding=\"utf-16\"?><r><details>Wide</details></r>"), "Wide"},
        BodyCase{"Utf16be_by_its_mark", std::nullopt,
                 "\xFE\xFF" + Utf16Be("<?xml version=\"1.0\"?><r><details>Big end</details></r>"), "Big end"},
        BodyCase{"Declared_encoding_of_a_decoded_body_is_ignored", "text/xml; charset=utf-8",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><details>Gr\xC3\xBC\xC3\x9F" "e</details></r>",
                 "Gr\xC3\xBC\xC3\x9F" "e"},
        BodyCase{"Unknown_charset_read_as_utf8", "text/html; charset=x-unknown", "<p StatusInfo=\";;;;;Plain\">",
                 "Plain"},
        BodyCase{"Invalid_utf8_becomes_replacement_characters", std::nullopt, "<p StatusInfo=\";;;;;Bad \xFF\">",
                 "Bad \xEF\xBF\xBD"},
        BodyCase{"Only_blanks", std::nullopt, " \r\n\t ", std::nullopt}),
    test::NameMember());

TEST(RefusalBodyRead, ACallerThatHasCancelledGetsNoMessage)
{
    HttpResponse response;
    response.StatusCode = 503;
    response.Body = "<p StatusInfo=\";;;;;Busy\">";
    runtime::CancellationSource caller;
    caller.Cancel();
    EXPECT_EQ(CgiCommandClient::ExtractDeviceErrorMessage(response, caller.Token()), std::nullopt);
}

// ---- failures: Offline and the line that says why ---------------------------------------------------

TEST_F(CgiCommandClientTest, ADeviceThatNeverAnswersIsOfflineAfterTheTimeOutWithOneLine)
{
    auto& device = Device("kr-726");
    device.Faults().Set("/dev.cgi", sim::faults::NeverAnswer());
    const CgiCommandClient shortClient(network_, loggers_, 300ms);

    EXPECT_EQ(Run(shortClient.SetDeviceConfigAsync(device.Address(), 80, "devname", "Line & 2", {})),
              CgiReturnCode::Offline);
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].EventName, "LogCgiTimeout");
    EXPECT_EQ(logged[0].Message,
              "CGI command timed out for " + device.AddressText() + ":80/dev.cgi?devname=Line%20%26%202");
    EXPECT_THAT(logged[0].Exception.value_or(""), testing::StartsWith("TimeoutError"));

    sink_->Clear();
    EXPECT_EQ(Run(shortClient.SetUpgradeModeAsync(device.Address(), 80, true, {})),
              (CgiCommandResult{CgiReturnCode::Success, std::nullopt}))
        << "only dev.cgi is silent";
    device.Faults().Set("/upg.cgi", sim::faults::NeverAnswer());
    EXPECT_EQ(Run(shortClient.SetUpgradeModeAsync(device.Address(), 80, true, {})),
              (CgiCommandResult{CgiReturnCode::Offline, std::nullopt}));
    ASSERT_EQ(Logged().size(), 1u);
    EXPECT_EQ(Logged()[0].EventName, "LogCgiTimeout");
}

TEST_F(CgiCommandClientTest, ARefusedConnectionIsOfflineWithOneFailureLine)
{
    auto& device = Device("kr-726");
    device.Stop();
    EXPECT_EQ(Run(client_.RebootAsync(device.Address(), 80, {})), CgiReturnCode::Offline);
    EXPECT_EQ(Run(client_.SetUpgradeModeAsync(device.Address(), 5001, true, {})),
              (CgiCommandResult{CgiReturnCode::Offline, std::nullopt}));

    // A failure, not the time-out: the refusal ended the command before the clock could.
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].EventName, "LogCgiFailed");
    EXPECT_EQ(logged[0].Message, "CGI command failed for " + device.AddressText() + ":80/restart.cgi?restart=1");
    EXPECT_THAT(logged[0].Exception.value_or(""), testing::StartsWith("HttpRequestError"));
    EXPECT_EQ(logged[1].Message, "CGI command failed for " + device.AddressText() + ":5001/upg.cgi?upg=1");
}

TEST_F(CgiCommandClientTest, APortOutsideTheRangeIsOfflineWithoutARequest)
{
    auto& device = Device("kr-726");
    for (const std::int32_t port : {70000, -1, 65536})
        EXPECT_EQ(Run(client_.RebootAsync(device.Address(), port, {})), CgiReturnCode::Offline) << port;
    EXPECT_EQ(device.Requests().Count(), 0u);
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].EventName, "LogCgiFailed");
    EXPECT_EQ(logged[0].Message, "CGI command failed for " + device.AddressText() + ":70000/restart.cgi?restart=1");
    EXPECT_THAT(logged[0].Exception.value_or(""), testing::StartsWith("ArgumentError"));
    EXPECT_EQ(logged[1].Message, "CGI command failed for " + device.AddressText() + ":-1/restart.cgi?restart=1");
}

TEST_F(CgiCommandClientTest, ATargetThatIsNoUrlTextIsOfflineWithoutARequest)
{
    auto& device = Device("kr-726");
    EXPECT_EQ(Run(client_.SendCommandAsync(device.Address(), 80, "dev.cgi?loc=a b#c", {})), CgiReturnCode::Offline);
    EXPECT_EQ(device.Requests().Count(), 0u);
    ASSERT_EQ(Logged().size(), 1u);
    EXPECT_EQ(Logged()[0].EventName, "LogCgiFailed");
}

TEST_F(CgiCommandClientTest, NothingIsFormattedWhenDebugIsOff)
{
    sink_->SetMinimumLevel(logging::LogLevel::Information);
    auto& device = Device("kr-726");
    device.Faults().Set("/restart.cgi", sim::faults::Status(500));
    EXPECT_EQ(Run(client_.RebootAsync(device.Address(), 80, {})), CgiReturnCode::Error);
    device.Stop();
    EXPECT_EQ(Run(client_.RebootAsync(device.Address(), 80, {})), CgiReturnCode::Offline);
    EXPECT_THAT(Logged(), IsEmpty());
}

// ---- secrets never reach a log line -----------------------------------------------------------------

// No part of any entry holds the secret.
void ExpectNoSecret(const std::vector<logging::LogEntry>& logged, const std::string& secret)
{
    for (const auto& entry : logged)
    {
        EXPECT_THAT(entry.Message, testing::Not(testing::HasSubstr(secret)));
        EXPECT_THAT(entry.Exception.value_or(""), testing::Not(testing::HasSubstr(secret)));
        EXPECT_THAT(entry.ExceptionDetail.value_or(""), testing::Not(testing::HasSubstr(secret)));
    }
}

TEST_F(CgiCommandClientTest, AFailedSecurityFormNamesItsTargetWithBothPasswordsMasked)
{
    auto& device = Device("kr-726");
    device.Stop();
    EXPECT_EQ(Run(client_.SetSecurityConfigAsync(device.Address(), 80, EveryAccountSetting(), {})),
              CgiReturnCode::Offline);
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Message, "CGI command failed for " + device.AddressText() +
                                     ":80/security.cgi?AdminUserName=chief&AdminPassword=***&UserName=op&Password=***"
                                     "&AdminMac=1&TotalMac=02%3AAA%3ABB%3ACC%3ADD%3AEE&MacList=1&Authentication=1"
                                     "&Reset=1");
    ExpectNoSecret(logged, "p%26ss");
    ExpectNoSecret(logged, "x%2By");
}

TEST_F(CgiCommandClientTest, PasswordSettingsAreMaskedInEveryLineOfTheClient)
{
    auto& device = Device("kr-726");
    device.Faults().Set("/dev.cgi", sim::faults::Status(403));
    device.Faults().Set("/security.cgi", sim::faults::Status(500));
    for (const std::string key : {"adminpw", "userpw", "UserPwd", "AdminPassword", "webpass"})
        EXPECT_EQ(Run(client_.SetDeviceConfigAsync(device.Address(), 80, key, "hunter2", {})),
                  CgiReturnCode::AccessDenied);
    SecurityConfigParams onlyPasswords;
    onlyPasswords.Password = records::SecretText("hunter2");
    EXPECT_EQ(Run(client_.SetSecurityConfigAsync(device.Address(), 80, onlyPasswords, {})), CgiReturnCode::Error);

    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged[0].Message, "CGI dev.cgi?adminpw=*** returned HTTP 403 (Forbidden)");
    EXPECT_EQ(logged[2].Message, "CGI dev.cgi?UserPwd=*** returned HTTP 403 (Forbidden)");
    EXPECT_EQ(logged[5].Message, "CGI security.cgi?Password=*** returned HTTP 500 (Internal Server Error)");
    ExpectNoSecret(logged, "hunter2");
    // The device itself still receives the password.
    EXPECT_EQ(device.Requests().Targets().back(), "/security.cgi?Password=hunter2");
}

struct MaskCase
{
    std::string name;
    std::string target;
    std::string logged;
};

void PrintTo(const MaskCase& c, std::ostream* out)
{
    *out << c.name;
}

class TargetMask : public testing::TestWithParam<MaskCase>
{
};

TEST_P(TargetMask, HidesEveryPasswordValueAndNothingElse)
{
    EXPECT_EQ(MaskSecretsInTarget(GetParam().target), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TargetMask,
    testing::Values(MaskCase{"No_query", "restart.cgi", "restart.cgi"},
                    MaskCase{"No_secret", "dev.cgi?devname=Line%20%26%202", "dev.cgi?devname=Line%20%26%202"},
                    MaskCase{"Names_with_pass_or_pwd_in_any_case",
                             "x.cgi?PASSWORD=a&MyPass=b&pwd=c&newPWD2=d&user=e",
                             "x.cgi?PASSWORD=***&MyPass=***&pwd=***&newPWD2=***&user=e"},
                    MaskCase{"Device_password_settings", "dev.cgi?adminpw=a&USERPW=b&adminpw2=c",
                             "dev.cgi?adminpw=***&USERPW=***&adminpw2=c"},
                    MaskCase{"Escaped_name", "dev.cgi?admin%70w=a", "dev.cgi?admin%70w=***"},
                    MaskCase{"Empty_secret_and_bare_name", "x.cgi?pass=&pass", "x.cgi?pass=***&pass"},
                    MaskCase{"Query_that_is_no_parameter_text", "x.cgi?pass=a b", "x.cgi?***"}),
    test::NameMember());

// ---- the caller's cancellation ------------------------------------------------------------------------

class CgiCancellation : public CgiCommandClientTest, public testing::WithParamInterface<Command>
{
protected:
    asio::awaitable<void> Send(asio::ip::address ip, runtime::CancellationToken token)
    {
        if (GetParam() == Command::Reboot)
            co_await client_.RebootAsync(ip, 80, std::move(token));
        else
            co_await client_.SetUpgradeModeAsync(ip, 80, true, std::move(token));
    }
};

TEST_P(CgiCancellation, ACancelWhileTheRequestIsUnderWayComesBackWithoutALine)
{
    auto& device = Device("tl-226");
    device.Faults().Set(std::string(sim::FaultTable::AnyPath), sim::faults::NeverAnswer());
    runtime::CancellationSource caller;

    auto pending = Start(Send(device.Address(), caller.Token()));
    ASSERT_TRUE(device.Requests().WaitForCount(1, Deadline)) << "the request never reached the device";
    caller.Cancel();
    ASSERT_EQ(pending.wait_for(Deadline), std::future_status::ready) << "the command ignored the cancellation";
    EXPECT_THROW(pending.get(), runtime::OperationCanceledError);
    EXPECT_THAT(Logged(), IsEmpty());
}

TEST_P(CgiCancellation, AnAlreadyCancelledTokenComesBackWithoutALine)
{
    auto& device = Device("tl-226");
    runtime::CancellationSource caller;
    caller.Cancel();
    EXPECT_THROW(Run(Send(device.Address(), caller.Token())), runtime::OperationCanceledError);
    EXPECT_THAT(Logged(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Commands, CgiCancellation, testing::Values(Command::Reboot, Command::UpgradeMode),
                         [](const auto& info) {
                             return std::string(info.param == Command::Reboot ? "reboot" : "upgrade_mode");
                         });

// ---- field lists and records ---------------------------------------------------------------------------

TEST(CgiFieldList, AddOctetsWritesFourFieldsAndReplacesThemInPlace)
{
    CgiFieldList fields;
    fields.Set("a", "1");
    CgiCommandClient::AddOctets(fields, "sip", asio::ip::make_address("192.168.1.10"));
    fields.Set("b", "2");
    EXPECT_EQ(fields.Query(), "a=1&sip1=192&sip2=168&sip3=1&sip4=10&b=2");
    CgiCommandClient::AddOctets(fields, "sip", asio::ip::make_address("10.0.0.5"));
    EXPECT_EQ(fields.Query(), "a=1&sip1=10&sip2=0&sip3=0&sip4=5&b=2");

    CgiFieldList v6;
    CgiCommandClient::AddOctets(v6, "gip", asio::ip::make_address("2001:db8::1"));
    EXPECT_EQ(v6.Query(), "gip1=32&gip2=1&gip3=13&gip4=184");
}

TEST(CgiFieldList, ValuesArePercentEncodedWithUpperCaseDigitsAndNamesAreNot)
{
    CgiFieldList fields;
    fields.Set("ioDes1", "a b&c+d=e/f%g~h-i.j_k");
    fields.Set("x", "\xC3\xBC\r\n#?");
    fields.SetEncoded("btnApply", "Apply+Changes");
    EXPECT_EQ(fields.Query(), "ioDes1=a%20b%26c%2Bd%3De%2Ff%25g~h-i.j_k&x=%C3%BC%0D%0A%23%3F&btnApply=Apply+Changes");
}

TEST(CgiConfigParams, TheSecurityRecordsTextNeverShowsThePasswords)
{
    const SecurityConfigParams params = EveryAccountSetting();
    const std::string text = params.ToString();
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("p&ss=1")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("x+y")));
    EXPECT_EQ(text, "SecurityConfigParams { AdminUserName = chief, AdminPassword = ***, UserName = op, "
                    "Password = ***, AdminMacEnabled = True, AdminMacAddress = 02:AA:BB:CC:DD:EE, "
                    "UserMacListEnabled = True, Authentication = 1, Reset = 1 }");
    EXPECT_EQ(SecurityConfigParams{}.ToString(),
              "SecurityConfigParams { AdminUserName = , AdminPassword = , UserName = , Password = , "
              "AdminMacEnabled = , AdminMacAddress = , UserMacListEnabled = , Authentication = , Reset =  }");
}

TEST(CgiConfigParams, EqualRecordsAreEqualAndHashAlike)
{
    EXPECT_EQ(SecondPort(), SecondPort());
    EXPECT_EQ(std::hash<SerialPortConfigParams>{}(SecondPort()), std::hash<SerialPortConfigParams>{}(SecondPort()));
    auto other = SecondPort();
    other.RemoteTunnelIp = asio::ip::make_address("10.0.0.5");
    EXPECT_NE(other, SecondPort());
    // Absent and present-but-zero are different values.
    EXPECT_NE(Line(1), Line(1, std::nullopt, 0));
    const std::unordered_set<IoProtocolConfigParams> set{IoProtocolConfigParams{}, IoProtocolConfigParams{}};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(SerialPortConfigParams{}.TunnelRelay, 1);
}

} // namespace
} // namespace orvik::access
