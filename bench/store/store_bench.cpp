// Nanoseconds per classification (site and categories of one request), per
// publication, and per request of each corpus shape.
#include "bench_configs.h"
#include "bench_corpus.h"
#include "bench_store.h"
#include "classify.h"

#include <benchmark/benchmark.h>

namespace {

// Times classification, whole corpus passes and publication with Google Benchmark. The
// classification and corpus benchmarks share this one copy, so each installs its configuration
// before its timed loop, and two of them must not run at once. Publication works on the store that
// BenchStore attaches to the engine instead. Corpus benchmarks are registered at start-up from the
// shape list, the others by macro.
qv::ConfigCopy copy;

void classify(const qvbench::BenchConfig& b, qv::RequestInfo& info) {
    qv::getMatchWebSite(copy, b.host.data(), static_cast<int>(b.host.size()), &info);
    qv::matchCategory(copy, b.uri.data(), static_cast<int>(b.uri.size()), &info);
}

void classifyPlain(const qvbench::BenchConfig& b, qv::RequestInfo& info) {
    qv::getMatchWebSitePlain(copy, b.host.data(), static_cast<int>(b.host.size()), &info, nullptr);
    qv::matchCategoryPlain(copy, b.uri.data(), static_cast<int>(b.uri.size()), &info);
}

template <qvbench::BenchConfig (*Make)(), void (*Classify)(const qvbench::BenchConfig&, qv::RequestInfo&)>
void BM_Classify(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count; the
    // static builds the configuration once per instantiation.
    static const qvbench::BenchConfig b = Make();
    qv::installConfig(copy, b.config);
    qv::RequestInfo info;
    for (auto _ : state) {
        // One info serves all iterations, so the reset is part of the timed work.
        qv::reinitializeRequestInfo(&info);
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

// Per request of a corpus shape (the mean over its requests).
void BM_Corpus(benchmark::State& state, const qvbench::Shape* shape) {
    qv::installConfig(copy, shape->config);
    for (auto _ : state) {
        for (const auto& [host, uri] : shape->requests) {
            qv::RequestInfo info;
            info.site = -1;
            info.categoryCount = 0;
            qv::getMatchWebSite(copy, host.data(), static_cast<int>(host.size()), &info);
            // With no site the category call is skipped, so a miss costs the host lookup alone.
            if (info.site >= 0) qv::matchCategory(copy, uri.data(), static_cast<int>(uri.size()), &info);
            benchmark::DoNotOptimize(info);
        }
    }
    // One iteration is a whole pass: 1000 iterations over the 12 requests of "prefix" count as
    // 12000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(shape->requests.size()));
}

// Registered benchmarks keep pointers to these elements, so the vector must live until exit and
// never change.
const std::vector<qvbench::Shape>& shapes() {
    static const std::vector<qvbench::Shape> all = qvbench::corpus();
    return all;
}

[[maybe_unused]] const bool corpusRegistered = [] {
    for (const qvbench::Shape& s : shapes()) benchmark::RegisterBenchmark(("corpus/" + s.name).c_str(), BM_Corpus, &s);
    return true;
}();

// One transaction counted and published (requestInterval 1, the dearest).
template <qvbench::BenchConfig (*Make)()>
void BM_Publish(benchmark::State& state) {
    static const qvbench::BenchConfig b = Make();
    // Must precede the next line: its constructor sets up the result structure and classifies the
    // request into store.info, all untimed.
    qvbench::BenchStore store(b);
    ResultStruct& acc = *qv::engineState.results;
    for (auto _ : state) {
        qv::countTransaction(acc, store.info, 2, 512, 0.001);
        qv::writeResult(acc);
    }
}

BENCHMARK(BM_Publish<qvbench::typicalConfig>)->Name("count_and_publish/typical");
BENCHMARK(BM_Publish<qvbench::fullConfig>)->Name("count_and_publish/full");

}  // namespace

BENCHMARK_MAIN();
