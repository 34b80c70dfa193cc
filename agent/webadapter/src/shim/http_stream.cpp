#include "http_stream.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvshim {
namespace streamdetail {

namespace {

// The largest body or chunk length followed; beyond it the framing is
// treated as invalid.
constexpr uint64_t MAX_LENGTH = uint64_t{1} << 62;

// ---- bytes ---------------------------------------------------------------------

inline bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }
inline bool isDigit(unsigned char c) { return static_cast<unsigned>(c - '0') <= 9; }

// A request target's byte: visible ASCII or any byte above DEL.
inline bool isTargetByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

inline int hexValue(unsigned char c) {
    if (isDigit(c)) return c - '0';
    const unsigned char lower = c | 0x20;
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

struct TokenTable {
    bool in[256];
};

constexpr TokenTable tokenTable() {
    TokenTable t{};
    for (int c = '0'; c <= '9'; ++c) t.in[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t.in[c] = t.in[c - 'a' + 'A'] = true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p; ++p) t.in[static_cast<unsigned char>(*p)] = true;
    return t;
}
constexpr TokenTable tokens = tokenTable();

// c equals the lower-case literal character lower, a letter in either case.
inline bool sameCaseless(char c, char lower) {
    return lower >= 'a' && lower <= 'z' ? (static_cast<unsigned char>(c) | 0x20) == static_cast<unsigned char>(lower)
                                        : c == lower;
}

// The N - 1 bytes at p are the lower-case literal in any case.
template <std::size_t N>
bool nameIs(const char* p, const char (&lower)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (!sameCaseless(p[i], lower[i])) return false;
    return true;
}

inline int32_t clampLength(uint64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n); }

const char EMPTY[] = "";
const char ROOT[] = "/";

RequestFacts emptyFacts() {
    RequestFacts facts{};
    facts.uri = facts.host = EMPTY;
    return facts;
}

// ---- the request line ----------------------------------------------------------

enum : uint8_t { RL_METHOD = 0, RL_GAP1, RL_TARGET, RL_GAP2, RL_VERSION, RL_TAIL, RL_CR, RL_DONE, RL_BAD };

// The request line checked as its bytes arrive: a byte-by-byte machine (with
// runs of method and target bytes passed in tight loops), so that any cut of
// the line reaches the same verdict at the same byte.
struct RequestLine {
    uint64_t targetStart;  // offsets from the head's first byte
    uint64_t targetEnd;
    uint8_t state;
    uint8_t methodLength;    // saturating at 255
    uint8_t candidates;      // method words ruled out: bit 0 "HEAD", bit 1 "CONNECT"
    uint8_t method;          // METHOD_*, when the method has ended
    uint8_t versionMatched;  // bytes of "HTTP/1." matched
};

constexpr char HEAD_WORD[] = "HEAD";
constexpr char CONNECT_WORD[] = "CONNECT";
constexpr char VERSION_WORD[] = "HTTP/1.";

inline void noteMethodByte(RequestLine& rl, char c) {
    const unsigned at = rl.methodLength;
    if (at >= 4 || c != HEAD_WORD[at]) rl.candidates |= 1;
    if (at >= 7 || c != CONNECT_WORD[at]) rl.candidates |= 2;
    if (rl.methodLength < 255) ++rl.methodLength;
}

// candidates holds the words ruled out (zero-filled means all possible).
inline uint8_t methodOf(const RequestLine& rl) {
    if (!(rl.candidates & 1) && rl.methodLength == 4) return METHOD_HEAD;
    if (!(rl.candidates & 2) && rl.methodLength == 7) return METHOD_CONNECT;
    return METHOD_OTHER;
}

// The first byte at or after p, before end, that cannot be in a target
// (end when there is none); sixteen bytes a step where the machine allows.
inline const char* targetEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A byte at or below 0x20 equals its minimum with 0x20.
        const __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, space), v), _mm_cmpeq_epi8(v, del));
        const int mask = _mm_movemask_epi8(bad);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && isTargetByte(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// The common request line, whole in [p, end) from its first byte: a method,
// one blank, a target, one blank, "HTTP/1." and a digit, CR LF or LF. Taken
// in a few scans, with the machine's verdict and record (RL_DONE); any other
// line leaves rl as it was and null is returned, for the machine below.
const char* commonRequestLine(RequestLine& rl, const char* p, const char* end, uint64_t base) {
    const char* q = p;
    while (q < end && tokens.in[static_cast<unsigned char>(*q)]) ++q;
    const std::size_t methodLength = static_cast<std::size_t>(q - p);
    if (methodLength == 0 || methodLength > 255 || end - q < 2 || *q != ' ' ||
        !isTargetByte(static_cast<unsigned char>(q[1])))
        return nullptr;
    const char* const target = q + 1;
    const char* const targetStop = targetEnd(target, end);
    if (end - targetStop < 10 || *targetStop != ' ') return nullptr;
    const char* v = targetStop + 1;
    if (std::memcmp(v, VERSION_WORD, sizeof VERSION_WORD - 1) != 0 || !isDigit(static_cast<unsigned char>(v[7])))
        return nullptr;
    const char* after;
    if (v[8] == '\n') after = v + 9;
    else if (v[8] == '\r' && end - v >= 10 && v[9] == '\n') after = v + 10;
    else return nullptr;
    for (const char* m = p; m < q; ++m) noteMethodByte(rl, *m);
    rl.method = methodOf(rl);
    rl.targetStart = base + static_cast<uint64_t>(target - p);
    rl.targetEnd = base + static_cast<uint64_t>(targetStop - p);
    rl.versionMatched = sizeof VERSION_WORD - 1;
    rl.state = RL_DONE;
    return after;
}

// Checks the bytes [p, end) of the request line, which lie at offset base of
// the head. Returns where it stopped: after the line's LF (RL_DONE), at the
// byte that broke it (RL_BAD), or end.
const char* stepRequestLine(RequestLine& rl, const char* p, const char* end, uint64_t base) {
    if (rl.state == RL_METHOD && rl.methodLength == 0)
        if (const char* after = commonRequestLine(rl, p, end, base)) return after;
    const char* const from = p;
    auto offset = [&](const char* q) { return base + static_cast<uint64_t>(q - from); };
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (rl.state) {
        case RL_METHOD:
            if (tokens.in[c]) {
                noteMethodByte(rl, static_cast<char>(c));
                ++p;
                continue;
            }
            if (rl.methodLength > 0 && isBlank(c)) {
                rl.method = methodOf(rl);
                rl.state = RL_GAP1;
                ++p;
                continue;
            }
            rl.state = RL_BAD;
            return p;
        case RL_GAP1:
            if (isBlank(c)) {
                ++p;
                continue;
            }
            if (!isTargetByte(c)) {
                rl.state = RL_BAD;
                return p;
            }
            rl.targetStart = offset(p);
            rl.state = RL_TARGET;
            continue;
        case RL_TARGET:
            while (p < end && isTargetByte(static_cast<unsigned char>(*p))) ++p;
            if (p == end) return p;
            if (!isBlank(static_cast<unsigned char>(*p))) {
                rl.state = RL_BAD;
                return p;
            }
            rl.targetEnd = offset(p);
            rl.state = RL_GAP2;
            ++p;
            continue;
        case RL_GAP2:
            if (isBlank(c)) {
                ++p;
                continue;
            }
            rl.state = RL_VERSION;
            continue;
        case RL_VERSION:
            if (rl.versionMatched < sizeof VERSION_WORD - 1) {
                if (static_cast<char>(c) != VERSION_WORD[rl.versionMatched]) {
                    rl.state = RL_BAD;
                    return p;
                }
                ++rl.versionMatched;
            } else if (isDigit(c)) {
                rl.state = RL_TAIL;
            } else {
                rl.state = RL_BAD;
                return p;
            }
            ++p;
            continue;
        case RL_TAIL:
            if (isBlank(c)) {
                ++p;
                continue;
            }
            if (c == '\r') {
                rl.state = RL_CR;
                ++p;
                continue;
            }
            if (c == '\n') {
                rl.state = RL_DONE;
                return p + 1;
            }
            rl.state = RL_BAD;
            return p;
        case RL_CR:
            if (c == '\n') {
                rl.state = RL_DONE;
                return p + 1;
            }
            rl.state = RL_BAD;
            return p;
        default: return p;
        }
    }
    return p;
}

