// The service as a process over its standard streams: start-up to the first answer, and the
// rate of pipelined "system.ping" requests next to a plain line-echo program's rate in the same
// run. The programs come from ORVIK_SERVICE_BINARY and ORVIK_LINE_ECHO_BINARY, by default from
// the build tree next to this executable (src/qx-orvik-tandle and bench/line_echo).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

constexpr int PipelinedRequests = 200000;

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::filesystem::path BuildTree()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::string ProgramPath(const char* variable, const std::filesystem::path& fallback)
{
    const char* given = std::getenv(variable);
    return given != nullptr && *given != '\0' ? std::string(given) : (BuildTree() / fallback).string();
}

std::string ServicePath()
{
    return ProgramPath("ORVIK_SERVICE_BINARY", "src/qx-orvik-tandle");
}

std::string EchoPath()
{
    return ProgramPath("ORVIK_LINE_ECHO_BINARY", "bench/line_echo");
}

// A started program with its standard input and output on pipes; standard error is dropped.
class Child
{
public:
    explicit Child(const std::string& path)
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
        std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
        const int failed = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (failed != 0)
        {
            errno = failed;
            ThrowErrno(("posix_spawn " + path).c_str());
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child()
    {
        CloseInput();
        if (output_ >= 0)
            ::close(output_);
        if (pid_ > 0)
        {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    void Write(const char* data, std::size_t size)
    {
        while (size > 0)
        {
            const ssize_t written = ::write(input_, data, size);
            if (written < 0)
            {
                if (errno == EINTR)
                    continue;
                ThrowErrno("write");
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }

    // Reads until `lines` line ends have arrived; returns false at a premature end of output.
    bool ReadLines(long lines)
    {
        char chunk[64 * 1024];
        while (lines > 0)
        {
            const ssize_t count = ::read(output_, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            for (const char* at = chunk; (at = static_cast<const char*>(std::memchr(
                                              at, '\n', static_cast<std::size_t>(chunk + count - at)))) != nullptr;
                 ++at)
                --lines;
        }
        return lines == 0;
    }

    void CloseInput()
    {
        if (input_ >= 0)
        {
            ::close(input_);
            input_ = -1;
        }
    }

    // Ends the input and waits for the program to exit.
    void Finish()
    {
        CloseInput();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// Lines the service writes before its first answer (the "__port" notice).
constexpr long ServiceNoticeLines = 1;

std::string PingLine(int id)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"system.ping"})" + "\n";
}

// Spawn, one ping, its answer, end of input, exit.
void BM_StartupToFirstPing(benchmark::State& state)
{
    const std::string path = ServicePath();
    const std::string ping = PingLine(1);
    for (auto _ : state)
    {
        Child child(path);
        child.Write(ping.data(), ping.size());
        // The service announces its WebSocket port first, then answers.
        if (!child.ReadLines(1 + ServiceNoticeLines))
        {
            state.SkipWithError("no answer to the first ping");
            break;
        }
        child.Finish();
    }
}
BENCHMARK(BM_StartupToFirstPing)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(50)
    ->ReportAggregatesOnly(true);

// Lines answered per second when `lines` are written as fast as the program takes them, from
// the first write to the last answer; the program has already answered one line by then, so
// its start-up is not counted.
double PipelinedRate(const std::string& path, const std::string& lines, long count, long noticeLines)
{
    Child child(path);
    const std::string first = PingLine(0);
    child.Write(first.data(), first.size());
    if (!child.ReadLines(1 + noticeLines))
        throw std::runtime_error("no answer from " + path);

    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&child, &lines] { child.Write(lines.data(), lines.size()); });
    const bool complete = child.ReadLines(count);
    const auto end = std::chrono::steady_clock::now();
    writer.join();
    child.Finish();
    if (!complete)
        throw std::runtime_error("missing answers from " + path);
    return static_cast<double>(count) / std::chrono::duration<double>(end - start).count();
}

void BM_PipelinedPing(benchmark::State& state)
{
    std::string lines;
    for (int i = 1; i <= PipelinedRequests; ++i)
        lines += PingLine(i);
    const std::string service = ServicePath();
    const std::string echo = EchoPath();
    double serviceRate = 0;
    double echoRate = 0;
    for (auto _ : state)
    {
        try
        {
            echoRate = PipelinedRate(echo, lines, PipelinedRequests, 0);
            serviceRate = PipelinedRate(service, lines, PipelinedRequests, ServiceNoticeLines);
        }
        catch (const std::exception& e)
        {
            state.SkipWithError(e.what());
            break;
        }
        state.counters["service_per_s"] += serviceRate;
        state.counters["echo_per_s"] += echoRate;
        state.counters["service_to_echo"] += serviceRate / echoRate;
    }
    for (const char* name : {"service_per_s", "echo_per_s", "service_to_echo"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PipelinedPing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
