#include "access/network/DefaultNetworkProvider.h"
#include "access/rpc/NetworkInterfaceList.h"
#include "service/json/JsonWriter.h"
#include "service/rpc/SystemHandler.h"
#include "support/ServiceProcess.h"
#include "support/TestNames.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using orvik::test::ServiceProcess;

const std::string Ping1 = R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})";
const std::string Pong1 = R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})";
const std::string PingNext = R"({"id":"next","method":"system.ping"})";
const std::string PongNext = R"({"jsonrpc":"2.0","id":"next","result":{"pong":true}})";

std::string Failure(const std::string& id, int code, const std::string& message)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           message + R"("}})";
}

// The service has ended on its own: a normal exit, not a signal (a sanitizer report would also
// turn the code non-zero).
void ExpectCleanServiceExit(ServiceProcess& service)
{
    const auto status = service.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "the service did not exit";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 0) << service.ReadStderrToEnd().value_or("");
}

// The built executable starts and exits cleanly with no input.
TEST(Process, StartsAndExitsWithCodeZero)
{
    const std::string command = std::string(ORVIK_BINARY_PATH) + " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// --- standard error ---------------------------------------------------------------------------

struct ArgsCase
{
    const char* name;
    std::vector<std::string> args;
    std::string firstLine;
};

void PrintTo(const ArgsCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ProcessArguments : public ::testing::TestWithParam<ArgsCase>
{
};

TEST_P(ProcessArguments, FirstStderrLineListsTheArgumentsWithTheTokenMasked)
{
    ServiceProcess service(GetParam().args);
    EXPECT_EQ(service.ReadStderrLine(), GetParam().firstLine);
    service.CloseStdin();
    ExpectCleanServiceExit(service);
    EXPECT_THAT(service.ReadStderrToEnd().value_or(""), ::testing::Not(::testing::HasSubstr("s3cret")));
}

INSTANTIATE_TEST_SUITE_P(
    Stderr, ProcessArguments,
    ::testing::Values(ArgsCase{"None", {}, "[tandle] Args: []"},
                      ArgsCase{"Two", {"1234", "--dry-run"}, "[tandle] Args: [1234], [--dry-run]"},
                      ArgsCase{"Token", {"--ws-auth-token=s3cret", "--dry-run"},
                               "[tandle] Args: [--ws-auth-token=***], [--dry-run]"},
                      ArgsCase{"EmptyToken", {"--ws-auth-token="}, "[tandle] Args: [--ws-auth-token=***]"},
                      ArgsCase{"EmptyArgument", {""}, "[tandle] Args: []"}),
    [](const auto& info) { return std::string(info.param.name); });

class ProcessBadPort : public ::testing::TestWithParam<std::string>
{
};

// Standard input stays open: only a service that never starts serving can exit here.
TEST_P(ProcessBadPort, EndsStartupWithAClearMessageAndNonZeroExit)
{
    const std::string arg = "--ws-port=" + GetParam();
    ServiceProcess service({arg});

    const auto status = service.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "the service kept running";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_NE(status->code, 0);
    EXPECT_EQ(service.ReadStderrLine(), "[tandle] Args: [" + arg + "]");
    EXPECT_EQ(service.ReadStderrToEnd(), "[tandle] Invalid --ws-port= value \"" + GetParam() +
                                             "\": expected a whole number from 1 to 65535\n");
    EXPECT_EQ(service.ReadStdoutToEnd(), "");
}

INSTANTIATE_TEST_SUITE_P(Startup, ProcessBadPort,
                         ::testing::Values("0", "65536", "-1", "abc", "", "80x", "1.5", "99999999999"),
    [](const auto& info) { return "Port_" + orvik::test::CaseName(info.param); });

// --- requests and responses -------------------------------------------------------------------

struct Exchange
{
    std::string input;                  // bytes written in one go
    std::vector<std::string> responses; // the lines they must produce, in order
};

TEST(Process, AnswersTheEdgeCasesLineByLine)
{
    const std::vector<Exchange> exchanges = {
        {Ping1 + "\n", {Pong1}},
        {R"({"id":"abc","method":"system.ping"})"
         "\n",
         {R"({"jsonrpc":"2.0","id":"abc","result":{"pong":true}})"}},
        {R"({"id":1.50,"method":"system.ping"})"
         "\n",
         {R"({"jsonrpc":"2.0","id":1.50,"result":{"pong":true}})"}},
        {R"({"id":-3,"method":"system.ping"})"
         "\n",
         {R"({"jsonrpc":"2.0","id":-3,"result":{"pong":true}})"}},
        {R"({"id":{"k":[1,2]},"method":"system.ping"})"
         "\n",
         {R"({"jsonrpc":"2.0","id":{"k":[1,2]},"result":{"pong":true}})"}},
        {R"({"id":"<tag>","method":"system.ping"})"
         "\n",
         {R"({"jsonrpc":"2.0","id":"\u003Ctag\u003E","result":{"pong":true}})"}},
        {R"({"method":"system.ping"})"
         "\n",
         {R"({"jsonrpc":"2.0","id":null,"result":{"pong":true}})"}},
        {R"({"id":2,"method":"system.version"})"
         "\n",
         {R"({"jsonrpc":"2.0","id":2,"result":{"version":")" + orvik::service::SystemHandler::GetVersion() +
          R"("}})"}},
        // Blank lines are skipped: the ping after them is the next answer.
        {"\n  \t \n\r\n" + Ping1 + "\n", {Pong1}},
        // So are lines of Unicode white space only (no-break, ideographic, line separator).
        {"\xC2\xA0\n\xE3\x80\x80 \xE2\x80\xA8\n" + Ping1 + "\n", {Pong1}},
        // A number beyond the double range is valid JSON: the id comes back as it was sent.
        {R"({"id":1e400,"method":"system.ping","params":[-1e999]})"
         "\n",
         {R"({"jsonrpc":"2.0","id":1e400,"result":{"pong":true}})"}},
        // CR LF, LF and a lone CR end lines alike.
        {Ping1 + "\r\n" + Ping1 + "\n" + Ping1 + "\r", {Pong1, Pong1, Pong1}},
        {"[1,2]\n", {Failure("null", -32700, "Parse error")}},
        {"null\n", {Failure("null", -32600, "Invalid Request")}},
        {R"({"id":3})"
         "\n",
         {Failure("null", -32600, "Invalid Request")}},
        {R"({"id":3,"method":"nope"})"
         "\n",
         {Failure("3", -32601, "Method not found: nope")}},
        {R"({"id":3,"Method":"system.ping"})"
         "\n",
         {Failure("null", -32600, "Invalid Request")}},
        {"42\n\"text\"\n{\"id\":1,\"method\":\"system.ping\"} x\n{\"id\":1,\n",
         {Failure("null", -32700, "Parse error"), Failure("null", -32700, "Parse error"),
          Failure("null", -32700, "Parse error"), Failure("null", -32700, "Parse error")}},
        {R"({"id":3,"method":7})"
         "\n",
         {Failure("null", -32700, "Parse error")}},
    };

    ServiceProcess service;
    // Started normally, the service announces its WebSocket port before anything else.
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    for (const Exchange& exchange : exchanges)
    {
        SCOPED_TRACE(exchange.input);
        ASSERT_TRUE(service.Write(exchange.input));
        for (const std::string& expected : exchange.responses)
            EXPECT_EQ(service.ReadStdoutLine(), expected);
    }
    service.CloseStdin();
    EXPECT_EQ(service.ReadStdoutToEnd(), "");
    ExpectCleanServiceExit(service);
}