// ---- header fields -------------------------------------------------------------

enum : uint8_t {
    F_HOST = 1,            // a Host field was seen (the first one's value is kept)
    F_LENGTH = 2,          // a valid Content-Length
    F_LENGTH_INVALID = 4,  // an invalid or conflicting Content-Length
    F_TE = 8,              // a Transfer-Encoding field
    F_CHUNKED_LAST = 16,   // the last coding named is chunked
};

// What the field lines of a head said so far.
struct HeadFields {
    uint64_t contentLength;
    uint64_t hostOffset;  // from the head's first byte
    uint64_t hostLength;
    int32_t qvStatus;
    int32_t status;  // response: the status line's code
    uint8_t flags;
};

inline const char* trimStart(const char* p, const char* end) {
    while (p < end && isBlank(static_cast<unsigned char>(*p))) ++p;
    return p;
}
inline const char* trimEnd(const char* p, const char* end) {
    while (end > p && isBlank(static_cast<unsigned char>(end[-1]))) --end;
    return end;
}

void contentLength(HeadFields& f, const char* v, const char* ve, bool cut) {
    uint64_t value = 0;
    bool valid = v < ve && !cut;
    for (const char* p = v; valid && p < ve; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!isDigit(c) || value > (MAX_LENGTH - (c - '0')) / 10) valid = false;
        else value = value * 10 + (c - '0');
    }
    if (!valid || ((f.flags & F_LENGTH) && value != f.contentLength)) {
        f.flags |= F_LENGTH_INVALID;
        return;
    }
    f.flags |= F_LENGTH;
    f.contentLength = value;
}

