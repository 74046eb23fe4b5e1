#pragma once

#include "service/jsonrpc/IRpcTransport.h"
#include "service/jsonrpc/JsonRpcRecords.h"
#include "service/jsonrpc/RpcHandler.h"
#include "service/logging/Logger.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace orvik::service {

// The service's only main loop: reads one request line, awaits its handler, writes exactly one
// response, and only then reads the next line. Requests are never handled side by side.
class JsonRpcDispatcher
{
public:
    JsonRpcDispatcher(const MethodTable& methods, IRpcTransport& transport, const logging::LoggerFactory& loggers);

    // Runs until the end of input or until the token is cancelled (tested before each read).
    // Fails only when even an error response cannot be written: the transport is then broken
    // and the caller must stop serving on it.
    boost::asio::awaitable<void> RunAsync(runtime::CancellationToken token);

    // Handles one request line and writes its one response.
    boost::asio::awaitable<void> ProcessLineAsync(std::string_view line, runtime::CancellationToken token);

    // Builds the envelope and writes it as one line. `idText` is the id's compact JSON text as
    // it will be echoed (none writes null).
    boost::asio::awaitable<void> WriteResponseAsync(const std::optional<std::string>& idText, const RpcResult& result,
                                                    const std::optional<JsonRpcErrorData>& error);

    // The response line itself, without writing it.
    static std::string FormatResponse(const std::optional<std::string>& idText, const RpcResult& result,
                                      const std::optional<JsonRpcErrorData>& error);

private:
    const MethodTable& methods_;
    IRpcTransport& transport_;
    logging::Logger logger_;
};

} // namespace orvik::service
