// "upgrade.check" without an address over 100 registered devices while the firmware server takes
// the request and never answers, beside one manifest fetch with its fallback to the cached copy
// (anchor) in the same run: the pass waits for the server once, not once per device, so it should
// cost little more than the anchor.
#include <boost/asio/ssl/impl/src.hpp>

#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/Logger.h"
#include "service/runtime/IoRuntime.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/FirmwareUpdateChecker.h"
#include "upgrade/rpc/UpgradeHandler.h"

#include "access/LoopbackHttpServer.h"
#include "access/TestCertificate.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace orvik;

constexpr int DeviceCount = 100;
// What every caller of the manifest fallback gives the server.
constexpr std::chrono::milliseconds FallbackTimeout{std::chrono::seconds(2)};

std::string HexPair(int value)
{
    constexpr std::string_view Digits = "0123456789ABCDEF";
    return {Digits[(value >> 4) & 0xF], Digits[value & 0xF]};
}

struct Bench
{
    Bench()
    {
        ::unsetenv("SUDO_USER");
        fs::create_directories(dir);
        certificate.WritePem(dir / "trusted.pem");
        runtime.Start();
        auto options = access::HttpClientOptions::Shared();
        options.TrustedCertificatesFile = (dir / "trusted.pem").string();
        network = std::make_shared<access::DefaultNetworkProvider>(std::make_shared<access::HttpClient>(options));
        upgrade::FirmwareRepositoryOptions repositoryOptions;
        repositoryOptions.BaseAddress = server.Url("");
        repository = std::make_shared<upgrade::FirmwareRepository>(network, loggers, (dir / "cache").string(),
                                                                   repositoryOptions);
        discovery = std::make_shared<discovery::DiscoveryService>(
            std::vector<std::shared_ptr<discovery::IDiscoveryAdapter>>{}, loggers, network);
        discovery::DeviceAccess access;
        access.UpdateChecker = std::make_shared<upgrade::FirmwareUpdateChecker>(repository, loggers);
        manager = std::make_shared<discovery::DeviceManager>(discovery, std::move(access), loggers);
        handler = std::make_unique<upgrade::UpgradeHandler>(
            manager, std::make_shared<upgrade::FirmwareUpdateChecker>(repository, loggers), repository);
        for (int i = 0; i < DeviceCount; ++i)
        {
            auto device = std::make_shared<records::QuorvexDevice>();
            device->Update([&](records::QuorvexDeviceSnapshot& values) {
                values.MacAddress = "5C:0A:5E:00:00:" + HexPair(i);
                values.IPAddress = boost::asio::ip::make_address("127.0.40." + std::to_string(i + 1));
                values.ModelNumber = "KR-726";
                values.FirmwareVersion = "3.4";
                values.McuClass = records::McuClass::Tiva;
            });
            discovery->AddPromotedDevice(device, "SSDP");
        }
    }

    ~Bench()
    {
        handler.reset();
        manager.reset();
        discovery.reset();
        repository.reset();
        network.reset();
        runtime.Stop();
        runtime.Join();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    template <class T> T Run(boost::asio::awaitable<T> operation)
    {
        return boost::asio::co_spawn(runtime.Executor(), std::move(operation), boost::asio::use_future).get();
    }

    fs::path dir = fs::temp_directory_path() / ("orvik-checkbench-" + std::to_string(::getpid()));
    test::TestCertificate certificate;
    // The server takes every request, sends half of an answer and then nothing.
    test::LoopbackHttpServer server{[](const test::HttpExchange&) {
                                        test::ScriptedReply reply = test::ScriptedReply::Ok(std::string(4096, ' '));
                                        reply.Kind = test::ReplyKind::StallBody;
                                        return reply;
                                    },
                                    certificate.ServerContext()};
    runtime::IoRuntime runtime{2};
    logging::LoggerFactory loggers = logging::LoggerFactory::Null();
    std::shared_ptr<access::INetworkProvider> network;
    std::shared_ptr<upgrade::FirmwareRepository> repository;
    std::shared_ptr<discovery::DiscoveryService> discovery;
    std::shared_ptr<discovery::DeviceManager> manager;
    std::unique_ptr<upgrade::UpgradeHandler> handler;
};

Bench& Shared()
{
    static Bench bench;
    return bench;
}

void BM_CheckOf100RegisteredDevicesWithTheServerSilent(benchmark::State& state)
{
    Bench& bench = Shared();
    for (auto _ : state)
    {
        const boost::json::value answer = bench.Run(bench.handler->HandleCheck({}, {}));
        if (!answer.is_null())
            state.SkipWithError("an update was found without a manifest");
    }
}
BENCHMARK(BM_CheckOf100RegisteredDevicesWithTheServerSilent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_AnchorOneManifestFetchWithFallback(benchmark::State& state)
{
    Bench& bench = Shared();
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.Run(bench.repository->SyncManifestWithFallbackAsync(FallbackTimeout, {})));
}
BENCHMARK(BM_AnchorOneManifestFetchWithFallback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
