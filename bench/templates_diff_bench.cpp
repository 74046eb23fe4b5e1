// 1,000 "template.diff" requests through the service process (release build, standard streams on
// pipes), one after the other, against one simulated KR module with 32 lines on 127.0.2.1:80.
// Each costs the device three pages: the description probe on port 80, "devinfo.xml" and
// "lineinfo.xml". The anchor, in the same run: the curl command line
// fetching the same 3,000 data pages (description, devinfo, lineinfo per request) in one process,
// reusing its connection. Reports both times and ours_to_curl (goal: at most 1.2, so the template
// work vanishes next to the device reads). ping_ms, for the share the standard streams take: 1,000
// "system.ping" one after the other through the same service in the same run.
//
// The service runs under its own name (qx-orvik-tandle-bench, a hard link made by the build): a
// starting service ends every other process named qx-orvik-tandle. ORVIK_SERVICE_BINARY
// overrides it.

#include "ChildProgram.h"
#include "sim/DeviceSimulator.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "CurlAnchor.h"

extern char** environ;

namespace
{

using namespace orvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int Requests = 1000;
constexpr int Lines = 32;
constexpr const char* DeviceAddress = "127.0.2.1";

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench/qx-orvik-tandle-bench").string();
}

using bench::Program;

std::string Request(int id, const std::string& method, const std::string& params)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
           "}\n";
}

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

void BM_ThousandDiffsThroughTheService(benchmark::State& state)
{
    sim::DeviceSimulator simulator(2);
    sim::DeviceOptions options("kr-741", {80});
    options.Address = boost::asio::ip::make_address_v4(DeviceAddress);
    auto& device = simulator.Add(options);
    device.Model().Update([](sim::DeviceState& s) {
        const sim::IoLine model = s.Lines.front();
        s.Lines.clear();
        for (int n = 0; n < Lines; ++n)
        {
            sim::IoLine line = model;
            line.Name = "Line " + std::to_string(n);
            line.SensorCode = n % 2 == 0 ? "7" : "8";
            s.Lines.push_back(line);
        }
    });

    const auto config = fs::temp_directory_path() / ("orvik-diff-bench-" + std::to_string(::getpid()));
    {
        std::ofstream file(config);
        for (int n = 0; n < Requests; ++n)
        {
            for (const char* page : {"description.xml", "devinfo.xml", "lineinfo.xml"})
                file << "url = \"http://" << DeviceAddress << "/" << page << "\"\noutput = \"/dev/null\"\n";
        }
    }

    try
    {
        Program service({ServicePath()});
        if (!service.ReadLine())
            throw std::runtime_error("no port notice");
        int id = 0;
        const std::string ip = std::string(R"({"ip":")") + DeviceAddress + "\"";
        service.Write(Request(++id, "template.export", ip + "}"));
        const std::optional<std::string> exported = service.ReadLine();
        const std::string prefix = R"({"jsonrpc":"2.0","id":1,"result":)";
        if (!exported || !exported->starts_with(prefix))
            throw std::runtime_error("the export failed");
        const std::string templateJson = exported->substr(prefix.size(), exported->size() - prefix.size() - 1);
        const std::string diffParams = ip + R"(,"template":)" + templateJson + "}";

        for (auto _ : state)
        {
            const auto ourStart = std::chrono::steady_clock::now();
            for (int n = 0; n < Requests; ++n)
            {
                service.Write(Request(++id, "template.diff", diffParams));
                const std::optional<std::string> answer = service.ReadLine();
                if (!answer || answer->find(R"("differences":[])") == std::string::npos)
                    throw std::runtime_error("a diff failed or found drift");
            }
            const double ours = Milliseconds(std::chrono::steady_clock::now() - ourStart);

            const auto pingStart = std::chrono::steady_clock::now();
            for (int n = 0; n < Requests; ++n)
            {
                service.Write(Request(++id, "system.ping", "{}"));
                const std::optional<std::string> answer = service.ReadLine();
                if (!answer || answer->find(R"("result")") == std::string::npos)
                    throw std::runtime_error("a ping failed");
            }
            const double ping = Milliseconds(std::chrono::steady_clock::now() - pingStart);

            const auto curlStart = std::chrono::steady_clock::now();
            bench::RunCurl(config);
            const double curl = Milliseconds(std::chrono::steady_clock::now() - curlStart);

            state.counters["ours_ms"] += ours;
            state.counters["curl_ms"] += curl;
            state.counters["ping_ms"] += ping;
            state.counters["ours_to_curl"] += ours / curl;
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    fs::remove(config);
    for (const char* name : {"ours_ms", "curl_ms", "ping_ms", "ours_to_curl"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ThousandDiffsThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
