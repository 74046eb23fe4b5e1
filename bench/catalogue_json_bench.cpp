// Ways to turn the catalogue's rows into the handler's result value, and the whole answer text.
#include "records/catalogue/ProductCatalogue.h"
#include "records/catalogue/ProductInfoJson.h"
#include "service/json/JsonReader.h"
#include "service/json/JsonWriter.h"

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>

namespace
{

using orvik::records::ProductCatalogue;

// Straight from the record into a value (what "catalogue.list" does).
void BM_ToValue(benchmark::State& state)
{
    const auto& rows = ProductCatalogue::All();
    for (auto _ : state)
        benchmark::DoNotOptimize(orvik::json::ToValue(rows));
}
BENCHMARK(BM_ToValue);

// The detour through text.
void BM_ToJsonThenParse(benchmark::State& state)
{
    const auto& rows = ProductCatalogue::All();
    for (auto _ : state)
        benchmark::DoNotOptimize(orvik::json::Parse(orvik::json::ToJson(rows)));
}
BENCHMARK(BM_ToJsonThenParse);

// A value built once and copied per request.
void BM_CopyOfCachedValue(benchmark::State& state)
{
    const boost::json::value cached = orvik::json::ToValue(ProductCatalogue::All());
    for (auto _ : state)
        benchmark::DoNotOptimize(boost::json::value(cached));
}
BENCHMARK(BM_CopyOfCachedValue);

// The text the dispatcher writes from the value, for scale.
void BM_SerializeValue(benchmark::State& state)
{
    const boost::json::value value = orvik::json::ToValue(ProductCatalogue::All());
    for (auto _ : state)
        benchmark::DoNotOptimize(orvik::json::Serialize(value, orvik::json::Layout::Compact));
}
BENCHMARK(BM_SerializeValue);

} // namespace

BENCHMARK_MAIN();
