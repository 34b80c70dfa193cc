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
void countConnectionOpened(ResultStruct& acc);

// The head of a request, classified into info: the totals' requests; for a
// matched site its requests, and its connections and open connections when
// the request is the first of its connection; for each matched category its
// requests and inFlight; the request's start time when a category matched.
void countRequestHead(ResultStruct& acc, RequestInfo& info, bool firstOfConnection);

// Request bytes: the totals' and the request's site's bytesReceived.
void countBytesReceived(ResultStruct& acc, const RequestInfo& info, int32_t bytes);

// Request bytes that the totals already counted when they arrived, charged
// to the request's site once it is known (a front end that learns the
// request only after its bytes, like the socket shim on SSL connections).
void countSiteBytesReceived(ResultStruct& acc, const RequestInfo& info, int32_t bytes);

// Response bytes: the totals', the site's and each listed category's bytesSent.
void countBytesSent(ResultStruct& acc, const RequestInfo& info, int32_t bytes);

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

// Sets all three updated flags.
void markAccumulator(ResultStruct& acc);

}  // namespace qv
