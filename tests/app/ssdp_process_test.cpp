// SSDP discovery through the built service on the service's side of a network test bed, with
// simulated maker devices on the devices' side: what "discover.start" finds and pushes, and which
// byebyes remove a device.
#include "netbed/NetBed.h"
#include "sim/DeviceSimulator.h"
#include "sim/HttpServer.h"
#include "sim/SsdpResponder.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/WebSocketTestClient.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <algorithm>
#include <optional>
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

constexpr auto SsdpDeadline = 30s;

const std::string KrType = "urn:schemas-upnp-org:device:QuorvexKR:1";
const std::string TlType = "urn:schemas-upnp-org:device:QuorvexTL:1";
const std::string RendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";
// The role's number in the neighbour record.
constexpr std::int64_t SmartHomeRole = 5;

std::string Uuid(const std::string& mac)
{
    std::string digits;
    for (const char c : mac)
        if (c != ':')
            digits.push_back(c);
    return "uuid:2f402f80-da50-11e1-9b23-" + digits;
}

std::string ReadLogs(const fs::path& dir)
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

template <class Condition> bool Eventually(Condition&& holds)
{
    const auto end = std::chrono::steady_clock::now() + SsdpDeadline;
    while (!holds())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class SsdpProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        bed_ = std::make_unique<NetBed>("ssdpp");
        // The service is forked from this thread and the WebSocket client connects from it.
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

    NetBed::Host Host(const std::string& address, const std::string& mac) { return bed_->AddHost(address, mac); }

    sim::SimulatedDevice& Device(const NetBed::Host& host, const std::string& profile, std::vector<std::uint16_t> ports)
    {
        sim::DeviceOptions options(profile, std::move(ports));
        options.Address = boost::asio::ip::make_address_v4(host.Address);
        options.MacAddress = host.Mac;
        return *bed_->InDevices([&] { return &simulator_->Add(options); });
    }

    sim::SsdpResponder& Responder(const NetBed::Host& host, std::vector<sim::SsdpAnswer> answers)
    {
        sim::SsdpResponderOptions options{boost::asio::ip::make_address_v4(host.Address), host.Interface,
                                          std::move(answers)};
        responders_.push_back(bed_->InDevices(
            [&] { return std::make_unique<sim::SsdpResponder>(simulator_->Executor(), options); }));
        return *responders_.back();
    }

    // An HTTP server on the devices' side.
    void Server(const NetBed::Host& host, std::uint16_t port, sim::HttpServer::Handler handler)
    {
        servers_.push_back(bed_->InDevices(
            [&]
            {
                auto server = std::make_unique<sim::HttpServer>(simulator_->Executor(), std::move(handler));
                server->Listen(boost::asio::ip::make_address(host.Address), port);
                return server;
            }));
    }

    void StartService()
    {
        service_.emplace(std::vector<std::string>{"--log-dir=" + (dir_.Path() / "logs").string()});
        const std::optional<int> port = service_->ReadPortNotice();
        ASSERT_TRUE(port) << "no port notice";
        // The server logs from the moment the service serves; a client taken before that is
        // registered but never logged, so the client connects once a ping has been answered.
        ASSERT_TRUE(service_->Write(R"({"jsonrpc":"2.0","id":"ready","method":"system.ping"})" "\n"));
        ASSERT_EQ(service_->ReadStdoutLine(), R"({"jsonrpc":"2.0","id":"ready","result":{"pong":true}})");
        client_.emplace();
        ASSERT_EQ(client_->Connect(static_cast<std::uint16_t>(*port)), 101);
        ASSERT_TRUE(Eventually([&]
                               { return Logs().find("[ws-server] Client connected") != std::string::npos; }))
            << "the server never registered the WebSocket client";
    }

    std::string Logs() const { return ReadLogs(dir_.Path() / "logs"); }

    boost::json::value Call(const std::string& method)
    {
        const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}\n";
        if (!service_->Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_->ReadStdoutLine(SsdpDeadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        return boost::json::parse(*response).at("result");
    }

    // Pushes of that type until the condition on all of them so far holds.
    std::vector<boost::json::value> PushesUntil(const std::string& type,
                                                const std::function<bool(const std::vector<boost::json::value>&)>& done)
    {
        const auto end = std::chrono::steady_clock::now() + SsdpDeadline;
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
    std::vector<std::unique_ptr<sim::SsdpResponder>> responders_;
    std::vector<std::unique_ptr<sim::HttpServer>> servers_;
    orvik::test::TempDir dir_;
    std::optional<orvik::test::ServiceProcess> service_;
    std::optional<orvik::test::WebSocketTestClient> client_;
    std::map<std::string, std::vector<boost::json::value>> pushes_;
};

std::string MacOf(const boost::json::value& device)
{
    return std::string(device.at("macAddress").as_string());
}

TEST_F(SsdpProcessTest, MakerDevicesArePushedOnceAndOnlyTheirOwnAddressesByeByeRemovesThem)
{
    const auto krHost = Host("192.0.2.11", "02:51:C0:00:02:0B");
    const auto tlHost = Host("192.0.2.12", "02:51:C0:00:02:0C");
    Device(krHost, "kr-726", {80});
    auto& tl = Device(tlHost, "tl-226", {5001});
    // The KR names the TL's host in its location; the TL serves its pages on 5001 only.
    Responder(krHost, {{KrType, Uuid(krHost.Mac) + "::" + KrType, "http://192.0.2.12:80/description.xml"}});
    auto& tlResponder =
        Responder(tlHost, {{TlType, Uuid(tlHost.Mac) + "::" + TlType, "http://192.0.2.12/description.xml"}});
    ASSERT_NO_FATAL_FAILURE(StartService());

    EXPECT_EQ(Call("discover.start").at("ok"), true);
    const auto found = PushesUntil("device.discovered", [](const auto& list) { return list.size() >= 2; });
    ASSERT_EQ(found.size(), 2U);
    std::map<std::string, boost::json::value> byMac;
    for (const auto& device : found)
        byMac.emplace(MacOf(device), device);
    ASSERT_EQ(byMac.size(), 2U) << "one push per device";
    const auto& kr = byMac.at(krHost.Mac);
    const auto& tlDevice = byMac.at(tlHost.Mac);
    EXPECT_EQ(kr.at("ipAddress").as_string(), "192.0.2.11");
    EXPECT_EQ(kr.at("configPort").as_int64(), 80);
    EXPECT_EQ(kr.at("uniqueServiceName").as_string(), Uuid(krHost.Mac));
    EXPECT_EQ(tlDevice.at("ipAddress").as_string(), "192.0.2.12");
    EXPECT_EQ(tlDevice.at("configPort").as_int64(), 5001);
    for (const auto& target : tl.Requests().Targets())
        EXPECT_NE(target, "/lineinfo.xml") << "a TL has no lines";

    // The KR's USN from the TL's address: nothing leaves.
    tlResponder.SendByeBye(KrType, Uuid(krHost.Mac) + "::" + KrType);
    ASSERT_TRUE(Eventually([&] { return Logs().find("Ignoring removal of " + krHost.Mac) != std::string::npos; }))
        << Logs();
    EXPECT_EQ(Call("discover.devices").as_array().size(), 2U);

    // From the KR's own address it leaves, once. A device that leaves answers no search after,
    // so no later search cycle finds it again.
    responders_[0]->StopAnswering();
    responders_[0]->SendByeBye(KrType, Uuid(krHost.Mac) + "::" + KrType);
    const auto removed = PushesUntil("device.removed", [](const auto& list) { return !list.empty(); });
    ASSERT_EQ(removed.size(), 1U);
    EXPECT_EQ(MacOf(removed[0]), krHost.Mac);
    EXPECT_EQ(Call("discover.devices").as_array().size(), 1U);

    service_->CloseStdin();
    EXPECT_EQ(service_->WaitForExitCode(), 0);
}

// Every neighbour is keyed by the MAC the ARP table gives for its address (the maker's devices by
// the MAC they report), named from its own description and its root page only.
TEST_F(SsdpProcessTest, NeighboursAreKeyedByTheirMacAndNamedOnlyFromTheirOwnAddress)
{
    const auto krHost = Host("192.0.2.11", "02:51:C0:00:02:0B");
    const auto tlHost = Host("192.0.2.12", "02:51:C0:00:02:0C");
    const auto rendererHost = Host("192.0.2.13", "02:5A:00:00:00:13");
    const auto pointerHost = Host("192.0.2.14", "02:5A:00:00:00:14");
    Device(krHost, "kr-726", {80});
    Device(tlHost, "tl-226", {5001});
    std::mutex mutex;
    std::vector<std::string> requested;
    Server(rendererHost, 80,
           [&](const sim::HttpRequest& request)
           {
               {
                   const std::lock_guard lock(mutex);
                   requested.push_back(request.Target);
               }
               sim::HttpReply reply;
               if (request.Target == "/desc.xml")
                   reply.Body = sim::UpnpDescriptionDocument(RendererType, "Living Room", "Acme Audio", "Player 5");
               else if (request.Target == "/")
                   reply.Body = "<html><title>Player web page</title></html>";
               else
                   reply.Status = 404;
               return reply;
           });
    Responder(krHost, {{KrType, Uuid(krHost.Mac) + "::" + KrType, "http://192.0.2.11/description.xml"}});
    Responder(tlHost, {{TlType, Uuid(tlHost.Mac) + "::" + TlType, "http://192.0.2.12:5001/description.xml"}});
    Responder(rendererHost, {{RendererType, "uuid:1111::" + RendererType, "http://192.0.2.13/desc.xml"}});
    Responder(pointerHost, {{"upnp:rootdevice", "uuid:2222::upnp:rootdevice", "http://192.0.2.13/other.xml"}});
    ASSERT_NO_FATAL_FAILURE(StartService());

    EXPECT_EQ(Call("discover.start").at("ok"), true);
    const auto ids = [](const std::vector<boost::json::value>& list)
    {
        std::set<std::string> seen;
        for (const auto& neighbour : list)
            seen.insert(std::string(neighbour.at("deviceId").as_string()));
        return seen;
    };
    const auto announced = PushesUntil("neighborhood.discovered", [&](const auto& list) { return ids(list).size() >= 4; });
    const std::set<std::string> expected{krHost.Mac, tlHost.Mac, rendererHost.Mac, pointerHost.Mac};
    EXPECT_EQ(ids(announced), expected);
    EXPECT_EQ(announced.size(), 4U) << "one push per neighbour";

    const boost::json::array listed = Call("neighborhood.devices").as_array();
    ASSERT_EQ(listed.size(), 4U);
    std::map<std::string, boost::json::object> byId;
    for (const auto& neighbour : listed)
        byId.emplace(std::string(neighbour.at("deviceId").as_string()), neighbour.as_object());
    const auto& renderer = byId.at(rendererHost.Mac);
    EXPECT_EQ(renderer.at("macAddress").as_string(), rendererHost.Mac);
    EXPECT_EQ(renderer.at("friendlyName"), "Living Room");
    EXPECT_EQ(renderer.at("manufacturer"), "Acme Audio");
    EXPECT_EQ(renderer.at("role"), SmartHomeRole);
    EXPECT_EQ(renderer.at("webUrl"), "http://192.0.2.13/");
    const auto& pointer = byId.at(pointerHost.Mac);
    EXPECT_TRUE(pointer.at("friendlyName").is_null());
    EXPECT_TRUE(pointer.at("webUrl").is_null());
    EXPECT_EQ(byId.at(krHost.Mac).at("isQuorvex"), true);
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(requested.begin(), requested.end(), "/other.xml"), 0) << "the pointer's location was fetched";
    }

    service_->CloseStdin();
    EXPECT_EQ(service_->WaitForExitCode(), 0);
}

} // namespace
