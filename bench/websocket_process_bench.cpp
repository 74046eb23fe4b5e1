// Broadcast fan-out out of process, next to a Node.js yardstick in the same run: the service's
// WebSocket server in a process of its own (websocket_broadcast_host) and a plain broadcast
// server on Node.js's `ws` package (websocket_broadcast_node.js) each send 3,000 small messages
// (about 120 bytes) to the same 100 clients of this process, which count whole frames as they
// arrive. Each iteration runs both servers, in turn order alternating, on fresh connections.
//
// Reported per server: deliveries per second (from the command to the last frame at the last
// client) and the server process's CPU time (user + system, all its threads, from
// /proc/<pid>/stat) per delivery; and the two ratios ours/Node: `rate_vs_node` (higher is
// better, the goal is at least 1) and `cpu_vs_node` (lower is better, the goal is at most 1).
// The argument is how many broadcasts the host keeps in flight: 1 is how the service broadcasts
// (each message after the previous one has left); 64 shows what the server does when messages
// come faster than one at a time. Node sends each message in an event-loop turn of its own.
//
// Needs `node` on the PATH (or ORVIK_NODE_BINARY) and the `ws` package where Node finds it:
// Debian's node-ws (scripts/install-deps.sh installs it) is found through /usr/share/nodejs,
// which the bench adds to NODE_PATH. ORVIK_WS_HOST_BINARY names another host program.
//
// Measured on the 8-core development machine while other builds kept it busy (load 15 to 23), so
// single runs scatter; Release build, 3 iterations a run, seven runs (the first with 10,000
// messages), ratios ours/Node:
//   in_flight 1:   rate 1.21 to 1.81 (median 1.42), CPU per delivery 0.74 to 1.35 (median 1.18);
//                  the lower CPU ratios in the quieter runs, 1.18 to 1.35 at load 21 and more
//   in_flight 64:  rate 1.86 to 2.60 (median 2.00), CPU per delivery 0.60 to 0.78 (median 0.66)
// Node made 29k to 45k deliveries a second at 16 to 22 us of CPU each (5.7 to 7.9 us of it
// outside the kernel); the loopback path in the kernel is most of every delivery, on both sides.
// The server as it was before each client got its own writer (same host program, three runs):
//   in_flight 1:   rate 0.96 to 1.07, CPU per delivery 1.59 to 1.93
//   in_flight 64:  rate 0.92, CPU per delivery 1.83
// With the writer sending what the socket takes at once directly (no stall timer, no hand-off
// through the scheduler unless the socket is full), one run at load 20:
//   in_flight 1:   rate 1.87, CPU per delivery 0.73
//   in_flight 64:  rate 2.57, CPU per delivery 0.65
// and two more runs at load 10 (the benchmark pinned to 4 cores):
//   in_flight 1:   rate 1.66 and 2.41, CPU per delivery 0.67 and 0.55
//   in_flight 64:  rate 2.07 and 2.01, CPU per delivery 0.59 and 0.78
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

constexpr int ClientCount = 100;
constexpr long MessageCount = 3000;
constexpr int ReaderThreads = 4;
// Frames at least this long are the measured messages; the warm-up pings are shorter.
constexpr std::uint64_t MeasuredMinSize = 100;
constexpr auto RegistrationDeadline = std::chrono::seconds(10);
constexpr auto DeliveryDeadline = std::chrono::seconds(120);

[[noreturn]] void ThrowErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string FromEnvironment(const char* variable, const std::string& fallback)
{
    const char* given = std::getenv(variable);
    return given != nullptr && *given != '\0' ? std::string(given) : fallback;
}

std::string HostPath()
{
    const auto benchDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return FromEnvironment("ORVIK_WS_HOST_BINARY", (benchDir / "websocket_broadcast_host").string());
}

std::string NodeScriptPath()
{
    return std::string(ORVIK_BENCH_SOURCE_DIR) + "/websocket_broadcast_node.js";
}

