// mDNS discovery of 50 announced services through the service process, in a network test bed
// (tests/netbed): a real mDNS responder (avahi-daemon, D-Bus off) on the devices' side publishes
// five services of the queried types for each of 10 hosts of the bed; the hosts' web ports are
// closed.
//
// BM_FiftyServices: time from "discover.start" until "neighborhood.devices", polled every 50 ms,
// lists all 50 services (ours_ms). The anchor, in the same run: avahi-browse -atrp on the
// service's side, with a second responder of its own on D-Bus (both started in one mount
// namespace with a tmpfs on /run), timed from its start until it has resolved all 50
// (browse_ms). ours_to_browse: goal at most 1. Should the service not list all 50 within 60 s,
// ours_ms is that deadline and `listed` says how many it had.
//
// Both are timed against a settled responder: after it answers, the bench waits until the
// service's side has heard nothing on the mDNS port for 1.5 s, so that its service probes and
// start-up announcements are over before either side queries.
//
// first_window_listed: the services listed before the service's second round of queries. The
// responder answers the ten queries with several full datagrams and puts each host's address
// record only in the first of them that names the host; the services of the later datagrams tie
// up to the address the service remembers from the earlier one, so all 50 belong to the first
// round.
//
// The service comes from ORVIK_SERVICE_BINARY, by default this build's qx-orvik-tandle-bench (a
// name of its own: a starting service ends every process named qx-orvik-tandle).

#include "ChildProgram.h"
#include "netbed/NetBed.h"
#include "sim/ChildProcess.h"
#include "support/MdnsResponder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

namespace
{

using namespace orvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int HostCount = 10;
constexpr int ServiceCount = 50;
const char* const Types[] = {"_http._tcp", "_ipp._tcp", "_printer._tcp", "_ssh._tcp", "_smb._tcp"};
// The service's listen window is 10 s: its second round of queries leaves after it.
constexpr auto FirstWindow = 9'500ms;

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (fs::read_symlink("/proc/self/exe").parent_path() / "qx-orvik-tandle-bench").string();
}

// The service over its standard streams: one request, its response line.
class Service
{
public:
    Service() : program_({ServicePath()}) {}

    std::string Call(const std::string& method)
    {
        program_.Write(R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}\n");
        for (;;)
        {
            const std::optional<std::string> response = program_.ReadLine(30s);
            if (!response)
                throw std::runtime_error("no response to " + method);
            if (response->find(R"("id":1)") != std::string::npos)
                return *response;
        }
    }

private:
    bench::Program program_;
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
        WaitUntilPublisherQuiet();
        const fs::path browse = dir / "browse";
        fs::create_directories(browse / "services");
        Write(browse / "avahi-daemon.conf", ResponderConfig("obs0", true));
        Write(browse / "hosts", "");
    }

    // The responder answers a query as soon as its host name is its own, but its services are
    // still being probed then, and it announces them over the next seconds; until both are over a
    // query gets only part of its answer at once and the rest with a later announcement. Both
    // sides are timed against a settled responder: this waits until the service's side has heard
    // nothing on the mDNS port for QuietPeriod.
    void WaitUntilPublisherQuiet() const
    {
        constexpr auto QuietPeriod = 1'500ms;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("no socket to watch the responder");
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5353);
        ip_mreqn group{};
        ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
        group.imr_ifindex = static_cast<int>(::if_nametoindex("obs0"));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
        {
            ::close(fd);
            throw std::runtime_error("cannot watch the mDNS group on obs0");
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto lastHeard = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - lastHeard < QuietPeriod)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::close(fd);
                throw std::runtime_error("the mDNS responder did not fall quiet within 20 s");
            }
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0)
            {
                char datagram[9000];
                if (::recv(fd, datagram, sizeof datagram, 0) >= 0)
                    lastHeard = std::chrono::steady_clock::now();
            }
        }
        ::close(fd);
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

double Seconds(std::chrono::system_clock::duration since)
{
    return std::chrono::duration<double>(since).count();
}

struct OursTiming
{
    // To the last service, or to the deadline when not all were listed.
    std::chrono::steady_clock::duration Elapsed{};
    bool All = false;
    // Services listed just before the second round of queries goes out.
    std::size_t FirstWindow = 0;
    std::size_t Listed = 0;
};

OursTiming OursUntilAll(std::string& listed)
{
    Service service;
    service.Call("system.ping");
    OursTiming timing;
    const auto start = std::chrono::steady_clock::now();
    // The wall clock too, to line the run up with a packet capture.
    const double startedAt = Seconds(std::chrono::system_clock::now().time_since_epoch());
    service.Call("discover.start");
    bool firstWindowTaken = false;
    for (;;)
    {
        timing.Listed = ListedServices(service);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!firstWindowTaken && (elapsed >= FirstWindow || timing.Listed >= ServiceCount))
        {
            timing.FirstWindow = timing.Listed;
            firstWindowTaken = true;
        }
        timing.Elapsed = elapsed;
        if (timing.Listed >= ServiceCount)
        {
            std::fprintf(stderr, "discover.start sent at %.6f, all listed at %.6f (wall clock)\n", startedAt,
                         Seconds(std::chrono::system_clock::now().time_since_epoch()));
            timing.All = true;
            return timing;
        }
        if (elapsed > 60s)
        {
            listed = service.Call("neighborhood.devices");
            return timing;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Why the anchor gave no time: how far it got, and what avahi-browse said on standard error.
std::string BrowseFailure(sim::ChildProcess& browse, std::size_t resolved, const char* what)
{
    std::string text = "avahi-browse did not resolve all 50 services (" + std::to_string(resolved) + " resolved, " +
                       what + ")";
    const std::string said = browse.Stderr();
    if (!said.empty())
        text += ": " + said.substr(0, 400);
    return text;
}

std::optional<std::chrono::steady_clock::duration> BrowseUntilAll(ServiceBed& beds, std::string& failure)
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
        {
            failure = BrowseFailure(browse, resolved.size(), "60 s passed");
            return std::nullopt;
        }
        const std::optional<std::string> line = browse.ReadLine(10s);
        if (!line)
        {
            failure = BrowseFailure(browse, resolved.size(), "nothing more within 10 s");
            return std::nullopt;
        }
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
            const OursTiming ours = OursUntilAll(listed);
            if (!ours.All)
                std::fprintf(stderr, "only %zu of 50 listed at the deadline (ours_ms is the deadline): %s\n",
                             ours.Listed, listed.c_str());
            state.PauseTiming();
            std::string failure;
            const auto anchor = BrowseUntilAll(beds, failure);
            state.ResumeTiming();
            if (!anchor)
            {
                state.SkipWithError(failure.c_str());
                break;
            }
            state.counters["listed"] += static_cast<double>(ours.Listed);
            state.counters["first_window_listed"] += static_cast<double>(ours.FirstWindow);
            state.counters["browse_ms"] += Milliseconds(*anchor);
            state.counters["ours_ms"] += Milliseconds(ours.Elapsed);
            state.counters["ours_to_browse"] += Milliseconds(ours.Elapsed) / Milliseconds(*anchor);
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
        return;
    }
    for (const char* name : {"ours_ms", "browse_ms", "ours_to_browse", "listed", "first_window_listed"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FiftyServices)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
