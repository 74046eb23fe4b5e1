#pragma once

#include "service/jsonrpc/IRpcTransport.h"

#include <memory>

namespace orvik::service {

class StdinLineReader;
class StdoutLineWriter;

// JSON-RPC over the process's standard streams: lines of decoded standard input in, lines on
// standard output out. A response is handed to the output writer's thread, which writes the
// responses that have gathered with one call; a failure to write shows at the next response,
// and the owner flushes the writer once serving ends.
class StdioRpcTransport final : public IRpcTransport
{
public:
    StdioRpcTransport(std::shared_ptr<StdinLineReader> input, std::shared_ptr<StdoutLineWriter> output);

    boost::asio::awaitable<std::optional<std::string>> ReadLineAsync(runtime::CancellationToken token) override;
    boost::asio::awaitable<void> WriteLineAsync(std::string_view text) override;

private:
    std::shared_ptr<StdinLineReader> input_;
    std::shared_ptr<StdoutLineWriter> output_;
};

} // namespace orvik::service
