#include "support/WebSocketTestClient.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using orvik::test::WebSocketTestClient;

// The service as a child process with its three standard streams on pipes.
class ServiceProcess
{
public:
    explicit ServiceProcess(const std::vector<std::string>& args)
    {
        int in[2];
        int out[2];
        int err[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0)
        {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                ::close(fd);
            std::vector<char*> argv;
            std::string binary = ORVIK_BINARY_PATH;
            argv.push_back(binary.data());
            std::vector<std::string> copy = args;
            for (auto& arg : copy)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }

    ~ServiceProcess()
    {
        CloseStdin();
        if (pid_ > 0 && !exited_)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
        ::close(stderr_);
    }

    void CloseStdin()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }

    // One line, without its end; empty at the end of the stream.
    static std::string ReadLine(int fd)
    {
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

    static std::string ReadAll(int fd)
    {
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    int StdoutFd() const { return stdout_; }
    int StderrFd() const { return stderr_; }

    int Wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Reads standard error lines until one begins with the prefix; gives the rest of it.
    std::string StderrLineAfter(const std::string& prefix)
    {
        for (;;)
        {
            std::string line = ReadLine(stderr_);
            if (line.empty())
                return {};
            if (line.rfind(prefix, 0) == 0)
                return line.substr(prefix.size());
        }
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    bool exited_ = false;
};

std::uint16_t PortFromNotice(const std::string& line)
{
    const std::string prefix = R"({"jsonrpc":"2.0","method":"__port","params":{"wsPort":)";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(WebSocketProcess, AnnouncesThePortFirstAndClosesClientsWhenInputEnds)
{
    ServiceProcess service({});
    const std::uint16_t port = PortFromNotice(ServiceProcess::ReadLine(service.StdoutFd()));

    WebSocketTestClient first;
    WebSocketTestClient second;
    ASSERT_EQ(first.Connect(port), 101);
    ASSERT_EQ(second.Connect(port), 101);
    EXPECT_EQ(WebSocketTestClient::PlainGet(port), 400);

    service.CloseStdin();
    for (WebSocketTestClient* client : {&first, &second})
    {
        EXPECT_FALSE(client->Read());
        EXPECT_EQ(client->CloseCode(), 1000);
        EXPECT_EQ(client->CloseReason(), "Server shutting down");
    }
    EXPECT_EQ(service.Wait(), 0);
}

TEST(WebSocketProcess, ElevatedWithoutTokenRefusesToStart)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--elevated"}, std::vector<std::string>{"--elevated", "--ws-auth-token="}})
    {
        ServiceProcess service(args);
        EXPECT_NE(service.Wait(), 0);
        EXPECT_EQ(ServiceProcess::ReadAll(service.StdoutFd()), "");
        EXPECT_NE(ServiceProcess::ReadAll(service.StderrFd()).find("--elevated requires a non-empty --ws-auth-token="),
                  std::string::npos);
    }
}

TEST(WebSocketProcess, ElevatedServesJsonRpcOverTheFirstClientOnly)
{
    ServiceProcess service({"--elevated", "--ws-auth-token=t0k"});
    const std::string portText = service.StderrLineAfter("[tandle] Elevated mode: WebSocket RPC on port ");
    ASSERT_FALSE(portText.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(portText));

    WebSocketTestClient refused;
    EXPECT_EQ(refused.Connect(port, "/"), 403);
    WebSocketTestClient rpc;
    ASSERT_EQ(rpc.Connect(port, "/?token=t0k"), 101);
    rpc.SendText(R"({"jsonrpc":"2.0","id":7,"method":"system.ping"})");
    const auto response = rpc.Read();
    ASSERT_TRUE(response);
    EXPECT_NE(response->find(R"("id":7)"), std::string::npos);

    WebSocketTestClient listener;
    ASSERT_EQ(listener.Connect(port, "/?token=t0k"), 101);
    listener.SendText(R"({"jsonrpc":"2.0","id":8,"method":"system.ping"})");
    rpc.SendText(R"({"jsonrpc":"2.0","id":9,"method":"system.ping"})");
    EXPECT_TRUE(rpc.Read());

    rpc.Close();
    // The listener's request was never answered: the first thing it gets is the close.
    EXPECT_FALSE(listener.Read());
    EXPECT_EQ(listener.CloseCode(), 1000);
    EXPECT_EQ(service.Wait(), 0);
    EXPECT_EQ(ServiceProcess::ReadAll(service.StdoutFd()), "");
}

TEST(WebSocketProcess, PortThatCannotBeBoundEndsStartUp)
{
    ServiceProcess holder({});
    const std::uint16_t port = PortFromNotice(ServiceProcess::ReadLine(holder.StdoutFd()));
    ServiceProcess second({"--ws-port=" + std::to_string(port)});
    EXPECT_NE(second.Wait(), 0);
    EXPECT_NE(ServiceProcess::ReadAll(second.StderrFd()).find("Start-up failed: cannot listen"), std::string::npos);
}

} // namespace
