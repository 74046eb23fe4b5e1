#include "service/jsonrpc/RpcParams.h"

#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace orvik::service {

const boost::json::value* RpcParams::Find(std::string_view name) const noexcept
{
    if (object_ == nullptr)
        return nullptr;
    return object_->if_contains(boost::json::string_view(name.data(), name.size()));
}

std::int64_t RpcParams::ToInt64(const boost::json::value& number)
{
    if (number.is_int64())
        return number.get_int64();
    if (number.is_uint64() && std::in_range<std::int64_t>(number.get_uint64()))
        return static_cast<std::int64_t>(number.get_uint64());
    // A fraction or an exponent makes the reader see a double, even for 2.0 and 1e2: like the
    // text, it is no integer.
    throw ParamFormatError();
}

std::int32_t RpcParams::ToInt32(const boost::json::value& number)
{
    const std::int64_t value = ToInt64(number);
    if (!std::in_range<std::int32_t>(value))
        throw ParamFormatError();
    return static_cast<std::int32_t>(value);
}

double RpcParams::ToDouble(const boost::json::value& number)
{
    const double value = number.to_number<double>();
    if (!std::isfinite(value))
        throw ParamFormatError();
    return value;
}

std::string RpcParams::RequiredString(std::string_view name) const
{
    if (auto value = OptionalString(name))
        return std::move(*value);
    throw runtime::MissingParamError(name);
}

std::int32_t RpcParams::RequiredInt(std::string_view name) const
{
    const boost::json::value* member = Find(name);
    if (member == nullptr || !member->is_number())
        throw runtime::MissingParamError(name);
    return ToInt32(*member);
}

double RpcParams::RequiredDouble(std::string_view name) const
{
    const boost::json::value* member = Find(name);
    if (member == nullptr || !member->is_number())
        throw runtime::MissingParamError(name);
    return ToDouble(*member);
}

bool RpcParams::RequiredBool(std::string_view name) const
{
    if (const auto value = OptionalBool(name))
        return *value;
    throw runtime::MissingParamError(name);
}

std::optional<std::string> RpcParams::OptionalString(std::string_view name) const
{
    const boost::json::value* member = Find(name);
    if (member == nullptr || !member->is_string())
        return std::nullopt;
    const boost::json::string& text = member->get_string();
    return std::string(text.data(), text.size());
}

std::optional<std::int32_t> RpcParams::OptionalInt(std::string_view name) const
{
    const boost::json::value* member = Find(name);
    if (member == nullptr || !member->is_number())
        return std::nullopt;
    return ToInt32(*member);
}

std::optional<double> RpcParams::OptionalDouble(std::string_view name) const
{
    const boost::json::value* member = Find(name);
    if (member == nullptr || !member->is_number())
        return std::nullopt;
    return ToDouble(*member);
}

std::optional<bool> RpcParams::OptionalBool(std::string_view name) const
{
    const boost::json::value* member = Find(name);
    if (member == nullptr || !member->is_bool())
        return std::nullopt;
    return member->get_bool();
}

} // namespace orvik::service
