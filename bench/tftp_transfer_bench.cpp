// The transfer of an 8 MiB one-stage image, from our BootpServer and from in.tftpd (tftpd-hpa)
// as the yardstick, both on the service's side of a network test bed (in.tftpd will not start in a
// namespace with only "lo"), with the device at 127.0.0.1:
//  - clean, fetched by tftp-hpa's client (our server first answers a BOOTP request, as it does
//    for a device, so that the read request does not wait out a BOOTP window);
//  - clean, and with 1 % of the acknowledgements withheld once, by the simulated bootloader (the
//    same block numbers against both, fixed seed); both servers resend first after 500 ms;
//  - our clean transfer with a file logger at Debug (two lines per block) beside none.
// Time is the client's. Server CPU ("server_cpu_ms") is our server thread's, or in.tftpd's and its
// transfer child's (their scheduler run times). Needs tftpd-hpa, which scripts/install-deps.sh leaves out (its package starts
// a daemon): install it by hand, and stop the daemon. Run as root (the bed and the low ports).

#include "access/network/DefaultNetworkProvider.h"
#include "netbed/NetBed.h"
#include "service/logging/FileLoggerProvider.h"
#include "service/logging/Logger.h"
#include "service/runtime/IoRuntime.h"
#include "sim/SimBootloader.h"
#include "upgrade/FirmwareFile.h"
#include "upgrade/protocol/BootpPacket.h"
#include "upgrade/protocol/BootpServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

extern char** environ;

namespace {

using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t ImageBytes = 8 * 1024 * 1024;
constexpr std::int64_t Blocks = ImageBytes / 512 + 1; // a last, empty block closes the transfer
constexpr int TftpdPort = 6969;
const upgrade::protocol::MacBytes DeviceMac{0x5C, 0x0A, 0x5E, 0x12, 0x34, 0x56};

class NullSink final : public upgrade::IProgressSink
{
public:
    void Report(const upgrade::FirmwareUpgradeProgress&) override {}
};

double Milliseconds(const timeval& user, const timeval& system)
{
    return (user.tv_sec + system.tv_sec) * 1000.0 + (user.tv_usec + system.tv_usec) / 1000.0;
}

// Everything the runs share: the bed (entered by the main thread, before any other thread is
// made), the image and its file in in.tftpd's directory.
struct Setting
{
    std::unique_ptr<test::NetBed> bed;
    std::unique_ptr<test::NetBed::Entered> entered;
    std::filesystem::path directory;
    upgrade::FirmwareFile image;
    std::set<std::int64_t> withheld;
};

Setting* setting = nullptr;

pid_t Spawn(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(failed));
    return pid;
}

// Waits for the program's end within the deadline (ended by its id after it); its exit code and
// the CPU time of it and its reaped children.
int Wait(pid_t pid, Clock::duration deadline, double* cpuMs = nullptr)
{
    const auto end = Clock::now() + deadline;
    int status = 0;
    rusage usage{};
    for (;;)
    {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (Clock::now() >= end)
        {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            throw std::runtime_error("a program did not end within its deadline");
        }
        std::this_thread::sleep_for(2ms);
    }
    if (cpuMs != nullptr)
        *cpuMs = Milliseconds(usage.ru_utime, usage.ru_stime);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PortTaken(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return taken;
}

std::vector<pid_t> Children(pid_t pid)
{
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;)
        children.push_back(child);
    return children;
}

// The CPU time the process has run so far, in ms (0 once it is gone).
double RunTimeMs(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
    std::uint64_t nanoseconds = 0;
    stat >> nanoseconds;
    return static_cast<double>(nanoseconds) / 1e6;
}

// in.tftpd in the foreground, first resend at 500 ms, for one transfer. It serves the transfer
// from a child it does not account for, so a sampler reads that child's run time every
// millisecond while it lives (missing at most its last millisecond).
class Tftpd
{
public:
    Tftpd()
    {
        pid_ = Spawn({"in.tftpd", "-L", "-u", "root", "-s", setting->directory.string(), "-a",
                      "127.0.0.1:" + std::to_string(TftpdPort), "-T", "500000"});
        const auto end = Clock::now() + 5s;
        while (!PortTaken(TftpdPort))
        {
            if (Clock::now() >= end)
            {
                Stop();
                throw std::runtime_error("in.tftpd did not start listening (is tftpd-hpa installed?)");
            }
            std::this_thread::sleep_for(2ms);
        }
        sampler_ = std::thread(
            [this]
            {
                while (!stopping_.load())
                {
                    for (const pid_t child : Children(pid_))
                        childMs_[child] = std::max(childMs_[child], RunTimeMs(child));
                    std::this_thread::sleep_for(1ms);
                }
            });
    }
    ~Tftpd()
    {
        if (pid_ > 0)
            Stop();
    }

