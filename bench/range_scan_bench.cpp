// Range scans through the service process in a network test bed (tests/netbed), from
// "scan.start" to "scan.complete" with the four default ports, each next to nmap's connect scan of
// the same range from the service's side in the same run
// ("nmap -sT -Pn -n -p80,443,8080,9000 RANGE", default timing):
//
// BM_RefusingSlash24: 198.51.100.0/24, where every address refuses at once (ours_s, nmap_s,
//   ours_to_nmap; goal at most 1).
// BM_SilentSlash24: the same range with every reply dropped (ours_s, nmap_s, ours_to_floor against
//   the floor of 50 hosts at once, four 2 s connects each: ceil(254 / 50) * 4 * 2 s = 48 s; goal at
//   most 1.05).
// BM_RefusingSlash16: 198.18.0.0/16 routed to the devices' side and refusing there (ours_s, nmap_s,
//   and peak_rss_to_idle: the service's peak resident size during the scan against its resident
//   size just before it; goal at most 1.5).
//
// The service comes from ORVIK_SERVICE_BINARY, by default this build's qx-orvik-tandle-bench (a
// name of its own: a starting service ends every process named qx-orvik-tandle).

#include "netbed/NetBed.h"
#include "../tests/support/WebSocketTestClient.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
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

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

extern char** environ;

namespace
{

using namespace orvik;
using namespace std::chrono_literals;

constexpr double SilentFloorSeconds = 48.0;

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qx-orvik-tandle-bench").string();
}

// A program with its standard output on a pipe (and its input too, for the service); standard
// error is dropped. Ended by its id when it has not ended by itself.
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

double Seconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

// A "VmRSS:" or "VmHWM:" line of the process's status, in KiB.
double StatusKib(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.starts_with(field))
            return std::stod(line.substr(field.size()));
    }
    throw std::runtime_error("no " + field + " for the service");
}

// The bed; the calling thread is on the service's side afterwards, and so is what it starts.
struct ScanBed
{
    ScanBed()
    {
        entered = bed.EnterService();
        // A /16 that refuses like the /24 does.
        bed.Run(bed.ServiceNamespace(), {"ip", "route", "add", "198.18.0.0/16", "via", "192.0.2.254"});
        bed.Run(bed.DeviceNamespace(), {"ip", "route", "add", "local", "198.18.0.0/16", "dev", "lo"});
    }

    test::NetBed bed{"rscan"};
    std::unique_ptr<test::NetBed::Entered> entered;
};

// The service and its WebSocket client.
struct Service
{
    Service() : service({ServicePath()})
    {
        const std::optional<std::string> notice = service.ReadLine();
        const std::string prefix = R"({"jsonrpc":"2.0","method":"__port","params":{"wsPort":)";
        if (!notice || !notice->starts_with(prefix))
            throw std::runtime_error("no port notice");
        service.Write(R"({"jsonrpc":"2.0","id":0,"method":"system.ping"})" "\n");
        if (!service.ReadLine())
            throw std::runtime_error("no answer to the ping");
        if (client.Connect(static_cast<std::uint16_t>(std::stoi(notice->substr(prefix.size())))) != 101)
            throw std::runtime_error("the WebSocket client was refused");
        // The server takes a client a moment after its handshake.
        std::this_thread::sleep_for(200ms);
    }

    // From the request to the "scan.complete" push.
    std::chrono::steady_clock::duration Scan(const std::string& range, std::chrono::seconds within)
    {
        const auto start = std::chrono::steady_clock::now();
        service.Write(R"({"jsonrpc":"2.0","id":1,"method":"scan.start","params":{"cidr":")" + range + "\"}}\n");
        const std::optional<std::string> answer = service.ReadLine();
        if (!answer || answer->find(R"("result":{"ok":true})") == std::string::npos)
            throw std::runtime_error("scan.start was refused: " + answer.value_or("(nothing)"));
        const auto end = start + within;
        for (;;)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("no scan.complete for " + range);
            const std::optional<std::string> message = client.Read(left);
            if (!message)
                throw std::runtime_error("no scan.complete for " + range);
            if (boost::json::parse(*message).at("type") == "scan.complete")
                return std::chrono::steady_clock::now() - start;
        }
    }

    Program service;
    test::WebSocketTestClient client;
};

std::chrono::steady_clock::duration Nmap(const std::string& range)
{
    const auto start = std::chrono::steady_clock::now();
    Program nmap({"nmap", "-sT", "-Pn", "-n", "-p80,443,8080,9000", range});
    while (nmap.ReadLine(600s))
    {
    }
    return std::chrono::steady_clock::now() - start;
}

bool Supported(benchmark::State& state)
{
    if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
    {
        state.SkipWithError(reason.c_str());
        return false;
    }
    return true;
}

void Average(benchmark::State& state, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}

void BM_RefusingSlash24(benchmark::State& state)
{
    if (!Supported(state))
        return;
    try
    {
        ScanBed bed;
        for (auto _ : state)
        {
            state.PauseTiming();
            Service service;
            state.ResumeTiming();
            const double ours = Seconds(service.Scan("198.51.100.0/24", 120s));
            const double nmap = Seconds(Nmap("198.51.100.0/24"));
            state.counters["ours_s"] += ours;
            state.counters["nmap_s"] += nmap;
            state.counters["ours_to_nmap"] += ours / nmap;
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    Average(state, {"ours_s", "nmap_s", "ours_to_nmap"});
}
BENCHMARK(BM_RefusingSlash24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SilentSlash24(benchmark::State& state)
{
    if (!Supported(state))
        return;
    try
    {
        ScanBed bed;
        bed.bed.Silence("198.51.100.0/24");
        for (auto _ : state)
        {
            state.PauseTiming();
            Service service;
            state.ResumeTiming();
            const double ours = Seconds(service.Scan("198.51.100.0/24", 300s));
            const double nmap = Seconds(Nmap("198.51.100.0/24"));
            state.counters["ours_s"] += ours;
            state.counters["nmap_s"] += nmap;
            state.counters["ours_to_floor"] += ours / SilentFloorSeconds;
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    Average(state, {"ours_s", "nmap_s", "ours_to_floor"});
}
BENCHMARK(BM_SilentSlash24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RefusingSlash16(benchmark::State& state)
{
    if (!Supported(state))
        return;
    try
    {
        ScanBed bed;
        for (auto _ : state)
        {
            state.PauseTiming();
            Service service;
            const double idle = StatusKib(service.service.Pid(), "VmRSS:");
            state.ResumeTiming();
            const double ours = Seconds(service.Scan("198.18.0.0/16", 600s));
            const double peak = StatusKib(service.service.Pid(), "VmHWM:");
            const double nmap = Seconds(Nmap("198.18.0.0/16"));
            state.counters["ours_s"] += ours;
            state.counters["nmap_s"] += nmap;
            state.counters["ours_to_nmap"] += ours / nmap;
            state.counters["peak_rss_to_idle"] += peak / idle;
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    Average(state, {"ours_s", "nmap_s", "ours_to_nmap", "peak_rss_to_idle"});
}
BENCHMARK(BM_RefusingSlash16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
