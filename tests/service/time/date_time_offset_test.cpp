#include "service/time/DateTimeOffset.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace orvik {
namespace {

using namespace std::chrono;

DateTimeOffset At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t fractionTicks = 0,
                  int offsetMinutes = 0)
{
    const auto days = sys_days{year{y} / month{mo} / day{d}};
    const DateTimeOffset utcMidnight{time_point_cast<system_clock::duration>(days)};
    const std::int64_t clock = utcMidnight.ClockTicks() + ((h * 60 + mi) * 60 + s) * DateTimeOffset::TicksPerSecond +
                               fractionTicks;
    return DateTimeOffset(clock, offsetMinutes);
}

// Pins the process time zone with a POSIX rule (no zone database needed) and restores it.
class PinnedTimeZone
{
public:
    explicit PinnedTimeZone(const char* rule)
    {
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~PinnedTimeZone()
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(DateTimeOffset, WritesTheIsoFormWithTrimmedFractionAndNumericOffset)
{
    const std::pair<DateTimeOffset, const char*> cases[] = {
        {At(2025, 3, 4, 5, 6, 7), "2025-03-04T05:06:07+00:00"},
        {At(2025, 3, 4, 5, 6, 7, 5'000'000), "2025-03-04T05:06:07.5+00:00"},
        {At(2025, 3, 4, 5, 6, 7, 1'200'000), "2025-03-04T05:06:07.12+00:00"},
        {At(2025, 3, 4, 5, 6, 7, 1), "2025-03-04T05:06:07.0000001+00:00"},
        {At(2025, 3, 4, 23, 59, 59, 9'999'999, 90), "2025-03-04T23:59:59.9999999+01:30"},
        {At(2024, 2, 29, 0, 0, 0, 0, -300), "2024-02-29T00:00:00-05:00"},
        {DateTimeOffset(), "0001-01-01T00:00:00+00:00"},
        {DateTimeOffset(DateTimeOffset::MaxTicks, 0), "9999-12-31T23:59:59.9999999+00:00"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(FormatIso8601(value), text);
}

TEST(DateTimeOffset, WritesTheRoundTripFormWithSevenFractionDigits)
{
    const std::pair<DateTimeOffset, const char*> cases[] = {
        {At(2025, 3, 4, 5, 6, 7), "2025-03-04T05:06:07.0000000+00:00"},
        {At(2025, 3, 4, 5, 6, 7, 1'234'500), "2025-03-04T05:06:07.1234500+00:00"},
        {At(2025, 3, 4, 5, 6, 7, 1), "2025-03-04T05:06:07.0000001+00:00"},
        {At(2025, 3, 4, 23, 59, 59, 9'999'999, 90), "2025-03-04T23:59:59.9999999+01:30"},
        {At(2024, 2, 29, 0, 0, 0, 5'000'000, -300), "2024-02-29T00:00:00.5000000-05:00"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(FormatIso8601RoundTrip(value), text);
}

TEST(DateTimeOffset, ConvertsToAndFromTheSystemClock)
{
    const auto now = system_clock::now();
    const DateTimeOffset value(now);
    EXPECT_EQ(value.OffsetMinutes(), 0);
    EXPECT_EQ(time_point_cast<microseconds>(value.ToTimePoint()), time_point_cast<microseconds>(now));
    EXPECT_EQ(DateTimeOffset(system_clock::time_point{}).ClockTicks(), 621'355'968'000'000'000);
    EXPECT_EQ(At(2025, 3, 4, 5, 6, 7).ToTimePoint(), sys_days{2025y / 3 / 4} + 5h + 6min + 7s);
}

TEST(DateTimeOffset, EqualityComparesTheUtcInstant)
{
    EXPECT_EQ(At(2025, 3, 4, 10, 0, 0, 0, 60), At(2025, 3, 4, 9, 0, 0));
    EXPECT_NE(At(2025, 3, 4, 10, 0, 0, 0, 60), At(2025, 3, 4, 10, 0, 0));
    EXPECT_LT(At(2025, 3, 4, 10, 0, 0, 0, 60), At(2025, 3, 4, 9, 30, 0));
}

TEST(DateTimeOffset, RejectsValuesOutsideTheRange)
{
    EXPECT_THROW(DateTimeOffset(-1, 0), std::out_of_range);
    EXPECT_THROW(DateTimeOffset(0, 60), std::out_of_range); // the UTC instant is before year 1
    EXPECT_THROW(DateTimeOffset(DateTimeOffset::MaxTicks, -60), std::out_of_range);
    EXPECT_THROW(DateTimeOffset(0, 15 * 60), std::out_of_range);
}

struct ReadCase
{
    const char* text;
    DateTimeOffset expected;
    int offset;
};

TEST(TryParseIso8601, ReadsExplicitOffsetsAndKeepsThem)
{
    const ReadCase cases[] = {
        {"2025-03-04T05:06:07Z", At(2025, 3, 4, 5, 6, 7), 0},
        {"2025-03-04T05:06:07+00:00", At(2025, 3, 4, 5, 6, 7), 0},
        {"2025-03-04T05:06:07.12+01:00", At(2025, 3, 4, 5, 6, 7, 1'200'000, 60), 60},
        {"2025-03-04T05:06:07.1234567-09:30", At(2025, 3, 4, 5, 6, 7, 1'234'567, -570), -570},
        {"2025-03-04T05:06Z", At(2025, 3, 4, 5, 6, 0), 0},
        {"2024-02-29T23:59:59.5+14:00", At(2024, 2, 29, 23, 59, 59, 5'000'000, 840), 840},
    };
    for (const auto& c : cases)
    {
        const auto value = TryParseIso8601(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(*value, c.expected) << c.text;
        EXPECT_EQ(value->OffsetMinutes(), c.offset) << c.text;
    }
    EXPECT_EQ(FormatIso8601(*TryParseIso8601("2025-03-04T05:06:07.120+01:00")), "2025-03-04T05:06:07.12+01:00");
}

TEST(TryParseIso8601, TakesTextWithoutOffsetInTheLocalZone)
{
    const PinnedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto winterMidnight = TryParseIso8601("2025-01-15");
    ASSERT_TRUE(winterMidnight);
    EXPECT_EQ(FormatIso8601(*winterMidnight), "2025-01-15T00:00:00+01:00");
    EXPECT_EQ(*winterMidnight, At(2025, 1, 14, 23, 0, 0));

    const auto summer = TryParseIso8601("2025-07-01T12:30:00.25");
    ASSERT_TRUE(summer);
    EXPECT_EQ(FormatIso8601(*summer), "2025-07-01T12:30:00.25+02:00");

    const PinnedTimeZone west("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(FormatIso8601(*TryParseIso8601("2025-01-15")), "2025-01-15T00:00:00-05:00");
}

TEST(TryParseIso8601, RejectsEverythingElse)
{
    const char* bad[] = {
        "",
        "2025",
        "2025-03",
        "2025-3-04",
        "20250304",
        "2025-03-04T",
        "2025-03-04T05",
        "2025-03-04 05:06:07Z",
        "2025-03-04t05:06:07Z",
        "2025-03-04T05:06:07z",
        "2025-02-29T00:00:00Z",
        "2025-13-01",
        "2025-00-10",
        "0000-01-01",
        "2025-03-04T24:00:00Z",
        "2025-03-04T05:60:00Z",
        "2025-03-04T05:06:60Z",
        "2025-03-04T05:06:07.Z",
        "2025-03-04T05:06:07.12345678Z",
        "2025-03-04T05:06.5Z",
        "2025-03-04T05:06:07+0100",
        "2025-03-04T05:06:07+01",
        "2025-03-04T05:06:07+15:00",
        "2025-03-04T05:06:07+01:60",
        "2025-03-04T05:06:07Z ",
        " 2025-03-04",
        "0001-01-01T00:00:00+01:00",
        "9999-12-31T23:59:59-01:00",
    };
    for (const char* text : bad)
        EXPECT_FALSE(TryParseIso8601(text)) << text;
}

} // namespace
} // namespace orvik
