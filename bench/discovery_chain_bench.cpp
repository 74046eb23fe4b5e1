// 10,000 new maker devices through the whole chain in one process: an adapter's report, the
// registry, DeviceManager, the event bridge and the push server, to 10 WebSocket clients on
// 127.0.0.1 that each read every message on a thread of their own. Timed from the first report
// to the last message read by the last client (plain blocking readers). The anchor, in the same run: per device what the
// chain cannot do without, one device JSON write and one listing of the host's interfaces.
// Reports both times, the time the reporting thread itself took (reports_ms), chain_to_anchor
// (goal: at most 1.5), and the reporting thread's CPU time against the anchor's
// (reports_cpu_to_anchor_cpu), which a machine busy with other work does not skew.

#include "access/network/DefaultNetworkProvider.h"
#include "bridge/StreamingBridge.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "records/models/QuorvexDeviceJson.h"
#include "service/logging/Logger.h"
#include "service/runtime/IoRuntime.h"
#include "service/websocket/WebSocketServer.h"

#include <atomic>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <benchmark/benchmark.h>

namespace
{

using namespace orvik;

constexpr int ClientCount = 10;
constexpr int DeviceCount = 10'000;

// Reports whatever it is handed, as the SSDP adapter does for a device answering its search.
class BenchAdapter final : public discovery::IDiscoveryAdapter
{
public:
    std::string_view ProtocolName() const override { return "SSDP"; }
    boost::asio::awaitable<void> StartAsync(runtime::CancellationToken) override { co_return; }
    boost::asio::awaitable<void> StopAsync() override { co_return; }

    void Report(std::shared_ptr<records::QuorvexDevice> device)
    {
        if (DeviceDiscovered().HandlerCount() == 0)
            return;
        const discovery::DiscoveryEventArgs report{std::move(device), "SSDP", DateTimeOffset::UtcNow()};
        DeviceDiscovered().Raise(this, report);
    }
};

// Counts the server's registered clients.
class ConnectionCounter final : public logging::ILogSink
{
public:
    bool IsEnabled(logging::LogLevel, std::string_view) const override { return true; }
    void Write(const logging::LogEntry& entry) override
    {
        if (entry.EventName == "LogClientConnected")
            connected.fetch_add(1);
    }
    std::atomic<int> connected{0};
};

std::string Mac(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:%02X:%02X:%02X", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
    return text;
}

// A description-sized record: what discovery has of a device when it announces it.
std::shared_ptr<records::QuorvexDevice> Device(int n)
{
    auto device = std::make_shared<records::QuorvexDevice>();
    device->Update(
        [n](records::QuorvexDeviceSnapshot& values)
        {
            values.MacAddress = Mac(n);
            values.IPAddress = boost::asio::ip::make_address_v4(0x7F010000u + static_cast<unsigned>(n));
            values.ModelNumber = "KR-726";
            values.Model = "KR-726 - 4 Relay + 8 Digital In";
            values.Manufacturer = "Quorvex";
            values.DeviceName = "Pump station " + std::to_string(n);
            values.FirmwareVersion = "3.4.12";
            values.FirmwareType = "Tiva";
            values.DeviceState = records::DeviceState::Online;
            values.LastSeen = DateTimeOffset::UtcNow();
            values.FirstAdded = values.LastSeen;
        });
    return device;
}

// A plain blocking WebSocket client that only reads, so that the clients cost the machine as
// little as a real application's would and the time measured is the service's.
class Listener
{
public:
    explicit Listener(std::uint16_t port) : ws_(context_)
    {
        ws_.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    }

