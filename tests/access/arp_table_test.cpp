#include "access/network/ArpTable.h"

#include "support/NetworkNamespace.h"
#include "support/TestNames.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

using boost::asio::ip::make_address;
using test::NetworkNamespace;

std::string Shown(const std::optional<std::string>& mac)
{
    return mac ? *mac : "null";
}

// ---- the first MAC address in a text, as each system's tool prints its table --------------------

struct OutputCase
{
    const char* name;
    std::string_view output;
    const char* expected;
};

void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name;
}

const OutputCase OutputCases[] = {
    {"Windows line with dashes",
     "\r\nInterface: 192.168.1.5 --- 0xb\r\n  Internet Address      Physical Address      Type\r\n"
     "  192.168.1.20          00-1b-2c-3d-4e-5f     dynamic   \r\n",
     "00:1B:2C:3D:4E:5F"},
    {"macOS line with single digit groups", "? (192.168.1.20) at 0:1b:2c:3:4e:5f on en0 ifscope [ethernet]\n",
     "00:1B:2C:03:4E:5F"},
    {"Linux net tools line", "? (192.168.1.20) at 00:1b:2c:3d:4e:5f [ether] on eth0\n", "00:1B:2C:3D:4E:5F"},
    {"Linux kernel table field", "00:1b:2c:3d:4e:5f", "00:1B:2C:3D:4E:5F"},
    {"several addresses give the first",
     "? (192.168.1.20) at aa:bb:cc:dd:ee:01 on en0\n? (192.168.1.21) at 00:11:22:33:44:55 on en0\n",
     "AA:BB:CC:DD:EE:01"},
    {"an incomplete entry", "? (192.168.1.20) at (incomplete) on en0\n", nullptr},
    {"a Linux tool that found nothing", "192.168.1.20 (192.168.1.20) -- no entry\n", nullptr},
    {"a Windows tool that found nothing", "No ARP Entries Found.\r\n", nullptr},
    {"empty output", "", nullptr},
    {"mixed separators keep their own form", "192.168.1.20 00-1b:2c-3d:4e-5f dynamic", "00-1B:2C-3D:4E-5F"},
    {"dotted groups do not match", "001b.2c3d.4e5f", nullptr},
    {"a seventh group is not part of the match", "00:1b:2c:3d:4e:5f:60", "00:1B:2C:3D:4E:5F"},
    {"a match may begin inside a longer run of digits", "x123:45:67:89:ab:cd", "23:45:67:89:AB:CD"},
    {"five groups only", "00:1b:2c:3d:4e", nullptr},
};

class ArpOutputTest : public ::testing::TestWithParam<OutputCase>
{
};

TEST_P(ArpOutputTest, GivesTheFirstMacAddressNormalisedOrNull)
{
    const auto& c = GetParam();
    EXPECT_EQ(Shown(ArpTable::ExtractMac(c.output)), c.expected ? c.expected : "null");
}

INSTANTIATE_TEST_SUITE_P(Outputs, ArpOutputTest, ::testing::ValuesIn(OutputCases), test::NameMember());

struct NormalizeCase
{
    const char* name;
    std::string_view mac;
    const char* expected;
};

void PrintTo(const NormalizeCase& c, std::ostream* os)
{
    *os << c.name;
}

const NormalizeCase NormalizeCases[] = {
    {"colons", "00:1b:2c:3d:4e:5f", "00:1B:2C:3D:4E:5F"},
    {"dashes become colons", "00-1b-2c-3d-4e-5f", "00:1B:2C:3D:4E:5F"},
    {"single digits are padded", "a:b:c:d:e:f", "0A:0B:0C:0D:0E:0F"},
    {"colons decide when both appear", "00-1b:2c-3d:4e-5f", "00-1B:2C-3D:4E-5F"},
    {"three pieces keep their form", "0a:1b:2c", "0A:1B:2C"},
    {"a long piece keeps its length", "001:b:2c:3d:4e:5f", "001:0B:2C:3D:4E:5F"},
    {"empty pieces are kept and padded", "-1b-2c-3d-4e-5f", "00:1B:2C:3D:4E:5F"},
};

