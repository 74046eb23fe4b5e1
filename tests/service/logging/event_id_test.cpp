#include "service/logging/EventId.h"

#include <cstdint>
#include <string_view>

#include <ostream>

#include <gtest/gtest.h>

namespace {

using orvik::logging::EventIdFromName;

static_assert(EventIdFromName("LogStartingUpgrade") == 1900061895, "usable in constant expressions");

struct NamedId
{
    const char* name;
    std::int32_t id;
};

// Prints the case by its name in test listings.
void PrintTo(const NamedId& c, std::ostream* os)
{
    *os << c.name;
}

class EventIdCases : public testing::TestWithParam<NamedId>
{
};

TEST_P(EventIdCases, HashesTheNameLikeThePublishedIds)
{
    EXPECT_EQ(EventIdFromName(GetParam().name), GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    PublishedIds, EventIdCases,
    testing::Values(
        // Discovery registry events.
        NamedId{"LogAdapterStarting", 843312948}, NamedId{"LogAdapterStopping", 641910176},
        NamedId{"LogIgnoringNoMac", 1354011542}, NamedId{"LogDeviceDiscovered", 1108416995},
        NamedId{"LogDuplicateDevice", 327416868}, NamedId{"LogGenericDeviceDiscovered", 774979006},
        NamedId{"LogRekeyed", 1264764910}, NamedId{"LogAutoPromoted", 2035993362},
        NamedId{"LogDeviceRemoved", 652961851},
        // Device manager events.
        NamedId{"LogDeviceOnline", 750776008}, NamedId{"LogDeviceOfflineWithException", 374792995},
        NamedId{"LogDeviceOffline", 1599203118}, NamedId{"LogManuallyAdding", 110955205},
        NamedId{"LogFetchingDeviceInfo", 711459325}, NamedId{"LogConfiguringDevice", 1420457502},
        NamedId{"LogRebootingDevice", 1682935086}, NamedId{"LogStartingUpgrade", 1900061895},
        NamedId{"LogCheckingForUpdate", 795857361},
        // Upgrade and boot-server events.
        NamedId{"LogUpgradeComplete", 1413126440}, NamedId{"LogBootpRequestReceived", 2066723097}),
    [](const testing::TestParamInfo<NamedId>& info) { return std::string(info.param.name); });

// The reference walks UTF-16 text produced by the compiler, so it checks the UTF-8 decoding.
std::int32_t ReferenceId(std::u16string_view name)
{
    std::uint32_t hash = 2166136261u;
    for (char16_t unit : name)
    {
        hash ^= unit;
        hash *= 16777619u;
    }
    const auto value = static_cast<std::int64_t>(static_cast<std::int32_t>(hash));
    return static_cast<std::int32_t>(value < 0 ? -value : value);
}

TEST(EventIdFromName, HashesNonAsciiNamesOverTheirUtf16CodeUnits)
{
    EXPECT_EQ(EventIdFromName("Log\xC3\xA9t\xC3\xA9"), ReferenceId(u"Log\u00E9t\u00E9"));
    EXPECT_EQ(EventIdFromName("Re-keyed \xE2\x86\x92 ARP"), ReferenceId(u"Re-keyed \u2192 ARP"));
    // Outside the basic plane: two code units, two steps.
    EXPECT_EQ(EventIdFromName("Log\xF0\x9F\x98\x80"), ReferenceId(u"Log\U0001F600"));
    EXPECT_EQ(EventIdFromName("Bad\xFFName"), ReferenceId(u"Bad\uFFFDName"));
    EXPECT_EQ(EventIdFromName(""), ReferenceId(u""));
}

} // namespace
