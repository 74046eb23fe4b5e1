#pragma once

#include "service/jsonrpc/IRpcTransport.h"

#include <memory>

namespace orvik::service {

class StdinLineReader;
class StdoutLineWriter;

// JSON-RPC over the process's standard streams: lines of decoded standard input in, lines on
// standard output out (one write and flush per line, under the writer's lock).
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
