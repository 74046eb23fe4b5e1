#include "io/monitor/LineChangeRecords.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>

#include "service/text/NumberText.h"

namespace orvik::io
{

namespace
{

bool SameDouble(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

void Combine(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t HashDouble(double value)
{
    // Equal values hash alike: every not-a-number one way, both zeros one way.
    if (std::isnan(value))
        return 0x7ff8;
    return std::hash<double>{}(value == 0 ? 0.0 : value);
}

std::size_t HashText(const std::optional<std::string>& text)
{
    return text ? std::hash<std::string>{}(*text) : 0x51ed;
}

std::string DoubleText(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    return text::FormatDouble(value);
}

} // namespace

std::string FormatInvariantTimestamp(const DateTimeOffset& value)
{
    // Ticks of 100 ns from 0001-01-01, in the clock time of the offset.
    constexpr std::int64_t unixEpochTicks = 621'355'968'000'000'000;
    const std::int64_t sinceEpoch = value.ClockTicks() - unixEpochTicks;
    const std::int64_t seconds = sinceEpoch >= 0 ? sinceEpoch / DateTimeOffset::TicksPerSecond
                                                 : -((-sinceEpoch + DateTimeOffset::TicksPerSecond - 1) /
                                                     DateTimeOffset::TicksPerSecond);
    const std::chrono::sys_seconds clock{std::chrono::seconds(seconds)};
    const auto day = std::chrono::floor<std::chrono::days>(clock);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(clock - day);
    const int offset = value.OffsetMinutes();
    const int offsetAbs = offset < 0 ? -offset : offset;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04d %02d:%02d:%02d %c%02d:%02d", unsigned(date.month()),
                  unsigned(date.day()), int(date.year()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()), offset < 0 ? '-' : '+', offsetAbs / 60, offsetAbs % 60);
    return buffer;
}

std::string IOLineChangedEventArgs::ToString() const
{
    return "IOLineChangedEventArgs { LineIndex = " + std::to_string(LineIndex) +
           ", OldValue = " + std::to_string(OldValue) + ", NewValue = " + std::to_string(NewValue) +
           ", Timestamp = " + FormatInvariantTimestamp(Timestamp) + ", ChangeType = " + ChangeType.value_or("") +
           " }";
}

bool operator==(const AnalogIOLineChangedEventArgs& a, const AnalogIOLineChangedEventArgs& b)
{
    return a.LineIndex == b.LineIndex && a.LineType == b.LineType && SameDouble(a.OldValue, b.OldValue) &&
           SameDouble(a.NewValue, b.NewValue) && a.Unit == b.Unit && a.Timestamp == b.Timestamp;
}

std::string AnalogIOLineChangedEventArgs::ToString() const
{
    return "AnalogIOLineChangedEventArgs { LineIndex = " + std::to_string(LineIndex) +
           ", LineType = " + LineType.value_or("") + ", OldValue = " + DoubleText(OldValue) +
           ", NewValue = " + DoubleText(NewValue) + ", Unit = " + Unit.value_or("") +
           ", Timestamp = " + FormatInvariantTimestamp(Timestamp) + " }";
}

std::size_t HashValue(const IOLineChangedEventArgs& change)
{
    std::size_t seed = 0x10c1;
    Combine(seed, std::hash<std::int32_t>{}(change.LineIndex));
    Combine(seed, std::hash<std::int32_t>{}(change.OldValue));
    Combine(seed, std::hash<std::int32_t>{}(change.NewValue));
    Combine(seed, std::hash<std::int64_t>{}(change.Timestamp.UtcTicks()));
    Combine(seed, HashText(change.ChangeType));
    return seed;
}

std::size_t HashValue(const AnalogIOLineChangedEventArgs& change)
{
    std::size_t seed = 0xa10c;
    Combine(seed, std::hash<std::int32_t>{}(change.LineIndex));
    Combine(seed, HashText(change.LineType));
    Combine(seed, HashDouble(change.OldValue));
    Combine(seed, HashDouble(change.NewValue));
    Combine(seed, HashText(change.Unit));
    Combine(seed, std::hash<std::int64_t>{}(change.Timestamp.UtcTicks()));
    return seed;
}

} // namespace orvik::io
