#include "records/models/NeighborDevice.h"
#include "records/models/NeighborDeviceJson.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

namespace
{

using namespace orvik::records;
using orvik::DateTimeOffset;
using orvik::json::ToJson;
using orvik::json::ToValue;

DateTimeOffset At(int seconds)
{
    return DateTimeOffset(std::chrono::system_clock::time_point(std::chrono::seconds(1741064760 + seconds)));
}

std::shared_ptr<const InsertionOrderedMap> Metadata(std::initializer_list<InsertionOrderedMap::Entry> entries)
{
    return std::make_shared<const InsertionOrderedMap>(entries);
}

DiscoverySource Source(std::string name, DateTimeOffset first, DateTimeOffset last,
                       std::shared_ptr<const InsertionOrderedMap> metadata = Metadata({}))
{
    return DiscoverySource{std::move(name), first, last, std::move(metadata)};
}

std::vector<std::string> Names(const std::vector<DiscoverySource>& sources)
{
    std::vector<std::string> names;
    for (const auto& source : sources)
        names.push_back(source.ProtocolName);
    return names;
}

// ---- JSON -----------------------------------------------------------------------------------

TEST(NeighborDeviceJson, ANewNeighbourIsWrittenWithItsDefaultsInOrder)
{
    const NeighborDevice neighbor("ip:192.168.1.20");
    EXPECT_EQ(ToJson(neighbor),
              R"({"deviceId":"ip:192.168.1.20","macAddress":null,"ipAddress":null,"hostname":null,)"
              R"("manufacturer":null,"model":null,"friendlyName":null,"webUrl":null,"role":0,"deviceCategory":null,)"
              R"("isQuorvex":false,"quorvexMac":null,"subnet":null,"isOnline":true,)"
              R"("lastSeen":"0001-01-01T00:00:00\u002B00:00","discoverySources":[],"services":[]})");
}

TEST(NeighborDeviceJson, SourcesAndServicesAreWrittenUnderTheirOwnNames)
{
    auto neighbor = std::make_shared<NeighborDevice>("02:1A:2B:3C:4D:5E");
    neighbor->SetIpAddress("192.168.1.20");
    neighbor->SetRole(DeviceRole::Infrastructure);
    neighbor->SetLastSeen(At(7));
    neighbor->MergeSource(Source("SSDP", At(0), At(7),
                                 Metadata({{"ST", "upnp:rootdevice"}, {"USN", std::nullopt}, {"Location", "http://x/"}})));
    neighbor->AddService("upnp:rootdevice");

    EXPECT_EQ(ToJson(neighbor),
              R"({"deviceId":"02:1A:2B:3C:4D:5E","macAddress":null,"ipAddress":"192.168.1.20","hostname":null,)"
              R"("manufacturer":null,"model":null,"friendlyName":null,"webUrl":null,"role":2,"deviceCategory":null,)"
              R"("isQuorvex":false,"quorvexMac":null,"subnet":null,"isOnline":true,)"
              R"("lastSeen":"2025-03-04T05:06:07\u002B00:00","discoverySources":[{"protocolName":"SSDP",)"
              R"("firstSeen":"2025-03-04T05:06:00\u002B00:00","lastSeen":"2025-03-04T05:06:07\u002B00:00",)"
              R"("metadata":{"ST":"upnp:rootdevice","USN":null,"Location":"http://x/"}}],)"
              R"("services":["upnp:rootdevice"]})");

    const boost::json::value list = ToValue(std::vector<std::shared_ptr<NeighborDevice>>{neighbor});
    EXPECT_EQ(list.as_array().at(0).at("deviceId"), "02:1A:2B:3C:4D:5E");
}

// ---- merging --------------------------------------------------------------------------------

TEST(NeighborDevice, MergingAKnownProtocolKeepsItsPlaceAndTakesOnlyTheLatestSighting)
{
    NeighborDevice neighbor("ip:192.168.1.20");
    const auto m1 = Metadata({{"ST", "upnp:rootdevice"}});
    const auto m2 = Metadata({{"ST", "ssdp:all"}});
    neighbor.MergeSource(Source("SSDP", At(1), At(2), m1));
    neighbor.MergeSource(Source("mDNS", At(3), At(3)));
    neighbor.MergeSource(Source("ssdp", At(3), At(4), m2));

    const auto sources = neighbor.GetDiscoverySources();
    ASSERT_EQ(Names(sources), (std::vector<std::string>{"SSDP", "mDNS"}));
    EXPECT_EQ(sources[0], Source("SSDP", At(1), At(4), m1));

    // An earlier sighting still replaces the stored one.
    neighbor.MergeSource(Source("SSDP", At(0), At(0)));
    EXPECT_EQ(neighbor.GetDiscoverySources()[0], Source("SSDP", At(1), At(0), m1));
}

TEST(NeighborDevice, MergesKeepTheOrderOfFirstSightingAndNeverDuplicate)
{
    NeighborDevice registered("ip:192.168.1.20");
    registered.MergeSource(Source("SSDP", At(0), At(0)));
    registered.AddService("upnp:rootdevice");

    // A repeated sighting arrives as a new copy whose snapshots are fed to the registered one.
    NeighborDevice sighting("ip:192.168.1.20");
    for (const char* name : {"mDNS", "Ssdp", "WS-Discovery", "MDNS", "CIDR"})
        sighting.MergeSource(Source(name, At(5), At(6)));
    for (const char* service : {"_printer._tcp.local.", "UPNP:ROOTDEVICE", "_PRINTER._tcp.local.", "wsdp:Device"})
        sighting.AddService(service);
    for (const auto& source : sighting.GetDiscoverySources())
        registered.MergeSource(source);
    for (const auto& service : sighting.GetServices())
        registered.AddService(service);

    EXPECT_EQ(Names(sighting.GetDiscoverySources()),
              (std::vector<std::string>{"mDNS", "Ssdp", "WS-Discovery", "CIDR"}));
    EXPECT_EQ(Names(registered.GetDiscoverySources()),
              (std::vector<std::string>{"SSDP", "mDNS", "WS-Discovery", "CIDR"}));
    EXPECT_EQ(registered.GetDiscoverySources()[0].LastSeen, At(6));
    EXPECT_EQ(registered.GetServices(),
              (std::vector<std::string>{"upnp:rootdevice", "_printer._tcp.local.", "wsdp:Device"}));
}

TEST(NeighborDevice, ListsAreHandedOutAndTakenInAsCopies)
{
    NeighborDevice neighbor("ip:192.168.1.20");
    neighbor.MergeSource(Source("SSDP", At(0), At(0)));
    auto sources = neighbor.DiscoverySourcesList();
    const auto snapshot = neighbor.GetDiscoverySources();
    neighbor.MergeSource(Source("mDNS", At(1), At(1)));
    sources.push_back(Source("CIDR", At(2), At(2)));
    EXPECT_EQ(Names(snapshot), (std::vector<std::string>{"SSDP"}));
    EXPECT_EQ(Names(neighbor.GetDiscoverySources()), (std::vector<std::string>{"SSDP", "mDNS"}));

    std::vector<std::string> services{"a", "b"};
    neighbor.SetServicesList(services);
    services.push_back("c");
    EXPECT_EQ(neighbor.ServicesList(), (std::vector<std::string>{"a", "b"}));

    neighbor.SetDiscoverySourcesList({Source("CIDR", At(3), At(3))});
    EXPECT_EQ(Names(neighbor.GetDiscoverySources()), (std::vector<std::string>{"CIDR"}));
}

// ---- the source record ----------------------------------------------------------------------

TEST(DiscoverySource, EqualityComparesInstantsAndTheMetadataByIdentity)
{
    const auto metadata = Metadata({{"ST", "upnp:rootdevice"}});
    const DiscoverySource utc = Source("SSDP", At(0), At(1), metadata);
    const DiscoverySource shifted{"SSDP", DateTimeOffset(At(0).ClockTicks() + 60 * DateTimeOffset::TicksPerMinute, 60),
                                  At(1), metadata};
    EXPECT_EQ(utc, shifted);
    EXPECT_NE(utc, Source("ssdp", At(0), At(1), metadata));
    EXPECT_NE(utc, Source("SSDP", At(0), At(1), Metadata({{"ST", "upnp:rootdevice"}})));
    EXPECT_NE(DiscoverySource{}, DiscoverySource{}); // each gets a new, empty map
}

TEST(DiscoverySource, TextFormListsTheFourMembers)
{
    EXPECT_EQ(Source("SSDP", At(0), At(1), Metadata({{"ST", "upnp:rootdevice"}, {"USN", std::nullopt}})).ToString(),
              "DiscoverySource { ProtocolName = SSDP, FirstSeen = 2025-03-04T05:06:00+00:00, "
              "LastSeen = 2025-03-04T05:06:01+00:00, Metadata = { ST = upnp:rootdevice, USN =  } }");
}

} // namespace
