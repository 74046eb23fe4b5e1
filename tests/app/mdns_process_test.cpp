// mDNS discovery through the built service on the service's side of a network test bed, with a
// real mDNS responder and a simulated KR module on the devices' side: the queries on the wire,
// the neighbours named from TXT records, the KR promoted to a maker device once, and an answer
// naming loopback that gives nothing.
#include "netbed/NetBed.h"
#include "sim/DeviceSimulator.h"
#include "support/DnsPacket.h"
#include "support/MdnsPeer.h"
#include "support/MdnsResponder.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/WebSocketTestClient.h"

#include <chrono>
#include <functional>
#include <map>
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

namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::DnsPacket;
using orvik::test::NetBed;

constexpr auto MdnsDeadline = 30s;
constexpr std::int64_t IndustrialRole = 1;
constexpr std::int64_t EndpointRole = 4;

// The ten queries of a cycle, as the service must send them.
std::vector<std::string> ExpectedQueries()
{
    std::vector<std::string> queries;
    for (const char* name : {"_services._dns-sd._udp.local", "_http._tcp.local", "_ipp._tcp.local",
                             "_printer._tcp.local", "_googlecast._tcp.local", "_matter._tcp.local",
                             "_airplay._tcp.local", "_ssh._tcp.local", "_smb._tcp.local", "_raop._tcp.local"})
    {
        DnsPacket query;
        query.Header(0, 0, 1, 0, 0, 0).Name(name).U16(12).U16(1);
        queries.push_back(orvik::test::Hex(query.Data()));
    }
    return queries;
}

class MdnsProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        if (const std::string reason = orvik::test::MdnsResponder::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        bed_ = std::make_unique<NetBed>("mdnsp");
        entered_ = bed_->EnterService();
        simulator_ = std::make_unique<sim::DeviceSimulator>();
    }

    void TearDown() override
    {
        peer_.reset();
        responder_.reset();
        client_.reset();
        service_.reset();
        simulator_.reset();
        entered_.reset();
        bed_.reset();
    }

    void StartService()
    {
        service_.emplace(std::vector<std::string>{});
        const std::optional<int> port = service_->ReadPortNotice();
        ASSERT_TRUE(port) << "no port notice";
        ASSERT_TRUE(service_->Write(R"({"jsonrpc":"2.0","id":"ready","method":"system.ping"})" "\n"));
        ASSERT_EQ(service_->ReadStdoutLine(), R"({"jsonrpc":"2.0","id":"ready","result":{"pong":true}})");
        client_.emplace();
        ASSERT_EQ(client_->Connect(static_cast<std::uint16_t>(*port)), 101);
    }

    boost::json::value Call(const std::string& method)
    {
        const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}\n";
        if (!service_->Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_->ReadStdoutLine(MdnsDeadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        return boost::json::parse(*response).at("result");
    }

    // Reads pushes until the condition on those of that type holds or the deadline passes.
    std::vector<boost::json::value> PushesUntil(const std::string& type,
                                                const std::function<bool(const std::vector<boost::json::value>&)>& done)
    {
        const auto end = std::chrono::steady_clock::now() + MdnsDeadline;
        while (!done(pushes_[type]))
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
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
    std::optional<orvik::test::MdnsResponder> responder_;
    std::optional<orvik::test::MdnsPeer> peer_;
    std::optional<orvik::test::ServiceProcess> service_;
    std::optional<orvik::test::WebSocketTestClient> client_;
    std::map<std::string, std::vector<boost::json::value>> pushes_;
};

TEST_F(MdnsProcessTest, AnnouncedServicesBecomeNamedNeighboursAndTheKrModuleIsPromotedOnce)
{
    const auto krHost = bed_->AddHost("192.0.2.11", "02:51:C0:00:02:0B");
    const auto printerHost = bed_->AddHost("192.0.2.12", "02:5A:00:00:00:12");
    const auto listenerHost = bed_->AddHost("192.0.2.13", "02:5A:00:00:00:13");
    sim::DeviceOptions kr("kr-726", {80});
    kr.Address = boost::asio::ip::make_address_v4(krHost.Address);
    kr.MacAddress = krHost.Mac;
    bed_->InDevices([&] { return &simulator_->Add(kr); });
    responder_.emplace(*bed_, krHost, std::vector<std::string>{"192.0.2.12 prn1.local"},
                       std::vector<orvik::test::MdnsServiceFile>{
                           {"Office Printer", "_ipp._tcp", 631, "prn1.local", {"mfg=VendorA", "md=M100"}},
                           {"KR-726 Line 4", "_http._tcp", 80, "", {"manufacturer=Quorvex", "model=KR-726"}}});
    peer_.emplace(*bed_, listenerHost);
    ASSERT_NO_FATAL_FAILURE(StartService());

    EXPECT_EQ(Call("discover.start").at("ok"), true);

    // Names a loopback address for a service of its own: heard, and ignored.
    DnsPacket loopback;
    loopback.Response(3, 1)
        .Ptr("_http._tcp.local", "Trap._http._tcp.local")
        .Srv("Trap._http._tcp.local", 80, "trap.local")
        .Txt("Trap._http._tcp.local", {"manufacturer=Quorvex", "model=KR-726"})
        .A("trap.local", {127, 0, 0, 1});
    peer_->Answer(loopback);

    const auto ips = [](const std::vector<boost::json::value>& list)
    {
        std::map<std::string, boost::json::value> seen;
        for (const auto& neighbour : list)
            if (neighbour.at("ipAddress").is_string())
                seen[std::string(neighbour.at("ipAddress").as_string())] = neighbour;
        return seen;
    };
    const auto announced = PushesUntil("neighborhood.discovered",
                                       [&](const auto& list) { return ips(list).size() >= 2; });
    ASSERT_EQ(ips(announced).size(), 2U);
    const auto found = PushesUntil("device.discovered", [](const auto& list) { return !list.empty(); });
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].at("ipAddress").as_string(), "192.0.2.11");
    EXPECT_EQ(found[0].at("macAddress").as_string(), krHost.Mac);

    // Two cycles of queries on the wire, about 10 s apart, byte for byte.
    ASSERT_TRUE(peer_->WaitForDatagrams(20, MdnsDeadline)) << "datagrams heard: " << peer_->Datagrams().size();
    const std::vector<orvik::test::Heard> heard = peer_->Datagrams();
    const std::vector<std::string> expected = ExpectedQueries();
    std::vector<orvik::test::Heard> queries;
    for (const auto& datagram : heard)
        if (datagram.Sender == NetBed::ServiceAddress)
            queries.push_back(datagram);
    ASSERT_GE(queries.size(), 20U);
    for (std::size_t i = 0; i < 20; ++i)
    {
        SCOPED_TRACE("query " + std::to_string(i));
        EXPECT_EQ(orvik::test::Hex(queries[i].Bytes), expected[i % 10]);
        EXPECT_EQ(queries[i].SenderPort, 5353);
        EXPECT_EQ(queries[i].Ttl, 1);
    }
    const auto cycle = queries[10].At - queries[0].At;
    EXPECT_GE(cycle, 9500ms);
    EXPECT_LE(cycle, 12s);
    // The second cycle's answers promote nothing again.
    for (const std::string& message : client_->ReadFor(2s))
    {
        boost::json::value push = boost::json::parse(message);
        pushes_[std::string(push.at("type").as_string())].push_back(push.at("payload"));
    }
    EXPECT_EQ(pushes_["device.discovered"].size(), 1U);

    const boost::json::array devices = Call("neighborhood.devices").as_array();
    const auto listed = ips(std::vector<boost::json::value>(devices.begin(), devices.end()));
    ASSERT_EQ(listed.count("192.0.2.12"), 1U);
    const auto& printer = listed.at("192.0.2.12");
    EXPECT_EQ(printer.at("friendlyName"), "Office Printer");
    EXPECT_EQ(printer.at("manufacturer"), "VendorA");
    EXPECT_EQ(printer.at("model"), "M100");
    EXPECT_EQ(printer.at("role"), EndpointRole);
    ASSERT_EQ(listed.count("192.0.2.11"), 1U);
    const auto& module = listed.at("192.0.2.11");
    EXPECT_EQ(module.at("isQuorvex"), true);
    EXPECT_EQ(module.at("role"), IndustrialRole);
    EXPECT_EQ(listed.count("127.0.0.1"), 0U);
    EXPECT_EQ(listed.size(), 2U);

    service_->CloseStdin();
    EXPECT_EQ(service_->WaitForExitCode(), 0);
}

} // namespace
