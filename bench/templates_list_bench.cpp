// "template.listCachedEntries" through the service process (release build, standard streams on
// pipes) over a template cache of 1,000 baseline files. The anchor, in the same run: Boost.JSON
// reading the same files one by one into an array and writing the array as text. Reports both
// times and ours_to_anchor (goal: at most 1.5).
//
// The service runs under its own name (qx-orvik-tandle-bench, a hard link made by the build): a
// starting service ends every other process named qx-orvik-tandle. ORVIK_SERVICE_BINARY
// overrides it. Its cache directory is a temporary one, through XDG_CACHE_HOME.

#include "ChildProgram.h"
#include "access/cache/TemplateRepository.h"
#include "records/templates/TemplateCacheEntry.h"
#include "service/logging/Logger.h"
#include "templates/TemplateBuilder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace
{

using namespace orvik;
namespace fs = std::filesystem;

constexpr int Entries = 1000;
constexpr int Requests = 10;

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench/qx-orvik-tandle-bench").string();
}

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// A KR module's baseline as the service captures it: identity, network and device sections.
std::shared_ptr<const records::DeviceTemplate> Baseline()
{
    records::DeviceInfo info;
    info.DeviceName = "Line 1";
    info.DeviceModel = "KR-741";
    info.FirmwareVersion = "8.18";
    info.FirmwareType = "KR741-TIVA";
    info.MacAddress = "02:00:00:00:00:01";
    templates::TemplateExportOptions options;
    options.IncludeNetwork = true;
    options.IncludeDeviceIdentity = true;
    options.IncludeSecurity = false;
    return templates::TemplateBuilder::FromDeviceInfo(info, nullptr, records::DeviceFamily::KR, &options, nullptr);
}

std::string MacOf(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (n >> 8) & 0xFF, n & 0xFF);
    return text;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_ListThousandBaselinesThroughTheService(benchmark::State& state)
{
    const fs::path home = fs::temp_directory_path() / ("orvik-list-bench-" + std::to_string(::getpid()));
    const fs::path directory = home / "qx-orvik" / "templates";
    try
    {
        const access::TemplateRepository repository(logging::LoggerFactory::Null(), directory.string());
        const std::shared_ptr<const records::DeviceTemplate> baseline = Baseline();
        for (int n = 0; n < Entries; ++n)
            repository.SaveEntry(records::TemplateCacheEntry{MacOf(n), baseline, DateTimeOffset::UtcNow()});
        ::setenv("XDG_CACHE_HOME", home.c_str(), 1);

        bench::Program service({ServicePath()});
        if (!service.ReadLine())
            throw std::runtime_error("no port notice");
        int id = 0;
        for (auto _ : state)
        {
            const auto ourStart = std::chrono::steady_clock::now();
            for (int n = 0; n < Requests; ++n)
            {
                service.Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                              R"(,"method":"template.listCachedEntries"})" "\n");
                const std::optional<std::string> answer = service.ReadLine();
                if (!answer || answer->find(MacOf(Entries - 1)) == std::string::npos)
                    throw std::runtime_error("the list failed or missed an entry");
            }
            const double ours = Milliseconds(std::chrono::steady_clock::now() - ourStart);

            const auto anchorStart = std::chrono::steady_clock::now();
            for (int n = 0; n < Requests; ++n)
            {
                boost::json::array entries;
                for (const auto& item : fs::directory_iterator(directory))
                {
                    if (item.path().extension() == ".json")
                        entries.push_back(boost::json::parse(ReadAll(item.path())));
                }
                const std::string text = boost::json::serialize(entries);
                if (entries.size() != static_cast<std::size_t>(Entries) || text.empty())
                    throw std::runtime_error("the anchor missed an entry");
            }
            const double anchor = Milliseconds(std::chrono::steady_clock::now() - anchorStart);

            state.counters["ours_ms"] += ours;
            state.counters["anchor_ms"] += anchor;
            state.counters["ours_to_anchor"] += ours / anchor;
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    for (const char* name : {"ours_ms", "anchor_ms", "ours_to_anchor"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ListThousandBaselinesThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
