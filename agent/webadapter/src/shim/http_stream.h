// An HTTP/1.x connection followed from its bytes: one HttpStream per
// connection, fed the bytes of each direction in the order the interposed
// calls pass them, reporting what happens to a sink given as a template
// parameter (no virtual call on the I/O path).
//
// Pure: no system call, nothing read beyond the bytes given (no terminating
// NUL is expected, any byte value may come), nothing written to them. The
// common path (a whole head in one call, body bytes framed by a length)
// allocates nothing and reads a head in a single pass of memchr-style scans
// (a line's first bytes decide whether it is read further). Two rare cases borrow a block from a process-wide pool: a head split
// over calls (held until its end arrives) and a pipeline deeper than
// PIPELINE_INLINE. The caller serialises the calls on one stream (the two
// directions and endStream included); streams share nothing but the pool.
//
// The framing is HTTP/1.1's (message length from Transfer-Encoding, then
// Content-Length, else none for a request and the connection's end for a
// response), read as tolerantly as the common servers read it:
//
// Requests.
//  - Empty lines (CR LF, LF, or any run of CR and LF bytes) before a request
//    are skipped; their bytes belong to no request.
//  - The request line is `method SP target SP HTTP/1.d`, the method a token,
//    the target any bytes above 0x20 but DEL; runs of blanks or tabs stand
//    for SP, blanks and tabs may follow the version, and a line ends with
//    CR LF or a bare LF. A request line that is not that (TLS or other binary
//    bytes, the HTTP/2 preface "PRI * HTTP/2.0", HTTP/0.9, a target with a
//    blank in it) is refused as soon as the first byte that breaks it
//    arrives, wherever the calls cut the line.
//  - Header fields: the name up to the colon (no white space before it), in
//    any case; the value trimmed of blanks and tabs. A line beginning with a
//    blank or tab continues the field before it (obsolete folding) and is
//    ignored. Only Host (the first one), Content-Length and
//    Transfer-Encoding are read. The head ends with an empty line.
//  - Body: Transfer-Encoding whose last coding is "chunked" (any case): a
//    chunked body (it wins over a Content-Length); any other
//    Transfer-Encoding is refused. Else Content-Length, decimal digits only,
//    repeated lines agreeing, at most 2^62; anything else is refused. Else
//    no body.
//  - Chunked bodies: hex size (at most 2^62), then optional extensions after
//    ';', a blank or a tab, up to the line's end; the data, then CR LF or LF;
//    after the 0 chunk, trailer lines up to an empty line.
//  - Refusing a request ends following (see "Stopping" below).
//
// Responses.
//  - A response head begins with "HTTP/" in any case; its status line is
//    that word, blanks or tabs, a three-digit code, then the line's end or a
//    blank or a tab. A response that begins otherwise (decided at its fifth
//    byte, or at a byte before it that differs) or whose first line is not
//    such a status line is reported with status 0, lasts until the
//    connection ends, and ends following.
//  - Qv-Status: the value of the last such field (any case): the decimal
//    digits at the start of its trimmed value, saturating at INT32_MAX; 0
//    when it starts with none.
//  - Status 1xx other than 101 is interim: reported, and the same request
//    waits for another head. 101, and a 2xx answer to CONNECT, end the
//    response at its head and end following (the connection becomes a
//    tunnel).
//  - Body: none for an answer to HEAD, for 1xx, 204 and 304; then chunked
//    when the last Transfer-Encoding coding is chunked; any other
//    Transfer-Encoding: until the connection ends; then Content-Length as
//    for requests (an invalid or conflicting one: until the connection ends,
//    and following ends); else until the connection ends (endStream ends
//    such a response).
//
// Pipelining. Requests queue in the order their heads complete; each final
// response answers the oldest queued request and removes it after its
// responseEnd. PIPELINE_INLINE pending records live in the stream itself; a
// deeper pipeline borrows a block of PIPELINE_LIMIT records (given back when
// the queue empties). A request that finds the queue full (or no block to
// borrow) still gets requestHead, with a scratch record valid only during
// the event; it is counted as overflowed, and so is every later request
// while any overflowed one is pending, so that the order holds: responses
// answer the queued records first, then the overflowed requests (answered
// null, method unknown), then the queue again.
//
// Heads split over calls. A head that does not end in the call where it
// begins is copied into a borrowed buffer of HEAD_LIMIT bytes and parsed when
// its empty line arrives, however the calls cut it (CR and LF of its end
// included). A longer split head is still followed to its end: its framing
// fields and the request's method and the response's status are still read
// (a single line longer than HEAD_LIMIT is read from its first HEAD_LIMIT
// bytes, and a Content-Length or Transfer-Encoding line so cut counts as
// invalid), but a request's target and Host are lost (fieldsLost). A head's
// bytes are reported after its head event, so bytes of a split head are held
// (counted, not reported) until it completes, is refused, or the connection
// ends. No memory for the buffer: a request is refused, a response counts
// with status 0 until the connection ends; either way following ends.
//
// The split does not otherwise matter: feeding bytes in one call or in any
// pieces (a readv's buffers one by one) gives the same events, the same
// records answered, and the same bytes, except that spans lie elsewhere,
// byte counts may come in more events, split heads longer than HEAD_LIMIT
// lose their request fields, and a split head finding no memory is refused.
//
// Stopping. When following ends the sink hears stopped(onRequestSide) once:
// right after the head event that ends it (before that head's bytes), after
// the responseEnd of a response that turns the connection into a tunnel, or
// else at the byte where following ends (after the bytes before it). From
// then on no request head is reported; request bytes come with owner
// null. A request refused at its head (its request line, its framing, no
// memory) still gets requestHead (empty facts when the line was refused, its
// facts when its framing was) with a record queued like any other, so that
// the server's one answer (400, 501...) is counted once; its bytes and all after them are
// owner-less. After a stop on the request side, responses go on being
// followed while any request is pending; after that, response bytes come
// with answered null. A stop on the response side (not HTTP, a tunnel, an
// invalid length, framing lost to unseen bytes) ends following in both
// directions at once: a request head in progress is given up (its held bytes
// reported owner-less), and the response in progress, if any, lasts until
// the connection ends.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace qvshim {

