// Classification proper: a host is one lookup in the host index; a URI is
// matched only against the candidate sections that the site's pattern index
// gives for its second, third and last byte, in configuration order,
// dropping a category's remaining sections once one of them matched.
// Candidates decided at the URI's start or end (prefixes, exact texts,
// suffixes) are compared in place. Sections that search the URI are, on a
// site of at most 64 patterns, found by looking at every few pairs of the
// URI's bytes when their literals are long enough (the site's pair sample),
// else by one pass of the URI through the site's literal scan; otherwise
// they first ask whether the URI holds every byte of their literals (the
// URI's byte set is made once), and then let the C library's memchr skip to
// the places their rarest byte stands. The commonest request takes a lean
// path of its own: a site of at most 64 patterns whose candidates are all
// decided at the URI's start. A site whose every pattern searches the URI
// through its pair sample skips the byte tables, which would give every
// pattern anyway.
//
// All of them keep exactly the first-match order, the port rules and the
// first-occurrence rule of the plain walk (classify_plain.cpp).
#include "classify.h"

#include "bytes.h"

#include <cstddef>
#include <cstring>

namespace qv {

namespace {

inline int lowestSection(uint64_t set) { return __builtin_ctzll(set); }

// The one walk over a candidate set: lowest section first, each matching
// section lists its category and drops the category's other sections (and
// those of earlier categories, which are already decided). Returns the
// number of categories listed.
template <typename Set, typename Matches>
inline int collectCategories(Set candidates, const Set* categoryAndBefore, const CompiledSection* sections,
                             int32_t* categories, Matches matches) {
    int count = 0;
    while (candidates) {
        const CompiledSection& s = sections[lowestSection(candidates)];
        candidates &= candidates - 1;
        if (!matches(s)) continue;
        categories[count++] = s.category;
        candidates &= ~categoryAndBefore[s.category];
    }
    return count;
}

// The first positions of the pair slots of a URI (meaningful for the slots of
// the sections the scan reports as present).
struct PairScan {
    uint8_t first[PAIR_SLOTS];
};

// The same over a wide set, a word at a time: the low word holds the
// earlier sections, so it is walked first.
template <typename Matches>
inline int collectCategories(SectionSet candidates, const SectionSet* categoryAndBefore,
                             const CompiledSection* sections, int32_t* categories, Matches matches) {
    uint64_t low = static_cast<uint64_t>(candidates), high = static_cast<uint64_t>(candidates >> 64);
    int count = 0;
    while (low) {
        const CompiledSection& s = sections[__builtin_ctzll(low)];
        low &= low - 1;
        if (!matches(s)) continue;
        categories[count++] = s.category;
        const SectionSet done = categoryAndBefore[s.category];
        low &= ~static_cast<uint64_t>(done);
        high &= ~static_cast<uint64_t>(done >> 64);
    }
    while (high) {
        const CompiledSection& s = sections[64 + __builtin_ctzll(high)];
        high &= high - 1;
        if (!matches(s)) continue;
        categories[count++] = s.category;
        high &= ~static_cast<uint64_t>(categoryAndBefore[s.category] >> 64);
    }
    return count;
}

// The URI as the candidate walk sees it.
struct Uri {
    const char* text;
    int len;
    uint64_t head;                     // its first 8 bytes, when it has them
    const PairScan* scan;              // its pairs, when they were scanned
};

inline Uri uriOf(const char* uri, int length) { return Uri{uri, length, length >= 8 ? load64(uri) : 0, nullptr}; }

// A URI is scanned for pairs only when more candidates look for one than
// this: the scan costs about a dozen instructions per byte of the URI, a
// candidate searched on its own about a memchr for its rarest byte.
constexpr int PAIR_SCAN_THRESHOLD = 3;

// Scans the URI's pairs once: the pair-filtered sections whose two pairs it
// holds, and where each slot first occurs.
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
    uint64_t low = 0, high = 0;
    for (found &= found2; found; found &= found - 1) {
        const unsigned section = x.pairSection[__builtin_ctzll(found)];
        if (section < 64)
            low |= 1ull << section;
        else
            high |= 1ull << (section - 64);
    }
    return static_cast<SectionSet>(high) << 64 | low;
}

// The number of sections in a set (without the C library's popcount call).
inline int sectionCount(uint64_t set) {
    set = set - ((set >> 1) & 0x5555555555555555ull);
    set = (set & 0x3333333333333333ull) + ((set >> 2) & 0x3333333333333333ull);
    set = (set + (set >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((set * 0x0101010101010101ull) >> 56);
}

// Whether more than eight candidates look for pairs: the scan comes first.
inline bool beyondManyPairs(uint64_t set) { return set && sectionCount(set) > 8; }
inline bool beyondManyPairs(SectionSet set) {
    return set && sectionCount(static_cast<uint64_t>(set)) + sectionCount(static_cast<uint64_t>(set >> 64)) > 8;
}

// Whether the set holds more than PAIR_SCAN_THRESHOLD sections.
inline bool beyondThreshold(uint64_t set) {
    static_assert(PAIR_SCAN_THRESHOLD == 3);
    set &= set - 1;
    set &= set - 1;
    set &= set - 1;
    return set != 0;
}
inline bool beyondThreshold(SectionSet set) {
    const uint64_t low = static_cast<uint64_t>(set), high = static_cast<uint64_t>(set >> 64);
    return beyondThreshold(low) || (high && (low || beyondThreshold(high)));
}

// The candidates that need a byte the URI lacks (missing: the complement of
// the URI's byte set), dropped all at once before the walk: a URI's byte set
// costs two instructions a byte, a search far more. One step per byte the
// URI lacks and some section needs.
template <typename Set>
inline Set withoutMissingBytes(Set candidates, const Set* neededBy, uint64_t neededBytes, uint64_t missing) {
    Set drop = 0;
    for (uint64_t m = missing & neededBytes; m; m &= m - 1) drop |= neededBy[__builtin_ctzll(m)];
    return candidates & ~drop;
}

// Whether the literal (n bytes; its first min(n, 8) bytes also as headWord
// under headMask) stands at `at`, with `end` the end of the text (at + n <= end).
// A literal of up to 16 bytes is two words (the second overlapping the first).
inline bool literalAt(const char* at, const char* end, const char* literal, int n, uint64_t headWord,
                      uint64_t headMask) {
    if (at + 8 <= end)
        return (load64(at) & headMask) == headWord &&
               (n <= 8 || (n <= 16 ? load64(at + n - 8) == load64(literal + n - 8)
                                   : equalBytes(at + 8, literal + 8, n - 8)));
    return equalBytes(at, literal, n);
}

// First occurrence at or after `from` of a literal (n >= 1 bytes) in text
// (len bytes), found through its byte at offset k, the rarest one: memchr
// skips to each place that byte stands, many bytes a step. `same` tells
// whether the literal stands at a place. The offset, or -1.
template <typename Same>
inline int findLiteral(const char* text, int len, int from, int n, int k, unsigned char anchor, Same same) {
    const char* p = text + from + k;
    const char* const end = text + len - n + k + 1;  // one past the last place the anchor can stand
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, anchor, static_cast<std::size_t>(end - p)));
        if (!p) return -1;
        if (same(p - k)) return static_cast<int>(p - k - text);
        ++p;
    }
    return -1;
}

