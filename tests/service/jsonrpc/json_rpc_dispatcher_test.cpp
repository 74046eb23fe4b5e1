#include "service/jsonrpc/JsonRpcDispatcher.h"

#include "service/stdio/StdioRpcTransport.h"
#include "service/runtime/IoRuntime.h"
#include "service/stdio/StdinLineReader.h"
#include "service/stdio/StdoutLineWriter.h"

#include "service/json/JsonError.h"
#include "service/logging/Logger.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/rpc/SystemHandler.h"
#include "service/runtime/Errors.h"
#include "service/runtime/Awaitables.h"
#include "support/CapturingLogSink.h"
#include "support/TestNames.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <deque>
#include <future>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::string_literals;
using orvik::runtime::CancellationSource;
using orvik::runtime::CancellationToken;
using orvik::service::IRpcTransport;
using orvik::service::JsonRpcDispatcher;
using orvik::service::JsonRpcError;
using orvik::service::JsonRpcErrorData;
using orvik::service::MethodTable;
using orvik::service::RpcResult;

// Lines in from a queue, lines out into a vector; chosen writes (counted from 1, failed attempts
// included) fail as a broken channel would.
class FakeTransport final : public IRpcTransport
{
public:
    explicit FakeTransport(std::vector<std::string> lines = {}) : input(lines.begin(), lines.end()) {}

    asio::awaitable<std::optional<std::string>> ReadLineAsync(CancellationToken token) override
    {
        token.ThrowIfCancellationRequested();
        ++reads;
        trace += 'R';
        if (input.empty())
            co_return std::nullopt;
        std::string line = std::move(input.front());
        input.pop_front();
        co_return line;
    }

    asio::awaitable<void> WriteLineAsync(std::string_view text) override
    {
        ++writeAttempts;
        trace += 'W';
        if (failingWrites.contains(writeAttempts))
            throw std::runtime_error("channel closed");
        output.emplace_back(text);
        co_return;
    }

    std::deque<std::string> input;
    std::vector<std::string> output;
    std::set<int> failingWrites;
    int reads = 0;
    int writeAttempts = 0;
    std::string trace; // R for each read, W for each write attempt, in order
};

// Runs a coroutine to its end on a context of its own, rethrowing its failure.
void RunToEnd(asio::awaitable<void> operation)
{
    asio::io_context context;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(operation), [&failure](std::exception_ptr error) { failure = error; });
    context.run();
    if (failure)
        std::rethrow_exception(failure);
}

template <typename Error>
orvik::service::RpcHandler Throwing(Error error)
{
    return [error](std::optional<boost::json::value>, CancellationToken) -> asio::awaitable<RpcResult> {
        throw error;
        co_return std::nullopt;
    };
}

class JsonRpcDispatcherTest : public ::testing::Test
{
protected:
    JsonRpcDispatcherTest()
    {
        orvik::service::RpcBinder binder(methods);
        system.Register(binder);
        binder.Method<orvik::service::RpcParams>(
            "half", [](const orvik::service::RpcParams& params) { return params.RequiredDouble("value") / 2; });
        methods.Set("echo", [](std::optional<boost::json::value> params, CancellationToken)
                                -> asio::awaitable<RpcResult> { co_return params; });
        methods.Set("none", [](std::optional<boost::json::value>, CancellationToken) -> asio::awaitable<RpcResult> {
            co_return std::nullopt;
        });
        methods.Set("nan", [](std::optional<boost::json::value>, CancellationToken) -> asio::awaitable<RpcResult> {
            co_return boost::json::value(std::numeric_limits<double>::quiet_NaN());
        });
        methods.Set("argument", Throwing(orvik::runtime::ArgumentError("Unknown device: 10.0.0.9")));
        methods.Set("missing", Throwing(orvik::runtime::MissingParamError("ip")));
        methods.Set("cancelled", Throwing(orvik::runtime::OperationCanceledError()));
        methods.Set("timeout", Throwing(orvik::runtime::TimeoutError()));
        methods.Set("aborted", Throwing(boost::system::system_error(asio::error::operation_aborted)));
        methods.Set("json", Throwing(orvik::json::JsonError("expected a number")));
        methods.Set("failure", Throwing(std::runtime_error("disk full")));
        methods.Set("rawBytes", Throwing(std::runtime_error("device said \xFF\xFE")));
        methods.Set("throwsInt", [](std::optional<boost::json::value>, CancellationToken)
                                     -> asio::awaitable<RpcResult> {
            throw 42;
            co_return std::nullopt;
        });
        methods.Set("sync", [](std::optional<boost::json::value>, CancellationToken) -> asio::awaitable<RpcResult> {
            // Fails before it ever hands out an awaitable.
            throw std::runtime_error("not started");
        });
        methods.Set("cancelsToken", [this](std::optional<boost::json::value>, CancellationToken)
                                        -> asio::awaitable<RpcResult> {
            handlerCancellation.Cancel();
            co_return boost::json::value("stopping");
        });
    }

