#include "service/text/NumberText.h"
#include "support/TestNames.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Case
{
    double value;
    const char* text;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.text;
}

class FormatDoubleCases : public testing::TestWithParam<Case>
{
};

TEST_P(FormatDoubleCases, WritesTheShortestTextWithTheExponentRule)
{
    EXPECT_EQ(orvik::text::FormatDouble(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatDoubleCases,
    testing::Values(Case{0.0, "0"}, Case{-0.0, "-0"}, Case{1.5, "1.5"}, Case{10.0, "10"}, Case{0.25, "0.25"},
                    Case{-3.0, "-3"}, Case{0.1, "0.1"}, Case{1.0 / 3.0, "0.3333333333333333"},
                    Case{0.0001, "0.0001"}, Case{0.00012, "0.00012"}, Case{0.00001, "1E-05"},
                    Case{0.000015, "1.5E-05"}, Case{1e-300, "1E-300"}, Case{1e14, "100000000000000"},
                    Case{123456789012345.6, "123456789012345.6"}, Case{999999999999999.0, "999999999999999"},
                    Case{1e15, "1E+15"}, Case{1.5e15, "1.5E+15"}, Case{1e20, "1E+20"}, Case{-1e20, "-1E+20"},
                    Case{1.7976931348623157e308, "1.7976931348623157E+308"},
                    Case{5e-324, "5E-324"}, Case{123.456, "123.456"}, Case{100.0, "100"}),
    [](const auto& info) { return orvik::test::CaseName(info.param.text); });

// Whatever the value, the text reads back to the same double.
TEST(FormatDouble, RoundTripsRandomValues)
{
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i)
    {
        double value;
        const std::uint64_t bits = rng();
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        const std::string text = orvik::text::FormatDouble(value);
        double back = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    }
}

// Byte counts in user messages: "12,288 bytes" whatever the user's locale.
TEST(FormatWithThousands, GroupsThreeDigitsWithCommas)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {12288, "12,288"},
        {999999, "999,999"},
        {1048576, "1,048,576"},
        {-1234567, "-1,234,567"},
        {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(orvik::text::FormatWithThousands(value), text) << value;
}

} // namespace
