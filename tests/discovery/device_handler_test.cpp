// The "device." methods bound into a method table and driven through the JSON-RPC dispatcher,
// against simulated devices on 127.x addresses: bad input and what it costs on the network, the
// records answered, the CGI writes as the device receives them, the return codes, and the
// password that must reach no log.
#include "discovery/rpc/DeviceHandler.h"

#include "access/comms/CgiCommandClient.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "service/jsonrpc/IRpcTransport.h"
#include "service/jsonrpc/JsonRpcDispatcher.h"
#include "service/jsonrpc/RpcBinder.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"
#include "support/CapturingLogSink.h"
#include "support/DiscoveryFakes.h"
#include "support/RecordingNetworkProvider.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"
#include "support/ScriptedTransport.h"

#include <mutex>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

using test::ScriptedTransport;

class DeviceHandlerTest : public test::RuntimeTest
{
protected:
    DeviceHandlerTest()
    {
        loggers_.SetSink(sink_);
        service::RpcBinder binder(methods_);
        handler_.Register(binder);
        events_ = manager_.DeviceDiscovered().Subscribe([this](EventSender, const DiscoveryEventArgs&) { ++raised_; });
        stateEvents_ =
            manager_.DeviceStateChanged().Subscribe([this](EventSender, const DiscoveryEventArgs&) { ++raised_; });
    }

    // The response line the dispatcher writes for one request.
    std::string Call(const std::string& method, const std::string& params)
    {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
        if (!params.empty())
            line += ",\"params\":" + params;
        line += "}";
        ScriptedTransport transport(line);
        service::JsonRpcDispatcher dispatcher(methods_, transport, loggers_);
        Run(dispatcher.RunAsync({}));
        EXPECT_EQ(transport.Output().size(), 1u);
        return transport.Output().empty() ? "" : transport.Output().front();
    }

    // The "result" of a successful call; fails the test on an error.
    boost::json::value Result(const std::string& method, const std::string& params)
    {
        const boost::json::value response = boost::json::parse(Call(method, params));
        EXPECT_TRUE(response.as_object().contains("result")) << response;
        return response.as_object().contains("result") ? response.at("result") : boost::json::value();
    }

    static std::string ErrorLine(const std::string& text)
    {
        return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error: )" + text + R"("}})";
    }

    static std::string Ip(const sim::SimulatedDevice& device, const std::string& more = "")
    {
        return R"({"ip":")" + device.AddressText() + "\"" + more + "}";
    }

    // Registered as discovery would have it: built from its own pages.
    std::shared_ptr<records::QuorvexDevice> Register(const sim::SimulatedDevice& device)
    {
        auto record = Run(manager_.GetDeviceInfoAsync(device.Address(), {}));
        EXPECT_NE(record, nullptr);
        EXPECT_TRUE(discovery_->AddPromotedDevice(record, "SSDP"));
        raised_ = 0;
        network_->Clear();
        return record;
    }

    sim::DeviceSimulator simulator_;
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::RecordingNetworkProvider> network_ = std::make_shared<test::RecordingNetworkProvider>();
    // Pages are read from devices that answer; a loaded machine's first read (which loads the
    // HTTP and XML libraries) can take longer than the short limit the CGI writes keep.
    std::shared_ptr<access::XmlEndpointClient> xml_ =
        std::make_shared<access::XmlEndpointClient>(network_, loggers_, 2s);
    std::shared_ptr<access::CgiCommandClient> cgi_ =
        std::make_shared<access::CgiCommandClient>(network_, loggers_, 400ms);
    std::shared_ptr<access::ConfigPortDetector> detector_ = std::make_shared<access::ConfigPortDetector>(xml_, loggers_);
    std::shared_ptr<DiscoveryService> discovery_ = std::make_shared<DiscoveryService>(
        std::vector<std::shared_ptr<IDiscoveryAdapter>>{}, loggers_, std::make_shared<test::FakeNetworkProvider>());
    DeviceManager manager_{discovery_, DeviceAccess{xml_, cgi_, detector_}, loggers_};
    DeviceHandler handler_{manager_, detector_, xml_};
    service::MethodTable methods_;
    std::atomic<int> raised_{0};
    runtime::Subscription events_;
    runtime::Subscription stateEvents_;
};