// The longest head whose fields are found when it is split over calls.
constexpr std::size_t HEAD_LIMIT = 16384;
// Pending requests kept in the stream itself.
constexpr int PIPELINE_INLINE = 4;
// Pending requests kept with a borrowed block; beyond, overflowed.
constexpr int PIPELINE_LIMIT = 256;

enum : uint8_t { METHOD_OTHER = 0, METHOD_HEAD = 1, METHOD_CONNECT = 2 };

// What a complete request head says. A span points into the bytes of the
// feed call when the whole head came in that call, else into the stream's
// borrowed head buffer, and is valid only during the event. An empty span
// has length 0 (its pointer is not null but is not to be read); the one
// span that lies elsewhere is the static "/" of an absolute-form target
// without a path.
struct RequestFacts {
    // The target's path and query as the server sees them: the origin form
    // ("/p?q") as it stands; for the absolute form ("http://h/p?q") from the
    // path on ("/" when there is no path; a query without a path is then
    // lost); empty for "*" and for CONNECT's authority form; any other form
    // as it stands.
    const char* uri;
    int32_t uriLength;
    // The first Host field's value, trimmed; for the absolute form its
    // authority (without user information) replaces it. Empty: none.
    const char* host;
    int32_t hostLength;
    uint8_t method;   // METHOD_HEAD, METHOD_CONNECT (exactly these words), else METHOD_OTHER
    bool fieldsLost;  // a split head longer than HEAD_LIMIT: uri and host empty
};

// What a response head says.
struct ResponseFacts {
    int32_t status;    // the status line's code; 0 when the response is not HTTP/1 or cannot be framed
    int32_t qvStatus;  // the last Qv-Status field's number; 0 when none or not a number
    bool interim;      // 1xx other than 101: not the response; another head follows
};

// The shim's record of one request between its head and its response. The
// stream keeps it in the queue and hands it back in the response events
// (until responseEnd); it may move in memory between events.
struct PendingRequest {
    int64_t startMicros;
    uint16_t categories;  // bit k: category k matched
    int8_t site;          // -1 none
    uint8_t flags;        // PENDING_METHOD_BITS are the stream's; the others the shim's
    uint32_t spare;
};
static_assert(sizeof(PendingRequest) == 16);

// The request's method (METHOD_*) in PendingRequest::flags; the shim must
// leave these bits as they are: the response's framing depends on them.
constexpr uint8_t PENDING_METHOD_BITS = 0x03;

