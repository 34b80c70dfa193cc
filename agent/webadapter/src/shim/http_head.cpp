#include "http_head.h"

#include <bit>
#include <cstring>

namespace {

// Eight bytes at a time: the token scans test a whole word for bytes of
// interest and look at single bytes only where the word has one.
using Word = std::uint64_t;
constexpr Word ONES = 0x0101010101010101ULL;
constexpr Word HIGHS = 0x8080808080808080ULL;

// The eight bytes at p, the byte at p in the lowest bits whatever the host's
// byte order, so the lowest marked byte of a mask is the first in the text.
Word loadWord(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// 0x80 in each byte of w whose value is below limit (at most 0x80), 0x00 in
// the others. Exact per byte: no carry crosses from one byte to the next.
constexpr Word bytesBelow(Word w, unsigned limit) {
    return ~(((w & ~HIGHS) + ONES * (0x80 - limit)) | w) & HIGHS;
}

constexpr Word bytesEqual(Word w, unsigned char c) { return bytesBelow(w ^ (ONES * c), 1); }

int firstMarked(Word mask) { return std::countr_zero(mask) >> 3; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char* skipBlanks(const char* p, const char* end) {
    while (p < end && isBlank(*p)) ++p;
    return p;
}

bool endsToken(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of a URI or of a status line's first word: the first blank, tab, CR
// or LF, or the end of the bytes. Every one of them is below 0x21, so a word
// without such a byte is passed whole; the rarer other control characters
// are candidates that the byte test turns down.
const char* tokenEnd(const char* p, const char* end) {
    for (; end - p >= 8; p += 8) {
        for (Word m = bytesBelow(loadWord(p), 0x21); m != 0; m &= m - 1) {
            const char* c = p + firstMarked(m);
            if (endsToken(*c)) return c;
        }
    }
    while (p < end && !endsToken(*p)) ++p;
    return p;
}

bool endsHostValue(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

// The end of a Host value: white space or any control character (DEL too).
const char* hostValueEnd(const char* p, const char* end) {
    for (; end - p >= 8; p += 8) {
        const Word w = loadWord(p);
        const Word m = bytesBelow(w, 0x21) | bytesEqual(w, 0x7f);
        if (m != 0) return p + firstMarked(m);
    }
    while (p < end && !endsHostValue(*p)) ++p;
    return p;
}

// The start of the line after the one p is in, or null when the bytes end first.
const char* nextLine(const char* p, const char* end) {
    if (p == end) return nullptr;  // p may be null when no bytes were given
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return lf ? static_cast<const char*>(lf) + 1 : nullptr;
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

bool passOver(const LineStarts& starts, const char* p) { return !starts.marked[static_cast<unsigned char>(*p)]; }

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

// The decimal number at p, saturating at INT32_MAX; p is left after its digits.
int32_t readNumber(const char*& p, const char* end) {
    int32_t value = 0;
    for (; p < end; ++p) {
        const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
        if (digit > 9) break;
        value = value <= (INT32_MAX - static_cast<int32_t>(digit)) / 10
                    ? value * 10 + static_cast<int32_t>(digit)
                    : INT32_MAX;
    }
    return value;
}

void setField(const char* begin, const char* from, const char* to, int32_t* offset, int32_t* length) {
    if (to == from) return;
    *offset = static_cast<int32_t>(from - begin);
    *length = static_cast<int32_t>(to - from);
}

}  // namespace

void parseHttpHeader(const void* bytes, std::size_t length, HttpRequestHead* head) {
    *head = HttpRequestHead{};
    if (length > static_cast<std::size_t>(INT32_MAX)) length = INT32_MAX;
    const char* const begin = static_cast<const char*>(bytes);
    const char* const end = begin + length;

    const char* p = skipBlanks(begin, end);
    const std::size_t method = methodLength(p, end);
    if (method == 0 || method >= static_cast<std::size_t>(end - p)) return;
    p = skipBlanks(p + method, end);
    const char* uriEnd = tokenEnd(p, end);
    setField(begin, p, uriEnd, &head->uriOffset, &head->uriLength);

    for (p = nextLine(uriEnd, end); p && p != end; p = nextLine(p, end)) {
        if (passOver(requestLineStarts, p)) continue;
        if (headEndsAt(p, end)) return;
        p = skipBlanks(p, end);
        if (startsWith(p, end, "Host:")) {
            const char* value = skipBlanks(p + 5, end);
            setField(begin, value, hostValueEnd(value, end), &head->hostOffset, &head->hostLength);
            return;
        }
    }
}

void parseHttpWriteHeader(const void* bytes, std::size_t length, HttpResponseHead* head) {
    *head = HttpResponseHead{};
    const char* p = static_cast<const char*>(bytes);
    const char* const end = p + length;

    p = skipBlanks(tokenEnd(skipBlanks(p, end), end), end);
    head->status = readNumber(p, end);

    for (p = nextLine(p, end); p && p != end; p = nextLine(p, end)) {
        if (passOver(responseLineStarts, p)) continue;
        if (headEndsAt(p, end)) return;
        p = skipBlanks(p, end);
        if (startsWith(p, end, "Qv-Status:")) {
            p = skipBlanks(p + 10, end);
            head->qvStatus = readNumber(p, end);
        }
    }
}

int beginsHttpResponse(const void* bytes, std::size_t length) {
    if (length < 4) return 0;
    // Setting bit 5 of a byte folds exactly the two cases of a letter together.
    std::uint32_t word, http;
    std::memcpy(&word, bytes, 4);
    std::memcpy(&http, "http", 4);
    return (word | 0x20202020U) == http ? 1 : 0;
}
