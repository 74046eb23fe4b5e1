// 100 "discover.add" requests pipelined through the service process (release build, standard
// streams on pipes) to 100 simulated KR devices at 127.0.1.1 to 127.0.1.100 on port 9000, with a
// WebSocket client counting the 100 "device.discovered" pushes. Timed from the first request
// written to the last answer and the last push. The anchor, in the same run: the curl command
// line fetching the same 200 pages (each device's description and line summary) in one
// process. Reports both times and ours_to_curl (goal: at most 1.5).
//
// The service comes from ORVIK_SERVICE_BINARY, by default src/qx-orvik-tandle of this build.
//
// "discover.restart" starts multicast discovery, so the whole run (devices, service, curl) is in
// a network namespace of its own with only loopback: nothing is sent on the host's network.

#include "netbed/NetBed.h"
#include "sim/DeviceSimulator.h"
#include "../tests/support/WebSocketTestClient.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ChildProgram.h"
#include "CurlAnchor.h"

namespace
{

using namespace orvik;
using namespace std::chrono_literals;

constexpr int DeviceCount = 100;

std::string ServicePath()
{
    const char* given = std::getenv("ORVIK_SERVICE_BINARY");
    if (given != nullptr && *given != '\0')
        return given;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/qx-orvik-tandle")
        .string();
}

std::string Request(int id, const std::string& method, const std::string& params = {})
{
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
    if (!params.empty())
        line += R"(,"params":)" + params;
    return line + "}\n";
}

std::string Address(int n)
{
    return "127.0.1." + std::to_string(n);
}

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

void BM_HundredAddsThroughTheService(benchmark::State& state)
{
    // Before any thread or child: they take the namespace of the thread that makes them.
    try
    {
        test::NetBed::EnterPrivateNetwork();
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
        return;
    }
    sim::DeviceSimulator simulator(4);
    // One more device than measured: the warm-up add that shows the client is registered.
    for (int n = 1; n <= DeviceCount + 1; ++n)
    {
        sim::DeviceOptions options("kr-726", {9000});
        options.Address = boost::asio::ip::make_address_v4(Address(n));
        simulator.Add(options);
    }
    const auto config = std::filesystem::temp_directory_path() / ("orvik-add-bench-" + std::to_string(::getpid()));
    {
        std::ofstream file(config);
        for (int n = 1; n <= DeviceCount; ++n)
        {
            for (const char* page : {"description.xml", "lineinfo.xml"})
                file << "url = \"http://" << Address(n) << ":9000/" << page << "\"\noutput = \"/dev/null\"\n";
        }
    }

    try
    {
        bench::Program service({ServicePath()});
        const std::optional<std::string> notice = service.ReadLine();
        const std::string prefix = R"({"jsonrpc":"2.0","method":"__port","params":{"wsPort":)";
        if (!notice || !notice->starts_with(prefix))
            throw std::runtime_error("no port notice");
        const int port = std::stoi(notice->substr(prefix.size()));
        test::WebSocketTestClient client;
        if (client.Connect(static_cast<std::uint16_t>(port)) != 101)
            throw std::runtime_error("the WebSocket client was refused");

        // The server takes a client a moment after its handshake; the spare device's push shows
        // it has, and a restart empties the registry again.
        std::this_thread::sleep_for(200ms);
        int id = 0;
        service.Write(Request(++id, "discover.add", R"({"ip":")" + Address(DeviceCount + 1) + R"("})"));
        service.ReadLine();
        if (!client.Read(30s))
            throw std::runtime_error("the warm-up add was not pushed");
        service.Write(Request(++id, "discover.restart"));
        service.ReadLine();

        for (auto _ : state)
        {
            std::string requests;
            for (int n = 1; n <= DeviceCount; ++n)
                requests += Request(++id, "discover.add", R"({"ip":")" + Address(n) + R"("})");
            std::atomic<int> pushes{0};

            const auto ourStart = std::chrono::steady_clock::now();
            std::thread reader(
                [&]
                {
                    for (int i = 0; i < DeviceCount && client.Read(30s); ++i)
                        pushes.fetch_add(1);
                });
            service.Write(requests);
            int answers = 0;
            while (answers < DeviceCount && service.ReadLine())
                ++answers;
            reader.join();
            const double ours = Milliseconds(std::chrono::steady_clock::now() - ourStart);
            if (answers != DeviceCount || pushes.load() != DeviceCount)
            {
                state.SkipWithError("not every add was answered and pushed");
                break;
            }

            const auto curlStart = std::chrono::steady_clock::now();
            bench::RunCurl(config);
            const double curl = Milliseconds(std::chrono::steady_clock::now() - curlStart);

            state.counters["ours_ms"] += ours;
            state.counters["curl_ms"] += curl;
            state.counters["ours_to_curl"] += ours / curl;

            state.PauseTiming();
            service.Write(Request(++id, "discover.restart"));
            service.ReadLine();
            state.ResumeTiming();
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    std::filesystem::remove(config);
    for (const char* name : {"ours_ms", "curl_ms", "ours_to_curl"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HundredAddsThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