// First occurrence of a single-part section's literal in text (len bytes)
// at or after from.
inline int findSectionLiteral(const char* text, int len, int from, const CompiledSection& s) {
    const char* const end = text + len;
    if (s.hasPair) {
        // Skips to its rarest pair of bytes: the first by memchr, the second
        // compared before the whole literal.
        const int k = s.pairOffset;
        const char second = s.literal[k + 1];
        return findLiteral(text, len, from, s.length, k, static_cast<unsigned char>(s.literal[k]), [&](const char* at) {
            return at[k + 1] == second && literalAt(at, end, s.literal, s.length, s.headWord, s.headMask);
        });
    }
    return findLiteral(text, len, from, s.length, s.anchor, static_cast<unsigned char>(s.literal[s.anchor]),
                       [&](const char* at) { return literalAt(at, end, s.literal, s.length, s.headWord, s.headMask); });
}

// Where the section's literal can first begin, from the URI's pair scan: no
// occurrence begins before its pair's first position less the pair's offset.
inline int earliestStart(const CompiledSection& s, const Uri& u) {
    if (!u.scan || !s.hasPair) return 0;
    const int start = u.scan->first[s.slot] - s.pairOffset;
    return start < 0 ? 0 : start;
}

// Sections decided at the URI's start.
inline bool matchesAtStart(const CompiledSection& s, const Uri& u) {
    const int n = s.length;
    if (s.kind == ALWAYS) return true;
    if (s.kind == EXACT ? u.len != n : u.len < n) return false;
    if (u.len >= 8) return (u.head & s.headMask) == s.headWord && (n <= 8 || equalBytes(u.text + 8, s.literal + 8, n - 8));
    return equalBytes(u.text, s.literal, n);
}


// The URI ends with the suffix's literal: compared in place.
inline bool endsWithLiteral(const CompiledSection& s, const Uri& u) {
    const int n = s.length, len = u.len;
    if (len < n) return false;
    if (len >= 8)
        return (load64(u.text + len - 8) & s.tailMask) == s.tailWord &&
               (n <= 8 || equalBytes(u.text + len - n, s.literal, n - 8));
    return equalBytes(u.text + len - n, s.literal, n);
}

