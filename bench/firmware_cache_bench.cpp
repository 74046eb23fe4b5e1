// The firmware cache against a loopback https server, each beside the curl command line doing
// the same work: a manifest of 500 entries fetched, parsed and stored atomically (anchor: curl
// fetching it to a file), an 8 MiB image downloaded and verified (anchor: curl -o, then
// sha256sum; also both taken in turn, with their ratio), and the update-flag step the bridge runs
// for every discovered device (anchor: the device's "device.discovered" message text, which the
// bridge writes for the same device).
#include <boost/asio/ssl/impl/src.hpp>

#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "records/models/QuorvexDevice.h"
#include "records/models/QuorvexDeviceJson.h"
#include "service/logging/Logger.h"
#include "service/runtime/IoRuntime.h"
#include "service/websocket/StreamMessage.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/FirmwareUpdateChecker.h"

#include "access/LoopbackHttpServer.h"
#include "access/TestCertificate.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orvik;

std::string Sha256Hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        hex.push_back("0123456789abcdef"[digest[i] >> 4]);
        hex.push_back("0123456789abcdef"[digest[i] & 0x0F]);
    }
    return hex;
}

void Spawn(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("could not start " + arguments[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed");
}

struct Bench
{
    Bench()
    {
        ::unsetenv("SUDO_USER");
        fs::create_directories(dir);
        certificate.WritePem(dir / "trusted.pem");
        std::mt19937 random(7);
        image.resize(8 * 1024 * 1024);
        for (char& c : image)
            c = static_cast<char>(random());
        manifest = R"({"schemaVersion":2,"lastUpdated":"2026-11-02T08:00:00Z","devices":{)";
        for (int i = 0; i < 500; ++i)
        {
            if (i > 0)
                manifest += ',';
            manifest += "\"KR-" + std::to_string(1000 + i) + R"(":{"latestVersion":"5.)" + std::to_string(i % 90 + 10) +
                        R"(","mcuClass":"Stellaris","firmwareUrl":"https://127.0.0.1/firmware/kr/)" +
                        std::to_string(i) + R"(.bin","sha256":")" + Sha256Hex(std::to_string(i)) +
                        R"(","sizeBytes":262144,"releaseNotes":"Fixes and improvements for this model"})";
        }
        manifest += "}}";
        runtime.Start();
        auto options = access::HttpClientOptions::Shared();
        options.TrustedCertificatesFile = (dir / "trusted.pem").string();
        network = std::make_shared<access::DefaultNetworkProvider>(std::make_shared<access::HttpClient>(options));
        upgrade::FirmwareRepositoryOptions repositoryOptions;
        repositoryOptions.BaseAddress = server.Url("");
        repository = std::make_shared<upgrade::FirmwareRepository>(network, loggers, (dir / "cache").string(),
                                                                   repositoryOptions);
        entry.FirmwareUrl = server.Url("/firmware/kr/image.bin");
        entry.Sha256 = Sha256Hex(image);
    }

    ~Bench()
    {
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

    test::ScriptedReply Answer(const test::HttpExchange& exchange) const
    {
        if (exchange.Target == "/firmware/firmware.json")
            return test::ScriptedReply::Ok(manifest);
        return test::ScriptedReply::Ok(image);
    }

    fs::path dir = fs::temp_directory_path() / ("orvik-fwbench-" + std::to_string(::getpid()));
    test::TestCertificate certificate;
    std::string image;
    std::string manifest;
    test::LoopbackHttpServer server{[this](const test::HttpExchange& exchange) { return Answer(exchange); },
                                    certificate.ServerContext()};
    runtime::IoRuntime runtime{2};
    logging::LoggerFactory loggers = logging::LoggerFactory::Null();
    std::shared_ptr<access::INetworkProvider> network;
    std::shared_ptr<upgrade::FirmwareRepository> repository;
    upgrade::FirmwareManifestEntry entry;
};

Bench& Shared()
{
    static Bench bench;
    return bench;
}

void BM_SyncManifestOf500Entries(benchmark::State& state)
{
    Bench& bench = Shared();
    for (auto _ : state)
    {
        if (!bench.Run(bench.repository->SyncManifestAsync({})))
            state.SkipWithError("the sync failed");
    }
}
BENCHMARK(BM_SyncManifestOf500Entries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AnchorCurlFetchesTheManifestToAFile(benchmark::State& state)
{
    Bench& bench = Shared();
    for (auto _ : state)
    {
        Spawn({"curl", "--silent", "--show-error", "--fail", "--cacert", (bench.dir / "trusted.pem").string(), "-o",
               (bench.dir / "curl-manifest.json").string(), bench.server.Url("/firmware/firmware.json")});
    }
}
BENCHMARK(BM_AnchorCurlFetchesTheManifestToAFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Download8MiBImageWithVerification(benchmark::State& state)
{
    Bench& bench = Shared();
    for (auto _ : state)
    {
        state.PauseTiming();
        fs::remove_all(bench.dir / "cache" / "kr");
        state.ResumeTiming();
        if (!bench.Run(bench.repository->DownloadFirmwareAsync(bench.entry, {})))
            state.SkipWithError("the download failed");
    }
}
BENCHMARK(BM_Download8MiBImageWithVerification)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AnchorCurlDownloadThenSha256sum(benchmark::State& state)
{
    Bench& bench = Shared();
    const std::string file = (bench.dir / "curl-image.bin").string();
    for (auto _ : state)
    {
        Spawn({"curl", "--silent", "--show-error", "--fail", "--cacert", (bench.dir / "trusted.pem").string(), "-o",
               file, bench.server.Url("/firmware/kr/image.bin")});
        Spawn({"sha256sum", file});
    }
}
BENCHMARK(BM_AnchorCurlDownloadThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

double Milliseconds(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// The download and its anchor taken in turn within each iteration, the anchor first every other
// time, so that both see the same load: ours_ms, anchor_ms and ours_to_anchor (below 1 is faster
// than the anchor), averaged over the iterations.
void BM_Download8MiBBesideCurlThenSha256sum(benchmark::State& state)
{
    Bench& bench = Shared();
    const std::string file = (bench.dir / "curl-image.bin").string();
    const auto ours = [&bench] {
        fs::remove_all(bench.dir / "cache" / "kr");
        const auto start = std::chrono::steady_clock::now();
        if (!bench.Run(bench.repository->DownloadFirmwareAsync(bench.entry, {})))
            throw std::runtime_error("the download failed");
        return Milliseconds(std::chrono::steady_clock::now() - start);
    };
    const auto anchor = [&bench, &file] {
        const auto start = std::chrono::steady_clock::now();
        Spawn({"curl", "--silent", "--show-error", "--fail", "--cacert", (bench.dir / "trusted.pem").string(), "-o",
               file, bench.server.Url("/firmware/kr/image.bin")});
        Spawn({"sha256sum", file});
        return Milliseconds(std::chrono::steady_clock::now() - start);
    };
    bool anchorFirst = false;
    for (auto _ : state)
    {
        try
        {
            double anchorMs = anchorFirst ? anchor() : 0;
            const double oursMs = ours();
            if (!anchorFirst)
                anchorMs = anchor();
            anchorFirst = !anchorFirst;
            state.counters["ours_ms"] += oursMs;
            state.counters["anchor_ms"] += anchorMs;
            state.counters["ours_to_anchor"] += oursMs / anchorMs;
        }
        catch (const std::exception& error)
        {
            state.SkipWithError(error.what());
            break;
        }
    }
    for (const char* name : {"ours_ms", "anchor_ms", "ours_to_anchor"})
        state.counters[name] = benchmark::Counter(state.counters[name].value, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Download8MiBBesideCurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

std::shared_ptr<upgrade::FirmwareManifest> ParsedManifest()
{
    return upgrade::FirmwareRepository::ParseManifest(Shared().manifest);
}

void BM_UpdateFlagsPerDiscoveredDevice(benchmark::State& state)
{
    const auto manifest = ParsedManifest();
    records::QuorvexDevice device;
    device.SetModelNumber("KR-1250");
    device.SetFirmwareVersion("5.10");
    for (auto _ : state)
    {
        const bool known = upgrade::FirmwareUpdateChecker::HasManifestEntry(device, *manifest);
        const bool available = upgrade::FirmwareUpdateChecker::OffersUpdate(device, *manifest);
        benchmark::DoNotOptimize(known);
        benchmark::DoNotOptimize(available);
    }
}
BENCHMARK(BM_UpdateFlagsPerDiscoveredDevice)->Unit(benchmark::kMicrosecond);

void BM_AnchorDeviceDiscoveredMessageText(benchmark::State& state)
{
    records::QuorvexDevice device;
    device.SetModelNumber("KR-1250");
    device.SetFirmwareVersion("5.10");
    for (auto _ : state)
    {
        const records::QuorvexDeviceSnapshot values = device.Snapshot();
        std::string text = service::FormatStreamMessage(
            "device.discovered", [&values](json::JsonWriter& writer) { json::WriteJson(writer, values); },
            DateTimeOffset::UtcNow());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_AnchorDeviceDiscoveredMessageText)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
