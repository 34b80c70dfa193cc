// The host index of a configuration copy. A configured name N (optionally
// followed by a port Q) accepts a small set of exact host texts: N+Q itself,
// N with ":80" or ":443" when it has no port, and N alone when its port is one
// of those. Each accepted text (folded to lower case) is stored once with the
// lowest site that accepts it, per default-port rule (both defaults; ":80"
// only; ":443" only). A lookup is then one comparison of the whole host
// (exact, then without regard to case) against the few entries of one bucket.
//
// Entries chain to each other by address, so an index lives where it was
// built and is never copied byte for byte.
#pragma once

#include "bytes.h"
#include "store_layout.h"

#include <cstdint>

namespace qv {

constexpr int PORT_RULES = 3;          // both defaults, ":80" only, ":443" only
constexpr int HOST_KEY_WIDTH = 144;    // a 127-byte name with ":443", padded for word loads
constexpr int MAX_HOST_ENTRIES = MAX_WEB_SITES * (1 + MAX_SITE_ALIASES) * 3;
constexpr int HOST_BUCKETS = 512;

struct HostEntry {
    const HostEntry* next;             // next entry of the bucket, or null
    int32_t length;
    int8_t site[PORT_RULES];           // lowest site accepting this text, or -1
    char key[HOST_KEY_WIDTH];          // lower case, zero padded
};

struct HostIndex {
    HostEntry entries[MAX_HOST_ENTRIES];
    int entryCount;
    const HostEntry* bucket[HOST_BUCKETS];
};

// Builds the index of the configured names and aliases of a sanitised copy.
void buildHostIndex(HostIndex& index, const ConfigArea& config);

// The port rule of a default port: 0 for none (":80" and ":443" both), or -1
// for a default port the index was not built for.
int portRule(const char* defaultPort);

constexpr uint64_t HOST_HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;

inline unsigned hostBucketOf(uint64_t h) { return static_cast<unsigned>(h >> 55) & (HOST_BUCKETS - 1); }

// The bucket of a host (n >= 1 bytes) as it stands, from its first, middle
// (beyond 16 bytes) and last eight bytes: names that differ only in their middle
// (www1.site7.example.com, www1.site8.example.com) spread over the buckets.
// Keys are stored in lower case, so a host in lower case lands in its key's
// bucket. fold: the bucket of the host folded to lower case.
template <bool fold>
inline unsigned hostHash(const char* host, int n) {
    const auto word = [](uint64_t w) { return fold ? lowerWord(w) : w; };
    uint64_t h = static_cast<uint64_t>(n);
    if (n >= 8) {
        h = (h ^ word(load64(host))) * HOST_HASH_MULTIPLIER;
        // Two words cover a host of up to 16 bytes; a longer one has its
        // middle too.
        if (n > 16) h = (h ^ word(load64(host + (n - 8) / 2))) * HOST_HASH_MULTIPLIER;
        h = (h ^ word(load64(host + n - 8))) * HOST_HASH_MULTIPLIER;
    } else {
        uint64_t w = 0;
        for (int i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(host[i])) << (8 * i);
        h = (h ^ word(w)) * HOST_HASH_MULTIPLIER;
    }
    return hostBucketOf(h);
}

// The lookup of a host that is not byte for byte one of the accepted texts:
// compared without regard to case.
int lookupHostFolded(const HostIndex& index, const char* host, int n, int rule);

// Byte-for-byte equality of a host (n bytes) with a key (zero padded past n);
// from 8 bytes on by words, the last one overlapping.
inline bool sameHostBytes(const char* host, const char* key, int n) {
    if (n < 8) return equalBytes(host, key, n);
    for (int i = 0; i + 8 < n; i += 8)
        if (load64(host + i) != load64(key + i)) return false;
    return load64(host + n - 8) == load64(key + n - 8);
}

// The lowest site that accepts the host (n bytes) under the port rule, or -1.
// Hosts usually arrive in lower case, as configured: an exact comparison
// first, the case-insensitive one only when that finds nothing.
inline int lookupHost(const HostIndex& index, const char* host, int n, int rule) {
    if (static_cast<unsigned>(n - 1) >= static_cast<unsigned>(HOST_KEY_WIDTH - 8)) return -1;
    for (const HostEntry* e = index.bucket[hostHash<false>(host, n)]; e; e = e->next)
        if (e->length == n && sameHostBytes(host, e->key, n)) return e->site[rule];
    return lookupHostFolded(index, host, n, rule);
}

}  // namespace qv
