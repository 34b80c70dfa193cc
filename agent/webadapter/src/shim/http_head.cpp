#include "http_head.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---- blocks of bytes -------------------------------------------------------
//
// The scans test a whole block of bytes at once and look at single bytes
// only where a block has one of interest. A block is 16 bytes where the
// processor has SSE2 (one mask bit per byte), else an 8-byte word (the high
// bit of each byte of a word is its mask bit); either way the lowest mark
// of a mask is the first byte in the text. No block is ever loaded from
// outside the bytes given: the last one of a scan is loaded so that it ends
// at the end of the bytes (then the marks of the bytes already seen are
// shifted out), or, when all the bytes are fewer than a block, copied first.

#if defined(__SSE2__)

constexpr std::ptrdiff_t BLOCK = 16;
using Block = __m128i;
using Mask = unsigned;
constexpr int BITS_PER_BYTE = 1;

inline Block loadBlock(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline Mask equal(Block b, char c) { return static_cast<Mask>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(c)))); }

// Bytes whose value is at most c (unsigned).
inline Mask atMost(Block b, unsigned char c) {
    const Block limit = _mm_set1_epi8(static_cast<char>(c));
    return static_cast<Mask>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(b, limit), limit)));
}

#else

constexpr std::ptrdiff_t BLOCK = 8;
using Block = std::uint64_t;
using Mask = std::uint64_t;
constexpr int BITS_PER_BYTE = 8;
constexpr Mask ONES = 0x0101010101010101ULL;
constexpr Mask HIGHS = 0x8080808080808080ULL;

