#include "service/guards/OrphanGuard.h"

#include "service/logging/FileLoggerProvider.h"
#include "service/stdio/StandardStreams.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

namespace orvik::service
{

OrphanGuardEnvironment OrphanGuardEnvironment::System()
{
    OrphanGuardEnvironment environment;
    environment.IsProcessRunning = &OrphanGuard::IsProcessRunning;
    environment.WriteLine = &WriteStderrLine;
    // The parent is gone, so nobody waits for responses or an orderly shutdown; only the lines
    // already logged and still with the log writer are worth the moment it takes to write them.
    environment.EndProcess = [](int code) {
        logging::FlushAllFileLoggers(std::chrono::milliseconds(500));
        std::_Exit(code);
    };
    return environment;
}

bool OrphanGuard::IsProcessRunning(std::int32_t pid)
{
    // kill() reads zero and negative ids as process groups, which would never look gone.
    if (pid <= 0)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    if (errno == ESRCH)
        return false;
    if (errno == EPERM)
        return true;
    throw std::system_error(errno, std::generic_category());
}

boost::asio::awaitable<void> OrphanGuard::StartAsync(std::int32_t parentPid, runtime::CancellationToken token)
{
    return StartAsync(parentPid, std::move(token), OrphanGuardEnvironment::System());
}

boost::asio::awaitable<void> OrphanGuard::StartAsync(std::int32_t parentPid, runtime::CancellationToken token,
                                                     OrphanGuardEnvironment environment)
{
    try
    {
        while (!token.IsCancellationRequested())
        {
            co_await runtime::DelayAsync(environment.PollInterval, token);
            if (!environment.IsProcessRunning(parentPid))
            {
                environment.WriteLine("[OrphanGuard] Parent process gone \xE2\x80\x94 shutting down");
                environment.EndProcess(ExitCode);
                co_return;
            }
        }
    }
    catch (...)
    {
        // Cancelled by "system.shutdown", or the lookup failed: either way the service goes on
        // without the guard.
    }
}

} // namespace orvik::service
