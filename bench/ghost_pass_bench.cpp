// One ghost-promotion pass over 100 cached devices that all answer at the address their
// template records, with the service's pacing (1.5 s before the first probe, 50 ms between probe
// starts). The floor, on the same clock in the same run: a 1.5 s wait followed by 100 waits of
// 50 ms. Reports both times and ours_to_floor (goal: at most 1.05).

#include "BenchRuntime.h"

#include "access/cache/TemplateRepository.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "discovery/DiscoveryService.h"
#include "discovery/GhostPromoter.h"
#include "records/templates/TemplateCacheEntry.h"
#include "service/runtime/Awaitables.h"
#include "sim/DeviceProfile.h"
#include "sim/DeviceSimulator.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace
{

using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int DeviceCount = 100;

boost::asio::awaitable<void> Floor()
{
    co_await runtime::DelayAsync(1500ms, {});
    for (int n = 0; n < DeviceCount; ++n)
        co_await runtime::DelayAsync(50ms, {});
}

void BM_OneGhostPassOver100CachedDevices(benchmark::State& state)
{
    runtime::IoRuntime runtime(4);
    runtime.Start();
    sim::DeviceSimulator simulator;
    const logging::LoggerFactory loggers = logging::LoggerFactory::Null();
    const auto directory = std::filesystem::temp_directory_path() / ("orvik-ghost-bench-" + std::to_string(::getpid()));
    auto repository = std::make_shared<access::TemplateRepository>(loggers, directory.string());
    auto network = std::make_shared<access::DefaultNetworkProvider>();
    auto discovery = std::make_shared<discovery::DiscoveryService>(
        std::vector<std::shared_ptr<discovery::IDiscoveryAdapter>>{}, loggers, network);
    auto promoter = std::make_shared<discovery::GhostPromoter>(
        repository, discovery, std::make_shared<access::XmlEndpointClient>(network, loggers), loggers);
    for (int n = 0; n < DeviceCount; ++n)
    {
        auto& device = simulator.Add(sim::DeviceOptions("kr-726", {80}));
        const std::string mac = sim::MacForAddress(device.Address());
        repository->SaveEntry(records::TemplateCacheEntry{
            mac,
            std::make_shared<const records::DeviceTemplate>(records::DeviceTemplate{
                .Identity = std::make_shared<const records::DeviceIdentitySection>(
                    records::DeviceIdentitySection{.Mac = mac, .Ip = device.AddressText()})}),
            DateTimeOffset::UtcNow()});
    }

    try
    {
        for (auto _ : state)
        {
            discovery->Devices().Clear();
            const auto start = Clock::now();
            bench::RunOnPool(runtime, promoter->RunOnceAsync({}));
            const double ours = bench::Milliseconds(Clock::now() - start);
            if (discovery->Devices().Count() != DeviceCount)
                throw std::runtime_error("not every cached device was promoted");

            const auto floorStart = Clock::now();
            bench::RunOnPool(runtime, Floor());
            const double floor = bench::Milliseconds(Clock::now() - floorStart);

            state.counters["ours_ms"] += ours;
            state.counters["floor_ms"] += floor;
            state.counters["ours_to_floor"] += ours / floor;
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    std::filesystem::remove_all(directory);
    for (const char* name : {"ours_ms", "floor_ms", "ours_to_floor"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
    runtime.Stop();
    runtime.Join();
}
BENCHMARK(BM_OneGhostPassOver100CachedDevices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