    // Runs the loop over the lines and gives what it wrote.
    std::vector<std::string> Serve(std::vector<std::string> lines)
    {
        FakeTransport transport(std::move(lines));
        JsonRpcDispatcher dispatcher(methods, transport, loggers);
        RunToEnd(dispatcher.RunAsync(serviceCancellation.Token()));
        return transport.output;
    }

    CancellationSource serviceCancellation;
    orvik::service::SystemHandler system{serviceCancellation};
    CancellationSource handlerCancellation;
    MethodTable methods;
    orvik::logging::LoggerFactory loggers;
};

std::string Success(const std::string& id, const std::string& result)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

std::string Failure(const std::string& id, int code, const std::string& message)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
           message + "}}";
}

std::string NestedArrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

struct LineCase
{
    const char* name;
    std::string line;
    std::optional<std::string> response; // none: the line is skipped
};

const std::vector<LineCase>& LineCases()
{
    static const std::vector<LineCase> cases = {
        {"Ping", R"({"jsonrpc":"2.0","id":7,"method":"system.ping"})", Success("7", R"({"pong":true})")},
        {"NoIdAnsweredWithNull", R"({"jsonrpc":"2.0","method":"system.ping"})", Success("null", R"({"pong":true})")},
        {"NullId", R"({"id":null,"method":"system.ping"})", Success("null", R"({"pong":true})")},
        {"StringId", R"({"id":"abc","method":"system.ping"})", Success(R"("abc")", R"({"pong":true})")},
        {"DecimalIdKeepsDigits", R"({"id":1.50,"method":"system.ping"})", Success("1.50", R"({"pong":true})")},
        {"NegativeId", R"({"id":-3,"method":"system.ping"})", Success("-3", R"({"pong":true})")},
        {"ExponentId", R"({"id":1E+2,"method":"system.ping"})", Success("1E+2", R"({"pong":true})")},
        {"ObjectId", R"({"id":{"k":[1,2]},"method":"system.ping"})", Success(R"({"k":[1,2]})", R"({"pong":true})")},
        {"ObjectIdCompacted", R"({"id": { "k" : [ 1 , 2 ] } ,"method":"system.ping"})",
         Success(R"({"k":[1,2]})", R"({"pong":true})")},
        {"IdWithLessThanEscaped", R"({"id":"a<b","method":"system.ping"})", Success(R"("a\u003Cb")", R"({"pong":true})")},
        {"IdWithNonAsciiEscaped", "{\"id\":\"\xC3\xA9\",\"method\":\"system.ping\"}",
         Success(R"("\u00E9")", R"({"pong":true})")},
        {"RepeatedIdLastWins", R"({"id":1,"id":2,"method":"system.ping"})", Success("2", R"({"pong":true})")},
        {"IdAfterMethod", R"({"method":"system.ping","id":9})", Success("9", R"({"pong":true})")},
        {"OldProtocolVersionAccepted", R"({"jsonrpc":"1.0","id":1,"method":"system.ping"})",
         Success("1", R"({"pong":true})")},
        {"NoProtocolVersionAccepted", R"({"id":1,"method":"system.ping"})", Success("1", R"({"pong":true})")},
        {"WhiteSpaceAroundValue", " \t{\"id\":1,\"method\":\"system.ping\"} \t", Success("1", R"({"pong":true})")},
        {"UnknownMembersSkipped", R"({"id":1,"method":"system.ping","extra":{"a":[null]}})",
         Success("1", R"({"pong":true})")},
        {"ParamsHandedOver", R"({"id":1,"method":"echo","params":{"a":[1,"<",2.50]}})",
         Success("1", R"({"a":[1,"\u003C",2.5]})")},
        {"EscapedNulInString", R"({"id":1,"method":"echo","params":"a\u0000b"})", Success("1", R"("a\u0000b")")},
        {"NullParamsAreNone", R"({"id":1,"method":"echo","params":null})", Success("1", "null")},
        {"HandlerWithoutResult", R"({"id":1,"method":"none"})", Success("1", "null")},
        {"Version", R"({"id":1,"method":"system.version"})",
         Success("1", R"({"version":")" + orvik::service::SystemHandler::GetVersion() + R"("})")},
        {"SixtyFourLevelsAccepted", R"({"id":1,"method":"echo","params":)" + NestedArrays(63) + "}",
         Success("1", NestedArrays(63))},

        {"IdBeyondTheDoubleRangeEchoedAsSent", R"({"id":1e400,"method":"system.ping"})",
         Success("1e400", R"({"pong":true})")},
        {"NegativeIdBeyondTheDoubleRangeEchoedAsSent", R"({"id":-1E+309,"method":"system.ping"})",
         Success("-1E+309", R"({"pong":true})")},
        {"DoubleParam", R"({"id":2,"method":"half","params":{"value":5}})", Success("2", "2.5")},
        {"DoubleParamBeyondTheRangeIsTheHandlersOwnError", R"({"id":1e400,"method":"half","params":{"value":1e400}})",
         Failure("1e400", -32603, R"("Internal error: One of the identified items was in an invalid format.")")},
        {"UnreadParamBeyondTheRangeIsNoError", R"({"id":3,"method":"system.ping","params":{"x":[1e999]}})",
         Success("3", R"({"pong":true})")},

        {"EmptyLine", "", std::nullopt},
        {"SpacesAndTabs", " \t  \t", std::nullopt},
        {"UnicodeWhiteSpaceOnly", "\xC2\xA0\xE3\x80\x80 \t\xE2\x80\xA8", std::nullopt},

        {"Malformed", R"({"id":1,"method":)", Failure("null", -32700, R"("Parse error")")},
        {"NotJson", "hello", Failure("null", -32700, R"("Parse error")")},
        {"TrailingText", R"({"id":1,"method":"system.ping"} x)", Failure("null", -32700, R"("Parse error")")},
        {"TwoValues", R"({"id":1,"method":"system.ping"}{"id":2,"method":"system.ping"})",
         Failure("null", -32700, R"("Parse error")")},
        {"Array", "[1,2]", Failure("null", -32700, R"("Parse error")")},
        {"BatchArray", R"([{"id":1,"method":"system.ping"}])", Failure("null", -32700, R"("Parse error")")},
        {"Number", "42", Failure("null", -32700, R"("Parse error")")},
        {"String", R"("system.ping")", Failure("null", -32700, R"("Parse error")")},
        {"True", "true", Failure("null", -32700, R"("Parse error")")},
        {"MethodNumber", R"({"id":1,"method":5})", Failure("null", -32700, R"("Parse error")")},
        {"JsonrpcObject", R"({"jsonrpc":{},"id":1,"method":"system.ping"})",
         Failure("null", -32700, R"("Parse error")")},
        {"TrailingComma", R"({"id":1,"method":"system.ping",})", Failure("null", -32700, R"("Parse error")")},
        {"Comment", R"({"id":1,"method":"system.ping"} // ping)", Failure("null", -32700, R"("Parse error")")},
        {"InvalidUtf8InString", "{\"id\":1,\"method\":\"system.ping\",\"x\":\"\xFF\"}",
         Failure("null", -32700, R"("Parse error")")},
        {"OverlongUtf8InMethod", "{\"id\":1,\"method\":\"system.ping\xC0\xAF\"}",
         Failure("null", -32700, R"("Parse error")")},
        {"RawNulInString", "{\"id\":1,\"method\":\"system.ping\",\"x\":\"a\0b\"}"s,
         Failure("null", -32700, R"("Parse error")")},
        {"RawNulAfterValue", "{\"id\":1,\"method\":\"system.ping\"}\0"s, Failure("null", -32700, R"("Parse error")")},
        {"SixtyFiveLevelsRefused", R"({"id":1,"method":"echo","params":)" + NestedArrays(64) + "}",
         Failure("null", -32700, R"("Parse error")")},
        {"TenThousandLevelsRefused", R"({"id":1,"method":"echo","params":)" + NestedArrays(10000) + "}",
         Failure("null", -32700, R"("Parse error")")},

        {"NullLiteral", "null", Failure("null", -32600, R"("Invalid Request")")},
        {"NoMethodEvenWithId", R"({"id":3})", Failure("null", -32600, R"("Invalid Request")")},
        {"NullMethod", R"({"id":3,"method":null})", Failure("null", -32600, R"("Invalid Request")")},
        {"MethodSpelledWithCapital", R"({"id":3,"Method":"system.ping"})",
         Failure("null", -32600, R"("Invalid Request")")},
        {"EmptyObject", "{}", Failure("null", -32600, R"("Invalid Request")")},

        {"UnknownMethod", R"({"id":3,"method":"nope"})", Failure("3", -32601, R"("Method not found: nope")")},
        {"MethodNamesAreCaseSensitive", R"({"id":"x","method":"System.Ping"})",
         Failure(R"("x")", -32601, R"("Method not found: System.Ping")")},
        {"UnknownMethodNameEscaped", R"({"id":3,"method":"a<\"b"})",
         Failure("3", -32601, R"("Method not found: a\u003C\u0022b")")},
        {"EmptyMethodName", R"({"method":""})", Failure("null", -32601, R"("Method not found: ")")},

        {"HandlerCancelled", R"({"id":4,"method":"cancelled"})", Failure("4", -4, R"("Operation timed out")")},
        {"HandlerTimedOut", R"({"id":4,"method":"timeout"})", Failure("4", -4, R"("Operation timed out")")},
        {"HandlerAborted", R"({"id":4,"method":"aborted"})", Failure("4", -4, R"("Operation timed out")")},
        {"HandlerReadsBadJson", R"({"id":5,"method":"json"})", Failure("5", -32700, R"("Parse error")")},
        {"HandlerArgumentError", R"({"id":6,"method":"argument"})",
         Failure("6", -32603, R"("Internal error: Unknown device: 10.0.0.9")")},
        {"HandlerMissingParam", R"({"id":6,"method":"missing"})",
         Failure("6", -32603, R"("Internal error: Missing required param: ip")")},
        {"HandlerFailure", R"({"id":6,"method":"failure"})", Failure("6", -32603, R"("Internal error: disk full")")},
        {"HandlerFailsBeforeStarting", R"({"id":6,"method":"sync"})",
         Failure("6", -32603, R"("Internal error: not started")")},
        {"HandlerThrowsNonException", R"({"id":6,"method":"throwsInt"})",
         Failure("6", -32603, R"("Internal error: Unknown failure")")},
        {"FailureMessageWithInvalidUtf8", R"({"id":6,"method":"rawBytes"})",
         Failure("6", -32603, R"("Internal error: device said \uFFFD\uFFFD")")},
        {"NoIdOnFailure", R"({"method":"failure"})", Failure("null", -32603, R"("Internal error: disk full")")},
    };
    return cases;
}

