#include "accumulate.h"

#include "adapter_log.h"
#include "front_end.h"
#include "server_info.h"
#include "store_create.h"
#include "store_semaphore.h"

#include <cstdlib>
#include <cstring>

ResultStruct* results = nullptr;
int bucketNumber = 0;
int currentRequestCount = 0;
int requestInterval = 5;
int ormelanShimEnabled = 0;

namespace {

// Counters wrap like the 32-bit fields they are: a busy server overflows
// bytesSent, and the store may hold any value a local user wrote into it.
inline void add32(int32_t& to, int32_t value) {
    to = static_cast<int32_t>(static_cast<uint32_t>(to) + static_cast<uint32_t>(value));
}

inline int32_t zeroBytesReceived() { return frontEnd->countsBytesReceived ? 0 : NOT_MEASURED; }

void zeroCounterBlock(CounterBlock& b, int full) {
    b.connections = 0;
    b.requests = 0;
    b.bytesSent = 0;
    b.errors = 0;
    b.abortedConnections = 0;
    b.status3xx = 0;
    b.status4xx = 0;
    b.status5xx = 0;
    if (full) b.openConnections = 0;
}

// The padding word is left as it is: it is never written.
inline void zeroCategory(CategoryResult& c, int full) {
    c.bytesSent = 0;
    c.requests = 0;
    c.errors = 0;
    c.abortedRequests = 0;
    c.responseTimeSum = 0.0;
    if (full) c.inFlight = 0;
}

inline bool isEmpty(const CategoryResult& c) {
    return (c.requests | c.bytesSent | c.errors | c.abortedRequests | c.inFlight) == 0 && c.responseTimeSum == 0.0;
}

// The fields that a publication adds from a counter block; openConnections is
// a gauge of the publishing process and is not published.
void addCounterBlock(CounterBlock& to, const CounterBlock& from) {
    add32(to.connections, from.connections);
    add32(to.requests, from.requests);
    add32(to.abortedConnections, from.abortedConnections);
    add32(to.errors, from.errors);
    add32(to.bytesSent, from.bytesSent);
    add32(to.status3xx, from.status3xx);
    add32(to.status4xx, from.status4xx);
    add32(to.status5xx, from.status5xx);
    if (frontEnd->countsBytesReceived)
        add32(to.bytesReceived, from.bytesReceived);
    else
        to.bytesReceived = NOT_MEASURED;
}

inline void countStatus(CounterBlock& b, int statusClass) {
    if (statusClass == 3) {
        ++b.status3xx;
    } else if (statusClass == 4) {
        ++b.status4xx;
        ++b.errors;
    } else if (statusClass == 5) {
        ++b.status5xx;
        ++b.errors;
    }
}

inline void countBlock(CounterBlock& b, int statusClass, int32_t bytes, int32_t received) {
    ++b.connections;
    ++b.requests;
    add32(b.bytesSent, bytes);
    if (frontEnd->countsBytesReceived)
        add32(b.bytesReceived, received);
    else
        b.bytesReceived = NOT_MEASURED;
    countStatus(b, statusClass);
}

// The configured extent of the private copy, kept inside the layout whatever
// the copy holds.
inline int configuredSites() {
    int n = configInfo.siteCount;
    return n < 0 ? 0 : (n > MAX_WEB_SITES ? MAX_WEB_SITES : n);
}

inline int configuredCategories(int site) {
    int n = configInfo.categoryCount[site];
    return n < 0 ? 0 : (n > MAX_CATEGORIES ? MAX_CATEGORIES : n);
}

}  // namespace

int createResultStruct(int serverType) {
    if (frontEnd->accumulatorForAnyServerType || serverType == WS_PREFORK || serverType == WS_THREADED_APACHE) {
        // A later store generation of this image counts afresh in the same
        // accumulator instead of leaking the earlier one.
        if (!results) results = static_cast<ResultStruct*>(std::calloc(1, sizeof(ResultStruct)));
        if (results) reinitializeResult(results, 1, PART_ALL);
    }
    if (!results) {
        ormelanShimEnabled = 0;
        return 0;
    }
    return 1;
}

void reinitializeResult(ResultStruct* result, int full, int part) {
    if (!result) return;
    if (part == PART_TOTALS || part == PART_ALL) {
        zeroCounterBlock(result->totals, full);
        result->totals.bytesReceived = zeroBytesReceived();
        result->totalsUpdated = 0;
    }
    if (part == PART_SITES || part == PART_ALL) {
        for (CounterBlock& b : result->site) {
            zeroCounterBlock(b, full);
            b.bytesReceived = 0;
        }
        result->sitesUpdated = 0;
    }
    if (part == PART_CATEGORIES || part == PART_ALL) {
        for (auto& site : result->category)
            for (CategoryResult& c : site) zeroCategory(c, full);
        result->categoriesUpdated = 0;
    }
}