// The last coding named decides: a line without one changes nothing.
void transferEncoding(HeadFields& f, const char* v, const char* ve, bool cut) {
    f.flags |= F_TE;
    if (cut) {
        f.flags &= static_cast<uint8_t>(~F_CHUNKED_LAST);
        return;
    }
    const char* e = ve;
    while (e > v && (isBlank(static_cast<unsigned char>(e[-1])) || e[-1] == ',')) --e;
    if (e == v) return;
    const char* s = e;
    while (s > v && s[-1] != ',') --s;
    s = trimStart(s, e);
    if (e - s == 7 && nameIs(s, "chunked")) f.flags |= F_CHUNKED_LAST;
    else f.flags &= static_cast<uint8_t>(~F_CHUNKED_LAST);
}

int32_t leadingNumber(const char* p, const char* end) {
    int64_t value = 0;
    for (; p < end && isDigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

// One field line [ls, le) (no CR LF, not empty) of the head that begins at
// head. cut: the line was longer than a split buffer and this is its start.
// The test on a line's first byte and on where its colon must be passes over
// most lines at once.
void fieldLine(HeadFields& f, bool request, const char* ls, const char* le, const char* head, bool cut) {
    const std::size_t length = static_cast<std::size_t>(le - ls);
    switch (static_cast<unsigned char>(*ls) | 0x20) {
    case 'h':
        if (request && !(f.flags & F_HOST) && length > 4 && ls[4] == ':' && nameIs(ls, "host")) {
            const char* v = trimStart(ls + 5, le);
            const char* ve = trimEnd(v, le);
            f.flags |= F_HOST;
            f.hostOffset = static_cast<uint64_t>(v - head);
            f.hostLength = static_cast<uint64_t>(ve - v);
        }
        break;
    case 'c':
        if (length > 14 && ls[14] == ':' && nameIs(ls, "content-length")) {
            const char* v = trimStart(ls + 15, le);
            contentLength(f, v, trimEnd(v, le), cut);
        }
        break;
    case 't':
        if (length > 17 && ls[17] == ':' && nameIs(ls, "transfer-encoding")) {
            const char* v = trimStart(ls + 18, le);
            transferEncoding(f, v, trimEnd(v, le), cut);
        }
        break;
    case 'q':
        if (!request && length > 9 && ls[9] == ':' && nameIs(ls, "qv-status"))
            f.qvStatus = leadingNumber(trimStart(ls + 10, le), le);
        break;
    default: break;
    }
}

// The status line [ls, le) (no CR LF), which begins with "HTTP/" in any
// case: the rest of its first word, blanks or tabs, three digits, then the
// end or a blank or tab. false when it is not such a line.
bool statusLine(HeadFields& f, const char* ls, const char* le) {
    const char* p = ls + 5;
    while (p < le && !isBlank(static_cast<unsigned char>(*p))) ++p;
    if (p == le) return false;
    p = trimStart(p, le);
    if (le - p < 3 || !isDigit(static_cast<unsigned char>(p[0])) || !isDigit(static_cast<unsigned char>(p[1])) ||
        !isDigit(static_cast<unsigned char>(p[2])))
        return false;
    if (le - p > 3 && !isBlank(static_cast<unsigned char>(p[3]))) return false;
    f.status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    return true;
}

// Whether the first bytes (at most five) of a response agree with "HTTP/".
bool protocolPrefix(const char* p, std::size_t n, std::size_t already) {
    static constexpr char WORD[] = "http/";
    for (std::size_t i = already, j = 0; i < 5 && j < n; ++i, ++j)
        if (!sameCaseless(p[j], WORD[i])) return false;
    return true;
}

// The line [ls, lf) without its CR.
inline const char* lineEnd(const char* ls, const char* lf) { return lf > ls && lf[-1] == '\r' ? lf - 1 : lf; }

// ---- facts and framing -----------------------------------------------------------

// "scheme://": the scheme's length, else 0.
std::size_t schemeLength(const char* t, std::size_t n) {
    if (n == 0 || ((static_cast<unsigned char>(t[0]) | 0x20) < 'a' || (static_cast<unsigned char>(t[0]) | 0x20) > 'z'))
        return 0;
    std::size_t i = 1;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        const unsigned char lower = c | 0x20;
        if (!((lower >= 'a' && lower <= 'z') || isDigit(c) || c == '+' || c == '-' || c == '.')) break;
        ++i;
    }
    return n - i >= 3 && t[i] == ':' && t[i + 1] == '/' && t[i + 2] == '/' ? i : 0;
}

RequestFacts requestFacts(const char* head, const RequestLine& rl, const HeadFields& f) {
    RequestFacts facts = emptyFacts();
    facts.method = rl.method;
    if (f.flags & F_HOST) {
        facts.host = head + f.hostOffset;
        facts.hostLength = clampLength(f.hostLength);
    }
    const char* t = head + rl.targetStart;
    const std::size_t n = static_cast<std::size_t>(rl.targetEnd - rl.targetStart);
    if (rl.method == METHOD_CONNECT || (n == 1 && *t == '*')) return facts;
    const std::size_t scheme = schemeLength(t, n);
    if (scheme == 0) {
        facts.uri = t;
        facts.uriLength = clampLength(n);
        return facts;
    }
    const char* const te = t + n;
    const char* authority = t + scheme + 3;
    const char* authorityEnd = authority;
    while (authorityEnd < te && *authorityEnd != '/' && *authorityEnd != '?' && *authorityEnd != '#') ++authorityEnd;
    for (const char* q = authority; q < authorityEnd; ++q)
        if (*q == '@') authority = q + 1;
    facts.host = authority;
    facts.hostLength = clampLength(static_cast<uint64_t>(authorityEnd - authority));
    if (authorityEnd < te && *authorityEnd == '/') {
        facts.uri = authorityEnd;
        facts.uriLength = clampLength(static_cast<uint64_t>(te - authorityEnd));
    } else {
        facts.uri = ROOT;
        facts.uriLength = 1;
    }
    return facts;
}

Framing requestFraming(const HeadFields& f, uint64_t& length) {
    if (f.flags & F_TE) return (f.flags & F_CHUNKED_LAST) ? BODY_CHUNKED : BODY_INVALID;
    if (f.flags & F_LENGTH_INVALID) return BODY_INVALID;
    if ((f.flags & F_LENGTH) && f.contentLength > 0) {
        length = f.contentLength;
        return BODY_LENGTH;
    }
    return BODY_NONE;
}

// ---- heads read in place ---------------------------------------------------------

// A request head beginning at head: HEAD_COMPLETE with its length, or
// HEAD_REFUSED at its request line, or HEAD_INCOMPLETE.
Outcome requestInPlace(const char* head, const char* end, RequestLine& rl, HeadFields& f, std::size_t& length) {
    const char* p = stepRequestLine(rl, head, end, 0);
    if (rl.state == RL_BAD) return HEAD_REFUSED;
    if (rl.state != RL_DONE) return HEAD_INCOMPLETE;
    for (;;) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!lf) return HEAD_INCOMPLETE;
        const char* le = lineEnd(p, lf);
        if (le == p) {
            length = static_cast<std::size_t>(lf + 1 - head);
            return HEAD_COMPLETE;
        }
        fieldLine(f, true, p, le, head, false);
        p = lf + 1;
    }
}

