// The mDNS adapter without sockets: how one datagram's records tie up into services, which
// senders and addresses count, the pending SRVs across datagrams and their age and bound, and
// the neighbour each service becomes.
#include "discovery/adapters/MdnsDiscoveryAdapter.h"

#include "access/network/NetworkInterfaceInfo.h"
#include "records/models/NeighborDevice.h"
#include "service/logging/Logger.h"
#include "support/CapturingLogSink.h"
#include "support/CapturedMdnsAnswers.h"
#include "support/DnsPacket.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"

#include <array>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{

void PrintTo(const MdnsServiceTie& t, std::ostream* out)
{
    *out << "{" << t.Address << " " << t.InstanceName << " " << t.ServiceType << " " << t.Port << "}";
}

namespace
{

using namespace std::chrono_literals;
using test::DnsPacket;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

namespace ip = boost::asio::ip;

access::NetworkInterfaceInfo Interface(std::string name, std::string address, std::string mask, std::int32_t index)
{
    access::NetworkInterfaceInfo info;
    info.Name = std::move(name);
    info.IPv4Address = ip::make_address(address);
    info.SubnetMask = ip::make_address(mask);
    info.InterfaceIndex = index;
    info.SupportsMulticast = true;
    info.IsOperational = true;
    return info;
}

const std::vector<access::NetworkInterfaceInfo> Interfaces{Interface("lo", "127.0.0.1", "255.0.0.0", 1),
                                                           Interface("eth0", "192.168.1.10", "255.255.255.0", 2)};

using testing::Pair;

std::vector<std::pair<std::string, std::optional<std::string>>> Entries(const records::InsertionOrderedMap& map)
{
    return {map.begin(), map.end()};
}

const ip::address_v4 Printer = ip::make_address_v4("192.168.1.50");

// The printer's announcement: PTR, SRV and TXT, and its A record unless left out.
DnsPacket PrinterAnswerAt(bool withA, std::array<std::uint8_t, 4> address = {192, 168, 1, 50})
{
    DnsPacket packet;
    packet.Response(2, withA ? 2 : 1)
        .Ptr("_ipp._tcp.local", "Office Printer._ipp._tcp.local")
        .Txt("Office Printer._ipp._tcp.local", {"mfg=VendorA", "md=M100"})
        .Srv("Office Printer._ipp._tcp.local", 631, "prn1.local");
    if (withA)
        packet.Name("prn1.local").Fixed(1, 4).U8(address[0]).U8(address[1]).U8(address[2]).U8(address[3]);
    return packet;
}

DnsPacket AOnly(std::string_view host, std::initializer_list<std::uint8_t> address)
{
    DnsPacket packet;
    packet.Response(1).A(host, address);
    return packet;
}

class MdnsRulesTest : public testing::Test
{
protected:
    MdnsRulesTest()
    {
        loggers_.SetSink(sink_);
        MdnsAdapterSettings settings;
        settings.Clock = [this] { return now_; };
        adapter_ = std::make_shared<MdnsDiscoveryAdapter>(nullptr, loggers_, true, settings);
        subscription_ = adapter_->GenericDeviceDiscovered().Subscribe(
            [this](EventSender, const GenericDiscoveryEventArgs& report) { reports_.push_back(report); });
    }

    std::vector<MdnsServiceTie> Process(const DnsPacket& packet, const ip::address_v4& sender = Printer)
    {
        return adapter_->ProcessPacket(packet.Span(), sender, Interfaces);
    }

    void Advance(std::chrono::milliseconds by) { now_ = DateTimeOffset(now_.ToTimePoint() + by); }