__attribute__((noinline)) bool matchesContains(const CompiledSection& s, const Uri& u) {
    const int start = earliestStart(s, u);
    // Where the scan saw its pair first, the literal most often stands.
    if (start + s.length <= u.len &&
        literalAt(u.text + start, u.text + u.len, s.literal, s.length, s.headWord, s.headMask))
        return true;
    return findSectionLiteral(u.text, u.len, start, s) >= 0;
}

// Whether a literal (n >= 1 bytes, k the offset of its rarest byte) begins
// at a place in [from, to) of text (the literal fits at every such place),
// memchr skipping to the places of its rarest byte: for long stretches.
__attribute__((noinline)) bool occursBetweenFar(const char* text, int from, int to, const char* literal, int n, int k) {
    return findLiteral(text, to - 1 + n, from, n, k, static_cast<unsigned char>(literal[k]),
                       [&](const char* at) { return equalBytes(at, literal, n); }) >= 0;
}

// The same, a short stretch looked through in place, its places tested by
// the rarest byte. Always in line: its callers are the checks in place,
// whose few places are worth no call.
__attribute__((always_inline)) inline bool occursBetween(const char* text, int from, int to, const char* literal, int n,
                                                        int k) {
    if (to - from > 24) return occursBetweenFar(text, from, to, literal, n, k);
    const char anchor = literal[k];
    for (int p = from; p < to; ++p)
        if (text[p + k] == anchor && equalBytes(text + p, literal, n)) return true;
    return false;
}

// Where the pair sample found the literals of a URI: those present, and the
// first place of each.
struct SampleFound {
    uint32_t present;
    int firstAt[MAX_SAMPLED_LITERALS];
};

// A pattern of several parts, as the plain walk matches it: each part at its
// first occurrence after the previous one. A first part that must start the
// URI and a last part that must end it are compared in place first, which
// turns most URIs away without a search; the last part then only must not
// occur between the one before and the end. Parts whose first place the
// pair sample found (partLiteral, found) are not searched for when that
// place lies after the part before.
__attribute__((noinline)) bool matchesGeneral(const CompiledSection& c, const Uri& u, const uint8_t* partLiteral,
                                              const SampleFound* found) {
    const CategorySection& s = *c.source;  // sanitised: counts and lengths within their fields
    const char* uri = u.text;
    const int len = u.len;
    const int n = s.partCount;
    const int last = n - 1;
    int cursor = 0, j = 0;
    // matchesGeneralSection compared the first and last words of a URI of 8
    // bytes or more: a part of at most 8 bytes there needs no second look.
    const bool wordsSeen = len >= 8;
    if (!s.leadingWildcard) {
        const int m = s.partLength[0];
        if (!(wordsSeen && m <= 8) && (len < m || !equalBytes(uri, s.part[0], m))) return false;
        cursor = m;
        j = 1;
    }
    if (!s.trailingWildcard && j <= last) {
        const int m = s.partLength[last];
        if (len - cursor < m || (!(wordsSeen && m <= 8) && !equalBytes(uri + len - m, s.part[last], m))) return false;
    }
    for (; j < n; ++j) {
        const char* part = s.part[j];
        const int m = s.partLength[j];
        const int k = c.partAnchor[j];
        if (j == last && !s.trailingWildcard) {
            // Already seen to end the URI: its first place from the cursor
            // on is the end when it does not begin before.
            if (m == 0) return cursor == len;
            return len - m >= cursor && !occursBetween(uri, cursor, len - m, part, m, k);
        }
        int at = cursor;
        if (m > 0) {
            const unsigned l = partLiteral ? partLiteral[j] : NOT_SAMPLED;
            if (l != NOT_SAMPLED && (found->present >> l & 1) && found->firstAt[l] >= cursor) {
                at = found->firstAt[l];
            } else {
                at = findLiteral(uri, len, cursor, m, k, static_cast<unsigned char>(part[k]),
                                 [&](const char* place) { return equalBytes(place, part, m); });
                if (at < 0) return false;
            }
        }
        cursor = at + m;
    }
    return true;
}

// Whether a GENERAL pattern "*A*B" matches the URI once A first stands at
// `at`: B ends the URI and begins nowhere between A's end and there.
__attribute__((always_inline)) inline bool endFollows(const CompiledSection& c, const char* uri, int length, int at) {
    const CategorySection& s = *c.source;
    const int m1 = s.partLength[1];
    const int cursor = at + s.partLength[0];
    return length - m1 >= cursor && (length < 8 || (load64(uri + length - 8) & c.tailMask) == c.tailWord) &&
           ((length >= 8 && m1 <= 8) || equalBytes(uri + length - m1, s.part[1], m1)) &&
           !occursBetween(uri, cursor, length - m1, s.part[1], m1, c.partAnchor[1]);
}