Outcome responseInPlace(const char* head, const char* end, HeadFields& f, std::size_t& length) {
    const std::size_t n = static_cast<std::size_t>(end - head);
    if (!protocolPrefix(head, n, 0)) return HEAD_REFUSED;
    if (n < 5) return HEAD_INCOMPLETE;
    const char* lf = static_cast<const char*>(std::memchr(head, '\n', n));
    if (!lf) return HEAD_INCOMPLETE;
    if (!statusLine(f, head, lineEnd(head, lf))) return HEAD_REFUSED;
    for (const char* p = lf + 1;;) {
        lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!lf) return HEAD_INCOMPLETE;
        const char* le = lineEnd(p, lf);
        if (le == p) {
            length = static_cast<std::size_t>(lf + 1 - head);
            return HEAD_COMPLETE;
        }
        fieldLine(f, false, p, le, head, false);
        p = lf + 1;
    }
}

}  // namespace

// ---- split heads -------------------------------------------------------------------

// A head split over calls. While `kept`, text holds the head from its first
// byte (so spans into it stay valid) and each line is read as it completes;
// once the head outgrows text, only the line in progress is held (cut at the
// end of text when it is longer) and the request's target and Host are lost.
struct HeadBuffer {
    uint64_t held;  // bytes of the head fed in earlier calls
    RequestLine line;
    HeadFields fields;
    uint32_t used;       // bytes in text
    uint32_t lineStart;  // where the line in progress begins in text
    bool kept;
    bool cut;            // the line in progress lost bytes at the end of text
    bool firstLineDone;  // the request line or status line has been read
    bool prefixDone;     // response: its first five bytes are "HTTP/"
    char text[HEAD_LIMIT];
};

