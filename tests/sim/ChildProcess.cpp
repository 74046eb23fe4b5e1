#include "sim/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvik::sim
{

namespace
{

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// A program that stops reading its input must fail our write, not end the test run.
void IgnoreSigpipeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int DecodeStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Spawned
{
    pid_t Pid = -1;
    int Stdin = -1;
    int Stdout = -1;
    int Stderr = -1;
};

Spawned Spawn(const std::vector<std::string>& argv)
{
    IgnoreSigpipeOnce();
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        ThrowErrno("pipe2");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    Spawned child;
    const int result = ::posix_spawnp(&child.Pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (result != 0)
    {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::system_error(result, std::generic_category(), "posix_spawnp " + argv.at(0));
    }
    child.Stdin = in[1];
    child.Stdout = out[0];
    child.Stderr = err[0];
    return child;
}

// Reads what is there without blocking; closes the descriptor at the end of the stream.
void Drain(int& fd, std::string& into)
{
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
        {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR))
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            CloseFd(fd);
        return;
    }
}

void SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        ThrowErrno("fcntl");
}

// The exit code once the child has ended; none at the deadline.
std::optional<int> Reap(pid_t pid, Clock::time_point deadline)
{
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0)
        ThrowErrno("pidfd_open");
    pollfd exited{pidFd, POLLIN, 0};
    int ready = -1;
    do
    {
        ready = ::poll(&exited, 1, RemainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    ::close(pidFd);
    if (ready <= 0)
        return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return std::nullopt;
    }
    return DecodeStatus(status);
}

void KillAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}

} // namespace

ProcessOutput RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         std::string_view input)
{
    const auto deadline = Clock::now() + timeout;
    Spawned child = Spawn(argv);
    SetNonBlocking(child.Stdin);
    SetNonBlocking(child.Stdout);
    SetNonBlocking(child.Stderr);

    ProcessOutput output;
    std::size_t written = 0;
    if (input.empty())
        CloseFd(child.Stdin);
    while (child.Stdout >= 0 || child.Stderr >= 0)
    {
        pollfd fds[3] = {{child.Stdout, POLLIN, 0}, {child.Stderr, POLLIN, 0}, {child.Stdin, POLLOUT, 0}};
        const int ready = ::poll(fds, 3, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if (fds[0].revents != 0)
            Drain(child.Stdout, output.Stdout);
        if (fds[1].revents != 0)
            Drain(child.Stderr, output.Stderr);
        if (fds[2].revents != 0)
        {
            const ssize_t n = ::write(child.Stdin, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                CloseFd(child.Stdin);
            if (written == input.size())
                CloseFd(child.Stdin);
        }
    }
    CloseFd(child.Stdin);
    CloseFd(child.Stdout);
    CloseFd(child.Stderr);

    if (const auto code = Reap(child.Pid, deadline))
    {
        output.Finished = true;
        output.ExitCode = *code;
    }
    else
    {
        KillAndReap(child.Pid);
    }
    return output;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    Spawned child = Spawn(argv);
    pid_ = child.Pid;
    stdout_ = child.Stdout;
    stderr_ = child.Stderr;
    // Left open: a program that watches its input must not see it end.
    SetNonBlocking(stdout_);
    SetNonBlocking(stderr_);
    ::close(child.Stdin);
}

ChildProcess::~ChildProcess()
{
    if (!exitCode_)
        KillAndReap(pid_);
    CloseFd(stdout_);
    CloseFd(stderr_);
}

bool ChildProcess::Pump(Clock::time_point deadline)
{
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    int ready = -1;
    do
    {
        ready = ::poll(fds, 2, RemainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    if (fds[0].revents != 0)
        Drain(stdout_, out_);
    if (fds[1].revents != 0)
        Drain(stderr_, err_);
    return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        if (const auto end = out_.find('\n'); end != std::string::npos)
        {
            std::string line = out_.substr(0, end);
            out_.erase(0, end + 1);
            return line;
        }
        if (stdout_ < 0 || !Pump(deadline))
            return std::nullopt;
    }
}

std::string ChildProcess::Stderr()
{
    if (stderr_ >= 0)
        Drain(stderr_, err_);
    return err_;
}

void ChildProcess::Signal(int signal)
{
    if (!exitCode_)
        ::kill(pid_, signal);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    if (!exitCode_)
        exitCode_ = Reap(pid_, Clock::now() + timeout);
    return exitCode_;
}

} // namespace orvik::sim
