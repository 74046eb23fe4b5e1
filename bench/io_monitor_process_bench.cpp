// Monitored I/O modules through the service process, each benchmark in one run:
//
// BM_FlipToPush: one simulated KR-726 monitored through "io.monitor.start"; its input 0 flips
//   after a random pause of up to one poll cycle, so the flips land at random phases of the poll,
//   and a WebSocket client on the same host stamps the "io.changed" of each flip. The floor of a
//   flip comes from the module's request log in the same run: the end of the first tick that read
//   the new level, i.e. the last request of the tick whose "@01" came after the flip. Reported:
//   p50, p99 and max of both, and their ratios (goal: p99_ratio at most 1.1).
// BM_MonitoredModules/N: N simulated KR-726 monitored by the service for the window (60 s;
//   ORVIK_BENCH_SECONDS shortens it). The service's CPU (from /proc) over a window with the
//   monitors running, less its CPU over an equal window before with none, per monitored device,
//   against a minimal poller (one thread, poll(), the same three requests of a tick per module,
//   250 ms between ticks) on the same modules for an equal window (cpu_ratio, 1 is as cheap).
//   Then, in windows of their own so that their cost stays out of the CPU figures, a
//   "system.ping" every 50 ms: ping_p99_ms with the monitors against idle_ping_p99_ms without
//   (ping_p99_ratio). The poll rates come from the modules' request logs.
//
// The service comes from ORVIK_SERVICE_BINARY, by default this build's qx-orvik-tandle-bench (a
// name of its own: a starting service ends every process named qx-orvik-tandle).

#include "ChildProgram.h"
#include "MinimalPoller.h"
#include "sim/DeviceSimulator.h"
#include "../tests/support/WebSocketTestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

namespace
{

using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto PollPause = 250ms;

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qx-orvik-tandle-bench").string();
}

std::chrono::milliseconds Window()
{
    if (const char* seconds = std::getenv("ORVIK_BENCH_SECONDS"))
        return std::chrono::milliseconds(static_cast<long>(std::atof(seconds) * 1000));
    return 60s;
}

int FlipCount()
{
    if (const char* flips = std::getenv("ORVIK_BENCH_FLIPS"))
        return std::max(1, std::atoi(flips));
    return 500;
}

double Ms(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The value at fraction q of the sorted samples (nearest rank).
double Quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The process's user and system time so far, in seconds.
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("no /proc stat for the service");
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state is the first field, utime the twelfth, stime the thirteenth.
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
    {
        if (i == 12 || i == 13)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

sim::SimulatedDevice& AddModule(sim::DeviceSimulator& simulator)
{
    sim::DeviceOptions options("kr-726", {80});
    options.ServeIo = true;
    options.AsciiPort = 0;
    options.ModbusPort = 0;
    return simulator.Add(options);
}

// The service with its log in a directory of its own, answering over its pipes.
class Service
{
public:
    Service() : logs_(MakeLogDir()), program_({ServicePath(), "--log-dir=" + logs_.string()})
    {
        const std::optional<std::string> notice = program_.ReadLine();
        const std::string prefix = R"({"jsonrpc":"2.0","method":"__port","params":{"wsPort":)";
        if (!notice || !notice->starts_with(prefix))
            throw std::runtime_error("no port notice");
        port_ = static_cast<std::uint16_t>(std::stoi(notice->substr(prefix.size())));
        Call("system.ping");
    }

    ~Service()
    {
        std::error_code ignored;
        std::filesystem::remove_all(logs_, ignored);
    }

    std::string Call(const std::string& method, const std::string& params = "")
    {
        const int id = ++nextId_;
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
        if (!params.empty())
            line += R"(,"params":)" + params;
        program_.Write(line + "}\n");
        const std::optional<std::string> answer = program_.ReadLine(30s);
        if (!answer)
            throw std::runtime_error("no answer to " + method);
        return *answer;
    }

    void StartMonitor(const sim::SimulatedDevice& module)
    {
        const std::string answer = Call("io.monitor.start", R"({"ip":")" + module.AddressText() + R"("})");
        if (answer.find(R"("result":{"ok":true,)") == std::string::npos)
            throw std::runtime_error("io.monitor.start failed: " + answer);
    }

    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return program_.Pid(); }

private:
    static std::filesystem::path MakeLogDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-io-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            bench::ThrowErrno("mkdtemp");
        return pattern;
    }

    std::filesystem::path logs_;
    bench::Program program_;
    std::uint16_t port_ = 0;
    int nextId_ = 0;
};

void WaitForPolls(sim::SimulatedDevice& module, std::size_t count)
{
    if (!module.IoRequests().WaitForCount(count, 30s))
        throw std::runtime_error("the service never polled " + module.AddressText());
}

