#pragma once

#include "service/json/EnumNames.h"
#include "service/json/JsonError.h"
#include "service/json/JsonPrimitives.h"
#include "service/json/JsonWriter.h"

#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

namespace orvik::json {

template<class E>
concept JsonEnum = std::is_enum_v<E> && requires {
    { EnumNames<E>::byName } -> std::convertible_to<bool>;
    EnumNames<E>::entries;
};

// The declared member name, for results built by hand; empty for a value that is no member.
template<JsonEnum E>
constexpr std::string_view EnumName(E value)
{
    for (const auto& entry : EnumNames<E>::entries)
    {
        if (entry.value == value)
            return entry.name;
    }
    return {};
}

// `Writer` is JsonWriter or anything with its value calls (JsonValueBuilder).
template<class Writer, JsonEnum E>
void WriteEnum(Writer& writer, E value)
{
    using U = std::underlying_type_t<E>;
    if constexpr (EnumNames<E>::byName)
    {
        const std::string_view name = EnumName(value);
        if (!name.empty())
        {
            writer.String(name);
            return;
        }
    }
    if constexpr (std::is_signed_v<U>)
        writer.Int(static_cast<std::int64_t>(static_cast<U>(value)));
    else
        writer.UInt(static_cast<std::uint64_t>(static_cast<U>(value)));
}

namespace detail {

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

constexpr bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An integer with optional sign and surrounding blanks; false when the text is anything else or
// does not fit.
template<class U>
bool ParseIntegerText(std::string_view text, U& result)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 19)
        return false;
    std::int64_t magnitude = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + (c - '0');
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (!std::in_range<U>(value))
        return false;
    result = static_cast<U>(value);
    return true;
}

} // namespace detail

// Numeric enums: a JSON number that fits the underlying type (any value, declared or not).
// By-name enums also take a JSON string holding a member name (ASCII case ignored, an exact
// match preferred) or an integer.
template<JsonEnum E>
E ReadEnum(const boost::json::value& value)
{
    using U = std::underlying_type_t<E>;
    if constexpr (EnumNames<E>::byName)
    {
        if (value.is_string())
        {
            const std::string_view text = ReadStringView(value);
            for (const auto& entry : EnumNames<E>::entries)
            {
                if (entry.name == text)
                    return entry.value;
            }
            for (const auto& entry : EnumNames<E>::entries)
            {
                if (detail::EqualsIgnoringAsciiCase(entry.name, text))
                    return entry.value;
            }
            U number;
            if (detail::ParseIntegerText(text, number))
                return static_cast<E>(number);
            throw JsonError("'" + std::string(text) + "' is not a member of the enumeration");
        }
    }
    return static_cast<E>(ReadInteger<U>(value));
}

} // namespace orvik::json