class NormalizeMacTest : public ::testing::TestWithParam<NormalizeCase>
{
};

TEST_P(NormalizeMacTest, GivesTheRegistryForm)
{
    EXPECT_EQ(ArpTable::NormalizeMac(GetParam().mac), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, NormalizeMacTest, ::testing::ValuesIn(NormalizeCases), test::NameMember());

// ---- the kernel's neighbour table ---------------------------------------------------------------

constexpr std::string_view KernelTable =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.2      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "192.168.1.20     0x1         0x2         00:1b:2c:3d:4e:5f     *        eth0\n"
    "192.168.1.21     0x1         0x6         aa:bb:cc:dd:ee:ff     *        eth0\n"
    "192.168.1.22     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "192.168.1.22     0x1         0x2         11:22:33:44:55:66     *        eth1\n"
    "192.168.1.23     0x1         0xc         00:00:00:00:00:00     *        eth0\n";

struct EntryCase
{
    const char* name;
    std::string_view address;
    const char* expected;
};

void PrintTo(const EntryCase& c, std::ostream* os)
{
    *os << c.name;
}

const EntryCase EntryCases[] = {
    {"a reachable entry", "192.168.1.20", "00:1b:2c:3d:4e:5f"},
    {"a permanent entry", "192.168.1.21", "aa:bb:cc:dd:ee:ff"},
    {"an incomplete entry", "192.168.1.2", nullptr},
    {"the complete entry on another interface", "192.168.1.22", "11:22:33:44:55:66"},
    {"a published proxy entry without an address", "192.168.1.23", nullptr},
    {"an address that only begins like a listed one", "192.168.1.200", nullptr},
    {"a listed address is not found by its beginning", "192.168.1", nullptr},
    {"no entry", "10.0.0.1", nullptr},
};

class KernelTableTest : public ::testing::TestWithParam<EntryCase>
{
};

TEST_P(KernelTableTest, FindsOnlyCompleteEntriesOfExactlyThatAddress)
{
    const auto& c = GetParam();
    const auto found = ArpTable::FindCompleteEntry(KernelTable, c.address);
    EXPECT_EQ(found ? std::string(*found) : "null", c.expected ? c.expected : "null");
}

INSTANTIATE_TEST_SUITE_P(Entries, KernelTableTest, ::testing::ValuesIn(EntryCases), test::NameMember());

// ---- inside a network namespace of the test's own ------------------------------------------------

TEST(ArpLookupTest, FindsANeighbourAddedToTheTableAndNothingForOthers)
{
    NetworkNamespace space("arp");
    if (!space.Usable())
        GTEST_SKIP() << space.Reason();
    for (const char* step :
         {"link add va0 type veth peer name va1", "link set va0 up", "link set va1 up", "addr add 192.0.2.1/24 dev va0",
          "neigh add 192.0.2.20 lladdr 00:1b:2c:3d:4e:5f dev va0",
          "neigh add 192.0.2.21 lladdr 0:a:b:c:d:e dev va0 nud stale", "neigh add 192.0.2.22 dev va0 nud incomplete"})
    {
        ASSERT_TRUE(space.Ip(step)) << "ip " << step;
    }
    const std::string result = space.RunInside([] {
        std::string text;
        for (const char* address : {"192.0.2.20", "192.0.2.21", "192.0.2.22", "192.0.2.2", "192.0.2.99", "2001:db8::1"})
            text += std::string(address) + " " + Shown(ArpTable::Resolve(make_address(address))) + "; ";
        return text;
    });
    EXPECT_EQ(result, "192.0.2.20 00:1B:2C:3D:4E:5F; 192.0.2.21 00:0A:0B:0C:0D:0E; 192.0.2.22 null; 192.0.2.2 null; "
                      "192.0.2.99 null; 2001:db8::1 null; ");
}

} // namespace
} // namespace orvik::access
