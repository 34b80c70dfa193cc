// The host index of a configuration copy. A configured name N (optionally
// followed by a port Q) accepts a small set of exact host texts: N+Q itself,
// N with ":80" or ":443" when it has no port, and N alone when its port is one
// of those. Each accepted text (folded to lower case) is stored once with the
// lowest site that accepts it, per default-port rule (both defaults; ":80"
// only; ":443" only). A lookup is then one comparison of the whole host
// (exact, then without regard to case) against the few entries of one bucket.
//
// A host is seen through three words: its first, middle and last eight
// bytes (a host of fewer than 8 bytes: one zero-padded word, three times).
// They pick the bucket, and for a host of up to 24 bytes they hold every
// byte, so comparing them with an entry's is comparing the whole host.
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
constexpr int HOST_WORDS_COVER = 24;   // hosts of up to this many bytes are their three words
constexpr int HOST_FAST_LENGTH = 32;   // ... and of up to this many, with two more words

struct HostEntry {
    const HostEntry* next;             // next entry of the bucket, or null
    int32_t length;
    int8_t site[PORT_RULES];           // lowest site accepting this text, or -1
    uint64_t first, middle, last;      // the key's three words
    char key[HOST_KEY_WIDTH];          // lower case, zero padded
};

// A bit per (length, first and last word with bit 5 of every byte set), of
// every key: a host whose bit is clear has no key in any case, so a host
// that the exact lookup missed is turned away without being folded.
constexpr int HOST_FILTER_BITS = 2048;

struct HostIndex {
    HostEntry entries[MAX_HOST_ENTRIES];
    int entryCount;
    const HostEntry* bucket[HOST_BUCKETS];
    uint64_t anyCase[HOST_FILTER_BITS / 64];
};

// Builds the index of the configured names and aliases of a sanitised copy.
void buildHostIndex(HostIndex& index, const ConfigArea& config);

// The port rule of a default port: 0 for none (":80" and ":443" both), or -1
// for a default port the index was not built for.
int portRule(const char* defaultPort);

constexpr uint64_t HOST_HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;

// The three words of a host of n >= 8 bytes.
inline uint64_t hostMiddleWord(const char* host, int n) { return load64(host + ((n - 8) >> 1)); }

// The bucket of a host from its three words. Keys are stored in lower case,
// so a host in lower case lands in its key's bucket. One multiplication: the
// top bits of a product depend on every bit of what is multiplied (the
// length is left to the entry's comparison).
inline unsigned hostBucket(uint64_t first, uint64_t middle, uint64_t last) {
    return static_cast<unsigned>((first ^ (middle + last)) * HOST_HASH_MULTIPLIER >> 55) & (HOST_BUCKETS - 1);
}

// The filter bit of a host of n >= 8 bytes (first and last: its first and
// last words). Setting bit 5 of every byte makes letters of either case one.
inline unsigned anyCaseBit(int n, uint64_t first, uint64_t last) {
    constexpr uint64_t caseBits = 0x2020202020202020ull;
    const uint64_t h = ((static_cast<uint64_t>(n) ^ (first | caseBits)) * HOST_HASH_MULTIPLIER ^ (last | caseBits)) *
                       HOST_HASH_MULTIPLIER;
    return static_cast<unsigned>(h >> 53) & (HOST_FILTER_BITS - 1);
}

// The lookup of a host of 8 to 32 bytes that is not byte for byte one of the
// accepted texts (given its three words): compared without regard to case.
__attribute__((noinline)) int lookupHostFolded(const HostIndex& index, const char* host, int n, uint64_t first,
                                               uint64_t middle, uint64_t last, int rule);

// The lookup of a host of any other length (none of at most 0 bytes or
// longer than a key).
__attribute__((noinline)) int lookupHostOther(const HostIndex& index, const char* host, int n, int rule);

// The lowest site that accepts the host (n bytes) under the port rule, or -1.
// Hosts usually arrive in lower case, as configured, and of 8 to 32 bytes:
// an exact comparison of their words first, the case-insensitive one only
// when that finds nothing.
inline int lookupHost(const HostIndex& index, const char* host, int n, int rule) {
    if (static_cast<unsigned>(n - 8) > static_cast<unsigned>(HOST_FAST_LENGTH - 8))
        return lookupHostOther(index, host, n, rule);
    const uint64_t first = load64(host), middle = hostMiddleWord(host, n), last = load64(host + n - 8);
    for (const HostEntry* e = index.bucket[hostBucket(first, middle, last)]; e; e = e->next)
        if (e->length == n && e->first == first && e->middle == middle && e->last == last &&
            (n <= HOST_WORDS_COVER ||
             (load64(host + 8) == load64(e->key + 8) && load64(host + 16) == load64(e->key + 16))))
            return e->site[rule];
    return lookupHostFolded(index, host, n, first, middle, last, rule);
}

}  // namespace qv