// The service lists the interfaces the machine has: the same list this process sees, written as
// the service writes it.
TEST(Process, NetworkInterfacesAnswerTheMachinesOperationalInterfaces)
{
    ServiceProcess service;
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_TRUE(service.Write(R"({"jsonrpc":"2.0","id":7,"method":"system.networkInterfaces","params":[1]})"
                              "\n"));
    const auto line = service.ReadStdoutLine();
    orvik::access::DefaultNetworkProvider provider;
    const auto expected = orvik::json::Serialize(boost::json::value(orvik::access::BuildNetworkInterfaceList(&provider)),
                                                 orvik::json::Layout::Compact);
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":7,"result":)" + expected + "}");
    service.CloseStdin();
    ExpectCleanServiceExit(service);
}

TEST(Process, TwoRequestsInOneWriteAreAnsweredInOrder)
{
    ServiceProcess service;
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_TRUE(service.Write(R"({"id":1,"method":"nope"})"
                              "\n" +
                              Ping1 + "\n"));

    EXPECT_EQ(service.ReadStdoutLine(), Failure("1", -32601, "Method not found: nope"));
    EXPECT_EQ(service.ReadStdoutLine(), Pong1);
    service.CloseStdin();
    ExpectCleanServiceExit(service);
}

TEST(Process, EndOfInputServesTheLastUnterminatedLineAndExitsWithZero)
{
    ServiceProcess service;
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_TRUE(service.Write(Ping1));
    service.CloseStdin();

    EXPECT_EQ(service.ReadStdoutToEnd(), Pong1 + "\n");
    ExpectCleanServiceExit(service);
}

