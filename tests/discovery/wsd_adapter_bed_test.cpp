// The WS-Discovery adapter in this process, on the service's side of a network test bed, against
// simulated cameras on the devices' side: the probes it sends per interface entry, the neighbours
// their answers become, and its start and stop. Multicast happens only inside the bed.
#include "discovery/adapters/WsDiscoveryAdapter.h"

#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "discovery/wsd/WsDiscoveryMessage.h"
#include "netbed/NetBed.h"
#include "records/models/NeighborDevice.h"
#include "service/logging/Logger.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "sim/ChildProcess.h"
#include "sim/WsdResponder.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "support/TestNames.h"

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::chrono::milliseconds WsdDeadline = 10s;

const std::string D2005(wsd::DiscoveryNamespace2005);
const std::string A2004(wsd::AddressingNamespace2004);

// A ProbeMatches datagram holding the given matches.
std::string Answer(const std::vector<std::string>& matches)
{
    std::string body;
    for (const std::string& match : matches)
        body += "<d:ProbeMatch>" + match + "</d:ProbeMatch>";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:d=\"" + D2005 + "\" xmlns:a=\"" + A2004 + "\"><s:Header><a:Action>" + D2005 +
           "/ProbeMatches</a:Action></s:Header><s:Body><d:ProbeMatches>" + body +
           "</d:ProbeMatches></s:Body></s:Envelope>";
}

class Neighbors
{
public:
    void Add(const GenericDiscoveryEventArgs& report)
    {
        {
            const std::lock_guard lock(mutex_);
            reports_.push_back(report);
        }
        changed_.notify_all();
    }
    std::vector<GenericDiscoveryEventArgs> List() const
    {
        const std::lock_guard lock(mutex_);
        return reports_;
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds deadline = WsdDeadline)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return reports_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<GenericDiscoveryEventArgs> reports_;
};

class WsdAdapterBedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        bed_ = std::make_unique<test::NetBed>("wsd");
        entered_ = bed_->EnterService();
        runtime_ = std::make_unique<runtime::IoRuntime>(2);
        runtime_->Start();
        simulator_ = std::make_unique<sim::DeviceSimulator>();
        network_ = std::make_shared<access::DefaultNetworkProvider>(std::make_shared<access::HttpClient>());
        sink_ = std::make_shared<test::CapturingLogSink>(logging::LogLevel::Debug);
        loggers_.SetSink(sink_);
    }

    void TearDown() override
    {
        if (adapter_)
            Stop();
        subscriptions_.clear();
        responders_.clear();
        simulator_.reset();
        adapter_.reset();
        network_.reset();
        if (runtime_)
        {
            runtime_->Stop();
            runtime_->Join();
        }
        entered_.reset();
        bed_.reset();
    }

    sim::WsdResponder& Camera(const std::string& address, std::vector<std::string> answers)
    {
        const auto bytes = boost::asio::ip::make_address_v4(address).to_bytes();
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:57:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
        const auto host = bed_->AddHost(address, mac);
        sim::WsdResponderOptions options{boost::asio::ip::make_address_v4(host.Address), host.Interface,
                                         std::move(answers)};
        responders_.push_back(bed_->InDevices(
            [&] { return std::make_unique<sim::WsdResponder>(simulator_->Executor(), options); }));
        return *responders_.back();
    }

    void Start(std::chrono::milliseconds window = 30s, bool enabled = true)
    {
        WsDiscoveryAdapterSettings settings;
        settings.ListenWindow = window;
        adapter_ = std::make_shared<WsDiscoveryAdapter>(network_, loggers_, enabled, settings);
        subscriptions_.push_back(adapter_->GenericDeviceDiscovered().Subscribe(
            [this](EventSender, const GenericDiscoveryEventArgs& report) { neighbors_.Add(report); }));
        test::RunWithDeadline(*runtime_, adapter_->StartAsync({}));
    }

    void Stop() { test::RunWithDeadline(*runtime_, adapter_->StopAsync()); }

    Texts Messages(logging::LogLevel level) const { return test::MessagesAt(sink_->Entries(), level); }

    std::size_t CountInformation(const std::string& message) const
    {
        const Texts lines = Messages(logging::LogLevel::Information);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
    }

    std::unique_ptr<test::NetBed> bed_;
    std::unique_ptr<test::NetBed::Entered> entered_;
    std::unique_ptr<runtime::IoRuntime> runtime_;
    std::unique_ptr<sim::DeviceSimulator> simulator_;
    std::shared_ptr<access::DefaultNetworkProvider> network_;
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> sink_;
    std::shared_ptr<WsDiscoveryAdapter> adapter_;
    std::vector<runtime::Subscription> subscriptions_;
    std::vector<std::unique_ptr<sim::WsdResponder>> responders_;
    Neighbors neighbors_;
};

// ---- what answers become ---------------------------------------------------------------------

struct AnswerCase
{
    std::string name;
    std::vector<std::string> matches;
    // One line per neighbour: "name | manufacturer | model | [service]... | metadata keys".
    Texts expected;
};

