// SSDP discovery of 100 simulated KR modules through the service process, in a network test bed
// (tests/netbed): the service on its side, each module a host of its own on the devices' side.
//
// BM_HundredModules: time from "discover.start" to the 100th "device.discovered" push (ours_ms),
// and the page requests each module got in the first search cycle from the whole service
// (gets_per_device_cycle) and, of those, its description and line summary
// (ssdp_gets_per_device_cycle): the SSDP handling reads each once, and the baseline read that the
// module's push starts reads both again, so a KR shows 4. The anchor, in the same run: gssdp-discover
// on the service's side ("-i obs0 -t ssdp:all -n 5"), timed from its start to the 100th distinct
// USN it prints (gssdp_ms). ours_to_gssdp: goal at most 2.
//
// The floor, also in the same run: the two page reads of every module (its description, then its
// line summary), all modules at once through one libcurl multi handle from the service's side of
// the bed (floor_ms): what those reads alone cost the simulated modules and
// the two cores, without any search, parsing or push. floor_to_gssdp says how much of the goal
// the reads alone take.
//
// service_cpu_ms and simulator_cpu_ms: the CPU time the service, and this process (the simulated
// modules and the client), spent from "discover.start" to the 100th push. The benchmark shares
// its cores with both, so these say where the time went whatever else ran beside it.
//
// Each run also prints, on stderr, every module's requests in arrival order with a mark where its
// push reached the client, and when the modules' own reads had ended against when the 1st, 50th
// and 100th pushes arrived. Each service run has a cache folder of its own (XDG_CACHE_HOME), so
// every run captures its modules' baselines as a first meeting does.
//
// BM_TenSilentModules: the same 100 modules, 10 of which never answer HTTP; counts the other 90
// pushed within the first listening window (goal: all 90).
//
// The service comes from ORVIK_SERVICE_BINARY, by default this build's qx-orvik-tandle-bench (a
// name of its own: a starting service ends every process named qx-orvik-tandle).

#include "ChildProgram.h"
#include "CurlReplay.h"
#include "netbed/NetBed.h"
#include "sim/DeviceSimulator.h"
#include "sim/FaultTable.h"
#include "sim/SsdpResponder.h"
#include "../tests/support/WebSocketTestClient.h"

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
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

constexpr int DeviceCount = 100;
constexpr int SilentCount = 10;
const std::string KrType = "urn:schemas-upnp-org:device:QuorvexKR:1";
// The service's listening window: what is pushed before it ends was found in the first cycle.
constexpr auto FirstWindow = 10s;

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qx-orvik-tandle-bench").string();
}

using bench::Program;

std::string Address(int n)
{
    return "192.0.2." + std::to_string(10 + n);
}

std::string Mac(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:51:C0:00:02:%02X", 10 + n);
    return text;
}

std::string Uuid(const std::string& mac)
{
    std::string digits;
    for (const char c : mac)
        if (c != ':')
            digits.push_back(c);
    return "uuid:2f402f80-da50-11e1-9b23-" + digits;
}

// A MAC in one spelling: upper case, no separators.
std::string MacKey(std::string_view mac)
{
    std::string key;
    for (const char c : mac)
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0)
            key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return key;
}

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// The bed with its modules: every module a host with its own address and MAC, its pages on port
// 80 and an SSDP responder. The calling thread is on the service's side afterwards.
struct ModuleBed
{
    explicit ModuleBed(int silent)
    {
        entered = bed.EnterService();
        simulator = std::make_unique<sim::DeviceSimulator>(4);
        for (int n = 1; n <= DeviceCount; ++n)
        {
            const test::NetBed::Host host = bed.AddHost(Address(n), Mac(n));
            sim::DeviceOptions options("kr-726", {80});
            options.Address = boost::asio::ip::make_address_v4(host.Address);
            options.MacAddress = host.Mac;
            sim::SimulatedDevice& device = *bed.InDevices([&] { return &simulator->Add(options); });
            if (n <= silent)
            {
                device.Faults().Set("/description.xml", sim::faults::NeverAnswer());
                device.Faults().Set("/lineinfo.xml", sim::faults::NeverAnswer());
            }
            devices.push_back(&device);
            sim::SsdpResponderOptions responder{options.Address.value(), host.Interface,
                                                {{KrType, Uuid(host.Mac) + "::" + KrType,
                                                  "http://" + host.Address + "/description.xml"}}};
            responders.push_back(bed.InDevices(
                [&] { return std::make_unique<sim::SsdpResponder>(simulator->Executor(), responder); }));
        }
    }

