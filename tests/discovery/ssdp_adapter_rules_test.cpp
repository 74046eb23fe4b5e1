// The adapter's pure rules: the MAC a byebye names, which replies are the maker's, the port a
// maker location gives, and what is read from another device's description document.
#include "discovery/adapters/SsdpDiscoveryAdapter.h"
#include "discovery/ssdp/UpnpDescription.h"
#include "oui/MakerOui.h"
#include "support/TestNames.h"

#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

struct UsnCase
{
    std::string name;
    std::optional<std::string> usn;
    std::optional<std::string> mac;
};

class ByeByeMacTest : public ::testing::TestWithParam<UsnCase>
{
};

TEST_P(ByeByeMacTest, TakesTheLastTwelveCharactersAfterUuidWithoutDashes)
{
    EXPECT_EQ(SsdpDiscoveryAdapter::MacFromUsn(GetParam().usn), GetParam().mac);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByeByeMacTest,
    ::testing::Values(UsnCase{"a uuid ending in a MAC gives that MAC", "uuid:2f402f80-da50-11e1-9b23-0a1b2c3d4e5f",
                              "0A:1B:2C:3D:4E:5F"},
                      UsnCase{"upper case UUID counts and the case received is upper cased",
                              "UUID:abcdef-012345", "AB:CD:EF:01:23:45"},
                      UsnCase{"eleven characters after uuid give no MAC", "uuid:0a1b2c-3d4e5", std::nullopt},
                      UsnCase{"exactly twelve give a MAC", "uuid:0a1b2c3d4e5f", "0A:1B:2C:3D:4E:5F"},
                      UsnCase{"digits are not checked for being hexadecimal", "uuid:zzzzzzzzzzzz",
                              "ZZ:ZZ:ZZ:ZZ:ZZ:ZZ"},
                      UsnCase{"a USN without uuid gives no MAC", "0a1b2c3d4e5f0a1b", std::nullopt},
                      UsnCase{"an absent USN gives no MAC", std::nullopt, std::nullopt}),
    test::NameMember());

struct MakerCase
{
    std::string name;
    std::optional<std::string> st;
    std::optional<std::string> usn;
    bool maker;
};

class MakerReplyTest : public ::testing::TestWithParam<MakerCase>
{
};

TEST_P(MakerReplyTest, NamesAMakerTypeOrCarriesTheMakersPrefix)
{
    ssdp::SsdpResponse response;
    response.ServiceType = GetParam().st;
    response.UniqueServiceName = GetParam().usn;
    EXPECT_EQ(SsdpDiscoveryAdapter::IsQuorvexResponse(response), GetParam().maker);
}

const std::string MakerUuidText = "uuid:2f402f80-da50-11e1-9b23-" + std::string(oui::MakerOui) + "0a1b2c";

INSTANTIATE_TEST_SUITE_P(
    Cases, MakerReplyTest,
    ::testing::Values(MakerCase{"the KR type", "urn:schemas-upnp-org:device:QuorvexKR:1", std::nullopt, true},
                      MakerCase{"the TL type in lower case", "urn:schemas-upnp-org:device:quorvextl:1", std::nullopt,
                                true},
                      MakerCase{"a root device whose USN has the maker prefix", "upnp:rootdevice", MakerUuidText, true},
                      MakerCase{"a root device of another maker", "upnp:rootdevice", "uuid:0000", false},
                      MakerCase{"nothing at all", std::nullopt, std::nullopt, false}),
    test::NameMember());

struct PortCase
{
    std::string name;
    std::string location;
    std::optional<std::int32_t> port;
};

class LocationPortTest : public ::testing::TestWithParam<PortCase>
{
};

TEST_P(LocationPortTest, IsTheLocationsOwnElseTheSchemesDefault)
{
    const auto location = ssdp::SsdpResponseParser::ParseAbsoluteLocation(GetParam().location);
    ASSERT_TRUE(location);
    EXPECT_EQ(SsdpDiscoveryAdapter::LocationPort(*location), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocationPortTest,
                         ::testing::Values(PortCase{"its own port", "http://192.0.2.7:5001/description.xml", 5001},
                                           PortCase{"http without a port is 80", "http://192.0.2.7/d.xml", 80},
                                           PortCase{"https without a port is 443", "HTTPS://192.0.2.7/d.xml", 443},
                                           PortCase{"an empty port is the default", "http://192.0.2.7:/d.xml", 80},
                                           PortCase{"another scheme is no usable location", "ftp://192.0.2.7/d.xml",
                                                    std::nullopt}),
                         test::NameMember());

struct DescriptionCase
{
    std::string name;
    std::string body;
    std::optional<ssdp::GenericDeviceDescription> expected;
};

class UpnpDescriptionTest : public ::testing::TestWithParam<DescriptionCase>
{
};

TEST_P(UpnpDescriptionTest, ReadsTheFirstDeviceInTheRootsDefaultNamespace)
{
    EXPECT_EQ(ssdp::ParseUpnpDescription(GetParam().body), GetParam().expected);
}

ssdp::GenericDeviceDescription Names(std::optional<std::string> friendly, std::optional<std::string> maker,
                                     std::optional<std::string> model)
{
    return {std::move(friendly), std::move(maker), std::move(model)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpnpDescriptionTest,
    ::testing::Values(
        DescriptionCase{"the upnp namespace as default gives the three names",
                        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>TV</friendlyName>"
                        "<manufacturer>Acme</manufacturer><modelName>X1</modelName></device></root>",
                        Names("TV", "Acme", "X1")},
        DescriptionCase{"devices in another namespace than the roots default give none",
                        "<root xmlns=\"urn:a\"><b:device xmlns:b=\"urn:b\"><b:friendlyName>TV</b:friendlyName>"
                        "</b:device></root>",
                        std::nullopt},
        DescriptionCase{"a name deeper than a direct child is not used",
                        "<root><device><x><friendlyName>TV</friendlyName></x><modelName> M </modelName></device>"
                        "</root>",
                        Names(std::nullopt, std::nullopt, " M ")},
        DescriptionCase{"the first device in document order wins",
                        "<root><device><friendlyName>A</friendlyName><deviceList><device><friendlyName>B"
                        "</friendlyName></device></deviceList></device></root>",
                        Names("A", std::nullopt, std::nullopt)},
        DescriptionCase{"no device element gives none", "<root><other/></root>", std::nullopt},
        DescriptionCase{"a body that is no xml gives none", "<html><body>", std::nullopt},
        DescriptionCase{"an external entity is never fetched",
                        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><r><device><friendlyName>&e;"
                        "</friendlyName></device></r>",
                        Names("", std::nullopt, std::nullopt)}),
    test::NameMember());

} // namespace
} // namespace orvik::discovery
