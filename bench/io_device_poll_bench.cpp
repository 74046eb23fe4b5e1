// Devices polling simulated ASCII modules (8 inputs, 4 outputs each) that run in a child process,
// so this process's CPU time is the pollers' alone. For 1, 10 and 100 modules, one run measures:
//   ours:   one KRDevice per module with one line-event subscriber, polling every 250 ms;
//   tick:   the same three requests of one tick (@01, $01L1, $01L0) timed one after another;
//   anchor: a minimal poller, one thread with poll(), the same three requests per module per tick
//           at the same interval.
// Reported: ticks per second per device against the floor 1000 / (250 + tick ms) (rate_ratio,
// 1 is on the floor), and CPU per device-second against the anchor's (cpu_ratio, 1 is as cheap).
// ORVIK_BENCH_SECONDS shortens the 20 s window.

#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/DeviceClasses.h"
#include "io/iolib/KRDevice.h"
#include "io/iolib/TCPConnection.h"
#include "service/runtime/IoRuntime.h"
#include "MinimalPoller.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace
{

using namespace orvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using Endpoint = bench::ModuleEndpoint;

// The modules in a child process: this same program started with --serve-modules N.
class ModulesProcess
{
public:
    explicit ModulesProcess(int count)
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string self = "/proc/self/exe";
        std::string flag = "--serve-modules";
        std::string number = std::to_string(count);
        char* argv[] = {self.data(), flag.data(), number.data(), nullptr};
        if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("the module process could not be started");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* in = ::fdopen(out[0], "r");
        char address[64];
        unsigned port = 0;
        for (int i = 0; i < count; ++i)
        {
            if (std::fscanf(in, " ready %63s %u", address, &port) != 2)
                throw std::runtime_error("the module process did not start");
            endpoints_.push_back({address, static_cast<std::uint16_t>(port)});
        }
        std::fclose(in);
    }
    ~ModulesProcess()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    const std::vector<Endpoint>& Endpoints() const { return endpoints_; }

private:
    pid_t pid_ = -1;
    std::vector<Endpoint> endpoints_;
};

int ServeModules(int count)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    sim::DeviceSimulator simulator(4);
    for (int i = 0; i < count; ++i)
    {
        sim::DeviceOptions options("kr-726", {0});
        options.ServeIo = true;
        options.AsciiPort = 0;
        options.ModbusPort = 0;
        auto& module = simulator.Add(options);
        std::printf("ready %s %u\n", module.AddressText().c_str(), module.AsciiPort());
    }
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    return 0;
}

double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::chrono::milliseconds Window()
{
    if (const char* seconds = std::getenv("ORVIK_BENCH_SECONDS"))
        return std::chrono::milliseconds(static_cast<long>(std::atof(seconds) * 1000));
    return 20s;
}

struct Measured
{
    double TicksPerDeviceSecond = 0;
    double CpuPerDeviceSecond = 0;
};

Measured RunOurs(const std::vector<Endpoint>& endpoints, std::chrono::milliseconds window)
{
    runtime::IoRuntime runtime(2);
    runtime.Start();
    std::vector<std::shared_ptr<io::KRDevice>> devices;
    std::vector<io::DeviceSubscription> subscriptions;
    const auto* model = io::DeviceClassRegistry::Default().Find("KR726");
    for (const auto& endpoint : endpoints)
    {
        auto connection = std::make_shared<io::TCPConnection>(
            runtime.Executor(), endpoint.Address, endpoint.Port, 2000, 5000,
            [](asio::ip::address, std::chrono::milliseconds) -> asio::awaitable<bool> { co_return true; });
        runtime::RunSync(runtime, connection->ConnectAsync());
        devices.push_back(model->Build(runtime.Executor(), connection, std::make_shared<io::ASCIIProtocol>(1), {}));
    }
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : devices)
        subscriptions.push_back(device->SubscribeIOLineChanged([](io::IOLine&, io::KRDevice&, io::IOChangeTypes) {}));
    std::this_thread::sleep_for(window);
    std::uint64_t ticks = 0;
    for (auto& device : devices)
        ticks += device->TickCount();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuStart;
    subscriptions.clear();
    for (auto& device : devices)
        runtime::RunSync(runtime, device->DisposeAsync());
    devices.clear();
    runtime.Stop();
    runtime.Join();
    const double deviceSeconds = seconds * static_cast<double>(endpoints.size());
    return {static_cast<double>(ticks) / deviceSeconds, cpu / deviceSeconds};
}

// One tick's three requests on a blocking socket, timed: the tick time of the floor.
double TickMilliseconds(const Endpoint& endpoint)
{
    const int fd = bench::ConnectToModule(endpoint);
    constexpr int Rounds = 200;
    const auto start = std::chrono::steady_clock::now();
    char buffer[256];
    for (int i = 0; i < Rounds; ++i)
        for (const char* request : {"@01\r", "$01L1\r", "$01L0\r"})
        {
            ::send(fd, request, std::strlen(request), 0);
            for (;;)
            {
                const auto got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0 || std::memchr(buffer, '\r', static_cast<std::size_t>(got)))
                    break;
            }
        }
    ::close(fd);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / Rounds;
}

// The anchor: one thread, poll(), each module's three requests in turn, the next tick 250 ms
// after the previous one ended.
Measured RunAnchor(const std::vector<Endpoint>& endpoints, std::chrono::milliseconds window)
{
    std::vector<int> sockets;
    for (const auto& endpoint : endpoints)
        sockets.push_back(bench::ConnectToModule(endpoint));
    const double cpuStart = CpuSeconds();
    const bench::MinimalPollerRun run = bench::RunMinimalPoller(sockets, window, 250ms);
    const double cpu = CpuSeconds() - cpuStart;
    for (int fd : sockets)
        ::close(fd);
    const double deviceSeconds = run.Seconds * static_cast<double>(sockets.size());
    return {static_cast<double>(run.Ticks) / deviceSeconds, cpu / deviceSeconds};
}

void BM_DevicesPolling(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    ModulesProcess modules(count);
    const auto window = Window();
    for (auto _ : state)
    {
        const double tickMs = TickMilliseconds(modules.Endpoints().front());
        const Measured ours = RunOurs(modules.Endpoints(), window);
        const Measured anchor = RunAnchor(modules.Endpoints(), window);
        const double floor = 1000.0 / (250.0 + tickMs);
        state.counters["tick_ms"] = tickMs;
        state.counters["ticks_per_s"] = ours.TicksPerDeviceSecond;
        state.counters["floor_ticks_per_s"] = floor;
        state.counters["rate_ratio"] = ours.TicksPerDeviceSecond / floor;
        state.counters["cpu_us_per_device_s"] = ours.CpuPerDeviceSecond * 1e6;
        state.counters["anchor_cpu_us_per_device_s"] = anchor.CpuPerDeviceSecond * 1e6;
        state.counters["anchor_ticks_per_s"] = anchor.TicksPerDeviceSecond;
        state.counters["cpu_ratio"] = ours.CpuPerDeviceSecond / anchor.CpuPerDeviceSecond;
    }
}
BENCHMARK(BM_DevicesPolling)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--serve-modules")
        return ServeModules(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
