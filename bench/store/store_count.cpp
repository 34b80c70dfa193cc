// store_count OPERATION CONFIG N
// Runs one operation N times, for instruction counting under callgrind: the
// difference between two runs with different N, divided by the difference of
// N, is the exact cost of one operation (set-up cancels out).
//   OPERATION: classify | classify-plain | count | publish
//              (count: one transaction into the accumulator; publish: one
//              transaction and one writeResult)
//   CONFIG:    typical | full
#include "bench_configs.h"
#include "bench_store.h"
#include "classify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: store_count classify|classify-plain typical|full N\n");
        return 2;
    }
    const qvbench::BenchConfig b = std::strcmp(argv[2], "full") == 0 ? qvbench::fullConfig() : qvbench::typicalConfig();
    const long n = std::atol(argv[3]);
    const bool count = std::strcmp(argv[1], "count") == 0;
    if (count || std::strcmp(argv[1], "publish") == 0) {
        qvbench::BenchStore store(b);
        for (long i = 0; i < n; ++i) {
            countTransaction(store.info, 2, 512, 0.001);
            if (!count) writeResult();
        }
        std::printf("published requests %d\n", shmPtr[0].totals.requests);
        return 0;
    }
    const bool plain = std::strcmp(argv[1], "classify-plain") == 0;
    if (!plain && std::strcmp(argv[1], "classify") != 0) return 2;
    installConfigInfo(b.config);
    RequestInfo info;
    long matched = 0;
    reinitializeRequestInfo(&info);
    for (long i = 0; i < n; ++i) {
        if (plain) {
            getMatchWebSitePlain(b.host.data(), static_cast<int>(b.host.size()), &info, nullptr);
            matchCategoryPlain(b.uri.data(), static_cast<int>(b.uri.size()), &info);
        } else {
            getMatchWebSite(b.host.data(), static_cast<int>(b.host.size()), &info);
            matchCategory(b.uri.data(), static_cast<int>(b.uri.size()), &info);
        }
        matched += info.categoryCount;
    }
    std::printf("site %d, categories %d, total %ld\n", info.site, info.categoryCount, matched);
    return 0;
}