    std::size_t PageRequests() const
    {
        std::size_t count = 0;
        for (sim::SimulatedDevice* device : devices)
            count += device->Requests().Targets().size();
        return count;
    }

    // The pages that the SSDP handling itself reads: the description and the line summary.
    std::size_t DiscoveryPageRequests() const
    {
        std::size_t count = 0;
        for (sim::SimulatedDevice* device : devices)
            for (const std::string& target : device->Requests().Targets())
                if (target == "/description.xml" || target == "/lineinfo.xml")
                    ++count;
        return count;
    }

    // Each module's requests in arrival order, with "|" where its push reached the client, and how
    // many modules share each such order: which reads come before the push (the discovery's own)
    // and which after it (what the push starts).
    std::string ReadOrders(const std::map<std::string, std::chrono::steady_clock::time_point>& pushedAt) const
    {
        std::map<std::string, std::size_t> orders;
        for (std::size_t n = 0; n < devices.size(); ++n)
        {
            const auto pushed = pushedAt.find(MacKey(Mac(static_cast<int>(n) + 1)));
            std::string order;
            bool marked = pushed == pushedAt.end();
            for (const sim::HttpRequest& request : devices[n]->Requests().All())
            {
                if (!marked && request.ReceivedAt >= pushed->second)
                {
                    order += " |";
                    marked = true;
                }
                order += " " + request.Target;
            }
            if (!marked)
                order += " |";
            ++orders[order];
        }
        std::string text;
        for (const auto& [order, count] : orders)
            text += "  " + std::to_string(count) + " x" + order + "\n";
        return text;
    }

    // When, after `start`, the modules' own reads had all arrived (each module's line summary, its
    // second request) and when the 1st, 50th and 100th pushes reached the client.
    std::string Timeline(std::chrono::steady_clock::time_point start,
                         const std::map<std::string, std::chrono::steady_clock::time_point>& pushedAt) const
    {
        std::chrono::steady_clock::time_point lastRead = start;
        for (sim::SimulatedDevice* device : devices)
            if (const std::vector<sim::HttpRequest> all = device->Requests().All(); all.size() >= 2)
                lastRead = std::max(lastRead, all[1].ReceivedAt);
        std::vector<std::chrono::steady_clock::time_point> pushes;
        for (const auto& [mac, at] : pushedAt)
            pushes.push_back(at);
        std::sort(pushes.begin(), pushes.end());
        const auto at = [&](std::size_t n)
        { return n <= pushes.size() ? std::to_string(static_cast<int>(Milliseconds(pushes[n - 1] - start))) : "-"; };
        return "every module's second read by " + std::to_string(static_cast<int>(Milliseconds(lastRead - start))) +
               " ms; pushes 1st " + at(1) + ", 50th " + at(50) + ", 100th " + at(100) + " ms";
    }

    // Where each module's time goes, after `start`: its first and second requests (the discovery's
    // own reads) and its push, as the quickest, median and slowest module; and how many requests of
    // any module reached the simulator before the 100th push, split into those before and after
    // their module's push.
    std::string Phases(std::chrono::steady_clock::time_point start,
                       const std::map<std::string, std::chrono::steady_clock::time_point>& pushedAt) const
    {
        std::vector<double> first, second, pushed;
        std::chrono::steady_clock::time_point lastPush = start;
        for (const auto& [mac, at] : pushedAt)
            lastPush = std::max(lastPush, at);
        std::size_t before = 0, after = 0;
        for (std::size_t n = 0; n < devices.size(); ++n)
        {
            const std::vector<sim::HttpRequest> all = devices[n]->Requests().All();
            if (all.size() >= 1)
                first.push_back(Milliseconds(all[0].ReceivedAt - start));
            if (all.size() >= 2)
                second.push_back(Milliseconds(all[1].ReceivedAt - start));
            const auto push = pushedAt.find(MacKey(Mac(static_cast<int>(n) + 1)));
            if (push != pushedAt.end())
                pushed.push_back(Milliseconds(push->second - start));
            for (const sim::HttpRequest& request : all)
                if (request.ReceivedAt <= lastPush)
                    ++(push != pushedAt.end() && request.ReceivedAt >= push->second ? after : before);
        }
        const auto spread = [](std::vector<double> values)
        {
            if (values.empty())
                return std::string("-");
            std::sort(values.begin(), values.end());
            return std::to_string(static_cast<int>(values.front())) + "/" +
                   std::to_string(static_cast<int>(values[values.size() / 2])) + "/" +
                   std::to_string(static_cast<int>(values.back()));
        };
        return "ms min/median/max: 1st request " + spread(first) + ", 2nd request " + spread(second) + ", push " +
               spread(pushed) + "; requests by the 100th push: " + std::to_string(before) + " before their push, " +
               std::to_string(after) + " after";
    }

