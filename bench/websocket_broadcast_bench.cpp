// Broadcast fan-out: 10,000 small messages to 100 clients on 127.0.0.1, each client reading on
// its own thread. Reports delivered messages per second and the process's peak RSS. A second
// case adds one client that never reads: the others must still get everything, held up by at
// most the stall bound once.

#include "service/websocket/StreamMessage.h"
#include "service/websocket/WebSocketServer.h"
#include "service/runtime/IoRuntime.h"
#include "../tests/support/WebSocketTestClient.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

namespace
{

using namespace orvik;

constexpr int ClientCount = 100;
constexpr int MessageCount = 10000;

void BroadcastFanOut(benchmark::State& state)
{
    const bool withStalledClient = state.range(0) != 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        runtime::IoRuntime io;
        io.Start();
        service::WebSocketServerOptions options;
        options.SendStallTimeout = std::chrono::milliseconds(500);
        service::WebSocketServer server(io.Executor(), std::nullopt, options);
        runtime::RunSync(io, server.StartAsync(std::nullopt));
        const auto port = static_cast<std::uint16_t>(server.Port());

        std::vector<std::unique_ptr<test::WebSocketTestClient>> clients;
        for (int i = 0; i < ClientCount; ++i)
        {
            clients.push_back(std::make_unique<test::WebSocketTestClient>());
            clients.back()->Connect(port);
        }
        test::WebSocketTestClient stalled;
        if (withStalledClient)
        {
            stalled.ShrinkReceiveBuffer();
            stalled.Connect(port);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // registration
        std::atomic<long> delivered{0};
        std::vector<std::thread> readers;
        for (auto& client : clients)
        {
            readers.emplace_back(
                [&client, &delivered]
                {
                    for (int i = 0; i < MessageCount; ++i)
                    {
                        if (!client->Read())
                            return;
                        delivered.fetch_add(1, std::memory_order_relaxed);
                    }
                });
        }
        const boost::json::value payload = boost::json::object{{"ip", "192.168.1.20"}, {"online", true}};
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < MessageCount; ++i)
            runtime::RunSync(io, server.BroadcastAsync(service::StreamMessage::Now("device.updated", payload)));
        for (auto& reader : readers)
            reader.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        state.PauseTiming();
        state.counters["delivered_per_s"] = static_cast<double>(delivered.load()) / seconds;
        state.counters["delivered"] = static_cast<double>(delivered.load());
        runtime::RunSync(io, server.StopAsync());
        io.Stop();
        io.Join();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        state.ResumeTiming();
    }
}

BENCHMARK(BroadcastFanOut)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