namespace {

// ---- the pool ----------------------------------------------------------------------

constexpr std::size_t BLOCK_BYTES = sizeof(HeadBuffer);
static_assert(BLOCK_BYTES >= PIPELINE_LIMIT * sizeof(PendingRequest));
constexpr std::size_t POOL_CACHE = 8;  // free blocks kept for the next borrower

// Guards the fields of pool; malloc and free are called outside it.
pthread_mutex_t poolMutex = PTHREAD_MUTEX_INITIALIZER;

struct Pool {
    void* free;  // cached blocks, each holding the next one's address
    std::size_t cached;
    std::size_t inUse;
    std::size_t borrows;
    long limit;  // tests: the most blocks lent at once, -1 none
};
Pool pool = {nullptr, 0, 0, 0, -1};

void* borrowBlock() {
    pthread_mutex_lock(&poolMutex);
    if (pool.limit >= 0 && pool.inUse >= static_cast<std::size_t>(pool.limit)) {
        pthread_mutex_unlock(&poolMutex);
        return nullptr;
    }
    void* block = pool.free;
    if (block) {
        std::memcpy(&pool.free, block, sizeof pool.free);
        --pool.cached;
    }
    ++pool.inUse;
    ++pool.borrows;
    pthread_mutex_unlock(&poolMutex);
    if (!block) {
        block = std::malloc(BLOCK_BYTES);
        if (!block) {
            pthread_mutex_lock(&poolMutex);
            --pool.inUse;
            --pool.borrows;
            pthread_mutex_unlock(&poolMutex);
        }
    }
    return block;
}

void giveBackBlock(void* block) {
    pthread_mutex_lock(&poolMutex);
    --pool.inUse;
    if (pool.cached < POOL_CACHE) {
        std::memcpy(block, &pool.free, sizeof pool.free);
        pool.free = block;
        ++pool.cached;
        block = nullptr;
    }
    pthread_mutex_unlock(&poolMutex);
    std::free(block);
}

HeadBuffer* borrowHeadBuffer() {
    void* block = borrowBlock();
    if (!block) return nullptr;
    HeadBuffer* b = static_cast<HeadBuffer*>(block);
    // The text needs no clearing: only bytes written are read.
    std::memset(static_cast<void*>(b), 0, offsetof(HeadBuffer, text));
    b->kept = true;
    return b;
}

// Appends [p, q) to the head in b (see HeadBuffer).
void append(HeadBuffer& b, const char* p, const char* q) {
    std::size_t n = static_cast<std::size_t>(q - p);
    if (n == 0) return;
    if (b.kept) {
        if (b.used + n <= HEAD_LIMIT) {
            std::memcpy(b.text + b.used, p, n);
            b.used += static_cast<uint32_t>(n);
            return;
        }
        b.kept = false;
        const uint32_t partial = b.used - b.lineStart;
        std::memmove(b.text, b.text + b.lineStart, partial);
        b.used = partial;
        b.lineStart = 0;
    }
    const std::size_t room = HEAD_LIMIT - b.used;
    if (n > room) {
        n = room;
        b.cut = true;
    }
    std::memcpy(b.text + b.used, p, n);
    b.used += static_cast<uint32_t>(n);
}

// The line in progress has been read: the next begins.
void nextLine(HeadBuffer& b) {
    if (b.kept) {
        b.lineStart = b.used;
    } else {
        b.used = b.lineStart = 0;
    }
    b.cut = false;
}

// The bytes [p, p + n) of the split head in b. consumed: the bytes of the
// head among them (HEAD_COMPLETE).
Outcome continueHead(HeadBuffer& b, bool request, const char* p, std::size_t n, std::size_t& consumed) {
    const char* q = p;
    const char* const end = p + n;
    if (!request && !b.prefixDone) {
        if (!protocolPrefix(p, n, b.used)) return HEAD_REFUSED;
        if (b.used + n >= 5) b.prefixDone = true;
    }
    if (request && !b.firstLineDone) {
        const char* r = stepRequestLine(b.line, q, end, b.held);
        append(b, q, r);
        q = r;
        if (b.line.state == RL_BAD) return HEAD_REFUSED;
        if (b.line.state != RL_DONE) return HEAD_INCOMPLETE;
        b.firstLineDone = true;
        nextLine(b);
    }
    while (q < end) {
        const char* lf = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(end - q)));
        const char* stop = lf ? lf + 1 : end;
        append(b, q, stop);
        q = stop;
        if (!lf) break;
        const char* ls = b.text + b.lineStart;
        const char* le = b.text + b.used;
        if (!b.cut) le = lineEnd(ls, le - 1);
        if (!b.firstLineDone) {
            b.firstLineDone = true;
            if (!statusLine(b.fields, ls, le)) return HEAD_REFUSED;
        } else if (le == ls) {
            consumed = static_cast<std::size_t>(q - p);
            return HEAD_COMPLETE;
        } else {
            fieldLine(b.fields, request, ls, le, b.text, b.cut);
        }
        nextLine(b);
    }
    return HEAD_INCOMPLETE;
}

}  // namespace