    // The other pages requested, by target, with their counts ("/ 100").
    std::string OtherTargets() const
    {
        std::map<std::string, std::size_t> counts;
        for (sim::SimulatedDevice* device : devices)
            for (const std::string& target : device->Requests().Targets())
                if (target != "/description.xml" && target != "/lineinfo.xml")
                    ++counts[target];
        std::string text;
        for (const auto& [target, count] : counts)
            text += (text.empty() ? "" : ", ") + target + " " + std::to_string(count);
        return text;
    }

    test::NetBed bed{"ssdpb"};
    std::unique_ptr<test::NetBed::Entered> entered;
    std::unique_ptr<sim::DeviceSimulator> simulator;
    std::vector<sim::SimulatedDevice*> devices;
    std::vector<std::unique_ptr<sim::SsdpResponder>> responders;
};

// A cache folder of its own for each service run: every run then finds its modules for the first
// time and captures their baselines, as a service that meets them first does.
struct FreshCache
{
    FreshCache()
    {
        ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    }
    ~FreshCache()
    {
        ::unsetenv("XDG_CACHE_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvik-ssdpb-" + std::to_string(::getpid()));
};

// The CPU time a process's threads have run so far, from the scheduler's per-thread account
// (nanoseconds, unlike the clock ticks of /proc/<pid>/stat); threads that ended are not counted.
double CpuMilliseconds(pid_t pid)
{
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    {
        std::ifstream stat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (stat >> nanoseconds)
            total += nanoseconds / 1e6;
    }
    return total;
}

// The service, its WebSocket client and "discover.start"; gives the time to the `count`th
// distinct device pushed (or none by the deadline) and the pushes seen by then.
struct Discovery
{
    Discovery() : service({ServicePath()})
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

    std::optional<std::chrono::steady_clock::duration> Until(std::size_t count, std::chrono::steady_clock::duration within)
    {
        const double serviceCpuAtStart = CpuMilliseconds(service.Pid());
        const double ownCpuAtStart = CpuMilliseconds(::getpid());
        const auto start = std::chrono::steady_clock::now();
        startedAt = start;
        service.Write(R"({"jsonrpc":"2.0","id":1,"method":"discover.start"})" "\n");
        const auto end = start + within;
        while (found.size() < count)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            const std::optional<std::string> message = client.Read(left);
            if (!message)
                return std::nullopt;
            const boost::json::value push = boost::json::parse(*message);
            if (push.at("type") == "device.discovered")
            {
                const std::string mac(push.at("payload").at("macAddress").as_string());
                if (found.insert(mac).second)
                    pushedAt.emplace(MacKey(mac), std::chrono::steady_clock::now());
            }
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        serviceCpuMs = CpuMilliseconds(service.Pid()) - serviceCpuAtStart;
        simulatorCpuMs = CpuMilliseconds(::getpid()) - ownCpuAtStart;
        return elapsed;
    }

