// mDNS discovery of 50 announced services through the service process, in a network test bed
// (tests/netbed): a real mDNS responder (avahi-daemon, D-Bus off) on the devices' side publishes
// five services of the queried types for each of 10 hosts of the bed; the hosts' web ports are
// closed.
//
// BM_FiftyServices: time from "discover.start" until "neighborhood.devices", polled every 50 ms,
// lists all 50 services (ours_ms). The anchor, in the same run: avahi-browse -atrp on the
// service's side, with a second responder of its own on D-Bus (both started in one mount
// namespace with a tmpfs on /run), timed from its start until it has resolved all 50
// (browse_ms). ours_to_browse: goal at most 1.
//
// The service comes from ORVIK_SERVICE_BINARY, by default this build's qx-orvik-tandle-bench (a
// name of its own: a starting service ends every process named qx-orvik-tandle).

#include "netbed/NetBed.h"
#include "sim/ChildProcess.h"
#include "support/MdnsResponder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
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
namespace fs = std::filesystem;

constexpr int HostCount = 10;
constexpr int ServiceCount = 50;
const char* const Types[] = {"_http._tcp", "_ipp._tcp", "_printer._tcp", "_ssh._tcp", "_smb._tcp"};

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (fs::read_symlink("/proc/self/exe").parent_path() / "qx-orvik-tandle-bench").string();
}

// The service with its input and output on pipes; standard error dropped. Its input closed at
// the end, then ended by its id if it has not ended by itself.
class Service
{
public:
    Service()
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string path = ServicePath();
        char* argv[] = {path.data(), nullptr};
        const int failed = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (failed != 0)
        {
            pid_ = -1;
            throw std::system_error(failed, std::generic_category(), "posix_spawn " + path);
        }
    }

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    ~Service()
    {
        ::close(input_);
        int status = 0;
        for (int i = 0; i < 50 && pid_ > 0; ++i)
        {
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                pid_ = -1;
            else
                std::this_thread::sleep_for(100ms);
        }
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        ::close(output_);
    }

    // Sends one request and gives its response line.
    std::string Call(const std::string& method)
    {
        const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("the service stopped reading");
        for (;;)
        {
            const std::optional<std::string> response = ReadLine(30s);
            if (!response)
                throw std::runtime_error("no response to " + method);
            if (response->find(R"("id":1)") != std::string::npos)
                return *response;
        }
    }

