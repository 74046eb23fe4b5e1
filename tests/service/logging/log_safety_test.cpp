// What hostile request text can and cannot do to the log: secrets in every spelling a client or
// a device uses never reach the RPC file, and control characters never start a line of their
// own. The real dispatcher logs into the real file logger; the file is read back.

#include "service/jsonrpc/JsonRpcDispatcher.h"
#include "service/logging/FileLoggerProvider.h"
#include "service/logging/Logger.h"

#include <sys/resource.h>

#include <csignal>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "support/TestNames.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvik::logging::FileLoggerProvider;
using orvik::logging::LogEntry;
using orvik::logging::LoggerFactory;
using orvik::logging::LogLevel;
using orvik::runtime::CancellationSource;
using orvik::runtime::CancellationToken;
using orvik::service::JsonRpcDispatcher;
using orvik::service::MethodTable;
using orvik::service::RpcResult;
using orvik::test::ReadFile;
using orvik::test::TempDir;

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view Secret = "hunter2";

// The lines of a log file without the byte-order mark, split at CR LF; a file that does not end
// in CR LF gives a last line that says so.
std::vector<std::string> FileLines(const std::string& text)
{
    std::string_view rest = text;
    if (rest.starts_with(Utf8Bom))
        rest.remove_prefix(Utf8Bom.size());
    std::vector<std::string> lines;
    while (!rest.empty())
    {
        const std::size_t end = rest.find("\r\n");
        if (end == std::string_view::npos)
        {
            lines.emplace_back(std::string(rest) + "<no line end>");
            break;
        }
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 2);
    }
    return lines;
}

// "[time] [Debug] [Rpc] message" -> "message"
std::string MessageOf(std::string_view line)
{
    constexpr std::string_view Head = "] [Debug] [Rpc] ";
    const std::size_t at = line.find(Head);
    return at == std::string_view::npos ? "<not a dispatcher line: " + std::string(line) + ">"
                                        : std::string(line.substr(at + Head.size()));
}

class ListTransport final : public orvik::service::IRpcTransport
{
public:
    explicit ListTransport(std::vector<std::string> lines) : input_(lines.begin(), lines.end()) {}

    asio::awaitable<std::optional<std::string>> ReadLineAsync(CancellationToken) override
    {
        if (input_.empty())
            co_return std::nullopt;
        std::string line = std::move(input_.front());
        input_.pop_front();
        co_return line;
    }

    asio::awaitable<void> WriteLineAsync(std::string_view text) override
    {
        output.emplace_back(text);
        co_return;
    }

    std::vector<std::string> output;

private:
    std::deque<std::string> input_;
};