class WsdAdapterAnswerTest : public WsdAdapterBedTest, public ::testing::WithParamInterface<AnswerCase>
{
};

std::string Describe(const records::NeighborDeviceSnapshot& neighbor)
{
    std::string line = neighbor.FriendlyName.value_or("-") + " | " + neighbor.Manufacturer.value_or("-") + " | " +
                       neighbor.Model.value_or("-") + " |";
    for (const std::string& service : neighbor.ServicesList)
        line += " [" + service + "]";
    line += " |";
    for (const auto& [key, value] : *neighbor.DiscoverySourcesList.at(0).Metadata)
        line += " " + key;
    return line;
}

TEST_P(WsdAdapterAnswerTest, EachMatchIsOneNeighbourAtTheSenderWithOneTimestampPerDatagram)
{
    Camera("192.0.2.11", {Answer(GetParam().matches)});
    Start();
    ASSERT_TRUE(neighbors_.WaitFor(GetParam().expected.size())) << "reports: " << neighbors_.List().size();
    const auto reports = neighbors_.List();
    Texts described;
    for (const auto& report : reports)
    {
        const auto neighbor = report.Device->Snapshot();
        EXPECT_EQ(report.AdapterName, "WS-Discovery");
        EXPECT_EQ(neighbor.DeviceId, "ip:192.0.2.11");
        EXPECT_EQ(neighbor.IpAddress, "192.0.2.11");
        EXPECT_EQ(report.Timestamp, reports[0].Timestamp);
        EXPECT_EQ(neighbor.LastSeen, report.Timestamp);
        described.push_back(Describe(neighbor));
    }
    EXPECT_EQ(described, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsdAdapterAnswerTest,
    ::testing::Values(
        AnswerCase{"three matches give three events with one id",
                   {"<d:Types>dn:NetworkVideoTransmitter</d:Types>", "<d:Types>wsdp:Device</d:Types>", ""},
                   {"- | - | - | | Types", "- | - | - | | Types", "- | - | - | |"}},
        AnswerCase{"addresses split at spaces only and a repeat differing in case counts once",
                   {"<d:XAddrs>http://198.51.100.9/a  http://198.51.100.9/b\thttp://x/c HTTP://198.51.100.9/A</d:XAddrs>"},
                   {"- | - | - | [http://198.51.100.9/a] [http://198.51.100.9/b\thttp://x/c] |"}},
        AnswerCase{"markers in any case, a manufacturer scope ending in a slash skipped, percent twenty decoded and "
                   "plus kept",
                   {"<d:Scopes>onvif://x/NAME/Front%20Door+1 onvif://x/Manufacturer/ onvif://x/manufacturer/Acme "
                    "onvif://x/HardWare/IPC%2D7</d:Scopes>"},
                   {"Front Door+1 | Acme | IPC-7 | | Scopes"}},
        AnswerCase{"no scopes and no types give no names and no types",
                   {"<a:EndpointReference><a:Address>urn:uuid:1</a:Address></a:EndpointReference>"},
                   {"- | - | - | | EndpointAddress"}}),
    test::NameMember());

// ---- probes per interface entry --------------------------------------------------------------

struct WsdEntryCase
{
    std::string name;
    std::vector<std::vector<std::string>> setup;
    std::size_t probes;
};

class WsdAdapterEntryTest : public WsdAdapterBedTest, public ::testing::WithParamInterface<WsdEntryCase>
{
};

TEST_P(WsdAdapterEntryTest, EachOperationalMulticastEntryGetsTheCyclesOneProbe)
{
    auto& camera = Camera("192.0.2.11", {});
    for (const auto& command : GetParam().setup)
        bed_->Run(bed_->ServiceNamespace(), command);
    Start();
    ASSERT_TRUE(camera.WaitForProbes(GetParam().probes, WsdDeadline)) << "probes heard: " << camera.Probes().size();
    // The cycle then listens for 30 s: no further probe can come.
    const auto probes = camera.Probes();
    ASSERT_EQ(probes.size(), GetParam().probes);
    for (const auto& probe : probes)
    {
        EXPECT_EQ(probe.Text.size(), wsd::WsDiscoveryMessage::ProbeSize);
        EXPECT_EQ(probe.Text, probes[0].Text) << "one message id per cycle";
        EXPECT_EQ(probe.Sender.address().to_string(), "192.0.2.1");
        EXPECT_EQ(probe.Sender.port(), wsd::MulticastPort);
        EXPECT_EQ(probe.TimeToLive, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, WsdAdapterEntryTest,
                         ::testing::Values(WsdEntryCase{"one address gets one probe", {}, 1},
                                           WsdEntryCase{"two addresses on one interface get the probe twice",
                                                     {{"ip", "addr", "add", "192.0.2.2/24", "dev", "obs0"}},
                                                     2}),
                         test::NameMember());

TEST_F(WsdAdapterBedTest, EveryWindowSendsAProbeWithANewMessageId)
{
    auto& camera = Camera("192.0.2.11", {});
    Start(200ms);
    ASSERT_TRUE(camera.WaitForProbes(3, WsdDeadline));
    std::set<std::string> ids;
    for (const auto& probe : camera.Probes())
        ids.insert(sim::ProbeMessageId(probe.Text));
    EXPECT_EQ(ids.size(), camera.Probes().size());
}

// ---- start and stop --------------------------------------------------------------------------

TEST_F(WsdAdapterBedTest, WithTheSwitchOffAStartSendsNothingAndTheStopStillLogs)
{
    auto& camera = Camera("192.0.2.11", {Answer({""})});
    Start(30s, /*enabled=*/false);
    EXPECT_FALSE(adapter_->IsRunning());
    // Nothing to wait for: a probe would arrive within milliseconds of the start.
    EXPECT_FALSE(camera.WaitForProbes(1, 1500ms));
    Stop();
    EXPECT_THAT(Messages(logging::LogLevel::Information),
                ElementsAre("WS-Discovery disabled", "WS-Discovery adapter stopped"));
}

TEST_F(WsdAdapterBedTest, APortHeldWithoutSharingIsOneWarningAndNoProbeUntilTheNextStart)
{
    auto& camera = Camera("192.0.2.11", {});
    auto holder = bed_->InService(
        [&]
        {
            auto socket = std::make_unique<boost::asio::ip::udp::socket>(runtime_->Executor());
            socket->open(boost::asio::ip::udp::v4());
            socket->bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), wsd::MulticastPort));
            return socket;
        });
    Start();
    EXPECT_FALSE(adapter_->IsRunning());
    EXPECT_THAT(Messages(logging::LogLevel::Warning),
                ElementsAre("Failed to bind WS-Discovery socket on port 3702 \u2014 WS-Discovery disabled"));
    EXPECT_FALSE(camera.WaitForProbes(1, 1500ms));
    Stop();

    holder->close();
    test::RunWithDeadline(*runtime_, adapter_->StartAsync({}));
    EXPECT_TRUE(camera.WaitForProbes(1, WsdDeadline)) << "a later start binds";
}

