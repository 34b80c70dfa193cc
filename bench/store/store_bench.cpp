// Nanoseconds per classification (site and categories of one request).
#include "bench_configs.h"
#include "bench_store.h"
#include "classify.h"

#include <benchmark/benchmark.h>

namespace {

void classify(const qvbench::BenchConfig& b, RequestInfo& info) {
    getMatchWebSite(b.host.data(), static_cast<int>(b.host.size()), &info);
    matchCategory(b.uri.data(), static_cast<int>(b.uri.size()), &info);
}

void classifyPlain(const qvbench::BenchConfig& b, RequestInfo& info) {
    getMatchWebSitePlain(b.host.data(), static_cast<int>(b.host.size()), &info, nullptr);
    matchCategoryPlain(b.uri.data(), static_cast<int>(b.uri.size()), &info);
}

template <qvbench::BenchConfig (*Make)(), void (*Classify)(const qvbench::BenchConfig&, RequestInfo&)>
void BM_Classify(benchmark::State& state) {
    static const qvbench::BenchConfig b = Make();
    installConfigInfo(b.config);
    RequestInfo info;
    for (auto _ : state) {
        reinitializeRequestInfo(&info);
        Classify(b, info);
        benchmark::DoNotOptimize(info);
    }
    state.counters["categories"] = info.categoryCount;
    state.counters["site"] = info.site;
}

BENCHMARK(BM_Classify<qvbench::typicalConfig, classify>)->Name("classify/typical");
BENCHMARK(BM_Classify<qvbench::fullConfig, classify>)->Name("classify/full");
BENCHMARK(BM_Classify<qvbench::typicalConfig, classifyPlain>)->Name("classify_plain_walk/typical");
BENCHMARK(BM_Classify<qvbench::fullConfig, classifyPlain>)->Name("classify_plain_walk/full");

// One transaction counted and published (requestInterval 1, the dearest).
template <qvbench::BenchConfig (*Make)()>
void BM_Publish(benchmark::State& state) {
    static const qvbench::BenchConfig b = Make();
    qvbench::BenchStore store(b);
    for (auto _ : state) {
        countTransaction(store.info, 2, 512, 0.001);
        writeResult();
    }
}

BENCHMARK(BM_Publish<qvbench::typicalConfig>)->Name("count_and_publish/typical");
BENCHMARK(BM_Publish<qvbench::fullConfig>)->Name("count_and_publish/full");

}  // namespace

BENCHMARK_MAIN();