// Serves the lines with the dispatcher logging into a file logger of its own; gives the lines of
// the day's RPC file.
std::vector<std::string> RpcFileAfterServing(std::vector<std::string> requests)
{
    TempDir dir;
    auto provider = std::make_shared<FileLoggerProvider>(dir.Path().string(), "qx", 7);
    LoggerFactory loggers;
    loggers.SetSink(provider);
    MethodTable methods;
    methods.Set("system.ping", [](std::optional<boost::json::value>, CancellationToken) -> asio::awaitable<RpcResult> {
        co_return boost::json::value(boost::json::object{{"pong", true}});
    });
    ListTransport transport(std::move(requests));
    JsonRpcDispatcher dispatcher(methods, transport, loggers);
    CancellationSource cancellation;
    asio::io_context context;
    std::exception_ptr failure;
    asio::co_spawn(context, dispatcher.RunAsync(cancellation.Token()), [&failure](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure)
        std::rethrow_exception(failure);
    provider->Flush();

    std::vector<std::string> lines;
    for (const auto& item : fs::directory_iterator(dir.Path()))
    {
        if (item.path().filename().string().starts_with("qx-rpc-"))
            lines = FileLines(ReadFile(item.path()));
    }
    return lines;
}

std::vector<std::string> Messages(const std::vector<std::string>& lines)
{
    std::vector<std::string> messages;
    for (const auto& line : lines)
        messages.push_back(MessageOf(line));
    return messages;
}

// --- secrets ------------------------------------------------------------------------------------

struct SecretCase
{
    std::string name;
    std::string params;   // the request's "params" member, holding the secret hunter2
    std::string redacted; // what the [dispatch:rx] line shows of it
};

std::string PingWith(std::string_view params)
{
    return R"({"id":1,"method":"system.ping","params":)" + std::string(params) + "}";
}

class RpcLogSecrets : public ::testing::TestWithParam<SecretCase>
{
};

TEST_P(RpcLogSecrets, IsHiddenAndTheRestOfTheLineStays)
{
    const SecretCase& c = GetParam();
    const std::string request = PingWith(c.params);
    ASSERT_LE(request.size(), 100u) << "keep the case within the logged head";

    const auto messages = Messages(RpcFileAfterServing({request}));

    EXPECT_THAT(messages, ::testing::ElementsAre("[dispatch:rx] " + PingWith(c.redacted),
                                                 "[dispatch] Handling system.ping (id=1)",
                                                 "[dispatch] Writing response for system.ping (id=1)",
                                                 "[dispatch] Response written for system.ping (id=1)"));
    for (const auto& message : messages)
        EXPECT_EQ(message.find(Secret), std::string::npos) << message;
}

const SecretCase SecretCases[] = {
    // Member names that decode to a sensitive name.
    {"escaped_w_in_password", R"({"pass\u0077ord":"hunter2","n":1})", R"({"pass\u0077ord":"***","n":1})"},
    {"escaped_first_letter", R"({"\u0070assword":"hunter2","n":1})", R"({"\u0070assword":"***","n":1})"},
    {"escaped_last_letter", R"({"passwor\u0064":"hunter2","n":1})", R"({"passwor\u0064":"***","n":1})"},
    {"escaped_upper_case", R"({"\u0050ASSWORD":"hunter2","n":1})", R"({"\u0050ASSWORD":"***","n":1})"},
    // Values that are not strings go whole.
    {"array_value", R"({"password":["hunter2"],"n":1})", R"({"password":***,"n":1})"},
    {"object_value", R"({"password":{"value":"hunter2"},"n":1})", R"({"password":***,"n":1})"},
    {"object_under_auth", R"({"auth":{"pw":"hunter2"},"n":1})", R"({"auth":***,"n":1})"},
    {"number_value", R"({"token":1234567,"n":1})", R"({"token":***,"n":1})"},
    {"nested_member", R"({"a":{"b":[{"AdminPass":"hunter2"}]},"n":1})", R"({"a":{"b":[{"AdminPass":"***"}]},"n":1})"},
    // Names outside the name=value list that users and devices give secrets.
    {"passwd", R"({"passwd":"hunter2","n":1})", R"({"passwd":"***","n":1})"},
    {"passphrase", R"({"passphrase":"hunter2","n":1})", R"({"passphrase":"***","n":1})"},
    {"secret", R"({"secret":"hunter2","n":1})", R"({"secret":"***","n":1})"},
    {"apiKey", R"({"apiKey":"hunter2","n":1})", R"({"apiKey":"***","n":1})"},
    {"api_key", R"({"api_key":"hunter2","n":1})", R"({"api_key":"***","n":1})"},
    {"pw", R"({"pw":"hunter2","n":1})", R"({"pw":"***","n":1})"},
    {"upper_case_name", R"({"PASSWORD":"hunter2","n":1})", R"({"PASSWORD":"***","n":1})"},
    // Free text inside string values.
    {"name_colon_value", R"({"note":"password: hunter2 ok"})", R"({"note":"password: *** ok"})"},
    {"name_equals_value_with_blanks", R"({"note":"password = hunter2 ok"})", R"({"note":"password = *** ok"})"},
    {"bearer_credentials", R"({"h":"Authorization: Bearer hunter2"})", R"({"h":"Authorization: Bearer ***"})"},
    {"url_user_information", R"({"url":"http://u:hunter2@host/"})", R"({"url":"http://u:***@host/"})"},
    {"query_name_value", R"("GET /security.cgi?adminPass=hunter2&x=1")", R"("GET /security.cgi?adminPass=***&x=1")"},
    // JSON quoted inside a string, once and twice.
    {"json_escaped_once", R"({"doc":"{\"password\":\"hunter2\"}"})", R"({"doc":"{\"password\":\"***\"}"})"},
    {"json_escaped_twice", R"({"doc":"{\"in\":\"{\\\"password\\\":\\\"hunter2\\\"}\"}"})",
     R"({"doc":"{\"in\":\"{\\\"password\\\":\\\"***\\\"}\"}"})"},
};

INSTANTIATE_TEST_SUITE_P(Spellings, RpcLogSecrets, ::testing::ValuesIn(SecretCases), orvik::test::NameMember{});

// The secret is hidden before the line is cut, so a cut never leaves part of it behind, and the
// id, also outside text, is redacted and cut like the line.
TEST(RpcLogSecretsAtTheEdges, SecretAcrossTheCutAndInTheIdAreHidden)
{
    const std::string padding(80, 'p');
    const std::string across = R"({"id":1,"method":"system.ping","params":{"pad":")" + padding +
                               R"(","password":"hunter2hunter2hunter2"}})";
    const std::string longId(250, 'i');
    const auto messages = Messages(RpcFileAfterServing({
        across,
        R"({"id":"password: hunter2","method":"system.ping"})",
        R"({"id":")" + longId + R"(","method":"system.ping"})",
    }));

    ASSERT_EQ(messages.size(), 12u);
    const std::string rx = messages[0].substr(std::string_view("[dispatch:rx] ").size());
    EXPECT_EQ(rx, (R"({"id":1,"method":"system.ping","params":{"pad":")" + padding).substr(0, 100));
    EXPECT_EQ(messages[4], R"([dispatch:rx] {"id":"password: ***","method":"system.ping"})");
    EXPECT_EQ(messages[5], "[dispatch] Handling system.ping (id=password: ***)");
    EXPECT_EQ(messages[9], "[dispatch] Handling system.ping (id=" + longId.substr(0, 100) + ")");
    for (const auto& message : messages)
        EXPECT_EQ(message.find("hunter"), std::string::npos) << message;
}