    // Ends it once its transfer child has ended; the CPU time of both.
    double Stop()
    {
        const auto end = Clock::now() + 5s;
        while (!Children(pid_).empty() && Clock::now() < end)
            std::this_thread::sleep_for(2ms);
        stopping_ = true;
        if (sampler_.joinable())
            sampler_.join();
        double cpu = RunTimeMs(pid_);
        for (const auto& [child, ms] : childMs_)
            cpu += ms;
        ::kill(pid_, SIGTERM);
        Wait(pid_, 5s);
        pid_ = -1;
        return cpu;
    }

private:
    pid_t pid_ = -1;
    std::atomic<bool> stopping_{false};
    std::map<pid_t, double> childMs_;
    std::thread sampler_;
};

// Our server on a one-thread pool, so that its CPU time is that thread's.
class OurServer
{
public:
    explicit OurServer(logging::LoggerFactory loggers = logging::LoggerFactory::Null())
        : loggers_(std::move(loggers)),
          server_(std::make_shared<access::DefaultNetworkProvider>(), loggers_, 67, 69, 68, upgrade::protocol::TransferTimings{})
    {
        runtime_.Start();
        server_.BindSockets(runtime_.Executor());
        cpuBefore_ = ThreadCpuMs();
        run_ = boost::asio::co_spawn(runtime_.Executor(),
                                     server_.RunUpgradeAsync(DeviceMac, boost::asio::ip::make_address_v4("127.0.0.1"),
                                                             boost::asio::ip::make_address_v4("127.0.0.1"), std::nullopt,
                                                             setting->image, sink_, {}),
                                     boost::asio::use_future);
    }
    ~OurServer()
    {
        server_.Dispose();
        runtime_.Stop();
        runtime_.Join();
    }

    // Waits for the run's end; the server thread's CPU time.
    double Finish()
    {
        if (run_.wait_for(300s) != std::future_status::ready)
            throw std::runtime_error("our server did not finish");
        run_.get();
        return ThreadCpuMs() - cpuBefore_;
    }

private:
    double ThreadCpuMs()
    {
        std::promise<double> cpu;
        boost::asio::post(runtime_.Executor(),
                          [&]
                          {
                              timespec now{};
                              ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
                              cpu.set_value(now.tv_sec * 1000.0 + now.tv_nsec / 1e6);
                          });
        return cpu.get_future().get();
    }

    logging::LoggerFactory loggers_;
    runtime::IoRuntime runtime_{1};
    upgrade::protocol::BootpServer server_;
    NullSink sink_;
    std::future<void> run_;
    double cpuBefore_ = 0;
};

// The BOOTP request a bootloader sends first, and its reply awaited.
void BootpExchange()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(68);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in server = local;
    server.sin_port = htons(67);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    sim::BootloaderOptions options;
    options.DeviceAddress = "127.0.0.1";
    const auto request = sim::MakeBootpRequest(options).Serialize();
    const auto end = Clock::now() + 5s;
    bool answered = false;
    while (!answered && Clock::now() < end)
    {
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        pollfd ready{fd, POLLIN, 0};
        answered = ::poll(&ready, 1, 250) == 1;
    }
    ::close(fd);
    if (!answered)
        throw std::runtime_error("no BOOTP reply");
}

void FetchWithTftpHpa(int port)
{
    const auto out = setting->directory.parent_path() / "fetched.bin";
    const pid_t client = Spawn({"tftp", "-m", "octet", "127.0.0.1", std::to_string(port), "-c", "get", "firmware.bin", out.string()});
    if (Wait(client, 60s) != 0 || std::filesystem::file_size(out) != ImageBytes)
        throw std::runtime_error("tftp-hpa did not fetch the image");
    std::filesystem::remove(out);
}

