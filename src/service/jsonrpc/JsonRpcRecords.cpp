#include "service/jsonrpc/JsonRpcRecords.h"

#include "service/json/JsonError.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <type_traits>
#include <utility>

namespace orvik::service {
namespace {

std::optional<std::string> ReadText(const boost::json::object& object, std::string_view name)
{
    const auto* member = object.if_contains(name);
    if (member == nullptr || member->is_null())
        return std::nullopt;
    if (!member->is_string())
        throw json::JsonError("JsonRpcRequest: member '" + std::string(name) + "' must be a string or null");
    return std::string(member->get_string());
}

template<class Object>
std::optional<boost::json::value> ReadAny(Object& object, std::string_view name)
{
    auto* member = object.if_contains(name);
    if (member == nullptr || member->is_null())
        return std::nullopt;
    if constexpr (std::is_const_v<Object>)
        return *member;
    else
        return std::move(*member);
}

template<class Value>
JsonRpcRequest ReadRequest(Value& value)
{
    auto* object = value.if_object();
    if (object == nullptr)
        throw json::JsonError("JsonRpcRequest: a request must be a JSON object");
    JsonRpcRequest request;
    request.Jsonrpc = ReadText(*object, "jsonrpc");
    request.Id = ReadAny(*object, "id");
    request.Method = ReadText(*object, "method");
    request.Params = ReadAny(*object, "params");
    return request;
}

} // namespace

JsonRpcRequest JsonRpcRequest::Read(const boost::json::value& value)
{
    return ReadRequest(value);
}

JsonRpcRequest JsonRpcRequest::Read(boost::json::value&& value)
{
    return ReadRequest(value);
}

} // namespace orvik::service