// A server program with its standard input and output on pipes; standard error goes through.
class ServerProcess
{
public:
    ServerProcess(std::vector<std::string> args, std::vector<std::string> extraEnvironment)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            ThrowErrno("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = std::move(extraEnvironment);
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string_view inherited(*entry);
            const auto replaced = [&](const std::string& ours) {
                return inherited.substr(0, inherited.find('=') + 1) == ours.substr(0, ours.find('=') + 1);
            };
            if (std::none_of(environment.begin(), environment.end(), replaced))
                environment.emplace_back(inherited);
        }
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (failed != 0)
        {
            pid_ = -1;
            errno = failed;
            ThrowErrno("posix_spawn " + args[0]);
        }
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    ~ServerProcess()
    {
        Finish();
        if (output_ >= 0)
            ::close(output_);
    }

    // The "port P" line; the program has started listening then.
    int ReadPort()
    {
        std::string line;
        char c = 0;
        while (line.size() < 64)
        {
            const ssize_t count = ::read(output_, &c, 1);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                throw std::runtime_error("the server ended before naming its port");
            if (c == '\n')
                break;
            line += c;
        }
        if (line.rfind("port ", 0) != 0)
            throw std::runtime_error("unexpected first line from the server: " + line);
        return std::stoi(line.substr(5));
    }

    void Command(const std::string& line)
    {
        const std::string text = line + "\n";
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ThrowErrno("write to the server");
    }

    struct CpuTime
    {
        double user = 0;
        double total = 0;
    };

    // User and system time of every thread of the process so far, in seconds.
    CpuTime Cpu() const
    {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            throw std::runtime_error("cannot read the server's /proc stat");
        // After the command name: state is field 3, utime 14 and stime 15.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        for (int number = 3; number <= 15 && fields >> field; ++number)
        {
            if (number == 14)
                utime = std::stoull(field);
            if (number == 15)
                stime = std::stoull(field);
        }
        const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        return CpuTime{static_cast<double>(utime) / ticks, static_cast<double>(utime + stime) / ticks};
    }

    // Ends the input and waits for the program to exit.
    void Finish()
    {
        if (input_ >= 0)
        {
            ::close(input_);
            input_ = -1;
        }
        if (pid_ > 0)
        {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
            {
            }
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// One client's frame reader: counts whole text frames, short and measured ones apart.
struct Connection
{
    int fd = -1;
    std::uint8_t header[14]{};
    std::size_t headerLength = 0;
    std::uint64_t payloadLeft = 0;
    std::uint64_t frameSize = 0;
    std::uint8_t opcode = 0;
    bool counted = false; // already counted among the clients that got a short frame
    std::atomic<long> measured{0};
};

// The clients' side: connects, then reader threads count frames until stopped.
class Clients
{
public:
    explicit Clients(int port) : connections_(ClientCount)
    {
        for (auto& connection : connections_)
            Connect(connection, port);
        for (int t = 0; t < ReaderThreads; ++t)
            readers_.emplace_back([this, t] { Read(t); });
    }

    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    ~Clients()
    {
        stop_ = true;
        for (auto& reader : readers_)
            reader.join();
        for (auto& connection : connections_)
            ::close(connection.fd);
    }

    int WithShortFrame() const { return withShort_.load(); }

    // Waits until `predicate` holds or the deadline passes.
    template<class Predicate>
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, Predicate predicate)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, predicate);
    }

