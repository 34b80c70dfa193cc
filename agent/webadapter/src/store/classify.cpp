// Request classification against the private configuration copy.
//
// Every request of the server passes through getMatchWebSite and
// matchCategory, so both answer from an index that is rebuilt whenever the
// copy is refreshed, instead of walking every name and pattern:
//
//  * Hosts. A configured name N (optionally followed by a port Q) accepts a
//    small set of exact host texts: N+Q itself, N with ":80" or ":443" when it
//    has no port, and N alone when its port is one of those. Each accepted
//    text (folded to lower case) is stored once with the lowest site that
//    accepts it, per default-port rule (both defaults; ":80" only; ":443"
//    only). A lookup is then one comparison of the whole host (exact, then
//    without regard to case) against the few entries of one hash bucket.
//
//  * Patterns. Every section of a site is precompiled into a kind (exact,
//    prefix, suffix, contains, always, or the general walk) with the first
//    and last literal loaded as words, and two per-site tables keyed by the
//    URI's second and last byte give the set of sections that can possibly
//    match. Patterns with a star at both ends fix neither byte; they are
//    candidates only if the URI holds two rare pairs of bytes of theirs,
//    found in one scan of the URI that also tells where to verify them.
//    Only the candidates are checked, in configuration order, and a
//    category's remaining sections are dropped once one of them matched.
//    The commonest request takes a lean path of its own: a site of at most
//    64 patterns whose candidates are all decided by the URI's length and
//    first 8 bytes.
//
// Both keep exactly the first-match order, the port rules and the
// first-occurrence rule of the plain walk (getMatchWebSitePlain,
// matchCategoryPlain), which stays here as the reference.
//
// Nothing on the request path allocates, makes a system call or writes into
// the caller's text. The index is process-wide, written only when the copy
// is refreshed, and guarded like configInfo by the front end's process mutex.

#include "classify.h"

#include <cstring>

ConfigArea configInfo;

