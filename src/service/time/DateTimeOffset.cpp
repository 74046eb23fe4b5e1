#include "service/time/DateTimeOffset.h"

#include <ctime>
#include <stdexcept>

namespace orvik {

namespace {

// Ticks from 0001-01-01 to the Unix epoch.
constexpr std::int64_t UnixEpochTicks = 621'355'968'000'000'000;
constexpr std::int64_t DaysToUnixEpoch = UnixEpochTicks / DateTimeOffset::TicksPerDay;

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

std::int64_t TicksFromCivil(int year, unsigned month, unsigned day)
{
    const std::chrono::sys_days days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return (days.time_since_epoch().count() + DaysToUnixEpoch) * DateTimeOffset::TicksPerDay;
}

// The local zone's offset (whole minutes, toward zero) for a local clock time.
int LocalOffsetMinutes(int year, unsigned month, unsigned day, int hour, int minute, int second)
{
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = static_cast<int>(month) - 1;
    fields.tm_mday = static_cast<int>(day);
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    // mktime resolves the zone rules for that moment and leaves the offset in tm_gmtoff.
    std::mktime(&fields);
    return static_cast<int>(fields.tm_gmtoff / 60);
}

void AppendDigits(std::string& out, std::int64_t value, int width)
{
    char buffer[8];
    for (int i = width - 1; i >= 0; --i)
    {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buffer, static_cast<std::size_t>(width));
}

class Cursor
{
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return position_ == text_.size(); }
    char Peek() const { return AtEnd() ? '\0' : text_[position_]; }

    bool Take(char expected)
    {
        if (Peek() != expected)
            return false;
        ++position_;
        return true;
    }

    // Exactly `count` decimal digits.
    bool Number(int count, int& value)
    {
        value = 0;
        for (int i = 0; i < count; ++i)
        {
            const char c = Peek();
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
            ++position_;
        }
        return true;
    }

