// What the WS-Discovery adapter makes of one datagram, without sockets: the neighbours and their
// names, services and metadata, and the scope values with their percent-decoding.
#include "discovery/adapters/WsDiscoveryAdapter.h"
#include "discovery/wsd/ScopeText.h"
#include "discovery/wsd/WsDiscoveryMessage.h"
#include "records/models/NeighborDevice.h"
#include "support/TestNames.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using testing::ElementsAre;
using testing::IsEmpty;
using Texts = std::vector<std::string>;

struct ScopeCase
{
    std::string name;
    std::optional<std::string> scopes;
    std::string_view marker;
    std::optional<std::string> value;
};

class ScopeValueTest : public ::testing::TestWithParam<ScopeCase>
{
};

TEST_P(ScopeValueTest, IsTheDecodedLastSegmentOfTheFirstScopeWithTheMarker)
{
    EXPECT_EQ(WsDiscoveryAdapter::ExtractScopeValue(GetParam().scopes, GetParam().marker), GetParam().value);
}

constexpr std::string_view Name = WsDiscoveryAdapter::NameMarker;
constexpr std::string_view MakerMarker = WsDiscoveryAdapter::ManufacturerMarker;
constexpr std::string_view Hardware = WsDiscoveryAdapter::HardwareMarker;

INSTANTIATE_TEST_SUITE_P(
    Cases, ScopeValueTest,
    ::testing::Values(
        ScopeCase{"absent scopes give nothing", std::nullopt, Name, std::nullopt},
        ScopeCase{"no scope with the marker gives nothing", "onvif://www.onvif.org/type/video", Name, std::nullopt},
        ScopeCase{"percent twenty is a space and plus stays",
                  "onvif://www.onvif.org/name/Front%20Door+Cam", Name, "Front Door+Cam"},
        ScopeCase{"escapes spelling UTF-8 are decoded together", "onvif://x/name/Caf%C3%A9%e2%82%ac", Name,
                  "Caf\u00e9\u20ac"},
        ScopeCase{"an escape that is no UTF-8 stays as written", "onvif://x/name/A%FFB%C3%41", Name, "A%FFB%C3A"},
        ScopeCase{"percent zero zero is a character of its own", "onvif://x/name/a%00b", Name,
                  std::string("a\0b", 3)},
        ScopeCase{"a cut-short or non-hex escape stays", "onvif://x/name/100%25%2%zz", Name, "100%%2%zz"},
        ScopeCase{"the marker matches in any case", "ONVIF://X/MANUFACTURER/Acme", MakerMarker, "Acme"},
        ScopeCase{"the value is the last segment, not the one after the marker",
                  "onvif://x/hardware/series/M-100", Hardware, "M-100"},
        ScopeCase{"the marker may stand anywhere", "http://x/name/y/z", Name, "z"},
        ScopeCase{"a scope ending in a slash gives nothing and the next is tried",
                  "onvif://x/manufacturer/  onvif://y/manufacturer/Acme%20Co", MakerMarker, "Acme Co"},
        ScopeCase{"only the space separates scopes", "onvif://x/name/A\tonvif://y/name/B", Name, "B"},
        ScopeCase{"a scope holding only the marker's slash at the end gives nothing", "/name/", Name,
                  std::nullopt}),
    test::NameMember());

TEST(DatagramTextTest, InvalidUtf8BecomesReplacementCharacters)
{
    const std::vector<std::uint8_t> bytes{'a', 0xC3, 0xA9, 0xFF, 'b', 0xE2, 0x82, 'c', 0xED, 0xA0, 0x80, 0xF0, 0x9F, 0x98, 0x80};
    EXPECT_EQ(wsd::DecodeUtf8Lossy(bytes),
              "a\u00e9\ufffdb\ufffdc\ufffd\ufffd\ufffd\U0001F600");
}

// ---- one datagram ----------------------------------------------------------------------------

const std::string RulesD2005(wsd::DiscoveryNamespace2005);
const std::string RulesA2004(wsd::AddressingNamespace2004);

std::string Matches(const std::vector<std::string>& matches)
{
    std::string body;
    for (const std::string& match : matches)
        body += "<d:ProbeMatch>" + match + "</d:ProbeMatch>";
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:d=\"" + RulesD2005 + "\" xmlns:a=\"" +
           RulesA2004 + "\"><s:Body><d:ProbeMatches>" + body + "</d:ProbeMatches></s:Body></s:Envelope>";
}

const auto WsdSender = boost::asio::ip::make_address("192.0.2.11");
const DateTimeOffset Now = DateTimeOffset::UtcNow();

std::vector<records::NeighborDeviceSnapshot> Process(const std::string& text)
{
    std::vector<records::NeighborDeviceSnapshot> snapshots;
    for (const auto& neighbor : WsDiscoveryAdapter::ProcessResponse(text, WsdSender, Now))
        snapshots.push_back(neighbor->Snapshot());
    return snapshots;
}

Texts MetadataKeys(const records::NeighborDeviceSnapshot& neighbor)
{
    Texts keys;
    for (const auto& [key, value] : *neighbor.DiscoverySourcesList.at(0).Metadata)
        keys.push_back(key);
    return keys;
}

