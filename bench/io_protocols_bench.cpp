// Sequential requests to a simulated KR module that runs in a child process, so that this
// process's CPU time is the client's alone. Each run measures ours next to its anchor:
//   modbus: the input word read N times by ModbusTCPProtocol, and by a libmodbus client loop;
//   ascii:  @01 round trips by ASCIIProtocol, and by a plain blocking-socket loop (the floor).
// Reports requests per second and CPU microseconds per request for both (also split into user and
// system time), and the ratios rate_ratio (ours / anchor; 1 is as fast) and cpu_ratio (ours /
// anchor; 1 is as cheap). The argument is the number of threads of our runtime.
// The ASCII case also times a third loop, the bare system calls of an event-driven exchange
// (pattern_cpu_us, and pattern_ratio against the floor).
// ORVIK_BENCH_SIDE=ours, =anchor or =pattern runs that side alone, for counting one side's system calls
// (strace -c -f) or profiling it; the ratios are then meaningless.

#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/ModbusTCPProtocol.h"
#include "io/iolib/QXStream.h"
#include "io/iolib/TCPConnection.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace
{

using namespace orvik;
namespace asio = boost::asio;

constexpr int RequestCount = 5000;

// The simulated module in a child process: this same program started with --serve-module.
class ModuleProcess
{
public:
    ModuleProcess()
    {
        // A module already running elsewhere ("ADDRESS ASCII MODBUS"), for profiling the client
        // alone.
        if (const char* given = std::getenv("ORVIK_BENCH_MODULE"))
        {
            char address[64] = {};
            if (std::sscanf(given, "%63s %hu %hu", address, &ascii_, &modbus_) != 3)
                throw std::runtime_error("ORVIK_BENCH_MODULE is not ADDRESS ASCII MODBUS");
            address_ = address;
            return;
        }
        address_ = sim::NextLoopbackAddress().to_string();
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string self = "/proc/self/exe";
        std::string flag = "--serve-module";
        char* argv[] = {self.data(), flag.data(), address_.data(), nullptr};
        if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("the module process could not be started");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(out[0]);
        if (std::sscanf(line.c_str(), "ready %hu %hu", &ascii_, &modbus_) != 2)
            throw std::runtime_error("the module process did not start: " + line);
    }

    ~ModuleProcess()
    {
        if (pid_ < 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    const std::string& Address() const { return address_; }
    std::uint16_t AsciiPort() const { return ascii_; }
    std::uint16_t ModbusPort() const { return modbus_; }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::uint16_t ascii_ = 0;
    std::uint16_t modbus_ = 0;
};

int ServeModule(const std::string& address)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    sim::DeviceSimulator simulator(2);
    sim::DeviceOptions options("kr-726", {0});
    options.Address = asio::ip::make_address_v4(address);
    options.ServeIo = true;
    options.AsciiPort = 0;
    options.ModbusPort = 0;
    auto& module = simulator.Add(options);
    std::printf("ready %u %u\n", module.AsciiPort(), module.ModbusPort());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    return 0;
}

struct Sample
{
    double seconds = 0;
    double cpuSeconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
};

struct CpuTimes
{
    double user = 0;
    double system = 0;
};

CpuTimes CpuNow()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Whether a side runs: every side does unless ORVIK_BENCH_SIDE names one.
bool Runs(const char* side)
{
    const char* only = std::getenv("ORVIK_BENCH_SIDE");
    return only == nullptr || *only == '\0' || std::strcmp(only, side) == 0;
}

template <class Body> Sample Measure(const char* side, Body body)
{
    Sample sample;
    if (!Runs(side))
        return sample;
    const CpuTimes cpu = CpuNow();
    const auto start = std::chrono::steady_clock::now();
    body();
    const CpuTimes after = CpuNow();
    sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.userSeconds = after.user - cpu.user;
    sample.systemSeconds = after.system - cpu.system;
    sample.cpuSeconds = sample.userSeconds + sample.systemSeconds;
    return sample;
}

void Report(benchmark::State& state, const Sample& ours, const Sample& anchor)
{
    state.counters["ours_rps"] += RequestCount / ours.seconds;
    state.counters["anchor_rps"] += RequestCount / anchor.seconds;
    state.counters["rate_ratio"] += anchor.seconds / ours.seconds;
    state.counters["ours_cpu_us"] += 1e6 * ours.cpuSeconds / RequestCount;
    state.counters["anchor_cpu_us"] += 1e6 * anchor.cpuSeconds / RequestCount;
    state.counters["cpu_ratio"] += ours.cpuSeconds / anchor.cpuSeconds;
    state.counters["ours_user_us"] += 1e6 * ours.userSeconds / RequestCount;
    state.counters["ours_sys_us"] += 1e6 * ours.systemSeconds / RequestCount;
    state.counters["anchor_user_us"] += 1e6 * anchor.userSeconds / RequestCount;
    state.counters["anchor_sys_us"] += 1e6 * anchor.systemSeconds / RequestCount;
}

void Average(benchmark::State& state)
{
    for (const char* name : {"ours_rps", "anchor_rps", "rate_ratio", "ours_cpu_us", "anchor_cpu_us", "cpu_ratio",
                             "ours_user_us", "ours_sys_us", "anchor_user_us", "anchor_sys_us"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}

std::shared_ptr<io::TCPConnection> Connect(runtime::IoRuntime& runtime, const ModuleProcess& module,
                                           std::uint16_t port)
{
    auto connection = std::make_shared<io::TCPConnection>(runtime.Executor(), module.Address(), port, 2000, 5000);
    runtime::RunSync(runtime, connection->ConnectAsync());
    return connection;
}

// The caller's loop runs on the stream's strand, as a device's poll does: its exchanges then
// stay on one strand instead of hopping between the pool's threads.
void RunOnStreamStrand(io::TCPConnection& connection, asio::awaitable<void> loop)
{
    std::promise<void> done;
    asio::co_spawn(connection.Stream()->GetStrand(), std::move(loop),
                   [&](std::exception_ptr error)
                   {
                       if (error)
                           done.set_exception(error);
                       else
                           done.set_value();
                   });
    done.get_future().get();
}

asio::awaitable<void> ReadInputWords(io::ModbusTCPProtocol& protocol)
{
    for (int i = 0; i < RequestCount; ++i)
        co_await protocol.GetAllInputStatesAsync();
}

asio::awaitable<void> AsciiRoundTrips(io::ASCIIProtocol& protocol)
{
    for (int i = 0; i < RequestCount; ++i)
        co_await protocol.SendCommandAsync("@01");
}

void BM_ModbusInputWord(benchmark::State& state)
{
    ModuleProcess module;
    runtime::IoRuntime runtime(static_cast<std::size_t>(state.range(0)));
    runtime.Start();
    auto connection = Connect(runtime, module, module.ModbusPort());
    io::ModbusTCPProtocol protocol;
    protocol.SetStream(connection->Stream());

    modbus_t* client = modbus_new_tcp(module.Address().c_str(), module.ModbusPort());
    modbus_set_slave(client, 255);
    if (client == nullptr || modbus_connect(client) != 0)
    {
        state.SkipWithError("libmodbus could not connect");
        return;
    }
    for (auto _ : state)
    {
        const Sample ours = Measure("ours", [&] { RunOnStreamStrand(*connection, ReadInputWords(protocol)); });
        const Sample anchor = Measure(
            "anchor", [&]
            {
                std::uint16_t word = 0;
                for (int i = 0; i < RequestCount; ++i)
                {
                    if (modbus_read_input_registers(client, 0x20, 1, &word) != 1)
                        throw std::runtime_error(modbus_strerror(errno));
                }
            });
        Report(state, ours, anchor);
    }
    modbus_close(client);
    modbus_free(client);
    Average(state);
}
BENCHMARK(BM_ModbusInputWord)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The floor: write the request, read to the carriage return, nothing else.
class BlockingAsciiClient
{
public:
    BlockingAsciiClient(const std::string& address, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
            throw std::runtime_error("connect");
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~BlockingAsciiClient() { ::close(fd_); }
    BlockingAsciiClient(const BlockingAsciiClient&) = delete;
    BlockingAsciiClient& operator=(const BlockingAsciiClient&) = delete;

    int Descriptor() const { return fd_; }

    void RoundTrip()
    {
        static constexpr char Request[] = "@01\r";
        if (::send(fd_, Request, sizeof Request - 1, 0) != sizeof Request - 1)
            throw std::runtime_error("send");
        char buffer[256];
        for (;;)
        {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                throw std::runtime_error("recv");
            if (std::memchr(buffer, '\r', static_cast<std::size_t>(n)) != nullptr)
                return;
        }
    }

private:
    int fd_;
};

// Not an anchor: the system calls an event-driven exchange that discards pending input makes,
// with no user-space work around them: the discard's receive, the send, the receive that finds
// nothing yet, the readiness wait, the receive of the reply. Ours against it shows what our own
// code adds; it against the floor shows what the system calls alone cost.
class EventLoopPatternClient
{
public:
    EventLoopPatternClient(const std::string& address, std::uint16_t port) : floor_(address, port)
    {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, floor_.Descriptor(), &event) != 0)
            throw std::runtime_error("epoll");
    }
    ~EventLoopPatternClient() { ::close(epoll_); }

    void RoundTrip()
    {
        static constexpr char Request[] = "@01\r";
        const int fd = floor_.Descriptor();
        char buffer[256];
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
        {
        }
        if (::send(fd, Request, sizeof Request - 1, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof Request - 1)
            throw std::runtime_error("send");
        for (;;)
        {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0 && std::memchr(buffer, '\r', static_cast<std::size_t>(n)) != nullptr)
                return;
            if (n == 0 || (n < 0 && errno != EAGAIN))
                throw std::runtime_error("recv");
            if (n < 0)
            {
                epoll_event ready{};
                ::epoll_wait(epoll_, &ready, 1, 2000);
            }
        }
    }

private:
    BlockingAsciiClient floor_;
    int epoll_ = -1;
};

void BM_AsciiRoundTrip(benchmark::State& state)
{
    ModuleProcess module;
    runtime::IoRuntime runtime(static_cast<std::size_t>(state.range(0)));
    runtime.Start();
    auto connection = Connect(runtime, module, module.AsciiPort());
    io::ASCIIProtocol protocol(1);
    protocol.SetStream(connection->Stream());
    BlockingAsciiClient floor(module.Address(), module.AsciiPort());
    EventLoopPatternClient syscallPattern(module.Address(), module.AsciiPort());
    for (auto _ : state)
    {
        const Sample ours = Measure("ours", [&] { RunOnStreamStrand(*connection, AsciiRoundTrips(protocol)); });
        const Sample anchor = Measure(
            "anchor", [&]
            {
                for (int i = 0; i < RequestCount; ++i)
                    floor.RoundTrip();
            });
        Report(state, ours, anchor);
        const Sample pattern = Measure(
            "pattern", [&]
            {
                for (int i = 0; i < RequestCount; ++i)
                    syscallPattern.RoundTrip();
            });
        state.counters["pattern_cpu_us"] += 1e6 * pattern.cpuSeconds / RequestCount;
        state.counters["pattern_ratio"] += pattern.cpuSeconds / anchor.cpuSeconds;
    }
    Average(state);
    for (const char* name : {"pattern_cpu_us", "pattern_ratio"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AsciiRoundTrip)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--serve-module") == 0)
        return ServeModule(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