// --- forged lines -------------------------------------------------------------------------------

struct ForgeryCase
{
    std::string name;
    std::string request;
    std::string shown; // must appear, escaped, inside one of the dispatcher's lines
    std::size_t lines; // dispatcher lines the request gives
};

class RpcLogForgery : public ::testing::TestWithParam<ForgeryCase>
{
};

TEST_P(RpcLogForgery, AddsNoLineAndShowsTheEscapes)
{
    const ForgeryCase& c = GetParam();
    const auto lines = RpcFileAfterServing({c.request});

    ASSERT_EQ(lines.size(), c.lines) << ::testing::PrintToString(lines);
    bool shown = false;
    for (const auto& line : lines)
    {
        EXPECT_THAT(line, ::testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z\] \[Debug\] \[Rpc\] \[dispatch.*)"));
        for (const char c : line)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << "control byte in " << line;
        shown = shown || line.find(c.shown) != std::string::npos;
    }
    EXPECT_TRUE(shown) << c.shown << " in " << ::testing::PrintToString(lines);
}

const ForgeryCase ForgeryCases[] = {
    {"id_with_CR_LF_and_a_fake_entry",
     R"({"id":"x)\r\n[2026-01-01T00:00:00.000Z] [Error] [Discovery] FORGED","method":"system.ping"})",
     R"((id=x)\r\n[2026-01-01T00:00:00.000Z] [Error] [Discovery] FORGED))", 4},
    {"id_with_a_lone_LF", R"({"id":"a\nb","method":"system.ping"})", R"((id=a\nb))", 4},
    {"id_with_NUL", R"({"id":"a\u0000b","method":"system.ping"})", R"((id=a\u0000b))", 4},
    {"id_with_ESC", R"({"id":"\u001B[2J","method":"system.ping"})", R"((id=\u001B[2J))", 4},
    {"id_with_DEL", R"({"id":"a\u007Fb","method":"system.ping"})", R"((id=a\u007Fb))", 4},
    {"raw_CR_in_the_line", "{\"id\":1,\"method\":\"x\r[2026-01-01T00:00:00.000Z] FORGED\"}",
     R"(x\r[2026-01-01T00:00:00.000Z] FORGED)", 1},
    {"raw_ESC_and_NUL_in_the_line", std::string("{\"id\":1,\"method\":\"\x1B[31m\0x\"}", 27),
     R"(\u001B[31m\u0000x)", 1},
};

