// The reporters' logic, in plain C++: attaching the store, reading and
// consuming the published figures, pushing the monitoring configuration. The
// JNI libraries are a thin layer over these functions; tests call them
// directly. Every argument may be out of range; nothing is ever written
// outside a field of the store or outside the caller's arrays.
#pragma once

#include "store_layout.h"

#include <cstdint>
#include <type_traits>

constexpr int TOTALS_VALUES = 10;     // connections, requests, abortedConnections, errors, bytesSent,
                                      // bytesReceived, openConnections, status3xx, status4xx, status5xx
constexpr int CATEGORY_VALUES = 6;    // requests, errors, abortedRequests, bytesSent, average time, inFlight

// Attaches the store and records the attachment in this library's table;
// the attach address (as the Java side holds it), or -1 for a segment that is
// missing, not a store, or marked for deletion.
int64_t reporterCheckShmid(int shmid);
// Detaches an address that this library attached and has not detached since,
// and forgets it; any other address is left alone. Always 1.
int reporterDetach(int64_t address);

// Every read and push works only through an address this library attached
// for that shmid; any other address is refused with 0 and never touched.
//
// Read and consume: 1 on success (values filled), 0 when refused (values
// untouched). A read takes each structure's store semaphore, adds the part it
// reads if the part's updated flag is 1, and consumes what it added: the
// totals by clearing totalsUpdated, one site's block or one site's category
// entries by zeroing exactly those (the site and category flags stay set, so
// a publication never zeroes figures that a later read of the same cycle has
// yet to take). A structure whose semaphore is not obtained in time is left
// whole for the next read. lastSite is accepted and no longer matters.
//
// A read that finds the store removed by the server (configVersion
// STORE_REMOVED, or the segment marked for deletion) finishes the removal,
// detaches every attachment this library holds of it, and returns 0.
//
// values holds valueCount doubles; rows of categories hold rowLength each.
int reportTotals(int shmid, int64_t address, int structures, double* values, int valueCount);
int reportSite(int shmid, int64_t address, int structures, int site, int lastSite, double* values, int valueCount);
// rows[c] for c < rowCount, each with rowLength[c] doubles; a null or short row
// among the categories asked for refuses the read.
int reportCategories(int shmid, int64_t address, int structures, int site, int categoryCount, int lastSite,
                     double* const* rows, const int* rowLength, int rowCount);

// The sums behind the rows above, for a consumer that keeps them itself
// (qvstore serve). 64 bits, so no number of structures can overflow them.
// Each field of the store's record, as a 64-bit sum.
#define QV_SUM_FIELD(type, name, offset, kind) \
    std::conditional_t<FieldKind::kind == FieldKind::TIME, double, long long> name = 0;

struct CounterSums {
    QV_COUNTER_BLOCK_FIELDS(QV_SUM_FIELD)

    void add(const CounterBlock& b);
    CounterSums& operator+=(const CounterSums& o);
    // The agent's row: TOTALS_VALUES doubles.
    void fill(double* v) const;
};

struct CategorySums {
    QV_CATEGORY_RESULT_FIELDS(QV_SUM_FIELD)   // padding included, never summed

    // inFlight only where it is above zero: below zero is a publisher's
    // transient, not requests in flight.
    void add(const CategoryResult& r);
    CategorySums& operator+=(const CategorySums& o);
    // The agent's row: CATEGORY_VALUES doubles, the average response time
    // responseTimeSum / (requests - errors) when both are above zero.
    void fill(double* v) const;
};

#undef QV_SUM_FIELD

// The reads behind reportTotals, reportSite and reportCategories: the same
// checks, the same consumption under the structure semaphores, the same
// removal on the server's behalf, and the same results (1 read, 0 refused or
// removed). *sums is zeroed first and filled only on 1. readTotals also
// tells, in *published (when given), how many structures held figures
// published since the last read. sums of readCategories holds
// MAX_CATEGORIES entries, of which the first min(categoryCount,
// MAX_CATEGORIES) are read.
int readTotals(int shmid, int64_t address, int structures, CounterSums* sums, int* published = nullptr);
int readSite(int shmid, int64_t address, int structures, int site, CounterSums* sums);
int readCategories(int shmid, int64_t address, int structures, int site, int categoryCount, CategorySums* sums);

// Configuration pushes: 1 on success, 0 when refused (also for a store marked
// for deletion).
int pushPublishPeriod(int shmid, int64_t address, int period);

struct SiteConfigPush {
    int site;
    const char* const* categoryNames;     // categoryCount entries; a null entry is an empty text
    const char* const* categoryPatterns;
    int categoryCount;
    int period;
    const char* siteName;
    int siteCount;
    const char* const* aliases;           // aliasCount entries
    int aliasCount;
};
int pushSiteConfig(int shmid, int64_t address, const SiteConfigPush& push);

// Stores a category's pattern list text as its sections.
void storePatternList(const char* text, SiteCategory* category);
// Stores one pattern (length bytes) as a section.
void storePattern(const char* pattern, int length, CategorySection* section);