    Program service;
    test::WebSocketTestClient client;
    std::set<std::string> found;
    std::map<std::string, std::chrono::steady_clock::time_point> pushedAt;
    std::chrono::steady_clock::time_point startedAt;
    // CPU time spent until the last push: by the service, and by this process (the simulated
    // modules, their responders and the WebSocket client).
    double serviceCpuMs = 0;
    double simulatorCpuMs = 0;
};

// gssdp-discover on the service's side: the time to the `count`th distinct USN it prints.
std::optional<std::chrono::steady_clock::duration> GssdpUntil(std::size_t count)
{
    const auto start = std::chrono::steady_clock::now();
    Program gssdp({"gssdp-discover", "-i", "obs0", "-t", "ssdp:all", "-n", "5"});
    std::set<std::string> usns;
    while (usns.size() < count)
    {
        const std::optional<std::string> line = gssdp.ReadLine(10s);
        if (!line)
            return std::nullopt;
        if (const auto at = line->find("USN:"); at != std::string::npos)
        {
            std::string usn = line->substr(at + 4);
            usn.erase(0, usn.find_first_not_of(' '));
            usns.insert(usn);
        }
    }
    return std::chrono::steady_clock::now() - start;
}

// The floor: every module's two reads, all modules at once, through one libcurl multi handle.
std::chrono::steady_clock::duration FloorReads()
{
    std::vector<std::vector<std::string>> lists;
    for (int n = 1; n <= DeviceCount; ++n)
        lists.push_back({"http://" + Address(n) + "/description.xml", "http://" + Address(n) + "/lineinfo.xml"});
    const auto start = std::chrono::steady_clock::now();
    bench::Replay(lists, DeviceCount);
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

void BM_HundredModules(benchmark::State& state)
{
    if (!Supported(state))
        return;
    try
    {
        for (auto _ : state)
        {
            state.PauseTiming();
            ModuleBed modules(0);
            const FreshCache cache;
            Discovery discovery;
            state.ResumeTiming();

            const auto ours = discovery.Until(DeviceCount, 60s);
            if (!ours)
            {
                state.SkipWithError("not every module was pushed");
                break;
            }
            state.PauseTiming();
            // The first cycle's requests: counted before its window ends.
            const auto cycleStart = std::chrono::steady_clock::now() - *ours;
            std::this_thread::sleep_until(cycleStart + FirstWindow - 500ms);
            const double gets = static_cast<double>(modules.PageRequests()) / DeviceCount;
            const double ssdpGets = static_cast<double>(modules.DiscoveryPageRequests()) / DeviceCount;
            if (const std::string others = modules.OtherTargets(); !others.empty())
                std::fprintf(stderr, "other pages requested in the first cycle: %s\n", others.c_str());
            std::fprintf(stderr, "%s\n", modules.Timeline(discovery.startedAt, discovery.pushedAt).c_str());
            std::fprintf(stderr, "%s\n", modules.Phases(discovery.startedAt, discovery.pushedAt).c_str());
            std::fprintf(stderr, "requests per module in the first cycle (| = its push):\n%s",
                         modules.ReadOrders(discovery.pushedAt).c_str());
            state.ResumeTiming();

            const auto anchor = GssdpUntil(DeviceCount);
            if (!anchor)
            {
                state.SkipWithError("gssdp-discover did not list every module");
                break;
            }
            const auto floor = FloorReads();
            std::fprintf(stderr,
                         "ours %.0f ms, gssdp-discover %.0f ms, the reads alone %.0f ms; CPU until the 100th push: "
                         "service %.0f ms, simulator and client %.0f ms\n",
                         Milliseconds(*ours), Milliseconds(*anchor), Milliseconds(floor), discovery.serviceCpuMs,
                         discovery.simulatorCpuMs);
            state.counters["service_cpu_ms"] += discovery.serviceCpuMs;
            state.counters["simulator_cpu_ms"] += discovery.simulatorCpuMs;
            state.counters["floor_ms"] += Milliseconds(floor);
            state.counters["floor_to_gssdp"] += Milliseconds(floor) / Milliseconds(*anchor);
            state.counters["ours_ms"] += Milliseconds(*ours);
            state.counters["gssdp_ms"] += Milliseconds(*anchor);
            state.counters["ours_to_gssdp"] += Milliseconds(*ours) / Milliseconds(*anchor);
            state.counters["gets_per_device_cycle"] += gets;
            state.counters["ssdp_gets_per_device_cycle"] += ssdpGets;
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    for (const char* name : {"ours_ms", "gssdp_ms", "ours_to_gssdp", "floor_ms", "floor_to_gssdp", "service_cpu_ms",
                             "simulator_cpu_ms", "gets_per_device_cycle",
                             "ssdp_gets_per_device_cycle"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HundredModules)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TenSilentModules(benchmark::State& state)
{
    if (!Supported(state))
        return;
    try
    {
        for (auto _ : state)
        {
            state.PauseTiming();
            ModuleBed modules(SilentCount);
            const FreshCache cache;
            Discovery discovery;
            state.ResumeTiming();
            (void)discovery.Until(DeviceCount - SilentCount, FirstWindow);
            state.counters["answering_pushed_in_first_window"] += static_cast<double>(discovery.found.size());
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    state.counters["answering_pushed_in_first_window"] = benchmark::Counter(
        state.counters["answering_pushed_in_first_window"].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TenSilentModules)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
