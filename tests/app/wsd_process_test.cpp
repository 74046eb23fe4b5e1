// WS-Discovery through the built service on the service's side of a network test bed: simulated
// cameras answer its probes from the devices' side, and other hosts send what is no answer.
#include "netbed/NetBed.h"
#include "sim/DeviceSimulator.h"
#include "sim/HttpServer.h"
#include "sim/WsdResponder.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/WebSocketTestClient.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::NetBed;
using testing::ElementsAre;

constexpr auto WsdDeadline = 30s;
// The role's number in the neighbour record.
constexpr std::int64_t SecurityRole = 3;

// A camera answering in the April 2005 version with the August 2004 addressing.
std::string Camera2005Answer()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" )"
           R"(xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" )"
           R"(xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><SOAP-ENV:Header><wsa:RelatesTo>urn:uuid:not-ours</wsa:RelatesTo>)"
           R"(<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action></SOAP-ENV:Header>)"
           R"(<SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:cam-2005</wsa:Address>)"
           R"(</wsa:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>onvif://www.onvif.org/type/video_encoder )"
           R"(onvif://www.onvif.org/name/Front%20Door+Cam onvif://www.onvif.org/manufacturer/Acme%20Vision )"
           R"(onvif://www.onvif.org/hardware/IPC-%C3%A9t%C3%A9%00</d:Scopes><d:XAddrs>http://192.0.2.11/onvif/device_service</d:XAddrs>)"
           R"(</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>)";
}

// A camera answering in the 2009/01 version with W3C addressing, naming another address.
std::string Camera2009Answer()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" )"
           R"(xmlns:a="http://www.w3.org/2005/08/addressing" xmlns:d="http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01">)"
           R"(<s:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:cam-2009</a:Address></a:EndpointReference>)"
           R"(<d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>onvif://www.onvif.org/name/Yard onvif://www.onvif.org/MANUFACTURER/Widget%FF )"
           R"(onvif://www.onvif.org/hardware/WX-1</d:Scopes><d:XAddrs>http://198.51.100.20/onvif/device_service http://198.51.100.20:8080/x</d:XAddrs>)"
           R"(</d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>)";
}

std::string Hello()
{
    return R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope" )"
           R"(xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery">)"
           R"(<soap:Body><wsd:Hello><wsa:EndpointReference><wsa:Address>urn:uuid:hello</wsa:Address></wsa:EndpointReference>)"
           R"(<wsd:Types>wsdp:Device</wsd:Types></wsd:Hello></soap:Body></soap:Envelope>)";
}