TEST(WsDiscoveryDatagramTest, ACameraIsASecurityNeighbourAtItsSenderNamedFromItsScopes)
{
    const auto neighbors = Process(Matches(
        {"<a:EndpointReference><a:Address>urn:uuid:cam</a:Address></a:EndpointReference>"
         "<d:Types>dn:NetworkVideoTransmitter</d:Types>"
         "<d:Scopes>onvif://www.onvif.org/type/video onvif://www.onvif.org/name/Front%20Door "
         "onvif://www.onvif.org/manufacturer/Acme+Vision onvif://www.onvif.org/hardware/IPC-1</d:Scopes>"
         "<d:XAddrs>http://198.51.100.7/onvif/device_service</d:XAddrs>"}));
    ASSERT_EQ(neighbors.size(), 1U);
    const auto& camera = neighbors[0];
    EXPECT_EQ(camera.DeviceId, "ip:192.0.2.11");
    EXPECT_EQ(camera.IpAddress, "192.0.2.11") << "the address XAddrs names is never the neighbour's";
    EXPECT_EQ(camera.FriendlyName, "Front Door");
    EXPECT_EQ(camera.Manufacturer, "Acme+Vision");
    EXPECT_EQ(camera.Model, "IPC-1");
    EXPECT_EQ(camera.Role, records::DeviceRole::Security);
    EXPECT_EQ(camera.LastSeen, Now);
    EXPECT_EQ(camera.MacAddress, std::nullopt);
    EXPECT_THAT(camera.ServicesList, ElementsAre("http://198.51.100.7/onvif/device_service"));
    ASSERT_EQ(camera.DiscoverySourcesList.size(), 1U);
    const records::DiscoverySource& source = camera.DiscoverySourcesList[0];
    EXPECT_EQ(source.ProtocolName, "WS-Discovery");
    EXPECT_EQ(source.FirstSeen, Now);
    EXPECT_EQ(source.LastSeen, Now);
    EXPECT_THAT(MetadataKeys(camera), ElementsAre("Types", "EndpointAddress", "Scopes"));
    EXPECT_EQ(*source.Metadata->Find("EndpointAddress"), "urn:uuid:cam");
}

struct DatagramCase
{
    std::string name;
    std::string text;
    // One line per neighbour: "services | metadata keys | role number".
    Texts expected;
};

class WsDiscoveryDatagramTableTest : public ::testing::TestWithParam<DatagramCase>
{
};

std::string DescribeNeighbor(const records::NeighborDeviceSnapshot& neighbor)
{
    std::string line;
    for (const std::string& service : neighbor.ServicesList)
        line += "[" + service + "]";
    line += " |";
    for (const std::string& key : MetadataKeys(neighbor))
        line += " " + key;
    line += " | " + std::to_string(static_cast<int>(neighbor.Role));
    return line;
}

TEST_P(WsDiscoveryDatagramTableTest, GivesOneNeighbourPerMatch)
{
    Texts described;
    for (const auto& neighbor : Process(GetParam().text))
    {
        EXPECT_EQ(neighbor.DeviceId, "ip:192.0.2.11");
        EXPECT_EQ(neighbor.LastSeen, Now);
        described.push_back(DescribeNeighbor(neighbor));
    }
    EXPECT_EQ(described, GetParam().expected);
}

const std::string EndpointRole = std::to_string(static_cast<int>(records::DeviceRole::Endpoint));
const std::string Unknown = std::to_string(static_cast<int>(records::DeviceRole::Unknown));

INSTANTIATE_TEST_SUITE_P(
    Cases, WsDiscoveryDatagramTableTest,
    ::testing::Values(
        DatagramCase{"three matches give three neighbours with one id",
                     Matches({"<d:Types>wsdp:Device</d:Types>", "", "<d:Scopes></d:Scopes>"}),
                     {" | Types | " + EndpointRole, " | | " + Unknown, " | Scopes | " + Unknown}},
        DatagramCase{"addresses split at spaces only and a repeat differing in case counts once",
                     Matches({"<d:XAddrs>http://a/1   http://b/2\thttp://c/3\nhttp://d/4 HTTP://A/1</d:XAddrs>"}),
                     {"[http://a/1][http://b/2\thttp://c/3\nhttp://d/4] | | " + Unknown}},
        DatagramCase{"a match without types has no types in its metadata and is classified from its scopes",
                     Matches({"<d:Scopes>onvif://x/manufacturer/Canon%20Inc</d:Scopes>"}),
                     {" | Scopes | " + EndpointRole}},
        DatagramCase{"an empty endpoint address is kept in the metadata",
                     Matches({"<a:EndpointReference><a:Address/></a:EndpointReference>"}),
                     {" | EndpointAddress | " + Unknown}},
        DatagramCase{"text that is no XML gives nothing", "M-SEARCH * HTTP/1.1\r\n\r\n", {}},
        DatagramCase{"our own looped-back probe gives nothing",
                     [] {
                         const auto probe = wsd::WsDiscoveryMessage::CreateProbe();
                         return std::string(probe.begin(), probe.end());
                     }(),
                     {}}),
    test::NameMember());

TEST(WsDiscoveryDatagramTest, AThousandAddressesStopAtTheServiceCap)
{
    std::string addresses;
    for (int i = 0; i < 1000; ++i)
        addresses += "http://192.0.2.11/" + std::to_string(i) + " ";
    const auto neighbors = Process(Matches({"<d:XAddrs>" + addresses + "</d:XAddrs>"}));
    ASSERT_EQ(neighbors.size(), 1U);
    EXPECT_EQ(neighbors[0].ServicesList.size(), 64U);
    EXPECT_EQ(neighbors[0].ServicesList.back(), "http://192.0.2.11/63");
}

TEST(WsDiscoveryDatagramTest, TheCapturedWsddAnswerIsOneEndpoint)
{
    std::ifstream in(ORVIK_SOURCE_DIR "/tests/discovery/fixtures/wsdd-probe-matches.xml", std::ios::binary);
    ASSERT_TRUE(in) << "fixture missing";
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto neighbors = Process(text);
    ASSERT_EQ(neighbors.size(), 1U);
    EXPECT_EQ(neighbors[0].Role, records::DeviceRole::Endpoint);
    EXPECT_EQ(neighbors[0].FriendlyName, std::nullopt);
}

} // namespace
} // namespace orvik::discovery
