#pragma once

// A network namespace that the test makes and removes itself, so that interfaces, addresses and
// silent hosts can be set up without touching the host's own network. Work runs inside it in a
// forked child that also mounts its own /sys, as "ip netns exec" does, because /sys/class/net
// shows the interfaces of the namespace that mounted it.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace orvik::test
{

class NetworkNamespace
{
public:
    explicit NetworkNamespace(const std::string& tag) : name_("orvik-" + tag + "-" + std::to_string(::getpid()))
    {
        if (::geteuid() != 0)
        {
            reason_ = "needs root to make a network namespace";
            return;
        }
        if (!Shell("ip netns add " + name_))
        {
            reason_ = "could not make a network namespace (ip netns add " + name_ + " failed)";
            return;
        }
        created_ = true;
        if (!Ip("link set lo up"))
            reason_ = "could not bring up the loopback interface of the namespace";
    }

    ~NetworkNamespace()
    {
        if (created_)
            Shell("ip netns del " + name_);
    }

    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool Usable() const { return created_ && reason_.empty(); }
    const std::string& Reason() const { return reason_; }

    // Runs "ip -n <namespace> <arguments>"; true when it succeeded.
    bool Ip(const std::string& arguments) { return Shell("ip -n " + name_ + " " + arguments); }

    // Runs the work inside the namespace and gives what it returned; an exception's text, or a
    // note that the deadline passed, otherwise. The calling process must not run threads of its
    // own at this point (the child is forked).
    std::string RunInside(const std::function<std::string()>& work,
                          std::chrono::milliseconds deadline = std::chrono::seconds(30)) const
    {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return "pipe2 failed";
        const pid_t child = ::fork();
        if (child < 0)
            return "fork failed";
        if (child == 0)
        {
            ::close(pipe[0]);
            std::string result;
            try
            {
                const std::string failure = Enter();
                result = failure.empty() ? work() : failure;
            }
            catch (const std::exception& error)
            {
                result = std::string("exception: ") + error.what();
            }
            const char* data = result.data();
            std::size_t left = result.size();
            while (left > 0)
            {
                const ssize_t written = ::write(pipe[1], data, left);
                if (written <= 0)
                    break;
                data += written;
                left -= static_cast<std::size_t>(written);
            }
            ::_exit(0);
        }
        ::close(pipe[1]);
        std::string output;
        const auto end = std::chrono::steady_clock::now() + deadline;
        bool finished = false;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd ready{pipe[0], POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled <= 0)
                break;
            char buffer[4096];
            const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
            if (got <= 0)
            {
                finished = true;
                break;
            }
            output.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipe[0]);
        if (!finished)
            ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        return finished ? output : "the work inside the namespace did not end in time";
    }

    // Runs a coroutine to its end on a context of the calling thread (inside the child).
    template <class T> static T Await(boost::asio::awaitable<T> operation)
    {
        boost::asio::io_context context;
        auto result = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
        context.run();
        return result.get();
    }

private:
    static bool Shell(const std::string& command)
    {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Child side: a private mount namespace with the network namespace's own /sys.
    std::string Enter() const
    {
        if (::unshare(CLONE_NEWNS) != 0)
            return "unshare(CLONE_NEWNS) failed";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "could not make the mounts private";
        const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
            return "could not enter the network namespace";
        ::close(ns);
        ::umount2("/sys", MNT_DETACH);
        if (::mount(name_.c_str(), "/sys", "sysfs", 0, nullptr) != 0)
            return "could not mount /sys for the namespace";
        return {};
    }

    std::string name_;
    std::string reason_;
    bool created_ = false;
};

} // namespace orvik::test
