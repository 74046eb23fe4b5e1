#pragma once

#include "service/runtime/Cancellation.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace orvik::service {

// Where the dispatcher reads requests and writes responses: standard streams in the normal
// instance, the first WebSocket client in the elevated one. The dispatcher is the only reader
// and, once serving has begun, the only writer; implementations still serialize their writes.
class IRpcTransport
{
public:
    virtual ~IRpcTransport() = default;

    // The next request text, or none at the end of input. A cancelled token ends the wait with
    // runtime::OperationCanceledError; a broken channel fails with its own error.
    virtual boost::asio::awaitable<std::optional<std::string>> ReadLineAsync(runtime::CancellationToken token) = 0;

    // Completes once the text (one line) has been handed to the channel; fails when it cannot be.
    virtual boost::asio::awaitable<void> WriteLineAsync(std::string_view text) = 0;
};

} // namespace orvik::service