// ---- Flip to push ----

struct Flip
{
    Clock::time_point At;
    bool Level = false;
    Clock::time_point PushedAt;
};

// For each flip, the end of the first tick whose level read ("@01") came after it: the arrival of
// that tick's last request, the one before the next tick's "@01".
std::vector<double> FloorMilliseconds(const std::vector<Flip>& flips, const std::vector<sim::IoRequest>& log)
{
    std::vector<std::size_t> tickStarts;
    for (std::size_t i = 0; i < log.size(); ++i)
    {
        if (log[i].Bytes == "@01\r")
            tickStarts.push_back(i);
    }
    std::vector<double> floors;
    for (const Flip& flip : flips)
    {
        const auto start = std::find_if(tickStarts.begin(), tickStarts.end(),
                                        [&](std::size_t i) { return log[i].ReceivedAt > flip.At; });
        if (start == tickStarts.end() || start + 1 == tickStarts.end())
            throw std::runtime_error("the request log ends before a flip was read");
        const std::size_t last = *(start + 1) - 1;
        floors.push_back(Ms(log[last].ReceivedAt - flip.At));
    }
    return floors;
}

void BM_FlipToPush(benchmark::State& state)
{
    try
    {
        for (auto _ : state)
        {
            sim::DeviceSimulator simulator(2);
            auto& module = AddModule(simulator);
            Service service;
            test::WebSocketTestClient client;
            if (client.Connect(service.Port()) != 101)
                throw std::runtime_error("the WebSocket client was refused");
            // The server takes a client a moment after its handshake.
            std::this_thread::sleep_for(200ms);
            service.StartMonitor(module);
            WaitForPolls(module, 8);

            std::mt19937 random(20261217);
            std::uniform_int_distribution<int> pauseUs(0, static_cast<int>(
                std::chrono::duration_cast<std::chrono::microseconds>(PollPause + 10ms).count()));
            int otherPushes = 0;
            auto flip = [&](bool level) {
                std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
                Flip made{Clock::now(), level, {}};
                module.Io().SetInput(0, level);
                const auto deadline = made.At + 5s;
                for (;;)
                {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                    const std::optional<std::string> message =
                        left.count() > 0 ? client.Read(left) : std::optional<std::string>();
                    if (!message)
                        throw std::runtime_error("a flip was not pushed within 5 s");
                    const auto now = Clock::now();
                    const boost::json::value push = boost::json::parse(*message);
                    const auto& payload = push.at("payload");
                    if (push.at("type") == "io.changed" && payload.at("lineIndex") == 0 &&
                        payload.at("newValue") == (level ? 1 : 0))
                    {
                        made.PushedAt = now;
                        return made;
                    }
                    ++otherPushes;
                }
            };
            // The first flips make line 0 a reported line; they are not counted.
            flip(true);
            flip(false);
            const auto startCount = otherPushes;
            std::vector<Flip> flips;
            const int count = FlipCount();
            for (int i = 0; i < count; ++i)
                flips.push_back(flip(i % 2 == 0));
            // The tick after the last flip's ends the log.
            WaitForPolls(module, module.IoRequests().Count() + 4);

            std::vector<double> pushes;
            for (const Flip& made : flips)
                pushes.push_back(Ms(made.PushedAt - made.At));
            const std::vector<double> floors = FloorMilliseconds(flips, module.IoRequests().All());
            const double p50 = Quantile(pushes, 0.5), p99 = Quantile(pushes, 0.99), max = Quantile(pushes, 1.0);
            const double f50 = Quantile(floors, 0.5), f99 = Quantile(floors, 0.99), fmax = Quantile(floors, 1.0);
            state.counters["flips"] = static_cast<double>(count);
            state.counters["p50_ms"] = p50;
            state.counters["p99_ms"] = p99;
            state.counters["max_ms"] = max;
            state.counters["floor_p50_ms"] = f50;
            state.counters["floor_p99_ms"] = f99;
            state.counters["floor_max_ms"] = fmax;
            state.counters["p50_ratio"] = p50 / f50;
            state.counters["p99_ratio"] = p99 / f99;
            state.counters["max_ratio"] = max / fmax;
            state.counters["other_pushes"] = static_cast<double>(otherPushes - startCount);
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_FlipToPush)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Load ----

using Endpoint = bench::ModuleEndpoint;

// The minimal poller: one thread, poll(), each module's three requests of a tick in turn, the
// next tick 250 ms after the previous one ended. Gives the thread's CPU seconds.
double RunAnchor(const std::vector<Endpoint>& endpoints, std::chrono::milliseconds window)
{
    std::vector<int> sockets;
    for (const auto& endpoint : endpoints)
        sockets.push_back(bench::ConnectToModule(endpoint));
    const double cpuStart = ThreadCpuSeconds();
    bench::RunMinimalPoller(sockets, window, PollPause);
    const double cpu = ThreadCpuSeconds() - cpuStart;
    for (int fd : sockets)
        ::close(fd);
    return cpu;
}

// Level reads ("@01", one a tick) that the modules received within [from, to).
std::size_t TicksBetween(const std::vector<sim::SimulatedDevice*>& modules, Clock::time_point from,
                         Clock::time_point to)
{
    std::size_t ticks = 0;
    for (auto* module : modules)
    {
        for (const auto& request : module->IoRequests().All())
            ticks += request.Bytes == "@01\r" && request.ReceivedAt >= from && request.ReceivedAt < to ? 1 : 0;
    }
    return ticks;
}

// The service's share of a CPU over the window, with nothing asked of it.
double CpuFor(const Service& service, std::chrono::milliseconds length)
{
    const double cpuStart = ProcessCpuSeconds(service.Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(length);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return (ProcessCpuSeconds(service.Pid()) - cpuStart) / seconds;
}

// Round trips of a "system.ping" every 50 ms for the window.
std::vector<double> PingFor(Service& service, std::chrono::milliseconds length)
{
    std::vector<double> pings;
    const auto start = Clock::now();
    const auto end = start + length;
    auto next = start;
    while (Clock::now() < end)
    {
        const auto sent = Clock::now();
        const std::string answer = service.Call("system.ping");
        pings.push_back(Ms(Clock::now() - sent));
        if (answer.find(R"("pong":true)") == std::string::npos)
            throw std::runtime_error("system.ping answered " + answer);
        next += 50ms;
        std::this_thread::sleep_until(next);
    }
    return pings;
}

void BM_MonitoredModules(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto length = Window();
    try
    {
        for (auto _ : state)
        {
            sim::DeviceSimulator simulator(4);
            std::vector<sim::SimulatedDevice*> modules;
            for (std::size_t i = 0; i < count; ++i)
                modules.push_back(&AddModule(simulator));

            double idleCpu = 0;
            double loadedCpu = 0;
            double ourTicks = 0;
            std::vector<double> idlePings;
            std::vector<double> loadedPings;
            {
                Service service;
                // Start-up work and the first requests' one-off costs stay out of the windows.
                std::this_thread::sleep_for(2s);
                PingFor(service, 1s);
                idleCpu = CpuFor(service, length);
                idlePings = PingFor(service, length);
                for (auto* module : modules)
                    service.StartMonitor(*module);
                for (auto* module : modules)
                    WaitForPolls(*module, 8);
                std::this_thread::sleep_for(1s);
                const auto from = Clock::now();
                loadedCpu = CpuFor(service, length);
                const auto to = Clock::now();
                ourTicks = static_cast<double>(TicksBetween(modules, from, to)) /
                           (std::chrono::duration<double>(to - from).count() * static_cast<double>(count));
                loadedPings = PingFor(service, length);
            }
            const double loadedPerDevice = (loadedCpu - idleCpu) / static_cast<double>(count);
            // The service has ended and closed its links; the anchor polls the same modules.
            std::vector<Endpoint> endpoints;
            for (auto* module : modules)
                endpoints.push_back({module->AddressText(), module->AsciiPort()});
            const auto from = Clock::now();
            const double anchorCpu = RunAnchor(endpoints, length);
            const auto to = Clock::now();
            const double anchorSeconds = std::chrono::duration<double>(to - from).count();
            const double anchorPerDevice = anchorCpu / anchorSeconds / static_cast<double>(count);
            const double anchorTicks =
                static_cast<double>(TicksBetween(modules, from, to)) / (anchorSeconds * static_cast<double>(count));

            state.counters["cpu_us_per_device_s"] = loadedPerDevice * 1e6;
            state.counters["anchor_cpu_us_per_device_s"] = anchorPerDevice * 1e6;
            state.counters["cpu_ratio"] = loadedPerDevice / anchorPerDevice;
            state.counters["service_cpu_idle_pct"] = idleCpu * 100;
            state.counters["service_cpu_loaded_pct"] = loadedCpu * 100;
            state.counters["ticks_per_s"] = ourTicks;
            state.counters["anchor_ticks_per_s"] = anchorTicks;
            state.counters["idle_ping_p99_ms"] = Quantile(idlePings, 0.99);
            state.counters["ping_p99_ms"] = Quantile(loadedPings, 0.99);
            state.counters["idle_ping_p50_ms"] = Quantile(idlePings, 0.5);
            state.counters["ping_p50_ms"] = Quantile(loadedPings, 0.5);
            state.counters["ping_p99_ratio"] = Quantile(loadedPings, 0.99) / Quantile(idlePings, 0.99);
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_MonitoredModules)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
