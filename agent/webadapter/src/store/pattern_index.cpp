#include "pattern_index.h"

#include "bytes.h"

#include <algorithm>
#include <cstring>

namespace qv {

namespace {

constexpr uint64_t bitOf(unsigned char c) {
    if (c >= 'a' && c <= 'z') return 1ull << (c - 'a');
    if (c >= '0' && c <= '9') return 1ull << (26 + c - '0');
    const char punctuation[] = "/.-_?=&%+~:;,!*@$";
    for (int i = 0; punctuation[i]; ++i)
        if (c == static_cast<unsigned char>(punctuation[i])) return 1ull << (36 + i);
    if (c >= 'A' && c <= 'Z') return 1ull << (53 + (c - 'A') % 10);
    return 1ull << 63;
}

struct ByteBits {
    uint64_t bit[256];
};

constexpr ByteBits makeByteBits() {
    ByteBits t{};
    for (int c = 0; c < 256; ++c) t.bit[c] = bitOf(static_cast<unsigned char>(c));
    return t;
}

constexpr ByteBits byteBits = makeByteBits();

// How common a byte is in URIs: searches anchor on the least common ones.
// Lower-case letters go by how often they occur in words (e, t, a, o ...
// most; j, x, q, z least), since paths are mostly words.
int commonness(unsigned char c) {
    static const unsigned char letters[26] = {
        //  a   b   c   d   e   f   g   h   i   j   k   l   m
        46, 13, 20, 27, 68, 16, 15, 35, 40, 6, 9, 26, 17,
        //  n   o   p   q   r   s   t   u   v   w   x   y   z
        38, 42, 15, 5, 35, 37, 50, 20, 10, 17, 6, 15, 5,
    };
    if (c == '/') return 100;
    if (c == '.' || c == '-' || c == '_' || c == '=' || c == '&' || c == '?') return 60;
    if (c >= 'a' && c <= 'z') return letters[c - 'a'];
    if (c >= '0' && c <= '9') return 20;
    return 8;
}

// The offset of the least common byte of a literal (0 when it is empty).
int rarestByte(const char* literal, int n) {
    int best = 0;
    for (int k = 1; k < n; ++k)
        if (commonness(static_cast<unsigned char>(literal[k])) < commonness(static_cast<unsigned char>(literal[best])))
            best = k;
    return best;
}

// How common a byte is as half of a pair: classes of bytes rather than
// single letters, so that a pair of a digit and a slash ("1/") counts as
// rarer than one of a slash and any letter ("/k"), as it is in paths.
int pairHalfCommonness(unsigned char c) {
    if (c == '/') return 100;
    if (c == '.' || c == '-' || c == '_' || c == '=' || c == '&' || c == '?') return 60;
    if (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u') return 40;
    if (c >= 'a' && c <= 'z') return 30;
    if (c >= '0' && c <= '9') return 20;
    return 10;
}

int pairCommonness(const char* pair) {
    return pairHalfCommonness(static_cast<unsigned char>(pair[0])) +
           pairHalfCommonness(static_cast<unsigned char>(pair[1]));
}

// The least common pair of adjacent bytes of a literal (n >= 2): its offset.
int rarestPair(const char* literal, int n, int* score) {
    int best = 0, bestScore = 1 << 30;
    for (int p = 0; p + 1 < n; ++p) {
        const int sc = pairCommonness(literal + p);
        if (sc <= bestScore) {
            best = p;
            bestScore = sc;
        }
    }
    if (score) *score = bestScore;
    return best;
}

// A pattern with stars at both ends fixes neither the URI's second nor its
// last byte. Every part must occur in the URI: two pairs of bytes that the
// URI must hold, the rarest and the rarest at another place, are what the
// pair scan looks for, so that a pattern is seldom taken for a candidate
// just because the URI holds a common piece of it.
void choosePairs(const CategorySection& s, CompiledSection& out) {
    const int n = s.partCount;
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
            const int score = pairCommonness(s.part[j] + p);
            if (score < secondScore) {
                secondScore = score;
                out.slot2 = static_cast<uint8_t>(slotOf(s.part[j] + p));
            }
        }
}

// The byte set every match of the section holds: the bytes of all its parts.
uint64_t requiredBytes(const CategorySection& s) {
    uint64_t set = 0;
    for (int j = 0; j < s.partCount && j < MAX_SECTION_PARTS; ++j) set |= byteSetOf(s.part[j], s.partLength[j]);
    return set;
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
        // The first part when it starts the URI, the last when it ends it:
        // compared as words before the parts are searched for.
        if (out.kind == GENERAL && !s.leadingWildcard)
            windowWord(s.part[0], s.partLength[0], false, &out.headWord, &out.headMask);
        if (out.kind == GENERAL && !s.trailingWildcard)
            windowWord(s.part[n - 1], s.partLength[n - 1], true, &out.tailWord, &out.tailMask);
        out.searchThenEnd = n == 2 && s.leadingWildcard && !s.trailingWildcard && s.partLength[0] > 0 &&
                            s.partLength[1] > 0;
    }
    if (out.kind == ALWAYS) {
        out.quick = 1;
        out.quickLength = 0;
        out.quickSpan = 0xFFFFFFFFu;
        out.headMask = out.headWord = 0;
    } else if (out.kind == EXACT || out.kind == PREFIX) {
        out.quick = out.length <= 8;
        out.quickLength = static_cast<uint32_t>(out.length);
        out.quickSpan = out.kind == EXACT ? 0 : 0xFFFFFFFFu - out.quickLength;
    }
    for (int j = 0; j < n && j < MAX_SECTION_PARTS; ++j)
        out.partAnchor[j] = static_cast<uint8_t>(rarestByte(s.part[j], s.partLength[j]));
    out.anchor = out.partAnchor[0];
    if (s.leadingWildcard && s.trailingWildcard && (out.kind == CONTAINS || out.kind == GENERAL)) choosePairs(s, out);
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

// Lays the literals of a narrow site's searching sections into its scan, in
// configuration order, while they fit.
void buildLiteralScan(LiteralScan& t, const SiteIndex& x, int sections) {
    std::memset(&t, 0, sizeof t);
    int used = 0;
    const auto place = [&](const char* literal, int n) {
        t.starts |= 1ull << used;
        for (int j = 0; j < n; ++j) t.byByte[static_cast<unsigned char>(literal[j])] |= 1ull << (used + j);
        used += n;
        return used - 1;
    };
    for (int i = 0; i < sections; ++i) {
        const CompiledSection& compiled = x.section[i];
        const CategorySection& s = *compiled.source;
        const uint64_t bit = 1ull << i;
        if (compiled.kind == CONTAINS || compiled.kind == SUFFIX) {
            if (compiled.length < 1 || used + compiled.length > SCAN_BITS) continue;
            const int end = place(compiled.literal, compiled.length);
            t.sectionOfEnd[end] = static_cast<uint8_t>(i);
            (compiled.kind == CONTAINS ? t.containsEnds : t.suffixEnds) |= 1ull << end;
            t.decided |= bit;
            if (compiled.kind == CONTAINS) t.searched |= bit;
        } else if (compiled.kind == GENERAL) {
            int total = 0;
            for (int j = 0; j < s.partCount; ++j) total += s.partLength[j];
            if (total < 1 || used + total > SCAN_BITS) continue;
            for (int j = 0; j < s.partCount; ++j)
                if (s.partLength[j] > 0) t.partEnds[i] |= 1ull << place(s.part[j], s.partLength[j]);
            t.filtered |= bit;
            t.searched |= bit;
        }
    }
}

// The parts of a GENERAL section that are searched for anywhere after the
// one before: all but a first part that starts the URI and a last part that
// ends it.
void searchedParts(const CategorySection& s, int* from, int* to) {
    *from = s.leadingWildcard ? 0 : 1;
    *to = s.trailingWildcard ? s.partCount : s.partCount - 1;
}

// Lays a narrow site's long literals into its pair sample, in configuration
// order, while their entries fit; the same text is one literal.
void buildPairSample(PairSample& t, const SiteIndex& x, int sections) {
    std::memset(&t, 0, sizeof t);
    std::memset(t.partLiteral, NOT_SAMPLED, sizeof t.partLiteral);
    int step = MAX_SAMPLE_STEP + 1;
    const auto consider = [&](int n) {
        if (n > MIN_SAMPLE_STEP) step = std::min(step, std::min(n - 1, MAX_SAMPLE_STEP));
    };
    for (int i = 0; i < sections; ++i) {
        const CompiledSection& compiled = x.section[i];
        const CategorySection& s = *compiled.source;
        if (compiled.kind == CONTAINS) consider(compiled.length);
        if (compiled.kind != GENERAL) continue;
        int from, to;
        searchedParts(s, &from, &to);
        for (int j = from; j < to; ++j) consider(s.partLength[j]);
    }
    if (step > MAX_SAMPLE_STEP) return;
    t.step = step;
    int entries = 0;
    // The literal of this text, added when it fits; NOT_SAMPLED otherwise.
    const auto literalOf = [&](const char* text, int n) -> int {
        if (n <= step) return NOT_SAMPLED;
        for (int l = 0; l < t.literals; ++l)
            if (t.literal[l].length == n && std::memcmp(t.literal[l].text, text, static_cast<size_t>(n)) == 0) return l;
        if (t.literals == MAX_SAMPLED_LITERALS || entries + step > SAMPLE_ENTRIES) return NOT_SAMPLED;
        const int l = t.literals++;
        SampledLiteral& lit = t.literal[l];
        lit.text = text;
        lit.length = n;
        lit.found = uint64_t{1} << l;
        windowWord(text, n, false, &lit.headWord, &lit.headMask);
        // Largest offset first: of the places one look finds, the earliest
        // is tried first.
        for (int o = step - 1; o >= 0; --o, ++entries) {
            t.byFirst[static_cast<unsigned char>(text[o])] |= 1ull << entries;
            t.bySecond[static_cast<unsigned char>(text[o + 1])] |= 1ull << entries;
            t.entryLiteral[entries] = static_cast<uint8_t>(l);
            t.entryOffset[entries] = static_cast<uint8_t>(o);
        }
        return l;
    };
    for (int i = 0; i < sections; ++i) {
        const CompiledSection& compiled = x.section[i];
        const CategorySection& s = *compiled.source;
        const uint64_t bit = 1ull << i;
        if (compiled.kind == CONTAINS) {
            const int l = literalOf(compiled.literal, compiled.length);
            if (l == NOT_SAMPLED) continue;
            t.literal[l].found |= uint64_t{1} << (32 + compiled.category);
            t.decided |= bit;
            t.covered |= bit;
        } else if (compiled.kind == GENERAL) {
            int from, to;
            searchedParts(s, &from, &to);
            bool all = true;
            for (int j = from; j < to; ++j) {
                if (s.partLength[j] == 0) continue;
                const int l = literalOf(s.part[j], s.partLength[j]);
                t.partLiteral[i][j] = static_cast<uint8_t>(l);
                if (l == NOT_SAMPLED)
                    all = false;
                else
                    t.partsOf[i] |= 1u << l;
            }
            if (t.partsOf[i]) t.filtered |= bit;
            if (all) t.covered |= bit;
        }
    }
    if (t.literals <= OPEN_TABLE_LITERALS)
        for (unsigned present = 0; present < (1u << OPEN_TABLE_LITERALS); ++present)
            for (uint64_t f = t.filtered; f; f &= f - 1) {
                const int i = __builtin_ctzll(f);
                if ((present & t.partsOf[i]) == t.partsOf[i]) t.openWhen[present] |= 1ull << i;
            }
}

}  // namespace

const uint64_t byteBit[256] = {
#define QV_ROW(r)                                                                                                   \
    byteBits.bit[r + 0], byteBits.bit[r + 1], byteBits.bit[r + 2], byteBits.bit[r + 3], byteBits.bit[r + 4],        \
        byteBits.bit[r + 5], byteBits.bit[r + 6], byteBits.bit[r + 7], byteBits.bit[r + 8], byteBits.bit[r + 9],    \
        byteBits.bit[r + 10], byteBits.bit[r + 11], byteBits.bit[r + 12], byteBits.bit[r + 13],                     \
        byteBits.bit[r + 14], byteBits.bit[r + 15]
    QV_ROW(0),   QV_ROW(16),  QV_ROW(32),  QV_ROW(48),  QV_ROW(64),  QV_ROW(80),  QV_ROW(96),  QV_ROW(112),
    QV_ROW(128), QV_ROW(144), QV_ROW(160), QV_ROW(176), QV_ROW(192), QV_ROW(208), QV_ROW(224), QV_ROW(240),
#undef QV_ROW
};

void buildSiteIndex(SiteIndex& x, const ConfigArea& c, int site) {
    std::memset(x.categoryAndBefore, 0, sizeof x.categoryAndBefore);
    std::memset(x.bySecondByte, 0, sizeof x.bySecondByte);
    std::memset(x.byThirdByte, 0, sizeof x.byThirdByte);
    std::memset(x.neededBy, 0, sizeof x.neededBy);
    x.neededBytes = 0;
    std::memset(x.byLastByte, 0, sizeof x.byLastByte);
    std::memset(x.byLastPair, 0, sizeof x.byLastPair);
    std::memset(x.byShortLength, 0, sizeof x.byShortLength);
    x.pairFiltered = 0;
    x.pairCommonBytes = ~0ull;
    x.pairSections = 0;
    std::memset(x.bySlot, 0, sizeof x.bySlot);
    std::memset(x.bySlot2, 0, sizeof x.bySlot2);
    int i = 0;
    SectionSet upTo = 0, anySecond = 0, anyThird = 0, anyLast = 0, anyLastPair = 0, searching = 0, needsBytes = 0, suffixes = 0;
    for (int cat = 0; cat < c.categoryCount[site]; ++cat) {
        const SiteCategory& category = c.category[site][cat];
        for (int k = 0; k < category.sectionCount; ++k, ++i) {
            const CategorySection& s = category.section[k];
            CompiledSection& compiled = x.section[i];
            compileSection(s, cat, compiled);
            const SectionSet bit = static_cast<SectionSet>(1) << i;
            upTo |= bit;
            if (compiled.kind >= SUFFIX) searching |= bit;
            if (compiled.kind == SUFFIX) suffixes |= bit;
            // A suffix is checked at the URI's end before anything else: its
            // bytes would only slow that down.
            const uint64_t bytes = requiredBytes(s);
            if (compiled.kind == CONTAINS || compiled.kind == GENERAL) {
                needsBytes |= bit;
                x.neededBytes |= bytes;
                for (uint64_t b = bytes; b; b &= b - 1) x.neededBy[__builtin_ctzll(b)] |= bit;
            }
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
            // A literal that ends the URI fixes its last two bytes too (file
            // types: ".jpg" and ".png" share the last byte, not the pair).
            const int lastPart = s.partCount - 1;
            if (!s.trailingWildcard && lastPart >= 0 && s.partLength[lastPart] >= 2)
                x.byLastPair[slotOf(s.part[lastPart] + s.partLength[lastPart] - 2)] |= bit;
            else
                anyLastPair |= bit;
            x.bySecondByte[NO_SECOND_BYTE] |= bit;
            // A literal that starts the URI fixes its third byte too
            // ("/api/" and "/account/" share the second byte, not the third).
            if (!s.leadingWildcard && s.partCount > 0 && s.partLength[0] >= 3)
                x.byThirdByte[static_cast<unsigned char>(s.part[0][2])] |= bit;
            else
                anyThird |= bit;
            x.byThirdByte[NO_THIRD_BYTE] |= bit;
            // Every part stands in a match, each after the one before.
            int shortest = 0;
            for (int j = 0; j < s.partCount; ++j) shortest += s.partLength[j];
            for (int len = shortest; len < 8; ++len) x.byShortLength[len] |= bit;
            if (!compiled.hasPair) continue;
            if (x.pairSections == MAX_PAIR_SECTIONS) {
                // Not looked for by the scan: where its pair first occurs is
                // unknown, so it is searched for from the URI's start.
                compiled.hasPair = 0;
                continue;
            }
            x.pairFiltered |= bit;
            x.pairCommonBytes &= bytes;
            x.bySlot[compiled.slot] |= 1ull << x.pairSections;
            x.bySlot2[compiled.slot2] |= 1ull << x.pairSections;
            x.pairSection[x.pairSections++] = static_cast<uint8_t>(i);
        }
        x.categoryAndBefore[cat] = upTo;
    }
    for (int cat = c.categoryCount[site]; cat < MAX_CATEGORIES; ++cat) x.categoryAndBefore[cat] = upTo;
    // Sections that fix no byte there are candidates whatever the byte.
    for (int b = 0; b < 256; ++b) {
        x.bySecondByte[b] |= anySecond;
        x.byThirdByte[b] |= anyThird;
        x.byLastByte[b] |= anyLast;
    }
    for (auto& slot : x.byLastPair) slot |= anyLastPair;
    x.needsBytes = needsBytes;
    x.route = i <= 64 ? NARROW_ROUTE : WIDE_ROUTE;
    if (x.route == NARROW_ROUTE) {
        for (int b = 0; b < 257; ++b) x.small.bySecondByte[b] = static_cast<uint64_t>(x.bySecondByte[b]);
        for (int b = 0; b < 257; ++b) x.small.byThirdByte[b] = static_cast<uint64_t>(x.byThirdByte[b]);
        for (int b = 0; b < 256; ++b) x.small.byLastByte[b] = static_cast<uint64_t>(x.byLastByte[b]);
        for (int b = 0; b < PAIR_SLOTS; ++b) x.small.byLastPair[b] = static_cast<uint64_t>(x.byLastPair[b]);
        for (int cat = 0; cat < MAX_CATEGORIES; ++cat)
            x.small.categoryAndBefore[cat] = static_cast<uint64_t>(x.categoryAndBefore[cat]);
        x.small.searching = static_cast<uint64_t>(searching);
        x.small.suffixes = static_cast<uint64_t>(suffixes);
        x.small.needsBytes = static_cast<uint64_t>(needsBytes);
        for (int b = 0; b < 64; ++b) x.small.neededBy[b] = static_cast<uint64_t>(x.neededBy[b]);
        for (int len = 0; len < 8; ++len) x.small.byShortLength[len] = static_cast<uint64_t>(x.byShortLength[len]);
        x.small.pairFiltered = static_cast<uint64_t>(x.pairFiltered);
        buildLiteralScan(x.small.scan, x, i);
        buildPairSample(x.small.sample, x, i);
    }
    // Only CONTAINS and GENERAL sections are covered by the sample; those
    // with a star in front tell the byte tables nothing but the URI's last
    // bytes.
    if (x.route == NARROW_ROUTE && i > 0 && x.small.sample.covered == static_cast<uint64_t>(upTo) &&
        std::all_of(x.section, x.section + i, [](const CompiledSection& s) { return s.source->leadingWildcard; }))
        x.route = SAMPLE_ROUTE;
}

}  // namespace qv
