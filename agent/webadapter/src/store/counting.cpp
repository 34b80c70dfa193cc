/*
 * Turns what a front end sees of a request into changes of counters and gauges at three levels of
 * an accumulator: totals, matched site and matched categories. The usual path changes the totals,
 * stops if no site matched, changes the site, stops if no category matched, and sets the updated
 * flag of each level changed. countTransaction counts a finished transaction at once; the other
 * events are steps, so a gauge raised by one must be lowered by a later one given the same
 * classification.
 */
#include "counting.h"

#include "adapter_log.h"
#include "engine_state.h"

namespace qv {

struct timeval (*requestClock)() = [] {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
};

namespace {

using counting_detail::add32;
using counting_detail::addCategory;
using counting_detail::addCounterBlock;
using counting_detail::GaugeSum;
using counting_detail::forEachCategory;
using counting_detail::hasSite;
using counting_detail::zeroCategory;
using counting_detail::zeroCounterBlock;
using counting_detail::zeroSiteBlock;

// Classes other than 3, 4 and 5 leave the block as it is, so a 2xx response shows only in the
// request count.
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

inline bool isError(int statusClass) { return statusClass == 4 || statusClass == 5; }

inline void countBlock(CounterBlock& b, int statusClass, int32_t bytes, int32_t received, bool countsReceived) {
    ++b.connections;
    ++b.requests;
    add32(b.bytesSent, bytes);
    // Storing NOT_MEASURED on each count also marks a site's block, which reinitializeResult sets
    // to 0.
    if (countsReceived)
        add32(b.bytesReceived, received);
    else
        b.bytesReceived = NOT_MEASURED;
    countStatus(b, statusClass);
}

double elapsedSince(const RequestInfo& info) {
    const struct timeval now = requestClock();
    return diffTime(info.startSeconds, info.startMicroseconds, static_cast<int32_t>(now.tv_sec),
                    static_cast<int32_t>(now.tv_usec));
}

}  // namespace

// With full 0 the gauges stay, since open connections and requests in flight outlast the clearing
// of the counts.
void reinitializeResult(ResultStruct* result, int full, int part) {
    if (!result) return;
    if (part == PART_TOTALS || part == PART_ALL) {
        zeroCounterBlock(result->totals, full);
        result->totals.bytesReceived = engineFrontEnd().countsBytesReceived ? 0 : NOT_MEASURED;
        result->totalsUpdated = 0;
    }
    if (part == PART_SITES || part == PART_ALL) {
        for (CounterBlock& b : result->site) zeroSiteBlock(b, full);
        result->sitesUpdated = 0;
    }
    if (part == PART_CATEGORIES || part == PART_ALL) {
        for (auto& site : result->category)
            for (CategoryResult& c : site) zeroCategory(c, full);
        result->categoriesUpdated = 0;
    }
}

double diffTime(int32_t startSeconds, int32_t startMicroseconds, int32_t endSeconds, int32_t endMicroseconds) {
    // Subtracting as unsigned wraps where signed overflow would be undefined. The microsecond part
    // may be negative and is made up by the seconds: from 10 s 900000 to 12 s 100000 gives -0.8 +
    // 2 = 1.2.
    const int32_t us = static_cast<int32_t>(static_cast<uint32_t>(endMicroseconds) - static_cast<uint32_t>(startMicroseconds));
    const int32_t s = static_cast<int32_t>(static_cast<uint32_t>(endSeconds) - static_cast<uint32_t>(startSeconds));
    const double seconds = us / 1000000.0 + s;
    if (seconds < 0.0) {
        if (engineFrontEnd().logsNegativeResponseTime) printErrorMsg("Response Time < 0");
        return 0.0;
    }
    return seconds;
}

void countTransaction(ResultStruct& acc, const RequestInfo& info, int statusClass, int32_t bytes, double responseTime) {
    const bool countsReceived = engineFrontEnd().countsBytesReceived;
    countBlock(acc.totals, statusClass, bytes, info.receivedBytes, countsReceived);
    acc.totalsUpdated = 1;
    if (!hasSite(info)) return;
    countBlock(acc.site[info.site], statusClass, bytes, info.receivedBytes, countsReceived);
    acc.sitesUpdated = 1;
    if (info.categoryCount <= 0) return;
    const bool error = isError(statusClass);
    // Classes 4 and up add no time though they count as requests, so dividing the sum by requests
    // alone would give too low an average.
    const bool timed = statusClass < 4;
    forEachCategory(acc, info, [&](CategoryResult& cat) {
        ++cat.requests;
        add32(cat.bytesSent, bytes);
        if (error) ++cat.errors;
        if (timed) cat.responseTimeSum += responseTime;
    });
    acc.categoriesUpdated = 1;
}

void countRequestHead(ResultStruct& acc, RequestInfo& info, bool firstOfConnection) {
    ++acc.totals.requests;
    acc.totalsUpdated = 1;
    if (!hasSite(info)) return;
    CounterBlock& site = acc.site[info.site];
    if (firstOfConnection) {
        ++site.connections;
        ++site.openConnections;
    }
    ++site.requests;
    acc.sitesUpdated = 1;
    if (info.categoryCount <= 0) return;
    forEachCategory(acc, info, [](CategoryResult& cat) {
        ++cat.requests;
        ++cat.inFlight;
    });
    acc.categoriesUpdated = 1;
    // The start is stamped only when a category matched; countResponse reads it under the same
    // condition, so info must reach it with its category list unchanged.
    const struct timeval now = requestClock();
    info.startSeconds = static_cast<int32_t>(now.tv_sec);
    info.startMicroseconds = static_cast<int32_t>(now.tv_usec);
}

void countResponse(ResultStruct& acc, const RequestInfo& info, int statusClass, InFlightRule rule) {
    countStatus(acc.totals, statusClass);
    acc.totalsUpdated = 1;
    if (!hasSite(info)) return;
    countStatus(acc.site[info.site], statusClass);
    acc.sitesUpdated = 1;
    if (info.categoryCount <= 0) return;
    // One clock reading serves every listed category, and a response without categories costs
    // none.
    const double responseTime = elapsedSince(info);
    const bool error = isError(statusClass);
    const bool timed = statusClass < 4;
    forEachCategory(acc, info, [&](CategoryResult& cat) {
        if (error) ++cat.errors;
        // With LOWER_IN_FLIGHT_ALWAYS, a request that was counted before the gauge was cleared
        // leaves -1, which cancels the earlier +1 once both are summed; the other rule stops at 0.
        if (rule == LOWER_IN_FLIGHT_ALWAYS || cat.inFlight > 0) --cat.inFlight;
        if (timed) cat.responseTimeSum += responseTime;
    });
    acc.categoriesUpdated = 1;
}

void countConnectionClosed(ResultStruct& acc, const RequestInfo& info, bool aborted) {
    --acc.totals.openConnections;
    if (aborted) ++acc.totals.abortedConnections;
    acc.totalsUpdated = 1;
    if (!hasSite(info)) return;
    CounterBlock& site = acc.site[info.site];
    // Only an aborted request still has inFlight to give back here; an answered one was lowered by
    // countResponse.
    if (aborted && info.categoryCount > 0) {
        forEachCategory(acc, info, [](CategoryResult& cat) {
            if (cat.inFlight > 0) --cat.inFlight;
            ++cat.abortedRequests;
        });
        acc.categoriesUpdated = 1;
    }
    if (aborted) ++site.abortedConnections;
    --site.openConnections;
    acc.sitesUpdated = 1;
}

// Each request begun needs exactly one countRequestAnswered or countRequestAborted with the same
// categories, as both lower inFlight without a check for zero.
void countRequestBegun(ResultStruct& acc, const RequestInfo& info, bool firstForSite) {
    if (!hasSite(info)) return;
    if (firstForSite) {
        CounterBlock& site = acc.site[info.site];
        ++site.connections;
        ++site.openConnections;
        acc.sitesUpdated = 1;
    }
    if (info.categoryCount <= 0) return;
    forEachCategory(acc, info, [](CategoryResult& cat) { ++cat.inFlight; });
    acc.categoriesUpdated = 1;
}

// Requests are raised here together with the status, so the two stay in step when other requests
// go unanswered. The caller supplies the time; no clock is read.
void countRequestAnswered(ResultStruct& acc, const RequestInfo& info, int statusClass, double responseTime) {
    ++acc.totals.requests;
    countStatus(acc.totals, statusClass);
    acc.totalsUpdated = 1;
    if (!hasSite(info)) return;
    CounterBlock& site = acc.site[info.site];
    ++site.requests;
    countStatus(site, statusClass);
    acc.sitesUpdated = 1;
    if (info.categoryCount <= 0) return;
    const bool error = isError(statusClass);
    const bool timed = statusClass < 4;
    forEachCategory(acc, info, [&](CategoryResult& cat) {
        ++cat.requests;
        if (error) ++cat.errors;
        --cat.inFlight;
        if (timed) cat.responseTimeSum += responseTime;
    });
    acc.categoriesUpdated = 1;
}

void countRequestAborted(ResultStruct& acc, const RequestInfo& info) {
    if (!hasSite(info) || info.categoryCount <= 0) return;
    forEachCategory(acc, info, [](CategoryResult& cat) {
        --cat.inFlight;
        ++cat.abortedRequests;
    });
    acc.categoriesUpdated = 1;
}

void countConnectionEnded(ResultStruct& acc, int openSite, int abortSite, bool aborted) {
    --acc.totals.openConnections;
    if (aborted) ++acc.totals.abortedConnections;
    acc.totalsUpdated = 1;
    // The cast turns -1 into 4294967295, so one comparison rejects both no site and a number past
    // the last.
    if (static_cast<uint32_t>(openSite) < MAX_WEB_SITES) {
        --acc.site[openSite].openConnections;
        acc.sitesUpdated = 1;
    }
    if (aborted && static_cast<uint32_t>(abortSite) < MAX_WEB_SITES) {
        ++acc.site[abortSite].abortedConnections;
        acc.sitesUpdated = 1;
    }
}

// Negative gauges are added too: 3 open plus a change of -1 gives 2. The source is left as it is,
// so the caller has to clear it before adding it again.
void addAccumulator(ResultStruct& to, const ResultStruct& from) {
    addCounterBlock(to.totals, from.totals, true, GaugeSum::AS_IS);
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        addCounterBlock(to.site[s], from.site[s], true, GaugeSum::AS_IS);
        for (int c = 0; c < MAX_CATEGORIES; ++c) addCategory(to.category[s][c], from.category[s][c], GaugeSum::AS_IS);
    }
    to.totalsUpdated |= from.totalsUpdated;
    to.sitesUpdated |= from.sitesUpdated;
    to.categoriesUpdated |= from.categoriesUpdated;
}

}  // namespace qv
