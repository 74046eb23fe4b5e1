// The service as a process over its standard streams, each measurement next to its yardstick in
// the same run:
//   - exec to the first answer, against a minimal program that answers one line (line_echo);
//   - pipelined "system.ping" read from a file with the answers going to /dev/null, without and
//     with "--log-dir=", against line_echo doing the same;
//   - pipelined "system.ping" through pipes with a reader, against line_echo;
//   - "system.ping" one at a time through pipes (each written once the last answer is read),
//     against line_echo: the latency of one request.
// The ratios are the counters ending in "_to_...". The service runs under a name of its own
// (qx-orvik-tandle-bench, a hard link made by the build): a starting service ends every other
// process named qx-orvik-tandle. ORVIK_SERVICE_BINARY and ORVIK_LINE_ECHO_BINARY override the
// programs.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int PipelinedRequests = 200000;
constexpr int StartupRounds = 40;

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

fs::path BuildTree()
{
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::string ProgramPath(const char* variable, const fs::path& fallback)
{
    const char* given = std::getenv(variable);
    return given != nullptr && *given != '\0' ? std::string(given) : (BuildTree() / fallback).string();
}

std::string ServicePath()
{
    return ProgramPath("ORVIK_SERVICE_BINARY", "bench/qx-orvik-tandle-bench");
}

std::string EchoPath()
{
    return ProgramPath("ORVIK_LINE_ECHO_BINARY", "bench/line_echo");
}

// A fresh directory for log files and request files, removed afterwards.
class ScratchDir
{
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "orvik-rpc-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ThrowErrno("mkdtemp");
        path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Where a started program's standard input comes from and its output goes.
struct Wiring
{
    std::string inputFile;     // empty: a pipe that the benchmark writes
    bool outputToNull = false; // else a pipe that the benchmark reads
};

// A started program; standard error is dropped.
class Child
{
public:
    Child(const std::string& path, const std::vector<std::string>& args, const Wiring& wiring)
    {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (wiring.inputFile.empty())
        {
            if (::pipe2(in, O_CLOEXEC) != 0)
                ThrowErrno("pipe2");
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        }
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, wiring.inputFile.c_str(), O_RDONLY, 0);
        if (wiring.outputToNull)
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        else
        {
            if (::pipe2(out, O_CLOEXEC) != 0)
                ThrowErrno("pipe2");
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (auto& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        const int failed = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        for (const int fd : {in[0], out[1]})
        {
            if (fd >= 0)
                ::close(fd);
        }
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
            Wait();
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

    // Reads until `lines` line ends have arrived; false at a premature end of output.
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

    // Waits for the exit; true when the program exited with 0.
    bool Wait()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

std::string PingLines(int from, int to)
{
    std::string lines;
    for (int i = from; i <= to; ++i)
        lines += PingLine(i);
    return lines;
}

double Seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Exec to the first answer of one line: the notice lines first, then the answer.
double SecondsToFirstAnswer(const std::string& path, long noticeLines)
{
    const std::string ping = PingLine(1);
    const auto start = Clock::now();
    Child child(path, {}, Wiring{});
    child.Write(ping.data(), ping.size());
    if (!child.ReadLines(1 + noticeLines))
        throw std::runtime_error("no answer to the first line from " + path);
    const double elapsed = Seconds(Clock::now() - start);
    child.CloseInput();
    if (!child.Wait())
        throw std::runtime_error(path + " did not exit cleanly");
    return elapsed;
}

void BM_StartupToFirstAnswer(benchmark::State& state)
{
    const std::string service = ServicePath();
    const std::string minimal = EchoPath();
    for (auto _ : state)
    {
        std::vector<double> serviceTimes;
        std::vector<double> minimalTimes;
        try
        {
            // Alternated, so that a busy moment of the machine falls on both alike.
            for (int round = 0; round < StartupRounds; ++round)
            {
                minimalTimes.push_back(SecondsToFirstAnswer(minimal, 0));
                serviceTimes.push_back(SecondsToFirstAnswer(service, ServiceNoticeLines));
            }
        }
        catch (const std::exception& e)
        {
            state.SkipWithError(e.what());
            break;
        }
        const double serviceMs = Median(serviceTimes) * 1000;
        const double minimalMs = Median(minimalTimes) * 1000;
        state.counters["service_ms"] = serviceMs;
        state.counters["minimal_ms"] = minimalMs;
        state.counters["service_to_minimal"] = serviceMs / minimalMs;
    }
}
BENCHMARK(BM_StartupToFirstAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// From exec to exit with every request read from a file and every answer written to /dev/null.
double SecondsFromFile(const std::string& path, const std::vector<std::string>& args, const std::string& file)
{
    const auto start = Clock::now();
    Child child(path, args, Wiring{file, true});
    if (!child.Wait())
        throw std::runtime_error(path + " did not exit cleanly");
    return Seconds(Clock::now() - start);
}

// Requests per second from a file to /dev/null. Start-up and shutdown are taken out by timing a
// one-request file too: the rate is the extra requests over the extra time.
double RateFromFile(const std::string& path, const std::vector<std::string>& args, const std::string& many,
                    const std::string& one)
{
    const double base = SecondsFromFile(path, args, one);
    const double full = SecondsFromFile(path, args, many);
    return (PipelinedRequests - 1) / std::max(full - base, 1e-6);
}

void BM_PipelinedFromFileToDevNull(benchmark::State& state)
{
    ScratchDir scratch;
    const std::string many = (scratch.Path() / "many.jsonl").string();
    const std::string one = (scratch.Path() / "one.jsonl").string();
    std::ofstream(many, std::ios::binary) << PingLines(1, PipelinedRequests);
    std::ofstream(one, std::ios::binary) << PingLines(1, 1);
    const std::vector<std::string> logArgs{"--log-dir=" + (scratch.Path() / "logs").string()};
    const std::string service = ServicePath();
    const std::string echo = EchoPath();
    std::vector<double> echoRates;
    std::vector<double> serviceRates;
    std::vector<double> loggedRates;
    for (auto _ : state)
    {
        try
        {
            echoRates.push_back(RateFromFile(echo, {}, many, one));
            serviceRates.push_back(RateFromFile(service, {}, many, one));
            loggedRates.push_back(RateFromFile(service, logArgs, many, one));
        }
        catch (const std::exception& e)
        {
            state.SkipWithError(e.what());
            return;
        }
        std::error_code ignored;
        fs::remove_all(scratch.Path() / "logs", ignored);
    }
    const double echoRate = Median(echoRates);
    const double serviceRate = Median(serviceRates);
    const double loggedRate = Median(loggedRates);
    state.counters["echo_per_s"] = echoRate;
    state.counters["service_per_s"] = serviceRate;
    state.counters["logged_per_s"] = loggedRate;
    state.counters["service_to_echo"] = serviceRate / echoRate;
    state.counters["logged_to_service"] = loggedRate / serviceRate;
}
BENCHMARK(BM_PipelinedFromFileToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Lines answered per second when they are written through a pipe as fast as the program takes
// them and its answers are read from another, from the first write to the last answer; the
// program has already answered one line by then, so its start-up is not counted.
double RateThroughPipes(const std::string& path, const std::vector<std::string>& args, const std::string& lines,
                        long noticeLines)
{
    Child child(path, args, Wiring{});
    const std::string first = PingLine(0);
    child.Write(first.data(), first.size());
    if (!child.ReadLines(1 + noticeLines))
        throw std::runtime_error("no answer from " + path);

    const auto start = Clock::now();
    std::thread writer([&child, &lines] { child.Write(lines.data(), lines.size()); });
    const bool complete = child.ReadLines(PipelinedRequests);
    const double elapsed = Seconds(Clock::now() - start);
    writer.join();
    child.CloseInput();
    child.Wait();
    if (!complete)
        throw std::runtime_error("missing answers from " + path);
    return PipelinedRequests / elapsed;
}

void BM_PipelinedThroughPipes(benchmark::State& state)
{
    ScratchDir scratch;
    const std::string lines = PingLines(1, PipelinedRequests);
    const std::vector<std::string> logArgs{"--log-dir=" + (scratch.Path() / "logs").string()};
    const std::string service = ServicePath();
    const std::string echo = EchoPath();
    std::vector<double> echoRates;
    std::vector<double> serviceRates;
    std::vector<double> loggedRates;
    for (auto _ : state)
    {
        try
        {
            echoRates.push_back(RateThroughPipes(echo, {}, lines, 0));
            serviceRates.push_back(RateThroughPipes(service, {}, lines, ServiceNoticeLines));
            loggedRates.push_back(RateThroughPipes(service, logArgs, lines, ServiceNoticeLines));
        }
        catch (const std::exception& e)
        {
            state.SkipWithError(e.what());
            return;
        }
        std::error_code ignored;
        fs::remove_all(scratch.Path() / "logs", ignored);
    }
    const double echoRate = Median(echoRates);
    const double serviceRate = Median(serviceRates);
    const double loggedRate = Median(loggedRates);
    state.counters["echo_per_s"] = echoRate;
    state.counters["service_per_s"] = serviceRate;
    state.counters["logged_per_s"] = loggedRate;
    state.counters["service_to_echo"] = serviceRate / echoRate;
    state.counters["logged_to_service"] = loggedRate / serviceRate;
}
BENCHMARK(BM_PipelinedThroughPipes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Microseconds per request when each line is written only after the answer to the one before has
// been read: the latency of one request through the standard streams, where a pipelined rate
// hides every wake-up. Median of rounds of `rounds` requests, after one answered line.
constexpr int OneAtATimeRequests = 2000;
constexpr int OneAtATimeRounds = 5;

std::vector<double> MicrosecondsOneAtATime(const std::string& path, long noticeLines)
{
    Child child(path, {}, Wiring{});
    const std::string first = PingLine(0);
    child.Write(first.data(), first.size());
    if (!child.ReadLines(1 + noticeLines))
        throw std::runtime_error("no answer from " + path);
    std::vector<double> rounds;
    int id = 0;
    for (int round = 0; round < OneAtATimeRounds; ++round)
    {
        const auto start = Clock::now();
        for (int n = 0; n < OneAtATimeRequests; ++n)
        {
            const std::string line = PingLine(++id);
            child.Write(line.data(), line.size());
            if (!child.ReadLines(1))
                throw std::runtime_error("missing answer from " + path);
        }
        rounds.push_back(Seconds(Clock::now() - start) * 1e6 / OneAtATimeRequests);
    }
    child.CloseInput();
    child.Wait();
    return rounds;
}

void BM_OneAtATimeThroughPipes(benchmark::State& state)
{
    const std::string service = ServicePath();
    const std::string echo = EchoPath();
    std::vector<double> echoTimes;
    std::vector<double> serviceTimes;
    for (auto _ : state)
    {
        try
        {
            // Alternated, so that a busy moment of the machine falls on both alike.
            const auto echoRounds = MicrosecondsOneAtATime(echo, 0);
            const auto serviceRounds = MicrosecondsOneAtATime(service, ServiceNoticeLines);
            echoTimes.insert(echoTimes.end(), echoRounds.begin(), echoRounds.end());
            serviceTimes.insert(serviceTimes.end(), serviceRounds.begin(), serviceRounds.end());
        }
        catch (const std::exception& e)
        {
            state.SkipWithError(e.what());
            return;
        }
    }
    const double echoUs = Median(echoTimes);
    const double serviceUs = Median(serviceTimes);
    state.counters["echo_us"] = echoUs;
    state.counters["service_us"] = serviceUs;
    state.counters["service_to_echo"] = serviceUs / echoUs;
}
BENCHMARK(BM_OneAtATimeThroughPipes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
