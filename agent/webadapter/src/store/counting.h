// Counting into an accumulator: a ResultStruct in the counting process's own
// memory (the process's accumulator, or one slot of the socket shim). Every
// routine takes the accumulator and the request's classification it counts
// for; front ends never write counter fields themselves. None of them
// allocates, locks or makes a system call other than reading the clock; the
// caller keeps the accumulator from other threads (process mutex, or a slot
// that one thread owns). Counters wrap like the 32-bit fields they are.
//
// The events, and what each counts:
//  - countTransaction: one finished transaction at once (front ends that see
//    it only when it is logged);
//  - countConnectionOpened, countRequestHead, countBytesReceived,
//    countBytesSent, countResponse, countConnectionClosed: the steps of a
//    transaction as front ends that follow connections and requests see them.
// An event sets the updated flag of each part it changes; markAccumulator
// sets all three (a front end that marks whenever it sees traffic).
//
// The events a front end calls on every read or write (the bytes, the
// connection's opening, the marking) are defined here, inline: they sit on
// the socket shim's I/O path, where a call into another translation unit
// costs as much as the counting itself.
#pragma once

#include "classify.h"
#include "store_layout.h"

#include <cstdint>
#include <sys/time.h>

namespace qv {

// Part codes of reinitializeResult.
enum {
    PART_CATEGORIES = 0,
    PART_TOTALS = 1,
    PART_ALL = 2,
    PART_SITES = 3,
};

// Zeroes one part (or all) of a structure, in private memory or in the
// store; full 1 clears the gauges too. bytesReceived of the totals becomes
// NOT_MEASURED for a front end that does not count it.
void reinitializeResult(ResultStruct* result, int full, int part);

// The clock of request start and response times; tests fix it.
extern struct timeval (*requestClock)();

// Seconds from start to end (seconds and microseconds each, differences taken
// as 32-bit values); 0.0 if negative, logged as "Response Time < 0" by front
// ends that log it.
double diffTime(int32_t startSeconds, int32_t startMicroseconds, int32_t endSeconds, int32_t endMicroseconds);

// One finished transaction: totals, the matched site and each matched
// category (categories only with a site): connections and requests, the
// response's bytes and status class (the status / 100), and responseTime
// added to the categories for classes below 4.
void countTransaction(ResultStruct& acc, const RequestInfo& info, int statusClass, int32_t bytes, double responseTime);

// A connection accepted (or, for a front end that does not see connections,
// a request read): the totals' connections and open connections.
inline void countConnectionOpened(ResultStruct& acc);

// The head of a request, classified into info: the totals' requests; for a
// matched site its requests, and its connections and open connections when
// the request is the first of its connection; for each matched category its
// requests and inFlight; the request's start time when a category matched.
void countRequestHead(ResultStruct& acc, RequestInfo& info, bool firstOfConnection);

// Request bytes: the totals' and the request's site's bytesReceived.
inline void countBytesReceived(ResultStruct& acc, const RequestInfo& info, int32_t bytes);

// Request bytes that the totals already counted when they arrived, charged
// to the request's site once it is known (a front end that learns the
// request only after its bytes, like the socket shim on SSL connections).
inline void countSiteBytesReceived(ResultStruct& acc, const RequestInfo& info, int32_t bytes);

// Response bytes: the totals', the site's and each listed category's bytesSent.
inline void countBytesSent(ResultStruct& acc, const RequestInfo& info, int32_t bytes);

// Response bytes that the totals already counted when they were sent,
// charged to the request's site and categories once it is known (the socket
// shim on TLS connections).
inline void countSiteBytesSent(ResultStruct& acc, const RequestInfo& info, int32_t bytes);

enum InFlightRule {
    LOWER_IN_FLIGHT_ABOVE_ZERO,      // a category's inFlight never goes below 0 here
    LOWER_IN_FLIGHT_ALWAYS,
};

// The response's status class, in the totals and the request's site; each
// listed category's errors (classes 4 and 5), inFlight lowered, and the
// response time since the request's start added for classes below 4.
void countResponse(ResultStruct& acc, const RequestInfo& info, int statusClass, InFlightRule rule);

// A connection (or a two-step front end's request) ended: the open
// connections of the totals and of the request's site lowered. aborted: no
// response was written; counted for the totals and the site, and each listed
// category's request counts as aborted and its inFlight is lowered (not
// below 0).
void countConnectionClosed(ResultStruct& acc, const RequestInfo& info, bool aborted);

// The events of a front end that follows a connection's requests one by one
// and counts a request once it is answered (the socket shim). Gauges here
// are changes of a level, counted exactly: raised and lowered once each.
//
// A request whose head was read: for a matched site, the connection counts
// for it (connections, open connections) when firstForSite; each matched
// category has one more request in flight. Nothing is counted as a request
// yet: a request the server never answers is none.
void countRequestBegun(ResultStruct& acc, const RequestInfo& info, bool firstForSite);

// Its response began: the totals', the site's and each category's requests,
// the status class, errors, each category's request no longer in flight, and
// for classes below 4 the response time since the request's start.
void countRequestAnswered(ResultStruct& acc, const RequestInfo& info, int statusClass, double responseTime);

// A request the connection ended without answering: each category's request
// is aborted and no longer in flight.
void countRequestAborted(ResultStruct& acc, const RequestInfo& info);

// The connection ended: one open connection less in the totals and for
// openSite (the site it was counted open for, -1 none); when aborted, an
// aborted connection for the totals and abortSite (-1 none).
void countConnectionEnded(ResultStruct& acc, int openSite, int abortSite, bool aborted);

// Adds every counter and gauge of one accumulator into another (gauges as
// they stand, negative too), and its updated flags.
void addAccumulator(ResultStruct& to, const ResultStruct& from);

// Sets all three updated flags.
inline void markAccumulator(ResultStruct& acc);

// ---- the inline events ------------------------------------------------------

namespace counting_detail {

// A busy server overflows bytesSent, and an accumulator may be added into a
// store that holds any value a local user wrote.
inline void add32(int32_t& to, int32_t value) {
    to = static_cast<int32_t>(static_cast<uint32_t>(to) + static_cast<uint32_t>(value));
}

// How a sum takes the gauge of a block or entry it adds: not at all, as it
// stands, or only when above zero.
enum class GaugeSum { SKIP, AS_IS, ABOVE_ZERO };

inline void addGauge(int32_t& to, int32_t from, GaugeSum gauge) {
    if (gauge == GaugeSum::AS_IS || (gauge == GaugeSum::ABOVE_ZERO && from > 0)) add32(to, from);
}

// Adds a block's counters into another: bytesReceived when `received` (else
// the sum's is NOT_MEASURED), the open-connection gauge as `gauge` says.
inline void addCounterBlock(CounterBlock& to, const CounterBlock& from, bool received, GaugeSum gauge) {
    forEachCounterField(
        [&](auto kind, const char*, int32_t& sum, const int32_t& value) {
            if constexpr (decltype(kind)::value == FieldKind::COUNT) add32(sum, value);
            if constexpr (decltype(kind)::value == FieldKind::GAUGE) addGauge(sum, value, gauge);
            if constexpr (decltype(kind)::value == FieldKind::RECEIVED) {
                if (received)
                    add32(sum, value);
                else
                    sum = NOT_MEASURED;
            }
        },
        to, from);
}

// Adds a category entry's counters into another, the in-flight gauge as
// `gauge` says.
inline void addCategory(CategoryResult& to, const CategoryResult& from, GaugeSum gauge) {
    forEachCategoryField(
        [&](auto kind, const char*, auto& sum, const auto& value) {
            if constexpr (decltype(kind)::value == FieldKind::COUNT) add32(sum, value);
            if constexpr (decltype(kind)::value == FieldKind::GAUGE) addGauge(sum, value, gauge);
            if constexpr (decltype(kind)::value == FieldKind::TIME) sum += value;
        },
        to, from);
}

// Zeroes a field of a record at publication: a count (or the time) always,
// a gauge only with the whole record (`full`); bytesReceived is the
// caller's and the padding word is never written.
struct ZeroAtPublication {
    int full;
    template <typename Kind, typename T>
    void operator()(Kind kind, const char*, T& field) const {
        if constexpr (decltype(kind)::value == FieldKind::COUNT || decltype(kind)::value == FieldKind::TIME) field = 0;
        if constexpr (decltype(kind)::value == FieldKind::GAUGE)
            if (full) field = 0;
    }
};

// The counters of a block, and its open-connection gauge when full; its
// bytesReceived is the caller's (a site's is 0, the totals' may be
// NOT_MEASURED).
inline void zeroCounterBlock(CounterBlock& b, int full) { forEachCounterField(ZeroAtPublication{full}, b); }

// A site's block: its counters and bytesReceived, its gauge when full.
inline void zeroSiteBlock(CounterBlock& b, int full) {
    zeroCounterBlock(b, full);
    b.bytesReceived = 0;
}

// The counters of a category, and its in-flight gauge when full; the
// padding word is left as it is: it is never written.
inline void zeroCategory(CategoryResult& c, int full) { forEachCategoryField(ZeroAtPublication{full}, c); }

inline bool hasSite(const RequestInfo& info) { return static_cast<uint32_t>(info.site) < MAX_WEB_SITES; }

// The listed categories that are valid numbers, in list order; the
// caller has checked the site. Most requests match one category at most:
// the first is taken before the loop.
template <typename Each>
inline void forEachCategory(ResultStruct& acc, const RequestInfo& info, Each each) {
    const int matched = info.categoryCount;
    if (matched <= 0) return;
    CategoryResult* row = acc.category[info.site];
    if (static_cast<uint32_t>(info.categories[0]) < MAX_CATEGORIES) each(row[info.categories[0]]);
    if (matched == 1) return;
    const int last = matched > MAX_CATEGORIES ? MAX_CATEGORIES : matched;
    for (int i = 1; i < last; ++i) {
        const int c = info.categories[i];
        if (static_cast<uint32_t>(c) < MAX_CATEGORIES) each(row[c]);
    }
}

}  // namespace counting_detail

inline void countConnectionOpened(ResultStruct& acc) {
    ++acc.totals.connections;
    ++acc.totals.openConnections;
    acc.totalsUpdated = 1;
}

inline void countBytesReceived(ResultStruct& acc, const RequestInfo& info, int32_t bytes) {
    using namespace counting_detail;
    add32(acc.totals.bytesReceived, bytes);
    acc.totalsUpdated = 1;
    if (!hasSite(info)) return;
    add32(acc.site[info.site].bytesReceived, bytes);
    acc.sitesUpdated = 1;
}

inline void countSiteBytesReceived(ResultStruct& acc, const RequestInfo& info, int32_t bytes) {
    using namespace counting_detail;
    if (!hasSite(info)) return;
    add32(acc.site[info.site].bytesReceived, bytes);
    acc.sitesUpdated = 1;
}

inline void countBytesSent(ResultStruct& acc, const RequestInfo& info, int32_t bytes) {
    using namespace counting_detail;
    add32(acc.totals.bytesSent, bytes);
    acc.totalsUpdated = 1;
    if (!hasSite(info)) return;
    add32(acc.site[info.site].bytesSent, bytes);
    acc.sitesUpdated = 1;
    if (info.categoryCount <= 0) return;
    forEachCategory(acc, info, [bytes](CategoryResult& cat) { add32(cat.bytesSent, bytes); });
    acc.categoriesUpdated = 1;
}

inline void countSiteBytesSent(ResultStruct& acc, const RequestInfo& info, int32_t bytes) {
    using namespace counting_detail;
    if (!hasSite(info) || bytes == 0) return;
    add32(acc.site[info.site].bytesSent, bytes);
    acc.sitesUpdated = 1;
    if (info.categoryCount <= 0) return;
    forEachCategory(acc, info, [bytes](CategoryResult& cat) { add32(cat.bytesSent, bytes); });
    acc.categoriesUpdated = 1;
}

inline void markAccumulator(ResultStruct& acc) {
    acc.totalsUpdated = 1;
    acc.sitesUpdated = 1;
    acc.categoriesUpdated = 1;
}

}  // namespace qv
