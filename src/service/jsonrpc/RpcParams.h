#pragma once

#include "service/runtime/Errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace orvik::service {

// The text every handler group answers for a number that is not the whole number a parameter
// needs (2.5, 1e2 or 2.0 for an integer, a value beyond its range).
inline constexpr std::string_view NumberFormatText = "One of the identified items was in an invalid format.";

// A number parameter that does not hold what its reader needs.
class ParamFormatError : public runtime::ArgumentError
{
public:
    ParamFormatError() : ArgumentError(std::string(NumberFormatText)) {}
};

// The request's "params" as the handler groups read them. Every reader looks for a member of
// exactly that name (case-sensitive) in params that are a JSON object; params that are absent,
// null or anything else have no members.
//
// Required readers take the member only when it is of their JSON kind; absent, null or of another
// kind, they fail with runtime::MissingParamError ("Missing required param: <name>"). Optional
// readers give none in those cases. A number that an integer reader cannot take as a whole
// number in its range (2.5, 1e2, 2.0, 2^31) fails with ParamFormatError in both kinds of reader.
class RpcParams
{
public:
    explicit RpcParams(const std::optional<boost::json::value>& params) noexcept
        : object_(params ? params->if_object() : nullptr), params_(params ? &*params : nullptr)
    {
    }

    // The whole params value; null when there were none.
    const boost::json::value* Value() const noexcept { return params_; }
    bool IsObject() const noexcept { return object_ != nullptr; }

    // The member's value (null included), or nullptr when absent or when params are no object.
    const boost::json::value* Find(std::string_view name) const noexcept;

    std::string RequiredString(std::string_view name) const;
    std::int32_t RequiredInt(std::string_view name) const;
    double RequiredDouble(std::string_view name) const;
    bool RequiredBool(std::string_view name) const;

    std::optional<std::string> OptionalString(std::string_view name) const;
    std::optional<std::int32_t> OptionalInt(std::string_view name) const;
    std::optional<double> OptionalDouble(std::string_view name) const;
    // Only JSON true and false count.
    std::optional<bool> OptionalBool(std::string_view name) const;

    // The whole number a JSON number holds when it is one in the range of 32 (or 64) bits;
    // ParamFormatError otherwise. The value must be a number.
    static std::int32_t ToInt32(const boost::json::value& number);
    static std::int64_t ToInt64(const boost::json::value& number);
    // A finite double; ParamFormatError for a number beyond the double range.
    static double ToDouble(const boost::json::value& number);

private:
    const boost::json::object* object_;
    const boost::json::value* params_;
};

} // namespace orvik::service
