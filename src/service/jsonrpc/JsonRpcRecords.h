#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace orvik::service {

// One JSON-RPC request as read from a line: members missing from the text are none.
struct JsonRpcRequest
{
    std::optional<std::string> Jsonrpc;
    std::optional<boost::json::value> Id;
    std::optional<std::string> Method;
    std::optional<boost::json::value> Params;

    // Reads a request object: "jsonrpc" and "method" must be strings or null, "id" and
    // "params" may be anything (null counts as absent); other members are skipped.
    // Throws json::JsonError for anything else, the whole value not being an object included.
    static JsonRpcRequest Read(const boost::json::value& value);
    // The same, taking "id" and "params" out of the value instead of copying them.
    static JsonRpcRequest Read(boost::json::value&& value);

    bool operator==(const JsonRpcRequest&) const = default;
};

struct JsonRpcErrorData
{
    std::int32_t Code = 0;
    std::string Message;
    std::optional<boost::json::value> Data;

    bool operator==(const JsonRpcErrorData&) const = default;
};

// The standard errors; the dispatcher adds the cancellation error itself.
struct JsonRpcError
{
    static constexpr std::int32_t ParseErrorCode = -32700;
    static constexpr std::int32_t InvalidRequestCode = -32600;
    static constexpr std::int32_t MethodNotFoundCode = -32601;
    static constexpr std::int32_t InternalErrorCode = -32603;
    static constexpr std::int32_t CancelledCode = -4;

    static JsonRpcErrorData ParseError() { return {ParseErrorCode, "Parse error", std::nullopt}; }
    static JsonRpcErrorData InvalidRequest() { return {InvalidRequestCode, "Invalid Request", std::nullopt}; }
    static JsonRpcErrorData MethodNotFound(const std::string& method)
    {
        return {MethodNotFoundCode, "Method not found: " + method, std::nullopt};
    }
    static JsonRpcErrorData InternalError(const std::string& text)
    {
        return {InternalErrorCode, "Internal error: " + text, std::nullopt};
    }
    static JsonRpcErrorData Cancelled() { return {CancelledCode, "Operation timed out", std::nullopt}; }
};

} // namespace orvik::service
