// Request classification: which configured web site a request's host names,
// and which URL categories of that site its URI falls into. Works only on the
// process's private copy of the store's configuration (configInfo), refreshed
// by checkLatestConfigInfo; every refresh also rebuilds the lookup index that
// makes classification cheap. Callers hold their process mutex.
#pragma once

#include "store_layout.h"

#include <cstdint>

struct RequestInfo {
    int32_t site;                          // matched web site, or -1
    int32_t startSeconds;                  // when the request began (front ends that time it)
    int32_t startMicroseconds;
    int32_t categoryCount;                 // matched categories, 0 .. MAX_CATEGORIES
    int32_t categories[MAX_CATEGORIES];    // their numbers, ascending
    int32_t receivedBytes;                 // request bytes seen so far (socket shim)
};

// The private copy of the store's configuration. Its configVersion starts at 0.
extern ConfigArea configInfo;

// Clears site, categories and received bytes.
void reinitializeRequestInfo(RequestInfo* info);

// Sets info->site to the first site whose name or alias matches the host
// (length bytes, need not be terminated), or -1. A name without a port also
// matches the host with ":80" or ":443".
void getMatchWebSite(const char* host, int length, RequestInfo* info);

// The socket shim's form: a name without a port matches the host with the
// connection's default port (":80" plain, ":443" SSL) only.
void getMatchWebSiteDefaultPort(const char* host, int length, RequestInfo* info, const char* defaultPort);

// 1 if the host (hostLength bytes) matches the configured name, else 0.
// defaultPort null: ":80" and ":443" both stand for no port.
int doesHostSiteMatch(const char* host, const char* name, int hostLength, const char* defaultPort = nullptr);

// Fills info's category list from the URI (length bytes, never written to).
void matchCategory(const char* uri, int length, RequestInfo* info);

// 1 if the URI (length bytes) matches the pattern, else 0.
int matchSection(const char* uri, int length, const CategorySection* section);

// If the store's configVersion is newer than the copy's, copies the store's
// configuration into configInfo (made safe to classify against, whatever bytes
// the store held) and rebuilds the index. Returns 1 if it copied.
int checkLatestConfigInfo();

// The same against a given configuration area (the store's, attached).
int refreshConfigFrom(const ConfigArea* store);

// The plain walk over names and patterns, in configuration order: the
// reference that the indexed getMatchWebSite and matchCategory must agree
// with (tests and the differential fuzz target compare them).
void getMatchWebSitePlain(const char* host, int length, RequestInfo* info, const char* defaultPort);
void matchCategoryPlain(const char* uri, int length, RequestInfo* info);

// Installs a configuration as the private copy directly (sanitised and
// indexed as a refresh would); for the creator's initial empty copy and tests.
void installConfigInfo(const ConfigArea& config);