    logging::LoggerFactory loggers_;
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>(logging::LogLevel::Debug);
    DateTimeOffset now_ = DateTimeOffset(std::chrono::system_clock::time_point(std::chrono::hours(490'000)));
    std::shared_ptr<MdnsDiscoveryAdapter> adapter_;
    runtime::Subscription subscription_;
    std::vector<GenericDiscoveryEventArgs> reports_;
};

const MdnsServiceTie PrinterTie{"192.168.1.50", "Office Printer._ipp._tcp.local", "_ipp._tcp.local", 631,
                                mdns::TxtMap{{"mfg", "VendorA"}, {"md", "M100"}}};

TEST_F(MdnsRulesTest, AWholeAnnouncementInOneDatagramBecomesOneNeighbourNamedFromItsTxt)
{
    const auto ties = Process(PrinterAnswerAt(true));
    ASSERT_THAT(ties, ElementsAre(PrinterTie));
    adapter_->EmitDevice(ties[0]);
    ASSERT_EQ(reports_.size(), 1u);
    const GenericDiscoveryEventArgs& report = reports_[0];
    EXPECT_EQ(report.AdapterName, "mDNS");
    EXPECT_EQ(report.Timestamp, now_);
    const records::NeighborDeviceSnapshot device = report.Device->Snapshot();
    EXPECT_EQ(device.DeviceId, "ip:192.168.1.50");
    EXPECT_EQ(device.IpAddress, "192.168.1.50");
    EXPECT_EQ(device.FriendlyName, "Office Printer");
    EXPECT_EQ(device.Manufacturer, "VendorA");
    EXPECT_EQ(device.Model, "M100");
    EXPECT_EQ(device.Role, records::DeviceRole::Endpoint);
    EXPECT_EQ(device.LastSeen, now_);
    EXPECT_FALSE(device.MacAddress);
    EXPECT_FALSE(device.IsQuorvex);
    EXPECT_THAT(report.Device->GetServices(), ElementsAre("_ipp._tcp.local"));
    const auto sources = report.Device->GetDiscoverySources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].ProtocolName, "mDNS");
    EXPECT_EQ(sources[0].FirstSeen, now_);
    EXPECT_EQ(sources[0].LastSeen, now_);
    EXPECT_THAT(Entries(*sources[0].Metadata), ElementsAre(Pair("serviceType", "_ipp._tcp.local"), Pair("port", "631")));
    EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());
}

TEST_F(MdnsRulesTest, ARespondersAggregatedAnswerGivesThePrinterAtItsAddressAndTheModuleAtTheSender)
{
    const std::vector<access::NetworkInterfaceInfo> bed{Interface("obs0", "192.0.2.1", "255.255.255.0", 2)};
    const auto ties = adapter_->ProcessPacket(std::as_bytes(std::span(test::captured::AllAnswer)),
                                              ip::make_address_v4("192.0.2.11"), bed);
    EXPECT_THAT(ties, ElementsAre(MdnsServiceTie{"192.0.2.12", "Office Printer._ipp._tcp.local", "_ipp._tcp.local",
                                                 631, mdns::TxtMap{{"mfg", "VendorA"}, {"md", "M100"}}},
                                  MdnsServiceTie{"192.0.2.11", "KR-726 Line 4._http._tcp.local", "_http._tcp.local",
                                                 80, mdns::TxtMap{{"manufacturer", "Quorvex"}, {"model", "KR-726"}}}));
}

TEST_F(MdnsRulesTest, WithoutItsARecordTheServiceWaitsForALaterDatagramOfAnyCase)
{
    EXPECT_THAT(Process(PrinterAnswerAt(false)), IsEmpty());
    ASSERT_EQ(adapter_->PendingSrvs().size(), 1u);
    Advance(29s);
    adapter_->PrunePendingSrvs();
    // The A record of the next datagram names the host in other letters.
    EXPECT_THAT(Process(AOnly("PRN1.LOCAL", {192, 168, 1, 50})), ElementsAre(PrinterTie));
    EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());
}

TEST_F(MdnsRulesTest, AServicePendingLongerThanItsAgeIsDroppedAtTheNextPrune)
{
    Process(PrinterAnswerAt(false));
    Advance(30s + 1ms);
    adapter_->PrunePendingSrvs();
    EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());
    EXPECT_THAT(Process(AOnly("prn1.local", {192, 168, 1, 50})), IsEmpty());
}

