#pragma once

#include "service/runtime/Cancellation.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace orvik::service {

// The result of a handler: a JSON value, or none (written as null).
using RpcResult = std::optional<boost::json::value>;

// One entry of the method table: given the request's "params" (none when absent or null) and
// the service token, produces the result.
using RpcHandler = std::function<boost::asio::awaitable<RpcResult>(std::optional<boost::json::value> params,
                                                                   runtime::CancellationToken token)>;

// Method name to handler; names compare exactly (case-sensitive). Handler groups fill it before
// the dispatcher starts, and it is only read afterwards.
class MethodTable
{
public:
    // A repeated name replaces the earlier entry.
    void Set(std::string method, RpcHandler handler) { handlers_[std::move(method)] = std::move(handler); }

    const RpcHandler* Find(const std::string& method) const
    {
        const auto it = handlers_.find(method);
        return it == handlers_.end() ? nullptr : &it->second;
    }

    std::size_t Size() const noexcept { return handlers_.size(); }

private:
    std::unordered_map<std::string, RpcHandler> handlers_;
};

} // namespace orvik::service