// What endStream found still open.
struct StreamEnd {
    int pendingRequests;      // requests whose response did not complete, a response cut short included
    bool partialRequest;      // a request head had begun and not ended
    bool responseInProgress;  // a response head or a response framed by its length or chunks was cut short
    bool anyResponse;         // a response head (any, status 0 included) was seen on the connection
    bool stopped;             // following had ended (stopped was reported)
};

namespace streamdetail {

struct HeadBuffer;  // a split head's borrowed buffer

// Where a side of the connection is. The body phases after PHASE_CLOSE are
// those of a chunked body; the zero phase is a fresh connection's.
enum Phase : uint8_t {
    PHASE_IDLE = 0,  // between messages
    PHASE_HEAD,      // in a split head (the side's HeadBuffer is borrowed)
    PHASE_LENGTH,    // in a body framed by its length
    PHASE_CLOSE,     // response only: in a body that ends with the connection
    PHASE_STOPPED,   // not followed
    PHASE_CHUNK_SIZE_FIRST,
    PHASE_CHUNK_SIZE,
    PHASE_CHUNK_EXT,
    PHASE_CHUNK_SIZE_LF,
    PHASE_CHUNK_DATA,
    PHASE_CHUNK_DATA_CR,
    PHASE_CHUNK_DATA_LF,
    PHASE_TRAILER_START,
    PHASE_TRAILER_LINE,
    PHASE_TRAILER_CR,
    PHASE_UNSEEN,    // response only: a response whose head was not seen, until the next request's head
};

// What the response in progress answers.
enum : uint8_t { ANSWERS_NOTHING = 0, ANSWERS_RECORD, ANSWERS_OVERFLOWED };

enum : uint8_t {
    FLAG_REQUESTS_STOPPED = 1,  // no further request head is followed
    FLAG_STOP_REPORTED = 2,     // stopped() has been called
    FLAG_BODY_OWNED = 4,        // the request body in progress belongs to the newest queued record
    FLAG_ANY_RESPONSE = 8,      // a response head was seen
};

}  // namespace streamdetail

// One connection. Zero-filled: a fresh connection. endStream leaves it so.
struct HttpStream {
    PendingRequest queue[PIPELINE_INLINE];  // the ring of pending requests while no block is borrowed
    PendingRequest* queueBlock;             // the borrowed ring of PIPELINE_LIMIT, or null
    streamdetail::HeadBuffer* requestSplit;   // the request head in progress, when split
    streamdetail::HeadBuffer* responseSplit;  // the response head in progress, when split
    uint64_t requestRemaining;   // bytes left of the request body's length or chunk
    uint64_t responseRemaining;  // the same for the response
    uint32_t overflowed;         // pending requests beyond the queue, answered after it
    uint16_t queueFirst;         // the oldest pending record in the ring
    uint16_t queueCount;
    uint8_t requestPhase;   // streamdetail::Phase
    uint8_t responsePhase;  // streamdetail::Phase
    uint8_t answers;        // ANSWERS_*: what the response in progress answers
    uint8_t flags;          // FLAG_*
};
static_assert(sizeof(HttpStream) <= 160);

// The events. Every byte fed is reported exactly once, in requestBytes or
// responseBytes, in stream order, after the head it belongs to:
//   void requestHead(const RequestFacts&, PendingRequest& record);
//       a complete request head; the record is new and zero but for its
//       method bits, and the shim fills it in.
//   void requestBytes(std::size_t n, PendingRequest* owner);
//       n bytes of the request `owner` (head and body). owner null: bytes of
//       no request (empty lines between requests, an overflowed request, a
//       request whose record has been answered, a refused head, bytes after
//       following stopped, a head given up).
//   void responseHead(const ResponseFacts&, PendingRequest* answered);
//       answered: the oldest pending request; null when none is pending
//       (the server speaks first) or the oldest overflowed.
//   void responseBytes(std::size_t n, PendingRequest* answered, bool interim);
//       n bytes of the response (head and body) that answers `answered`,
//       an interim one or not; answered null also for bytes after
//       following stopped and of a response head given up at the close.
//   void responseEnd(PendingRequest* answered);
//       the final response is complete; its record leaves the queue after
//       this.
//   void stopped(bool onRequestSide);
//       following ends (see above); once per connection.
template <class Sink>
void feedRequest(HttpStream&, const char* bytes, std::size_t n, Sink&);
template <class Sink>
void feedResponse(HttpStream&, const char* bytes, std::size_t n, Sink&);

