#include "service/stdio/StdioRpcTransport.h"

#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "service/stdio/StdinLineReader.h"
#include "service/stdio/StdoutLineWriter.h"

namespace orvik::service {

StdioRpcTransport::StdioRpcTransport(std::shared_ptr<StdinLineReader> input, std::shared_ptr<StdoutLineWriter> output)
    : input_(std::move(input)), output_(std::move(output))
{
    output_->StartWriter();
}

boost::asio::awaitable<std::optional<std::string>> StdioRpcTransport::ReadLineAsync(runtime::CancellationToken token)
{
    token.ThrowIfCancellationRequested();
    // Responses leave behind the dispatcher's back, so a broken output shows here: nobody could
    // be answered, and serving must end rather than read on.
    output_->ThrowIfFailed();
    // A line that is already decoded needs no wait, so it skips the race against the token: the
    // race's strand, two coroutines and aborted waiter cost many times what a request itself does.
    if (auto line = input_->TryReadBufferedLine())
        co_return line;
    auto waiting = runtime::CancellationSource::CreateLinked({token, output_->FailedToken()});
    try
    {
        co_return co_await runtime::WithCancellationAsync(input_->ReadLineAsync(), waiting.Token());
    }
    catch (const runtime::OperationCanceledError&)
    {
        if (!token.IsCancellationRequested())
            output_->ThrowIfFailed();
        throw;
    }
}

boost::asio::awaitable<void> StdioRpcTransport::WriteLineAsync(std::string_view text)
{
    output_->QueueLine(text);
    co_return;
}

} // namespace orvik::service