// A GENERAL pattern "*A*B" in full: a URI too short for both parts, or
// whose last word is not B's, is turned away before A is looked for; A's
// first place is the pair sample's when it found it.
__attribute__((always_inline)) inline bool searchThenEnd(const CompiledSection& c, const Uri& u,
                                                        const uint8_t* partLiteral, const SampleFound* found) {
    const CategorySection& s = *c.source;
    const char* uri = u.text;
    const int len = u.len;
    const int m0 = s.partLength[0];
    if (len - s.partLength[1] < m0 || (len >= 8 && (load64(uri + len - 8) & c.tailMask) != c.tailWord)) return false;
    const unsigned l = partLiteral ? partLiteral[0] : NOT_SAMPLED;
    int at;
    if (l != NOT_SAMPLED && (found->present >> l & 1)) {
        at = found->firstAt[l];
    } else {
        const char* part = s.part[0];
        const int k = c.partAnchor[0];
        at = findLiteral(uri, len, 0, m0, k, static_cast<unsigned char>(part[k]),
                         [&](const char* place) { return equalBytes(place, part, m0); });
        if (at < 0) return false;
    }
    return endFollows(c, uri, len, at);
}

// Whether a suffix's literal (n >= 1 bytes), found at the URI's end, also
// stands before: then its first occurrence is not the one at the end. A
// short URI is looked through in place, its places tested by the literal's
// rarest byte.
inline bool occursBeforeEnd(const CompiledSection& s, const Uri& u) {
    const int places = u.len - s.length;  // where an earlier occurrence can begin
    if (places > 24) return findSectionLiteral(u.text, u.len - 1, 0, s) >= 0;
    return occursBetween(u.text, 0, places, s.literal, s.length, s.anchor);
}

// ... and that is the literal's first occurrence: none begins before. Out
// of line for the walk, whose checks in place are flattened.
__attribute__((noinline)) bool endIsFirstOccurrence(const CompiledSection& s, const Uri& u) {
    return s.length > 0 ? !occursBeforeEnd(s, u) : u.len == 0;
}

// A suffix decided in place: its literal ends the URI and stands nowhere
// before.
inline bool matchesSuffixInPlace(const CompiledSection& s, const Uri& u) {
    return s.length > 0 ? endsWithLiteral(s, u) && !occursBeforeEnd(s, u) : u.len == 0;
}

// A GENERAL section: a URI of 8 bytes or more shows its first and last words
// first (matchesGeneral counts on that), then the parts are matched.
inline bool matchesGeneralSection(const CompiledSection& s, const Uri& u, const uint8_t* partLiteral = nullptr,
                                  const SampleFound* found = nullptr) {
    if (u.len >= 8 &&
        ((u.head & s.headMask) != s.headWord || (load64(u.text + u.len - 8) & s.tailMask) != s.tailWord))
        return false;
    return matchesGeneral(s, u, partLiteral, found);
}

// Flattened: the byte comparisons of the checks in place are worth no call.
__attribute__((flatten)) inline bool matchesAny(const CompiledSection& s, const Uri& u) {
    switch (s.kind) {
    case SUFFIX:
        return endsWithLiteral(s, u) && endIsFirstOccurrence(s, u);
    case CONTAINS:
        return matchesContains(s, u);
    case GENERAL:
        return matchesGeneralSection(s, u);
    default:
        return matchesAtStart(s, u);
    }
}

template <typename Set>
__attribute__((always_inline)) inline int matchCandidates(Set candidates, const Set* categoryAndBefore, Set needsBytes,
                                                         const Set* neededBy, Set pairFiltered, const SiteIndex& x,
                                                         const char* uri, int length, int32_t* categories) {
    PairScan scan;
    Uri u = uriOf(uri, length);
    // The URI's byte set turns most searching candidates away for a few
    // instructions; when many look for pairs, the pair scan does that better,
    // unless the URI lacks a byte that all of those need.
    uint64_t bytes = 0;
    bool whole = false;
    if (beyondManyPairs(candidates & pairFiltered)) {
        bytes = byteSetUntil(uri, length, x.pairCommonBytes, &whole);
        if ((bytes & x.pairCommonBytes) != x.pairCommonBytes) {
            candidates &= ~pairFiltered;
        } else {
            candidates &= ~pairFiltered | static_cast<Set>(scanPairs(x, scan, uri, length));
            u.scan = &scan;
        }
    }
    if (candidates & needsBytes & ~(u.scan ? pairFiltered : 0)) {
        if (!whole) bytes = byteSetOf(uri, length);
        const Set kept = withoutMissingBytes(candidates, neededBy, x.neededBytes, ~bytes);
        candidates = u.scan ? (kept | (candidates & pairFiltered)) : kept;
        if (!u.scan && beyondThreshold(candidates & pairFiltered)) {
            candidates &= ~pairFiltered | static_cast<Set>(scanPairs(x, scan, uri, length));
            u.scan = &scan;
        }
    }
    return collectCategories(candidates, categoryAndBefore, x.section, categories,
                             [&](const CompiledSection& s) { return matchesAny(s, u); });
}