RequestHeadResult continueRequestHead(HttpStream& s, const char* bytes, std::size_t n) {
    HeadBuffer& b = *s.requestSplit;
    RequestHeadResult r{};
    r.facts = emptyFacts();
    r.held = b.held;
    r.outcome = continueHead(b, true, bytes, n, r.consumed);
    if (r.outcome == HEAD_INCOMPLETE) {
        b.held += n;
    } else if (r.outcome == HEAD_COMPLETE) {
        if (b.kept) {
            r.facts = requestFacts(b.text, b.line, b.fields);
        } else {
            r.facts.method = b.line.method;
            r.facts.fieldsLost = true;
        }
        r.framing = requestFraming(b.fields, r.length);
    }
    return r;
}

RequestHeadResult startRequestHead(HttpStream& s, const char* bytes, std::size_t n) {
    RequestHeadResult r{};
    RequestLine rl{};
    HeadFields f{};
    r.outcome = requestInPlace(bytes, bytes + n, rl, f, r.consumed);
    if (r.outcome == HEAD_COMPLETE) {
        r.facts = requestFacts(bytes, rl, f);
        r.framing = requestFraming(f, r.length);
        return r;
    }
    r.facts = emptyFacts();
    if (r.outcome == HEAD_REFUSED) return r;
    // Split: what was read is read again from the buffer.
    s.requestSplit = borrowHeadBuffer();
    if (!s.requestSplit) {
        r.outcome = HEAD_REFUSED;
        return r;
    }
    s.requestPhase = PHASE_HEAD;
    return continueRequestHead(s, bytes, n);
}

