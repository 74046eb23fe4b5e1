// Command-line programs run from tests (curl, xmllint, the standalone simulator), with a
// deadline on every wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvik::sim
{

struct ProcessOutput
{
    // False when the program was still running at the deadline and was killed.
    bool Finished = false;
    // The exit code; 128 + the signal number when a signal ended it.
    int ExitCode = -1;
    std::string Stdout;
    std::string Stderr;
};

// Runs argv (argv[0] searched in PATH) to its end, with `input` on its standard input.
ProcessOutput RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         std::string_view input = {});

// A program left running while the test talks to it; killed and reaped at destruction.
class ChildProcess
{
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output without its "\n"; none at its end or at the deadline.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // What the program wrote to standard error so far.
    std::string Stderr();

    void Signal(int signal);
    // The exit code as in ProcessOutput; none when it is still running at the deadline.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

private:
    // Moves available output into the buffers; false at the deadline.
    bool Pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string out_;
    std::string err_;
};

} // namespace orvik::sim