// The byte at p in the lowest bits whatever the host's byte order.
inline Block loadBlock(const char* p) {
    Block w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// 0x80 in each byte of w whose value is below limit (at most 0x80). Exact
// per byte: no carry crosses from one byte to the next.
constexpr Mask bytesBelow(Block w, unsigned limit) { return ~(((w & ~HIGHS) + ONES * (0x80 - limit)) | w) & HIGHS; }

inline Mask equal(Block b, char c) { return bytesBelow(b ^ (ONES * static_cast<unsigned char>(c)), 1); }
inline Mask atMost(Block b, unsigned char c) { return bytesBelow(b, c + 1U); }

#endif

inline unsigned firstMarked(Mask m) { return static_cast<unsigned>(std::countr_zero(m)) / BITS_PER_BYTE; }
inline Mask withoutFirst(Mask m) { return m & (m - 1); }

// The marks of `marks` for the bytes from p (p < end), at most a block of
// them, reading nothing outside [begin, end): mark i stands for p[i].
template <typename Marks>
inline Mask marksFrom(const char* begin, const char* p, const char* end, Marks marks) {
    const std::ptrdiff_t left = end - p;
    if (left >= BLOCK) return marks(loadBlock(p));
    if (end - begin >= BLOCK) return marks(loadBlock(end - BLOCK)) >> ((BLOCK - left) * BITS_PER_BYTE);
    char copy[BLOCK] = {};
    std::memcpy(copy, p, static_cast<std::size_t>(left));
    const Mask all = marks(loadBlock(copy));
    return all & ((Mask{1} << (left * BITS_PER_BYTE)) - 1);
}

// The first byte from p on that `marks` marks and `accept` accepts, or end.
template <typename Marks, typename Accept>
inline const char* findFirst(const char* begin, const char* p, const char* end, Marks marks, Accept accept) {
    for (; p < end; p += BLOCK) {
        for (Mask m = marksFrom(begin, p, end, marks); m != 0; m = withoutFirst(m)) {
            const char* c = p + firstMarked(m);
            if (accept(*c)) return c;
        }
    }
    return end;
}

// ---- the grammar -----------------------------------------------------------

bool isBlank(char c) { return c == ' ' || c == '\t'; }

__attribute__((always_inline)) inline const char* skipBlanks(const char* p, const char* end) {
    while (p < end && isBlank(*p)) ++p;
    return p;
}

bool endsToken(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of a URI or of a status line's first word: the first blank, tab,
// CR or LF, or the end of the bytes. Every one of them is at most 0x20, so a
// block without such a byte is passed whole; the rarer other control bytes
// are candidates that the byte test turns down.
__attribute__((always_inline)) inline const char* tokenEnd(const char* begin, const char* p, const char* end) {
    return findFirst(begin, p, end, [](Block b) { return atMost(b, 0x20); }, endsToken);
}

// The end of a Host value: white space or any control character (DEL too).
__attribute__((always_inline)) inline const char* hostValueEnd(const char* begin, const char* p, const char* end) {
    return findFirst(
        begin, p, end, [](Block b) { return atMost(b, 0x20) | equal(b, 0x7f); }, [](char) { return true; });
}

// Whether the header lines end at the line starting at p (p < end): a NUL
// byte, or the empty line (CR LF).
bool headEndsAt(const char* p, const char* end) {
    return *p == '\0' || (*p == '\r' && end - p >= 2 && p[1] == '\n');
}

// The bytes that can make a header line more than a line to pass over: the
// head's end (NUL, CR), white space before a name, and the first letter of
// the one header looked for. Most lines start with none of them and cost one
// table lookup beside the search for their line feed.
struct LineStarts {
    bool marked[256];
};

constexpr LineStarts lineStartsFor(char letter) {
    LineStarts starts{};
    starts.marked[0] = starts.marked[static_cast<unsigned char>('\r')] = true;
    starts.marked[static_cast<unsigned char>(' ')] = starts.marked[static_cast<unsigned char>('\t')] = true;
    starts.marked[static_cast<unsigned char>(letter)] = true;
    return starts;
}

constexpr LineStarts requestLineStarts = lineStartsFor('H');    // Host:
constexpr LineStarts responseLineStarts = lineStartsFor('Q');   // Qv-Status:

// Calls line(start) for every line that begins after a line feed at or
// after from and before end, and whose first byte is marked, in order,
// until it returns true. One pass over the bytes for their line feeds; a
// line's first byte is the only one looked at before it is handed over.
template <typename Line>
inline void eachMarkedLine(const char* begin, const char* from, const char* end, const LineStarts& starts, Line line) {
    // The lines after the line feeds marked in m (mark i: base[i]); true
    // when the scan is over. mayEnd: a line feed may be the last byte.
    auto lines = [&](const char* base, auto m, bool mayEnd) __attribute__((always_inline)) {
        for (; m != 0; m &= m - 1) {
            const char* start = base + static_cast<unsigned>(std::countr_zero(m)) / BITS_PER_BYTE + 1;
            if (mayEnd && start == end) return true;
            if (starts.marked[static_cast<unsigned char>(*start)] && line(start)) return true;
        }
        return false;
    };
    auto lineFeeds = [](Block b) { return equal(b, '\n'); };
    const char* p = from;
#if defined(__SSE2__)
    // Two blocks at a time, their marks in one 32-bit mask; bytes remain
    // after them, so every line they end starts before the end.
    for (; end - p > 2 * BLOCK; p += 2 * BLOCK) {
        const std::uint32_t m = lineFeeds(loadBlock(p)) | lineFeeds(loadBlock(p + BLOCK)) << BLOCK;
        if (m != 0 && lines(p, m, false)) return;
    }
#endif
    for (; p < end; p += BLOCK)
        if (lines(p, marksFrom(begin, p, end, lineFeeds), true)) return;
}

template <std::size_t N>
bool startsWith(const char* p, const char* end, const char (&literal)[N]) {
    return static_cast<std::size_t>(end - p) >= N - 1 && std::memcmp(p, literal, N - 1) == 0;
}

// The length of the method at p, told by its first letters only, or 0 when
// the bytes do not start a method (or end before it is told).
std::size_t methodLength(const char* p, const char* end) {
    const std::size_t available = static_cast<std::size_t>(end - p);
    if (available == 0) return 0;
    switch (p[0]) {
    case 'G':
    case 'P':  // GET, PUT, POST
        if (available < 2) return 0;
        if (p[1] == 'O') return 4;
        if (p[1] != 'E' && p[1] != 'U') return 0;
        return available >= 3 && p[2] == 'T' ? 3 : 0;
    case 'H': return 4;  // HEAD
    case 'T': return 5;  // TRACE
    case 'D': return 6;  // DELETE
    case 'O': return 7;  // OPTIONS
    default: return 0;
    }
}

inline bool isDigit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0') <= 9; }

// The decimal number at p, saturating at INT32_MAX; p is left after its digits.
__attribute__((always_inline)) inline int32_t readNumber(const char*& p, const char* end) {
    // A status code: three digits and no more.
    if (end - p >= 4 && isDigit(p[0]) && isDigit(p[1]) && isDigit(p[2]) && !isDigit(p[3])) {
        const int32_t value = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
        p += 3;
        return value;
    }
    // Never beyond INT32_MAX * 10 + 9 before it is cut back: no overflow.
    int64_t value = 0;
    for (; p < end && isDigit(*p); ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

void setField(const char* begin, const char* from, const char* to, int32_t* offset, int32_t* length) {
    if (to == from) return;
    *offset = static_cast<int32_t>(from - begin);
    *length = static_cast<int32_t>(to - from);
}

}  // namespace

void parseHttpHeader(const void* bytes, std::size_t length, HttpRequestHead* head) {
    *head = HttpRequestHead{};
    if (length == 0) return;
    if (length > static_cast<std::size_t>(INT32_MAX)) length = INT32_MAX;
    const char* const begin = static_cast<const char*>(bytes);
    const char* const end = begin + length;

    const char* p = skipBlanks(begin, end);
    const std::size_t method = methodLength(p, end);
    if (method == 0 || method >= static_cast<std::size_t>(end - p)) return;
    p = skipBlanks(p + method, end);
    const char* uriEnd = tokenEnd(begin, p, end);
    setField(begin, p, uriEnd, &head->uriOffset, &head->uriLength);

    eachMarkedLine(begin, uriEnd, end, requestLineStarts, [&](const char* line) __attribute__((always_inline)) {
        if (headEndsAt(line, end)) return true;
        line = skipBlanks(line, end);
        if (!startsWith(line, end, "Host:")) return false;
        const char* value = skipBlanks(line + 5, end);
        setField(begin, value, hostValueEnd(begin, value, end), &head->hostOffset, &head->hostLength);
        return true;
    });
}

void parseHttpWriteHeader(const void* bytes, std::size_t length, HttpResponseHead* head) {
    *head = HttpResponseHead{};
    if (length == 0) return;
    const char* const begin = static_cast<const char*>(bytes);
    const char* const end = begin + length;

    const char* p = skipBlanks(tokenEnd(begin, skipBlanks(begin, end), end), end);
    head->status = readNumber(p, end);

    eachMarkedLine(begin, p, end, responseLineStarts, [&](const char* line) __attribute__((always_inline)) {
        if (headEndsAt(line, end)) return true;
        line = skipBlanks(line, end);
        if (startsWith(line, end, "Qv-Status:")) {
            line = skipBlanks(line + 10, end);
            head->qvStatus = readNumber(line, end);
        }
        return false;
    });
}