    // How many of `count` messages arrived before the connection ended.
    long ReadMessages(long count)
    {
        boost::beast::flat_buffer buffer;
        for (long i = 0; i < count; ++i)
        {
            boost::system::error_code error;
            ws_.read(buffer, error);
            if (error)
                return i;
            buffer.consume(buffer.size());
        }
        return count;
    }

private:
    boost::asio::io_context context_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// CPU time of the calling thread, so that a machine busy with other work shows what the
// reporting thread itself spent.
double ThreadCpuMilliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_NewDevicesToTenClients(benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        runtime::IoRuntime io;
        io.Start();
        auto counter = std::make_shared<ConnectionCounter>();
        logging::LoggerFactory serverLoggers;
        serverLoggers.SetSink(counter);
        service::WebSocketServer server(io.Executor(), std::nullopt);
        server.SetLogger(serverLoggers.CreateLogger("Quorvex.Orvik.Rpc"));
        runtime::RunSync(io, server.StartAsync(std::nullopt));

        const logging::LoggerFactory loggers;
        auto network = std::make_shared<access::DefaultNetworkProvider>();
        auto adapter = std::make_shared<BenchAdapter>();
        auto discovery = std::make_shared<discovery::DiscoveryService>(
            std::vector<std::shared_ptr<discovery::IDiscoveryAdapter>>{adapter}, loggers, network);
        discovery::DeviceManager manager(discovery, loggers);
        bridge::StreamingBridge bridge(manager, server, loggers);
        runtime::RunSync(io, manager.StartDiscoveryAsync({}));

        std::vector<std::unique_ptr<Listener>> clients;
        for (int i = 0; i < ClientCount; ++i)
            clients.push_back(std::make_unique<Listener>(static_cast<std::uint16_t>(server.Port())));
        while (counter->connected.load() < ClientCount)
            std::this_thread::yield();
        std::atomic<long> delivered{0};
        std::vector<std::thread> readers;
        for (auto& client : clients)
            readers.emplace_back([&client, &delivered] { delivered.fetch_add(client->ReadMessages(DeviceCount)); });
        std::vector<std::shared_ptr<records::QuorvexDevice>> devices;
        std::vector<std::shared_ptr<records::QuorvexDevice>> anchorDevices;
        for (int i = 0; i < DeviceCount; ++i)
        {
            devices.push_back(Device(i));
            anchorDevices.push_back(Device(i));
        }
        state.ResumeTiming();

        const auto chainStart = std::chrono::steady_clock::now();
        const double chainCpuStart = ThreadCpuMilliseconds();
        for (const auto& device : devices)
            adapter->Report(device);
        const double reportCpu = ThreadCpuMilliseconds() - chainCpuStart;
        const double reported = Milliseconds(std::chrono::steady_clock::now() - chainStart);
        for (auto& reader : readers)
            reader.join();
        const double chain = Milliseconds(std::chrono::steady_clock::now() - chainStart);

        const auto anchorStart = std::chrono::steady_clock::now();
        const double anchorCpuStart = ThreadCpuMilliseconds();
        std::size_t written = 0;
        for (const auto& device : anchorDevices)
        {
            written += json::ToJson(*device).size();
            written += network->GetNetworkInterfaces().size();
        }
        benchmark::DoNotOptimize(written);
        const double anchorCpu = ThreadCpuMilliseconds() - anchorCpuStart;
        const double anchor = Milliseconds(std::chrono::steady_clock::now() - anchorStart);

        state.PauseTiming();
        if (delivered.load() != static_cast<long>(ClientCount) * DeviceCount)
            state.SkipWithError("not every client received every device");
        state.counters["chain_ms"] += chain;
        state.counters["reports_ms"] += reported;
        state.counters["reports_cpu_to_anchor_cpu"] += reportCpu / anchorCpu;
        state.counters["anchor_ms"] += anchor;
        state.counters["chain_to_anchor"] += chain / anchor;
        bridge.Dispose();
        runtime::RunSync(io, server.StopAsync());
        state.ResumeTiming();
    }
    for (const char* name : {"chain_ms", "reports_ms", "anchor_ms", "chain_to_anchor", "reports_cpu_to_anchor_cpu"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NewDevicesToTenClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
