#include "service/logging/LogValue.h"

#include "service/text/NumberText.h"

#include <charconv>
#include <cmath>
#include <sstream>

namespace orvik::logging {

namespace {

struct CivilTime
{
    std::int64_t year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
    std::uint32_t ticks; // 100 ns units within the second
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days), so
// that no calendar or time-zone database is needed.
CivilTime ToCivil(std::chrono::system_clock::time_point value)
{
    using namespace std::chrono;
    using Ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto ticks = floor<Ticks>(value.time_since_epoch());
    const auto dayCount = floor<days>(ticks);
    const auto inDay = ticks - dayCount;

    const std::int64_t z = dayCount.count() + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);

    const auto secondsInDay = floor<seconds>(inDay);
    const auto s = static_cast<unsigned>(secondsInDay.count());
    return CivilTime{year,       month,          day, s / 3600, s / 60 % 60, s % 60,
                     static_cast<std::uint32_t>((inDay - secondsInDay).count())};
}

void AppendPadded(std::string& out, std::uint64_t value, int width)
{
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    for (auto length = end - buffer; length < width; ++length)
        out.push_back('0');
    out.append(buffer, end);
}

void AppendDateTime(std::string& out, const CivilTime& t)
{
    if (t.year < 0)
        out.push_back('-');
    AppendPadded(out, static_cast<std::uint64_t>(t.year < 0 ? -t.year : t.year), 4);
    out.push_back('-');
    AppendPadded(out, t.month, 2);
    out.push_back('-');
    AppendPadded(out, t.day, 2);
    out.push_back('T');
    AppendPadded(out, t.hour, 2);
    out.push_back(':');
    AppendPadded(out, t.minute, 2);
    out.push_back(':');
    AppendPadded(out, t.second, 2);
}

// The digit count after a one-letter format ("X8" -> 8); none for a malformed count.
std::optional<int> FormatWidth(std::string_view format, int absent)
{
    if (format.size() == 1)
        return absent;
    int width = 0;
    const auto [end, ec] = std::from_chars(format.data() + 1, format.data() + format.size(), width);
    if (ec != std::errc() || end != format.data() + format.size() || width > 99)
        return std::nullopt;
    return width;
}

} // namespace

void AppendLogValue(std::string& out, const char* value)
{
    out.append(value != nullptr ? value : "(null)");
}

void AppendLogInteger(std::string& out, std::int64_t value)
{
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

void AppendLogInteger(std::string& out, std::uint64_t value)
{
    AppendPadded(out, value, 0);
}

void AppendLogDouble(std::string& out, double value)
{
    if (std::isnan(value))
        out.append("NaN");
    else if (std::isinf(value))
        out.append(value < 0 ? "-Infinity" : "Infinity");
    else
        text::AppendDouble(out, value);
}

void AppendLogValue(std::string& out, std::chrono::system_clock::time_point value)
{
    const CivilTime t = ToCivil(value);
    AppendDateTime(out, t);
    out.push_back('.');
    AppendPadded(out, t.ticks / 10'000, 3);
    out.push_back('Z');
}

namespace detail {

bool AppendFormattedTime(std::string& out, std::chrono::system_clock::time_point value,
                         std::string_view format)
{
    if (format != "o" && format != "O")
        return false;
    const CivilTime t = ToCivil(value);
    AppendDateTime(out, t);
    out.push_back('.');
    AppendPadded(out, t.ticks, 7);
    out.append("+00:00");
    return true;
}

bool AppendFormattedNumber(std::string& out, double value, std::string_view format)
{
    if (format.empty() || (format[0] != 'F' && format[0] != 'f') || !std::isfinite(value))
        return false;
    const std::optional<int> decimals = FormatWidth(format, 2);
    if (!decimals)
        return false;
    char buffer[420];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, *decimals);
    if (ec != std::errc())
        return false;
    out.append(buffer, end);
    return true;
}

bool AppendFormattedInteger(std::string& out, std::uint64_t value, std::string_view format)
{
    if (format.empty())
        return false;
    const char kind = format[0];
    if (kind == 'F' || kind == 'f')
        return AppendFormattedNumber(out, static_cast<double>(value), format);
    const bool hex = kind == 'X' || kind == 'x';
    if (!hex && kind != 'D' && kind != 'd')
        return false;
    const std::optional<int> width = FormatWidth(format, 0);
    if (!width)
        return false;
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, hex ? 16 : 10);
    (void)ec;
    if (kind == 'X')
    {
        for (char* p = buffer; p != end; ++p)
        {
            if (*p >= 'a' && *p <= 'f')
                *p = static_cast<char>(*p - 'a' + 'A');
        }
    }
    for (auto length = end - buffer; length < *width; ++length)
        out.push_back('0');
    out.append(buffer, end);
    return true;
}

bool AppendFormattedInteger(std::string& out, std::int64_t value, std::string_view format)
{
    if (value >= 0)
        return AppendFormattedInteger(out, static_cast<std::uint64_t>(value), format);
    if (!format.empty() && (format[0] == 'F' || format[0] == 'f'))
        return AppendFormattedNumber(out, static_cast<double>(value), format);
    if (format.empty() || (format[0] != 'D' && format[0] != 'd') || !FormatWidth(format, 0))
        return false;
    out.push_back('-');
    return AppendFormattedInteger(out, 0u - static_cast<std::uint64_t>(value), format);
}

void AppendStreamed(std::string& out, const void* value, void (*stream)(std::ostream&, const void*))
{
    std::ostringstream text;
    stream(text, value);
    out.append(std::move(text).str());
}

} // namespace detail

} // namespace orvik::logging