    void ExpectMeasured(long count)
    {
        target_ = count;
        complete_ = 0;
    }
    int Complete() const { return complete_.load(); }
    long MeasuredTotal() const
    {
        long total = 0;
        for (const auto& connection : connections_)
            total += connection.measured.load();
        return total;
    }
    std::chrono::steady_clock::time_point LastDelivery() const
    {
        const std::lock_guard lock(mutex_);
        return lastDelivery_;
    }

private:
    static void Connect(Connection& connection, int port)
    {
        connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection.fd < 0)
            ThrowErrno("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ThrowErrno("connect");
        timeval timeout{5, 0};
        ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (::write(connection.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            ThrowErrno("write the upgrade request");
        // The answer, byte by byte so that nothing after it is taken: no frame comes before the
        // first command anyway.
        std::string answer;
        char c = 0;
        while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0)
        {
            if (::read(connection.fd, &c, 1) != 1)
                throw std::runtime_error("no upgrade answer within 5 s");
            answer += c;
        }
        if (answer.rfind("HTTP/1.1 101", 0) != 0)
            throw std::runtime_error("upgrade refused: " + answer.substr(0, answer.find('\r')));
        ::fcntl(connection.fd, F_SETFL, ::fcntl(connection.fd, F_GETFL) | O_NONBLOCK);
    }

    void Read(int thread)
    {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = static_cast<std::size_t>(thread); i < connections_.size(); i += ReaderThreads)
        {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = &connections_[i];
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, connections_[i].fd, &event);
        }
        std::vector<std::uint8_t> buffer(256 * 1024);
        epoll_event events[32];
        while (!stop_.load(std::memory_order_relaxed))
        {
            const int ready = ::epoll_wait(epoll, events, 32, 20);
            for (int e = 0; e < ready; ++e)
            {
                auto& connection = *static_cast<Connection*>(events[e].data.ptr);
                for (;;)
                {
                    const ssize_t count = ::read(connection.fd, buffer.data(), buffer.size());
                    if (count <= 0)
                        break;
                    Parse(connection, buffer.data(), static_cast<std::size_t>(count));
                    if (static_cast<std::size_t>(count) < buffer.size())
                        break;
                }
            }
        }
        ::close(epoll);
    }

    void Parse(Connection& connection, const std::uint8_t* data, std::size_t size)
    {
        std::size_t at = 0;
        while (at < size)
        {
            if (connection.payloadLeft > 0)
            {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(connection.payloadLeft, size - at));
                at += take;
                connection.payloadLeft -= take;
                if (connection.payloadLeft == 0)
                    FrameDone(connection);
                continue;
            }
            connection.header[connection.headerLength++] = data[at++];
            if (connection.headerLength < 2)
                continue;
            const std::uint8_t length7 = connection.header[1] & 0x7F;
            const std::size_t needed = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0);
            if (connection.headerLength < needed)
                continue;
            std::uint64_t length = length7;
            if (length7 >= 126)
            {
                length = 0;
                for (std::size_t i = 2; i < needed; ++i)
                    length = (length << 8) | connection.header[i];
            }
            connection.opcode = connection.header[0] & 0x0F;
            connection.frameSize = length;
            connection.payloadLeft = length;
            connection.headerLength = 0;
            if (length == 0)
                FrameDone(connection);
        }
    }

    void FrameDone(Connection& connection)
    {
        if (connection.opcode != 1)
            return; // control frames are not messages
        if (connection.frameSize < MeasuredMinSize)
        {
            if (!std::exchange(connection.counted, true))
            {
                ++withShort_;
                Notify();
            }
            return;
        }
        const long measured = connection.measured.fetch_add(1, std::memory_order_relaxed) + 1;
        if (measured == target_.load())
        {
            const auto now = std::chrono::steady_clock::now();
            if (++complete_ == ClientCount)
            {
                const std::lock_guard lock(mutex_);
                lastDelivery_ = now;
            }
            Notify();
        }
    }

    void Notify()
    {
        {
            const std::lock_guard lock(mutex_);
        }
        changed_.notify_all();
    }

    std::vector<Connection> connections_;
    std::vector<std::thread> readers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> withShort_{0};
    std::atomic<long> target_{-1};
    std::atomic<int> complete_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point lastDelivery_{};
};

struct RunResult
{
    double deliveriesPerSecond = 0;
    double cpuNanosPerDelivery = 0;
    double userNanosPerDelivery = 0; // the part spent outside the kernel
};

