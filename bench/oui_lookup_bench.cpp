// MAC vendor lookups: one million lookups through OuiLookup (target: under 100 ns each), against
// the anchor of the same keys in a hash map of texts, the form a table filled at run time would
// take. The first lookup of the process is timed before anything else touches the table: the
// table is constant data, so it costs only the first touch of its pages (and of the code); the
// anchor for it is what filling that hash map on first use would cost.

#include "oui/OuiLookup.h"
#include "oui/OuiTable.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

namespace
{

using orvik::oui::OuiLookup;
namespace table = orvik::oui::detail;

double firstLookupNs = 0;
double secondLookupNs = 0;

std::unordered_map<std::string, std::string_view> BuildHashMapOfTexts()
{
    std::unordered_map<std::string, std::string_view> map;
    for (std::size_t row = 0; row < table::OuiPrefixes.size(); ++row)
    {
        char key[8];
        std::snprintf(key, sizeof key, "%06X", static_cast<unsigned>(table::OuiPrefixes[row]));
        const auto ref = table::OuiNameRefs[row];
        map.emplace(key, std::string_view(table::OuiNameText + (ref >> 8), ref & 0xFF));
    }
    return map;
}

// 4096 addresses in the forms callers pass: three in four with a registered prefix, colons and
// dashes, upper and lower case.
const std::vector<std::string>& Addresses()
{
    static const std::vector<std::string> addresses = [] {
        std::vector<std::string> list;
        std::mt19937 random(20220827);
        for (int i = 0; i < 4096; ++i)
        {
            std::uint32_t prefix = static_cast<std::uint32_t>(random()) & 0xFFFFFF;
            if (i % 4 != 3)
                prefix = table::OuiPrefixes[random() % table::OuiPrefixes.size()];
            char text[24];
            std::snprintf(text, sizeof text, i % 2 ? "%02X:%02X:%02X:12:34:56" : "%02x-%02x-%02x-ab-cd-ef",
                          static_cast<unsigned>(prefix >> 16), static_cast<unsigned>((prefix >> 8) & 0xFF),
                          static_cast<unsigned>(prefix & 0xFF));
            list.emplace_back(text);
        }
        return list;
    }();
    return addresses;
}

void BM_OuiLookup(benchmark::State& state)
{
    const auto& addresses = Addresses();
    std::size_t i = 0;
    std::size_t found = 0;
    for (auto _ : state)
    {
        const auto name = OuiLookup::Lookup(addresses[i++ & 4095]);
        found += name.has_value();
        benchmark::DoNotOptimize(name);
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["first_lookup_ns"] = firstLookupNs;
    state.counters["second_lookup_ns"] = secondLookupNs;
}
BENCHMARK(BM_OuiLookup)->Iterations(1'000'000);

// The anchor: the same addresses normalised to a six-character key and looked up in a hash map
// of texts.
void BM_HashMapOfTextsAnchor(benchmark::State& state)
{
    const auto started = std::chrono::steady_clock::now();
    const auto map = BuildHashMapOfTexts();
    const double buildNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    const auto& addresses = Addresses();
    std::size_t i = 0;
    std::size_t found = 0;
    for (auto _ : state)
    {
        const std::string_view mac = addresses[i++ & 4095];
        std::string key;
        for (const char c : mac)
        {
            if (c == '-' || c == ':')
                continue;
            key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            if (key.size() == 6)
                break;
        }
        const auto entry = map.find(key);
        found += entry != map.end();
        benchmark::DoNotOptimize(entry);
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["build_ns"] = buildNs;
}
BENCHMARK(BM_HashMapOfTextsAnchor)->Iterations(1'000'000);

} // namespace

int main(int argc, char** argv)
{
    // The first lookup pays for the first touch of the code and of the table's pages; the second,
    // of another prefix far from the first, for the table's pages alone.
    auto started = std::chrono::steady_clock::now();
    const auto first = OuiLookup::Lookup("00:00:0C:07:AC:01");
    firstLookupNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    started = std::chrono::steady_clock::now();
    const auto second = OuiLookup::Lookup("F4:BD:9E:00:00:01");
    secondLookupNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
    std::printf("first lookup of the process: %.0f ns (%s); second, elsewhere in the table: %.0f ns (%s)\n",
                firstLookupNs, first ? std::string(*first).c_str() : "null", secondLookupNs,
                second ? std::string(*second).c_str() : "null");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