void writeResult() {
    if (!results || !shmPtr || bucketNumber < 0 || bucketNumber >= numStructures) return;
    ResultStruct* target = shmPtr + bucketNumber;
    // Read once: the store is writable by others and may change under us.
    const int semid = target->semaphoreId;
    if (!storeSemWait(semid, PUBLISH_WAIT_MS)) return;  // the figures stay for the next attempt

    const int sites = configuredSites();
    const bool totalsDirty = results->totalsUpdated != 0;
    const bool sitesDirty = results->sitesUpdated != 0;
    const bool categoriesDirty = results->categoriesUpdated != 0;

    // A part whose flag is not 1 was consumed by a reader (or holds nothing a
    // reader would take): start it afresh before adding.
    if (totalsDirty) {
        if (target->totalsUpdated != 1) {
            reinitializeResult(target, 1, PART_TOTALS);
            target->totalsUpdated = 1;
        }
        addCounterBlock(target->totals, results->totals);
    }
    if (sitesDirty) {
        if (target->sitesUpdated != 1) {
            reinitializeResult(target, 1, PART_SITES);
            target->sitesUpdated = 1;
        }
        for (int s = 0; s < sites; ++s) addCounterBlock(target->site[s], results->site[s]);
    }
    // Only category entries that hold something are visited: adding or
    // clearing an entry of zeros changes nothing. Without category gauges an
    // entry holds something only if it counted a request, and only under a
    // site that counted one, which spares the walk over idle sites.
    const bool gauges = frontEnd->categoryGauges;
    int16_t published[MAX_WEB_SITES * MAX_CATEGORIES];
    int publishedCount = 0;
    if (categoriesDirty) {
        if (target->categoriesUpdated != 1) {
            reinitializeResult(target, 1, PART_CATEGORIES);
            target->categoriesUpdated = 1;
        }
        const bool negativeInFlight = frontEnd->publishesNegativeInFlight;
        for (int s = 0; s < sites; ++s) {
            if (!gauges && results->site[s].requests == 0) continue;
            const int categories = configuredCategories(s);
            for (int c = 0; c < categories; ++c) {
                const CategoryResult& from = results->category[s][c];
                if (gauges ? isEmpty(from) : from.requests == 0) continue;
                CategoryResult& to = target->category[s][c];
                add32(to.requests, from.requests);
                add32(to.bytesSent, from.bytesSent);
                add32(to.errors, from.errors);
                add32(to.abortedRequests, from.abortedRequests);
                if (negativeInFlight || from.inFlight > 0) add32(to.inFlight, from.inFlight);
                to.responseTimeSum += from.responseTimeSum;
                published[publishedCount++] = static_cast<int16_t>(s * MAX_CATEGORIES + c);
            }
        }
    }

    if (!storeSemSignal(semid)) return;

    // Counting happens only under the configuration being published, which is
    // refreshed only below; so outside the configured sites and the visited
    // category entries the accumulator holds nothing but gauges, which
    // zeroing without gauges would keep anyway.
    if (totalsDirty) reinitializeResult(results, 0, PART_TOTALS);
    if (sitesDirty) {
        for (int s = 0; s < sites; ++s) {
            zeroCounterBlock(results->site[s], 0);
            results->site[s].bytesReceived = 0;
        }
        results->sitesUpdated = 0;
    }
    if (categoriesDirty) {
        for (int i = 0; i < publishedCount; ++i)
            zeroCategory(results->category[published[i] / MAX_CATEGORIES][published[i] % MAX_CATEGORIES], 0);
        results->categoriesUpdated = 0;
    }
    checkLatestConfigInfo();
}

double diffTime(int32_t startSeconds, int32_t startMicroseconds, int32_t endSeconds, int32_t endMicroseconds) {
    const int32_t us = static_cast<int32_t>(static_cast<uint32_t>(endMicroseconds) - static_cast<uint32_t>(startMicroseconds));
    const int32_t s = static_cast<int32_t>(static_cast<uint32_t>(endSeconds) - static_cast<uint32_t>(startSeconds));
    const double seconds = us / 1000000.0 + s;
    if (seconds < 0.0) {
        if (frontEnd->logsNegativeResponseTime) printErrorMsg("Response Time < 0");
        return 0.0;
    }
    return seconds;
}

void countTransaction(const RequestInfo& info, int statusClass, int32_t bytes, double responseTime) {
    ResultStruct* r = results;
    if (!r) return;
    ++currentRequestCount;
    countBlock(r->totals, statusClass, bytes, info.receivedBytes);
    r->totalsUpdated = 1;

    const int site = info.site;
    if (site < 0 || site >= MAX_WEB_SITES) return;
    countBlock(r->site[site], statusClass, bytes, info.receivedBytes);
    r->sitesUpdated = 1;

    int matched = info.categoryCount;
    if (matched <= 0) return;
    if (matched > MAX_CATEGORIES) matched = MAX_CATEGORIES;
    const bool error = statusClass == 4 || statusClass == 5;
    const bool timed = statusClass < 4;
    CategoryResult* row = r->category[site];
    for (int i = 0; i < matched; ++i) {
        const int c = info.categories[i];
        if (c < 0 || c >= MAX_CATEGORIES) continue;
        CategoryResult& cat = row[c];
        ++cat.requests;
        add32(cat.bytesSent, bytes);
        if (error) ++cat.errors;
        if (timed) cat.responseTimeSum += responseTime;
    }
    r->categoriesUpdated = 1;
}
