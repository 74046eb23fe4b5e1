#include "service/jsonrpc/JsonRpcDispatcher.h"

#include "service/json/JsonError.h"
#include "service/json/JsonReader.h"
#include "service/json/JsonWriter.h"
#include "service/logging/LogRedaction.h"
#include "service/runtime/Errors.h"
#include "service/text/WhiteSpace.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace orvik::service {
namespace {

using logging::LogEvent;
using logging::LogLevel;

const LogEvent<std::string_view> LogDispatchRx{LogLevel::Debug, "LogDispatchRx", "[dispatch:rx] {Line}"};
const LogEvent<std::string_view, std::string_view> LogDispatchHandling{
    LogLevel::Debug, "LogDispatchHandling", "[dispatch] Handling {Method} (id={Id})"};
const LogEvent<std::string_view, std::string_view> LogDispatchWritingResponse{
    LogLevel::Debug, "LogDispatchWritingResponse", "[dispatch] Writing response for {Method} (id={Id})"};
const LogEvent<std::string_view, std::string_view> LogDispatchResponseWritten{
    LogLevel::Debug, "LogDispatchResponseWritten", "[dispatch] Response written for {Method} (id={Id})"};

constexpr std::size_t LoggedLineCharacters = 100;

// The id as log text: a string id shows its content, anything else its JSON text; either is
// outside input, so it is redacted and cut like the line.
std::string IdLogText(const std::optional<boost::json::value>& id, const std::optional<std::string>& idText)
{
    if (!id)
        return "";
    std::string shown;
    if (const auto* text = id->if_string())
        shown = logging::RedactJsonHead(std::string_view(text->data(), text->size()), LoggedLineCharacters);
    else
        shown = logging::RedactJsonHead(idText.value_or(""), LoggedLineCharacters);
    // The free-text forms on their own, so that a secret's value ends where the id does and not
    // at the parenthesis the message puts after it.
    logging::RedactSecretsInPlace(shown);
    return shown;
}

JsonRpcErrorData ErrorFor(std::exception_ptr failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const json::JsonError&)
    {
        return JsonRpcError::ParseError();
    }
    catch (const runtime::OperationCanceledError&)
    {
        return JsonRpcError::Cancelled();
    }
    catch (const boost::system::system_error& e)
    {
        if (e.code() == boost::asio::error::operation_aborted)
            return JsonRpcError::Cancelled();
        return JsonRpcError::InternalError(e.what());
    }
    catch (const std::exception& e)
    {
        return JsonRpcError::InternalError(e.what());
    }
    catch (...)
    {
        return JsonRpcError::InternalError("Unknown failure");
    }
}

} // namespace

JsonRpcDispatcher::JsonRpcDispatcher(const MethodTable& methods, IRpcTransport& transport,
                                     const logging::LoggerFactory& loggers)
    : methods_(methods), transport_(transport), logger_(loggers.CreateLogger(std::string(logging::kRpcCategory)))
{
}

boost::asio::awaitable<void> JsonRpcDispatcher::RunAsync(runtime::CancellationToken token)
{
    while (!token.IsCancellationRequested())
    {
        std::optional<std::string> line;
        try
        {
            line = co_await transport_.ReadLineAsync(token);
        }
        catch (const runtime::OperationCanceledError&)
        {
            break;
        }
        if (!line)
            break;
        // Blank in the Unicode sense: a line of no-break or ideographic spaces is no request either.
        if (text::IsEmptyOrWhiteSpace(*line))
            continue;
        // Secret values are hidden before the cut, so a cut never leaves half a secret behind.
        if (logger_.IsEnabled(LogDispatchRx.Level()))
            logger_.Log(LogDispatchRx, logging::RedactJsonHead(*line, LoggedLineCharacters));
        co_await ProcessLineAsync(*line, token);
    }
}

boost::asio::awaitable<void> JsonRpcDispatcher::ProcessLineAsync(std::string_view line,
                                                                  runtime::CancellationToken token)
{
    std::optional<std::string> idText;
    std::exception_ptr failure;
    try
    {
        auto document = json::ParseCapturing(line, "id");
        if (document.value.is_null())
        {
            co_await WriteResponseAsync(std::nullopt, std::nullopt, JsonRpcError::InvalidRequest());
            co_return;
        }
        auto request = JsonRpcRequest::Read(std::move(document.value));
        if (!request.Method)
        {
            co_await WriteResponseAsync(std::nullopt, std::nullopt, JsonRpcError::InvalidRequest());
            co_return;
        }
        if (request.Id)
            idText = std::move(document.capturedText);

        const std::string& method = *request.Method;
        const RpcHandler* handler = methods_.Find(method);
        if (handler == nullptr)
        {
            co_await WriteResponseAsync(idText, std::nullopt, JsonRpcError::MethodNotFound(method));
            co_return;
        }

        const bool logging = logger_.IsEnabled(LogLevel::Debug);
        const std::string idLog = logging ? IdLogText(request.Id, idText) : std::string();
        logger_.Log(LogDispatchHandling, method, idLog);
        RpcResult result = co_await (*handler)(std::move(request.Params), token);
        logger_.Log(LogDispatchWritingResponse, method, idLog);
        co_await WriteResponseAsync(idText, result, std::nullopt);
        logger_.Log(LogDispatchResponseWritten, method, idLog);
        co_return;
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    // Outside the guard: when even this write fails, the transport is broken and the failure
    // ends the loop.
    co_await WriteResponseAsync(idText, std::nullopt, ErrorFor(failure));
}

boost::asio::awaitable<void> JsonRpcDispatcher::WriteResponseAsync(const std::optional<std::string>& idText,
                                                                   const RpcResult& result,
                                                                   const std::optional<JsonRpcErrorData>& error)
{
    const std::string text = FormatResponse(idText, result, error);
    co_await transport_.WriteLineAsync(text);
}

std::string JsonRpcDispatcher::FormatResponse(const std::optional<std::string>& idText, const RpcResult& result,
                                              const std::optional<JsonRpcErrorData>& error)
{
    std::string text;
    text.reserve(64);
    json::JsonWriter writer(text, json::Layout::Compact);
    writer.StartObject();
    writer.Key("jsonrpc");
    writer.String("2.0");
    writer.Key("id");
    if (idText)
        writer.RawValue(*idText);
    else
        writer.Null();
    if (error)
    {
        writer.Key("error");
        writer.StartObject();
        writer.Key("code");
        writer.Int(error->Code);
        writer.Key("message");
        writer.String(error->Message);
        if (error->Data)
        {
            writer.Key("data");
            writer.String(json::Serialize(*error->Data, json::Layout::Compact));
        }
        writer.EndObject();
    }
    else
    {
        writer.Key("result");
        if (result)
        {
            try
            {
                writer.Value(*result);
            }
            catch (const json::JsonError& e)
            {
                // A result that JSON cannot carry (a non-finite number) is the handler's fault,
                // not a malformed request.
                throw runtime::OrvikError(e.what());
            }
        }
        else
            writer.Null();
    }
    writer.EndObject();
    return text;
}

} // namespace orvik::service
