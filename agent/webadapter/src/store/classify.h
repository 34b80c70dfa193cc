// Request classification: which configured web site a request's host names,
// and which URL categories of that site its URI falls into.
//
// Classification works only on a configuration copy: a sanitised private copy
// of the store's ConfigArea together with the lookup indexes built from it
// (host_index.h, pattern_index.h). A copy is a value that every routine here
// takes as an argument; it changes only through refreshConfigCopy or
// installConfig, which rebuild it in place. A front end with one copy guards
// it with its process mutex; one that classifies on several threads while
// another refreshes keeps two copies and never refreshes one that a thread
// is reading.
//
// Nothing on the request path allocates, makes a system call or writes into
// the caller's text. The plain walk over names and patterns
// (getMatchWebSitePlain, matchCategoryPlain) is the reference the indexed
// routines must agree with.
#pragma once

#include "host_index.h"
#include "pattern_index.h"
#include "store_layout.h"

#include <cstdint>

namespace qv {

// The classification of one request.
struct RequestInfo {
    int32_t site;                          // matched web site, or -1
    int32_t startSeconds;                  // when the request began (front ends that time it)
    int32_t startMicroseconds;
    int32_t categoryCount;                 // matched categories, 0 .. MAX_CATEGORIES
    int32_t categories[MAX_CATEGORIES];    // their numbers, ascending
    int32_t receivedBytes;                 // request bytes not yet charged to a site (socket shim)
};

// A configuration copy: built in place, never copied byte for byte (its
// indexes point into it). Zero-filled it is an empty configuration of
// version 0, so the first configuration pushed into a store is newer.
struct ConfigCopy {
    ConfigArea area;                       // every count within its limit, every text terminated
    HostIndex hosts;
    SiteIndex sites[MAX_WEB_SITES];
};

// Clears site, categories and received bytes (the site to 0).
void reinitializeRequestInfo(RequestInfo* info);

// Sets info->site to the first site whose name or alias matches the host
// (length bytes, need not be terminated), or -1. A name without a port also
// matches the host with ":80" or ":443".
void getMatchWebSite(const ConfigCopy& copy, const char* host, int length, RequestInfo* info);

// The socket shim's form: a name without a port matches the host with the
// connection's default port (":80" plain, ":443" SSL) only.
void getMatchWebSiteDefaultPort(const ConfigCopy& copy, const char* host, int length, RequestInfo* info,
                                const char* defaultPort);

// 1 if the host (hostLength bytes) matches the configured name, else 0.
// defaultPort null: ":80" and ":443" both stand for no port.
int doesHostSiteMatch(const char* host, const char* name, int hostLength, const char* defaultPort = nullptr);

// Fills info's category list from the URI (length bytes, never written to)
// for info->site.
void matchCategory(const ConfigCopy& copy, const char* uri, int length, RequestInfo* info);

// 1 if the URI (length bytes) matches the pattern, else 0. Safe on any
// section, sanitised or not: counts and lengths are kept within their fields.
int matchSection(const char* uri, int length, const CategorySection* section);

// The plain walk, in configuration order.
void getMatchWebSitePlain(const ConfigCopy& copy, const char* host, int length, RequestInfo* info,
                          const char* defaultPort);
void matchCategoryPlain(const ConfigCopy& copy, const char* uri, int length, RequestInfo* info);

// Makes the copy hold the configuration (sanitised and indexed).
void installConfig(ConfigCopy& copy, const ConfigArea& config);

// If the store's configVersion is newer than the copy's (signed comparison),
// copies the store's configuration into the copy and rebuilds its indexes.
// Returns 1 if it copied. The store may change during the copy: the copy
// keeps the version it compared, so a push that lands meanwhile is copied
// again next time.
int refreshConfigCopy(ConfigCopy& copy, const ConfigArea* store);

// Whether the store holds a configuration newer than the copy: one load of
// the store's version word, with acquire order (a push writes the version
// last, with release order), and a signed compare. Cheap enough to ask
// before every classification.
inline bool storeConfigIsNewer(const ConfigCopy& copy, const ConfigArea* store) {
    return store && __atomic_load_n(&store->configVersion, __ATOMIC_ACQUIRE) > copy.area.configVersion;
}

// refreshConfigCopy when storeConfigIsNewer, else nothing: the form for the
// request path, a load and a compare while the configuration stays. Returns
// 1 if it copied. Its caller holds whatever guards the copy, and has
// published (or otherwise settled) the figures it counted under the copy
// first: site and category numbers mean what the copy's configuration says,
// and the next one may number them differently.
inline int refreshConfigCopyIfNewer(ConfigCopy& copy, const ConfigArea* store) {
    return storeConfigIsNewer(copy, store) ? refreshConfigCopy(copy, store) : 0;
}

}  // namespace qv