void PrintTo(const LineCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class DispatcherLines : public JsonRpcDispatcherTest, public ::testing::WithParamInterface<LineCase>
{
};

// Each line alone, then a ping: the line gets exactly its one response (or none) and the loop
// goes on serving.
TEST_P(DispatcherLines, AnswersExactlyOnceAndServesTheNextLine)
{
    const LineCase& testCase = GetParam();
    const auto output = Serve({testCase.line, R"({"id":"next","method":"system.ping"})"});

    std::vector<std::string> expected;
    if (testCase.response)
        expected.push_back(*testCase.response);
    expected.push_back(Success(R"("next")", R"({"pong":true})"));
    EXPECT_EQ(output, expected);
}

INSTANTIATE_TEST_SUITE_P(FailureTable, DispatcherLines, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JsonRpcDispatcherTest, AnswersEveryLineInOrderUntilTheEndOfInput)
{
    FakeTransport transport({R"({"id":1,"method":"system.ping"})", "", "[1]", R"({"id":2,"method":"none"})"});
    JsonRpcDispatcher dispatcher(methods, transport, loggers);
    RunToEnd(dispatcher.RunAsync(serviceCancellation.Token()));

    EXPECT_THAT(transport.output, ::testing::ElementsAre(Success("1", R"({"pong":true})"),
                                                         Failure("null", -32700, R"("Parse error")"),
                                                         Success("2", "null")));
    // Each response is written before the next line is read; the blank line gets none.
    EXPECT_EQ(transport.trace, "RWRRWRWR");
}

TEST_F(JsonRpcDispatcherTest, MultiMegabyteLinesAreServed)
{
    const std::string big(4 * 1024 * 1024, 'x');
    const auto output = Serve({R"({"id":1,"method":"echo","params":")" + big + R"("})",
                               R"({"id":2,"method":"nope","params":")" + big + R"("})",
                               R"({"id":3,"method":"echo","params":")" + big});

    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[0], Success("1", '"' + big + '"'));
    EXPECT_EQ(output[1], Failure("2", -32601, R"("Method not found: nope")"));
    EXPECT_EQ(output[2], Failure("null", -32700, R"("Parse error")"));
}

TEST_F(JsonRpcDispatcherTest, ResultThatJsonCannotCarryIsAnInternalError)
{
    const auto output = Serve({R"({"id":1,"method":"nan"})"});

    ASSERT_EQ(output.size(), 1u);
    EXPECT_THAT(output[0], ::testing::StartsWith(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,)"
                                                 R"("message":"Internal error: )"));
}

TEST_F(JsonRpcDispatcherTest, ErrorDataIsWrittenAsItsJsonText)
{
    const JsonRpcErrorData error{-32000, "Busy", boost::json::value(boost::json::object{{"a", 1}})};
    EXPECT_EQ(JsonRpcDispatcher::FormatResponse(std::string("5"), std::nullopt, error),
              R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"Busy","data":"{\u0022a\u0022:1}"}})");
}