// ---- bad input: answered before anything is sent -----------------------------------------------------

struct RefusalCase
{
    std::string name;
    std::string method;
    std::string params;
    std::string text;
};

class DeviceRequestRefusals : public DeviceHandlerTest, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P(DeviceRequestRefusals, FailWithTheirTextAndSendNothing)
{
    // A QX-360 registered at its address, for the capability rows.
    sim::SimulatedDevice& qx = simulator_.Add(sim::DeviceOptions("qx-360", {80}));
    Register(qx);
    std::string params = GetParam().params;
    if (const auto at = params.find("QX"); at != std::string::npos)
        params.replace(at, 2, qx.AddressText());

    EXPECT_EQ(Call(GetParam().method, params), ErrorLine(GetParam().text));
    EXPECT_TRUE(network_->Urls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceRequestRefusals,
    testing::Values(
        RefusalCase{"info without params", "device.info", "", "Missing required param: ip"},
        RefusalCase{"config read with ip a number", "device.config.read", R"({"ip":1})", "Missing required param: ip"},
        RefusalCase{"config write with params an array", "device.config.write", R"(["127.0.0.9"])",
                    "Missing required param: ip"},
        RefusalCase{"reboot with ip null", "device.reboot", R"({"ip":null})", "Missing required param: ip"},
        RefusalCase{"locate with IP in capitals", "device.locate", R"({"IP":"127.0.0.9"})",
                    "Missing required param: ip"},
        RefusalCase{"info with no address", "device.info", R"({"ip":"127.0.0"})", "An invalid IP address was specified."},
        RefusalCase{"config write with no address and no key", "device.config.write", R"({"ip":"host"})",
                    "An invalid IP address was specified."},
        RefusalCase{"config write with key a number", "device.config.write", R"({"ip":"127.0.0.9","key":1})",
                    "Missing required param: key"},
        RefusalCase{"config write with value a number", "device.config.write",
                    R"({"ip":"127.0.0.9","key":"devname","value":5})", "Missing required param: value"},
        RefusalCase{"reboot of an unregistered address", "device.reboot", R"({"ip":"127.0.0.9"})",
                    "127.0.0.9 does not support reboot via Orvik"},
        RefusalCase{"reboot of a long IPv6 form", "device.reboot", R"({"ip":"0:0:0:0:0:0:0:1"})",
                    "::1 does not support reboot via Orvik"},
        RefusalCase{"reboot of a registered QX 360", "device.reboot", R"({"ip":"QX"})",
                    "QX-360 does not support reboot via Orvik"},
        RefusalCase{"locate of an unregistered address", "device.locate", R"({"ip":"127.0.0.9","state":"on"})",
                    "127.0.0.9 does not support locate"}),
    test::NameMember());

// ---- failures of the device ---------------------------------------------------------------------------

TEST_F(DeviceHandlerTest, ADeviceThatServesNeither80Nor5001FailsEveryMethodWithItsText)
{
    // Registered with every capability, then served only on 9000.
    sim::SimulatedDevice& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    Register(kr);
    kr.Stop();
    sim::DeviceOptions on9000("kr-726", {9000});
    on9000.Address = kr.Address();
    simulator_.Add(on9000);
    const std::string address = kr.AddressText();

    EXPECT_EQ(Call("device.info", Ip(kr)), ErrorLine("Could not get info for device at " + address));
    for (const auto& [method, more] : std::vector<std::pair<std::string, std::string>>{
             {"device.config.read", ""},
             {"device.config.write", R"(,"key":"devname","value":"x")"},
             {"device.reboot", ""},
             {"device.locate", ""}})
        EXPECT_EQ(Call(method, Ip(kr, more)), ErrorLine("Could not detect config port for " + address)) << method;
    for (const std::string& url : network_->Urls())
        EXPECT_THAT(url, testing::Not(testing::HasSubstr(":9000/"))) << "9000 is never tried";
}

TEST_F(DeviceHandlerTest, AnUnreadableDeviceInformationPageFailsTheConfigurationRead)
{
    sim::SimulatedDevice& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    kr.Faults().Set("/devinfo.xml", sim::faults::Status(500));
    EXPECT_EQ(Call("device.config.read", Ip(kr)),
              ErrorLine("Could not read config for device at " + kr.AddressText()));
}

// ---- reading ------------------------------------------------------------------------------------------

struct InfoCase
{
    std::string name;
    std::string profile;
    std::uint16_t port;
    Texts targets;
    bool lineInfo;
};

class DeviceInfoReads : public DeviceHandlerTest, public testing::WithParamInterface<InfoCase>
{
};

TEST_P(DeviceInfoReads, BuildAFreshUnregisteredRecordFromTheDevicesPages)
{
    const InfoCase& c = GetParam();
    sim::SimulatedDevice& device = simulator_.Add(sim::DeviceOptions(c.profile, {c.port}));
    const auto before = DateTimeOffset::UtcNow();
    const boost::json::value info = Result("device.info", Ip(device));

    EXPECT_EQ(info.at("configPort").as_int64(), c.port);
    EXPECT_EQ(info.at("deviceState").as_int64(), 0) << "a read device is not marked online";
    EXPECT_EQ(info.at("ipAddress").as_string(), device.AddressText());
    EXPECT_EQ(info.at("lineInfo").is_null(), !c.lineInfo);
    EXPECT_FALSE(info.at("firmwareVersion").is_null());
    EXPECT_EQ(device.Requests().Targets(), c.targets);
    EXPECT_EQ(discovery_->Devices().Count(), 0u);
    EXPECT_EQ(raised_.load(), 0);
    EXPECT_GE(*TryParseIso8601(std::string(info.at("lastSeen").as_string())), before);
}

INSTANTIATE_TEST_SUITE_P(
    Families, DeviceInfoReads,
    testing::Values(InfoCase{"KR module on 80 with its lines",
                             "kr-726",
                             80,
                             {"/description.xml", "/description.xml", "/devinfo.xml", "/lineinfo.xml"},
                             true},
                    InfoCase{"TL device server on 5001 without lines",
                             "tl-226",
                             5001,
                             {"/description.xml", "/description.xml", "/devinfo.xml"},
                             false}),
    test::NameMember());

TEST_F(DeviceHandlerTest, TheConfigurationReadSendsBothPasswordsAsNullAndTheRestAsRead)
{
    sim::SimulatedDevice& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    const std::string response = Call("device.config.read", Ip(kr));
    EXPECT_THAT(response, testing::Not(testing::HasSubstr("sim-admin-pw")));
    EXPECT_THAT(response, testing::Not(testing::HasSubstr("sim-user-pw")));
    const boost::json::value security = boost::json::parse(response).at("result").at("security");
    EXPECT_TRUE(security.at("adminPassword").is_null());
    EXPECT_TRUE(security.at("userPassword").is_null());
    EXPECT_EQ(security.at("adminUserName").as_string(), "admin");
    EXPECT_EQ(security.at("userName").as_string(), "user");
}

// ---- writing --------------------------------------------------------------------------------------------

TEST_F(DeviceHandlerTest, AWrittenValueReachesTheDeviceAsOneFieldWithExactlyItsBytes)
{
    sim::SimulatedDevice& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    EXPECT_EQ(Call("device.config.write", Ip(kr, R"(,"key":"devname","value":"Line & 2\r\n")")),
              R"({"jsonrpc":"2.0","id":1,"result":{"returnCode":"Success"}})");
    EXPECT_EQ(kr.Requests().Targets().back(), "/dev.cgi?devname=Line%20%26%202%0D%0A");
    EXPECT_EQ(kr.Model().Setting("devname"), "Line & 2\r\n");

    EXPECT_EQ(Result("device.config.write", Ip(kr, R"(,"key":"devname","value":"")")).at("returnCode"), "Success");
    EXPECT_EQ(kr.Requests().Targets().back(), "/dev.cgi?devname=");
    EXPECT_EQ(kr.Model().Setting("devname"), "");
}

TEST_F(DeviceHandlerTest, APasswordWrittenThroughTheMethodIsMaskedInTheLog)
{
    sim::SimulatedDevice& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    for (const std::string key : {"adminpw", "userPass", "newPwd"})
        Call("device.config.write", Ip(kr, R"(,"key":")" + key + R"(","value":"Secret-42")"));
    Result("device.config.write", Ip(kr, R"(,"key":"devname","value":"Plain")"));

    Texts configuring;
    for (const auto& entry : sink_->Entries())
    {
        EXPECT_THAT(entry.Message, testing::Not(testing::HasSubstr("Secret-42")));
        if (entry.EventName == "LogConfiguringDevice")
            configuring.push_back(entry.Message);
    }
    const std::string prefix = "Configuring device " + kr.AddressText() + ":80 \u2014 ";
    EXPECT_EQ(configuring, (Texts{prefix + "adminpw=***", prefix + "userPass=***", prefix + "newPwd=***",
                                  prefix + "devname=Plain"}));
    EXPECT_EQ(kr.Model().Setting("adminpw"), "Secret-42") << "the device still gets the value";
}

struct ReturnCodeCase
{
    std::string name;
    std::optional<unsigned> status; // none: the device never answers
    std::string code;
};

class DeviceWriteReturnCodes : public DeviceHandlerTest, public testing::WithParamInterface<ReturnCodeCase>
{
};

TEST_P(DeviceWriteReturnCodes, AreAnswersNotErrors)
{
    sim::SimulatedDevice& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    kr.Faults().Set("/dev.cgi", GetParam().status ? sim::faults::Status(*GetParam().status)
                                                  : sim::faults::NeverAnswer());
    EXPECT_EQ(Call("device.config.write", Ip(kr, R"(,"key":"devname","value":"x")")),
              R"({"jsonrpc":"2.0","id":1,"result":{"returnCode":")" + GetParam().code + "\"}}");
}

