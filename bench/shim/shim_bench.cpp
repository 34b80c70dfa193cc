// Nanoseconds and bytes per second of the head parsers on typical heads,
// beside plain memchr over the same bytes: one call that scans them all (for
// a byte they do not hold), and one call per line (the walk from line feed
// to line feed that any line-by-line reading makes).
#include "http_head.h"
#include "typical_heads.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// The head is a template argument, so each instantiation measures one fixed text and the loop
// spends no time choosing it.
template <const std::string_view* Head>
void BM_ParseRequest(benchmark::State& state) {
    HttpRequestHead head;
    for (auto _ : state) {
        const char* p = Head->data();
        // Makes the compiler assume that p may have changed; otherwise it could work out part of
        // the parse in advance from the constant bytes.
        benchmark::DoNotOptimize(p);
        parseHttpHeader(p, Head->size(), &head);
        benchmark::DoNotOptimize(head);
    }
    // Total bytes over all iterations, from which the library derives the rate: 1000 passes over
    // the 106 bytes of curlGet give 106000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Head->size()));
    // Lets the reader check the parse from the output: the host in curlGet, www2.example.org, has
    // 16 characters.
    state.counters["hostLength"] = head.hostLength;
}

template <const std::string_view* Head>
void BM_ParseResponse(benchmark::State& state) {
    HttpResponseHead head;
    for (auto _ : state) {
        const char* p = Head->data();
        benchmark::DoNotOptimize(p);
        // The check guards the parse, and its cost is part of the measured time.
        if (beginsHttpResponse(p, Head->size())) parseHttpWriteHeader(p, Head->size(), &head);
        benchmark::DoNotOptimize(head);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Head->size()));
    state.counters["status"] = head.status;
}

template <const std::string_view* Head>
void BM_MemchrWhole(benchmark::State& state) {
    for (auto _ : state) {
        const char* p = Head->data();
        benchmark::DoNotOptimize(p);
        // The heads hold no zero byte, and the literal's terminator lies outside size(), so the
        // scan runs to the end and returns null. Without a use of that result the call could be
        // dropped.
        benchmark::DoNotOptimize(std::memchr(p, '\0', Head->size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Head->size()));
}

template <const std::string_view* Head>
void BM_MemchrLines(benchmark::State& state) {
    int lines = 0;
    for (auto _ : state) {
        const char* p = Head->data();
        benchmark::DoNotOptimize(p);
        const char* const end = p + Head->size();
        // Reset on each pass, so that the counter shows the lines of one head and not their sum
        // over all iterations.
        lines = 0;
        // After the last line feed p equals end, and a search of zero bytes returns null, which
        // ends the walk. curlGet gives 5 lines, the blank one included.
        while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            p = static_cast<const char*>(lf) + 1;
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Head->size()));
    state.counters["lines"] = lines;
}

// Names have the form function/head, so a filter on the part after the slash selects a parser
// together with its memchr baselines.
BENCHMARK(BM_ParseRequest<&qvbench::browserGet>)->Name("parseHttpHeader/browser_get");
BENCHMARK(BM_MemchrWhole<&qvbench::browserGet>)->Name("memchr_whole/browser_get");
BENCHMARK(BM_MemchrLines<&qvbench::browserGet>)->Name("memchr_lines/browser_get");
BENCHMARK(BM_ParseResponse<&qvbench::okResponse>)->Name("parseHttpWriteHeader/ok_response");
BENCHMARK(BM_MemchrWhole<&qvbench::okResponse>)->Name("memchr_whole/ok_response");
BENCHMARK(BM_MemchrLines<&qvbench::okResponse>)->Name("memchr_lines/ok_response");
BENCHMARK(BM_ParseRequest<&qvbench::curlGet>)->Name("parseHttpHeader/curl_get");
BENCHMARK(BM_MemchrLines<&qvbench::curlGet>)->Name("memchr_lines/curl_get");
BENCHMARK(BM_ParseResponse<&qvbench::apacheOk>)->Name("parseHttpWriteHeader/apache_ok");
BENCHMARK(BM_MemchrLines<&qvbench::apacheOk>)->Name("memchr_lines/apache_ok");

}  // namespace

// Stands outside the namespaces because it defines main.
BENCHMARK_MAIN();
