// Range texts, host lists and the progress record of the range scan.
#include "discovery/scan/CidrRange.h"
#include "discovery/scan/CidrScan.h"
#include "service/runtime/Errors.h"
#include "support/TestNames.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

namespace ip = boost::asio::ip;
using namespace std::string_literals;

struct ParseCase
{
    std::string name;
    std::string Text;
    // None: the text is refused.
    std::optional<std::string> Address;
    std::int32_t Prefix = 0;
};

class CidrParseTest : public testing::TestWithParam<ParseCase>
{
};

TEST_P(CidrParseTest, ReadsTheAddressAsWrittenAndThePrefixOrRefusesWithTheTextAsGiven)
{
    const ParseCase& c = GetParam();
    if (c.Address)
    {
        const CidrBlock block = CidrRange::Parse(c.Text);
        EXPECT_EQ(block.Address.to_string(), *c.Address);
        EXPECT_EQ(block.PrefixLength, c.Prefix);
        return;
    }
    try
    {
        CidrRange::Parse(c.Text);
        ADD_FAILURE() << "accepted: " << c.Text;
    }
    catch (const runtime::ArgumentError& error)
    {
        // A failure's text is a C string: a NUL in the input ends it there.
        const std::string expected = "Invalid CIDR notation or prefix out of range (16-32): " + c.Text;
        EXPECT_EQ(std::string(error.what()), std::string(expected.c_str()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CidrParseTest,
    testing::Values(ParseCase{"HostBitsAreKept", "192.168.1.77/24", "192.168.1.77", 24},
                    ParseCase{"Slash16", "10.1.0.0/16", "10.1.0.0", 16},
                    ParseCase{"Slash32", "192.168.1.77/32", "192.168.1.77", 32},
                    ParseCase{"BlankBeforePrefix", "10.0.0.0/ 24", "10.0.0.0", 24},
                    ParseCase{"BlanksAroundPrefix", "10.0.0.0/\t24 \r\n", "10.0.0.0", 24},
                    ParseCase{"PlusSign", "10.0.0.0/+24", "10.0.0.0", 24},
                    ParseCase{"LeadingZeroInPrefix", "10.0.0.0/024", "10.0.0.0", 24},
                    ParseCase{"TopOfTheAddressSpace", "255.255.255.0/24", "255.255.255.0", 24},
                    ParseCase{"PrefixEight", "10.0.0.0/8", std::nullopt},
                    ParseCase{"PrefixFifteen", "10.0.0.0/15", std::nullopt},
                    ParseCase{"PrefixThirtyThree", "10.0.0.0/33", std::nullopt},
                    ParseCase{"OnlyThePrefix", "/33", std::nullopt},
                    ParseCase{"NoSlash", "10.0.0.0", std::nullopt},
                    ParseCase{"TwoSlashes", "10.0.0.0/24/1", std::nullopt},
                    ParseCase{"LetterPrefix", "10.0.0.0/x", std::nullopt},
                    ParseCase{"EmptyPrefix", "10.0.0.0/", std::nullopt},
                    ParseCase{"SignAlone", "10.0.0.0/+", std::nullopt},
                    ParseCase{"BlankBetweenSignAndDigits", "10.0.0.0/+ 24", std::nullopt},
                    ParseCase{"NegativePrefix", "10.0.0.0/-24", std::nullopt},
                    ParseCase{"PrefixPast32Bits", "1.2.3.4/2147483648", std::nullopt},
                    ParseCase{"PrefixFarPast32Bits", "1.2.3.4/99999999999999999999", std::nullopt},
                    ParseCase{"FullWidthDigits", "10.0.0.0/\xEF\xBC\x92\xEF\xBC\x94", std::nullopt},
                    ParseCase{"Ipv6", "::1/24", std::nullopt},
                    ParseCase{"ShortForm", "10.1/24", std::nullopt},
                    ParseCase{"SingleNumber", "167772160/24", std::nullopt},
                    ParseCase{"HexPart", "0x0a.0.0.0/24", std::nullopt},
                    ParseCase{"LeadingZeroPart", "010.0.0.0/24", std::nullopt},
                    ParseCase{"PartPast255", "10.0.0.256/24", std::nullopt},
                    ParseCase{"FiveParts", "10.0.0.0.1/24", std::nullopt},
                    ParseCase{"BlankInAddress", " 10.0.0.0/24", std::nullopt},
                    ParseCase{"EmbeddedNul", "10.0.0.0/2\0"s "4", std::nullopt},
                    ParseCase{"Empty", "", std::nullopt}),
    test::NameMember());

std::vector<std::string> Listed(const CidrHosts& hosts)
{
    std::vector<std::string> texts;
    for (const ip::address_v4& host : hosts)
        texts.push_back(host.to_string());
    return texts;
}

struct HostsCase
{
    std::string name;
    std::string Range;
    std::uint32_t Count = 0;
    std::string First;
    std::string Last;
};

class CidrHostsTest : public testing::TestWithParam<HostsCase>
{
};

TEST_P(CidrHostsTest, ListsEveryAddressButTheNetworkAndBroadcastInAscendingOrder)
{
    const HostsCase& c = GetParam();
    const CidrHosts hosts = CidrRange::EnumerateHosts(CidrRange::Parse(c.Range));
    ASSERT_EQ(hosts.Count(), c.Count);
    const std::vector<std::string> texts = Listed(hosts);
    ASSERT_EQ(texts.size(), c.Count);
    if (c.Count == 0)
        return;
    EXPECT_EQ(texts.front(), c.First);
    EXPECT_EQ(texts.back(), c.Last);
    for (std::uint32_t i = 1; i < hosts.Count(); ++i)
        ASSERT_EQ(CidrRange::ToUint(hosts.At(i)), CidrRange::ToUint(hosts.At(i - 1)) + 1) << i;
    // Every listing starts again from the first host.
    EXPECT_EQ(Listed(hosts), texts);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, CidrHostsTest,
    testing::Values(HostsCase{"HostBitsDoNotMatter", "192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254"},
                    HostsCase{"NetworkAddressWritten", "192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
                    HostsCase{"Slash32IsTheAddressItself", "192.168.1.77/32", 1, "192.168.1.77", "192.168.1.77"},
                    HostsCase{"Slash31HasNoHosts", "192.168.1.0/31", 0, "", ""},
                    HostsCase{"Slash30HasTwo", "192.168.1.5/30", 2, "192.168.1.5", "192.168.1.6"},
                    HostsCase{"Slash16", "10.1.0.0/16", 65534, "10.1.0.1", "10.1.255.254"},
                    HostsCase{"TopOfTheSpaceWithoutOverflow", "255.255.255.0/24", 254, "255.255.255.1",
                              "255.255.255.254"}),
    test::NameMember());

TEST(CidrRangeTest, AddressesAndNumbersConvertBothWaysWithTheFirstByteMostSignificant)
{
    EXPECT_EQ(CidrRange::ToUint(ip::make_address_v4("192.168.1.10")), (192u << 24) + (168u << 16) + (1u << 8) + 10u);
    EXPECT_EQ(CidrRange::FromUint(0x0A000001u).to_string(), "10.0.0.1");
    std::mt19937 random(24);
    for (std::uint32_t x : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(CidrRange::ToUint(CidrRange::FromUint(x)), x);
    for (int i = 0; i < 10000; ++i)
    {
        const std::uint32_t x = random();
        ASSERT_EQ(CidrRange::ToUint(CidrRange::FromUint(x)), x);
    }
}

TEST(CidrScanOptionsTest, EachOptionsObjectHasItsOwnDefaultPorts)
{
    CidrScanOptions first;
    const CidrScanOptions second;
    first.Ports.push_back(1);
    EXPECT_EQ(second.Ports, (std::vector<std::int32_t>{80, 443, 8080, 9000}));
    EXPECT_EQ(second.MaxConcurrency, 50);
    EXPECT_EQ(second.ConnectTimeoutMs, 2000);
    EXPECT_FALSE(second.Cidr.has_value());
}

TEST(CidrScanProgressTest, EqualsByAllFourMembersAndPrintsThemInOrder)
{
    const CidrScanProgress progress{"10.0.0.0/24", 3, 254, 1};
    EXPECT_EQ(progress, (CidrScanProgress{"10.0.0.0/24", 3, 254, 1}));
    EXPECT_NE(progress, (CidrScanProgress{"10.0.0.0/24", 3, 254, 2}));
    EXPECT_NE(progress, (CidrScanProgress{"10.0.0.0/25", 3, 254, 1}));
    EXPECT_EQ(progress.ToString(), "CidrScanProgress { Cidr = 10.0.0.0/24, Scanned = 3, Total = 254, Found = 1 }");
    EXPECT_EQ(CidrScanProgress{}.ToString(), "CidrScanProgress { Cidr = , Scanned = 0, Total = 0, Found = 0 }");
}

} // namespace
} // namespace orvik::discovery
