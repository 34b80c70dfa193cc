// The private accumulator and its publication into the store. Every
// publishing process counts into its own ResultStruct (`results`) without any
// cross-process lock, and every requestInterval transactions adds it into its
// structure of the store under that structure's semaphore.
#pragma once

#include "classify.h"
#include "store_layout.h"

#include <cstdint>

// Part codes of reinitializeResult.
enum {
    PART_CATEGORIES = 0,
    PART_TOTALS = 1,
    PART_ALL = 2,
    PART_SITES = 3,
};

extern ResultStruct* results;      // the private accumulator; null until allocated
extern int bucketNumber;           // structure of the store this process publishes into
extern int currentRequestCount;    // transactions counted since the last publication
extern int requestInterval;        // publish after this many (5 unless set)
extern int ormelanShimEnabled;     // 0 disables all measurement in this process

// Allocates the accumulator for the server kind. 1 on success; 0 disables
// measurement in the process.
int createResultStruct(int serverType);

// Zeroes one part (or all) of a structure; full 1 clears the gauges too.
void reinitializeResult(ResultStruct* result, int full, int part);

// Publishes the accumulator into the store and refreshes the configuration
// copy. The caller holds its process mutex.
void writeResult();

// Seconds from start to end (seconds and microseconds each); 0.0 if negative.
double diffTime(int32_t startSeconds, int32_t startMicroseconds, int32_t endSeconds, int32_t endMicroseconds);

// Counts one finished transaction into the accumulator: totals, the matched
// site and each matched category (categories only with a site). statusClass
// is the status / 100; bytes the response length; responseTime is added to
// the categories for classes below 4. Also advances currentRequestCount; the
// caller publishes once it reaches requestInterval. No allocation, no system
// call. The caller holds its process mutex.
void countTransaction(const RequestInfo& info, int statusClass, int32_t bytes, double responseTime);