TEST_F(MdnsRulesTest, TwoInstancesOfOneHostWithoutAddressBothWaitAndOneARecordGivesBoth)
{
    DnsPacket both;
    both.Response(4)
        .Ptr("_ipp._tcp.local", "P._ipp._tcp.local")
        .Srv("P._ipp._tcp.local", 631, "prn1.local")
        .Ptr("_http._tcp.local", "P._http._tcp.local")
        .Srv("P._http._tcp.local", 80, "prn1.local");
    EXPECT_THAT(Process(both), IsEmpty());
    // The same service again replaces its own entry and no other.
    EXPECT_THAT(Process(both), IsEmpty());
    ASSERT_EQ(adapter_->PendingSrvs().size(), 2u);
    EXPECT_THAT(Process(AOnly("prn1.local", {192, 168, 1, 50})),
                ElementsAre(MdnsServiceTie{"192.168.1.50", "P._ipp._tcp.local", "_ipp._tcp.local", 631, {}},
                            MdnsServiceTie{"192.168.1.50", "P._http._tcp.local", "_http._tcp.local", 80, {}}));
    EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());

    DnsPacket withA;
    withA.Response(5)
        .Ptr("_ipp._tcp.local", "P._ipp._tcp.local")
        .Srv("P._ipp._tcp.local", 631, "prn1.local")
        .Ptr("_http._tcp.local", "P._http._tcp.local")
        .Srv("P._http._tcp.local", 80, "prn1.local")
        .A("prn1.local", {192, 168, 1, 50});
    const auto ties = Process(withA);
    ASSERT_EQ(ties.size(), 2u);
    EXPECT_EQ(ties[0].ServiceType, "_ipp._tcp.local");
    EXPECT_EQ(ties[1].ServiceType, "_http._tcp.local");
}

// A responder with many services splits its answer over several full datagrams and names each
// host's address once, in the first: the services in the later ones tie up to that address.
TEST_F(MdnsRulesTest, ASplitAnswerTiesTheLaterDatagramsServicesToTheAddressesOfTheFirst)
{
    const auto service = [](DnsPacket& packet, std::string_view type, const std::string& instance,
                            std::string_view host)
    {
        packet.Ptr(type, instance).Srv(instance, 631, host).Txt(instance, {"mfg=VendorA"});
    };
    DnsPacket first;
    first.Response(3, 2);
    service(first, "_ipp._tcp.local", "H1 A._ipp._tcp.local", "h1.local");
    first.A("h1.local", {192, 168, 1, 51}).A("H2.local", {192, 168, 1, 52});
    DnsPacket second;
    second.Response(12);
    service(second, "_ipp._tcp.local", "H1 B._ipp._tcp.local", "h1.local");
    service(second, "_printer._tcp.local", "H2 A._printer._tcp.local", "h2.local");
    service(second, "_ipp._tcp.local", "H2 B._ipp._tcp.local", "h2.local");
    // A host no datagram has named yet still waits for its address.
    service(second, "_ipp._tcp.local", "H3._ipp._tcp.local", "h3.local");
    DnsPacket third;
    third.Response(1).A("h3.local", {192, 168, 1, 53});

    const auto at = [](const std::vector<MdnsServiceTie>& ties)
    {
        std::vector<std::pair<std::string, std::string>> list;
        for (const MdnsServiceTie& tie : ties)
            list.emplace_back(tie.Address, tie.InstanceName);
        return list;
    };
    EXPECT_THAT(at(Process(first)), ElementsAre(Pair("192.168.1.51", "H1 A._ipp._tcp.local")));
    Advance(29s);
    EXPECT_THAT(at(Process(second)), ElementsAre(Pair("192.168.1.51", "H1 B._ipp._tcp.local"),
                                                 Pair("192.168.1.52", "H2 A._printer._tcp.local"),
                                                 Pair("192.168.1.52", "H2 B._ipp._tcp.local")));
    ASSERT_EQ(adapter_->PendingSrvs().size(), 1u);
    EXPECT_THAT(at(Process(third)), ElementsAre(Pair("192.168.1.53", "H3._ipp._tcp.local")));
    EXPECT_EQ(adapter_->KnownAddressCount(), 3u);
}

// (how long after the address, which sender) -> tied up at once, or waiting for an A record.
struct KnownCase
{
    std::string name;
    std::chrono::milliseconds after;
    std::string sender;
    bool prune;
    bool tied;
};

void PrintTo(const KnownCase& c, std::ostream* out)
{
    *out << c.name;
}

class MdnsKnownAddressTest : public MdnsRulesTest, public testing::WithParamInterface<KnownCase>
{
};

TEST_P(MdnsKnownAddressTest, AnEarlierAddressServesOnlyItsOwnSenderWithinThePendingAge)
{
    const KnownCase& c = GetParam();
    Process(AOnly("prn1.local", {192, 168, 1, 50}));
    Advance(c.after);
    if (c.prune)
        adapter_->PrunePendingSrvs();
    const auto ties = Process(PrinterAnswerAt(false), ip::make_address_v4(c.sender));
    if (c.tied)
    {
        EXPECT_THAT(ties, ElementsAre(PrinterTie));
        EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());
    }
    else
    {
        EXPECT_THAT(ties, IsEmpty());
        EXPECT_EQ(adapter_->PendingSrvs().size(), 1u);
    }
}