// The candidates a pass over the URI leaves: the GENERAL ones it filters
// (filtered) only when it found all their parts (partsOf, found: bits of
// the pass's own), and the ones it decides only when it matched them.
template <typename Parts>
inline uint64_t leftAfterPass(uint64_t candidates, uint64_t filtered, const Parts* partsOf, Parts found,
                              uint64_t decided, uint64_t matched) {
    for (uint64_t general = candidates & filtered; general; general &= general - 1) {
        const int s = __builtin_ctzll(general);
        if ((found & partsOf[s]) != partsOf[s]) candidates &= ~(1ull << s);
    }
    return candidates & ~(decided & ~matched);
}

// The categories of candidates that all match.
inline int collectAll(const SiteIndex& x, uint64_t candidates, int32_t* categories) {
    return collectCategories(candidates, x.small.categoryAndBefore, x.section, categories,
                             [](const CompiledSection&) { return true; });
}

// A narrow site's candidates after one pass of the URI through the site's
// literal scan: CONTAINS and SUFFIX sections are decided by it, GENERAL ones
// lacking a part dropped; the walk matches the rest as usual.
__attribute__((noinline)) void matchScanned(const SiteIndex& x, const char* uri, int length, RequestInfo* info,
                                            uint64_t candidates) {
    const LiteralScan& t = x.small.scan;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(uri);
    const uint64_t starts = t.starts;
    const uint64_t* byByte = t.byByte;
    uint64_t d = 0, seen = 0;
    const int last = length - 1;
    // The bytes before the last: first the odd few, then eight a step.
    const unsigned char* p = u;
    const unsigned char* const stop = u + last;
    const auto step = [&](unsigned char c) {
        d = ((d << 1) | starts) & byByte[c];
        seen |= d;
    };
    switch (last & 7) {
    case 7: step(*p++); [[fallthrough]];
    case 6: step(*p++); [[fallthrough]];
    case 5: step(*p++); [[fallthrough]];
    case 4: step(*p++); [[fallthrough]];
    case 3: step(*p++); [[fallthrough]];
    case 2: step(*p++); [[fallthrough]];
    case 1: step(*p++); [[fallthrough]];
    default: break;
    }
    for (; p < stop; p += 8) {
        step(p[0]);
        step(p[1]);
        step(p[2]);
        step(p[3]);
        step(p[4]);
        step(p[5]);
        step(p[6]);
        step(p[7]);
    }
    // Literals that end with the URI, and those seen before its last byte: a
    // suffix matches where its first occurrence is the one at the end.
    const uint64_t atEnd = ((d << 1) | starts) & byByte[u[last]];
    const uint64_t anywhere = seen | atEnd;
    uint64_t matched = 0;
    for (uint64_t hits = (anywhere & t.containsEnds) | (atEnd & ~seen & t.suffixEnds); hits; hits &= hits - 1)
        matched |= 1ull << t.sectionOfEnd[__builtin_ctzll(hits)];
    candidates = leftAfterPass(candidates, t.filtered, t.partEnds, anywhere, t.decided, matched);
    if (!(candidates & ~matched)) {
        info->categoryCount = collectAll(x, candidates, info->categories);
        return;
    }
    const Uri v = uriOf(uri, length);
    info->categoryCount = collectCategories(candidates, x.small.categoryAndBefore, x.section, info->categories,
                                            [&](const CompiledSection& s) {
                                                return (matched >> (&s - x.section) & 1) || matchesAny(s, v);
                                            });
}

// The sample's state: the literals found (low word, a bit each) and the
// categories of the CONTAINS sections whose literal was found (high word),
// one register for both.
inline uint32_t literalsFound(uint64_t state) { return static_cast<uint32_t>(state); }
inline uint32_t categoriesFound(uint64_t state) { return static_cast<uint32_t>(state >> 32); }

