#include "support/ServiceProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvik::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void MakePipe(int (&fds)[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        ThrowErrno("pipe2");
}

void SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        ThrowErrno("fcntl");
}

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A child that stops reading its input must fail our write, not kill the test run.
void IgnoreSigpipeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

} // namespace

ServiceProcess::ServiceProcess(std::vector<std::string> args, std::vector<int> closedStreams)
    : ServiceProcess(
          [&]
          {
              args.insert(args.begin(), ORVIK_BINARY_PATH);
              return std::move(args);
          }(),
          closedStreams, true)
{
}

std::unique_ptr<ServiceProcess> ServiceProcess::Launched(std::vector<std::string> launcher,
                                                         std::vector<std::string> args)
{
    if (launcher.empty())
        throw std::invalid_argument("a launcher needs a program");
    launcher.emplace_back(ORVIK_BINARY_PATH);
    launcher.insert(launcher.end(), args.begin(), args.end());
    return std::unique_ptr<ServiceProcess>(new ServiceProcess(std::move(launcher), {}, true));
}

ServiceProcess::ServiceProcess(std::vector<std::string> args, const std::vector<int>& closedStreams, bool)
{
    const std::string program = args.front();
    IgnoreSigpipeOnce();

    int in[2];
    int out[2];
    int err[2];
    MakePipe(in);
    MakePipe(out);
    MakePipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int childEnds[3] = {in[0], out[1], err[1]};
    for (int fd = 0; fd < 3; ++fd)
    {
        if (std::find(closedStreams.begin(), closedStreams.end(), fd) != closedStreams.end())
            posix_spawn_file_actions_addclose(&actions, fd);
        else
            posix_spawn_file_actions_adddup2(&actions, childEnds[fd], fd);
    }
    // Nothing else of the test's goes along: a simulated device's listening socket, say, would
    // stay open in the service after the device closed it, and the device could not listen
    // there again.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // A bare program name (a launcher's) is looked up in PATH; the service's path is absolute.
    const int spawned = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_.fd = out[0];
    stderr_.fd = err[0];
    if (spawned != 0)
    {
        pid_ = -1;
        Close(stdin_);
        Close(stdout_.fd);
        Close(stderr_.fd);
        throw std::system_error(spawned, std::generic_category(), "posix_spawn " + program);
    }
    SetNonBlocking(stdin_);
    SetNonBlocking(stdout_.fd);
    SetNonBlocking(stderr_.fd);
}

ServiceProcess::~ServiceProcess()
{
    Close(stdin_);
    Close(stdout_.fd);
    Close(stderr_.fd);
    if (pid_ > 0 && !exit_)
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
}

bool ServiceProcess::Write(std::string_view bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty())
    {
        const ssize_t written = ::write(stdin_, bytes.data(), bytes.size());
        if (written >= 0)
        {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EPIPE)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            ThrowErrno("write to the service");
        pollfd watch{stdin_, POLLOUT, 0};
        const int ready = ::poll(&watch, 1, RemainingMs(deadline));
        if (ready < 0 && errno != EINTR)
            ThrowErrno("poll");
        if (ready == 0)
            throw std::runtime_error("the service did not take its input in time");
    }
    return true;
}

void ServiceProcess::CloseStdin()
{
    Close(stdin_);
}

void ServiceProcess::CloseStdout()
{
    Close(stdout_.fd);
    stdout_.ended = true;
}

std::optional<std::string> ServiceProcess::ReadStdoutLine(std::chrono::milliseconds timeout)
{
    return ReadLine(stdout_, timeout);
}

std::optional<std::string> ServiceProcess::ReadStderrLine(std::chrono::milliseconds timeout)
{
    return ReadLine(stderr_, timeout);
}

std::optional<std::string> ServiceProcess::ReadStdoutToEnd(std::chrono::milliseconds timeout)
{
    return ReadToEnd(stdout_, timeout);
}

std::optional<std::string> ServiceProcess::ReadStderrToEnd(std::chrono::milliseconds timeout)
{
    return ReadToEnd(stderr_, timeout);
}

std::optional<int> ServiceProcess::ReadPortNotice(std::chrono::milliseconds timeout)
{
    const std::optional<std::string> line = ReadStdoutLine(timeout);
    return line ? ParsePortNotice(*line) : std::nullopt;
}

std::optional<int> ServiceProcess::ParsePortNotice(std::string_view line)
{
    constexpr std::string_view prefix = R"({"jsonrpc":"2.0","method":"__port","params":{"wsPort":)";
    constexpr std::string_view suffix = "}}";
    if (!line.starts_with(prefix) || !line.ends_with(suffix))
        return std::nullopt;
    const std::string_view digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // Plain decimal digits only: no sign, no leading zero, no more than a port can have.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int port = std::stoi(std::string(digits));
    if (port > 65535)
        return std::nullopt;
    return port;
}

std::optional<int> ServiceProcess::WaitForExitCode(std::chrono::milliseconds timeout)
{
    const std::optional<ExitStatus> status = WaitForExit(timeout);
    if (!status)
        return std::nullopt;
    return status->exited ? status->code : -1;
}

bool ServiceProcess::Signal(int signal)
{
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

std::optional<ServiceProcess::ExitStatus> ServiceProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!exit_)
    {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done < 0 && errno != EINTR)
            ThrowErrno("waitpid");
        if (done == pid_)
        {
            ExitStatus result;
            result.exited = WIFEXITED(status);
            result.code = result.exited ? WEXITSTATUS(status) : -1;
            result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            exit_ = result;
            break;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_;
}

std::optional<std::string> ServiceProcess::ReadLine(Stream& stream, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        const auto end = stream.buffer.find('\n');
        if (end != std::string::npos)
        {
            std::string line = stream.buffer.substr(0, end);
            stream.buffer.erase(0, end + 1);
            return line;
        }
        if (stream.ended || !Fill(stream, deadline))
            return std::nullopt;
    }
}

std::optional<std::string> ServiceProcess::ReadToEnd(Stream& stream, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!stream.ended)
    {
        if (!Fill(stream, deadline))
            return std::nullopt;
    }
    return std::exchange(stream.buffer, std::string());
}

bool ServiceProcess::Fill(Stream& stream, Clock::time_point deadline)
{
    char chunk[64 * 1024];
    for (;;)
    {
        const ssize_t count = ::read(stream.fd, chunk, sizeof chunk);
        if (count > 0)
        {
            stream.buffer.append(chunk, static_cast<std::size_t>(count));
            return true;
        }
        if (count == 0)
        {
            stream.ended = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            ThrowErrno("read from the service");
        pollfd watch{stream.fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, RemainingMs(deadline));
        if (ready < 0 && errno != EINTR)
            ThrowErrno("poll");
        if (ready == 0)
            return false;
    }
}

void ServiceProcess::Close(int& fd)
{
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
}

} // namespace orvik::test