TEST(Process, ShutdownIsAnsweredAndNoFurtherLineIsRead)
{
    ServiceProcess service;
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    // Standard input stays open and holds more requests: only the shutdown can end the process.
    ASSERT_TRUE(service.Write(Ping1 + "\n" + R"({"id":2,"method":"system.shutdown"})" + "\n" + PingNext + "\n"));

    EXPECT_EQ(service.ReadStdoutLine(), Pong1);
    EXPECT_EQ(service.ReadStdoutLine(), R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
    EXPECT_EQ(service.ReadStdoutToEnd(), "");
    ExpectCleanServiceExit(service);
}

// --- input encodings --------------------------------------------------------------------------

enum class Encoding
{
    Utf8Bom,
    Utf16Le,
    Utf16Be,
    Utf32Le,
    Utf32Be,
};

std::vector<char32_t> CodePoints(std::string_view utf8)
{
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < utf8.size();)
    {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k)
            point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        points.push_back(point);
        i += length;
    }
    return points;
}

void PutUnit(std::string& out, std::uint32_t unit, int bytes, bool bigEndian)
{
    for (int k = 0; k < bytes; ++k)
    {
        const int shift = bigEndian ? 8 * (bytes - 1 - k) : 8 * k;
        out.push_back(static_cast<char>((unit >> shift) & 0xFF));
    }
}

// The text with a byte-order mark, in the given encoding.
std::string Encode(std::string_view utf8, Encoding encoding)
{
    if (encoding == Encoding::Utf8Bom)
        return "\xEF\xBB\xBF" + std::string(utf8);
    const bool wide = encoding == Encoding::Utf32Le || encoding == Encoding::Utf32Be;
    const bool bigEndian = encoding == Encoding::Utf16Be || encoding == Encoding::Utf32Be;
    const int unitBytes = wide ? 4 : 2;
    std::string out;
    PutUnit(out, 0xFEFF, unitBytes, bigEndian);
    for (const char32_t point : CodePoints(utf8))
    {
        if (!wide && point > 0xFFFF)
        {
            PutUnit(out, 0xD800 + ((point - 0x10000) >> 10), 2, bigEndian);
            PutUnit(out, 0xDC00 + ((point - 0x10000) & 0x3FF), 2, bigEndian);
        }
        else
        {
            PutUnit(out, point, unitBytes, bigEndian);
        }
    }
    return out;
}

std::string EncodingName(Encoding encoding)
{
    static const char* const names[] = {"Utf8Bom", "Utf16Le", "Utf16Be", "Utf32Le", "Utf32Be"};
    return names[static_cast<int>(encoding)];
}

class ProcessEncodings : public ::testing::TestWithParam<Encoding>
{
};

