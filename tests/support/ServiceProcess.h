#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvik::test {

// The built service as a child process, its three standard streams on pipes. Every wait has a
// time-out, so a service that hangs fails the test instead of stalling it; a child still running
// at destruction is killed.
class ServiceProcess
{
public:
    static constexpr std::chrono::milliseconds DefaultTimeout{10000};

    struct ExitStatus
    {
        bool exited = false; // false: ended by a signal
        int code = -1;       // the exit code when exited
        int signal = 0;      // the signal otherwise
    };

    // `closedStreams` (0, 1 or 2) are left closed in the child instead of getting a pipe.
    explicit ServiceProcess(std::vector<std::string> args = {}, std::vector<int> closedStreams = {});

    // The service started through a launcher: the launcher's argv, followed by the service's
    // path and arguments. The launcher must end by executing the service in its own place
    // ("unshare", "sh -c '... exec \"$@\"'"), so that Pid() and the exit status are the service's.
    static std::unique_ptr<ServiceProcess> Launched(std::vector<std::string> launcher,
                                                    std::vector<std::string> args);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Writes all bytes to the child's standard input; false once the child no longer reads it.
    bool Write(std::string_view bytes, std::chrono::milliseconds timeout = DefaultTimeout);
    void CloseStdin();
    // Closes the reading end of the child's standard output, as an application that went away.
    void CloseStdout();

    // The next line (without its "\n"), or none at the end of the stream or after the time-out.
    std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout = DefaultTimeout);
    std::optional<std::string> ReadStderrLine(std::chrono::milliseconds timeout = DefaultTimeout);

    // Everything up to the end of the stream; none when it has not ended within the time-out.
    std::optional<std::string> ReadStdoutToEnd(std::chrono::milliseconds timeout = DefaultTimeout);
    std::optional<std::string> ReadStderrToEnd(std::chrono::milliseconds timeout = DefaultTimeout);

    // The first line a normally started service writes is its WebSocket port notice; this reads
    // the next line and gives the port, or none when the line is missing or not exactly that form.
    std::optional<int> ReadPortNotice(std::chrono::milliseconds timeout = DefaultTimeout);
    // The port when the line is exactly the "__port" notice with a port from 1 to 65535.
    static std::optional<int> ParsePortNotice(std::string_view line);

    // The child's process id, e.g. to signal it or change its limits.
    pid_t Pid() const noexcept { return pid_; }

    // None when the child is still running after the time-out.
    // Sends the signal to the child; false when it has already been reaped.
    bool Signal(int signal);

    std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout = DefaultTimeout);
    // The exit code, -1 when a signal ended the child; none when it is still running after the
    // time-out.
    std::optional<int> WaitForExitCode(std::chrono::milliseconds timeout = DefaultTimeout);

private:
    // Runs argv as it stands, argv[0] looked up in PATH.
    ServiceProcess(std::vector<std::string> argv, const std::vector<int>& closedStreams, bool);

    struct Stream
    {
        int fd = -1;
        std::string buffer;
        bool ended = false;
    };

    std::optional<std::string> ReadLine(Stream& stream, std::chrono::milliseconds timeout);
    std::optional<std::string> ReadToEnd(Stream& stream, std::chrono::milliseconds timeout);
    // Waits for more bytes; false on time-out.
    static bool Fill(Stream& stream, std::chrono::steady_clock::time_point deadline);
    static void Close(int& fd);

    pid_t pid_ = -1;
    std::optional<ExitStatus> exit_;
    int stdin_ = -1;
    Stream stdout_;
    Stream stderr_;
};

} // namespace orvik::test
