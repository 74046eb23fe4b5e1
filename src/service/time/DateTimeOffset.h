#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// A clock time together with the UTC offset it was taken or read at. The clock time is kept in
// 100 ns ticks since 0001-01-01T00:00:00 (as seen at the offset), the offset in whole minutes,
// so a time read as +01:00 is written back as +01:00.
//
// Equality and ordering compare the UTC instant only: 10:00+01:00 == 09:00+00:00. Two values
// that are equal may therefore still be written differently; compare Offset() too where the
// written form matters.
class DateTimeOffset
{
public:
    static constexpr std::int64_t TicksPerSecond = 10'000'000;
    static constexpr std::int64_t TicksPerMinute = 60 * TicksPerSecond;
    static constexpr std::int64_t TicksPerDay = 86'400 * TicksPerSecond;
    // 9999-12-31T23:59:59.9999999
    static constexpr std::int64_t MaxTicks = 3'155'378'975'999'999'999;
    static constexpr int MaxOffsetMinutes = 14 * 60;

    // 0001-01-01T00:00:00+00:00
    constexpr DateTimeOffset() noexcept = default;
    // Throws std::out_of_range when the clock time, the offset or the UTC instant leaves the
    // representable years 1 to 9999 or the offset exceeds 14 hours.
    DateTimeOffset(std::int64_t clockTicks, int offsetMinutes);
    // A UTC instant (offset zero); precision beyond 100 ns is truncated toward the past.
    explicit DateTimeOffset(std::chrono::system_clock::time_point utc);

    static DateTimeOffset UtcNow();

    std::int64_t ClockTicks() const noexcept { return clockTicks_; }
    std::int64_t UtcTicks() const noexcept { return clockTicks_ - offsetMinutes_ * TicksPerMinute; }
    int OffsetMinutes() const noexcept { return offsetMinutes_; }
    std::chrono::system_clock::time_point ToTimePoint() const;

    friend bool operator==(const DateTimeOffset& a, const DateTimeOffset& b) noexcept
    {
        return a.UtcTicks() == b.UtcTicks();
    }
    friend std::strong_ordering operator<=>(const DateTimeOffset& a, const DateTimeOffset& b) noexcept
    {
        return a.UtcTicks() <=> b.UtcTicks();
    }

private:
    std::int64_t clockTicks_ = 0;
    std::int64_t offsetMinutes_ = 0;
};

// ISO 8601 extended form as written in JSON: 2025-03-04T05:06:07.12+00:00. The fraction has up
// to seven digits with trailing zeros dropped (none at all for whole seconds); the offset is
// always numeric, +00:00 for UTC.
void AppendIso8601(std::string& out, const DateTimeOffset& value);
std::string FormatIso8601(const DateTimeOffset& value);

// The round-trip form: always seven fraction digits, trailing zeros kept
// (2025-03-04T05:06:07.1234500+00:00).
std::string FormatIso8601RoundTrip(const DateTimeOffset& value);

// Reads the ISO 8601 extended forms: yyyy-MM-dd (local midnight), or yyyy-MM-ddTHH:mm with
// optional :ss and a 1-7 digit fraction after the seconds, followed by "Z", ±HH:MM or nothing
// (nothing means the local time zone, its offset taken for that moment). Anything else gives
// nothing.
std::optional<DateTimeOffset> TryParseIso8601(std::string_view text);

} // namespace orvik