void FetchWithBootloader(bool fromTftpd, bool withholding)
{
    sim::BootloaderOptions options;
    options.DeviceAddress = "127.0.0.1";
    options.Files = {"firmware.bin"};
    options.DataTimeout = 30s;
    if (fromTftpd)
    {
        options.SendBootp = false;
        options.TftpServer = "127.0.0.1";
        options.TftpPort = TftpdPort;
    }
    if (withholding)
        options.WithholdAckOnce = setting->withheld;
    const sim::BootloaderResult result = sim::RunBootloader(options);
    if (!result.Error.empty() || result.Stages.size() != 1 || result.Stages[0] != *setting->image.RawData)
        throw std::runtime_error("the bootloader did not get the image: " + result.Error);
}

void Record(benchmark::State& state, Clock::time_point start, double cpuMs)
{
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["server_cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
}

void BM_TftpdHpaClientFromTftpd(benchmark::State& state)
{
    for (auto _ : state)
    {
        Tftpd tftpd;
        const auto start = Clock::now();
        FetchWithTftpHpa(TftpdPort);
        Record(state, start, tftpd.Stop());
    }
}

void BM_TftpdHpaClientFromOurServer(benchmark::State& state)
{
    for (auto _ : state)
    {
        OurServer server;
        BootpExchange();
        const auto start = Clock::now();
        FetchWithTftpHpa(69);
        Record(state, start, server.Finish());
    }
}

void BM_BootloaderFromTftpd(benchmark::State& state, bool withholding)
{
    for (auto _ : state)
    {
        Tftpd tftpd;
        const auto start = Clock::now();
        FetchWithBootloader(true, withholding);
        Record(state, start, tftpd.Stop());
    }
}

void BM_BootloaderFromOurServer(benchmark::State& state, bool withholding)
{
    for (auto _ : state)
    {
        OurServer server;
        const auto start = Clock::now();
        FetchWithBootloader(false, withholding);
        Record(state, start, server.Finish());
    }
}

void BM_BootloaderFromOurServerWithFileLogger(benchmark::State& state)
{
    const auto logDirectory = setting->directory.parent_path() / "logs";
    auto file = std::make_shared<logging::FileLoggerProvider>(logDirectory.string(), "bench", 7);
    logging::LoggerFactory loggers;
    loggers.SetSink(file);
    for (auto _ : state)
    {
        OurServer server(loggers);
        const auto start = Clock::now();
        FetchWithBootloader(false, false);
        const double cpu = server.Finish();
        file->Flush();
        Record(state, start, cpu);
    }
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logDirectory))
        bytes += entry.file_size();
    state.counters["log_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_TftpdHpaClientFromTftpd)->Name("clean/tftp-hpa/in.tftpd")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TftpdHpaClientFromOurServer)->Name("clean/tftp-hpa/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_BootloaderFromTftpd, clean, false)->Name("clean/bootloader/in.tftpd")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_BootloaderFromOurServer, clean, false)->Name("clean/bootloader/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BootloaderFromOurServerWithFileLogger)->Name("clean/bootloader/ours+file-logger")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_BootloaderFromTftpd, withheld, true)->Name("withheld-1pct/bootloader/in.tftpd")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_BootloaderFromOurServer, withheld, true)->Name("withheld-1pct/bootloader/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
    {
        std::fprintf(stderr, "tftp_transfer_bench: %s\n", reason.c_str());
        return 1;
    }
    Setting shared;
    shared.bed = std::make_unique<test::NetBed>("tftpb");
    shared.entered = shared.bed->EnterService();
    const auto root = std::filesystem::temp_directory_path() / ("orvik-tftp-bench-" + std::to_string(::getpid()));
    shared.directory = root / "tftpboot";
    std::filesystem::create_directories(shared.directory);
    auto bytes = std::make_shared<upgrade::FirmwareBytes>(ImageBytes);
    std::mt19937 generator(29);
    for (auto& byte : *bytes)
        byte = static_cast<std::uint8_t>(generator());
    std::ofstream(shared.directory / "firmware.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    shared.image.RawData = std::move(bytes);
    std::uniform_int_distribution<std::int64_t> block(1, Blocks);
    while (static_cast<std::int64_t>(shared.withheld.size()) < Blocks / 100)
        shared.withheld.insert(block(generator));
    setting = &shared;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    setting = nullptr;
    shared.entered.reset();
    shared.bed.reset();
    std::filesystem::remove_all(root);
    return 0;
}
