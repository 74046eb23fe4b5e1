#include "service/stdio/InputDecoder.h"
#include "service/stdio/LineSplitter.h"

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

namespace {

using orvik::service::InputDecoder;
using orvik::service::LineSplitter;

constexpr std::size_t kChunk = 64 * 1024;

// About 8 MB of request lines; every `accentEvery`-th line carries non-ASCII text.
std::string RequestLines(int accentEvery)
{
    std::string text;
    for (int i = 0; text.size() < 8 * 1024 * 1024; ++i)
    {
        text += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
                ",\"method\":\"template.apply\",\"params\":{\"mac\":\"00-20-4A-12-34-56\",\"name\":\"";
        text += accentEvery > 0 && i % accentEvery == 0 ? "Pr\xC3\xBC"
                                                          "fstand \xE2\x82\xAC"
                                                        : "Pumphouse";
        text += "\"}}\n";
    }
    return text;
}

std::string ToUtf16Le(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii)
    {
        out += c;
        out += '\0';
    }
    return out;
}

void DecodeAll(benchmark::State& state, const std::string& bytes)
{
    std::string out;
    for (auto _ : state)
    {
        InputDecoder decoder;
        for (std::size_t at = 0; at < bytes.size(); at += kChunk)
        {
            out.clear();
            decoder.Decode(std::string_view(bytes).substr(at, kChunk), out);
            benchmark::DoNotOptimize(out.data());
        }
        decoder.Finish(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeUtf8Ascii(benchmark::State& state)
{
    static const std::string bytes = RequestLines(0);
    DecodeAll(state, bytes);
}
BENCHMARK(BM_DecodeUtf8Ascii);

void BM_DecodeUtf8Mixed(benchmark::State& state)
{
    static const std::string bytes = RequestLines(2);
    DecodeAll(state, bytes);
}
BENCHMARK(BM_DecodeUtf8Mixed);

void BM_DecodeUtf16Le(benchmark::State& state)
{
    static const std::string bytes = ToUtf16Le(RequestLines(0));
    DecodeAll(state, bytes);
}
BENCHMARK(BM_DecodeUtf16Le);

void SplitAll(benchmark::State& state, const std::string& text)
{
    for (auto _ : state)
    {
        LineSplitter splitter;
        for (std::size_t at = 0; at < text.size(); at += kChunk)
        {
            splitter.Push(std::string_view(text).substr(at, kChunk));
            while (auto line = splitter.Next())
            {
                benchmark::DoNotOptimize(line->data());
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SplitRequestLines(benchmark::State& state)
{
    static const std::string text = RequestLines(0);
    SplitAll(state, text);
}
BENCHMARK(BM_SplitRequestLines);

// One line of the given size: the cost must grow linearly with it.
void BM_SplitOneLongLine(benchmark::State& state)
{
    const std::string text = std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\r\n";
    SplitAll(state, text);
}
BENCHMARK(BM_SplitOneLongLine)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20);

} // namespace

BENCHMARK_MAIN();