private:
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout)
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
            char chunk[64 * 1024];
            const ssize_t count = ::read(output_, chunk, sizeof chunk);
            if (count <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

std::string Address(int n)
{
    return "192.0.2." + std::to_string(10 + n);
}

void Write(const fs::path& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
}

std::string ResponderConfig(const std::string& interface, bool dbus)
{
    return "[server]\nhost-name=" + std::string(dbus ? "browser" : "publisher") +
           "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface + "\nenable-dbus=" +
           (dbus ? "yes" : "no") +
           "\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n\n[wide-area]\nenable-wide-area=no\n\n"
           "[publish]\ndisable-publishing=" +
           (dbus ? "yes" : "no") +
           "\npublish-addresses=yes\npublish-hinfo=no\npublish-workstation=no\npublish-domain=no\n"
           "publish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n\n[reflector]\nenable-reflector=no\n\n[rlimits]\n";
}

// The bed, the publishing responder and the browsing side's configuration. The calling thread
// is on the service's side afterwards.
struct ServiceBed
{
    ServiceBed()
    {
        entered = bed.EnterService();
        for (int n = 1; n <= HostCount; ++n)
        {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:5A:00:00:01:%02X", n);
            const test::NetBed::Host host = bed.AddHost(Address(n), mac);
            if (n == 1)
                first = host;
        }
        std::vector<std::string> hostLines;
        std::vector<test::MdnsServiceFile> services;
        for (int n = 1; n <= HostCount; ++n)
        {
            // The first host is the responder's own: its services name the responder's host name.
            const std::string name = n == 1 ? std::string() : "host" + std::to_string(n) + ".local";
            if (n != 1)
                hostLines.push_back(Address(n) + " " + name);
            for (const char* type : Types)
                services.push_back(
                    {"Host " + std::to_string(n) + " " + type, type, 80, name, {"model=M" + std::to_string(n)}});
        }
        // Started on the first host's interface; ready once it answers.
        publisher.emplace(bed, first, hostLines, services);
        const fs::path browse = dir / "browse";
        fs::create_directories(browse / "services");
        Write(browse / "avahi-daemon.conf", ResponderConfig("obs0", true));
        Write(browse / "hosts", "");
    }

    ~ServiceBed()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    test::NetBed bed{"mdnsb"};
    std::unique_ptr<test::NetBed::Entered> entered;
    test::NetBed::Host first;
    std::optional<test::MdnsResponder> publisher;
    fs::path dir = fs::temp_directory_path() / ("orvik-mdnsb-" + std::to_string(::getpid()));
};

// Services listed by "neighborhood.devices": the sum of every neighbour's service list.
std::size_t ListedServices(Service& service)
{
    const boost::json::value answer = boost::json::parse(service.Call("neighborhood.devices"));
    std::size_t count = 0;
    for (const auto& neighbour : answer.at("result").as_array())
        count += neighbour.at("services").as_array().size();
    return count;
}

std::optional<std::chrono::steady_clock::duration> OursUntilAll(std::string& listed)
{
    Service service;
    service.Call("system.ping");
    const auto start = std::chrono::steady_clock::now();
    service.Call("discover.start");
    while (ListedServices(service) < ServiceCount)
    {
        if (std::chrono::steady_clock::now() - start > 60s)
        {
            listed = service.Call("neighborhood.devices");
            return std::nullopt;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::chrono::steady_clock::now() - start;
}

std::optional<std::chrono::steady_clock::duration> BrowseUntilAll(ServiceBed& beds)
{
    const auto start = std::chrono::steady_clock::now();
    sim::ChildProcess browse(
        {"ip", "netns", "exec", beds.bed.ServiceNamespace(), "sh", "-c",
         "mount -t tmpfs none /run && mkdir -p /run/dbus /run/avahi-daemon && mount --bind " +
             (beds.dir / "browse").string() +
             " /etc/avahi && dbus-daemon --system --fork && avahi-daemon -D --no-drop-root --no-chroot "
             "--no-rlimits && exec avahi-browse -atrp"});
    std::set<std::string> resolved;
    while (resolved.size() < static_cast<std::size_t>(ServiceCount))
    {
        if (std::chrono::steady_clock::now() - start > 60s)
            return std::nullopt;
        const std::optional<std::string> line = browse.ReadLine(10s);
        if (!line)
            return std::nullopt;
        // "=;obs0;IPv4;Host 1 _http._tcp;_http._tcp;local;host1.local;192.0.2.11;80;..."
        if (line->starts_with("=;"))
        {
            std::size_t field = 0;
            std::size_t at = 0;
            for (; field < 5 && at != std::string::npos; ++field)
                at = line->find(';', at + 1);
            resolved.insert(line->substr(0, at));
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    browse.Signal(SIGTERM);
    browse.WaitForExit(5s);
    return elapsed;
}

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

void BM_FiftyServices(benchmark::State& state)
{
    if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
    {
        state.SkipWithError(reason.c_str());
        return;
    }
    try
    {
        for (auto _ : state)
        {
            state.PauseTiming();
            ServiceBed beds;
            state.ResumeTiming();
            std::string listed;
            const auto ours = OursUntilAll(listed);
            if (!ours)
            {
                std::fprintf(stderr, "listed at the deadline: %s\n", listed.c_str());
                state.SkipWithError("the service did not list all 50 services");
                break;
            }
            state.PauseTiming();
            const auto anchor = BrowseUntilAll(beds);
            state.ResumeTiming();
            if (!anchor)
            {
                state.SkipWithError("avahi-browse did not resolve all 50 services");
                break;
            }
            state.counters["ours_ms"] += Milliseconds(*ours);
            state.counters["browse_ms"] += Milliseconds(*anchor);
            state.counters["ours_to_browse"] += Milliseconds(*ours) / Milliseconds(*anchor);
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
        return;
    }
    for (const char* name : {"ours_ms", "browse_ms", "ours_to_browse"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FiftyServices)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