namespace {

// ---- bytes and words ---------------------------------------------------------

inline unsigned char lowerByte(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

inline uint64_t load64(const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// ASCII letters of all eight bytes to lower case; other bytes unchanged.
inline uint64_t lowerWord(uint64_t x) {
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t high = 0x8080808080808080ull;
    uint64_t seven = x & ~high;
    uint64_t geA = seven + ones * (0x80 - 'A');       // bit 7 set where byte >= 'A'
    uint64_t gtZ = seven + ones * (0x80 - 'Z' - 1);   // bit 7 set where byte > 'Z'
    uint64_t upper = (geA ^ gtZ) & ~x & high;
    return x | (upper >> 2);
}

// Case-insensitive equality of text (n bytes, any case) with key (n bytes,
// lower case, readable for at least 8 bytes). Hosts usually arrive in lower
// case already, so a word is folded only when it differs as it stands.
__attribute__((noinline)) bool sameWordLowered(uint64_t text, uint64_t key) { return lowerWord(text) == key; }
inline bool sameWordFolded(uint64_t text, uint64_t key) { return text == key || sameWordLowered(text, key); }

inline bool equalFolded(const char* text, const char* key, int n) {
    if (n >= 8) {
        int i = 0;
        for (; i + 8 < n; i += 8)
            if (!sameWordFolded(load64(text + i), load64(key + i))) return false;
        return sameWordFolded(load64(text + n - 8), load64(key + n - 8));
    }
    for (int i = 0; i < n; ++i)
        if (lowerByte(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(key[i])) return false;
    return true;
}

inline bool equalBytes(const char* a, const char* b, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        if (load64(a + i) != load64(b + i)) return false;
    for (; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// First occurrence of needle (n bytes) in text (len bytes): its offset, or -1.
// An empty needle is found at offset 0.
inline int findFirst(const char* text, int len, const char* needle, int n) {
    if (n == 0) return 0;
    const char first = needle[0];
    for (int i = 0, last = len - n; i <= last; ++i)
        if (text[i] == first && equalBytes(text + i + 1, needle + 1, n - 1)) return i;
    return -1;
}

int boundedLength(const char* text, int width) {
    int n = 0;
    while (n < width && text[n]) ++n;
    return n;
}

// ---- making the copy safe ----------------------------------------------------

template <typename T>
T clampCount(T value, T limit) {
    return value < 0 ? 0 : (value > limit ? limit : value);
}

void terminate(char* field, int width) { field[width - 1] = '\0'; }

// Whatever bytes the store held, after this every count is within its limit,
// every part length within its field and every text terminated in its width,
// so classification can never read outside the copy.
void sanitize(ConfigArea& c) {
    c.siteCount = clampCount(c.siteCount, MAX_WEB_SITES);
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        c.categoryCount[s] = clampCount(c.categoryCount[s], MAX_CATEGORIES);
        c.aliasCount[s] = clampCount(c.aliasCount[s], MAX_SITE_ALIASES);
        terminate(c.siteName[s], HOST_NAME_WIDTH);
        for (auto& alias : c.siteAlias[s]) terminate(alias, HOST_NAME_WIDTH);
        for (auto& category : c.category[s]) {
            terminate(category.name, CATEGORY_NAME_WIDTH);
            category.sectionCount = clampCount(category.sectionCount, MAX_SECTIONS);
            for (auto& section : category.section) {
                section.partCount = clampCount(section.partCount, MAX_SECTION_PARTS);
                section.leadingWildcard = section.leadingWildcard != 0;
                section.trailingWildcard = section.trailingWildcard != 0;
                for (int j = 0; j < MAX_SECTION_PARTS; ++j) {
                    terminate(section.part[j], PATTERN_PART_WIDTH);
                    section.partLength[j] = clampCount(section.partLength[j], PATTERN_PART_WIDTH - 1);
                }
            }
        }
    }
}

// ---- the host index ----------------------------------------------------------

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

HostEntry hostEntries[MAX_HOST_ENTRIES];
int hostEntryCount;
const HostEntry* hostBucket[HOST_BUCKETS];

// Length and last byte (letters folded by setting bit 5; other bytes that
// collide that way only share a bucket).
inline unsigned hostHash(int n, unsigned char last) {
    return (static_cast<unsigned>(n) * 16u + (last | 0x20u)) & (HOST_BUCKETS - 1);
}

void acceptHost(const char* text, int n, int site, bool rule0, bool rule80, bool rule443) {
    if (n <= 0 || n > HOST_KEY_WIDTH - 8) return;
    char key[HOST_KEY_WIDTH] = {};
    for (int i = 0; i < n; ++i) key[i] = static_cast<char>(lowerByte(static_cast<unsigned char>(text[i])));
    unsigned b = hostHash(n, static_cast<unsigned char>(key[n - 1]));
    HostEntry* entry = nullptr;
    for (const HostEntry* e = hostBucket[b]; e; e = e->next)
        if (e->length == n && std::memcmp(e->key, key, n) == 0) {
            entry = &hostEntries[e - hostEntries];
            break;
        }
    if (!entry) {
        if (hostEntryCount >= MAX_HOST_ENTRIES) return;
        entry = &hostEntries[hostEntryCount++];
        entry->length = n;
        entry->next = hostBucket[b];
        entry->site[0] = entry->site[1] = entry->site[2] = -1;
        std::memcpy(entry->key, key, sizeof key);
        hostBucket[b] = entry;
    }
    // Sites are added in ascending order: the first one to accept a text keeps it.
    const bool rules[PORT_RULES] = {rule0, rule80, rule443};
    for (int r = 0; r < PORT_RULES; ++r)
        if (rules[r] && entry->site[r] < 0) entry->site[r] = static_cast<int8_t>(site);
}

// Every exact host text the name accepts, under each port rule.
void acceptName(const char* name, int site) {
    const int m = boundedLength(name, HOST_NAME_WIDTH);
    int k = 0;
    while (k < m && name[k] != ':') ++k;
    const char* port = name + k;
    const int portLength = m - k;
    char text[HOST_KEY_WIDTH];
    acceptHost(name, m, site, true, true, true);
    if (portLength == 0) {
        std::memcpy(text, name, m);
        std::memcpy(text + m, ":80", 3);
        acceptHost(text, m + 3, site, true, true, false);
        std::memcpy(text + m, ":443", 4);
        acceptHost(text, m + 4, site, true, false, true);
    } else if (portLength == 3 && std::memcmp(port, ":80", 3) == 0) {
        acceptHost(name, k, site, true, true, false);
    } else if (portLength == 4 && std::memcmp(port, ":443", 4) == 0) {
        acceptHost(name, k, site, true, false, true);
    }
}

void buildHostIndex(const ConfigArea& c) {
    hostEntryCount = 0;
    for (auto& b : hostBucket) b = nullptr;
    for (int s = 0; s < c.siteCount; ++s) {
        acceptName(c.siteName[s], s);
        for (int a = 0; a < c.aliasCount[s]; ++a) acceptName(c.siteAlias[s][a], s);
    }
}

// Byte-for-byte equality of a host (n bytes) with a key (zero padded past n);
// from 8 bytes on by words, the last one overlapping.
inline bool sameHostBytes(const char* host, const char* key, int n) {
    if (n < 8) return equalBytes(host, key, n);
    for (int i = 0; i + 8 < n; i += 8)
        if (load64(host + i) != load64(key + i)) return false;
    return load64(host + n - 8) == load64(key + n - 8);
}

// The lookup of a host that is not byte for byte one of the accepted texts:
// compared without regard to case.
__attribute__((noinline)) int lookupHostFolded(const char* host, int n, int rule) {
    unsigned b = hostHash(n, static_cast<unsigned char>(host[n - 1]));
    for (const HostEntry* e = hostBucket[b]; e; e = e->next)
        if (e->length == n && equalFolded(host, e->key, n)) return e->site[rule];
    return -1;
}

// Hosts usually arrive in lower case, as configured: an exact comparison
// first, the case-insensitive one only when that finds nothing.
inline int lookupHost(const char* host, int n, int rule) {
    if (static_cast<unsigned>(n - 1) >= static_cast<unsigned>(HOST_KEY_WIDTH - 8)) return -1;
    unsigned b = hostHash(n, static_cast<unsigned char>(host[n - 1]));
    for (const HostEntry* e = hostBucket[b]; e; e = e->next)
        if (e->length == n && sameHostBytes(host, e->key, n)) return e->site[rule];
    return lookupHostFolded(host, n, rule);
}

// The port rule of a default port: 0 for none (":80" and ":443" both), or -1
// for a default port the index was not built for.
int portRule(const char* defaultPort) {
    if (!defaultPort) return 0;
    if (std::strcmp(defaultPort, ":80") == 0) return 1;
    if (std::strcmp(defaultPort, ":443") == 0) return 2;
    return -1;
}

// ---- the pattern index -------------------------------------------------------

enum SectionKind : uint8_t { ALWAYS, EXACT, PREFIX, SUFFIX, CONTAINS, GENERAL };

constexpr int PAIR_SLOTS = 256;
constexpr int PAIR_POSITION_CAP = 254; // positions from here on are recorded as this

struct CompiledSection {
    // The fields of the prefix check come first: it is the commonest one.
    SectionKind kind;
    uint8_t category;
    int16_t length;                    // of the single part (EXACT, PREFIX, SUFFIX, CONTAINS)
    int16_t anchor;                    // a single byte part's search anchor
    // Quick form, for sections decided by the URI's length and first 8 bytes
    // alone (ALWAYS, and EXACT or PREFIX parts of at most 8 bytes): the URI's
    // length less quickLength must not exceed quickSpan (both unsigned).
    uint8_t quick;
    uint8_t pad;
    uint32_t quickLength, quickSpan;
    uint64_t headWord, headMask;       // first min(length, 8) bytes, as loaded from a URI's start
    // Searching sections: a pair of bytes every match has inside the URI.
    uint8_t hasPair;
    uint8_t slot;                      // the pair's slot in the scan
    int16_t pairOffset;                // where the pair sits in the single part
    uint8_t slot2;                     // a second pair every match holds (or the same)
    uint64_t tailWord, tailMask;       // last min(length, 8) bytes, as loaded from a URI's end
    const char* literal;
    const CategorySection* source;     // for GENERAL
};

// Up to 90 sections per site: one bit each, in configuration order.
using SectionSet = unsigned __int128;
constexpr int NO_SECOND_BYTE = 256;    // row of the URIs shorter than two bytes

// The candidate sets of a site of at most 64 sections, one word each.
struct NarrowSets {
    uint64_t bySecondByte[257];
    uint64_t byLastByte[256];
    uint64_t categoryAndBefore[MAX_CATEGORIES];
    uint64_t pairFiltered;
};

struct SiteIndex {
    int narrow;                        // at most 64 sections: `small` holds the sets
    NarrowSets small;
    CompiledSection section[MAX_CATEGORIES * MAX_SECTIONS];
    SectionSet categoryAndBefore[MAX_CATEGORIES];  // sections of categories 0 .. c
    SectionSet bySecondByte[257];      // sections that can match a URI with this second byte
    SectionSet byLastByte[256];        // ... with this last byte
    // Sections with a pair to look for get a number of their own (the first
    // 64 of them; any others are simply not filtered by their pair).
    SectionSet pairFiltered;
    int pairSections;
    uint8_t pairSection[64];           // pair number -> section
    uint64_t bySlot[PAIR_SLOTS];       // pair numbers whose pair falls into this slot
    uint64_t bySlot2[PAIR_SLOTS];      // ... whose second pair does
};

SiteIndex siteIndex[MAX_WEB_SITES];

// The slot of the two bytes at pair, as a 16-bit load sees them (the same
// when the index is built and when a URI is scanned).
inline unsigned slotOf(const char* pair) {
    uint16_t v;
    std::memcpy(&v, pair, 2);
    return (v * 0x9E37u) >> 8 & (PAIR_SLOTS - 1);
}

// How common a byte is in URIs: searches anchor on the least common ones.
int commonness(unsigned char c) {
    if (c == '/') return 100;
    if (c == '.' || c == '-' || c == '_' || c == '=' || c == '&' || c == '?') return 60;
    if (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u') return 40;
    if (c >= 'a' && c <= 'z') return 30;
    if (c >= '0' && c <= '9') return 20;
    return 10;
}

// The least common pair of adjacent bytes of a literal (n >= 2): its offset.
int rarestPair(const char* literal, int n, int* score) {
    int best = 0, bestScore = 1 << 30;
    for (int p = 0; p + 1 < n; ++p) {
        int sc = commonness(static_cast<unsigned char>(literal[p])) +
                 commonness(static_cast<unsigned char>(literal[p + 1]));
        if (sc <= bestScore) {
            best = p;
            bestScore = sc;
        }
    }
    if (score) *score = bestScore;
    return best;
}

// First index i in [from, end) with text[i] == c, or -1; eight bytes a step.
inline int findByte(const char* text, int from, int end, unsigned char c) {
    int i = from;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t pattern = ones * c;
    for (; i + 8 <= end; i += 8) {
        const uint64_t x = load64(text + i) ^ pattern;
        const uint64_t zero = (x - ones) & ~x & (ones << 7);
        if (zero) return i + (__builtin_ctzll(zero) >> 3);
    }
#endif
    for (; i < end; ++i)
        if (static_cast<unsigned char>(text[i]) == c) return i;
    return -1;
}

// Whether the literal (n bytes; its first min(n, 8) bytes also as headWord
// under headMask) stands at `at`, with `end` the end of the text (at + n <= end).
inline bool literalAt(const char* at, const char* end, const char* literal, int n, uint64_t headWord,
                      uint64_t headMask) {
    if (at + 8 <= end)
        return (load64(at) & headMask) == headWord && (n <= 8 || equalBytes(at + 8, literal + 8, n - 8));
    return equalBytes(at, literal, n);
}

// First occurrence of the literal (n >= 1 bytes; its first min(n, 8) bytes
// also as headWord under headMask) in text (len bytes), found through its
// anchor byte at offset k: the offset, or -1.
inline int findFirstAnchored(const char* text, int len, const char* literal, int n, int k, uint64_t headWord,
                             uint64_t headMask) {
    const unsigned char anchor = static_cast<unsigned char>(literal[k]);
    for (int at = k, end = len - n + k + 1; at < end; ++at) {
        at = findByte(text, at, end, anchor);
        if (at < 0) return -1;
        if (literalAt(text + at - k, text + len, literal, n, headWord, headMask)) return at - k;
    }
    return -1;
}

// First index i in [from, end) with text[i] == a and text[i + 1] == b, or -1.
// text must be readable up to end (inclusive).
inline int findPair(const char* text, int from, int end, unsigned char a, unsigned char b) {
    int i = from;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t pa = ones * a, pb = ones * b;
    for (; i + 9 <= end + 1; i += 8) {
        const uint64_t x = (load64(text + i) ^ pa) | (load64(text + i + 1) ^ pb);
        const uint64_t zero = (x - ones) & ~x & (ones << 7);
        if (zero) return i + (__builtin_ctzll(zero) >> 3);
    }
#endif
    for (; i < end; ++i)
        if (static_cast<unsigned char>(text[i]) == a && static_cast<unsigned char>(text[i + 1]) == b) return i;
    return -1;
}

// First occurrence at or after start of the literal (n >= 2 bytes; its first
// min(n, 8) bytes also as headWord under headMask) in text (len bytes), found
// through its pair of bytes at offset p: the offset, or -1.
inline int findFirstByPair(const char* text, int len, int start, const char* literal, int n, int p,
                           uint64_t headWord, uint64_t headMask) {
    const unsigned char a = static_cast<unsigned char>(literal[p]);
    const unsigned char b = static_cast<unsigned char>(literal[p + 1]);
    for (int at = start + p, end = len - n + p + 1; at < end; ++at) {
        at = findPair(text, at, end, a, b);
        if (at < 0) return -1;
        if (literalAt(text + at - p, text + len, literal, n, headWord, headMask)) return at - p;
    }
    return -1;
}

// Bytes b[0..n) placed at the start (or the end) of an 8-byte window, as a
// load from memory would see them on this machine, with the matching mask.
void windowWord(const char* b, int n, bool atEnd, uint64_t* word, uint64_t* mask) {
    unsigned char w[8] = {}, m[8] = {};
    const int k = n < 8 ? n : 8;
    for (int i = 0; i < k; ++i) {
        int at = atEnd ? 8 - k + i : i;
        w[at] = static_cast<unsigned char>(b[atEnd ? n - k + i : i]);
        m[at] = 0xFF;
    }
    std::memcpy(word, w, 8);
    std::memcpy(mask, m, 8);
}

void compileSection(const CategorySection& s, int category, CompiledSection& out) {
    out = CompiledSection{};
    out.category = static_cast<uint8_t>(category);
    out.source = &s;
    const int n = s.partCount;
    if (n == 1) {
        out.literal = s.part[0];
        out.length = static_cast<int16_t>(s.partLength[0]);
        if (!s.leadingWildcard && !s.trailingWildcard)
            out.kind = EXACT;
        else if (!s.leadingWildcard)
            out.kind = PREFIX;
        else if (!s.trailingWildcard)
            out.kind = SUFFIX;
        else
            out.kind = out.length == 0 ? ALWAYS : CONTAINS;
        windowWord(out.literal, out.length, false, &out.headWord, &out.headMask);
        windowWord(out.literal, out.length, true, &out.tailWord, &out.tailMask);
    } else {
        out.kind = n <= 0 ? ALWAYS : GENERAL;
    }
    if (out.kind == ALWAYS) {
        out.quick = 1;
        out.quickLength = 0;
        out.quickSpan = 0xFFFFFFFFu;
        out.headMask = out.headWord = 0;
    } else if ((out.kind == EXACT || out.kind == PREFIX) && out.length <= 8) {
        out.quick = 1;
        out.quickLength = static_cast<uint32_t>(out.length);
        out.quickSpan = out.kind == EXACT ? 0 : 0xFFFFFFFFu - out.quickLength;
    }
    // The rarest byte anchors the search of a single part.
    for (int k = 1; k < out.length; ++k)
        if (commonness(static_cast<unsigned char>(out.literal[k])) <
            commonness(static_cast<unsigned char>(out.literal[out.anchor])))
            out.anchor = static_cast<int16_t>(k);
    // A pattern with stars at both ends fixes neither the URI's second nor its
    // last byte, so those filters cannot drop it. Every part must occur in the
    // URI: the rarest pair of bytes among them is what the URI is scanned for.
    if (!(s.leadingWildcard && s.trailingWildcard) || (out.kind != CONTAINS && out.kind != GENERAL)) return;
    // Two pairs, both of which the URI must hold: the rarest, and the rarest
    // at another place, so that a pattern is seldom taken for a candidate
    // just because the URI holds a common prefix of it.
    int bestScore = 1 << 30, secondScore = 1 << 30, bestPart = -1, bestAt = -1;
    for (int j = 0; j < n; ++j) {
        if (s.partLength[j] < 2) continue;
        int score;
        const int p = rarestPair(s.part[j], s.partLength[j], &score);
        if (score < bestScore) {
            bestScore = score;
            bestPart = j;
            bestAt = p;
        }
    }
    if (bestPart < 0) return;
    out.hasPair = 1;
    out.slot = out.slot2 = static_cast<uint8_t>(slotOf(s.part[bestPart] + bestAt));
    out.pairOffset = static_cast<int16_t>(bestAt);
    for (int j = 0; j < n; ++j)
        for (int p = 0; p + 1 < s.partLength[j]; ++p) {
            if (j == bestPart && p == bestAt) continue;
            const int score = commonness(static_cast<unsigned char>(s.part[j][p])) +
                              commonness(static_cast<unsigned char>(s.part[j][p + 1]));
            if (score < secondScore) {
                secondScore = score;
                out.slot2 = static_cast<uint8_t>(slotOf(s.part[j] + p));
            }
        }
}

// The bytes a URI must have at index 1 and at its end for the section to
// match it; -1 when the section does not fix that byte.
void fixedBytes(const CategorySection& s, int* second, int* last) {
    *second = *last = -1;
    if (s.partCount <= 0) return;
    if (!s.leadingWildcard && s.partLength[0] >= 2) *second = static_cast<unsigned char>(s.part[0][1]);
    const int j = s.partCount - 1;
    if (!s.trailingWildcard && s.partLength[j] >= 1)
        *last = static_cast<unsigned char>(s.part[j][s.partLength[j] - 1]);
}

void buildSiteIndex(const ConfigArea& c, int site) {
    SiteIndex& x = siteIndex[site];
    std::memset(x.categoryAndBefore, 0, sizeof x.categoryAndBefore);
    std::memset(x.bySecondByte, 0, sizeof x.bySecondByte);
    std::memset(x.byLastByte, 0, sizeof x.byLastByte);
    x.pairFiltered = 0;
    x.pairSections = 0;
    std::memset(x.bySlot, 0, sizeof x.bySlot);
    std::memset(x.bySlot2, 0, sizeof x.bySlot2);
    int i = 0;
    SectionSet upTo = 0, anySecond = 0, anyLast = 0;
    for (int cat = 0; cat < c.categoryCount[site]; ++cat) {
        const SiteCategory& category = c.category[site][cat];
        for (int k = 0; k < category.sectionCount; ++k, ++i) {
            const CategorySection& s = category.section[k];
            compileSection(s, cat, x.section[i]);
            const SectionSet bit = static_cast<SectionSet>(1) << i;
            upTo |= bit;
            int second, last;
            fixedBytes(s, &second, &last);
            if (second < 0)
                anySecond |= bit;
            else
                x.bySecondByte[second] |= bit;
            if (last < 0)
                anyLast |= bit;
            else
                x.byLastByte[last] |= bit;
            x.bySecondByte[NO_SECOND_BYTE] |= bit;
            if (x.section[i].hasPair && x.pairSections < 64) {
                x.pairFiltered |= bit;
                x.bySlot[x.section[i].slot] |= 1ull << x.pairSections;
                x.bySlot2[x.section[i].slot2] |= 1ull << x.pairSections;
                x.pairSection[x.pairSections++] = static_cast<uint8_t>(i);
            }
        }
        x.categoryAndBefore[cat] = upTo;
    }
    // Sections that fix no byte there are candidates whatever the byte.
    for (int b = 0; b < 256; ++b) {
        x.bySecondByte[b] |= anySecond;
        x.byLastByte[b] |= anyLast;
    }
    x.narrow = i <= 64;
    if (x.narrow) {
        for (int b = 0; b < 257; ++b) x.small.bySecondByte[b] = static_cast<uint64_t>(x.bySecondByte[b]);
        for (int b = 0; b < 256; ++b) x.small.byLastByte[b] = static_cast<uint64_t>(x.byLastByte[b]);
        for (int c = 0; c < MAX_CATEGORIES; ++c)
            x.small.categoryAndBefore[c] = static_cast<uint64_t>(x.categoryAndBefore[c]);
        x.small.pairFiltered = static_cast<uint64_t>(x.pairFiltered);
    }
}

void buildIndex(const ConfigArea& c) {
    buildHostIndex(c);
    for (int s = 0; s < c.siteCount; ++s) buildSiteIndex(c, s);
}

// The first position of each pair slot in a URI (meaningful for the slots of
// the sections in `present`, the sections whose pair slot the URI holds).
struct PairScan {
    uint8_t first[PAIR_SLOTS];
};

__attribute__((noinline)) SectionSet scanPairs(const SiteIndex& x, PairScan& scan, const char* uri, int len) {
    const uint64_t* bySlot = x.bySlot;
    const uint64_t* bySlot2 = x.bySlot2;
    uint8_t* first = scan.first;
    uint64_t found = 0, found2 = 0;
    // Backwards, so the earliest position is the one that stays. Positions
    // from the cap on are all recorded as the cap.
    int i = len - 2;
    for (; i >= PAIR_POSITION_CAP; --i) {
        const unsigned slot = slotOf(uri + i);
        first[slot] = PAIR_POSITION_CAP;
        found |= bySlot[slot];
        found2 |= bySlot2[slot];
    }
    for (; i >= 0; --i) {
        const unsigned slot = slotOf(uri + i);
        first[slot] = static_cast<uint8_t>(i);
        found |= bySlot[slot];
        found2 |= bySlot2[slot];
    }
    SectionSet present = 0;
    for (found &= found2; found; found &= found - 1)
        present |= static_cast<SectionSet>(1) << x.pairSection[__builtin_ctzll(found)];
    return present;
}

// The sections that search the URI (SUFFIX, CONTAINS, GENERAL), out of the
// request's hot loop. start: no match of the section's pair begins before it.
__attribute__((noinline)) bool matchesSearching(const CompiledSection& s, const char* uri, int len, int start) {
    const int n = s.length;
    switch (s.kind) {
    case SUFFIX:
        if (len < n) return false;
        if (len >= 8) {
            if ((load64(uri + len - 8) & s.tailMask) != s.tailWord) return false;
            if (n > 8 && !equalBytes(uri + len - n, s.literal, n - 8)) return false;
        } else if (!equalBytes(uri + len - n, s.literal, n)) {
            return false;
        }
        // Only the first occurrence counts, and it must end the URI.
        if (n == 0) return len == 0;
        if (s.hasPair)
            return findFirstByPair(uri, len, start, s.literal, n, s.pairOffset, s.headWord, s.headMask) == len - n;
        return findFirstAnchored(uri, len, s.literal, n, s.anchor, s.headWord, s.headMask) == len - n;
    case CONTAINS:
        if (s.hasPair)
            return findFirstByPair(uri, len, start, s.literal, n, s.pairOffset, s.headWord, s.headMask) >= 0;
        return findFirstAnchored(uri, len, s.literal, n, s.anchor, s.headWord, s.headMask) >= 0;
    case GENERAL:
        return matchSection(uri, len, s.source) == 1;
    default:
        return false;
    }
}

// Whether the URI (len >= 1 bytes, head: its first 8 bytes when it has them)
// matches a compiled section. scan: the URI's pairs, when any candidate
// section looks for one.
inline bool matchesCompiled(const CompiledSection& s, const char* uri, int len, uint64_t head, const PairScan& scan) {
    const int n = s.length;
    switch (s.kind) {
    case ALWAYS:
        return true;
    case EXACT:
        if (len != n) return false;
        [[fallthrough]];
    case PREFIX:
        if (len < n) return false;
        if (len >= 8) {
            if ((head & s.headMask) != s.headWord) return false;
            return n <= 8 || equalBytes(uri + 8, s.literal + 8, n - 8);
        }
        return equalBytes(uri, s.literal, n);
    default: {
        // A section with a pair is a candidate only if the URI holds the
        // pair's slot. No occurrence of the literal can begin before the
        // slot's first position less the pair's offset; the literal is most
        // often right there, and then that is its first occurrence.
        int start = 0;
        if (s.hasPair) {
            start = scan.first[s.slot] - s.pairOffset;
            if (start < 0) {
                start = 0;
            } else if ((s.kind == CONTAINS || s.kind == SUFFIX) && start + n <= len) {
                if (literalAt(uri + start, uri + len, s.literal, n, s.headWord, s.headMask))
                    return s.kind == CONTAINS || start == len - n;
            }
        }
        return matchesSearching(s, uri, len, start);
    }
    }
}

// A section of a candidate set that holds no pair-filtered section.
inline bool matchesWithoutPairs(const CompiledSection& s, const char* uri, int len, uint64_t head) {
    const int n = s.length;
    switch (s.kind) {
    case ALWAYS:
        return true;
    case EXACT:
        if (len != n) return false;
        [[fallthrough]];
    case PREFIX:
        if (len < n) return false;
        if (len >= 8) return (head & s.headMask) == s.headWord && (n <= 8 || equalBytes(uri + 8, s.literal + 8, n - 8));
        return equalBytes(uri, s.literal, n);
    default:
        return matchesSearching(s, uri, len, 0);
    }
}

// A narrow site's candidates, some of which look for their pairs.
__attribute__((noinline)) int matchWithPairs(const SiteIndex& x, uint64_t candidates, const char* uri, int length,
                                             int32_t* categories) {
    PairScan scan;
    candidates &= ~x.small.pairFiltered | static_cast<uint64_t>(scanPairs(x, scan, uri, length));
    const uint64_t head = length >= 8 ? load64(uri) : 0;
    int count = 0;
    while (candidates) {
        const CompiledSection& s = x.section[__builtin_ctzll(candidates)];
        candidates &= candidates - 1;
        if (!matchesCompiled(s, uri, length, head, scan)) continue;
        categories[count++] = s.category;
        candidates &= ~x.small.categoryAndBefore[s.category];
    }
    return count;
}

// A site of more than 64 sections: the same as matchCategory's narrow path
// over two-word sets.
__attribute__((noinline)) int matchWide(const SiteIndex& x, unsigned second, unsigned last, const char* uri,
                                        int length, int32_t* categories) {
    SectionSet both = x.bySecondByte[second] & x.byLastByte[last];
    // Sections that must find a literal inside the URI look up where its
    // rarest pair of bytes first occurs; the URI is scanned once for all.
    PairScan scan;
    if (both & x.pairFiltered) both &= ~x.pairFiltered | scanPairs(x, scan, uri, length);
    const uint64_t head = length >= 8 ? load64(uri) : 0;
    uint64_t low = static_cast<uint64_t>(both), high = static_cast<uint64_t>(both >> 64);
    int count = 0;
    while (low | high) {
        int i;
        if (low) {
            i = __builtin_ctzll(low);
            low &= low - 1;
        } else {
            i = 64 + __builtin_ctzll(high);
            high &= high - 1;
        }
        const CompiledSection& s = x.section[i];
        if (!matchesCompiled(s, uri, length, head, scan)) continue;
        categories[count++] = s.category;
        // The category's other sections need no look.
        const SectionSet done = x.categoryAndBefore[s.category];
        low &= ~static_cast<uint64_t>(done);
        high &= ~static_cast<uint64_t>(done >> 64);
    }
    return count;
}

// Every other case of matchCategory: URIs shorter than 8 bytes, sites of
// more than 64 sections, candidates that look for their pairs.
__attribute__((noinline)) void matchCategoryElsewhere(const char* uri, int length, RequestInfo* info) {
    if (!uri || !info) return;
    int count = 0;
    const int site = info->site;
    if (length > 0 && static_cast<unsigned>(site) < static_cast<unsigned>(configInfo.siteCount)) {
        const SiteIndex& x = siteIndex[site];
        const unsigned second = length >= 2 ? static_cast<unsigned char>(uri[1]) : NO_SECOND_BYTE;
        const unsigned last = static_cast<unsigned char>(uri[length - 1]);
        if (!x.narrow) {
            info->categoryCount = matchWide(x, second, last, uri, length, info->categories);
            return;
        }
        const NarrowSets& n = x.small;
        uint64_t candidates = n.bySecondByte[second] & n.byLastByte[last];
        if (candidates & n.pairFiltered) {
            info->categoryCount = matchWithPairs(x, candidates, uri, length, info->categories);
            return;
        }
        // The common case: no candidate needs to search the URI.
        const uint64_t head = length >= 8 ? load64(uri) : 0;
        while (candidates) {
            const CompiledSection& s = x.section[__builtin_ctzll(candidates)];
            candidates &= candidates - 1;
            if (!matchesWithoutPairs(s, uri, length, head)) continue;
            info->categories[count++] = s.category;
            // The category's other sections need no look.
            candidates &= ~n.categoryAndBefore[s.category];
        }
    }
    info->categoryCount = count;
}

// The rest of a narrow site's candidates, none pair-filtered, from the first
// that is not quick on (count categories already listed).
__attribute__((noinline)) void matchNarrowRest(const SiteIndex& x, uint64_t candidates, int count, const char* uri,
                                               int length, RequestInfo* info) {
    const uint64_t head = load64(uri);
    while (candidates) {
        const CompiledSection& s = x.section[__builtin_ctzll(candidates)];
        candidates &= candidates - 1;
        if (!matchesWithoutPairs(s, uri, length, head)) continue;
        info->categories[count++] = s.category;
        candidates &= ~x.small.categoryAndBefore[s.category];
    }
    info->categoryCount = count;
}

}  // namespace

// ---- the design's routines ---------------------------------------------------

void reinitializeRequestInfo(RequestInfo* info) {
    if (!info) return;
    info->site = 0;
    info->categoryCount = 0;
    std::memset(info->categories, 0, sizeof info->categories);
    info->receivedBytes = 0;
}

int doesHostSiteMatch(const char* host, const char* name, int hostLength, const char* defaultPort) {
    if (!host || !name || hostLength < 0) return 0;
    const int n = hostLength;
    const int m = boundedLength(name, HOST_NAME_WIDTH);
    auto sameFolded = [](const char* a, const char* b, int len) {
        for (int i = 0; i < len; ++i)
            if (lowerByte(static_cast<unsigned char>(a[i])) != lowerByte(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    // A port is compared whole: ":8" is not ":80", ":80" is not ":8080".
    auto isDefault = [&](const char* port, int len) {
        if (defaultPort) return static_cast<int>(std::strlen(defaultPort)) == len && sameFolded(port, defaultPort, len);
        return (len == 3 && sameFolded(port, ":80", 3)) || (len == 4 && sameFolded(port, ":443", 4));
    };
    if (m == n && sameFolded(host, name, n)) return 1;
    int h = 0;
    while (h < n && host[h] != ':') ++h;
    int k = 0;
    while (k < m && name[k] != ':') ++k;
    if (h < n) {
        if (h != k || !sameFolded(host, name, h)) return 0;
        if (k < m) return (m - k == n - h && sameFolded(host + h, name + k, n - h)) ? 1 : 0;
        return isDefault(host + h, n - h) ? 1 : 0;
    }
    if (m < n || !sameFolded(host, name, n)) return 0;
    return (k == n && isDefault(name + n, m - n)) ? 1 : 0;
}

int matchSection(const char* uri, int length, const CategorySection* section) {
    if (!uri || !section || length < 0) return 0;
    const int n = section->partCount;
    if (n == 1 && !section->leadingWildcard && !section->trailingWildcard)
        return (length == section->partLength[0] && equalBytes(uri, section->part[0], length)) ? 1 : 0;
    if (n <= 0) return 1;
    int cursor = 0;
    for (int j = 0; j < n && j < MAX_SECTION_PARTS; ++j) {
        const int partLength = section->partLength[j];
        int found = findFirst(uri + cursor, length - cursor, section->part[j], partLength);
        if (found < 0) return 0;
        const int at = cursor + found;
        if (j == 0 && !section->leadingWildcard && at != 0) return 0;
        if (j == n - 1 && !section->trailingWildcard && at + partLength != length) return 0;
        cursor = at + partLength;
    }
    return 1;
}

void getMatchWebSitePlain(const char* host, int length, RequestInfo* info, const char* defaultPort) {
    if (!info || !host) return;
    info->site = -1;
    if (length <= 0 || configInfo.siteCount <= 0) return;
    for (int s = 0; s < configInfo.siteCount; ++s) {
        if (doesHostSiteMatch(host, configInfo.siteName[s], length, defaultPort)) {
            info->site = s;
            return;
        }
        for (int a = 0; a < configInfo.aliasCount[s]; ++a)
            if (doesHostSiteMatch(host, configInfo.siteAlias[s][a], length, defaultPort)) {
                info->site = s;
                return;
            }
    }
}

void getMatchWebSiteDefaultPort(const char* host, int length, RequestInfo* info, const char* defaultPort) {
    if (!info || !host) return;
    const int rule = portRule(defaultPort);
    if (rule < 0) {
        getMatchWebSitePlain(host, length, info, defaultPort);
        return;
    }
    info->site = lookupHost(host, length, rule);
}

void getMatchWebSite(const char* host, int length, RequestInfo* info) {
    if (!info || !host) return;
    info->site = lookupHost(host, length, 0);
}

void matchCategoryPlain(const char* uri, int length, RequestInfo* info) {
    if (!uri || !info) return;
    info->categoryCount = 0;
    if (length <= 0 || info->site < 0 || info->site >= configInfo.siteCount) return;
    const int site = info->site;
    for (int c = 0; c < configInfo.categoryCount[site]; ++c) {
        const SiteCategory& category = configInfo.category[site][c];
        for (int k = 0; k < category.sectionCount; ++k)
            if (matchSection(uri, length, &category.section[k])) {
                info->categories[info->categoryCount++] = c;
                break;
            }
    }
}

void matchCategory(const char* uri, int length, RequestInfo* info) {
    if (!uri || !info) return;
    const int site = info->site;
    if (length < 8 || static_cast<unsigned>(site) >= static_cast<unsigned>(configInfo.siteCount) ||
        !siteIndex[site].narrow)
        return matchCategoryElsewhere(uri, length, info);
    const SiteIndex& x = siteIndex[site];
    uint64_t candidates = x.small.bySecondByte[static_cast<unsigned char>(uri[1])] &
                          x.small.byLastByte[static_cast<unsigned char>(uri[length - 1])];
    if (candidates & x.small.pairFiltered) return matchCategoryElsewhere(uri, length, info);
    // The common case, kept lean: sections decided by the URI's length and
    // first 8 bytes. The first other one hands the rest over.
    const uint64_t head = load64(uri);
    int count = 0;
    while (candidates) {
        const CompiledSection& s = x.section[__builtin_ctzll(candidates)];
        if (!s.quick) return matchNarrowRest(x, candidates, count, uri, length, info);
        candidates &= candidates - 1;
        if (static_cast<uint32_t>(length) - s.quickLength > s.quickSpan || (head & s.headMask) != s.headWord)
            continue;
        info->categories[count++] = s.category;
        // The category's other sections need no look.
        candidates &= ~x.small.categoryAndBefore[s.category];
    }
    info->categoryCount = count;
}

void installConfigInfo(const ConfigArea& config) {
    if (&config != &configInfo) std::memcpy(&configInfo, &config, sizeof configInfo);
    sanitize(configInfo);
    buildIndex(configInfo);
}

int refreshConfigFrom(const ConfigArea* store) {
    if (!store) return 0;
    // The store may change while it is copied: keep the version that was
    // compared, so a push that lands during the copy is copied again next time.
    const int32_t version = *static_cast<const volatile int32_t*>(&store->configVersion);
    if (version <= configInfo.configVersion) return 0;
    std::memcpy(&configInfo, store, sizeof configInfo);
    configInfo.configVersion = version;
    installConfigInfo(configInfo);
    return 1;
}
