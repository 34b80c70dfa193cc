// The pattern index of one site of a configuration copy. Every section of
// the site is precompiled into a kind (exact, prefix, suffix, contains,
// always, or the general walk) with its first and last literal loaded as
// words, and tables keyed by the URI's second, third and last byte (and its
// last two) give the set of sections that can possibly match. Sections that
// must search the URI also need the bytes every match holds (byteSetOf): a
// URI that lacks one of them turns them away before any search; a site of
// at most 64 sections finds them all in one pass instead (LiteralScan), or,
// when its literals are long enough, by looking at a few of the URI's pairs
// of bytes only (PairSample).
// Sections are numbered in configuration order, so a set's lowest bit is
// always the next section the plain walk would try.
//
// Compiled sections point into the configuration they were compiled from:
// an index lives beside its configuration and is never copied byte for byte.
#pragma once

#include "store_layout.h"

#include <cstdint>

namespace qv {

enum SectionKind : uint8_t { ALWAYS, EXACT, PREFIX, SUFFIX, CONTAINS, GENERAL };

constexpr int NO_SECOND_BYTE = 256;    // row of the URIs shorter than two bytes
constexpr int NO_THIRD_BYTE = 256;     // ... and than three
constexpr int PAIR_SLOTS = 256;
constexpr int PAIR_POSITION_CAP = 254; // positions from here on are recorded as this
constexpr int MAX_PAIR_SECTIONS = 64;  // sections a site's pair scan looks for

struct CompiledSection {
    // The fields of the prefix check come first: it is the commonest one.
    SectionKind kind;
    uint8_t category;
    int16_t length;                    // of the single part (EXACT, PREFIX, SUFFIX, CONTAINS)
    // Sections decided at the URI's start (ALWAYS, EXACT, PREFIX): the URI's
    // length less quickLength must not exceed quickSpan (both unsigned), and
    // its first 8 bytes under headMask must be headWord. quick: nothing more
    // to compare (a literal of at most 8 bytes).
    uint8_t quick;
    uint8_t anchor;                    // a single part's search anchor: the offset of its rarest byte
    uint8_t partAnchor[MAX_SECTION_PARTS];  // the same for every part (GENERAL)
    uint32_t quickLength, quickSpan;
    uint64_t headWord, headMask;       // first min(length, 8) bytes, as loaded from a URI's start
    uint64_t tailWord, tailMask;       // last min(length, 8) bytes, as loaded from a URI's end
    // Patterns with stars at both ends: two pairs of bytes every match holds,
    // the rarest (at pairOffset in a single part) and the rarest elsewhere.
    // Set only on the sections the URI's pair scan looks for.
    uint8_t hasPair;
    uint8_t slot;                      // the first pair's slot in the scan
    uint8_t slot2;                     // the second's
    // GENERAL "*A*B" (two parts, neither empty, a star in front and none at
    // the end): A searched for, B compared at the end.
    uint8_t searchThenEnd;
    int16_t pairOffset;
    const char* literal;
    const CategorySection* source;     // for GENERAL
};

// Up to 90 sections per site: one bit each, in configuration order.
using SectionSet = unsigned __int128;

// One pass over a URI that finds every literal a narrow site searches for:
// the literals of its sections with a star in front (CONTAINS, SUFFIX, and
// every part of a GENERAL pattern) stand side by side in one word, a bit per
// byte, and the URI is run through them as a shift-and automaton (each byte
// shifts the word, starts every literal afresh and keeps the bits whose
// byte it is). A literal's last bit, set after a byte, says that the literal
// ends there. Sections are taken in configuration order while their
// literals fit; the others are searched for one at a time.
constexpr int SCAN_BITS = 64;

struct LiteralScan {
    uint64_t byByte[256];              // bits of the literal bytes equal to this byte
    uint64_t starts;                   // each literal's first bit
    uint64_t containsEnds;             // last bits of CONTAINS literals
    uint64_t suffixEnds;               // ... of SUFFIX literals
    uint64_t decided;                  // CONTAINS and SUFFIX sections decided by the scan alone
    uint64_t filtered;                 // GENERAL sections turned away when a part is missing
    uint64_t searched;                 // CONTAINS and GENERAL sections among these
    uint8_t sectionOfEnd[SCAN_BITS];   // last bit of a CONTAINS or SUFFIX literal -> section
    uint64_t partEnds[64];             // a filtered GENERAL section's parts: their last bits
};

// The literals a narrow site searches for anywhere in the URI (those of its
// CONTAINS sections and the searched parts of its GENERAL ones), found by
// looking at every step-th pair of the URI's bytes only. Wherever a literal
// of L > step bytes stands, one of the pairs looked at falls among its first
// step pairs; so the pairs at offsets 0 .. step - 1 of every literal are
// entries of two tables (by the pair's first byte and by its second), and a
// pair the URI holds at i that is entry (literal, offset) means the literal
// may begin at i - offset. The pairs are looked at in order, and a literal's
// entries run from its largest offset to its smallest: the first place
// where a literal is found is its first occurrence. The step is the
// shortest literal's length less one (literals shorter than
// MIN_SAMPLE_STEP + 1 bytes are searched for as before).
constexpr int SAMPLE_ENTRIES = 64;
constexpr int MIN_SAMPLE_STEP = 3;
constexpr int MAX_SAMPLE_STEP = 8;
constexpr int MAX_SAMPLED_LITERALS = SAMPLE_ENTRIES / MIN_SAMPLE_STEP;
constexpr uint8_t NOT_SAMPLED = 0xFF;
constexpr int OPEN_TABLE_LITERALS = 8;

struct SampledLiteral {
    const char* text;
    int length;
    uint64_t headWord, headMask;       // its first min(length, 8) bytes, as for literalAt
    // What finding it adds to the sample's state: its own bit (low word) and
    // the categories of the CONTAINS sections whose literal it is (high word).
    uint64_t found;
};

struct PairSample {
    int step;                          // 0: the site searches for no literal this way
    int literals;
    uint64_t byFirst[256];             // entries whose pair begins with this byte
    uint64_t bySecond[256];            // ... ends with it
    uint8_t entryLiteral[SAMPLE_ENTRIES];
    uint8_t entryOffset[SAMPLE_ENTRIES];
    SampledLiteral literal[MAX_SAMPLED_LITERALS];
    uint64_t decided;                  // CONTAINS sections whose literal is sampled: found or not
    uint64_t filtered;                 // GENERAL sections with sampled parts: turned away when one is missing
    uint64_t covered;                  // sections whose searches all go through the sample
    uint32_t partsOf[64];              // a filtered section's sampled parts, as literal bits
    // A site of at most OPEN_TABLE_LITERALS literals: by the literals found,
    // the filtered sections that have all their sampled parts.
    uint64_t openWhen[1 << OPEN_TABLE_LITERALS];
    uint8_t partLiteral[64][MAX_SECTION_PARTS];  // each part's literal, or NOT_SAMPLED
};

// The candidate sets of a site of at most 64 sections, one word each.
struct NarrowSets {
    uint64_t bySecondByte[257];
    uint64_t byThirdByte[257];
    uint64_t byLastByte[256];
    uint64_t byLastPair[PAIR_SLOTS];
    uint64_t categoryAndBefore[MAX_CATEGORIES];
    uint64_t searching;                // sections that search the URI (SUFFIX, CONTAINS, GENERAL)
    uint64_t suffixes;                 // SUFFIX sections
    uint64_t needsBytes;               // sections turned away by a URI that lacks one of their bytes
    uint64_t neededBy[64];             // those among them that need the bytes of this bit
    uint64_t byShortLength[8];         // sections that a URI of this many bytes (0 .. 7) can match
    uint64_t pairFiltered;             // sections the pair scan looks for
    LiteralScan scan;
    PairSample sample;
};

// How a site's URIs are matched: a site of more than 64 sections by the
// wide sets; one of at most 64 by the narrow sets (`small`), or, when every
// one of its sections has a star in front and searches the URI through the
// pair sample alone, by the sample straight away (the byte tables would
// give nearly every section).
enum SiteRoute : int32_t { WIDE_ROUTE, NARROW_ROUTE, SAMPLE_ROUTE };

struct SiteIndex {
    SiteRoute route;
    NarrowSets small;
    CompiledSection section[MAX_CATEGORIES * MAX_SECTIONS];
    SectionSet categoryAndBefore[MAX_CATEGORIES];  // sections of categories 0 .. c
    SectionSet bySecondByte[257];      // sections that can match a URI with this second byte
    SectionSet byThirdByte[257];       // ... with this third byte
    SectionSet byLastByte[256];        // ... with this last byte
    SectionSet byLastPair[PAIR_SLOTS]; // ... whose last two bytes fall into this pair slot
    SectionSet needsBytes;             // sections turned away by a URI that lacks one of their bytes
    SectionSet byShortLength[8];       // sections that a URI of this many bytes (0 .. 7) can match
    // When many candidates search the URI for a literal, one scan of its
    // pairs of bytes turns away those whose pairs it lacks and tells where
    // the others' literals can first stand. Sections with a pair to look for
    // get a number of their own (the first MAX_PAIR_SECTIONS of them).
    SectionSet pairFiltered;
    uint64_t pairCommonBytes;          // bits of the bytes that every one of them needs
    int pairSections;
    uint8_t pairSection[MAX_PAIR_SECTIONS];  // pair number -> section
    uint64_t bySlot[PAIR_SLOTS];       // pair numbers whose first pair falls into this slot
    uint64_t bySlot2[PAIR_SLOTS];      // ... whose second pair does
    // Per bit of a byte set (byteSetOf), the sections of needsBytes that need
    // one of its bytes; and the bits any of them needs.
    SectionSet neededBy[64];
    uint64_t neededBytes;
};

// The bit a byte stands for in a set of bytes: lower-case letters, digits
// and the punctuation of paths and queries have one each; upper-case
// letters and the rest share the others.
extern const uint64_t byteBit[256];

// The set of the bytes of a text.
inline uint64_t byteSetOf(const char* text, int n) {
    uint64_t set = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4)
        set |= byteBit[static_cast<unsigned char>(text[i])] | byteBit[static_cast<unsigned char>(text[i + 1])] |
               byteBit[static_cast<unsigned char>(text[i + 2])] | byteBit[static_cast<unsigned char>(text[i + 3])];
    for (; i < n; ++i) set |= byteBit[static_cast<unsigned char>(text[i])];
    return set;
}

// The byte set of a text, made only as far as it takes to hold every bit of
// `bits`: *whole tells whether it is the set of the whole text.
inline uint64_t byteSetUntil(const char* text, int n, uint64_t bits, bool* whole) {
    uint64_t set = 0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        set |= byteSetOf(text + i, 8);
        if ((set & bits) == bits && i + 8 < n) {
            *whole = false;
            return set;
        }
    }
    *whole = true;
    return set | byteSetOf(text + i, n - i);
}

// The slot of the two bytes at pair, as a 16-bit load sees them (the same
// when the index is built and when a URI is scanned).
inline unsigned slotOf(const char* pair) {
    uint16_t v;
    __builtin_memcpy(&v, pair, 2);
    return (v * 0x9E37u) >> 8 & (PAIR_SLOTS - 1);
}

// Builds the index of one site of a sanitised copy.
void buildSiteIndex(SiteIndex& index, const ConfigArea& config, int site);

}  // namespace qv