TEST_P(ProcessEncodings, RequestsWithAByteOrderMarkAreAnsweredInUtf8)
{
    const std::string requests = "{\"id\":\"\xC3\xA9<\",\"method\":\"system.ping\"}\r\n"
                                 "\n"
                                 "{\"id\":\"\xF0\x9F\x98\x80\",\"method\":\"nope\xE2\x82\xAC\"}\n" +
                                 Ping1 + "\r" + R"({"id":2,"method":"system.shutdown"})" + "\n";

    ServiceProcess service;
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_TRUE(service.Write(Encode(requests, GetParam())));

    EXPECT_EQ(service.ReadStdoutLine(), R"({"jsonrpc":"2.0","id":"\u00E9\u003C","result":{"pong":true}})");
    EXPECT_EQ(service.ReadStdoutLine(), Failure(R"("\uD83D\uDE00")", -32601, "Method not found: nope\\u20AC"));
    EXPECT_EQ(service.ReadStdoutLine(), Pong1);
    EXPECT_EQ(service.ReadStdoutLine(), R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
    EXPECT_EQ(service.ReadStdoutToEnd(), "");
    ExpectCleanServiceExit(service);
}

INSTANTIATE_TEST_SUITE_P(Stdin, ProcessEncodings,
                         ::testing::Values(Encoding::Utf8Bom, Encoding::Utf16Le, Encoding::Utf16Be, Encoding::Utf32Le,
                                           Encoding::Utf32Be),
                         [](const auto& info) { return EncodingName(info.param); });

// --- hostile input ----------------------------------------------------------------------------

struct BadLineCase
{
    const char* name;
    std::string line;
    std::string response;
};

void PrintTo(const BadLineCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ProcessBadLines : public ::testing::TestWithParam<BadLineCase>
{
};

TEST_P(ProcessBadLines, AnswersWithOneErrorAndServesTheNextLine)
{
    ServiceProcess service;
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_TRUE(service.Write(GetParam().line + "\n" + PingNext + "\n"));

    EXPECT_EQ(service.ReadStdoutLine(), GetParam().response);
    EXPECT_EQ(service.ReadStdoutLine(), PongNext);
    service.CloseStdin();
    EXPECT_EQ(service.ReadStdoutToEnd(), "");
    ExpectCleanServiceExit(service);
}

const std::string SixMegabytes(6 * 1024 * 1024, 'x');

std::string OpenObjects(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += R"({"a":)";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Stdin, ProcessBadLines,
    ::testing::Values(
        BadLineCase{"SeveralMegabytes", R"({"id":1,"method":"nope","params":")" + SixMegabytes + R"("})",
                    Failure("1", -32601, "Method not found: nope")},
        BadLineCase{"SeveralMegabytesMalformed", R"({"id":1,"method":"system.ping","params":[")" + SixMegabytes,
                    Failure("null", -32700, "Parse error")},
        // Undecodable bytes reach the dispatcher as U+FFFD.
        BadLineCase{"InvalidUtf8InString", "{\"id\":1,\"method\":\"system.ping\xFF\xFE\"}",
                    Failure("1", -32601, "Method not found: system.ping\\uFFFD\\uFFFD")},
        BadLineCase{"InvalidUtf8OutsideString", "\xC0{\"id\":1,\"method\":\"system.ping\"}",
                    Failure("null", -32700, "Parse error")},
        BadLineCase{"NulInString", "{\"id\":1,\"method\":\"system.ping\",\"x\":\"a\0b\"}"s,
                    Failure("null", -32700, "Parse error")},
        BadLineCase{"NulsOnly", "\0\0\0"s, Failure("null", -32700, "Parse error")},
        BadLineCase{"TenThousandLevels",
                    R"({"id":1,"method":"system.ping","params":)" + std::string(10000, '[') +
                        std::string(10000, ']') + "}",
                    Failure("null", -32700, "Parse error")},
        BadLineCase{"TenThousandOpenObjects", OpenObjects(10000), Failure("null", -32700, "Parse error")}),
    [](const auto& info) { return std::string(info.param.name); });

// --- standard streams closed at start ------------------------------------------------------------

// A stream the parent closed must not be confused with a descriptor the service opens itself.
TEST(Process, ClosedStdinIsAnEmptyInput)
{
    ServiceProcess service({}, {0});
    EXPECT_EQ(service.ReadStderrLine(), "[tandle] Args: []");
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    EXPECT_EQ(service.ReadStdoutToEnd(), "");
    ExpectCleanServiceExit(service);
}

// The port notice is the first write, so a standard output closed from the start fails start-up:
// a non-zero exit with the reason on standard error, never a hang or a signal.
TEST(Process, ClosedStdoutFailsStartUp)
{
    ServiceProcess service({}, {1});
    // Standard input stays open: only the failed notice can end the process.
    const auto status = service.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "the service kept running";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_NE(status->code, 0);
    EXPECT_EQ(service.ReadStderrLine(), "[tandle] Args: []");
    EXPECT_THAT(service.ReadStderrToEnd().value_or(""),
                ::testing::HasSubstr("[tandle] Start-up failed: cannot announce the WebSocket port: "
                                          "Writing a line to the output stream failed"));
}

TEST(Process, ClosedStderrLeavesServingAlone)
{
    ServiceProcess service({}, {2});
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_TRUE(service.Write(Ping1 + "\n"));
    EXPECT_EQ(service.ReadStdoutLine(), Pong1);
    service.CloseStdin();
    EXPECT_EQ(service.ReadStdoutToEnd(), "");
    ExpectCleanServiceExit(service);
}

// --- a reader that went away ------------------------------------------------------------------

TEST(Process, ClosedStdoutEndsTheServiceWithoutHangOrSignal)
{
    ServiceProcess service;
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_EQ(service.ReadStderrLine(), "[tandle] Args: []");
    service.CloseStdout();
    // Standard input stays open: the failed write alone must end serving.
    ASSERT_TRUE(service.Write(Ping1 + "\n"));

    ExpectCleanServiceExit(service);
    EXPECT_THAT(service.ReadStderrToEnd().value_or(""), ::testing::HasSubstr("[tandle] JSON-RPC channel failed"));
}

} // namespace
