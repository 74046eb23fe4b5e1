// One baseline template written to 50 simulated KR modules (127.0.1.1 to 127.0.1.50, every page
// answered after 10 ms) by "template.apply.bulk" through the service process, at a concurrency
// of 10 and of 1, in a network namespace of its own (the addresses and port 80 are ours there).
//
// The call has two phases, told apart by the pushes on a WebSocket client: the port probes, one
// target after the other (from the request to the first "applying" push, probe_ms), and the
// applies (from there to "template.apply.complete", apply_ms).
//
// Anchors, in the same run: the requests the simulated devices recorded during the applies,
// replayed by a minimal libcurl-multi client at the same concurrency, each device's requests in
// their order and devices taken in list order (replay_ms; apply_to_replay, goal at most 1.1);
// and 50 description GETs one after the other by the same client (describe_ms;
// probe_to_describe).
//
// The service comes from ORVIK_SERVICE_BINARY, by default this build's qx-orvik-tandle-bench (a
// name of its own: a starting service ends every process named qx-orvik-tandle).

#include "ChildProgram.h"
#include "CurlReplay.h"
#include "netbed/NetBed.h"
#include "sim/DeviceSimulator.h"
#include "sim/FaultTable.h"
#include "../tests/support/WebSocketTestClient.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <curl/curl.h>

namespace
{

using namespace orvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int DeviceCount = 50;
constexpr auto AnswerDelay = 10ms;

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (fs::read_symlink("/proc/self/exe").parent_path() / "qx-orvik-tandle-bench").string();
}

std::string Address(int n)
{
    return "127.0.1." + std::to_string(n);
}

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// ---- the service --------------------------------------------------------------------------------

struct Service
{
    Service() : program({ServicePath()})
    {
        const std::optional<std::string> notice = program.ReadLine();
        const std::string prefix = R"({"jsonrpc":"2.0","method":"__port","params":{"wsPort":)";
        if (!notice || !notice->starts_with(prefix))
            throw std::runtime_error("no port notice");
        Call("system.ping", "{}");
        if (client.Connect(static_cast<std::uint16_t>(std::stoi(notice->substr(prefix.size())))) != 101)
            throw std::runtime_error("the WebSocket client was refused");
        // The server takes a client a moment after its handshake.
        std::this_thread::sleep_for(200ms);
    }

    void Send(const std::string& method, const std::string& params)
    {
        program.Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + method +
                      R"(","params":)" + params + "}\n");
    }

    // The result of the last request sent.
    boost::json::value Result()
    {
        const std::string marker = R"("id":)" + std::to_string(id) + ",";
        for (;;)
        {
            const std::optional<std::string> line = program.ReadLine(120s);
            if (!line)
                throw std::runtime_error("no response to request " + std::to_string(id));
            if (line->find(marker) == std::string::npos)
                continue;
            boost::json::value response = boost::json::parse(*line);
            if (!response.as_object().contains("result"))
                throw std::runtime_error("request failed: " + *line);
            return response.at("result");
        }
    }

    boost::json::value Call(const std::string& method, const std::string& params)
    {
        Send(method, params);
        return Result();
    }

    bench::Program program;
    test::WebSocketTestClient client;
    int id = 0;
};

struct Phases
{
    std::chrono::steady_clock::duration Probe;
    std::chrono::steady_clock::duration Apply;
};