// The entries (hits) of the pair the URI holds at i: each entry's literal
// tried where it would begin, and added to the state where it stands.
// Inline: a pair that is an entry is seldom seen, but a call would cost
// more than trying it.
__attribute__((always_inline)) inline void tryEntries(const PairSample& t, uint64_t hits, int i, const char* uri,
                                                     int length, uint64_t& state, int* firstAt) {
    for (; hits; hits &= hits - 1) {
        const int e = __builtin_ctzll(hits);
        const unsigned l = t.entryLiteral[e];
        const int start = i - t.entryOffset[e];
        const SampledLiteral& lit = t.literal[l];
        if ((state >> l & 1) || start < 0 || start + lit.length > length ||
            !literalAt(uri + start, uri + length, lit.text, lit.length, lit.headWord, lit.headMask))
            continue;
        state |= lit.found;
        firstAt[l] = start;
    }
}

// The pair sample's look at the URI: every step-th pair of its bytes.
// Returns the state; firstAt holds the first place of each literal found.
__attribute__((always_inline)) inline uint64_t samplePairs(const PairSample& t, const char* uri, int length,
                                                          int* firstAt) {
    const unsigned char* const u = reinterpret_cast<const unsigned char*>(uri);
    const std::ptrdiff_t step = t.step;
    uint64_t state = 0;
    // Places where a pair begins: 0 .. length - 2.
    const std::ptrdiff_t last = length - 1;
    for (std::ptrdiff_t i = 0; i < last; i += step) {
        const uint64_t hits = t.byFirst[u[i]] & t.bySecond[u[i + 1]];
        if (__builtin_expect(hits != 0, 0)) tryEntries(t, hits, static_cast<int>(i), uri, length, state, firstAt);
    }
    return state;
}

// The sections a sampled URI leaves open (rest: neither decided by the
// sample nor turned away for lacking a sampled part), matched in order;
// those of a category already listed are skipped. Returns the categories
// with the ones they add.
__attribute__((noinline)) uint32_t matchOpenSections(const SiteIndex& x, uint64_t rest, uint32_t categories,
                                                     const char* uri, int length, const SampleFound& found) {
    const PairSample& t = x.small.sample;
    const Uri u = uriOf(uri, length);
    for (; rest; rest &= rest - 1) {
        const int i = __builtin_ctzll(rest);
        const CompiledSection& s = x.section[i];
        if (categories >> s.category & 1) continue;
        bool matches;
        switch (s.kind) {
        case SUFFIX:
            matches = matchesSuffixInPlace(s, u);
            break;
        case GENERAL:
            if (s.searchThenEnd) {
                matches = searchThenEnd(s, u, t.partLiteral[i], &found);
                break;
            }
            matches = matchesGeneralSection(s, u, t.partLiteral[i], &found);
            break;
        default:
            matches = matchesAny(s, u);
            break;
        }
        if (matches) categories |= 1u << s.category;
    }
    return categories;
}

// A sampled URI's one open section, a GENERAL "*A*B" whose A the sample
// found first at `at`: the commonest open section, checked in line (the
// long look for B is out of line).
__attribute__((always_inline)) inline uint32_t matchOneSearchThenEnd(const CompiledSection& s, uint32_t categories,
                                                                    const char* uri, int length, int at) {
    if ((categories >> s.category & 1) || !endFollows(s, uri, length, at)) return categories;
    return categories | 1u << s.category;
}

// A narrow site's candidates whose searches all go through the pair sample
// (or that are decided at the URI's start or end): the sample lists the
// categories of the CONTAINS sections whose literal it found and decides
// the others; GENERAL sections lacking a sampled part are dropped, and the
// other open ones matched without searching for their sampled parts again.
// A category is listed once, whichever of its sections matched: the list
// is the categories' bits in ascending order.
__attribute__((noinline)) void matchSampled(const SiteIndex& x, const char* uri, int length, RequestInfo* info,
                                            uint64_t candidates) {
    const PairSample& t = x.small.sample;
    // The literals found are kept apart from their places: the set stays in
    // a register, the places go to the open sections' checks.
    SampleFound found;
    const uint64_t state = samplePairs(t, uri, length, found.firstAt);
    const uint32_t present = literalsFound(state);
    uint32_t categories = categoriesFound(state);
    uint64_t rest = candidates & ~t.decided;
    if (t.literals <= OPEN_TABLE_LITERALS) {
        rest &= ~t.filtered | t.openWhen[present];
    } else {
        rest = leftAfterPass(rest, t.filtered, t.partsOf, present, 0, 0);
    }
    if (rest) {
        const int first = __builtin_ctzll(rest);
        const unsigned l = t.partLiteral[first][0];
        if (!(rest & (rest - 1)) && x.section[first].searchThenEnd && l != NOT_SAMPLED && (present >> l & 1)) {
            categories = matchOneSearchThenEnd(x.section[first], categories, uri, length, found.firstAt[l]);
        } else {
            found.present = present;
            categories = matchOpenSections(x, rest, categories, uri, length, found);
        }
    }
    int count = 0;
    for (; categories; categories &= categories - 1) info->categories[count++] = __builtin_ctz(categories);
    info->categoryCount = count;
}

