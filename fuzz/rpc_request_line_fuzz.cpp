// Raw standard-input bytes through the service's own path (InputDecoder, LineSplitter,
// JsonRpcDispatcher::ProcessLineAsync) against a table of fake handlers. Every non-blank line
// must produce exactly one response line that is pure printable ASCII, parses back, has the
// envelope's fixed shape, and carries the error and id that an independent reading of the line
// predicts.
#include "service/jsonrpc/IRpcTransport.h"
#include "service/jsonrpc/JsonRpcDispatcher.h"
#include "service/jsonrpc/JsonRpcRecords.h"
#include "service/jsonrpc/RpcHandler.h"
#include "service/json/JsonError.h"
#include "service/json/JsonReader.h"
#include "service/logging/LogSink.h"
#include "service/logging/Logger.h"
#include "service/runtime/Errors.h"
#include "service/stdio/InputDecoder.h"
#include "service/stdio/LineSplitter.h"
#include "service/text/WhiteSpace.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace {

using namespace orvik;
using service::JsonRpcError;
using service::RpcResult;

[[noreturn]] void Fail(const char* what, std::string_view line, std::string_view response)
{
    std::fprintf(stderr, "rpc_request_line_fuzz: %s\n  line:     %.*s\n  response: %.*s\n", what,
                 static_cast<int>(line.size()), line.data(), static_cast<int>(response.size()), response.data());
    std::abort();
}

class MemoryTransport final : public service::IRpcTransport
{
public:
    boost::asio::awaitable<std::optional<std::string>> ReadLineAsync(runtime::CancellationToken) override
    {
        co_return std::nullopt;
    }

    boost::asio::awaitable<void> WriteLineAsync(std::string_view text) override
    {
        written.emplace_back(text);
        co_return;
    }

    std::vector<std::string> written;
};

// Formats nothing but keeps the dispatcher's debug logging (id and method text) on the path.
class EnabledSink final : public logging::ILogSink
{
public:
    bool IsEnabled(logging::LogLevel, std::string_view) const override { return true; }
    void Write(const logging::LogEntry& entry) override { messageBytes += entry.Message.size(); }

    std::size_t messageBytes = 0;
};

// Awkward text for the failures' messages: quotes, escapes, controls, non-ASCII, a surrogate
// pair's character and an ill-formed byte.
constexpr std::string_view AwkwardText = "bad \"x\" \\ <&> \x01\x7f caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF end";
// The same as a client reads it back: the ill-formed byte has become U+FFFD.
constexpr std::string_view AwkwardTextAsRead = "bad \"x\" \\ <&> \x01\x7f caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD end";

boost::json::value NestedResult(std::string_view text)
{
    boost::json::object inner;
    inner["text"] = text;
    inner["min"] = std::numeric_limits<std::int64_t>::min();
    inner["max"] = std::numeric_limits<std::uint64_t>::max();
    inner["fraction"] = 0.1;
    inner["tiny"] = 5e-324;
    inner["none"] = nullptr;
    boost::json::array list{1, "two", 3.5, false, boost::json::array{}, boost::json::object{}};
    list.emplace_back(inner);
    return boost::json::object{{"list", list}, {"inner", inner}, {"empty", boost::json::object{}}};
}

struct FakeHandler
{
    const char* name;
    service::RpcHandler handler;
    // What the response must hold: an error code (0: a result).
    std::int32_t code;
    std::string message;
};