// n response bytes whose content is not seen (sendfile). Inside a body they
// are body bytes as far as its framing allows: all of them for a response
// that lasts until the connection ends, up to the length or the chunk's end
// otherwise. Where framing bytes would have to be read (a chunk's size or
// end, a trailer) the framing is lost: the response lasts until the
// connection ends and following ends. Where a response head is expected (or
// one is in progress), the response cannot be framed: it is reported with
// status 0 and answers the oldest pending request, and it lasts until the
// next request's head is complete, or the connection ends (servers write a
// head and then send a file's bytes, so this is a server whose heads are not
// seen at all, and it answers one request after another). The bytes written
// meanwhile, seen or not, are that response's.
template <class Sink>
void feedResponseUnseen(HttpStream&, std::size_t n, Sink&);

// The connection ends: a response that lasts until the close gets its
// responseEnd; the held bytes of a head in progress are reported (owner and
// answered null); every borrowed block is given back and the stream left
// zero, ready for another connection.
template <class Sink>
StreamEnd endStream(HttpStream&, Sink&);

// Bytes a caller may pass over without the follower's events and count
// itself: n bytes (n > 0), all of one call, inside a request body (response
// body) framed by its length that they do not end, or, for a response, in a
// body that lasts until the connection ends. The stream moves past them and
// true is returned; they are bytes of requestBodyRecord (responseRecord) as
// it stands before the next feed. Otherwise false, and nothing is done.
inline bool passRequestBody(HttpStream& s, std::size_t n);
inline bool passResponseBody(HttpStream& s, std::size_t n);
// The record a request body's bytes belong to; null: bytes of no request.
inline PendingRequest* requestBodyRecord(HttpStream& s);
// The record the response in progress answers; null: none (or an overflowed request).
inline PendingRequest* responseRecord(HttpStream& s);

// The pool that split heads and deep pipelines borrow from: a free list
// under this mutex, malloc when it is empty, free beyond a few cached
// blocks. A process that forks with threads takes it with its other locks.
pthread_mutex_t& borrowedPoolMutex();

struct BorrowedPoolCounts {
    std::size_t inUse;    // blocks lent and not given back
    std::size_t cached;   // free blocks kept
    std::size_t borrows;  // blocks lent, ever
};
BorrowedPoolCounts borrowedPoolCounts();

// Tests: at most this many blocks lent at once (-1: no limit), so that the
// paths taken when memory is short can be seen.
void limitBorrowsForTesting(long inUse);

// ---- the follower ------------------------------------------------------------

