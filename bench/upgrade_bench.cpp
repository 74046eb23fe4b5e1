// The upgrade procedure in process against a simulated device on loopback and high ports: a full
// upgrade of a 1 MiB two-stage image with the fixed waits at 0, beside the bare BootpServer
// transfer of the same image to the same bootloader (anchor); and the pre-flight, beside its
// floor of three 100 ms drains, when each path's fifth datagram comes at once.

#include "access/comms/CgiCommandClient.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/Logger.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"
#include "sim/SimBootloader.h"
#include "sim/SimulatedDevice.h"
#include "upgrade/FirmwareFileParser.h"
#include "upgrade/FirmwareUpgradeService.h"
#include "upgrade/protocol/BootpServer.h"

#include "BenchRuntime.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

using namespace orvik;
using namespace std::chrono_literals;

constexpr std::uint32_t BootloaderBytes = 16 * 1024;
constexpr std::uint32_t ApplicationBytes = 1024 * 1024 - BootloaderBytes;

class NullSink final : public upgrade::IProgressSink
{
public:
    void Report(const upgrade::FirmwareUpgradeProgress&) override {}
};

upgrade::UpgradePorts Ports()
{
    const int base = 20000 + static_cast<int>(::getpid() % 2000) * 6;
    return {base, base + 1, base + 2};
}

// "SINF", a header naming KR 131 8.18, the segment table and the two segments.
std::string WriteImage()
{
    std::vector<std::uint8_t> bytes{'S', 'I', 'N', 'F', 0};
    for (const std::string_view field : {"F", "12", "V", "8.18-2", "KR", "131"})
    {
        bytes.insert(bytes.end(), field.begin(), field.end());
        bytes.push_back(0);
    }
    bytes.push_back(0);
    const auto word = [&](std::uint32_t value)
    {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    bytes.insert(bytes.end(), {'E', 'E', 'I', 'n'});
    word(0xFFFFFFFF);
    word(BootloaderBytes);
    word(0);
    word(BootloaderBytes);
    word(0);
    word(BootloaderBytes);
    bytes.push_back(0xFF);
    bytes.push_back(0xFF);
    for (std::uint32_t i = 0; i < BootloaderBytes + ApplicationBytes; ++i)
        bytes.push_back(static_cast<std::uint8_t>(0x80 | ((i * 7) & 0x7F)));
    const auto path = std::filesystem::temp_directory_path() / ("orvik-upgrade-bench-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

struct Bed
{
    Bed()
    {
        behaviour.BootpPort = static_cast<std::uint16_t>(ports.Bootp);
        behaviour.TftpPort = static_cast<std::uint16_t>(ports.Tftp);
        behaviour.ClientPort = static_cast<std::uint16_t>(ports.Client);
        behaviour.UdpTestDatagrams = 5;
        device.Model().Update([](sim::DeviceState& s) { s.Settings.Set("nocon", "0"); });
        runtime.Start();
    }
    ~Bed()
    {
        runtime.Stop();
        runtime.Join();
        std::filesystem::remove(imagePath);
    }

    std::shared_ptr<records::QuorvexDevice> Record()
    {
        records::QuorvexDeviceSnapshot values;
        values.MacAddress = device.Model().Setting("macaddr");
        values.IPAddress = device.Address();
        values.ModelNumber = "KR-131";
        values.FirmwareVersion = "8.10";
        values.WebPort = device.Port();
        return std::make_shared<records::QuorvexDevice>(std::move(values));
    }

    upgrade::FirmwareUpgradeService Service(upgrade::UpgradeTimings timings)
    {
        device.SetUpgradeBehaviour(behaviour);
        return upgrade::FirmwareUpgradeService(network, std::make_shared<access::XmlEndpointClient>(network, loggers),
                                               std::make_shared<access::CgiCommandClient>(network, loggers), loggers,
                                               std::move(timings), ports);
    }

    runtime::IoRuntime runtime{2};
    sim::DeviceSimulator simulator;
    sim::SimulatedDevice& device = simulator.Add(sim::DeviceOptions("kr-726", {0}));
    sim::UpgradeBehaviour behaviour;
    logging::LoggerFactory loggers = logging::LoggerFactory::Null();
    std::shared_ptr<access::INetworkProvider> network = std::make_shared<access::DefaultNetworkProvider>();
    upgrade::UpgradePorts ports = Ports();
    std::string imagePath = WriteImage();
    NullSink sink;
};

upgrade::UpgradeTimings ZeroWaits()
{
    upgrade::UpgradeTimings timings;
    timings.CommandPause = 0ms;
    timings.RebootPoll = 1ms;
    timings.UdpDrain = 0ms;
    return timings;
}

void BM_FullUpgradeOfTheSimulatedDevice(benchmark::State& state)
{
    Bed bed;
    for (auto _ : state)
    {
        upgrade::FirmwareUpgradeService service = bed.Service(ZeroWaits());
        bench::RunOnPool(bed.runtime, service.UpgradeAsync(bed.Record(), bed.imagePath, bed.sink, {}));
        if (!bed.device.WaitForUpgradeEnd(10s))
            throw std::runtime_error("the simulated device did not come back");
    }
}
BENCHMARK(BM_FullUpgradeOfTheSimulatedDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AnchorBareTransferToTheSameBootloader(benchmark::State& state)
{
    Bed bed;
    const auto image = upgrade::FirmwareFileParser::ParseFromFile(bed.imagePath);
    const auto mac = upgrade::FirmwareUpgradeService::ParseMacAddress(bed.device.Model().Setting("macaddr").value_or(""));
    sim::BootloaderOptions options;
    options.Mac = mac;
    options.DeviceAddress = bed.device.AddressText();
    options.BootpPort = static_cast<std::uint16_t>(bed.ports.Bootp);
    options.TftpPort = static_cast<std::uint16_t>(bed.ports.Tftp);
    options.ClientPort = static_cast<std::uint16_t>(bed.ports.Client);
    for (auto _ : state)
    {
        upgrade::protocol::BootpServer server(bed.network, bed.loggers, bed.ports.Bootp, bed.ports.Tftp, bed.ports.Client);
        auto bootloader = std::async(std::launch::async, [&] { return sim::RunBootloader(options); });
        bench::RunOnPool(bed.runtime,
                         server.RunUpgradeAsync(mac, boost::asio::ip::make_address_v4("127.0.0.1"), bed.device.Address(),
                                                boost::asio::ip::make_address_v4("255.0.0.0"), *image, bed.sink, {}));
        server.Dispose();
        if (!bootloader.get().Error.empty())
            throw std::runtime_error("the bootloader did not get the image");
    }
}
BENCHMARK(BM_AnchorBareTransferToTheSameBootloader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PreFlightWhenEveryFifthDatagramComesAtOnce(benchmark::State& state)
{
    Bed bed;
    upgrade::UpgradeTimings timings;
    for (auto _ : state)
    {
        upgrade::FirmwareUpgradeService service = bed.Service(timings);
        auto context = bench::RunOnPool(bed.runtime, service.PreFlightAsync(bed.Record(), bed.imagePath, bed.sink, {}));
        context->Dispose();
    }
    state.counters["floor_ms"] = 3 * 100.0;
}
BENCHMARK(BM_PreFlightWhenEveryFifthDatagramComesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

BENCHMARK_MAIN();
