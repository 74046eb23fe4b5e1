// Cost of file logging: entries written per second to one day file from 1 and 8 threads (each
// line redacted, formatted and written with its own write call), and the redaction scan alone
// over a typical 160-character request line.

#include "service/logging/FileLoggerProvider.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

namespace
{

using namespace orvik::logging;

// A dispatcher line as the RPC file sees it: the first 100 characters of a request.
const std::string kRequestLine =
    R"([dispatch:rx] {"jsonrpc":"2.0","id":42,"method":"device.config.write","params":{"ip":"192.168.1.20","name":"pump)";

const std::string kQueryLine = "GET http://192.168.1.20/security.cgi?adminPass=s3cret&AdminUN=root&mode=2 "
                               "returned 200 after 35 ms on interface eth0 (wired)";

struct Directory
{
    Directory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-logbench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~Directory() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

Directory& BenchDirectory()
{
    static Directory directory;
    return directory;
}

FileLoggerProvider& Provider()
{
    static FileLoggerProvider provider(BenchDirectory().path.string(), "bench", 7);
    return provider;
}

void BM_WriteEntry(benchmark::State& state, const char* category)
{
    FileLoggerProvider& provider = Provider();
    LogEntry entry;
    entry.Level = LogLevel::Debug;
    entry.Category = category;
    entry.Message = kRequestLine;
    for (auto _ : state)
    {
        entry.Timestamp = std::chrono::system_clock::now();
        provider.WriteEntry(entry);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WriteRpcEntry(benchmark::State& state)
{
    BM_WriteEntry(state, "Quorvex.Orvik.Rpc");
}
BENCHMARK(BM_WriteRpcEntry)->Threads(1)->Threads(8)->UseRealTime();

void BM_Sanitize(benchmark::State& state, const std::string& line)
{
    for (auto _ : state)
    {
        std::string copy = line;
        FileLoggerProvider::SanitizeInPlace(copy);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_SanitizeRequestLine(benchmark::State& state)
{
    BM_Sanitize(state, kRequestLine + kRequestLine.substr(0, 60));
}
BENCHMARK(BM_SanitizeRequestLine);

void BM_SanitizeQueryLine(benchmark::State& state)
{
    BM_Sanitize(state, kQueryLine);
}
BENCHMARK(BM_SanitizeQueryLine);

} // namespace

BENCHMARK_MAIN();
