#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/runtime/Cancellation.h"

namespace orvik::service
{

// What the orphan guard touches of the world; tests replace the lookup and the exit.
struct OrphanGuardEnvironment
{
    std::chrono::steady_clock::duration PollInterval = std::chrono::milliseconds(5000);
    // False when no process with that id exists; throws std::system_error when the lookup fails.
    std::function<bool(std::int32_t)> IsProcessRunning;
    std::function<void(std::string_view)> WriteLine;
    // Ends the process at once with the code; the real one never returns.
    std::function<void(int)> EndProcess;

    // /proc-free lookup by signal 0, standard error, and std::_Exit.
    static OrphanGuardEnvironment System();
};

// Keeps the service from outliving the application that started it.
class OrphanGuard
{
public:
    static constexpr int ExitCode = 0;

    // Checks the parent every poll interval, the first check one interval after the start. When it
    // has gone, writes the orphan line and ends the process without any shutdown. Ends quietly when
    // the token is cancelled or the lookup fails; never throws.
    static boost::asio::awaitable<void> StartAsync(std::int32_t parentPid, runtime::CancellationToken token);
    static boost::asio::awaitable<void> StartAsync(std::int32_t parentPid, runtime::CancellationToken token,
                                                   OrphanGuardEnvironment environment);

    // kill(pid, 0): ESRCH means gone, EPERM means it exists under another user. An id of zero or
    // below names no single process, so it counts as gone.
    static bool IsProcessRunning(std::int32_t pid);
};

} // namespace orvik::service
