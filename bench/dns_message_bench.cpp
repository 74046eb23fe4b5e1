// The DNS reader on the worst datagram of its size against a real answer. The worst case is a
// 1.4 KB datagram whose counts are all 65,535 over a name of long labels that the end of the
// data cuts off: read as records, it must cost about what a real answer costs, not a re-read of
// the name for every count. The anchor, in the same run, is a real responder's 302-byte answer
// holding ten records. Goal: the long datagram within 10x of the anchor.
#include "discovery/mdns/DnsMessage.h"
#include "support/CapturedMdnsAnswers.h"

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace
{

using orvik::discovery::mdns::DnsMessageParser;

std::vector<std::uint8_t> LongUnterminatedName()
{
    std::vector<std::uint8_t> datagram{0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int label = 0; label < 22; ++label)
    {
        datagram.push_back(63);
        datagram.insert(datagram.end(), 63, 'a');
    }
    return datagram;
}

void BM_CapturedAnswer(benchmark::State& state)
{
    const auto bytes = std::as_bytes(std::span(orvik::test::captured::AllAnswer));
    for (auto _ : state)
        benchmark::DoNotOptimize(DnsMessageParser::TryParse(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CapturedAnswer);

void BM_LongUnterminatedName(benchmark::State& state)
{
    const std::vector<std::uint8_t> datagram = LongUnterminatedName();
    const auto bytes = std::as_bytes(std::span(datagram));
    for (auto _ : state)
        benchmark::DoNotOptimize(DnsMessageParser::TryParse(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LongUnterminatedName);

} // namespace

BENCHMARK_MAIN();
