// The service binary with "--log-dir=": what reaches the files and standard error.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "orvik-filelog-bin-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service with its standard input and output on pipes and its standard error in a file.
class ServiceProcess
{
public:
    ServiceProcess(const std::vector<std::string>& args, const fs::path& stderrFile)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);

        std::vector<std::string> argv = {ORVIK_BINARY_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (auto& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        const int failed = ::posix_spawn(&pid_, ORVIK_BINARY_PATH, &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err);
        stdin_ = in[1];
        stdout_ = out[0];
        if (failed != 0)
            throw std::runtime_error("spawn failed");
    }

    ~ServiceProcess()
    {
        CloseInput();
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0)
            ::close(stdout_);
    }

    void Send(std::string_view line)
    {
        std::string text(line);
        text.push_back('\n');
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void CloseInput()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }

    // The next line on standard output other than the "__port" notice; empty at its end or
    // after 10 s without one.
    std::string ReadLine()
    {
        std::string line = ReadAnyLine();
        if (line.find("\"__port\"") != std::string::npos)
            line = ReadAnyLine();
        return line;
    }

    std::string ReadAnyLine()
    {
        for (;;)
        {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos)
            {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            pollfd item{stdout_, POLLIN, 0};
            if (::poll(&item, 1, 10'000) <= 0)
                return {};
            char chunk[4096];
            const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
            if (got <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    int Wait()
    {
        CloseInput();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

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

std::size_t CountOf(std::string_view text, std::string_view part)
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
    ServiceProcess service({"--log-dir=" + logs.string()}, dir.Path() / "stderr");
    service.Send(R"({"jsonrpc":"2.0","id":1,"method":"system.ping","params":{"password":"hunter2","adminpw":"pw1"}})");
    service.Send(R"({"jsonrpc":"2.0","id":2,"method":"system.ping","params":"GET /x?token=abc123&y=1"})");
    EXPECT_EQ(service.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");
    EXPECT_EQ(service.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{"pong":true}})");
    EXPECT_EQ(service.Wait(), 0);

    EXPECT_NE(ReadFile(dir.Path() / "stderr").find("[tandle] FileLoggerProvider created: dir=" + logs.string() +
                                                    ", prefix=qx-orvik\n"),
              std::string::npos);
    const auto rpcFiles = FilesStartingWith(logs, "qx-orvik-rpc-");
    ASSERT_EQ(rpcFiles.size(), 1u);
    const std::string text = ReadFile(rpcFiles[0]);
    ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(text.ends_with("\r\n"));
    EXPECT_EQ(CountOf(text, "\n"), CountOf(text, "\r\n"));
    EXPECT_EQ(CountOf(text, "] [Debug] [Rpc] [dispatch:rx] "), 2u) << text;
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
    ServiceProcess service({"--log-dir=" + logs.string()}, dir.Path() / "stderr");
    service.Send(R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})");
    EXPECT_EQ(service.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})");

    fs::remove_all(logs);
    std::ofstream(logs) << "not a directory";
    for (int id = 2; id <= 4; ++id)
        service.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"system.ping"})");
    for (int id = 2; id <= 4; ++id)
        EXPECT_EQ(service.ReadLine(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"pong":true}})");
    service.CloseInput();
    EXPECT_EQ(service.ReadLine(), ""); // nothing more: no second response to any request
    EXPECT_EQ(service.Wait(), 0);

    const std::string errors = ReadFile(dir.Path() / "stderr");
    EXPECT_EQ(CountOf(errors, "[FileLogger] Cannot open "), 1u) << errors;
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
        ServiceProcess service(c.args, dir.Path() / "stderr");
        EXPECT_EQ(service.Wait(), c.exitCode);
        const std::string errors = ReadFile(dir.Path() / "stderr");
        EXPECT_NE(errors.find(c.expected), std::string::npos) << errors;
        EXPECT_EQ(errors.find(c.absent), std::string::npos) << errors;
    }
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a" / "b"));
}

} // namespace
