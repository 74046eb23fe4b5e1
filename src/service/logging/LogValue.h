#pragma once

// How argument values become text in log messages.
//
// Customisation: declare `void AppendLogValue(std::string& out, const T& value)`
// in T's namespace (found by argument-dependent lookup); enums name their members this way.
// Without one, an enum writes its number and any other type with an operator<< is streamed.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvik::logging {

inline void AppendLogValue(std::string& out, std::string_view value)
{
    out.append(value);
}

inline void AppendLogValue(std::string& out, const std::string& value)
{
    out.append(value);
}

void AppendLogValue(std::string& out, const char* value); // null writes "(null)"

// The built-in overloads are templates constrained to exact types so that an unscoped enum or
// a pointer never slips into them through an implicit conversion.
template <std::same_as<bool> T>
void AppendLogValue(std::string& out, T value)
{
    out.append(value ? "True" : "False");
}

template <std::same_as<char> T>
void AppendLogValue(std::string& out, T value)
{
    out.push_back(value);
}

void AppendLogInteger(std::string& out, std::int64_t value);
void AppendLogInteger(std::string& out, std::uint64_t value);

template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void AppendLogValue(std::string& out, T value)
{
    if constexpr (std::is_signed_v<T>)
        AppendLogInteger(out, static_cast<std::int64_t>(value));
    else
        AppendLogInteger(out, static_cast<std::uint64_t>(value));
}

// Shortest round-trip text; "NaN", "Infinity" and "-Infinity" for the non-finite values.
void AppendLogDouble(std::string& out, double value);

template <std::floating_point T>
void AppendLogValue(std::string& out, T value)
{
    AppendLogDouble(out, static_cast<double>(value));
}

// UTC as "yyyy-MM-ddTHH:mm:ss.fffZ", the form of log lines.
void AppendLogValue(std::string& out, std::chrono::system_clock::time_point value);

template <typename T>
void AppendLogValue(std::string& out, const std::optional<T>& value);

namespace detail {

// Format strings understood besides the plain text: "o"/"O" for time points (ISO 8601
// round-trip, seven fractional digits and "+00:00"); "F<n>" for numbers (fixed, n decimals, 2
// without n); "X<n>"/"x<n>" and "D<n>" for integers (hex or decimal, at least n digits). Each
// returns false when it does not know the format, and the caller writes the plain text instead.
bool AppendFormattedTime(std::string& out, std::chrono::system_clock::time_point value,
                         std::string_view format);
bool AppendFormattedNumber(std::string& out, double value, std::string_view format);
bool AppendFormattedInteger(std::string& out, std::int64_t value, std::string_view format);
bool AppendFormattedInteger(std::string& out, std::uint64_t value, std::string_view format);

void AppendStreamed(std::string& out, const void* value, void (*stream)(std::ostream&, const void*));

template <typename T>
void StreamValue(std::ostream& os, const void* value)
{
    os << *static_cast<const T*>(value);
}

template <typename T>
void AppendValue(std::string& out, const T& value)
{
    if constexpr (requires { AppendLogValue(out, value); })
        AppendLogValue(out, value);
    else if constexpr (std::is_enum_v<T>)
        AppendLogValue(out, static_cast<std::underlying_type_t<T>>(value));
    else if constexpr (requires(std::ostream& os) { os << value; })
        AppendStreamed(out, &value, &StreamValue<T>);
    else
        static_assert(std::is_enum_v<T>, "no AppendLogValue overload or operator<< for this log argument");
}

template <typename T>
struct IsOptional : std::false_type
{
};

template <typename T>
struct IsOptional<std::optional<T>> : std::true_type
{
};

template <typename T>
void AppendValue(std::string& out, const T& value, std::string_view format)
{
    if constexpr (IsOptional<T>::value)
    {
        if (!value)
            out.append("(null)");
        else
            AppendValue(out, *value, format);
        return;
    }
    else
    {
        if (!format.empty())
        {
            if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>)
            {
                if (AppendFormattedTime(out, value, format))
                    return;
            }
            else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
            {
                // Hex shows a negative number's bits at the width of its own type.
                using Unsigned = std::make_unsigned_t<T>;
                const bool hex = format[0] == 'X' || format[0] == 'x';
                if (std::is_signed_v<T> && !hex)
                {
                    if (AppendFormattedInteger(out, static_cast<std::int64_t>(value), format))
                        return;
                }
                else if (AppendFormattedInteger(out, static_cast<std::uint64_t>(static_cast<Unsigned>(value)),
                                                format))
                {
                    return;
                }
            }
            else if constexpr (std::is_floating_point_v<T>)
            {
                if (AppendFormattedNumber(out, static_cast<double>(value), format))
                    return;
            }
        }
        AppendValue(out, value);
    }
}

// One argument of a log call, type-erased so that filling a template is not a template.
struct LogArg
{
    const void* value;
    void (*append)(std::string& out, const void* value, std::string_view format);
};

template <typename T>
void AppendErased(std::string& out, const void* value, std::string_view format)
{
    AppendValue(out, *static_cast<const T*>(value), format);
}

template <typename T>
LogArg MakeLogArg(const T& value)
{
    return LogArg{&value, &AppendErased<T>};
}

} // namespace detail

template <typename T>
void AppendLogValue(std::string& out, const std::optional<T>& value)
{
    if (value)
        detail::AppendValue(out, *value);
    else
        out.append("(null)");
}

} // namespace orvik::logging
