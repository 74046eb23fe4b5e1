// The SSDP adapter in this process, on the service's side of a network test bed, against
// simulated hosts on the devices' side: the datagrams it sends per interface entry, the maker
// devices it reads and reports, byebyes, other devices as neighbours, and the bounds on their
// handling. Multicast happens only inside the bed.
#include "discovery/adapters/SsdpDiscoveryAdapter.h"

#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "oui/MakerOui.h"
#include "netbed/NetBed.h"
#include "records/models/NeighborDevice.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/Logger.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "sim/SsdpResponder.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"

#include <atomic>
#include <memory>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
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

constexpr std::chrono::milliseconds SsdpDeadline = 10s;

const std::string KrType = std::string(ssdp::KrSearchTarget);
const std::string TlType = std::string(ssdp::TlSearchTarget);
const std::string RendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";

// A UUID that ends in the host's MAC, as the maker's devices send it, and the USN around it.
std::string MakerUuid(const std::string& mac)
{
    std::string digits;
    for (const char c : mac)
        if (c != ':')
            digits.push_back(c);
    return "uuid:2f402f80-da50-11e1-9b23-" + digits;
}

std::string MakerUsn(const std::string& mac, const std::string& type)
{
    return MakerUuid(mac) + "::" + type;
}

// Everything the adapter reported, with waits that end at a deadline.
class Reports
{
public:
    void Found(const DiscoveryEventArgs& report) { Add(found_, report); }
    void Removed(const DiscoveryEventArgs& report) { Add(removed_, report); }
    void Neighbor(const GenericDiscoveryEventArgs& report) { Add(neighbors_, report); }

    std::vector<DiscoveryEventArgs> FoundList() const { return Copy(found_); }
    std::vector<DiscoveryEventArgs> RemovedList() const { return Copy(removed_); }
    std::vector<GenericDiscoveryEventArgs> Neighbors() const { return Copy(neighbors_); }

    template <class Predicate> bool WaitFor(Predicate&& done, std::chrono::milliseconds deadline = SsdpDeadline)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return done(found_, removed_, neighbors_); });
    }

private:
    template <class T> void Add(std::vector<T>& list, const T& report)
    {
        {
            const std::lock_guard lock(mutex_);
            list.push_back(report);
        }
        changed_.notify_all();
    }
    template <class T> std::vector<T> Copy(const std::vector<T>& list) const
    {
        const std::lock_guard lock(mutex_);
        return list;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DiscoveryEventArgs> found_;
    std::vector<DiscoveryEventArgs> removed_;
    std::vector<GenericDiscoveryEventArgs> neighbors_;
};

// Polls the condition until it holds or the deadline passes; for state that raises no event.
template <class Condition> bool SsdpEventually(Condition&& holds, std::chrono::milliseconds deadline = SsdpDeadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!holds())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t CountAt(const std::vector<DiscoveryEventArgs>& list, const std::string& address)
{
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const DiscoveryEventArgs& r)
                                                  { return r.Device->IPAddress()->to_string() == address; }));
}

class SsdpAdapterBedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        // From here on a bed that cannot be made fails the test.
        bed_ = std::make_unique<test::NetBed>("ssdp");
        // The pool, the HTTP engine and the ARP table must all see the service's side.
        entered_ = bed_->EnterService();
        runtime_ = std::make_unique<runtime::IoRuntime>(2);
        runtime_->Start();
        simulator_ = std::make_unique<sim::DeviceSimulator>();
        network_ = std::make_shared<access::DefaultNetworkProvider>(std::make_shared<access::HttpClient>());
        xml_ = std::make_shared<access::XmlEndpointClient>(network_, loggers_, 1000ms);
        sink_ = std::make_shared<test::CapturingLogSink>(logging::LogLevel::Debug);
        loggers_.SetSink(sink_);
    }

    void TearDown() override
    {
        if (adapter_)
            Stop();
        subscriptions_.clear();
        responders_.clear();
        servers_.clear();
        simulator_.reset();
        adapter_.reset();
        xml_.reset();
        network_.reset();
        if (runtime_)
        {
            runtime_->Stop();
            runtime_->Join();
        }
        entered_.reset();
        bed_.reset();
    }

    test::NetBed::Host Host(const std::string& address)
    {
        const auto bytes = boost::asio::ip::make_address_v4(address).to_bytes();
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:51:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
        return bed_->AddHost(address, mac);
    }

    sim::SsdpResponder& Responder(const test::NetBed::Host& host, std::vector<sim::SsdpAnswer> answers)
    {
        sim::SsdpResponderOptions options{boost::asio::ip::make_address_v4(host.Address), host.Interface,
                                          std::move(answers)};
        responders_.push_back(bed_->InDevices(
            [&] { return std::make_unique<sim::SsdpResponder>(simulator_->Executor(), options); }));
        return *responders_.back();
    }

    sim::SimulatedDevice& Device(const test::NetBed::Host& host, const std::string& profile,
                                 std::vector<std::uint16_t> ports)
    {
        sim::DeviceOptions options(profile, std::move(ports));
        options.Address = boost::asio::ip::make_address_v4(host.Address);
        options.MacAddress = host.Mac;
        return *bed_->InDevices([&] { return &simulator_->Add(options); });
    }

    // An HTTP server on the devices' side; its requests are kept in `log`.
    void Server(const test::NetBed::Host& host, std::uint16_t port, sim::HttpServer::Handler handler)
    {
        servers_.push_back(bed_->InDevices(
            [&]
            {
                auto server = std::make_unique<sim::HttpServer>(simulator_->Executor(), std::move(handler));
                server->Listen(boost::asio::ip::make_address(host.Address), port);
                return server;
            }));
    }

    void Start(SsdpAdapterSettings settings, bool broad = true)
    {
        adapter_ = std::make_shared<SsdpDiscoveryAdapter>(network_, xml_, loggers_, broad, std::move(settings));
        subscriptions_.push_back(adapter_->DeviceDiscovered().Subscribe(
            [this](EventSender, const DiscoveryEventArgs& report) { reports_.Found(report); }));
        subscriptions_.push_back(adapter_->DeviceRemoved().Subscribe(
            [this](EventSender, const DiscoveryEventArgs& report) { reports_.Removed(report); }));
        subscriptions_.push_back(adapter_->GenericDeviceDiscovered().Subscribe(
            [this](EventSender, const GenericDiscoveryEventArgs& report) { reports_.Neighbor(report); }));
        test::RunWithDeadline(*runtime_, adapter_->StartAsync({}));
    }

    void Stop() { test::RunWithDeadline(*runtime_, adapter_->StopAsync()); }

    Texts Messages(logging::LogLevel level) const { return test::MessagesAt(sink_->Entries(), level); }

    std::size_t Count(std::string_view message) const
    {
        const Texts debug = Messages(logging::LogLevel::Debug);
        return static_cast<std::size_t>(std::count(debug.begin(), debug.end(), std::string(message)));
    }

    std::unique_ptr<test::NetBed> bed_;
    std::unique_ptr<test::NetBed::Entered> entered_;
    std::unique_ptr<runtime::IoRuntime> runtime_;
    std::unique_ptr<sim::DeviceSimulator> simulator_;
    std::shared_ptr<access::DefaultNetworkProvider> network_;
    std::shared_ptr<access::XmlEndpointClient> xml_;
    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> sink_;
    std::shared_ptr<SsdpDiscoveryAdapter> adapter_;
    std::vector<runtime::Subscription> subscriptions_;
    std::vector<std::unique_ptr<sim::SsdpResponder>> responders_;
    std::vector<std::unique_ptr<sim::HttpServer>> servers_;
    Reports reports_;
};

SsdpAdapterSettings LongWindow()
{
    SsdpAdapterSettings settings;
    settings.ListenWindow = 30s; // one cycle for the whole test
    return settings;
}

struct EntryCase
{
    std::string name;
    // Run on the service's side before the start.
    std::vector<std::vector<std::string>> setup;
    Texts expected;
};

class SsdpAdapterEntryTest : public SsdpAdapterBedTest, public ::testing::WithParamInterface<EntryCase>
{
};