const std::vector<FakeHandler>& FakeHandlers()
{
    static const std::vector<FakeHandler> handlers{
        {"echo",
         [](std::optional<boost::json::value> params, runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
             co_return params;
         },
         0, ""},
        {"none",
         [](std::optional<boost::json::value>, runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
             co_return std::nullopt;
         },
         0, ""},
        {"fail.argument",
         [](std::optional<boost::json::value>, runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
             throw runtime::ArgumentError(std::string(AwkwardText));
             co_return std::nullopt;
         },
         JsonRpcError::InternalErrorCode, "Internal error: " + std::string(AwkwardTextAsRead)},
        {"fail.cancel",
         [](std::optional<boost::json::value>, runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
             throw runtime::OperationCanceledError();
             co_return std::nullopt;
         },
         JsonRpcError::CancelledCode, "Operation timed out"},
        {"fail.json",
         [](std::optional<boost::json::value>, runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
             throw json::JsonError("Invalid JSON at offset 0");
             co_return std::nullopt;
         },
         JsonRpcError::ParseErrorCode, "Parse error"},
        {"nested",
         [](std::optional<boost::json::value>, runtime::CancellationToken) -> boost::asio::awaitable<RpcResult> {
             co_return NestedResult(AwkwardText);
         },
         0, ""},
    };
    return handlers;
}

struct Fixture
{
    Fixture()
    {
        for (const auto& fake : FakeHandlers())
            methods.Set(fake.name, fake.handler);
        loggers.SetSink(sink);
    }

    service::MethodTable methods;
    MemoryTransport transport;
    logging::LoggerFactory loggers;
    std::shared_ptr<EnabledSink> sink = std::make_shared<EnabledSink>();
    boost::asio::io_context io{1};
};

// A number beyond the double range reads as an infinity, which no response can carry.
bool HoldsNonFinite(const boost::json::value& value)
{
    if (value.is_double())
        return !std::isfinite(value.get_double());
    if (const auto* list = value.if_array())
    {
        for (const auto& item : *list)
        {
            if (HoldsNonFinite(item))
                return true;
        }
    }
    if (const auto* object = value.if_object())
    {
        for (const auto& member : *object)
        {
            if (HoldsNonFinite(member.value()))
                return true;
        }
    }
    return false;
}

// Equal JSON, numbers compared by value: a double with no fraction goes out without one and
// comes back as an integer.
bool SameJson(const boost::json::value& a, const boost::json::value& b)
{
    if (a.is_number() && b.is_number())
    {
        if (a.is_double() || b.is_double())
            return a.to_number<double>() == b.to_number<double>();
        return a == b;
    }
    if (a.kind() != b.kind())
        return false;
    if (const auto* list = a.if_array())
    {
        const auto& other = b.get_array();
        if (list->size() != other.size())
            return false;
        for (std::size_t i = 0; i < list->size(); ++i)
        {
            if (!SameJson((*list)[i], other[i]))
                return false;
        }
        return true;
    }
    if (const auto* object = a.if_object())
    {
        const auto& other = b.get_object();
        if (object->size() != other.size())
            return false;
        for (const auto& member : *object)
        {
            const auto* match = other.if_contains(member.key());
            if (match == nullptr || !SameJson(member.value(), *match))
                return false;
        }
        return true;
    }
    return a == b;
}

// What the response to `line` must be, read independently of the dispatcher.
struct Expected
{
    std::int32_t code = 0;
    std::string message;
    std::optional<boost::json::value> id;
    const FakeHandler* handler = nullptr;
    std::optional<boost::json::value> params;
};

Expected LineFailure(std::int32_t code, std::string message)
{
    Expected expected;
    expected.code = code;
    expected.message = std::move(message);
    return expected;
}

Expected Predict(std::string_view line)
{
    boost::json::value document;
    service::JsonRpcRequest request;
    try
    {
        document = json::Parse(line);
        if (document.is_null())
            return LineFailure(JsonRpcError::InvalidRequestCode, "Invalid Request");
        request = service::JsonRpcRequest::Read(document);
    }
    catch (const json::JsonError&)
    {
        return LineFailure(JsonRpcError::ParseErrorCode, "Parse error");
    }
    if (!request.Method)
        return LineFailure(JsonRpcError::InvalidRequestCode, "Invalid Request");
    for (const auto& fake : FakeHandlers())
    {
        if (*request.Method != fake.name)
            continue;
        if (std::string_view(fake.name) == "echo" && request.Params && HoldsNonFinite(*request.Params))
        {
            Expected expected = LineFailure(JsonRpcError::InternalErrorCode,
                                            "Internal error: JSON write error: a double that is not a finite "
                                            "number cannot be written");
            expected.id = request.Id;
            return expected;
        }
        return {fake.code, fake.message, request.Id, &fake, request.Params};
    }
    Expected expected = LineFailure(JsonRpcError::MethodNotFoundCode, "Method not found: " + *request.Method);
    expected.id = request.Id;
    return expected;
}