// A narrow site's candidates that are decided at the URI's start or end:
// no search but the look for an earlier occurrence of a suffix.
__attribute__((noinline)) void matchEnds(const SiteIndex& x, const char* uri, int length, RequestInfo* info,
                                         uint64_t candidates) {
    const Uri u = uriOf(uri, length);
    info->categoryCount =
        collectCategories(candidates, x.small.categoryAndBefore, x.section, info->categories,
                          [&](const CompiledSection& s) {
                              return s.kind == SUFFIX ? matchesSuffixInPlace(s, u) : matchesAtStart(s, u);
                          });
}

// A narrow site's one candidate, a suffix: the commonest case of a site of
// file types, on a frame of its own that holds only the suffix's check.
__attribute__((noinline)) void matchOneSuffix(const CompiledSection& s, const char* uri, int length,
                                              RequestInfo* info) {
    const Uri u{uri, length, 0, nullptr};  // the suffix's check reads only the text and its length
    if (!matchesSuffixInPlace(s, u)) {
        info->categoryCount = 0;
        return;
    }
    info->categories[0] = s.category;
    info->categoryCount = 1;
}

// Whether one pass through the literal scan costs less than searching for
// the candidates one at a time: a pass costs a few instructions per byte of
// the URI, a search about as much as a short pass.
inline bool worthScanning(uint64_t searched, int length) {
    return searched && ((searched & (searched - 1)) || length <= 24);
}

// A narrow site's candidates, some of which search the URI or are given for
// a URI shorter than 8 bytes.
__attribute__((noinline)) void matchNarrow(const SiteIndex& x, const char* uri, int length, RequestInfo* info,
                                           uint64_t candidates) {
    info->categoryCount = matchCandidates(candidates, x.small.categoryAndBefore, x.small.needsBytes, x.small.neededBy,
                                          x.small.pairFiltered, x, uri, length, info->categories);
}

// The rest of the lean path from its first candidate that is not decided by
// the URI's first 8 bytes alone (count: the categories listed before it).
__attribute__((noinline)) void matchLeanRest(const SiteIndex& x, const char* uri, int length, RequestInfo* info,
                                             uint64_t candidates, int count) {
    const uint64_t head = load64(uri);
    while (candidates) {
        const CompiledSection& s = x.section[__builtin_ctzll(candidates)];
        candidates &= candidates - 1;
        if (static_cast<uint32_t>(length) - s.quickLength > s.quickSpan || (head & s.headMask) != s.headWord)
            continue;
        if (!s.quick && !equalBytes(uri + 8, s.literal + 8, s.length - 8)) continue;
        info->categories[count++] = s.category;
        candidates &= ~x.small.categoryAndBefore[s.category];
    }
    info->categoryCount = count;
}

// The lean path: every candidate is decided at the URI's start (a URI of
// at least 8 bytes), most by its length and first 8 bytes alone; the first
// that is not hands the rest over.
__attribute__((noinline)) void matchLean(const SiteIndex& x, const char* uri, int length, RequestInfo* info,
                                         uint64_t candidates) {
    const uint64_t head = load64(uri);
    uint64_t rest = candidates;
    int count = 0;
    while (rest) {
        const CompiledSection& s = x.section[__builtin_ctzll(rest)];
        if (!s.quick) return matchLeanRest(x, uri, length, info, rest, count);
        rest &= rest - 1;
        if (static_cast<uint32_t>(length) - s.quickLength > s.quickSpan || (head & s.headMask) != s.headWord)
            continue;
        info->categories[count++] = s.category;
        rest &= ~x.small.categoryAndBefore[s.category];
    }
    info->categoryCount = count;
}

// The path of a narrow site's candidates (not none) that are not all decided
// at the URI's start: the ends alone, the pair sample, the literal scan, or
// the walk. Each call is the caller's last.
__attribute__((always_inline)) inline void matchNarrowCandidates(const SiteIndex& x, const char* uri, int length,
                                                                 RequestInfo* info, uint64_t candidates) {
    const uint64_t searches = candidates & x.small.searching & ~x.small.suffixes;
    if (!searches) {
        if (!(candidates & (candidates - 1))) {
            const CompiledSection& only = x.section[__builtin_ctzll(candidates)];
            if (only.kind == SUFFIX) return matchOneSuffix(only, uri, length, info);
        }
        return matchEnds(x, uri, length, info, candidates);
    }
    if (!(searches & ~x.small.sample.covered)) return matchSampled(x, uri, length, info, candidates);
    if (worthScanning(candidates & x.small.scan.searched, length))
        return matchScanned(x, uri, length, info, candidates);
    return matchNarrow(x, uri, length, info, candidates);
}

