// One health pass of DeviceManager over 250 simulated devices on loopback, 25 of which accept
// the connection and never answer (each check of those waits out the XML client's 5 s). The pass
// is timed from the first description request it sends to the first request of the next pass,
// which follows at once because the period is short. The anchor, in the same run: the curl
// command line fetching the same 250 description URLs with --parallel --parallel-max 32 -m 5.
// Reports both times and ours_to_curl (goal: at most 1.1; one check at a time would take about
// 125 s).

#include "BenchRuntime.h"

#include "access/comms/CgiCommandClient.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "sim/DeviceProfile.h"
#include "sim/DeviceSimulator.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace
{

using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int DeviceCount = 250;
constexpr int SilentEvery = 10;

// curl with its own exit status ignored: the silent devices make it report time-outs.
void RunParallelCurl(const std::filesystem::path& config)
{
    std::vector<std::string> arguments{"curl",           "--silent", "--parallel", "--parallel-max", "32", "-m", "5",
                                       "--config", config.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("the curl command line could not be started");
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_OneHealthPassOver250Devices(benchmark::State& state)
{
    runtime::IoRuntime runtime(4);
    runtime.Start();
    sim::DeviceSimulator simulator;
    const logging::LoggerFactory loggers = logging::LoggerFactory::Null();
    auto network = std::make_shared<access::DefaultNetworkProvider>();
    auto xml = std::make_shared<access::XmlEndpointClient>(network, loggers);
    auto discovery = std::make_shared<discovery::DiscoveryService>(
        std::vector<std::shared_ptr<discovery::IDiscoveryAdapter>>{}, loggers, network);

    std::vector<sim::SimulatedDevice*> devices;
    const auto config = std::filesystem::temp_directory_path() / ("orvik-health-bench-" + std::to_string(::getpid()));
    {
        std::ofstream file(config);
        for (int n = 0; n < DeviceCount; ++n)
        {
            auto& device = simulator.Add(sim::DeviceOptions("kr-726", {80}));
            if (n % SilentEvery == 0)
                device.Faults().Set("/description.xml", sim::faults::NeverAnswer());
            auto record = std::make_shared<records::QuorvexDevice>();
            record->SetMacAddress(sim::MacForAddress(device.Address()));
            record->SetIPAddress(device.Address());
            record->SetConfigPort(80);
            record->SetDeviceState(records::DeviceState::Online);
            discovery->AddPromotedDevice(record, "SSDP");
            devices.push_back(&device);
            file << "url = \"" << device.Url("/description.xml") << "\"\noutput = \"/dev/null\"\n";
        }
    }

    try
    {
        for (auto _ : state)
        {
            for (auto* device : devices)
                device->Requests().Clear();
            discovery::DeviceSchedules schedules;
            schedules.HealthPeriod = 10ms;
            discovery::DeviceManager manager(
                discovery,
                discovery::DeviceAccess{xml, std::make_shared<access::CgiCommandClient>(network, loggers),
                                        std::make_shared<access::ConfigPortDetector>(xml, loggers)},
                loggers, nullptr, schedules);
            bench::RunOnPool(runtime, manager.StartDiscoveryAsync({}));
            const auto deadline = Clock::now() + 120s;
            while (!std::all_of(devices.begin(), devices.end(), [](auto* d) { return d->Requests().Count() >= 2; }))
            {
                if (Clock::now() > deadline)
                    throw std::runtime_error("the second pass did not reach every device");
                std::this_thread::sleep_for(5ms);
            }
            bench::RunOnPool(runtime, manager.StopSchedulesAsync(10s));
            Clock::time_point firstPass = Clock::time_point::max();
            Clock::time_point secondPass = Clock::time_point::max();
            for (auto* device : devices)
            {
                const auto requests = device->Requests().All();
                firstPass = std::min(firstPass, requests[0].ReceivedAt);
                secondPass = std::min(secondPass, requests[1].ReceivedAt);
            }
            const double ours = bench::Milliseconds(secondPass - firstPass);

            const auto curlStart = Clock::now();
            RunParallelCurl(config);
            const double curl = bench::Milliseconds(Clock::now() - curlStart);

            state.counters["ours_ms"] += ours;
            state.counters["curl_ms"] += curl;
            state.counters["ours_to_curl"] += ours / curl;
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    std::filesystem::remove(config);
    for (const char* name : {"ours_ms", "curl_ms", "ours_to_curl"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
    runtime.Stop();
    runtime.Join();
}
BENCHMARK(BM_OneHealthPassOver250Devices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
