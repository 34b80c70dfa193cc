// The reporters' logic, in plain C++: attaching the store, reading and
// consuming the published figures, pushing the monitoring configuration. The
// JNI libraries are a thin layer over these functions; tests call them
// directly. Every argument may be out of range; nothing is ever written
// outside a field of the store or outside the caller's arrays.
#pragma once

#include "store_layout.h"

#include <cstdint>

constexpr int TOTALS_VALUES = 10;     // connections, requests, abortedConnections, errors, bytesSent,
                                      // bytesReceived, openConnections, status3xx, status4xx, status5xx
constexpr int CATEGORY_VALUES = 6;    // requests, errors, abortedRequests, bytesSent, average time, inFlight

// Attach address of the store (as the Java side holds it), or -1.
int64_t reporterCheckShmid(int shmid);
// Detaches the store if the address is not 0; always 1.
int reporterDetach(int64_t address);

// Read and consume: 1 on success (values filled), 0 when refused (values untouched).
// values holds valueCount doubles; rows of categories hold rowLength each.
int reportTotals(int shmid, int64_t address, int structures, double* values, int valueCount);
int reportSite(int shmid, int64_t address, int structures, int site, int lastSite, double* values, int valueCount);
// rows[c] for c < rowCount, each with rowLength[c] doubles; a null or short row
// among the categories asked for refuses the read.
int reportCategories(int shmid, int64_t address, int structures, int site, int categoryCount, int lastSite,
                     double* const* rows, const int* rowLength, int rowCount);

// Configuration pushes: 1 on success, 0 when refused.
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
