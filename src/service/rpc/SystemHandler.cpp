#include "service/rpc/SystemHandler.h"

#include <boost/json/object.hpp>

namespace orvik::service {

void SystemHandler::Register(MethodTable& methods, runtime::CancellationSource& serviceCancellation)
{
    methods.Set("system.ping", [](std::optional<boost::json::value>, runtime::CancellationToken)
                    -> boost::asio::awaitable<RpcResult> { co_return boost::json::object{{"pong", true}}; });

    methods.Set("system.version", [](std::optional<boost::json::value>, runtime::CancellationToken)
                    -> boost::asio::awaitable<RpcResult> {
        co_return boost::json::object{{"version", GetVersion()}};
    });

    methods.Set("system.shutdown",
                [&serviceCancellation](std::optional<boost::json::value>,
                                       runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
                    // Callbacks on the service token run here, before the answer is built; the
                    // dispatcher writes the answer and then reads no further request.
                    serviceCancellation.Cancel();
                    co_return boost::json::object{{"ok", true}};
                });
}

std::string SystemHandler::GetVersion()
{
#ifdef ORVIK_VERSION
    return ORVIK_VERSION;
#else
    return "unknown";
#endif
}

} // namespace orvik::service