// The same ages and senders hold for a remembered address and for a pointer waiting for its SRV.
const std::vector<KnownCase> AgeAndSenderCases{
    KnownCase{"at once", 0ms, "192.168.1.50", false, true},
    KnownCase{"just within the age after a prune", 30s, "192.168.1.50", true, true},
    KnownCase{"past the age before any prune", 30s + 1ms, "192.168.1.50", false, false},
    KnownCase{"past the age after a prune", 30s + 1ms, "192.168.1.50", true, false},
    KnownCase{"from another sender on the link", 0ms, "192.168.1.7", false, false}};

INSTANTIATE_TEST_SUITE_P(KnownAddresses, MdnsKnownAddressTest, testing::ValuesIn(AgeAndSenderCases),
                         test::NameMember());

class MdnsPendingPtrTest : public MdnsRulesTest, public testing::WithParamInterface<KnownCase>
{
};

// A responder that fills its datagrams ends one with a service's pointer and begins the next
// with that service's SRV and TXT.
TEST_P(MdnsPendingPtrTest, APointerWhoseSrvOpensTheNextDatagramTiesUpOnlyForItsOwnSenderWithinThePendingAge)
{
    const KnownCase& c = GetParam();
    DnsPacket pointer;
    pointer.Response(1).Ptr("_ipp._tcp.local", "Office Printer._ipp._tcp.local");
    DnsPacket rest;
    rest.Response(2, 1)
        .Srv("OFFICE PRINTER._ipp._tcp.local", 631, "prn1.local")
        .Txt("Office Printer._ipp._tcp.local", {"mfg=VendorA", "md=M100"})
        .A("prn1.local", {192, 168, 1, 50});
    EXPECT_THAT(Process(pointer), IsEmpty());
    EXPECT_EQ(adapter_->PendingPtrCount(), 1u);
    Advance(c.after);
    if (c.prune)
        adapter_->PrunePendingSrvs();
    const auto ties = Process(rest, ip::make_address_v4(c.sender));
    if (c.tied)
    {
        // Named as the pointer named it, found whatever the SRV's case.
        EXPECT_THAT(ties, ElementsAre(PrinterTie));
        EXPECT_EQ(adapter_->PendingPtrCount(), 0u);
    }
    else
    {
        EXPECT_THAT(ties, IsEmpty());
    }
    // An SRV without a pointer never waits for its host.
    EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(PendingPointers, MdnsPendingPtrTest, testing::ValuesIn(AgeAndSenderCases),
                         test::NameMember());

// The pointer split from its SRV, and that SRV's host named in neither datagram: the service
// waits for the host's address like any other.
TEST_F(MdnsRulesTest, ASplitPointerJoinsItsServicesInTheNextDatagramAndThenWaitsForItsHost)
{
    DnsPacket first;
    first.Response(4, 1)
        .Ptr("_http._tcp.local", "H1 A._http._tcp.local")
        .Srv("H1 A._http._tcp.local", 80, "h1.local")
        .Ptr("_ipp._tcp.local", "H1 B._ipp._tcp.local")
        .Ptr("_ipp._tcp.local", "H2 A._ipp._tcp.local")
        .A("h1.local", {192, 168, 1, 51});
    DnsPacket second;
    second.Response(6)
        .Srv("H1 B._ipp._tcp.local", 631, "h1.local")
        .Txt("H1 B._ipp._tcp.local", {"mfg=VendorA"})
        .Srv("H2 A._ipp._tcp.local", 631, "h2.local")
        .Ptr("_http._tcp.local", "H1 C._http._tcp.local")
        .Srv("H1 C._http._tcp.local", 8080, "h1.local")
        // Seen once: the same SRV again later in the datagram ties up nothing more.
        .Srv("H1 B._ipp._tcp.local", 631, "h1.local");
    DnsPacket third;
    third.Response(1).A("h2.local", {192, 168, 1, 52});

    EXPECT_THAT(Process(first), ElementsAre(MdnsServiceTie{"192.168.1.51", "H1 A._http._tcp.local",
                                                           "_http._tcp.local", 80, {}}));
    EXPECT_EQ(adapter_->PendingPtrCount(), 2u);
    EXPECT_THAT(Process(second),
                UnorderedElementsAre(MdnsServiceTie{"192.168.1.51", "H1 B._ipp._tcp.local", "_ipp._tcp.local", 631,
                                                    mdns::TxtMap{{"mfg", "VendorA"}}},
                                     MdnsServiceTie{"192.168.1.51", "H1 C._http._tcp.local", "_http._tcp.local",
                                                    8080, {}}));
    EXPECT_EQ(adapter_->PendingPtrCount(), 0u);
    ASSERT_EQ(adapter_->PendingSrvs().size(), 1u);
    EXPECT_THAT(Process(third), ElementsAre(MdnsServiceTie{"192.168.1.52", "H2 A._ipp._tcp.local",
                                                           "_ipp._tcp.local", 631, {}}));
}

TEST_F(MdnsRulesTest, PointersWithoutTheirSrvsStayWithinTheirBoundSayingSoOncePerCycleAndGoWithAStop)
{
    const auto full = [&]
    {
        std::size_t count = 0;
        for (const logging::LogEntry& entry : sink_->Entries())
            count += entry.Message.find("pointer store is full") != std::string::npos ? 1 : 0;
        return count;
    };
    // The enumeration's pointers name service types, which never have an SRV: nothing waits.
    DnsPacket types;
    types.Response(2)
        .Ptr("_services._dns-sd._udp.local", "_ipp._tcp.local")
        .Ptr("_services._dns-sd._udp.local", "_http._tcp.local");
    Process(types);
    EXPECT_EQ(adapter_->PendingPtrCount(), 0u);

    const auto flood = [&](int from, int count)
    {
        for (int n = from; n < from + count; ++n)
        {
            DnsPacket packet;
            packet.Response(1).Ptr("_http._tcp.local", "S" + std::to_string(n) + "._http._tcp.local");
            Process(packet, ip::make_address_v4(n % 2 == 0 ? "192.168.1.50" : "192.168.1.7"));
        }
    };
    flood(0, 300);
    EXPECT_EQ(adapter_->PendingPtrCount(), MdnsDiscoveryAdapter::MaxPendingPtrs);
    EXPECT_EQ(full(), 1u);
    adapter_->PrunePendingSrvs();
    flood(300, 1);
    EXPECT_EQ(full(), 2u);

    runtime::IoRuntime runtime{1};
    runtime.Start();
    test::RunWithDeadline(runtime, adapter_->StopAsync());
    runtime.Stop();
    runtime.Join();
    EXPECT_EQ(adapter_->PendingPtrCount(), 0u);
}

TEST_F(MdnsRulesTest, AFloodOfOneHostsServicesOrOfHostAddressesStaysWithinItsBounds)
{
    const auto full = [&](std::string_view text)
    {
        std::size_t count = 0;
        for (const logging::LogEntry& entry : sink_->Entries())
            count += entry.Message.find(text) != std::string::npos ? 1 : 0;
        return count;
    };
    for (int n = 0; n < 100; ++n)
    {
        const std::string instance = "S" + std::to_string(n) + "._http._tcp.local";
        DnsPacket packet;
        packet.Response(2).Ptr("_http._tcp.local", instance).Srv(instance, 80, "one.local");
        Process(packet);
    }
    EXPECT_EQ(adapter_->PendingSrvs().size(), MdnsDiscoveryAdapter::MaxPendingSrvsPerHost);
    EXPECT_EQ(full("full for a host"), 1u);
    // Another host still gets its place.
    Process(PrinterAnswerAt(false));
    EXPECT_EQ(adapter_->PendingSrvs().size(), MdnsDiscoveryAdapter::MaxPendingSrvsPerHost + 1);

    for (int n = 0; n < 300; ++n)
        Process(AOnly("a" + std::to_string(n) + ".local", {192, 168, 1, static_cast<std::uint8_t>(1 + n % 200)}));
    EXPECT_EQ(adapter_->KnownAddressCount(), MdnsDiscoveryAdapter::MaxKnownAddresses);
    EXPECT_EQ(full("address store is full"), 1u);
    // A prune past the age forgets them all.
    Advance(30s + 1ms);
    adapter_->PrunePendingSrvs();
    EXPECT_EQ(adapter_->KnownAddressCount(), 0u);
    EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());
}

