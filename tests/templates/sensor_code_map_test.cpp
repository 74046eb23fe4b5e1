// The sensor code map: names by table, the reverse lookup, wiring, and the first use of the
// reverse tables from many threads at once (ctest runs each case in its own process, so that case
// really is the first use).
#include "templates/SensorCodeMap.h"

#include "support/TestNames.h"

#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using Text = std::optional<std::string_view>;
constexpr Text Null = std::nullopt;

struct ToSensorTypeCase
{
    std::string name;
    std::int32_t code;
    Text lineType;
    std::string expected;
};

class SensorTypeNames : public ::testing::TestWithParam<ToSensorTypeCase>
{
};

TEST_P(SensorTypeNames, NameTheCodeFromTheTableTheLineTypeChooses)
{
    const auto& c = GetParam();
    EXPECT_EQ(SensorCodeMap::ToSensorType(c.code, c.lineType), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SensorTypeNames,
    ::testing::Values(
        ToSensorTypeCase{"rtd upper case picks the RTD table", 128, "RTD", "Pt100-385"},
        ToSensorTypeCase{"analogue input picks the range table", 128, "analogInput", "unknown-128"},
        ToSensorTypeCase{"thermocouple in any case", 15, "Thermocouple", "K"},
        ToSensorTypeCase{"null line type picks the range table", 15, Null, "unknown-15"},
        ToSensorTypeCase{"range table for analogue input", 8, "analogInput", "+/-10V"},
        ToSensorTypeCase{"range table for relay", 8, "relay", "+/-10V"},
        ToSensorTypeCase{"rtd table does not hold a range code", 8, "rtd", "unknown-8"},
        ToSensorTypeCase{"rtd with a trailing blank is no rtd", 128, "rtd ", "unknown-128"},
        ToSensorTypeCase{"empty line type picks the range table", 26, "", "0-20mA"},
        ToSensorTypeCase{"negative code keeps its sign", -5, Null, "unknown--5"},
        ToSensorTypeCase{"code 41 is an RTD type", 41, "rtd", "Ni120-672"},
        ToSensorTypeCase{"code 41 is unknown as a range", 41, "analogOutput", "unknown-41"}),
    test::NameMember());

struct ToCodeCase
{
    std::string name;
    std::string_view sensor;
    Text lineType;
    std::int32_t expected;
};

class SensorCodes : public ::testing::TestWithParam<ToCodeCase>
{
};

TEST_P(SensorCodes, LookTheNameUpIgnoringCaseWithoutTrimming)
{
    const auto& c = GetParam();
    EXPECT_EQ(SensorCodeMap::ToCode(c.sensor, c.lineType), std::optional<std::int32_t>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SensorCodes,
    ::testing::Values(ToCodeCase{"rtd name in lower case", "pt100-385", "rtd", 128},
                      ToCodeCase{"range name with lower case v and no line type", "+/-10v", Null, 8},
                      ToCodeCase{"thermocouple name in the range table", "K", "analogInput", 0},
                      ToCodeCase{"unknown name is not parsed back", "unknown-99", "rtd", 0},
                      ToCodeCase{"name with a leading blank", " K", "thermocouple", 0},
                      ToCodeCase{"thermocouple name in lower case", "j", "THERMOCOUPLE", 14}),
    test::NameMember());

// Every name the forward tables give turns back into its code; the tables are 10, 8 and 11 long.
TEST(SensorCodeMap, EveryTableEntryRoundTrips)
{
    struct Table
    {
        Text lineType;
        int entries;
    };
    for (const Table& table : {Table{"rtd", 10}, Table{"thermocouple", 8}, Table{"analogInput", 11}})
    {
        int found = 0;
        for (std::int32_t code = -1; code <= 300; ++code)
        {
            const std::string name = SensorCodeMap::ToSensorType(code, table.lineType);
            if (name.starts_with("unknown-"))
            {
                EXPECT_EQ(name, "unknown-" + std::to_string(code));
                continue;
            }
            ++found;
            EXPECT_EQ(SensorCodeMap::ToCode(name, table.lineType), code) << name;
        }
        EXPECT_EQ(found, table.entries) << table.lineType.value_or("null");
    }
}

TEST(SensorCodeMap, WiringNamesAreTheWireCountsTwoToFour)
{
    EXPECT_EQ(SensorCodeMap::ToWiring(2), "2-wire");
    EXPECT_EQ(SensorCodeMap::ToWiring(3), "3-wire");
    EXPECT_EQ(SensorCodeMap::ToWiring(4), "4-wire");
    for (const std::optional<std::int32_t> none : {std::optional<std::int32_t>(1), std::optional<std::int32_t>(5),
                                                   std::optional<std::int32_t>(-3), std::optional<std::int32_t>()})
        EXPECT_EQ(SensorCodeMap::ToWiring(none), std::nullopt);
}

TEST(SensorCodeMap, WiringNamesReadBackOnlyExactly)
{
    EXPECT_EQ(SensorCodeMap::FromWiring("4-wire"), 4);
    EXPECT_EQ(SensorCodeMap::FromWiring("2-wire"), 2);
    EXPECT_EQ(SensorCodeMap::FromWiring("4-Wire"), std::nullopt);
    EXPECT_EQ(SensorCodeMap::FromWiring(" 4-wire"), std::nullopt);
    EXPECT_EQ(SensorCodeMap::FromWiring(Null), std::nullopt);
}

// Sixteen threads make their first lookups in all three reverse tables at the same moment; every
// one must see complete tables.
TEST(SensorCodeMap, FirstUseFromManyThreadsAtOnceSeesCompleteTables)
{
    constexpr int Threads = 16;
    std::barrier start(Threads);
    std::vector<int> wrong(Threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
    {
        threads.emplace_back([&, t] {
            const Text type = t % 3 == 0 ? Text("rtd") : t % 3 == 1 ? Text("thermocouple") : Null;
            const std::string_view firstName = t % 3 == 0 ? "Pt1000-375" : t % 3 == 1 ? "N" : "+/-0.25V";
            start.arrive_and_wait();
            if (SensorCodeMap::ToCode(firstName, type) == 0)
                ++wrong[static_cast<std::size_t>(t)];
            for (std::int32_t code = 0; code <= 200; ++code)
            {
                const std::string name = SensorCodeMap::ToSensorType(code, type);
                if (!name.starts_with("unknown-") && SensorCodeMap::ToCode(name, type) != code)
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(Threads, 0));
}

} // namespace
} // namespace orvik::templates
