// SSDP discovery of 100 simulated KR modules through the service process, in a network test bed
// (tests/netbed): the service on its side, each module a host of its own on the devices' side.
//
// BM_HundredModules: time from "discover.start" to the 100th "device.discovered" push (ours_ms),
// and the page requests each module got in the first search cycle from the whole service
// (gets_per_device_cycle) and from the SSDP handling alone (ssdp_gets_per_device_cycle; a KR costs
// two: its description and its line summary). The anchor, in the same run: gssdp-discover
// on the service's side ("-i obs0 -t ssdp:all -n 5"), timed from its start to the 100th distinct
// USN it prints (gssdp_ms). ours_to_gssdp: goal at most 2.
//
// BM_TenSilentModules: the same 100 modules, 10 of which never answer HTTP; counts the other 90
// pushed within the first listening window (goal: all 90).
//
// The service comes from ORVIK_SERVICE_BINARY, by default this build's qx-orvik-tandle-bench (a
// name of its own: a starting service ends every process named qx-orvik-tandle).

#include "ChildProgram.h"
#include "netbed/NetBed.h"
#include "sim/DeviceSimulator.h"
#include "sim/FaultTable.h"
#include "sim/SsdpResponder.h"
#include "../tests/support/WebSocketTestClient.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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
        const auto start = std::chrono::steady_clock::now();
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
                found.insert(std::string(push.at("payload").at("macAddress").as_string()));
        }
        return std::chrono::steady_clock::now() - start;
    }

    Program service;
    test::WebSocketTestClient client;
    std::set<std::string> found;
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
            state.ResumeTiming();

            const auto anchor = GssdpUntil(DeviceCount);
            if (!anchor)
            {
                state.SkipWithError("gssdp-discover did not list every module");
                break;
            }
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
    for (const char* name : {"ours_ms", "gssdp_ms", "ours_to_gssdp", "gets_per_device_cycle", "ssdp_gets_per_device_cycle"})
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
