#pragma once

// The yardstick of the I/O monitoring benchmarks: the least a program can do to poll ASCII
// modules. One thread, poll(), each module's three requests of a tick ("@01", "$01L1", "$01L0")
// in turn, the next tick a fixed pause after the previous one ended.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace orvik::bench
{

// A module's ASCII port.
struct ModuleEndpoint
{
    std::string Address;
    std::uint16_t Port = 0;
};

// A blocking TCP connection to the module, with Nagle's delay off.
inline int ConnectToModule(const ModuleEndpoint& endpoint)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.Port);
    ::inet_pton(AF_INET, endpoint.Address.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct MinimalPollerRun
{
    std::uint64_t Ticks = 0;
    double Seconds = 0;
};

// Polls the connected sockets for `window`; the sockets stay open.
inline MinimalPollerRun RunMinimalPoller(const std::vector<int>& sockets, std::chrono::milliseconds window,
                                         std::chrono::milliseconds pause)
{
    using Clock = std::chrono::steady_clock;
    struct Module
    {
        int Fd;
        int Step = -1;
        Clock::time_point Due;
    };
    static const char* const Requests[] = {"@01\r", "$01L1\r", "$01L0\r"};
    const auto start = Clock::now();
    std::vector<Module> modules;
    for (int fd : sockets)
        modules.push_back({fd, -1, start});
    const auto end = start + window;
    std::vector<pollfd> fds(modules.size());
    char buffer[256];
    MinimalPollerRun run;
    while (Clock::now() < end)
    {
        const auto now = Clock::now();
        auto nextDue = end;
        for (std::size_t i = 0; i < modules.size(); ++i)
        {
            auto& module = modules[i];
            if (module.Step < 0 && module.Due <= now)
            {
                module.Step = 0;
                ::send(module.Fd, Requests[0], std::strlen(Requests[0]), 0);
            }
            if (module.Step < 0 && module.Due < nextDue)
                nextDue = module.Due;
            fds[i] = {module.Fd, static_cast<short>(module.Step >= 0 ? POLLIN : 0), 0};
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - now).count();
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait, 0) + 1)) <= 0)
            continue;
        for (std::size_t i = 0; i < modules.size(); ++i)
        {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            auto& module = modules[i];
            const auto got = ::recv(module.Fd, buffer, sizeof buffer, 0);
            if (got <= 0 || !std::memchr(buffer, '\r', static_cast<std::size_t>(got)))
                continue;
            if (++module.Step == 3)
            {
                module.Step = -1;
                ++run.Ticks;
                module.Due = Clock::now() + pause;
            }
            else
            {
                ::send(module.Fd, Requests[module.Step], std::strlen(Requests[module.Step]), 0);
            }
        }
    }
    run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

} // namespace orvik::bench
