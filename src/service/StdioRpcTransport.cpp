#include "service/StdioRpcTransport.h"

#include "service/runtime/Awaitables.h"
#include "service/stdio/StdinLineReader.h"
#include "service/stdio/StdoutLineWriter.h"

namespace orvik::service {

StdioRpcTransport::StdioRpcTransport(std::shared_ptr<StdinLineReader> input, std::shared_ptr<StdoutLineWriter> output)
    : input_(std::move(input)), output_(std::move(output))
{
}

boost::asio::awaitable<std::optional<std::string>> StdioRpcTransport::ReadLineAsync(runtime::CancellationToken token)
{
    co_return co_await runtime::WithCancellationAsync(input_->ReadLineAsync(), token);
}

boost::asio::awaitable<void> StdioRpcTransport::WriteLineAsync(std::string_view text)
{
    output_->WriteLine(text);
    co_return;
}

} // namespace orvik::service