TEST_F(WsdAdapterBedTest, NoInterfaceThatCanJoinTheGroupLeavesTheAdapterIdle)
{
    auto& camera = Camera("192.0.2.11", {});
    bed_->Run(bed_->ServiceNamespace(), {"ip", "link", "set", "obs0", "multicast", "off"});
    Start();
    EXPECT_FALSE(adapter_->IsRunning());
    EXPECT_EQ(Messages(logging::LogLevel::Warning).size(), 1U);
    EXPECT_FALSE(camera.WaitForProbes(1, 1500ms));
}

TEST_F(WsdAdapterBedTest, StopWhileReceivingEndsTheWindowAtOnceAndASecondStopOnlyLogs)
{
    auto& camera = Camera("192.0.2.11", {});
    Start();
    ASSERT_TRUE(camera.WaitForProbes(1, WsdDeadline));
    // A second start while running keeps the one run.
    test::RunWithDeadline(*runtime_, adapter_->StartAsync({}));
    EXPECT_EQ(CountInformation("WS-Discovery adapter started on port 3702"), 1U);

    const auto before = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the stop waited out the window";
    EXPECT_FALSE(adapter_->IsRunning());
    // The socket is closed: an answer now reaches nobody.
    camera.SendTo(Answer({""}), boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.1"),
                                                                wsd::MulticastPort));
    Stop();
    EXPECT_EQ(CountInformation("WS-Discovery adapter stopped"), 2U);
    EXPECT_THAT(neighbors_.List(), IsEmpty());
    adapter_.reset();
}

// A real peer, Debian's wsdd, answering on a bed host of the capture script's own: its answer
// today reads as the fixture's does.
TEST(WsddPeerTest, ItsAnswerIsOneEndpointWithTheDeviceType)
{
    if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
        GTEST_SKIP() << reason;
    const test::TempDir dir;
    const std::string answer = (dir.Path() / "answer.xml").string();
    const sim::ProcessOutput run =
        sim::RunProcess({ORVIK_SOURCE_DIR "/tests/discovery/fixtures/capture-wsdd.sh", answer}, 60s);
    ASSERT_TRUE(run.Finished) << "the capture script did not end within 60 s";
    ASSERT_EQ(run.ExitCode, 0) << run.Stdout << run.Stderr;
    std::ifstream in(answer, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto neighbors =
        WsDiscoveryAdapter::ProcessResponse(text, boost::asio::ip::make_address("192.0.2.11"), DateTimeOffset::UtcNow());
    ASSERT_EQ(neighbors.size(), 1U) << text;
    const auto sources = neighbors[0]->GetDiscoverySources();
    ASSERT_EQ(sources.size(), 1U);
    const auto* types = sources[0].Metadata->Find("Types");
    ASSERT_TRUE(types && *types) << text;
    EXPECT_NE((*types)->find("wsdp:Device"), std::string::npos);
    EXPECT_EQ(neighbors[0]->Role(), records::DeviceRole::Endpoint);
}

} // namespace
} // namespace orvik::discovery