namespace streamdetail {

enum Outcome : uint8_t {
    HEAD_INCOMPLETE,  // all the bytes given are held in the split buffer
    HEAD_COMPLETE,
    HEAD_REFUSED,     // not HTTP/1, or no memory for the split buffer
};

enum Framing : uint8_t { BODY_NONE, BODY_LENGTH, BODY_CHUNKED, BODY_UNTIL_CLOSE, BODY_TUNNEL, BODY_INVALID };

struct RequestHeadResult {
    RequestFacts facts;
    uint64_t held;      // bytes of the head from earlier calls
    uint64_t length;    // BODY_LENGTH: the body's length
    std::size_t consumed;  // HEAD_COMPLETE: bytes of this call in the head
    Outcome outcome;
    Framing framing;    // BODY_NONE, BODY_LENGTH, BODY_CHUNKED or BODY_INVALID (refuse)
};

struct ResponseHeadResult {
    ResponseFacts facts;
    uint64_t held;
    uint64_t length;    // the Content-Length, when valid
    std::size_t consumed;
    Outcome outcome;
    uint8_t fieldFlags;  // what the framing fields said, for responseFraming
};

// The head that begins at bytes (the phase is IDLE): read in place, or
// copied into a borrowed buffer (the phase becomes HEAD) when it does not end
// there.
RequestHeadResult startRequestHead(HttpStream&, const char* bytes, std::size_t n);
ResponseHeadResult startResponseHead(HttpStream&, const char* bytes, std::size_t n);
// More bytes of a split head (the phase is HEAD).
RequestHeadResult continueRequestHead(HttpStream&, const char* bytes, std::size_t n);
ResponseHeadResult continueResponseHead(HttpStream&, const char* bytes, std::size_t n);
// Gives back a side's split buffer, if any; its held bytes.
uint64_t releaseRequestSplit(HttpStream&);
uint64_t releaseResponseSplit(HttpStream&);
// The framing of a response with this head to a request with this method.
Framing responseFraming(const ResponseHeadResult&, uint8_t method);

// A chunked body's bytes from phase/remaining on. Returns the bytes that
// belong to the body; `ended`: the body ended after them; `invalid`: the
// byte after them breaks the framing.
std::size_t stepChunked(uint8_t& phase, uint64_t& remaining, const char* bytes, std::size_t n, bool& ended,
                        bool& invalid);

// The queue of pending requests.
PendingRequest* pushRequest(HttpStream&, uint8_t method);  // null: overflowed
void popAnswered(HttpStream&);                            // the response in progress is complete
void releaseQueue(HttpStream&);

// The text of a split buffer (tests: where spans may lie).
const char* splitText(const HeadBuffer*);

inline PendingRequest* queued(HttpStream& s, unsigned i) {
    PendingRequest* ring = s.queueBlock ? s.queueBlock : s.queue;
    const unsigned capacity = s.queueBlock ? PIPELINE_LIMIT : PIPELINE_INLINE;
    return &ring[(s.queueFirst + i) % capacity];
}

inline bool nothingPending(const HttpStream& s) { return s.queueCount == 0 && s.overflowed == 0; }

// The record that owns the request body in progress, if it is still queued
// (the newest; a response may have answered it early).
inline PendingRequest* bodyOwner(HttpStream& s) {
    return (s.flags & FLAG_BODY_OWNED) && s.queueCount > 0 ? queued(s, s.queueCount - 1u) : nullptr;
}

inline PendingRequest* answeredRecord(HttpStream& s) {
    return s.answers == ANSWERS_RECORD && s.queueCount > 0 ? queued(s, 0) : nullptr;
}

// A response head completes or begins unseen: it answers the oldest pending request.
inline void chooseAnswered(HttpStream& s) {
    s.answers = s.queueCount > 0 ? ANSWERS_RECORD : s.overflowed > 0 ? ANSWERS_OVERFLOWED : ANSWERS_NOTHING;
    s.flags |= FLAG_ANY_RESPONSE;
}

// Consecutive bytes of one owner, reported as one event.
template <class Sink>
struct RequestRun {
    Sink& sink;
    PendingRequest* owner = nullptr;
    std::size_t n = 0;
    void add(uint64_t k, PendingRequest* o) {
        if (k == 0) return;
        if (n != 0 && o != owner) flush();
        owner = o;
        n += static_cast<std::size_t>(k);
    }
    void flush() {
        if (n != 0) sink.requestBytes(n, owner);
        n = 0;
    }
};

template <class Sink>
struct ResponseRun {
    Sink& sink;
    PendingRequest* answered = nullptr;
    bool interim = false;
    std::size_t n = 0;
    void add(uint64_t k, PendingRequest* a, bool i) {
        if (k == 0) return;
        if (n != 0 && (a != answered || i != interim)) flush();
        answered = a;
        interim = i;
        n += static_cast<std::size_t>(k);
    }
    void flush() {
        if (n != 0) sink.responseBytes(n, answered, interim);
        n = 0;
    }
};

// Following ends; side: whose bytes ended it. A request head in progress is
// given up. The caller has flushed its run and set the response phase.
template <class Sink>
void stopFollowing(HttpStream& s, Sink& sink, bool requestSide) {
    if (!requestSide) {
        if (s.requestPhase == PHASE_HEAD) {
            const uint64_t held = releaseRequestSplit(s);
            if (held) sink.requestBytes(static_cast<std::size_t>(held), nullptr);
        }
        s.requestPhase = PHASE_STOPPED;
    }
    s.flags |= FLAG_REQUESTS_STOPPED;
    if (!(s.flags & FLAG_STOP_REPORTED)) {
        s.flags |= FLAG_STOP_REPORTED;
        sink.stopped(requestSide);
    }
}

// A complete, refused or incomplete request head that began at p; returns
// where the bytes after it begin.
template <class Sink>
const char* requestHeadDone(HttpStream& s, const RequestHeadResult& r, const char* p, const char* end,
                            RequestRun<Sink>& run) {
    if (r.outcome == HEAD_INCOMPLETE) return end;
    run.flush();
    if (s.responsePhase == PHASE_UNSEEN) {
        // A response whose head was not seen ends where the next request begins.
        run.sink.responseEnd(answeredRecord(s));
        popAnswered(s);
        s.responsePhase = PHASE_IDLE;
    }
    PendingRequest* record = pushRequest(s, r.facts.method);
    PendingRequest scratch{};
    scratch.flags = r.facts.method;
    run.sink.requestHead(r.facts, record ? *record : scratch);
    releaseRequestSplit(s);
    if (r.outcome == HEAD_REFUSED || r.framing == BODY_INVALID) {
        s.requestPhase = PHASE_STOPPED;
        s.flags &= static_cast<uint8_t>(~FLAG_BODY_OWNED);
        stopFollowing(s, run.sink, true);
        run.add(r.held + static_cast<uint64_t>(end - p), nullptr);
        return end;
    }
    if (record) s.flags |= FLAG_BODY_OWNED;
    else s.flags &= static_cast<uint8_t>(~FLAG_BODY_OWNED);
    run.add(r.held + r.consumed, record);
    s.requestRemaining = 0;
    switch (r.framing) {
    case BODY_LENGTH:
        s.requestPhase = PHASE_LENGTH;
        s.requestRemaining = r.length;
        break;
    case BODY_CHUNKED: s.requestPhase = PHASE_CHUNK_SIZE_FIRST; break;
    default: s.requestPhase = PHASE_IDLE; break;
    }
    return p + r.consumed;
}

template <class Sink>
void endResponse(HttpStream& s, ResponseRun<Sink>& run) {
    run.flush();
    run.sink.responseEnd(answeredRecord(s));
    popAnswered(s);
    s.responsePhase = PHASE_IDLE;
}

// A response that cannot be framed (not HTTP/1, no memory, unseen): status
// 0, these bytes and all after it until the connection ends.
template <class Sink>
void unframedResponse(HttpStream& s, uint64_t bytes, ResponseRun<Sink>& run) {
    run.flush();
    chooseAnswered(s);
    PendingRequest* answered = answeredRecord(s);
    run.sink.responseHead(ResponseFacts{}, answered);
    releaseResponseSplit(s);
    s.responsePhase = PHASE_CLOSE;
    stopFollowing(s, run.sink, false);
    run.add(bytes, answered, false);
}

// A response whose head is not seen: status 0, answering the oldest pending
// request, until the next request's head (requestHeadDone) or the close.
template <class Sink>
void unseenResponse(HttpStream& s, uint64_t bytes, ResponseRun<Sink>& run) {
    run.flush();
    chooseAnswered(s);
    PendingRequest* answered = answeredRecord(s);
    run.sink.responseHead(ResponseFacts{}, answered);
    s.responsePhase = PHASE_UNSEEN;
    run.add(bytes, answered, false);
}

template <class Sink>
const char* responseHeadDone(HttpStream& s, const ResponseHeadResult& r, const char* p, const char* end,
                             ResponseRun<Sink>& run) {
    if (r.outcome == HEAD_INCOMPLETE) return end;
    if (r.outcome == HEAD_REFUSED) {
        unframedResponse(s, r.held + static_cast<uint64_t>(end - p), run);
        return end;
    }
    run.flush();
    chooseAnswered(s);
    PendingRequest* answered = answeredRecord(s);
    const Framing framing = responseFraming(r, answered ? answered->flags & PENDING_METHOD_BITS : METHOD_OTHER);
    run.sink.responseHead(r.facts, answered);
    releaseResponseSplit(s);
    if (framing == BODY_INVALID) {
        // The rest is the response's until the connection ends.
        s.responsePhase = PHASE_CLOSE;
        stopFollowing(s, run.sink, false);
    }
    run.add(r.held + r.consumed, answered, r.facts.interim);
    p += r.consumed;
    if (r.facts.interim) {
        run.flush();
        s.answers = ANSWERS_NOTHING;
        s.responsePhase = PHASE_IDLE;
        return p;
    }
    s.responseRemaining = 0;
    switch (framing) {
    case BODY_NONE: endResponse(s, run); break;
    case BODY_LENGTH:
        s.responsePhase = PHASE_LENGTH;
        s.responseRemaining = r.length;
        break;
    case BODY_CHUNKED: s.responsePhase = PHASE_CHUNK_SIZE_FIRST; break;
    case BODY_UNTIL_CLOSE: s.responsePhase = PHASE_CLOSE; break;
    case BODY_TUNNEL:
        endResponse(s, run);
        s.responsePhase = PHASE_STOPPED;
        stopFollowing(s, run.sink, false);
        break;
    default: break;  // an invalid length: PHASE_CLOSE
    }
    return p;
}

inline const char* skipEmptyLines(const char* p, const char* end) {
    while (p < end && (*p == '\r' || *p == '\n')) ++p;
    return p;
}

}  // namespace streamdetail

