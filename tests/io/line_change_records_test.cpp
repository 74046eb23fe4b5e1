// The line-change records: their exact JSON, their value semantics and their text form.
#include "io/monitor/LineChangeRecords.h"
#include "io/monitor/LineChangeRecordsJson.h"
#include "service/json/JsonForm.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

namespace orvik::io::test
{
namespace
{

// 2025-03-04T05:06:07 plus the given ticks, at the given offset (minutes).
DateTimeOffset At(std::int64_t extraTicks = 0, int offsetMinutes = 0)
{
    const auto utc = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + std::chrono::hours(5) +
                     std::chrono::minutes(6) + std::chrono::seconds(7);
    const DateTimeOffset base{std::chrono::system_clock::time_point(utc)};
    return DateTimeOffset(base.ClockTicks() + extraTicks + offsetMinutes * DateTimeOffset::TicksPerMinute,
                          offsetMinutes);
}

TEST(LineChangeRecordsTest, ADigitalChangeIsWrittenWithItsFiveMembersInOrderAndAnAbsentChangeTypeAsNull)
{
    const IOLineChangedEventArgs change{3, 0, 1, At(), "RisingEdge"};
    EXPECT_EQ(json::ToJson(change),
              R"({"lineIndex":3,"oldValue":0,"newValue":1,"timestamp":"2025-03-04T05:06:07\u002B00:00","changeType":"RisingEdge"})");
    const IOLineChangedEventArgs absent{3, 1, 0, At(2'500'000), std::nullopt};
    EXPECT_EQ(json::ToJson(absent),
              R"({"lineIndex":3,"oldValue":1,"newValue":0,"timestamp":"2025-03-04T05:06:07.25\u002B00:00","changeType":null})");
}

TEST(LineChangeRecordsTest, AnAnalogueChangeIsWrittenWithShortestNumbersAndANullUnit)
{
    const AnalogIOLineChangedEventArgs change{1, "analogInput", 12.0, 4.5, std::nullopt, At()};
    EXPECT_EQ(json::ToJson(change),
              R"({"lineIndex":1,"lineType":"analogInput","oldValue":12,"newValue":4.5,"unit":null,"timestamp":"2025-03-04T05:06:07\u002B00:00"})");
    const AnalogIOLineChangedEventArgs quarter{0, std::nullopt, 0.25, 1e-7, "mA", At(1)};
    EXPECT_EQ(json::ToJson(quarter),
              R"({"lineIndex":0,"lineType":null,"oldValue":0.25,"newValue":1E-07,"unit":"mA","timestamp":"2025-03-04T05:06:07.0000001\u002B00:00"})");
}

TEST(LineChangeRecordsTest, ANotANumberReadingCannotBeWritten)
{
    const AnalogIOLineChangedEventArgs change{0, "analogInput", 0, std::nan(""), std::nullopt, At()};
    EXPECT_ANY_THROW(json::ToJson(change));
}

TEST(LineChangeRecordsTest, RecordsCompareByInstantByNumericValueAndByExactText)
{
    // The same instant at another offset.
    EXPECT_EQ((AnalogIOLineChangedEventArgs{0, "analogInput", 1, 2, std::nullopt, At(0, 60)}),
              (AnalogIOLineChangedEventArgs{0, "analogInput", 1, 2, std::nullopt, At()}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const AnalogIOLineChangedEventArgs a{0, "analogInput", nan, 2, std::nullopt, At()};
    const AnalogIOLineChangedEventArgs b{0, "analogInput", nan, 2, std::nullopt, At()};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<AnalogIOLineChangedEventArgs>{}(a), std::hash<AnalogIOLineChangedEventArgs>{}(b));
    EXPECT_NE((AnalogIOLineChangedEventArgs{0, "analogInput", 1, 2, std::nullopt, At()}),
              (AnalogIOLineChangedEventArgs{0, "analogInput", 1, 2, "", At()}));

    EXPECT_NE((IOLineChangedEventArgs{1, 0, 1, At(), "RisingEdge"}), (IOLineChangedEventArgs{1, 0, 1, At(), "risingedge"}));
    const IOLineChangedEventArgs here{1, 0, 1, At(0, -90), "Latched"};
    const IOLineChangedEventArgs there{1, 0, 1, At(), "Latched"};
    EXPECT_EQ(here, there);
    EXPECT_EQ(std::hash<IOLineChangedEventArgs>{}(here), std::hash<IOLineChangedEventArgs>{}(there));
    EXPECT_EQ(std::unordered_set<IOLineChangedEventArgs>({here, there}).size(), 1u);
}

TEST(LineChangeRecordsTest, TheTextFormNamesEveryFieldInOrderWithInvariantFormatsAndTheOffsetsClockTime)
{
    EXPECT_EQ((IOLineChangedEventArgs{3, 0, 1, At(0, 60), std::nullopt}).ToString(),
              "IOLineChangedEventArgs { LineIndex = 3, OldValue = 0, NewValue = 1, Timestamp = 03/04/2025 06:06:07 "
              "+01:00, ChangeType =  }");
    EXPECT_EQ((AnalogIOLineChangedEventArgs{2, "analogOutput", 0.1, 12, "V", At(0, -30)}).ToString(),
              "AnalogIOLineChangedEventArgs { LineIndex = 2, LineType = analogOutput, OldValue = 0.1, NewValue = 12, "
              "Unit = V, Timestamp = 03/04/2025 04:36:07 -00:30 }");
}

} // namespace
} // namespace orvik::io::test
