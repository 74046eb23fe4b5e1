#pragma once

#include "service/json/JsonError.h"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace orvik::json {

// Strict reading of JSON primitives: the token must be of the right kind (a number never comes
// from a string) and fit the target type.

inline const char* KindName(const boost::json::value& value)
{
    switch (value.kind())
    {
    case boost::json::kind::null:
        return "null";
    case boost::json::kind::bool_:
        return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
        return "an integer";
    case boost::json::kind::double_:
        return "a number with a fraction or exponent";
    case boost::json::kind::string:
        return "a string";
    case boost::json::kind::array:
        return "an array";
    case boost::json::kind::object:
        return "an object";
    }
    return "a value";
}

[[noreturn]] inline void ThrowWrongKind(const boost::json::value& value, std::string_view expected)
{
    throw JsonError("Expected " + std::string(expected) + " but found " + KindName(value));
}

template<std::integral I>
    requires(!std::same_as<I, bool>)
I ReadInteger(const boost::json::value& value)
{
    if (value.is_int64())
    {
        const std::int64_t v = value.get_int64();
        if (std::in_range<I>(v))
            return static_cast<I>(v);
    }
    else if (value.is_uint64())
    {
        const std::uint64_t v = value.get_uint64();
        if (std::in_range<I>(v))
            return static_cast<I>(v);
    }
    else
    {
        ThrowWrongKind(value, "an integer");
    }
    throw JsonError("The number " + boost::json::serialize(value) + " is out of range for its member");
}

inline bool ReadBool(const boost::json::value& value)
{
    if (!value.is_bool())
        ThrowWrongKind(value, "true or false");
    return value.get_bool();
}

// A number beyond the double range reads as an infinity, which no member can hold (nor any JSON
// text carry back out).
inline double ReadDouble(const boost::json::value& value)
{
    if (!value.is_number())
        ThrowWrongKind(value, "a number");
    const double number = value.to_number<double>();
    if (!std::isfinite(number))
        throw JsonError("The number is out of range for its member");
    return number;
}

inline std::string_view ReadStringView(const boost::json::value& value)
{
    if (!value.is_string())
        ThrowWrongKind(value, "a string");
    const auto& s = value.get_string();
    return {s.data(), s.size()};
}

} // namespace orvik::json