    // One to seven digits of a fraction, scaled to ticks.
    bool Fraction(std::int64_t& ticks)
    {
        ticks = 0;
        int count = 0;
        while (Peek() >= '0' && Peek() <= '9')
        {
            if (++count > 7)
                return false;
            ticks = ticks * 10 + (Peek() - '0');
            ++position_;
        }
        if (count == 0)
            return false;
        for (; count < 7; ++count)
            ticks *= 10;
        return true;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

} // namespace

DateTimeOffset::DateTimeOffset(std::int64_t clockTicks, int offsetMinutes)
    : clockTicks_(clockTicks), offsetMinutes_(offsetMinutes)
{
    if (offsetMinutes < -MaxOffsetMinutes || offsetMinutes > MaxOffsetMinutes)
        throw std::out_of_range("UTC offset beyond 14 hours");
    if (clockTicks < 0 || clockTicks > MaxTicks || UtcTicks() < 0 || UtcTicks() > MaxTicks)
        throw std::out_of_range("date and time outside the years 1 to 9999");
}

DateTimeOffset::DateTimeOffset(std::chrono::system_clock::time_point utc)
    : DateTimeOffset(std::chrono::floor<Ticks>(utc.time_since_epoch()).count() + UnixEpochTicks, 0)
{
}

DateTimeOffset DateTimeOffset::UtcNow()
{
    return DateTimeOffset(std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point DateTimeOffset::ToTimePoint() const
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(UtcTicks() - UnixEpochTicks)));
}

void AppendIso8601(std::string& out, const DateTimeOffset& value)
{
    const std::int64_t ticks = value.ClockTicks();
    const std::chrono::sys_days days{std::chrono::days(ticks / DateTimeOffset::TicksPerDay - DaysToUnixEpoch)};
    const std::chrono::year_month_day date{days};
    std::int64_t inDay = ticks % DateTimeOffset::TicksPerDay;

    AppendDigits(out, static_cast<int>(date.year()), 4);
    out.push_back('-');
    AppendDigits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    AppendDigits(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    AppendDigits(out, inDay / (3600 * DateTimeOffset::TicksPerSecond), 2);
    inDay %= 3600 * DateTimeOffset::TicksPerSecond;
    out.push_back(':');
    AppendDigits(out, inDay / DateTimeOffset::TicksPerMinute, 2);
    inDay %= DateTimeOffset::TicksPerMinute;
    out.push_back(':');
    AppendDigits(out, inDay / DateTimeOffset::TicksPerSecond, 2);

    std::int64_t fraction = inDay % DateTimeOffset::TicksPerSecond;
    if (fraction != 0)
    {
        int digits = 7;
        while (fraction % 10 == 0)
        {
            fraction /= 10;
            --digits;
        }
        out.push_back('.');
        AppendDigits(out, fraction, digits);
    }

    const int offset = value.OffsetMinutes();
    out.push_back(offset < 0 ? '-' : '+');
    const int magnitude = offset < 0 ? -offset : offset;
    AppendDigits(out, magnitude / 60, 2);
    out.push_back(':');
    AppendDigits(out, magnitude % 60, 2);
}

std::string FormatIso8601(const DateTimeOffset& value)
{
    std::string out;
    AppendIso8601(out, value);
    return out;
}

std::string FormatIso8601RoundTrip(const DateTimeOffset& value)
{
    // The short form ends in the offset's six characters; the fraction goes right before them.
    std::string text = FormatIso8601(value);
    const std::size_t offsetAt = text.size() - 6;
    const std::size_t point = text.find('.');
    if (point == std::string::npos)
        text.insert(offsetAt, ".0000000");
    else
        text.insert(offsetAt, 8 - (offsetAt - point), '0');
    return text;
}

std::optional<DateTimeOffset> TryParseIso8601(std::string_view text)
{
    Cursor cursor(text);
    int year, month, day;
    if (!cursor.Number(4, year) || !cursor.Take('-') || !cursor.Number(2, month) || !cursor.Take('-') ||
        !cursor.Number(2, day))
        return std::nullopt;
    if (year < 1 || !std::chrono::year_month_day(std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                                 std::chrono::day{unsigned(day)})
                         .ok())
        return std::nullopt;

    int hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    std::optional<int> offset;
    if (!cursor.AtEnd())
    {
        if (!cursor.Take('T') || !cursor.Number(2, hour) || !cursor.Take(':') || !cursor.Number(2, minute))
            return std::nullopt;
        if (cursor.Take(':'))
        {
            if (!cursor.Number(2, second))
                return std::nullopt;
            if (cursor.Take('.') && !cursor.Fraction(fraction))
                return std::nullopt;
        }
        if (hour > 23 || minute > 59 || second > 59)
            return std::nullopt;

        if (cursor.Take('Z'))
        {
            offset = 0;
        }
        else if (cursor.Peek() == '+' || cursor.Peek() == '-')
        {
            const int sign = cursor.Peek() == '-' ? -1 : 1;
            cursor.Take(cursor.Peek());
            int offsetHours, offsetMinutes;
            if (!cursor.Number(2, offsetHours) || !cursor.Take(':') || !cursor.Number(2, offsetMinutes) ||
                offsetMinutes > 59)
                return std::nullopt;
            offset = sign * (offsetHours * 60 + offsetMinutes);
        }
        if (!cursor.AtEnd())
            return std::nullopt;
    }

    if (!offset)
        offset = LocalOffsetMinutes(year, unsigned(month), unsigned(day), hour, minute, second);
    if (*offset < -DateTimeOffset::MaxOffsetMinutes || *offset > DateTimeOffset::MaxOffsetMinutes)
        return std::nullopt;

    const std::int64_t clockTicks = TicksFromCivil(year, unsigned(month), unsigned(day)) +
                                    ((hour * 60 + minute) * 60 + second) * DateTimeOffset::TicksPerSecond +
                                    fraction;
    const std::int64_t utcTicks = clockTicks - std::int64_t{*offset} * DateTimeOffset::TicksPerMinute;
    if (utcTicks < 0 || utcTicks > DateTimeOffset::MaxTicks)
        return std::nullopt;
    return DateTimeOffset(clockTicks, *offset);
}

} // namespace orvik