inline bool passRequestBody(HttpStream& s, std::size_t n) {
    if (s.requestPhase != streamdetail::PHASE_LENGTH || n >= s.requestRemaining) return false;
    s.requestRemaining -= n;
    return true;
}

inline bool passResponseBody(HttpStream& s, std::size_t n) {
    using namespace streamdetail;
    if (s.responsePhase == PHASE_LENGTH) {
        if (n >= s.responseRemaining) return false;
        s.responseRemaining -= n;
        return true;
    }
    return s.responsePhase == PHASE_CLOSE;
}

inline PendingRequest* requestBodyRecord(HttpStream& s) { return streamdetail::bodyOwner(s); }
inline PendingRequest* responseRecord(HttpStream& s) { return streamdetail::answeredRecord(s); }

template <class Sink>
void feedRequest(HttpStream& s, const char* bytes, std::size_t n, Sink& sink) {
    using namespace streamdetail;
    RequestRun<Sink> run{sink};
    const char* p = bytes;
    const char* const end = bytes + n;
    while (p < end) {
        switch (s.requestPhase) {
        case PHASE_IDLE: {
            const char* head = skipEmptyLines(p, end);
            run.add(static_cast<uint64_t>(head - p), nullptr);
            p = head;
            if (p < end) p = requestHeadDone(s, startRequestHead(s, p, static_cast<std::size_t>(end - p)), p, end, run);
            break;
        }
        case PHASE_HEAD:
            p = requestHeadDone(s, continueRequestHead(s, p, static_cast<std::size_t>(end - p)), p, end, run);
            break;
        case PHASE_LENGTH: {
            const uint64_t left = static_cast<uint64_t>(end - p);
            const uint64_t take = left < s.requestRemaining ? left : s.requestRemaining;
            run.add(take, bodyOwner(s));
            p += take;
            s.requestRemaining -= take;
            if (s.requestRemaining == 0) s.requestPhase = PHASE_IDLE;
            break;
        }
        case PHASE_STOPPED:
        case PHASE_CLOSE:
            run.add(static_cast<uint64_t>(end - p), nullptr);
            p = end;
            break;
        default: {
            bool ended = false, invalid = false;
            const std::size_t k =
                stepChunked(s.requestPhase, s.requestRemaining, p, static_cast<std::size_t>(end - p), ended, invalid);
            run.add(k, bodyOwner(s));
            p += k;
            if (ended) s.requestPhase = PHASE_IDLE;
            if (invalid) {
                run.flush();
                s.requestPhase = PHASE_STOPPED;
                stopFollowing(s, sink, true);
            }
            break;
        }
        }
    }
    run.flush();
}