namespace {

void responseResult(ResponseHeadResult& r, const HeadFields& f) {
    r.facts.status = f.status;
    r.facts.qvStatus = f.qvStatus;
    r.facts.interim = f.status >= 100 && f.status < 200 && f.status != 101;
    r.fieldFlags = f.flags;
    r.length = f.contentLength;
}

}  // namespace

ResponseHeadResult continueResponseHead(HttpStream& s, const char* bytes, std::size_t n) {
    HeadBuffer& b = *s.responseSplit;
    ResponseHeadResult r{};
    r.held = b.held;
    r.outcome = continueHead(b, false, bytes, n, r.consumed);
    if (r.outcome == HEAD_INCOMPLETE) b.held += n;
    else if (r.outcome == HEAD_COMPLETE) responseResult(r, b.fields);
    return r;
}

ResponseHeadResult startResponseHead(HttpStream& s, const char* bytes, std::size_t n) {
    ResponseHeadResult r{};
    HeadFields f{};
    r.outcome = responseInPlace(bytes, bytes + n, f, r.consumed);
    if (r.outcome == HEAD_COMPLETE) {
        responseResult(r, f);
        return r;
    }
    if (r.outcome == HEAD_REFUSED) return r;
    s.responseSplit = borrowHeadBuffer();
    if (!s.responseSplit) {
        r.outcome = HEAD_REFUSED;
        return r;
    }
    s.responsePhase = PHASE_HEAD;
    return continueResponseHead(s, bytes, n);
}

uint64_t releaseRequestSplit(HttpStream& s) {
    if (!s.requestSplit) return 0;
    const uint64_t held = s.requestSplit->held;
    giveBackBlock(s.requestSplit);
    s.requestSplit = nullptr;
    return held;
}

uint64_t releaseResponseSplit(HttpStream& s) {
    if (!s.responseSplit) return 0;
    const uint64_t held = s.responseSplit->held;
    giveBackBlock(s.responseSplit);
    s.responseSplit = nullptr;
    return held;
}

Framing responseFraming(const ResponseHeadResult& r, uint8_t method) {
    const int32_t status = r.facts.status;
    if (status == 101) return BODY_TUNNEL;
    if (status >= 100 && status < 200) return BODY_NONE;
    if (method == METHOD_CONNECT && status >= 200 && status < 300) return BODY_TUNNEL;
    if (method == METHOD_HEAD || status == 204 || status == 304) return BODY_NONE;
    if (r.fieldFlags & F_TE) return (r.fieldFlags & F_CHUNKED_LAST) ? BODY_CHUNKED : BODY_UNTIL_CLOSE;
    if (r.fieldFlags & F_LENGTH_INVALID) return BODY_INVALID;
    if (r.fieldFlags & F_LENGTH) return r.length > 0 ? BODY_LENGTH : BODY_NONE;
    return BODY_UNTIL_CLOSE;
}

// ---- chunked bodies ------------------------------------------------------------------