const std::string Kr = KrType;
const std::string Tl = TlType;
const std::string All = "ssdp:all";

TEST_P(SsdpAdapterEntryTest, EachOperationalMulticastEntryGetsEveryDatagramTwiceInOrder)
{
    const auto host = Host("192.0.2.11");
    auto& responder = Responder(host, {});
    for (const auto& command : GetParam().setup)
        bed_->Run(bed_->ServiceNamespace(), command);
    Start(LongWindow());
    if (GetParam().expected.empty())
    {
        // Nothing to wait for: a search would arrive within milliseconds of the start.
        EXPECT_FALSE(responder.WaitForSearches(1, 1500ms));
        return;
    }
    ASSERT_TRUE(responder.WaitForSearches(GetParam().expected.size(), SsdpDeadline))
        << "searches heard: " << testing::PrintToString(responder.SearchTargets());
    // The cycle then listens for 30 s: no further search can come.
    EXPECT_EQ(responder.SearchTargets(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SsdpAdapterEntryTest,
    ::testing::Values(
        EntryCase{"one address gets KR KR TL TL ALL ALL", {}, {Kr, Kr, Tl, Tl, All, All}},
        EntryCase{"two addresses on one interface get each datagram four times",
                  {{"ip", "addr", "add", "192.0.2.2/24", "dev", "obs0"}},
                  {Kr, Kr, Kr, Kr, Tl, Tl, Tl, Tl, All, All, All, All}},
        EntryCase{"an interface without multicast gets none", {{"ip", "link", "set", "obs0", "multicast", "off"}}, {}}),
    test::NameMember());

TEST_F(SsdpAdapterBedTest, MakerDevicesAreReadAtTheirSenderWithTheFallbackPortAndOneReadPerCycle)
{
    const auto krHost = Host("192.0.2.11");
    const auto tlHost = Host("192.0.2.12");
    auto& kr = Device(krHost, "kr-726", {80});
    auto& tl = Device(tlHost, "tl-226", {5001});
    // The KR names the TL's host in its location: it is still read at its own address.
    Responder(krHost, {{KrType, MakerUsn(krHost.Mac, KrType), "http://192.0.2.12:80/description.xml"}});
    Responder(tlHost, {{TlType, MakerUsn(tlHost.Mac, TlType), "http://192.0.2.12/description.xml"}});
    Start(LongWindow(), /*broad=*/false);

    // Each answers both copies of its own search: two reports each, from one read.
    ASSERT_TRUE(reports_.WaitFor([&](auto& found, auto&, auto&)
                                 { return CountAt(found, "192.0.2.11") >= 2 && CountAt(found, "192.0.2.12") >= 2; }))
        << "reports: " << reports_.FoundList().size();
    for (const DiscoveryEventArgs& report : reports_.FoundList())
    {
        const records::QuorvexDeviceSnapshot device = report.Device->Snapshot();
        const bool isKr = device.IPAddress->to_string() == "192.0.2.11";
        EXPECT_EQ(report.AdapterName, "SSDP");
        EXPECT_EQ(device.MacAddress, isKr ? krHost.Mac : tlHost.Mac);
        EXPECT_EQ(device.ConfigPort, isKr ? 80 : 5001);
        EXPECT_EQ(device.WebPort, 80);
        EXPECT_EQ(device.Family, isKr ? records::DeviceFamily::KR : records::DeviceFamily::TL);
        EXPECT_EQ(device.DeviceState, records::DeviceState::Online);
        EXPECT_EQ(device.UniqueServiceName, MakerUuid(isKr ? krHost.Mac : tlHost.Mac));
        EXPECT_EQ(device.LineInfo != nullptr, isKr);
    }
    std::vector<std::string> krPages;
    for (const auto& request : kr.Requests().All())
        krPages.push_back(std::to_string(request.LocalPort) + " " + request.Target);
    EXPECT_THAT(krPages, ElementsAre("80 /description.xml", "80 /lineinfo.xml"));
    std::vector<std::string> tlPages;
    for (const auto& request : tl.Requests().All())
        tlPages.push_back(std::to_string(request.LocalPort) + " " + request.Target);
    EXPECT_THAT(tlPages, ElementsAre("5001 /description.xml"));
    EXPECT_THAT(reports_.Neighbors(), IsEmpty());
}

TEST_F(SsdpAdapterBedTest, MakerDevicesWhosePagesNeverAnswerHoldUpNoOtherMakerDevice)
{
    // Reads wait far longer than the test does: a silent device read on the receive loop would
    // keep every reply behind it from being read.
    xml_ = std::make_shared<access::XmlEndpointClient>(network_, loggers_, 60s);
    for (int i = 0; i < 10; ++i)
    {
        const auto host = Host("192.0.2." + std::to_string(40 + i));
        Server(host, 80,
               [](const sim::HttpRequest&)
               {
                   sim::HttpReply reply;
                   reply.DelayBeforeHeaders = 60s;
                   return reply;
               });
        Responder(host, {{KrType, MakerUsn(host.Mac, KrType), "http://" + host.Address + "/description.xml"}});
    }
    std::vector<std::string> answering;
    for (int i = 0; i < 5; ++i)
    {
        const auto host = Host("192.0.2." + std::to_string(60 + i));
        Device(host, "kr-726", {80});
        Responder(host, {{KrType, MakerUsn(host.Mac, KrType), "http://" + host.Address + "/description.xml"}});
        answering.push_back(host.Address);
    }
    Start(LongWindow(), /*broad=*/false);

    EXPECT_TRUE(reports_.WaitFor(
        [&](auto& found, auto&, auto&)
        {
            return std::all_of(answering.begin(), answering.end(),
                               [&](const std::string& address) { return CountAt(found, address) >= 1; });
        }))
        << reports_.FoundList().size() << " reports; each answering device should have one at least";
    for (const DiscoveryEventArgs& report : reports_.FoundList())
        EXPECT_THAT(answering, testing::Contains(report.Device->IPAddress()->to_string()));
}

TEST_F(SsdpAdapterBedTest, AByeByeOnTheSsdpPortReportsTheLeavingDeviceWithTheMacFromItsUsn)
{
    const auto host = Host("192.0.2.11");
    auto& responder = Responder(host, {});
    Start(LongWindow());
    ASSERT_TRUE(responder.WaitForSearches(1, SsdpDeadline));

    responder.SendByeBye("upnp:rootdevice", "uuid:2f402f80-da50-11e1-9b23-0a1b2c3d4e5f::upnp:rootdevice");
    responder.SendByeBye("upnp:rootdevice", "uuid:0a1b2c");
    ASSERT_TRUE(reports_.WaitFor([](auto&, auto& removed, auto&) { return removed.size() >= 2; }));
    const auto removed = reports_.RemovedList();
    const records::QuorvexDeviceSnapshot first = removed[0].Device->Snapshot();
    EXPECT_EQ(first.MacAddress, "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(first.IPAddress->to_string(), "192.0.2.11");
    EXPECT_EQ(first.ConfigPort, 9000);
    EXPECT_EQ(first.WebPort, 80);
    EXPECT_EQ(first.UniqueServiceName, "uuid:2f402f80-da50-11e1-9b23-0a1b2c3d4e5f");
    EXPECT_EQ(removed[1].Device->MacAddress(), std::nullopt);
}

TEST_F(SsdpAdapterBedTest, AnotherMakersRendererIsAClassifiedNeighbourAndAForeignLocationIsNeverFetched)
{
    const auto renderer = Host("192.0.2.13");
    const auto pointer = Host("192.0.2.14");
    std::mutex mutex;
    std::vector<std::string> requested;
    Server(renderer, 8080,
           [&](const sim::HttpRequest& request)
           {
               {
                   const std::lock_guard lock(mutex);
                   requested.push_back(request.Target);
               }
               sim::HttpReply reply;
               reply.Headers.push_back({"Content-Type", "text/xml"});
               reply.Body = sim::UpnpDescriptionDocument(RendererType, "Living Room", "Acme Audio", "Player 5");
               return reply;
           });
    Responder(renderer, {{RendererType, "uuid:1111::" + RendererType, "http://192.0.2.13:8080/desc.xml", 1}});
    Responder(pointer, {{"upnp:rootdevice", "uuid:2222::upnp:rootdevice", "http://192.0.2.13:8080/other.xml", 1}});
    Start(LongWindow());

    ASSERT_TRUE(reports_.WaitFor([](auto&, auto&, auto& neighbors) { return neighbors.size() >= 2; }));
    std::map<std::string, records::NeighborDeviceSnapshot> byId;
    for (const auto& report : reports_.Neighbors())
        byId.emplace(report.Device->DeviceId(), report.Device->Snapshot());
    ASSERT_EQ(byId.size(), 2U);
    const auto& named = byId.at("ip:192.0.2.13");
    EXPECT_EQ(named.IpAddress, "192.0.2.13");
    EXPECT_EQ(named.FriendlyName, "Living Room");
    EXPECT_EQ(named.Manufacturer, "Acme Audio");
    EXPECT_EQ(named.Model, "Player 5");
    EXPECT_EQ(named.Role, records::DeviceRole::SmartHome);
    EXPECT_EQ(named.MacAddress, std::nullopt);
    EXPECT_THAT(named.ServicesList, ElementsAre(RendererType));
    ASSERT_EQ(named.DiscoverySourcesList.size(), 1U);
    EXPECT_EQ(named.DiscoverySourcesList[0].ProtocolName, "SSDP");
    const auto& metadata = *named.DiscoverySourcesList[0].Metadata;
    EXPECT_EQ(*metadata.Find("ST"), RendererType);
    EXPECT_EQ(*metadata.Find("USN"), "uuid:1111");
    EXPECT_EQ(*metadata.Find("Location"), "http://192.0.2.13:8080/desc.xml");

    const auto& unnamed = byId.at("ip:192.0.2.14");
    EXPECT_EQ(unnamed.FriendlyName, std::nullopt);
    EXPECT_EQ(unnamed.Manufacturer, std::nullopt);
    EXPECT_EQ(unnamed.Role, records::DeviceRole::Unknown);
    const std::lock_guard lock(mutex);
    EXPECT_THAT(requested, ElementsAre("/desc.xml"));
}

// The seen-address lifetime against a clock the test moves.
TEST_F(SsdpAdapterBedTest, RepliesFromAMakersAddressAreDroppedFor60SecondsAndHandledAfter)
{
    const auto host = Host("192.0.2.11");
    Device(host, "kr-726", {80});
    // The maker answers once; the same host also answers the broad search as a plain root device.
    Responder(host, {{KrType, MakerUsn(host.Mac, KrType), "http://192.0.2.11/description.xml", 1},
                     {"upnp:rootdevice", "uuid:other::upnp:rootdevice", "", -1}});
    // The adapter outlives this body (the fixture stops it), so its clock owns what it reads.
    const auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    std::atomic<std::int64_t>& offsetSeconds = *offset;
    const DateTimeOffset origin = DateTimeOffset::UtcNow();
    SsdpAdapterSettings settings;
    settings.ListenWindow = 300ms;
    settings.Clock = [offset, origin]
    { return DateTimeOffset(origin.ToTimePoint() + std::chrono::seconds(offset->load())); };
    Start(settings);

    const std::string dropped = "Dropping generic SSDP from 192.0.2.11 \u2014 already seen as Quorvex";
    // The host's replies are dropped while its maker reply is read, and for 60 s from the read.
    ASSERT_TRUE(reports_.WaitFor([](auto& found, auto&, auto&) { return !found.empty(); }))
        << "the maker device was not reported";
    ASSERT_TRUE(SsdpEventually([&] { return Count(dropped) >= 2; })) << "replies right after the maker's are dropped";
    offsetSeconds = 59;
    const std::size_t before = Count(dropped);
    ASSERT_TRUE(SsdpEventually([&] { return Count(dropped) >= before + 2; })) << "replies at 59 s are still dropped";
    // The maker device itself is reported as a neighbour too, under its MAC; nothing else yet.
    const auto others = [&]
    {
        std::vector<std::string> ids;
        for (const auto& report : reports_.Neighbors())
            if (!report.Device->IsQuorvex())
                ids.push_back(report.Device->DeviceId());
        return ids;
    };
    EXPECT_THAT(others(), IsEmpty());

    offsetSeconds = 61;
    ASSERT_TRUE(SsdpEventually([&] { return !others().empty(); })) << "a reply at 61 s is handled";
    EXPECT_EQ(others()[0], "ip:192.0.2.11");
}

// Twenty-five replies at once from a host whose description never comes: five reads (the
// permits), fifteen that give up waiting for one, and five beyond the twenty in flight that are
// reported at once without a read.
TEST_F(SsdpAdapterBedTest, RepliesBeyondTwentyInFlightAreReportedAtOnceAndOnlyFivePermitsRead)
{
    const auto host = Host("192.0.2.15");
    std::atomic<int> requests{0};
    Server(host, 80,
           [&](const sim::HttpRequest&)
           {
               ++requests;
               sim::HttpReply reply;
               reply.DelayBeforeHeaders = 6s;
               return reply;
           });
    std::vector<sim::SsdpAnswer> answers;
    for (int i = 0; i < 25; ++i)
        answers.push_back({"upnp:rootdevice", "uuid:host-" + std::to_string(i), "http://192.0.2.15/d.xml", 1});
    Responder(host, answers);
    SsdpAdapterSettings settings = LongWindow();
    settings.PermitWait = 2s;
    settings.DescriptionTimeout = 4s;
    Start(settings);

    ASSERT_TRUE(reports_.WaitFor([](auto&, auto&, auto& neighbors) { return neighbors.size() >= 5; }, 1500ms))
        << "the five beyond the limit are reported before any permit wait ends";
    EXPECT_EQ(reports_.Neighbors().size(), 5U);
    ASSERT_TRUE(reports_.WaitFor([](auto&, auto&, auto& neighbors) { return neighbors.size() >= 25; }));
    EXPECT_EQ(requests.load(), 5);
    for (const auto& report : reports_.Neighbors())
        EXPECT_EQ(report.Device->FriendlyName(), std::nullopt);
}

TEST_F(SsdpAdapterBedTest, ATakenSsdpPortIsOneWarningAndTheSearchesGoOn)
{
    const auto host = Host("192.0.2.11");
    auto& responder = Responder(host, {});
    // A socket on the SSDP port that does not share it.
    auto holder = bed_->InService(
        [&]
        {
            auto socket = std::make_unique<boost::asio::ip::udp::socket>(runtime_->Executor());
            socket->open(boost::asio::ip::udp::v4());
            socket->bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 1900));
            return socket;
        });
    Start(LongWindow());
    EXPECT_TRUE(responder.WaitForSearches(6, SsdpDeadline));
    EXPECT_THAT(Messages(logging::LogLevel::Warning),
                ElementsAre("SSDP port 1900 is not available; devices leaving will not be heard"));
    Stop();
    holder->close();
}

TEST_F(SsdpAdapterBedTest, StopEndsTheListeningCycleAtOnceAndALaterStartSearchesAgain)
{
    const auto host = Host("192.0.2.11");
    auto& responder = Responder(host, {});
    Start(LongWindow());
    ASSERT_TRUE(responder.WaitForSearches(6, SsdpDeadline));
    // A second start while running keeps the one run and its socket.
    const std::uint16_t port = adapter_->SearchPort();
    test::RunWithDeadline(*runtime_, adapter_->StartAsync({}));
    EXPECT_EQ(adapter_->SearchPort(), port);
    const auto before = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the stop waited out the window";
    EXPECT_THAT(Messages(logging::LogLevel::Information), testing::Contains("SSDP discovery adapter stopped"));

    responder.ClearSearches();
    test::RunWithDeadline(*runtime_, adapter_->StartAsync({}));
    EXPECT_TRUE(responder.WaitForSearches(6, SsdpDeadline));
}

} // namespace
} // namespace orvik::discovery