TEST_F(MdnsRulesTest, QueriesAndHostsWithOnlyAaaaRecordsGiveNothing)
{
    DnsPacket query;
    query.Header(0, 0x0000, 0, 4, 0, 0)
        .Ptr("_ipp._tcp.local", "Office Printer._ipp._tcp.local")
        .Srv("Office Printer._ipp._tcp.local", 631, "prn1.local")
        .Txt("Office Printer._ipp._tcp.local", {"mfg=VendorA"})
        .A("prn1.local", {192, 168, 1, 50});
    EXPECT_THAT(Process(query), IsEmpty());
    EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());

    DnsPacket v6 = PrinterAnswerAt(false);
    DnsPacket aaaa;
    aaaa.Response(1).Name("prn1.local").Fixed(28, 16).Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_THAT(Process(v6), IsEmpty());
    EXPECT_THAT(Process(aaaa), IsEmpty());
    EXPECT_EQ(adapter_->PendingSrvs().size(), 1u);
}

// Who may name which address: (sender, A record) -> a neighbour at that address or a wait.
struct AddressCase
{
    std::string name;
    std::string sender;
    std::array<std::uint8_t, 4> address;
    bool emitted;
    // False: the datagram is not read at all, so nothing waits either.
    bool onLink = true;
};

void PrintTo(const AddressCase& c, std::ostream* out)
{
    *out << c.name;
}