// --- writing failures -------------------------------------------------------------------------

struct WriteFailureCase
{
    const char* name;
    std::string line;
    std::string errorResponse; // what replaces the response that could not be written
};

void PrintTo(const WriteFailureCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class DispatcherWriteFailures : public JsonRpcDispatcherTest, public ::testing::WithParamInterface<WriteFailureCase>
{
};

TEST_P(DispatcherWriteFailures, FailedResponseIsReplacedByAnErrorAndServingGoesOn)
{
    FakeTransport transport({GetParam().line, R"({"id":"next","method":"system.ping"})"});
    transport.failingWrites = {1};
    JsonRpcDispatcher dispatcher(methods, transport, loggers);
    RunToEnd(dispatcher.RunAsync(serviceCancellation.Token()));

    EXPECT_THAT(transport.output,
                ::testing::ElementsAre(GetParam().errorResponse, Success(R"("next")", R"({"pong":true})")));
}

INSTANTIATE_TEST_SUITE_P(
    Responses, DispatcherWriteFailures,
    ::testing::Values(
        WriteFailureCase{"Success", R"({"id":1,"method":"system.ping"})",
                         Failure("1", -32603, R"("Internal error: channel closed")")},
        WriteFailureCase{"InvalidRequest", "null", Failure("null", -32603, R"("Internal error: channel closed")")},
        WriteFailureCase{"MethodNotFound", R"({"id":2,"method":"nope"})",
                         Failure("2", -32603, R"("Internal error: channel closed")")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JsonRpcDispatcherTest, FailedErrorResponseEndsTheLoopWithTheFailure)
{
    for (const std::string line : {R"({"id":1,"method":"system.ping"})", "[1,2]", R"({"id":1,"method":"failure"})"})
    {
        SCOPED_TRACE(line);
        FakeTransport transport({line, R"({"id":2,"method":"system.ping"})"});
        transport.failingWrites = {1, 2};
        JsonRpcDispatcher dispatcher(methods, transport, loggers);

        EXPECT_THROW(RunToEnd(dispatcher.RunAsync(serviceCancellation.Token())), std::runtime_error);
        EXPECT_TRUE(transport.output.empty());
        EXPECT_EQ(transport.reads, 1); // the broken channel is not served again
    }
}

// --- cancellation -----------------------------------------------------------------------------

TEST_F(JsonRpcDispatcherTest, CancelledTokenStopsBeforeTheFirstRead)
{
    FakeTransport transport({R"({"id":1,"method":"system.ping"})"});
    JsonRpcDispatcher dispatcher(methods, transport, loggers);
    serviceCancellation.Cancel();
    RunToEnd(dispatcher.RunAsync(serviceCancellation.Token()));

    EXPECT_EQ(transport.reads, 0);
    EXPECT_TRUE(transport.output.empty());
}

TEST_F(JsonRpcDispatcherTest, ShutdownIsAnsweredAndNoFurtherLineIsRead)
{
    FakeTransport transport({R"({"id":1,"method":"system.shutdown"})", R"({"id":2,"method":"system.ping"})"});
    JsonRpcDispatcher dispatcher(methods, transport, loggers);
    RunToEnd(dispatcher.RunAsync(serviceCancellation.Token()));

    EXPECT_TRUE(serviceCancellation.IsCancellationRequested());
    EXPECT_THAT(transport.output, ::testing::ElementsAre(Success("1", R"({"ok":true})")));
    EXPECT_EQ(transport.reads, 1);
    EXPECT_EQ(transport.input.size(), 1u);
}

TEST_F(JsonRpcDispatcherTest, HandlerCancellingTheLoopTokenGetsItsAnswerWrittenFirst)
{
    FakeTransport transport({R"({"id":1,"method":"cancelsToken"})", R"({"id":2,"method":"system.ping"})"});
    JsonRpcDispatcher dispatcher(methods, transport, loggers);
    RunToEnd(dispatcher.RunAsync(handlerCancellation.Token()));

    EXPECT_THAT(transport.output, ::testing::ElementsAre(Success("1", R"("stopping")")));
    EXPECT_EQ(transport.reads, 1);
}

TEST_F(JsonRpcDispatcherTest, CancelledReadEndsTheLoopNormally)
{
    // The token fires while the read waits: the transport reports it as a cancellation.
    class CancellingTransport final : public IRpcTransport
    {
    public:
        explicit CancellingTransport(CancellationSource& source) : source_(source) {}
        asio::awaitable<std::optional<std::string>> ReadLineAsync(CancellationToken) override
        {
            source_.Cancel();
            throw orvik::runtime::OperationCanceledError();
            co_return std::nullopt;
        }
        asio::awaitable<void> WriteLineAsync(std::string_view) override { co_return; }

    private:
        CancellationSource& source_;
    };

    CancellingTransport transport(serviceCancellation);
    JsonRpcDispatcher dispatcher(methods, transport, loggers);
    EXPECT_NO_THROW(RunToEnd(dispatcher.RunAsync(serviceCancellation.Token())));
}

// The real transport over pipes, on a multi-threaded runtime: a cancellation from another thread
// ends the wait for input.
TEST_F(JsonRpcDispatcherTest, StdioTransportStopsWhenTheTokenIsCancelledDuringARead)
{
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    {
        orvik::runtime::IoRuntime runtime(2);
        runtime.Start();
        auto reader = std::make_shared<orvik::service::StdinLineReader>(runtime.Executor(), in[0]);
        auto writer = std::make_shared<orvik::service::StdoutLineWriter>(out[1]);
        orvik::service::StdioRpcTransport transport(reader, writer);
        JsonRpcDispatcher dispatcher(methods, transport, loggers);
        CancellationSource stop;
        auto served = std::async(std::launch::async, [&runtime, &dispatcher, &stop] {
            orvik::runtime::RunSync(runtime, dispatcher.RunAsync(stop.Token()));
        });

        const std::string request = "{\"id\":1,\"method\":\"system.ping\"}\r\n";
        ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::string response;
        while (response.find('\n') == std::string::npos)
        {
            pollfd watch{out[0], POLLIN, 0};
            ASSERT_EQ(::poll(&watch, 1, 10000), 1) << "no response";
            char chunk[256];
            const ssize_t count = ::read(out[0], chunk, sizeof chunk);
            ASSERT_GT(count, 0);
            response.append(chunk, static_cast<std::size_t>(count));
        }
        EXPECT_EQ(response, Success("1", R"({"pong":true})") + "\n");

        stop.Cancel();
        ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the loop kept waiting";
        EXPECT_NO_THROW(served.get());
    }
    for (const int fd : {in[0], in[1], out[0], out[1]})
        ::close(fd);
}

// Responses leave on a thread of their own: a pipelined request whose work takes long (a
// discovery, an upgrade check) must not keep the answer to the request before it from the client.
TEST_F(JsonRpcDispatcherTest, StdioResponseIsNotHeldBackByTheNextRequestsWork)
{
    orvik::runtime::AsyncSignal release;
    methods.Set("slow", [&release](std::optional<boost::json::value>, CancellationToken) -> asio::awaitable<RpcResult> {
        co_await release.WaitAsync();
        co_return boost::json::value("done");
    });
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    {
        orvik::runtime::IoRuntime runtime(2);
        runtime.Start();
        auto reader = std::make_shared<orvik::service::StdinLineReader>(runtime.Executor(), in[0]);
        auto writer = std::make_shared<orvik::service::StdoutLineWriter>(out[1]);
        orvik::service::StdioRpcTransport transport(reader, writer);
        JsonRpcDispatcher dispatcher(methods, transport, loggers);
        CancellationSource stop;
        auto served = std::async(std::launch::async, [&runtime, &dispatcher, &stop] {
            orvik::runtime::RunSync(runtime, dispatcher.RunAsync(stop.Token()));
        });

        // Both in one write, as a client that pipelines sends them.
        const std::string requests = "{\"id\":1,\"method\":\"system.ping\"}\n{\"id\":2,\"method\":\"slow\"}\n";
        ASSERT_EQ(::write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
        const auto readLines = [fd = out[0]](std::size_t count) {
            std::string text;
            while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count)
            {
                pollfd watch{fd, POLLIN, 0};
                if (::poll(&watch, 1, 10000) != 1)
                    return text + "<no further line within 10 s>";
                char chunk[256];
                const ssize_t got = ::read(fd, chunk, sizeof chunk);
                if (got <= 0)
                    return text + "<end of output>";
                text.append(chunk, static_cast<std::size_t>(got));
            }
            return text;
        };
        EXPECT_EQ(readLines(1), Success("1", R"({"pong":true})") + "\n");

        release.Set();
        EXPECT_EQ(readLines(1), Success("2", R"("done")") + "\n");
        stop.Cancel();
        ::close(in[1]);
        in[1] = -1;
        ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the loop kept waiting";
        EXPECT_NO_THROW(served.get());
    }
    for (const int fd : {in[0], in[1], out[0], out[1]})
    {
        if (fd >= 0)
            ::close(fd);
    }
}

// The reader of the responses goes away while the loop waits for the next request: serving ends
// with the write failure instead of reading on for nobody.
TEST_F(JsonRpcDispatcherTest, StdioOutputFailureEndsTheWaitForTheNextRequest)
{
    orvik::service::IgnoreSigpipe();
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    {
        orvik::runtime::IoRuntime runtime(2);
        runtime.Start();
        auto reader = std::make_shared<orvik::service::StdinLineReader>(runtime.Executor(), in[0]);
        auto writer = std::make_shared<orvik::service::StdoutLineWriter>(out[1]);
        orvik::service::StdioRpcTransport transport(reader, writer);
        JsonRpcDispatcher dispatcher(methods, transport, loggers);
        CancellationSource stop;
        auto served = std::async(std::launch::async, [&runtime, &dispatcher, &stop] {
            orvik::runtime::RunSync(runtime, dispatcher.RunAsync(stop.Token()));
        });
        const std::string request = "{\"id\":1,\"method\":\"system.ping\"}\n";
        ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));

        const bool ended = served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended)
            stop.Cancel();
        ASSERT_TRUE(ended) << "the loop kept waiting for input with nobody to answer";
        EXPECT_THROW(served.get(), orvik::service::StreamWriteError);
    }
    for (const int fd : {in[0], in[1], out[1]})
        ::close(fd);
}