void CheckResponse(std::string_view line, const std::string& response)
{
    for (const char c : response)
    {
        if (c < 0x20 || c > 0x7E)
            Fail("response holds a byte outside printable ASCII", line, response);
    }
    if (!response.starts_with(R"({"jsonrpc":"2.0","id":)"))
        Fail("response does not start with the envelope's first members", line, response);

    boost::json::value parsed;
    try
    {
        parsed = json::Parse(response);
    }
    catch (const json::JsonError&)
    {
        Fail("response is no JSON", line, response);
    }
    const auto& object = parsed.as_object();
    const auto* jsonrpc = object.if_contains("jsonrpc");
    if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->get_string() != "2.0")
        Fail("response lacks \"jsonrpc\":\"2.0\"", line, response);
    const auto* id = object.if_contains("id");
    const auto* result = object.if_contains("result");
    const auto* error = object.if_contains("error");
    if (id == nullptr || (result == nullptr) == (error == nullptr) || object.size() != 3)
        Fail("response needs an id and exactly one of result and error", line, response);

    const Expected expected = Predict(line);
    if (*id != expected.id.value_or(nullptr))
        Fail("response carries the wrong id", line, response);

    if (expected.code == 0)
    {
        if (result == nullptr)
            Fail("a handler's success was answered with an error", line, response);
        boost::json::value wanted = nullptr;
        if (std::string_view(expected.handler->name) == "echo" && expected.params)
            wanted = *expected.params;
        else if (std::string_view(expected.handler->name) == "nested")
            wanted = NestedResult(AwkwardTextAsRead);
        if (!SameJson(*result, wanted))
            Fail("the result differs from what the handler returned", line, response);
        return;
    }
    if (error == nullptr || !error->is_object())
        Fail("a failure was answered with a result", line, response);
    const auto& errorObject = error->get_object();
    const auto* code = errorObject.if_contains("code");
    const auto* message = errorObject.if_contains("message");
    if (errorObject.size() != 2 || code == nullptr || message == nullptr || !code->is_int64() ||
        !message->is_string())
        Fail("the error object is not {code, message}", line, response);
    if (code->get_int64() != expected.code)
        Fail("wrong error code", line, response);
    if (message->get_string() != expected.message)
        Fail("wrong error message", line, response);
}

void ProcessLine(Fixture& fixture, service::JsonRpcDispatcher& dispatcher, std::string_view line)
{
    fixture.transport.written.clear();
    std::exception_ptr failure;
    fixture.io.restart();
    boost::asio::co_spawn(fixture.io, dispatcher.ProcessLineAsync(line, runtime::CancellationToken()),
                          [&failure](std::exception_ptr e) { failure = e; });
    fixture.io.run();
    if (failure)
        Fail("ProcessLineAsync failed although the transport cannot", line, "");
    if (fixture.transport.written.size() != 1)
        Fail("not exactly one response line", line, "");
    CheckResponse(line, fixture.transport.written.front());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    service::JsonRpcDispatcher dispatcher(fixture.methods, fixture.transport, fixture.loggers);

    service::InputDecoder decoder;
    std::string decoded;
    decoder.Decode(std::string_view(reinterpret_cast<const char*>(data), size), decoded);
    decoder.Finish(decoded);

    service::LineSplitter splitter;
    splitter.Push(decoded);
    splitter.Finish();
    while (auto line = splitter.Next())
    {
        if (!text::IsEmptyOrWhiteSpace(*line))
            ProcessLine(fixture, dispatcher, *line);
    }
    return 0;
}
