// 200 simulated KR modules discovered at once: the baseline keeper starts a pulse for each on the
// service's thread pool, and the clock runs until the 200th "baseline captured" event (its file
// stored). Each pass reads three pages (description, devinfo, lineinfo) and writes one file.
//
// The anchor, in the same run: the same 600 GETs through a minimal libcurl-multi client at the
// same parallelism (all 200 devices at once, each device's three pages in order), plus 200 files
// of the stored baselines' sizes written, flushed with fsync and renamed into place one after the
// other (anchor_ms is the sum). Reports ours_to_anchor (goal: at most 1.2).

#include "BenchRuntime.h"
#include "CurlReplay.h"
#include "access/cache/TemplateRepository.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/Event.h"
#include "sim/DeviceProfile.h"
#include "sim/DeviceSimulator.h"
#include "templates/DeviceConfigFetcher.h"
#include "templates/TemplateAutoDownloader.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

namespace
{

using namespace orvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int DeviceCount = 200;
constexpr auto Deadline = 120s;

// Counts the captures the keeper reports and wakes the waiter at the last one.
class CaptureCount
{
public:
    void Add()
    {
        {
            const std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }

    void WaitFor(int wanted)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, Deadline, [&] { return count_ >= wanted; }))
            throw std::runtime_error(std::to_string(count_) + " of " + std::to_string(wanted) +
                                     " baselines were captured within the deadline");
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// One file of `size` bytes written, flushed and renamed into place, as a cache write does.
void WriteFlushRename(const fs::path& directory, int n, std::uintmax_t size)
{
    const std::string temporary = (directory / (std::to_string(n) + ".tmp")).string();
    const std::string target = (directory / (std::to_string(n) + ".json")).string();
    const std::string content(static_cast<std::size_t>(size), 'x');
    const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0)
        throw std::system_error(errno, std::generic_category(), "open " + temporary);
    const bool written = ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                         ::fsync(file) == 0;
    ::close(file);
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0)
        throw std::runtime_error("the anchor could not write " + target);
}

void BM_TwoHundredDevicesDiscoveredAtOnce(benchmark::State& state)
{
    const fs::path root = fs::temp_directory_path() / ("orvik-storm-bench-" + std::to_string(::getpid()));
    try
    {
        runtime::IoRuntime runtime(4);
        runtime.Start();
        sim::DeviceSimulator simulator(4);
        const logging::LoggerFactory loggers = logging::LoggerFactory::Null();
        auto network = std::make_shared<access::DefaultNetworkProvider>();
        auto xml = std::make_shared<access::XmlEndpointClient>(network, loggers);
        auto fetcher = std::make_shared<templates::DefaultDeviceConfigFetcher>(
            std::make_shared<access::ConfigPortDetector>(xml, loggers), xml);

        std::vector<records::QuorvexDeviceSnapshot> records;
        std::vector<std::vector<std::string>> pages;
        for (int n = 0; n < DeviceCount; ++n)
        {
            const sim::SimulatedDevice& device = simulator.Add(sim::DeviceOptions("kr-726", {80}));
            records::QuorvexDeviceSnapshot& values = records.emplace_back();
            values.MacAddress = sim::MacForAddress(device.Address());
            values.IPAddress = boost::asio::ip::address(device.Address());
            values.Family = records::DeviceFamily::KR;
            const std::string base = "http://" + device.AddressText();
            pages.push_back({base + "/description.xml", base + "/devinfo.xml", base + "/lineinfo.xml"});
        }

        int iteration = 0;
        for (auto _ : state)
        {
            // A cache of its own each time, so that every pass is a first capture.
            const fs::path cache = root / ("cache-" + std::to_string(++iteration));
            auto repository = std::make_shared<access::TemplateRepository>(loggers, cache.string());
            auto keeper = std::make_shared<templates::TemplateAutoDownloader>(repository, fetcher, loggers);
            CaptureCount captured;
            const runtime::Subscription subscription = keeper->BaselineCaptured().Subscribe(
                [&](templates::BaselineSender, const templates::BaselineCapturedEventArgs&) { captured.Add(); });
            std::vector<std::shared_ptr<records::QuorvexDevice>> devices;
            for (const auto& values : records)
                devices.push_back(std::make_shared<records::QuorvexDevice>(values));

            const auto ourStart = Clock::now();
            for (const auto& device : devices)
                keeper->StartPulse(runtime.Executor(), device);
            captured.WaitFor(DeviceCount);
            const auto ours = Clock::now() - ourStart;
            bench::RunOnPool(runtime, keeper->DisposeAsync());

            std::vector<std::uintmax_t> sizes;
            for (const auto& entry : fs::directory_iterator(cache))
                sizes.push_back(entry.file_size());
            if (sizes.size() != static_cast<std::size_t>(DeviceCount))
                throw std::runtime_error(std::to_string(sizes.size()) + " baseline files were stored");

            const auto fetchStart = Clock::now();
            bench::Replay(pages, DeviceCount);
            const auto fetch = Clock::now() - fetchStart;
            const fs::path written = root / ("anchor-" + std::to_string(iteration));
            fs::create_directories(written);
            const auto writeStart = Clock::now();
            for (int n = 0; n < DeviceCount; ++n)
                WriteFlushRename(written, n, sizes[static_cast<std::size_t>(n)]);
            const auto write = Clock::now() - writeStart;
            fs::remove_all(cache);
            fs::remove_all(written);

            const double anchor = bench::Milliseconds(fetch) + bench::Milliseconds(write);
            state.counters["ours_ms"] += bench::Milliseconds(ours);
            state.counters["anchor_ms"] += anchor;
            state.counters["curl_ms"] += bench::Milliseconds(fetch);
            state.counters["files_ms"] += bench::Milliseconds(write);
            state.counters["ours_to_anchor"] += bench::Milliseconds(ours) / anchor;
        }
        runtime.Stop();
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    for (const char* name : {"ours_ms", "anchor_ms", "curl_ms", "files_ms", "ours_to_anchor"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TwoHundredDevicesDiscoveredAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
