#include "publish.h"

#include "counting.h"
#include "engine_state.h"
#include "server_info.h"
#include "store_semaphore.h"

#include <bit>
#include <cstdlib>

namespace qv {

static_assert(MAX_WEB_SITES <= 32, "sets of sites are 32-bit masks");

namespace {

using counting_detail::addCategory;
using counting_detail::addCounterBlock;
using counting_detail::GaugeSum;
using counting_detail::zeroCategory;
using counting_detail::zeroSiteBlock;

inline bool isEmpty(const CategoryResult& c) {
    bool empty = true;
    forEachCategoryField(
        [&](auto kind, const char*, const auto& field) {
            if constexpr (decltype(kind)::value != FieldKind::PADDING) empty = empty && field == 0;
        },
        c);
    return empty;
}

// The configured extent of the copy, kept inside the layout.
inline int configuredSites(const ConfigArea& c) {
    const int n = c.siteCount;
    return n < 0 ? 0 : (n > MAX_WEB_SITES ? MAX_WEB_SITES : n);
}

inline int configuredCategories(const ConfigArea& c, int site) {
    const int n = c.categoryCount[site];
    return n < 0 ? 0 : (n > MAX_CATEGORIES ? MAX_CATEGORIES : n);
}

}  // namespace

int createResultStruct(int serverType) {
    EngineState& e = engineState;
    if (engineFrontEnd().accumulatorForAnyServerType || serverType == WS_PREFORK || serverType == WS_THREADED_APACHE) {
        // A later store generation of this image counts afresh in the same
        // accumulator instead of leaking the earlier one.
        if (!e.results) e.results = static_cast<ResultStruct*>(std::calloc(1, sizeof(ResultStruct)));
        if (e.results) reinitializeResult(e.results, 1, PART_ALL);
    }
    if (!e.results) {
        e.measuring = 0;
        return 0;
    }
    return 1;
}

int writeResult(ResultStruct& acc) { return writeResult(acc, PublishOptions{}); }

int writeResult(ResultStruct& acc, const PublishOptions& options) {
    EngineState& e = engineState;
    if (!e.shmPtr || e.bucketNumber < 0 || e.bucketNumber >= e.numStructures) return 0;
    ResultStruct* target = e.shmPtr + e.bucketNumber;
    // Read once: the store is writable by others and may change under us.
    const int semid = target->semaphoreId;
    if (!storeSemWait(semid, PUBLISH_WAIT_MS)) return 0;  // the figures stay for the next attempt

    const FrontEnd& fe = engineFrontEnd();
    const bool countsReceived = fe.countsBytesReceived;
    // openConnections is a gauge of the publishing process: published only
    // when asked for.
    const GaugeSum openConnections = options.openConnections ? GaugeSum::AS_IS : GaugeSum::SKIP;
    const bool changes = options.gaugeChanges;
    // A consumed part is started afresh without its gauges when the store
    // holds levels, with them when it holds the last publication's snapshot.
    const int freshFull = changes ? 0 : 1;
    const ConfigArea& extent = options.config ? options.config->area : e.config.area;
    const int sites = configuredSites(extent);
    const bool totalsDirty = acc.totalsUpdated != 0;
    const bool sitesDirty = acc.sitesUpdated != 0;
    const bool categoriesDirty = acc.categoriesUpdated != 0;
    // The sites that counted a request, and those visited: a site that
    // counted no request and carries nothing holds only zeros and gauges
    // that are not published. Bit s for site s.
    uint32_t requested = 0;
    for (int s = 0; s < sites; ++s)
        if (acc.site[s].requests != 0) requested |= 1U << s;
    const uint32_t all = sites == 0 ? 0 : ~0U >> (32 - sites);
    const uint32_t visited = (options.carriedSites && !changes ? (*options.carriedSites & all) : all) | requested;

    // A part whose flag is not 1 was consumed by a reader (or holds nothing a
    // reader would take): start it afresh before adding.
    if (totalsDirty) {
        if (target->totalsUpdated != 1) {
            reinitializeResult(target, freshFull, PART_TOTALS);
            target->totalsUpdated = 1;
        }
        addCounterBlock(target->totals, acc.totals, countsReceived, openConnections);
    }
    if (sitesDirty) {
        if (target->sitesUpdated != 1) {
            reinitializeResult(target, freshFull, PART_SITES);
            target->sitesUpdated = 1;
        }
        for (uint32_t m = visited; m != 0; m &= m - 1) {
            const int s = std::countr_zero(m);
            addCounterBlock(target->site[s], acc.site[s], countsReceived, openConnections);
        }
    }
    // Only category entries that hold something are visited: adding or
    // clearing an entry of zeros changes nothing. Without category gauges an
    // entry holds something only if it counted a request, and only under a
    // site that counted one, which spares the walk over idle sites.
    const bool gauges = fe.categoryGauges;
    int16_t published[MAX_WEB_SITES * MAX_CATEGORIES];
    int publishedCount = 0;
    uint32_t gauged = 0;
    if (categoriesDirty) {
        if (target->categoriesUpdated != 1) {
            reinitializeResult(target, freshFull, PART_CATEGORIES);
            target->categoriesUpdated = 1;
        }
        const GaugeSum inFlight = fe.publishesNegativeInFlight || changes ? GaugeSum::AS_IS : GaugeSum::ABOVE_ZERO;
        for (uint32_t m = gauges || changes ? visited : requested; m != 0; m &= m - 1) {
            const int s = std::countr_zero(m);
            const int categories = configuredCategories(extent, s);
            for (int c = 0; c < categories; ++c) {
                const CategoryResult& from = acc.category[s][c];
                if (gauges || changes ? isEmpty(from) : from.requests == 0) continue;
                addCategory(target->category[s][c], from, inFlight);
                if (from.inFlight != 0) gauged |= 1U << s;
                published[publishedCount++] = static_cast<int16_t>(s * MAX_CATEGORIES + c);
            }
        }
    }

    if (!storeSemSignal(semid)) return 0;

    // Counting happens only under the configuration being published, which is
    // refreshed only below; so outside the configured sites and the visited
    // category entries the accumulator holds nothing but gauges, which
    // zeroing without gauges would keep anyway.
    const int zeroFull = changes ? 1 : 0;
    if (totalsDirty) reinitializeResult(&acc, zeroFull, PART_TOTALS);
    if (sitesDirty) {
        for (uint32_t m = visited; m != 0; m &= m - 1) zeroSiteBlock(acc.site[std::countr_zero(m)], zeroFull);
        acc.sitesUpdated = 0;
    }
    if (categoriesDirty) {
        for (int i = 0; i < publishedCount; ++i)
            zeroCategory(acc.category[published[i] / MAX_CATEGORIES][published[i] % MAX_CATEGORIES], zeroFull);
        acc.categoriesUpdated = 0;
        // Unwalked categories kept what they had: nothing, unless the
        // categories were not walked at all.
        if (options.carriedSites) *options.carriedSites = gauged;
    }
    if (options.refreshConfig) refreshConfigCopy(e.config, e.shmConfig);
    return 1;
}

}  // namespace qv
