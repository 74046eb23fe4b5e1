// Cost of one predefined log event with two arguments: with no sink (the common case without
// "--log-dir=") and with a sink that takes every entry and drops it (building the entry).

#include "service/logging/Logger.h"

#include <memory>
#include <string_view>

#include <benchmark/benchmark.h>

namespace
{

using namespace orvik::logging;

const LogEvent<std::string_view, int> kLogRebootingDevice{LogLevel::Information, "LogRebootingDevice",
                                                          "Rebooting device at {IP}:{Port}"};

class DiscardingSink : public ILogSink
{
public:
    bool IsEnabled(LogLevel, std::string_view) const override { return true; }
    void Write(const LogEntry& entry) override { benchmark::DoNotOptimize(entry.Message.data()); }
};

void RunEvent(benchmark::State& state, const Logger& logger)
{
    std::string_view ip = "192.168.100.200";
    int port = 8080;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(ip);
        benchmark::DoNotOptimize(port);
        kLogRebootingDevice(logger, ip, port);
    }
}

void BM_EventNoSink(benchmark::State& state)
{
    const LoggerFactory factory;
    RunEvent(state, factory.CreateLogger(Category("Discovery")));
}
BENCHMARK(BM_EventNoSink);

void BM_EventDiscardingSink(benchmark::State& state)
{
    LoggerFactory factory;
    factory.SetSink(std::make_shared<DiscardingSink>());
    RunEvent(state, factory.CreateLogger(Category("Discovery")));
}
BENCHMARK(BM_EventDiscardingSink);

// The same entry without a predefined event parses its template on every call.
void BM_DirectDiscardingSink(benchmark::State& state)
{
    LoggerFactory factory;
    factory.SetSink(std::make_shared<DiscardingSink>());
    const Logger logger = factory.CreateLogger(Category("Discovery"));
    std::string_view ip = "192.168.100.200";
    int port = 8080;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(ip);
        benchmark::DoNotOptimize(port);
        logger.Log(LogLevel::Information, "Rebooting device at {IP}:{Port}", ip, port);
    }
}
BENCHMARK(BM_DirectDiscardingSink);

} // namespace

BENCHMARK_MAIN();
