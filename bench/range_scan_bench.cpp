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

#include "ChildProgram.h"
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

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qx-orvik-tandle-bench").string();
}

using bench::Program;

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