// One server, fresh clients: registration, then the measured broadcast.
RunResult Measure(ServerProcess& server, const std::string& broadcastCommand)
{
    Clients clients(server.ReadPort());
    // A client counts from its first short frame: from then on it is registered and gets every
    // message. Pings until every client has had one.
    const auto registrationEnd = std::chrono::steady_clock::now() + RegistrationDeadline;
    while (clients.WithShortFrame() < ClientCount)
    {
        if (std::chrono::steady_clock::now() > registrationEnd)
            throw std::runtime_error("only " + std::to_string(clients.WithShortFrame()) + " of " +
                                     std::to_string(ClientCount) + " clients got a message within 10 s");
        server.Command("ping");
        clients.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                          [&] { return clients.WithShortFrame() == ClientCount; });
    }

    clients.ExpectMeasured(MessageCount);
    const ServerProcess::CpuTime cpuBefore = server.Cpu();
    const auto start = std::chrono::steady_clock::now();
    server.Command(broadcastCommand);
    if (!clients.WaitUntil(start + DeliveryDeadline, [&] { return clients.Complete() == ClientCount; }))
        throw std::runtime_error("only " + std::to_string(clients.MeasuredTotal()) + " of " +
                                 std::to_string(MessageCount * ClientCount) + " messages arrived within 120 s");
    const ServerProcess::CpuTime cpuAfter = server.Cpu();
    const double seconds = std::chrono::duration<double>(clients.LastDelivery() - start).count();
    const double deliveries = static_cast<double>(MessageCount) * ClientCount;
    return RunResult{deliveries / seconds, (cpuAfter.total - cpuBefore.total) * 1e9 / deliveries,
                     (cpuAfter.user - cpuBefore.user) * 1e9 / deliveries};
}

RunResult MeasureOurs(long window)
{
    ServerProcess server({HostPath()}, {});
    const RunResult result =
        Measure(server, "broadcast " + std::to_string(MessageCount) + " " + std::to_string(window));
    return result;
}

RunResult MeasureNode()
{
    std::string nodePath = "NODE_PATH=/usr/share/nodejs";
    if (const char* given = std::getenv("NODE_PATH"); given != nullptr && *given != '\0')
        nodePath += std::string(":") + given;
    ServerProcess server({FromEnvironment("ORVIK_NODE_BINARY", "node"), NodeScriptPath()}, {nodePath});
    return Measure(server, "broadcast " + std::to_string(MessageCount));
}

void BM_BroadcastOutOfProcess(benchmark::State& state)
{
    const long window = state.range(0);
    RunResult ours;
    RunResult node;
    long iteration = 0;
    for (auto _ : state)
    {
        try
        {
            // Turns alternate, so neither side always runs on a machine the other has warmed.
            if (iteration++ % 2 == 0)
            {
                node = MeasureNode();
                ours = MeasureOurs(window);
            }
            else
            {
                ours = MeasureOurs(window);
                node = MeasureNode();
            }
        }
        catch (const std::exception& e)
        {
            state.SkipWithError(e.what());
            break;
        }
        state.counters["ours_per_s"] += ours.deliveriesPerSecond;
        state.counters["node_per_s"] += node.deliveriesPerSecond;
        state.counters["ours_cpu_ns"] += ours.cpuNanosPerDelivery;
        state.counters["node_cpu_ns"] += node.cpuNanosPerDelivery;
        state.counters["ours_user_ns"] += ours.userNanosPerDelivery;
        state.counters["node_user_ns"] += node.userNanosPerDelivery;
        state.counters["rate_vs_node"] += ours.deliveriesPerSecond / node.deliveriesPerSecond;
        state.counters["cpu_vs_node"] += ours.cpuNanosPerDelivery / node.cpuNanosPerDelivery;
    }
    for (const char* name : {"ours_per_s", "node_per_s", "ours_cpu_ns", "node_cpu_ns", "ours_user_ns", "node_user_ns",
                             "rate_vs_node", "cpu_vs_node"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BroadcastOutOfProcess)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