// A site of more than 64 sections.
__attribute__((noinline)) void matchWide(const SiteIndex& x, const char* uri, int length, RequestInfo* info) {
    const unsigned second = length >= 2 ? static_cast<unsigned char>(uri[1]) : NO_SECOND_BYTE;
    const unsigned third = length >= 3 ? static_cast<unsigned char>(uri[2]) : NO_THIRD_BYTE;
    SectionSet candidates = x.bySecondByte[second] & x.byThirdByte[third] &
                            x.byLastByte[static_cast<unsigned char>(uri[length - 1])];
    if (length < 8) candidates &= x.byShortLength[length];
    if (length >= 2) candidates &= x.byLastPair[slotOf(uri + length - 2)];
    info->categoryCount =
        matchCandidates(candidates, x.categoryAndBefore, x.needsBytes, x.neededBy, x.pairFiltered, x, uri, length,
                        info->categories);
}

}  // namespace

void getMatchWebSite(const ConfigCopy& copy, const char* host, int length, RequestInfo* info) {
    if (!info || !host) return;
    info->site = lookupHost(copy.hosts, host, length, 0);
}

void getMatchWebSiteDefaultPort(const ConfigCopy& copy, const char* host, int length, RequestInfo* info,
                                const char* defaultPort) {
    if (!info || !host) return;
    const int rule = portRule(defaultPort);
    if (rule < 0) {
        getMatchWebSitePlain(copy, host, length, info, defaultPort);
        return;
    }
    info->site = lookupHost(copy.hosts, host, length, rule);
}

void matchCategory(const ConfigCopy& copy, const char* uri, int length, RequestInfo* info) {
    if (!uri || !info) return;
    const int site = info->site;
    if (length <= 0 || static_cast<unsigned>(site) >= static_cast<unsigned>(copy.area.siteCount)) {
        info->categoryCount = 0;
        return;
    }
    // The site's index through one pointer: left to itself, the compiler
    // addresses every table from the copy and the site number, which takes
    // a second multiplication and more registers than the path has free.
    const SiteIndex* siteIndex = &copy.sites[site];
    asm("" : "+r"(siteIndex));
    const SiteIndex& x = *siteIndex;
    // Every call below is the function's last, so the common path needs no
    // frame of its own; the paths take the URI and the request where this
    // function has them (their candidates last), so that the hand-over moves
    // nothing but the candidates.
    if (x.route != NARROW_ROUTE) {
        if (x.route == WIDE_ROUTE) return matchWide(x, uri, length, info);
        // Every section a candidate (the route is that of sites that have
        // some), but for a URI shorter than its parts.
        if (length >= 8) return matchSampled(x, uri, length, info, x.small.categoryAndBefore[MAX_CATEGORIES - 1]);
        const uint64_t candidates = x.small.byShortLength[length];
        if (!candidates) {
            info->categoryCount = 0;
            return;
        }
        return matchSampled(x, uri, length, info, candidates);
    }
    if (length < 8) {
        const unsigned second = length >= 2 ? static_cast<unsigned char>(uri[1]) : NO_SECOND_BYTE;
        const unsigned third = length >= 3 ? static_cast<unsigned char>(uri[2]) : NO_THIRD_BYTE;
        uint64_t candidates = x.small.bySecondByte[second] & x.small.byThirdByte[third] &
                              x.small.byLastByte[static_cast<unsigned char>(uri[length - 1])] &
                              x.small.byShortLength[length];
        if (length >= 2) candidates &= x.small.byLastPair[slotOf(uri + length - 2)];
        if (!candidates) {
            info->categoryCount = 0;
            return;
        }
        return matchNarrowCandidates(x, uri, length, info, candidates);
    }
    const uint64_t candidates = x.small.bySecondByte[static_cast<unsigned char>(uri[1])] &
                                x.small.byThirdByte[static_cast<unsigned char>(uri[2])] &
                                x.small.byLastByte[static_cast<unsigned char>(uri[length - 1])];
    if (candidates & x.small.searching) {
        const uint64_t fewer = candidates & x.small.byLastPair[slotOf(uri + length - 2)];
        if (!fewer) {
            info->categoryCount = 0;
            return;
        }
        return matchNarrowCandidates(x, uri, length, info, fewer);
    }
    return matchLean(x, uri, length, info, candidates);
}

}  // namespace qv