// Sends the bulk apply and follows its pushes to the complete one.
Phases BulkApply(Service& service, const std::string& templateJson, int concurrency)
{
    std::string targets;
    for (int n = 1; n <= DeviceCount; ++n)
        targets += (n == 1 ? "\"" : ",\"") + Address(n) + "\"";
    const auto start = std::chrono::steady_clock::now();
    service.Send("template.apply.bulk", R"({"template":)" + templateJson + R"(,"concurrency":)" +
                                            std::to_string(concurrency) + R"(,"targets":[)" + targets + "]}");
    std::optional<std::chrono::steady_clock::time_point> firstApplying;
    for (;;)
    {
        const std::optional<std::string> message = service.client.Read(120'000ms);
        if (!message)
            throw std::runtime_error("the bulk apply pushed nothing within its deadline");
        const boost::json::value push = boost::json::parse(*message);
        const auto& type = push.at("type");
        if (type == "template.apply.progress" && !firstApplying)
            firstApplying = std::chrono::steady_clock::now();
        if (type == "template.apply.complete")
        {
            const auto end = std::chrono::steady_clock::now();
            if (!firstApplying)
                throw std::runtime_error("no progress push came before the complete one");
            if (push.at("payload").at("successDevices") != DeviceCount)
                throw std::runtime_error("not every device was written: " + *message);
            service.Result();
            return Phases{*firstApplying - start, end - *firstApplying};
        }
    }
}

// ---- the benchmark ------------------------------------------------------------------------------

void BM_FiftyDevicesBulkApply(benchmark::State& state)
{
    const int concurrency = static_cast<int>(state.range(0));
    try
    {
        sim::DeviceSimulator simulator(4);
        std::vector<sim::SimulatedDevice*> devices;
        for (int n = 1; n <= DeviceCount; ++n)
        {
            sim::DeviceOptions options("kr-726", {80});
            options.Address = boost::asio::ip::make_address_v4(Address(n));
            sim::SimulatedDevice& device = simulator.Add(options);
            device.Faults().Set(std::string(sim::FaultTable::AnyPath), sim::faults::DelayHeaders(AnswerDelay));
            devices.push_back(&device);
        }
        Service service;
        const std::string templateJson =
            boost::json::serialize(service.Call("template.export", R"({"ip":")" + Address(1) + "\"}"));
        std::vector<std::vector<std::string>> descriptions;
        for (int n = 1; n <= DeviceCount; ++n)
            descriptions.push_back({"http://" + Address(n) + "/description.xml"});

        std::size_t requests = 0;
        for (auto _ : state)
        {
            for (sim::SimulatedDevice* device : devices)
                device->Requests().Clear();
            const Phases ours = BulkApply(service, templateJson, concurrency);

            // Each device's first request is its port probe; the rest are the apply's.
            std::vector<std::vector<std::string>> applies;
            requests = 0;
            for (sim::SimulatedDevice* device : devices)
            {
                const std::vector<std::string> targets = device->Requests().Targets();
                if (targets.empty() || targets.front() != "/description.xml")
                    throw std::runtime_error("a device's first request was not its port probe");
                std::vector<std::string>& urls = applies.emplace_back();
                for (std::size_t i = 1; i < targets.size(); ++i)
                    urls.push_back("http://" + device->AddressText() + targets[i]);
                requests += urls.size();
            }

            const auto replayStart = std::chrono::steady_clock::now();
            bench::Replay(applies, concurrency);
            const auto replay = std::chrono::steady_clock::now() - replayStart;
            const auto describeStart = std::chrono::steady_clock::now();
            bench::Replay(descriptions, 1);
            const auto describe = std::chrono::steady_clock::now() - describeStart;

            state.counters["apply_ms"] += Milliseconds(ours.Apply);
            state.counters["replay_ms"] += Milliseconds(replay);
            state.counters["apply_to_replay"] += Milliseconds(ours.Apply) / Milliseconds(replay);
            state.counters["probe_ms"] += Milliseconds(ours.Probe);
            state.counters["describe_ms"] += Milliseconds(describe);
            state.counters["probe_to_describe"] += Milliseconds(ours.Probe) / Milliseconds(describe);
        }
        state.counters["requests_per_device"] = static_cast<double>(requests) / DeviceCount;
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
        return;
    }
    for (const char* name :
         {"apply_ms", "replay_ms", "apply_to_replay", "probe_ms", "describe_ms", "probe_to_describe"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FiftyDevicesBulkApply)
    ->ArgName("concurrency")
    ->Arg(10)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    if (const std::string reason = orvik::test::NetBed::Unsupported(); !reason.empty())
    {
        std::fprintf(stderr, "templates_bulk_bench: %s\n", reason.c_str());
        return 1;
    }
    // Before any thread: the simulated devices, the service and the anchor share this namespace.
    orvik::test::NetBed::EnterPrivateNetwork();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