class MdnsAddressTest : public MdnsRulesTest, public testing::WithParamInterface<AddressCase>
{
};

TEST_P(MdnsAddressTest, AnAddressCountsOnlyFromAnOnLinkSenderForAnOnLinkUnicastHost)
{
    const AddressCase& c = GetParam();
    const auto ties = Process(PrinterAnswerAt(true, c.address), ip::make_address_v4(c.sender));
    if (c.emitted)
    {
        ASSERT_EQ(ties.size(), 1u);
        EXPECT_THAT(adapter_->PendingSrvs(), IsEmpty());
        return;
    }
    EXPECT_THAT(ties, IsEmpty());
    // Refused as if the A record were missing: the service waits for a usable one.
    EXPECT_EQ(adapter_->PendingSrvs().size(), c.onLink ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, MdnsAddressTest,
    testing::Values(AddressCase{"its own address", "192.168.1.50", {192, 168, 1, 50}, true},
                    AddressCase{"another host on the link", "192.168.1.7", {192, 168, 1, 50}, true},
                    AddressCase{"loopback", "192.168.1.50", {127, 0, 0, 1}, false},
                    AddressCase{"the mDNS group", "192.168.1.50", {224, 0, 0, 251}, false},
                    AddressCase{"the unspecified address", "192.168.1.50", {0, 0, 0, 0}, false},
                    AddressCase{"the limited broadcast", "192.168.1.50", {255, 255, 255, 255}, false},
                    AddressCase{"the subnet broadcast", "192.168.1.50", {192, 168, 1, 255}, false},
                    AddressCase{"an off-link host", "192.168.1.50", {10, 20, 30, 40}, false},
                    AddressCase{"loopback from a loopback sender", "127.0.0.1", {127, 0, 0, 1}, false},
                    AddressCase{"an off-link sender naming itself", "10.20.30.40", {10, 20, 30, 40}, false, false},
                    AddressCase{"an off-link sender naming an on-link host", "10.20.30.40", {192, 168, 1, 50}, false,
                                false}),
    test::NameMember());

TEST_F(MdnsRulesTest, ThePendingStoreHoldsAtMostItsBoundAndSaysSoOncePerCycle)
{
    const auto announce = [&](int host)
    {
        const std::string instance = "S" + std::to_string(host) + "._http._tcp.local";
        DnsPacket packet;
        packet.Response(2).Ptr("_http._tcp.local", instance).Srv(instance, 80, "h" + std::to_string(host) + ".local");
        Process(packet);
    };
    for (int host = 0; host < 300; ++host)
        announce(host);
    EXPECT_EQ(adapter_->PendingSrvs().size(), MdnsDiscoveryAdapter::MaxPendingSrvs);
    // A host already waiting is still replaced.
    announce(3);
    EXPECT_EQ(adapter_->PendingSrvs().size(), MdnsDiscoveryAdapter::MaxPendingSrvs);
    const auto full = [&]
    {
        std::size_t count = 0;
        for (const logging::LogEntry& entry : sink_->Entries())
            count += entry.Message.find("store is full") != std::string::npos ? 1 : 0;
        return count;
    };
    EXPECT_EQ(full(), 1u);
    adapter_->PrunePendingSrvs();
    announce(400);
    EXPECT_EQ(full(), 2u);
}

struct TxtCase
{
    std::string name;
    std::optional<mdns::TxtMap> txt;
    std::string serviceType;
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
};

void PrintTo(const TxtCase& c, std::ostream* out)
{
    *out << c.name;
}

class MdnsTxtTest : public testing::TestWithParam<TxtCase>
{
};

TEST_P(MdnsTxtTest, ManufacturerAndModelComeFromExactTxtKeysThenTheServiceType)
{
    const auto [manufacturer, model] = MdnsDiscoveryAdapter::ExtractTxtMetadata(GetParam().txt, GetParam().serviceType);
    EXPECT_EQ(manufacturer, GetParam().manufacturer);
    EXPECT_EQ(model, GetParam().model);
}

INSTANTIATE_TEST_SUITE_P(
    Txt, MdnsTxtTest,
    testing::Values(
        TxtCase{"manufacturer before mfg", mdns::TxtMap{{"manufacturer", "Quorvex"}, {"mfg", "X"}, {"model", "KR-726"}},
                "_http._tcp.local", "Quorvex", "KR-726"},
        TxtCase{"an empty manufacturer stays empty", mdns::TxtMap{{"manufacturer", ""}}, "_googlecast._tcp.local", "",
                std::nullopt},
        TxtCase{"capital Manufacturer falls through to mfg", mdns::TxtMap{{"Manufacturer", "Big"}, {"mfg", "Small"}},
                "_ipp._tcp.local", "Small", std::nullopt},
        TxtCase{"capital Manufacturer alone falls through to the service type", mdns::TxtMap{{"Manufacturer", "Big"}},
                "_raop._tcp.local", "Apple", std::nullopt},
        TxtCase{"md when model is absent", mdns::TxtMap{{"md", "M100"}}, "_ipp._tcp.local", std::nullopt, "M100"},
        TxtCase{"googlecast without TXT is Google", std::nullopt, "_googlecast._tcp.local", "Google", std::nullopt},
        TxtCase{"airplay is Apple", mdns::TxtMap{}, "_airplay._tcp.local", "Apple", std::nullopt},
        TxtCase{"raop in any case is Apple", std::nullopt, "X._RAOP._tcp.local", "Apple", std::nullopt},
        TxtCase{"ssh names no manufacturer", std::nullopt, "_ssh._tcp.local", std::nullopt, std::nullopt}),
    test::NameMember());

TEST(MdnsFriendlyName, IsTheInstanceNameBeforeItsServiceType)
{
    EXPECT_EQ(MdnsDiscoveryAdapter::ExtractFriendlyName("Living Room._googlecast._tcp.local"), "Living Room");
    EXPECT_EQ(MdnsDiscoveryAdapter::ExtractFriendlyName(".Den._http._tcp.local."), "Den");
    // Without "._" the name stays as given, dots and all.
    EXPECT_EQ(MdnsDiscoveryAdapter::ExtractFriendlyName("printer.local."), "printer.local.");
}

TEST(MdnsNeighbour, APortOfZeroLeavesOnlyTheServiceTypeInTheSourceMetadata)
{
    NeighborDeviceSpec values;
    values.IpAddress = "192.168.1.9";
    values.FriendlyName = "x";
    values.ServiceType = "_ssh._tcp.local";
    const auto neighbor = MdnsDiscoveryAdapter::BuildNeighborDevice(values);
    const auto sources = neighbor->GetDiscoverySources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_THAT(Entries(*sources[0].Metadata), ElementsAre(Pair("serviceType", "_ssh._tcp.local")));
}

TEST(MdnsQueries, TheCycleSendsTheEnumerationThenTheNineTypesAsIdZeroQueries)
{
    const auto queries = MdnsDiscoveryAdapter::CreateQueries();
    ASSERT_EQ(queries.size(), 10u);
    std::size_t total = 0;
    for (const auto& query : queries)
    {
        total += query.size();
        const auto parsed = mdns::DnsMessageParser::TryParse(std::as_bytes(std::span(query)));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->Id, 0);
        EXPECT_FALSE(parsed->IsResponse);
    }
    EXPECT_EQ(total, 363u);
    EXPECT_EQ(queries[0], mdns::DnsMessageBuilder::CreatePtrQuery("_services._dns-sd._udp.local"));
    EXPECT_EQ(queries[9], mdns::DnsMessageBuilder::CreatePtrQuery("_raop._tcp.local"));
}

} // namespace
} // namespace orvik::discovery