template <class Sink>
void feedResponse(HttpStream& s, const char* bytes, std::size_t n, Sink& sink) {
    using namespace streamdetail;
    ResponseRun<Sink> run{sink};
    const char* p = bytes;
    const char* const end = bytes + n;
    while (p < end) {
        switch (s.responsePhase) {
        case PHASE_IDLE:
            if ((s.flags & FLAG_REQUESTS_STOPPED) && nothingPending(s)) {
                s.responsePhase = PHASE_STOPPED;
                break;
            }
            p = responseHeadDone(s, startResponseHead(s, p, static_cast<std::size_t>(end - p)), p, end, run);
            break;
        case PHASE_HEAD:
            p = responseHeadDone(s, continueResponseHead(s, p, static_cast<std::size_t>(end - p)), p, end, run);
            break;
        case PHASE_LENGTH: {
            const uint64_t left = static_cast<uint64_t>(end - p);
            const uint64_t take = left < s.responseRemaining ? left : s.responseRemaining;
            run.add(take, answeredRecord(s), false);
            p += take;
            s.responseRemaining -= take;
            if (s.responseRemaining == 0) endResponse(s, run);
            break;
        }
        case PHASE_CLOSE:
        case PHASE_UNSEEN:
            run.add(static_cast<uint64_t>(end - p), answeredRecord(s), false);
            p = end;
            break;
        case PHASE_STOPPED:
            run.add(static_cast<uint64_t>(end - p), nullptr, false);
            p = end;
            break;
        default: {
            bool ended = false, invalid = false;
            const std::size_t k =
                stepChunked(s.responsePhase, s.responseRemaining, p, static_cast<std::size_t>(end - p), ended, invalid);
            run.add(k, answeredRecord(s), false);
            p += k;
            if (ended) endResponse(s, run);
            if (invalid) {
                // The rest is the response's until the connection ends.
                run.flush();
                s.responsePhase = PHASE_CLOSE;
                stopFollowing(s, sink, false);
            }
            break;
        }
        }
    }
    run.flush();
}