INSTANTIATE_TEST_SUITE_P(Attempts, RpcLogForgery, ::testing::ValuesIn(ForgeryCases), orvik::test::NameMember{});

// Streamed entries carry the same escapes as the file: a value cannot forge a stream entry's
// second line either.
TEST(LogForgery, StreamedEntryAndFileLineShowControlCharactersEscaped)
{
    TempDir dir;
    FileLoggerProvider provider(dir.Path().string(), "qx", 7);
    std::vector<LogEntry> streamed;
    provider.LogStreamCallback(std::make_shared<const FileLoggerProvider::StreamCallback>(
        [&streamed](const LogEntry& entry) { streamed.push_back(entry); }));
    LogEntry entry;
    entry.Timestamp = std::chrono::system_clock::time_point{};
    entry.Level = LogLevel::Warning;
    entry.Category = "Quorvex.Orvik.Discovery";
    entry.Message = std::string("name a\r\nb\tc\x1B\x7F\0d", 15);
    provider.WriteEntry(entry);
    provider.Flush();

    const std::string escaped = R"(name a\r\nb\tc\u001B\u007F\u0000d)";
    EXPECT_EQ(ReadFile(dir.Path() / "qx-1970-01-01.log"),
              std::string(Utf8Bom) + "[1970-01-01T00:00:00.000Z] [Warn] [Discovery] " + escaped + "\r\n");
    ASSERT_EQ(streamed.size(), 1u);
    EXPECT_EQ(streamed[0].Message, escaped);
}

// --- a full disk ----------------------------------------------------------------------------------

// A file-size limit fails writes the way a full disk does: the write that crosses it is cut short
// and the ones after it fail. Once room is back the next line must start on a line of its own.
TEST(LogFullDisk, LineTornByAShortWriteHasNoLineGluedToIt)
{
    TempDir dir;
    FileLoggerProvider::Hooks hooks;
    std::vector<std::string> reports;
    hooks.ReportFailure = [&reports](std::string_view line) { reports.emplace_back(line); };
    FileLoggerProvider provider(dir.Path().string(), "qx", 7, hooks);
    LogEntry entry;
    entry.Timestamp = std::chrono::system_clock::time_point{};
    entry.Category = "A";
    entry.Message = "fits";
    provider.WriteEntry(entry);
    provider.Flush();
    const fs::path file = dir.Path() / "qx-1970-01-01.log";
    const auto size = fs::file_size(file);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = size + 29; // room for the first 29 bytes of the next line only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    entry.Message = "torn by the full disk";
    provider.WriteEntry(entry);
    entry.Message = "lost while the disk is full";
    provider.WriteEntry(entry);
    provider.Flush();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    entry.Message = "after the disk has room";
    provider.WriteEntry(entry);
    provider.Flush();

    EXPECT_THAT(FileLines(ReadFile(file)),
                ::testing::ElementsAre("[1970-01-01T00:00:00.000Z] [Info] [A] fits",
                                       "[1970-01-01T00:00:00.000Z] [I",
                                       "[1970-01-01T00:00:00.000Z] [Info] [A] after the disk has room"));
    EXPECT_EQ(reports.size(), 1u);
}

// The torn line may be another run's, killed mid-write: the file is not trusted to end a line.
TEST(LogFullDisk, FileLeftWithAHalfLineIsContinuedOnANewLine)
{
    TempDir dir;
    std::ofstream(dir.Path() / "qx-1970-01-01.log", std::ios::binary) << "[1970-01-01T00:00:00.000Z] [Info] [A] ha";
    FileLoggerProvider provider(dir.Path().string(), "qx", 7);
    LogEntry entry;
    entry.Timestamp = std::chrono::system_clock::time_point{};
    entry.Category = "A";
    entry.Message = "whole";
    provider.WriteEntry(entry);
    provider.Flush();
    EXPECT_THAT(FileLines(ReadFile(dir.Path() / "qx-1970-01-01.log")),
                ::testing::ElementsAre("[1970-01-01T00:00:00.000Z] [Info] [A] ha",
                                       "[1970-01-01T00:00:00.000Z] [Info] [A] whole"));
}

} // namespace