std::size_t stepChunked(uint8_t& phase, uint64_t& remaining, const char* bytes, std::size_t n, bool& ended,
                        bool& invalid) {
    const char* p = bytes;
    const char* const end = bytes + n;
    ended = invalid = false;
    auto sizeRead = [&] { phase = remaining > 0 ? PHASE_CHUNK_DATA : PHASE_TRAILER_START; };
    auto broken = [&] {
        invalid = true;
        return static_cast<std::size_t>(p - bytes);
    };
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (phase) {
        case PHASE_CHUNK_SIZE_FIRST:
        case PHASE_CHUNK_SIZE: {
            const int digit = hexValue(c);
            if (digit >= 0) {
                if (remaining > (MAX_LENGTH - static_cast<uint64_t>(digit)) / 16) return broken();
                remaining = remaining * 16 + static_cast<uint64_t>(digit);
                phase = PHASE_CHUNK_SIZE;
            } else if (phase == PHASE_CHUNK_SIZE_FIRST) {
                return broken();
            } else if (c == ';' || isBlank(c)) {
                phase = PHASE_CHUNK_EXT;
            } else if (c == '\r') {
                phase = PHASE_CHUNK_SIZE_LF;
            } else if (c == '\n') {
                sizeRead();
            } else {
                return broken();
            }
            ++p;
            break;
        }
        case PHASE_CHUNK_EXT: {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!lf) return n;
            p = lf + 1;
            sizeRead();
            break;
        }
        case PHASE_CHUNK_SIZE_LF:
            if (c != '\n') return broken();
            ++p;
            sizeRead();
            break;
        case PHASE_CHUNK_DATA: {
            const uint64_t left = static_cast<uint64_t>(end - p);
            const uint64_t take = left < remaining ? left : remaining;
            p += take;
            remaining -= take;
            if (remaining == 0) phase = PHASE_CHUNK_DATA_CR;
            break;
        }
        case PHASE_CHUNK_DATA_CR:
            if (c == '\r') phase = PHASE_CHUNK_DATA_LF;
            else if (c == '\n') phase = PHASE_CHUNK_SIZE_FIRST;
            else return broken();
            ++p;
            break;
        case PHASE_CHUNK_DATA_LF:
            if (c != '\n') return broken();
            phase = PHASE_CHUNK_SIZE_FIRST;
            ++p;
            break;
        case PHASE_TRAILER_START:
            if (c == '\n') {
                ended = true;
                return static_cast<std::size_t>(p + 1 - bytes);
            }
            if (c == '\r') {
                phase = PHASE_TRAILER_CR;
                ++p;
            } else {
                phase = PHASE_TRAILER_LINE;
            }
            break;
        case PHASE_TRAILER_CR:
            if (c == '\n') {
                ended = true;
                return static_cast<std::size_t>(p + 1 - bytes);
            }
            phase = PHASE_TRAILER_LINE;
            break;
        case PHASE_TRAILER_LINE: {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!lf) return n;
            p = lf + 1;
            phase = PHASE_TRAILER_START;
            break;
        }
        default: return broken();
        }
    }
    return n;
}

// ---- the queue ---------------------------------------------------------------------

PendingRequest* pushRequest(HttpStream& s, uint8_t method) {
    if (s.overflowed == 0) {
        if (!s.queueBlock && s.queueCount == PIPELINE_INLINE) {
            if (void* block = borrowBlock()) {
                PendingRequest* ring = static_cast<PendingRequest*>(block);
                for (unsigned i = 0; i < s.queueCount; ++i) ring[i] = *queued(s, i);
                s.queueBlock = ring;
                s.queueFirst = 0;
            }
        }
        const unsigned capacity = s.queueBlock ? PIPELINE_LIMIT : PIPELINE_INLINE;
        if (s.queueCount < capacity) {
            PendingRequest* record = queued(s, s.queueCount);
            *record = PendingRequest{};
            record->flags = method;
            ++s.queueCount;
            return record;
        }
    }
    if (s.overflowed < UINT32_MAX) ++s.overflowed;
    return nullptr;
}

void popAnswered(HttpStream& s) {
    if (s.answers == ANSWERS_RECORD && s.queueCount > 0) {
        const unsigned capacity = s.queueBlock ? PIPELINE_LIMIT : PIPELINE_INLINE;
        s.queueFirst = static_cast<uint16_t>((s.queueFirst + 1u) % capacity);
        if (--s.queueCount == 0) releaseQueue(s);
    } else if (s.answers == ANSWERS_OVERFLOWED && s.overflowed > 0) {
        --s.overflowed;
    }
    s.answers = ANSWERS_NOTHING;
}

// Gives back the queue's block; the records in it are gone.
void releaseQueue(HttpStream& s) {
    if (s.queueBlock) giveBackBlock(s.queueBlock);
    s.queueBlock = nullptr;
    s.queueFirst = 0;
    s.queueCount = 0;
}

const char* splitText(const HeadBuffer* b) { return b ? b->text : nullptr; }

}  // namespace streamdetail

pthread_mutex_t& borrowedPoolMutex() { return streamdetail::poolMutex; }

BorrowedPoolCounts borrowedPoolCounts() {
    using streamdetail::pool;
    pthread_mutex_lock(&streamdetail::poolMutex);
    const BorrowedPoolCounts counts{pool.inUse, pool.cached, pool.borrows};
    pthread_mutex_unlock(&streamdetail::poolMutex);
    return counts;
}

void limitBorrowsForTesting(long inUse) {
    pthread_mutex_lock(&streamdetail::poolMutex);
    streamdetail::pool.limit = inUse;
    pthread_mutex_unlock(&streamdetail::poolMutex);
}

}  // namespace qvshim