// --- logging ----------------------------------------------------------------------------------

class JsonRpcDispatcherLogTest : public JsonRpcDispatcherTest
{
protected:
    JsonRpcDispatcherLogTest() { loggers.SetSink(sink); }

    std::shared_ptr<orvik::test::CapturingLogSink> sink = std::make_shared<orvik::test::CapturingLogSink>();
};

TEST_F(JsonRpcDispatcherLogTest, LogsTheFourEventsWithTheLineCutToOneHundredCharacters)
{
    std::string line = R"({"id":"abc","method":"system.ping","params":")";
    line += std::string(250 - line.size() - 2, 'p') + R"("})";
    ASSERT_EQ(line.size(), 250u);

    const auto output = Serve({line});

    EXPECT_THAT(output, ::testing::ElementsAre(Success(R"("abc")", R"({"pong":true})")));
    const auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"LogDispatchRx", "[dispatch:rx] " + line.substr(0, 100)},
        {"LogDispatchHandling", "[dispatch] Handling system.ping (id=abc)"},
        {"LogDispatchWritingResponse", "[dispatch] Writing response for system.ping (id=abc)"},
        {"LogDispatchResponseWritten", "[dispatch] Response written for system.ping (id=abc)"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(entries[i].Category, "Quorvex.Orvik.Rpc");
        EXPECT_EQ(entries[i].Level, orvik::logging::LogLevel::Debug);
        EXPECT_EQ(entries[i].EventName, expected[i].first);
        EXPECT_EQ(entries[i].Message, expected[i].second);
    }
}

