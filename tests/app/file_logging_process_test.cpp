// The service binary with "--log-dir=": what reaches the files and standard error.

#include "support/ServiceProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

using orvik::test::ReadFile;
using orvik::test::TempDir;

namespace fs = std::filesystem;
using orvik::test::ServiceProcess;

std::string Line(std::string_view text)
{
    return std::string(text) + "\n";
}

std::vector<fs::path> FilesStartingWith(const fs::path& dir, std::string_view start)
{
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(dir))
    {
        if (item.path().filename().string().starts_with(start))
            files.push_back(item.path());
    }
    return files;
}

std::size_t LogCountOf(std::string_view text, std::string_view part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(FileLoggingProcess, RpcFileHoldsTheDispatchersRedactedDebugLines)
{
    TempDir dir;
    const fs::path logs = dir.Path() / "logs";
    ServiceProcess service({"--log-dir=" + logs.string()});
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_TRUE(service.Write(Line(
        R"({"jsonrpc":"2.0","id":1,"method":"system.ping","params":{"password":"hunter2","adminpw":"pw1"}})")));
    ASSERT_TRUE(service.Write(Line(R"({"jsonrpc":"2.0","id":2,"method":"system.ping","params":"GET /x?token=abc123&y=1"})")));
    EXPECT_EQ(service.ReadStdoutLine(), R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");
    EXPECT_EQ(service.ReadStdoutLine(), R"({"jsonrpc":"2.0","id":2,"result":{"pong":true}})");
    service.CloseStdin();
    EXPECT_EQ(service.WaitForExitCode(), 0);

    EXPECT_NE(service.ReadStderrToEnd().value_or("").find("[tandle] FileLoggerProvider created: dir=" + logs.string() +
                                                    ", prefix=qx-orvik\n"),
              std::string::npos);
    const auto rpcFiles = FilesStartingWith(logs, "qx-orvik-rpc-");
    ASSERT_EQ(rpcFiles.size(), 1u);
    const std::string text = ReadFile(rpcFiles[0]);
    ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(text.ends_with("\r\n"));
    EXPECT_EQ(LogCountOf(text, "\n"), LogCountOf(text, "\r\n"));
    EXPECT_EQ(LogCountOf(text, "] [Debug] [Rpc] [dispatch:rx] "), 2u) << text;
    EXPECT_NE(text.find(R"("params":{"password":"***","adminpw":"***"}})"), std::string::npos) << text;
    EXPECT_NE(text.find("token=***&y=1"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("pw1"), std::string::npos);
    EXPECT_EQ(text.find("abc123"), std::string::npos);
}

// The directory vanishing under the running service costs log lines, not answers.
TEST(FileLoggingProcess, LostLogDirectoryIsReportedOnceAndEveryRequestIsAnsweredOnce)
{
    TempDir dir;
    const fs::path logs = dir.Path() / "logs";
    ServiceProcess service({"--log-dir=" + logs.string()});
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    ASSERT_TRUE(service.Write(Line(R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})")));
    EXPECT_EQ(service.ReadStdoutLine(), R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");

    // The service may open a file there while the directory is being removed: removed again
    // until it is gone.
    const auto removeBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (std::error_code error; fs::remove_all(logs, error), error;)
        ASSERT_LT(std::chrono::steady_clock::now(), removeBy) << "the log directory stayed: " << error.message();
    std::ofstream(logs) << "not a directory";
    for (int id = 2; id <= 4; ++id)
        ASSERT_TRUE(service.Write(Line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"system.ping"})")));
    for (int id = 2; id <= 4; ++id)
        EXPECT_EQ(service.ReadStdoutLine(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"pong":true}})");
    service.CloseStdin();
    EXPECT_EQ(service.ReadStdoutToEnd(), ""); // nothing more: no second response to any request
    EXPECT_EQ(service.WaitForExitCode(), 0);

    // Once per file: the RPC file's requests, and the main file if anything was logged there
    // meanwhile (a background task may log at any moment).
    const std::string errors = service.ReadStderrToEnd().value_or("");
    EXPECT_EQ(LogCountOf(errors, "[FileLogger] Cannot open " + (logs / "qx-orvik-rpc-").string()), 1u) << errors;
    EXPECT_LE(LogCountOf(errors, "[FileLogger] Cannot open " + (logs / "qx-orvik-2").string()), 1u) << errors;
    EXPECT_EQ(LogCountOf(errors, "[FileLogger] Cannot "),
              LogCountOf(errors, "[FileLogger] Cannot open " + (logs / "qx-orvik-").string()))
        << errors;
}

// Lines wait briefly for the log writer; a stop signal must not take them with it.
TEST(FileLoggingProcess, StopSignalLosesNoLineAlreadyLogged)
{
    constexpr int Requests = 300;
    TempDir dir;
    const fs::path logs = dir.Path() / "logs";
    ServiceProcess service({"--log-dir=" + logs.string()});
    ASSERT_TRUE(service.ReadPortNotice().has_value());
    std::string requests;
    for (int id = 1; id <= Requests; ++id)
        requests += Line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"system.ping"})");
    ASSERT_TRUE(service.Write(requests));
    for (int id = 1; id <= Requests; ++id)
        ASSERT_EQ(service.ReadStdoutLine(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"pong":true}})");

    ASSERT_TRUE(service.Signal(SIGTERM));
    const auto status = service.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "the service did not end";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);

    const auto rpcFiles = FilesStartingWith(logs, "qx-orvik-rpc-");
    ASSERT_EQ(rpcFiles.size(), 1u);
    const std::string text = ReadFile(rpcFiles[0]);
    EXPECT_EQ(LogCountOf(text, "[dispatch:rx] "), static_cast<std::size_t>(Requests));
    EXPECT_EQ(LogCountOf(text, "[dispatch] Writing response for system.ping"), static_cast<std::size_t>(Requests));
    EXPECT_EQ(LogCountOf(text, "[dispatch] Response written for system.ping"), static_cast<std::size_t>(Requests));
    EXPECT_TRUE(text.ends_with("\r\n"));
}

TEST(FileLoggingProcess, StartUpLinesWithAndWithoutALogDirectory)
{
    TempDir dir;
    std::ofstream(dir.Path() / "file") << "x";
    const struct
    {
        std::vector<std::string> args;
        int exitCode;
        std::string_view expected; // on standard error
        std::string_view absent;
    } cases[] = {
        {{}, 0, "[tandle] Args: []", "FileLoggerProvider created"},
        {{"--log-dir=" + (dir.Path() / "a" / "b").string(), "--log-prefix=mine"},
         0,
         "FileLoggerProvider created: dir=",
         "Start-up failed"},
        {{"--log-dir=" + (dir.Path() / "file" / "sub").string()}, 1, "[tandle] Start-up failed: cannot create the log directory", "FileLoggerProvider created"},
        {{"--log-dir="}, 1, "[tandle] Start-up failed: cannot create the log directory \"\"", "FileLoggerProvider created"},
    };
    for (const auto& c : cases)
    {
        ServiceProcess service(c.args);
        service.CloseStdin();
        EXPECT_EQ(service.WaitForExitCode(), c.exitCode);
        const std::string errors = service.ReadStderrToEnd().value_or("");
        EXPECT_NE(errors.find(c.expected), std::string::npos) << errors;
        EXPECT_EQ(errors.find(c.absent), std::string::npos) << errors;
    }
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a" / "b"));
}

} // namespace
