// store_count OPERATION CONFIG N
// Runs one operation N times, for instruction counting under callgrind: the
// difference between two runs with different N, divided by the difference of
// N, is the exact cost of one operation (set-up cancels out).
//   OPERATION: classify | classify-plain | count | publish | measure | corpus
//              (count: one transaction into the accumulator; publish: one
//              transaction and one publication; measure: one transaction
//              through the engine's front-end interface, without
//              publication; corpus: one pass over the
//              requests of a corpus shape, each classified)
//   CONFIG:    typical | full, or for corpus the name of a shape (SHAPE:I its
//              I-th request alone)
// corpus-loop runs the same passes with nothing classified: the loop's own
// part, which instructions.sh takes off.
// With OPERATION "shapes" it lists the corpus shapes: name, requests, and
// whether the shape is of typical size.
#include "bench_configs.h"
#include "bench_corpus.h"
#include "bench_store.h"
#include "classify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Too big for a stack.
qv::ConfigCopy copy;

using SiteCall = void (*)(const qv::ConfigCopy&, const char*, int, qv::RequestInfo*);
using CategoryCall = void (*)(const qv::ConfigCopy&, const char*, int, qv::RequestInfo*);

// The two calls as a front end in another image makes them: whole calls,
// which link-time optimisation cannot fold into this program (the figures
// would then depend on what the compiler chose to inline here).
SiteCall volatile siteOf = qv::getMatchWebSite;
CategoryCall volatile categoriesOf = qv::matchCategory;

// The loop's own part of a corpus pass: the same calls with nothing behind
// them (no site found, so no category call either).
__attribute__((noinline)) void noSite(const qv::ConfigCopy&, const char* host, int hostLength, qv::RequestInfo* info) {
    asm volatile("" : : "r"(host), "r"(hostLength), "r"(info) : "memory");
}
SiteCall volatile noSiteOf = noSite;

// One request, classified through the calls given. Out of line and called
// from one loop for both passes, so that everything but the calls' own work
// is the same in both.
__attribute__((noinline)) int classifyOne(SiteCall site, CategoryCall categories, const char* host, int hostLength,
                                          const char* uri, int uriLength) {
    qv::RequestInfo info;
    info.site = -1;
    info.categoryCount = 0;
    site(copy, host, hostLength, &info);
    if (info.site >= 0) categories(copy, uri, uriLength, &info);
    return info.categoryCount;
}

struct Request {
    const char* host;
    int hostLength;
    const char* uri;
    int uriLength;
};

long passes(const std::vector<Request>& requests, long n, SiteCall site, CategoryCall categories) {
    long matched = 0;
    for (long i = 0; i < n; ++i)
        for (const Request& r : requests)
            matched += classifyOne(site, categories, r.host, r.hostLength, r.uri, r.uriLength);
    return matched;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "shapes") == 0) {
        for (const qvbench::Shape& s : qvbench::corpus())
            std::printf("%s %zu %d\n", s.name.c_str(), s.requests.size(), s.typicalSize ? 1 : 0);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: store_count classify|classify-plain|count|publish typical|full N\n"
                             "       store_count corpus SHAPE N\n       store_count shapes\n");
        return 2;
    }
    const long n = std::atol(argv[3]);
    const bool loopOnly = std::strcmp(argv[1], "corpus-loop") == 0;
    if (loopOnly || std::strcmp(argv[1], "corpus") == 0) {
        // SHAPE or SHAPE:I, the shape's I-th request alone.
        std::string name = argv[2];
        long only = -1;
        if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
            only = std::atol(name.c_str() + colon + 1);
            name.resize(colon);
        }
        for (qvbench::Shape& s : qvbench::corpus()) {
            if (s.name != name) continue;
            if (only >= 0 && only < static_cast<long>(s.requests.size())) s.requests = {s.requests[only]};
            qv::installConfig(copy, s.config);
            std::vector<Request> requests;
            for (const auto& [host, uri] : s.requests)
                requests.push_back({host.data(), static_cast<int>(host.size()), uri.data(), static_cast<int>(uri.size())});
            const long matched = loopOnly ? passes(requests, n, noSiteOf, categoriesOf)
                                          : passes(requests, n, siteOf, categoriesOf);
            std::printf("%s: categories matched %ld\n", s.name.c_str(), matched);
            return 0;
        }
        std::fprintf(stderr, "store_count: no shape %s\n", argv[2]);
        return 2;
    }
    const qvbench::BenchConfig b = std::strcmp(argv[2], "full") == 0 ? qvbench::fullConfig() : qvbench::typicalConfig();
    if (std::strcmp(argv[1], "measure") == 0) {
        // One transaction through the engine's front-end interface, as a
        // module hands it over (the request's URI terminated, its length
        // unknown), without publication.
        qvbench::BenchStore store(b);
        qv::engineState.measuring = 1;
        qv::engineState.requestInterval = 1 << 30;
        long site = 0;
        for (long i = 0; i < n; ++i) {
            qv::Transaction t;
            t.host = b.host.c_str();
            t.hostLength = static_cast<int>(b.host.size());
            t.uri = b.uri.c_str();
            t.uriLength = -1;
            t.status = 200;
            t.bytes = 512;
            t.startTime = 1700000000.0;
            site += qv::measureTransaction(t);
        }
        std::printf("sites %ld\n", site);
        return 0;
    }
    const bool count = std::strcmp(argv[1], "count") == 0;
    if (count || std::strcmp(argv[1], "publish") == 0) {
        qvbench::BenchStore store(b);
        ResultStruct& acc = *qv::engineState.results;
        for (long i = 0; i < n; ++i) {
            qv::countTransaction(acc, store.info, 2, 512, 0.001);
            if (!count) qv::writeResult(acc);
        }
        std::printf("published requests %d\n", qv::engineState.shmPtr[0].totals.requests);
        return 0;
    }
    const bool plain = std::strcmp(argv[1], "classify-plain") == 0;
    if (!plain && std::strcmp(argv[1], "classify") != 0) return 2;
    qv::installConfig(copy, b.config);
    qv::RequestInfo info;
    long matched = 0;
    qv::reinitializeRequestInfo(&info);
    for (long i = 0; i < n; ++i) {
        if (plain) {
            qv::getMatchWebSitePlain(copy, b.host.data(), static_cast<int>(b.host.size()), &info, nullptr);
            qv::matchCategoryPlain(copy, b.uri.data(), static_cast<int>(b.uri.size()), &info);
        } else {
            siteOf(copy, b.host.data(), static_cast<int>(b.host.size()), &info);
            categoriesOf(copy, b.uri.data(), static_cast<int>(b.uri.size()), &info);
        }
        matched += info.categoryCount;
    }
    std::printf("site %d, categories %d, total %ld\n", info.site, info.categoryCount, matched);
    return 0;
}
