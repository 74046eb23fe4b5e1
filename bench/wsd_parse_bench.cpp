// The ProbeMatches a real peer (Debian's wsdd) sent, read by TryParse: the adapter's whole work
// per answer but for the neighbour records. The anchor is libxml2's xmlReadMemory of the same
// bytes alone, in the same run: reading the matches out should cost little beyond parsing
// (goal: TryParse at most 1.5 times the anchor).
#include "discovery/wsd/WsDiscoveryResponseParser.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace
{

const std::string& Answer()
{
    static const std::string text = []
    {
        std::ifstream in(ORVIK_SOURCE_DIR "/tests/discovery/fixtures/wsdd-probe-matches.xml", std::ios::binary);
        if (!in)
            throw std::runtime_error("the captured wsdd answer is missing");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return text;
}

void BM_TryParse(benchmark::State& state)
{
    const std::string& text = Answer();
    for (auto _ : state)
        benchmark::DoNotOptimize(orvik::discovery::wsd::WsDiscoveryResponseParser::TryParse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TryParse)->Unit(benchmark::kMicrosecond);

// Anchor: libxml2 parsing the same bytes into a document and freeing it, nothing else.
void BM_Anchor_xmlReadMemory(benchmark::State& state)
{
    const std::string& text = Answer();
    xmlInitParser();
    for (auto _ : state)
    {
        xmlDoc* document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        benchmark::DoNotOptimize(document);
        xmlFreeDoc(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Anchor_xmlReadMemory)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
