// WS-Discovery of 50 simulated cameras through the service process, in a network test bed
// (tests/netbed): the service on its side, each camera a host of its own on the devices' side.
//
// BM_FiftyCameras: time from "discover.start" to the 50th distinct neighbour pushed as
// "neighborhood.discovered" (plain_ms); then the same with 10 of the cameras serving a web port
// that accepts and never answers (stalled_ms), which the service's enrichment of a neighbour
// reads before the neighbour is pushed. The two runs are each other's anchor: stalled_to_plain,
// goal at most 1.2. The 40 cameras that answer in both runs show whether receiving waits on
// enriching: answering_to_plain compares the time to their last push in the two runs.
// A stalled camera itself is pushed only after its page request has timed out (2 s), so the
// stalled run cannot end before that time-out plus the plain run: stalled_to_floor compares
// stalled_ms with that floor.
//
// The service comes from ORVIK_SERVICE_BINARY, by default this build's qx-orvik-tandle-bench (a
// name of its own: a starting service ends every process named qx-orvik-tandle).

#include "ChildProgram.h"
#include "netbed/NetBed.h"
#include "sim/DeviceSimulator.h"
#include "sim/HttpServer.h"
#include "sim/WsdResponder.h"
#include "../tests/support/WebSocketTestClient.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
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

constexpr int CameraCount = 50;
constexpr int StalledCount = 10;
// The service's time-out of a neighbour's page request.
constexpr double PageTimeoutMs = 2'000;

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
    std::snprintf(text, sizeof text, "02:57:C0:00:02:%02X", 10 + n);
    return text;
}

std::string CameraAnswer(int n)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Body><d:ProbeMatches><d:ProbeMatch>"
           "<a:EndpointReference><a:Address>urn:uuid:cam-" + std::to_string(n) +
           "</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>"
           "onvif://www.onvif.org/name/Camera%20" + std::to_string(n) +
           " onvif://www.onvif.org/manufacturer/Acme</d:Scopes><d:XAddrs>http://" + Address(n) +
           "/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// The bed with its cameras; the first `stalled` of them also accept on port 80 and never answer.
// The calling thread is on the service's side afterwards.
struct CameraBed
{
    explicit CameraBed(int stalled)
    {
        entered = bed.EnterService();
        simulator = std::make_unique<sim::DeviceSimulator>(4);
        for (int n = 1; n <= CameraCount; ++n)
        {
            const test::NetBed::Host host = bed.AddHost(Address(n), Mac(n));
            const auto address = boost::asio::ip::make_address_v4(host.Address);
            sim::WsdResponderOptions options{address, host.Interface, {CameraAnswer(n)}};
            responders.push_back(bed.InDevices(
                [&] { return std::make_unique<sim::WsdResponder>(simulator->Executor(), options); }));
            if (n > stalled)
                continue;
            servers.push_back(bed.InDevices(
                [&]
                {
                    auto server = std::make_unique<sim::HttpServer>(simulator->Executor(),
                                                                    [](const sim::HttpRequest&)
                                                                    {
                                                                        sim::HttpReply reply;
                                                                        reply.DelayBeforeHeaders = 120s;
                                                                        return reply;
                                                                    });
                    server->Listen(address, 80);
                    return server;
                }));
        }
    }

    test::NetBed bed{"wsdb"};
    std::unique_ptr<test::NetBed::Entered> entered;
    std::unique_ptr<sim::DeviceSimulator> simulator;
    std::vector<std::unique_ptr<sim::WsdResponder>> responders;
    std::vector<std::unique_ptr<sim::HttpServer>> servers;
};

// The service, its WebSocket client and "discover.start"; gives the time to the `count`th
// distinct neighbour address pushed, or none by the deadline.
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
            if (push.at("type") == "neighborhood.discovered")
            {
                const std::string address(push.at("payload").at("ipAddress").as_string());
                if (found.insert(address).second)
                    times[address] = std::chrono::steady_clock::now() - start;
            }
        }
        return std::chrono::steady_clock::now() - start;
    }

    // The time to the last push among cameras first..last.
    std::chrono::steady_clock::duration LastOf(int first, int last) const
    {
        std::chrono::steady_clock::duration latest{};
        for (int n = first; n <= last; ++n)
        {
            const auto found = times.find(Address(n));
            if (found != times.end())
                latest = std::max(latest, found->second);
        }
        return latest;
    }

    Program service;
    test::WebSocketTestClient client;
    std::set<std::string> found;
    std::map<std::string, std::chrono::steady_clock::duration> times;
};

struct Timing
{
    std::chrono::steady_clock::duration All;
    std::chrono::steady_clock::duration Answering;
};

std::optional<Timing> Run(int stalled)
{
    CameraBed cameras(stalled);
    Discovery discovery;
    const auto all = discovery.Until(CameraCount, 60s);
    if (!all)
        return std::nullopt;
    return Timing{*all, discovery.LastOf(StalledCount + 1, CameraCount)};
}

void BM_FiftyCameras(benchmark::State& state)
{
    if (const std::string reason = test::NetBed::Unsupported(); !reason.empty())
    {
        state.SkipWithError(reason.c_str());
        return;
    }
    try
    {
        for (auto _ : state)
        {
            const auto plain = Run(0);
            const auto stalled = Run(StalledCount);
            if (!plain || !stalled)
            {
                state.SkipWithError("not every camera was pushed");
                break;
            }
            state.counters["plain_ms"] += Milliseconds(plain->All);
            state.counters["stalled_ms"] += Milliseconds(stalled->All);
            state.counters["stalled_to_plain"] += Milliseconds(stalled->All) / Milliseconds(plain->All);
            state.counters["answering_to_plain"] +=
                Milliseconds(stalled->Answering) / Milliseconds(plain->Answering);
            state.counters["stalled_to_floor"] +=
                Milliseconds(stalled->All) / (PageTimeoutMs + Milliseconds(plain->All));
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError(error.what());
    }
    for (const char* name : {"plain_ms", "stalled_ms", "stalled_to_plain", "answering_to_plain", "stalled_to_floor"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FiftyCameras)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