template <class Sink>
void feedResponseUnseen(HttpStream& s, std::size_t n, Sink& sink) {
    using namespace streamdetail;
    ResponseRun<Sink> run{sink};
    uint64_t left = n;
    while (left > 0) {
        switch (s.responsePhase) {
        case PHASE_IDLE:
            if ((s.flags & FLAG_REQUESTS_STOPPED) && nothingPending(s)) {
                s.responsePhase = PHASE_STOPPED;
                break;
            }
            unseenResponse(s, left, run);
            left = 0;
            break;
        case PHASE_HEAD:
            unseenResponse(s, s.responseSplit ? releaseResponseSplit(s) + left : left, run);
            left = 0;
            break;
        case PHASE_UNSEEN:
            run.add(left, answeredRecord(s), false);
            left = 0;
            break;
        case PHASE_LENGTH:
        case PHASE_CHUNK_DATA: {
            const uint64_t take = left < s.responseRemaining ? left : s.responseRemaining;
            run.add(take, answeredRecord(s), false);
            left -= take;
            s.responseRemaining -= take;
            if (s.responseRemaining == 0) {
                if (s.responsePhase == PHASE_LENGTH) endResponse(s, run);
                else s.responsePhase = PHASE_CHUNK_DATA_CR;
            }
            break;
        }
        case PHASE_CLOSE:
            run.add(left, answeredRecord(s), false);
            left = 0;
            break;
        case PHASE_STOPPED:
            run.add(left, nullptr, false);
            left = 0;
            break;
        default:
            // A chunk's framing that cannot be read.
            run.flush();
            s.responsePhase = PHASE_CLOSE;
            stopFollowing(s, sink, false);
            run.add(left, answeredRecord(s), false);
            left = 0;
            break;
        }
    }
    run.flush();
}

template <class Sink>
StreamEnd endStream(HttpStream& s, Sink& sink) {
    using namespace streamdetail;
    StreamEnd e{};
    if (s.requestPhase == PHASE_HEAD) {
        e.partialRequest = true;
        const uint64_t held = releaseRequestSplit(s);
        if (held) sink.requestBytes(static_cast<std::size_t>(held), nullptr);
    }
    switch (s.responsePhase) {
    case PHASE_IDLE:
    case PHASE_STOPPED: break;
    case PHASE_CLOSE:
    case PHASE_UNSEEN:
        sink.responseEnd(answeredRecord(s));
        popAnswered(s);
        break;
    case PHASE_HEAD: {
        e.responseInProgress = true;
        const uint64_t held = releaseResponseSplit(s);
        if (held) sink.responseBytes(static_cast<std::size_t>(held), nullptr, false);
        break;
    }
    default: e.responseInProgress = true; break;
    }
    const uint64_t pending = uint64_t{s.queueCount} + s.overflowed;
    e.pendingRequests = pending > INT32_MAX ? INT32_MAX : static_cast<int>(pending);
    e.anyResponse = (s.flags & FLAG_ANY_RESPONSE) != 0;
    e.stopped = (s.flags & FLAG_STOP_REPORTED) != 0;
    releaseQueue(s);
    s = HttpStream{};
    return e;
}

}  // namespace qvshim