TEST_F(JsonRpcDispatcherLogTest, LoggedLineCountsCharactersNotBytes)
{
    // Two-byte characters: one hundred of them are two hundred bytes, and none is cut in two.
    std::string accents;
    for (int i = 0; i < 150; ++i)
        accents += "\xC3\xA9";
    const std::string line = "\"" + accents + "\"";

    Serve({line});

    const auto entries = sink->Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].Message, "[dispatch:rx] \"" + accents.substr(0, 99 * 2));
}

TEST_F(JsonRpcDispatcherLogTest, ShortLinesAndNumericIdsAreLoggedWhole)
{
    const std::string line = R"({"id":1.50,"method":"system.ping"})";
    Serve({line, "   ", R"({"id":2,"method":"nope"})"});

    std::vector<std::string> messages;
    for (const auto& entry : sink->Entries())
        messages.push_back(entry.Message);
    // A blank line is not logged; an unknown method is received but never handled.
    EXPECT_THAT(messages, ::testing::ElementsAre("[dispatch:rx] " + line, "[dispatch] Handling system.ping (id=1.50)",
                                                 "[dispatch] Writing response for system.ping (id=1.50)",
                                                 "[dispatch] Response written for system.ping (id=1.50)",
                                                 R"([dispatch:rx] {"id":2,"method":"nope"})"));
}

} // namespace