INSTANTIATE_TEST_SUITE_P(Codes, DeviceWriteReturnCodes,
                         testing::Values(ReturnCodeCase{"Status 200", 200u, "Success"},
                                         ReturnCodeCase{"Status 403", 403u, "AccessDenied"},
                                         ReturnCodeCase{"Status 503", 503u, "ServiceUnavailable"},
                                         ReturnCodeCase{"Status 404", 404u, "Error"},
                                         ReturnCodeCase{"No answer", std::nullopt, "Offline"}),
                         test::NameMember());

// ---- reboot and locate ----------------------------------------------------------------------------------

TEST_F(DeviceHandlerTest, ARegisteredModuleIsRebootedThroughItsRestartPage)
{
    sim::SimulatedDevice& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    Register(kr);
    kr.Requests().Clear();
    EXPECT_EQ(Call("device.reboot", Ip(kr)), R"({"jsonrpc":"2.0","id":1,"result":{"returnCode":"Success"}})");
    EXPECT_EQ(kr.Requests().Targets(), (Texts{"/description.xml", "/restart.cgi?restart=1"}));
    EXPECT_EQ(kr.Model().Snapshot().Restarts, 1);
    bool logged = false;
    for (const auto& entry : sink_->Entries())
        logged |= entry.Message == "Rebooting device at " + kr.AddressText() + ":80";
    EXPECT_TRUE(logged);
}