std::string WsdReadLogs(const fs::path& dir)
{
    std::string text;
    if (!fs::exists(dir))
        return text;
    for (const auto& item : fs::directory_iterator(dir))
    {
        std::ifstream in(item.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

template <class Condition> bool WsdEventually(Condition&& holds)
{
    const auto end = std::chrono::steady_clock::now() + WsdDeadline;
    while (!holds())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class WsdProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        bed_ = std::make_unique<NetBed>("wsdp");
        entered_ = bed_->EnterService();
        simulator_ = std::make_unique<sim::DeviceSimulator>();
    }

    void TearDown() override
    {
        responders_.clear();
        servers_.clear();
        client_.reset();
        service_.reset();
        simulator_.reset();
        entered_.reset();
        bed_.reset();
    }

    sim::WsdResponder& Responder(const NetBed::Host& host, std::vector<std::string> answers)
    {
        sim::WsdResponderOptions options{boost::asio::ip::make_address_v4(host.Address), host.Interface,
                                         std::move(answers)};
        responders_.push_back(
            bed_->InDevices([&] { return std::make_unique<sim::WsdResponder>(simulator_->Executor(), options); }));
        return *responders_.back();
    }

    void StartService()
    {
        service_.emplace(std::vector<std::string>{"--log-dir=" + (dir_.Path() / "logs").string()});
        const std::optional<int> port = service_->ReadPortNotice();
        ASSERT_TRUE(port) << "no port notice";
        ASSERT_TRUE(service_->Write(R"({"jsonrpc":"2.0","id":"ready","method":"system.ping"})" "\n"));
        ASSERT_EQ(service_->ReadStdoutLine(), R"({"jsonrpc":"2.0","id":"ready","result":{"pong":true}})");
        client_.emplace();
        ASSERT_EQ(client_->Connect(static_cast<std::uint16_t>(*port)), 101);
        ASSERT_TRUE(WsdEventually([&]
                               { return WsdReadLogs(dir_.Path() / "logs").find("[ws-server] Client connected") !=
                                        std::string::npos; }))
            << "the server never registered the WebSocket client";
    }

    boost::json::value Call(const std::string& method)
    {
        const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}\n";
        if (!service_->Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_->ReadStdoutLine(WsdDeadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        return boost::json::parse(*response).at("result");
    }

    std::vector<boost::json::value> PushesUntil(const std::string& type,
                                                const std::function<bool(const std::vector<boost::json::value>&)>& done)
    {
        const auto end = std::chrono::steady_clock::now() + WsdDeadline;
        while (!done(pushes_[type]))
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms)
                break;
            const std::optional<std::string> message = client_->Read(left);
            if (!message)
                break;
            boost::json::value push = boost::json::parse(*message);
            pushes_[std::string(push.at("type").as_string())].push_back(push.at("payload"));
        }
        return pushes_[type];
    }

    std::unique_ptr<NetBed> bed_;
    std::unique_ptr<NetBed::Entered> entered_;
    std::unique_ptr<sim::DeviceSimulator> simulator_;
    std::vector<std::unique_ptr<sim::WsdResponder>> responders_;
    std::vector<std::unique_ptr<sim::HttpServer>> servers_;
    orvik::test::TempDir dir_;
    std::optional<orvik::test::ServiceProcess> service_;
    std::optional<orvik::test::WebSocketTestClient> client_;
    std::map<std::string, std::vector<boost::json::value>> pushes_;
};

std::set<std::string> Addresses(const std::vector<boost::json::value>& neighbours)
{
    std::set<std::string> seen;
    for (const auto& neighbour : neighbours)
        seen.insert(std::string(neighbour.at("ipAddress").as_string()));
    return seen;
}

TEST_F(WsdProcessTest, CamerasOfBothVersionsAreNamedNeighboursAtTheirSendersAndNothingElseIs)
{
    const auto old = bed_->AddHost("192.0.2.11", "02:57:00:00:02:0B");
    const auto fresh = bed_->AddHost("192.0.2.12", "02:57:00:00:02:0C");
    const auto greeter = bed_->AddHost("192.0.2.13", "02:57:00:00:02:0D");
    auto& oldCamera = Responder(old, {Camera2005Answer()});
    Responder(fresh, {Camera2009Answer()});
    auto& other = Responder(greeter, {});
    // The address the 2009 camera names is served, and must never be asked anything.
    std::atomic<int> named{0};
    servers_.push_back(bed_->InDevices(
        [&]
        {
            auto server = std::make_unique<sim::HttpServer>(simulator_->Executor(),
                                                             [&](const sim::HttpRequest&)
                                                             {
                                                                 ++named;
                                                                 return sim::HttpReply{};
                                                             });
            server->Listen(boost::asio::ip::make_address("198.51.100.20"), 80);
            return server;
        }));
    ASSERT_NO_FATAL_FAILURE(StartService());

    EXPECT_EQ(Call("discover.start").at("ok"), true);
    ASSERT_TRUE(oldCamera.WaitForProbes(1, WsdDeadline)) << "no probe reached the camera";
    const boost::asio::ip::udp::endpoint group(boost::asio::ip::make_address("239.255.255.250"), 3702);
    other.SendTo(Hello(), group);
    other.SendTo("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", group);

    const auto announced =
        PushesUntil("neighborhood.discovered", [](const auto& list) { return Addresses(list).size() >= 2; });
    EXPECT_EQ(Addresses(announced), (std::set<std::string>{"192.0.2.11", "192.0.2.12"}));

    const boost::json::array listed = Call("neighborhood.devices").as_array();
    std::map<std::string, boost::json::object> byAddress;
    for (const auto& neighbour : listed)
        byAddress.emplace(std::string(neighbour.at("ipAddress").as_string()), neighbour.as_object());
    ASSERT_EQ(byAddress.size(), 2U) << boost::json::serialize(listed);
    const auto& first = byAddress.at("192.0.2.11");
    EXPECT_EQ(first.at("role"), SecurityRole);
    EXPECT_EQ(first.at("friendlyName"), "Front Door+Cam");
    EXPECT_EQ(first.at("manufacturer"), "Acme Vision");
    EXPECT_EQ(std::string_view(first.at("model").as_string()), std::string_view("IPC-\u00e9t\u00e9\0", 10));
    EXPECT_EQ(std::string_view(first.at("macAddress").as_string()), old.Mac);
    EXPECT_EQ(boost::json::serialize(first.at("services")), R"(["http://192.0.2.11/onvif/device_service"])");
    const auto& second = byAddress.at("192.0.2.12");
    EXPECT_EQ(second.at("role"), SecurityRole);
    EXPECT_EQ(second.at("friendlyName"), "Yard");
    EXPECT_EQ(second.at("manufacturer"), "Widget%FF");
    EXPECT_EQ(second.at("model"), "WX-1");
    EXPECT_EQ(boost::json::serialize(second.at("services")),
              R"(["http://198.51.100.20/onvif/device_service","http://198.51.100.20:8080/x"])");
    const auto& source = second.at("discoverySources").as_array().at(0).as_object();
    EXPECT_EQ(source.at("protocolName"), "WS-Discovery");

    // The next cycle's probe, about 10 s after the first, with a new message id.
    ASSERT_TRUE(oldCamera.WaitForProbes(2, WsdDeadline));
    const auto probes = oldCamera.Probes();
    for (const auto& probe : probes)
    {
        EXPECT_EQ(probe.Text.size(), 485U);
        EXPECT_EQ(probe.Sender.port(), 3702);
        EXPECT_EQ(probe.TimeToLive, 1);
    }
    EXPECT_NE(sim::ProbeMessageId(probes[0].Text), sim::ProbeMessageId(probes[1].Text));
    const auto gap = probes[1].Time - probes[0].Time;
    EXPECT_GT(gap, 9s);
    EXPECT_LT(gap, 12s);
    EXPECT_EQ(named.load(), 0) << "an address a camera named was contacted";

    service_->CloseStdin();
    EXPECT_EQ(service_->WaitForExitCode(), 0);
}

} // namespace
