// A program started by a benchmark, with its standard output on a pipe (and its input too, for
// the service); standard error is dropped. Ended by its id when it has not ended by itself.
#pragma once

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvik::bench
{

using namespace std::chrono_literals;

[[noreturn]] inline void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

class Program
{
public:
    explicit Program(std::vector<std::string> arguments)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            ThrowErrno("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (failed != 0)
        {
            pid_ = -1;
            errno = failed;
            ThrowErrno("posix_spawn");
        }
    }

    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    ~Program()
    {
        if (input_ >= 0)
            ::close(input_);
        if (pid_ > 0)
        {
            int status = 0;
            // The service ends at the end of its input; anything else gets a few seconds.
            for (int i = 0; i < 50; ++i)
            {
                if (::waitpid(pid_, &status, WNOHANG) == pid_)
                {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
            if (pid_ > 0)
            {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (output_ >= 0)
            ::close(output_);
    }

    void Write(const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size())
        {
            const ssize_t written = ::write(input_, text.data() + done, text.size() - done);
            if (written < 0)
            {
                if (errno == EINTR)
                    continue;
                ThrowErrno("write");
            }
            done += static_cast<std::size_t>(written);
        }
    }

    // The next line, or none when nothing came within the time-out or the output ended.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            if (const std::size_t end = buffer_.find('\n'); end != std::string::npos)
            {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[16 * 1024];
            const ssize_t count = ::read(output_, chunk, sizeof chunk);
            if (count <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

} // namespace orvik::bench
