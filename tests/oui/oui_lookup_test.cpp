#include "oui/MakerOui.h"
#include "oui/OuiLookup.h"

#include "support/TestNames.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvik::oui
{
namespace
{

std::string Shown(const std::optional<std::string_view>& name)
{
    return name ? "\"" + std::string(*name) + "\"" : "null";
}

struct LookupCase
{
    const char* name;
    std::string_view mac;
    const char* expected; // null: no name
};

void PrintTo(const LookupCase& c, std::ostream* os)
{
    *os << c.name;
}

// Names as Debian 12's ieee-data listing (2022-08-27) gives them.
const LookupCase LookupCases[] = {
    {"dashes upper case", "00-1A-2B-3C-4D-5E", "Ayecom Technology Co., Ltd."},
    {"colons lower case", "00:1a:2b:3c:4d:5e", "Ayecom Technology Co., Ltd."},
    {"no separators", "001A2B3C4D5E", "Ayecom Technology Co., Ltd."},
    {"mixed separators", "00-1a:2B-3c:4D-5e", "Ayecom Technology Co., Ltd."},
    {"the prefix alone", "001a2b", "Ayecom Technology Co., Ltd."},
    {"anything after the prefix is not read", "00:1A:2B and then \xC3\xA9 or .", "Ayecom Technology Co., Ltd."},
    {"single digit groups run across the group boundaries", "0:1a:2b:3c:4d:5e", nullptr},
    {"dotted groups", "001A.2B3C.4D5E", nullptr},
    {"blanks between the groups", "00 1A 2B 3C 4D 5E", nullptr},
    {"blank before the address", " 00:1A:2B:3C:4D:5E", nullptr},
    {"two groups", "00:1A", nullptr},
    {"five digits", "00:1A:2", nullptr},
    {"separators only", "::--::-:", nullptr},
    {"empty", "", nullptr},
    {"not hexadecimal", "GG:HH:II:JJ:KK:LL", nullptr},
    {"non ASCII letters", "\xC3\x84\x42:CD:EF:01:02:03", nullptr},
    {"a trailing space after the name is trimmed", "08:97:98:00:00:01", "COMPAL INFORMATION (KUNSHAN) CO., LTD."},
    {"non ASCII in a name is kept", "20-32-33-00-00-01", "SHENZHEN BILIAN ELECTRONIC CO.\xEF\xBC\x8CLTD"},
    {"a repeated prefix takes its last row", "08:00:30:12:34:56", "CERN"},
    {"the first assignment", "00:00:00:00:00:01", "XEROX CORPORATION"},
    {"a well known vendor", "00:00:0c:07:ac:01", "Cisco Systems, Inc"},
    {"an industrial vendor", "08-61-95-AA-BB-CC", "Rockwell Automation"},
    {"a block of the smaller registries", "70:B3:D5:01:23:45", "IEEE Registration Authority"},
    {"an assignment without its holder", "11:00:AA:00:00:00", "Private"},
    {"a listed locally administered prefix", "02:C0:8C:00:00:01", "3COM"},
    {"an unlisted locally administered address is not masked", "02:00:00:12:34:56", nullptr},
    {"an unassigned prefix", "0C:1B:2C:00:00:00", nullptr},
};

class OuiLookupTableTest : public ::testing::TestWithParam<LookupCase>
{
};

TEST_P(OuiLookupTableTest, GivesTheRegisteredNameOrNull)
{
    const auto& c = GetParam();
    EXPECT_EQ(Shown(OuiLookup::Lookup(c.mac)), c.expected ? "\"" + std::string(c.expected) + "\"" : "null");
}

INSTANTIATE_TEST_SUITE_P(Forms, OuiLookupTableTest, ::testing::ValuesIn(LookupCases), test::NameMember());

TEST(OuiLookupTest, TheMakersOwnPrefixGivesExactlyTheMakerWordInEveryForm)
{
    const std::string oui(MakerOui);
    std::string lower;
    for (const char c : oui)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    const std::string colons = oui.substr(0, 2) + ":" + oui.substr(2, 2) + ":" + oui.substr(4, 2) + ":01:02:03";
    const std::string dashes = lower.substr(0, 2) + "-" + lower.substr(2, 2) + "-" + lower.substr(4, 2) + "-01-02-03";
    for (const std::string& mac : {oui, lower, colons, dashes, oui + "010203"})
        EXPECT_EQ(Shown(OuiLookup::Lookup(mac)), "\"Quorvex\"") << mac;
}

TEST(OuiLookupTest, AnAbsentMacGivesNull)
{
    EXPECT_EQ(OuiLookup::Lookup(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(Shown(OuiLookup::Lookup(std::optional<std::string>("00:00:0C:00:00:00"))), "\"Cisco Systems, Inc\"");
}

// The listing read here independently of the generator: every assignment with a name, trimmed,
// the last row of a repeated prefix winning.
std::map<std::uint32_t, std::string> ReadListing()
{
    std::map<std::uint32_t, std::string> rows;
    std::ifstream listing(ORVIK_OUI_LISTING);
    std::string line;
    while (std::getline(listing, line))
    {
        const auto marker = line.find("(base 16)");
        if (marker == std::string::npos || line.size() < 6)
            continue;
        const auto first = line.find_first_not_of(" \t\r", marker + 9);
        const auto last = line.find_last_not_of(" \t\r");
        if (first == std::string::npos || last < first)
            continue;
        rows[static_cast<std::uint32_t>(std::stoul(line.substr(0, 6), nullptr, 16))] = line.substr(first, last - first + 1);
    }
    return rows;
}

std::string Mac(std::uint32_t prefix)
{
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:ab:cd:ef", static_cast<unsigned>(prefix >> 16),
                  static_cast<unsigned>((prefix >> 8) & 0xFF), static_cast<unsigned>(prefix & 0xFF));
    return text;
}

TEST(OuiLookupTest, EveryAssignmentOfTheListingIsFoundAndItsUnassignedNeighboursAreNot)
{
    const auto rows = ReadListing();
    ASSERT_GT(rows.size(), 10000u) << "cannot read " << ORVIK_OUI_LISTING;
    const std::uint32_t maker = static_cast<std::uint32_t>(std::stoul(std::string(MakerOui), nullptr, 16));
    EXPECT_EQ(rows.count(maker), 0u) << "the listing assigns the maker's prefix";

    int wrong = 0;
    for (const auto& [prefix, name] : rows)
    {
        const auto found = OuiLookup::Lookup(Mac(prefix));
        if (!found || *found != name)
        {
            if (++wrong <= 5)
                ADD_FAILURE() << Mac(prefix) << ": " << Shown(found) << " instead of \"" << name << "\"";
        }
        const std::uint32_t next = (prefix + 1) & 0xFFFFFF;
        if (next != maker && rows.count(next) == 0 && OuiLookup::Lookup(Mac(next)))
        {
            if (++wrong <= 5)
                ADD_FAILURE() << Mac(next) << " is unassigned but gives " << Shown(OuiLookup::Lookup(Mac(next)));
        }
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace orvik::oui