struct LocateCase
{
    std::string name;
    std::string state; // the "state" member as JSON, or "" for none
    std::string buzz;
};

class DeviceLocateStates : public DeviceHandlerTest, public testing::WithParamInterface<LocateCase>
{
};

TEST_P(DeviceLocateStates, SwitchTheBuzzerOnOnlyForExactlyOn)
{
    sim::SimulatedDevice& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    Register(kr);
    const std::string more = GetParam().state.empty() ? "" : R"(,"state":)" + GetParam().state;
    EXPECT_EQ(Result("device.locate", Ip(kr, more)).at("returnCode"), "Success");
    EXPECT_EQ(kr.Requests().Targets().back(), "/dev.cgi?buzz=" + GetParam().buzz);
    EXPECT_EQ(kr.Model().Snapshot().Buzzer, GetParam().buzz == "1");
}

INSTANTIATE_TEST_SUITE_P(States, DeviceLocateStates,
                         testing::Values(LocateCase{"No state", "", "1"}, LocateCase{"State null", "null", "1"},
                                         LocateCase{"State a number", "5", "1"}, LocateCase{"State on", R"("on")", "1"},
                                         LocateCase{"State On", R"("On")", "0"},
                                         LocateCase{"State off", R"("off")", "0"}),
                         test::NameMember());

} // namespace
} // namespace orvik::discovery
