/*
 * Follows an HTTP/2 connection from copies of the bytes each side sends, and tells an H2Sink which
 * request each byte belongs to and when heads, ends and aborts occur. After h2Open, feed cuts one
 * side's bytes into preface, frame headers and payload, in pieces of whatever size, passing
 * through beginFrame, payload and endFrame; a finished header block goes to blockDone. Both sides
 * share one stream table, while each has its own HPACK decoder. Nothing here locks, so calls for
 * one connection must not overlap. Framing that cannot be followed leads to stop, after which
 * bytes are reported without a stream until h2Close.
 */
#include "h2_stream.h"

#include <nghttp2/nghttp2.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <initializer_list>
#include <pthread.h>

namespace qvshim {

namespace {

// ---- the HPACK decoder of libnghttp2, loaded on first need ------------------------

struct HpackApi {
    int (*inflateNew)(nghttp2_hd_inflater**);
    void (*inflateDel)(nghttp2_hd_inflater*);
    ssize_t (*inflate)(nghttp2_hd_inflater*, nghttp2_nv*, int*, const uint8_t*, std::size_t, int);
    int (*endHeaders)(nghttp2_hd_inflater*);
    int (*changeTableSize)(nghttp2_hd_inflater*, std::size_t);
};

// Written inside pthread_once and only read afterwards, so threads that have passed h2Open's
// pthread_once use the table without a lock. A connection exists only if hpackReady was true,
// which is why the code below calls through these pointers unchecked.
HpackApi hpack;
bool hpackReady;
pthread_once_t hpackOnce = PTHREAD_ONCE_INIT;

template <typename Function>
bool take(Function*& to, void* library, const char* name) {
    // The cast takes the type from the HpackApi field and nothing verifies it against the library:
    // the field's signature has to match the nghttp2 function exactly.
    to = reinterpret_cast<Function*>(dlsym(library, name));
    return to != nullptr;
}

void loadHpack() {
    // RTLD_LOCAL keeps the library's symbols out of the lookup scope of the host process. The
    // handle is not closed, so the function pointers stay valid. A failed load is final for the
    // process, since pthread_once does not run this again.
    void* library = dlopen("libnghttp2.so.14", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    // The chain stops at the first missing name, so hpackReady is true only with all five
    // functions in place.
    hpackReady = take(hpack.inflateNew, library, "nghttp2_hd_inflate_new") &&
                 take(hpack.inflateDel, library, "nghttp2_hd_inflate_del") &&
                 take(hpack.inflate, library, "nghttp2_hd_inflate_hd2") &&
                 take(hpack.endHeaders, library, "nghttp2_hd_inflate_end_headers") &&
                 take(hpack.changeTableSize, library, "nghttp2_hd_inflate_change_table_size");
}

// ---- frames ----------------------------------------------------------------------

enum : uint8_t {
    // Types without a name here, such as PING (6) and GOAWAY (7), take the default branches: their
    // bytes are counted for the connection and they change no stream.
    FRAME_DATA = 0,
    FRAME_HEADERS = 1,
    FRAME_PRIORITY = 2,
    FRAME_RST_STREAM = 3,
    FRAME_SETTINGS = 4,
    FRAME_PUSH_PROMISE = 5,
    FRAME_WINDOW_UPDATE = 8,
    FRAME_CONTINUATION = 9,
};
// END_STREAM and ACK are the same bit; the frame type decides which is meant, so a flag must be
// tested only after the type is known.
enum : uint8_t { FLAG_END_STREAM = 0x1, FLAG_ACK = 0x1, FLAG_END_HEADERS = 0x4, FLAG_PADDED = 0x8, FLAG_PRIORITY = 0x20 };
constexpr uint16_t SETTINGS_HEADER_TABLE_SIZE = 1;

// What a header block is to the follower.
enum : uint8_t { BLOCK_REQUEST, BLOCK_RESPONSE, BLOCK_TRAILER, BLOCK_IGNORED };

// A stream's state bits.
// A stream is known to the sink from its request head (HEADED) on.
enum : uint8_t { CLIENT_ENDED = 1, SERVER_ENDED = 2, ANSWERED = 4, HEADED = 8 };

// Lives in an array that is reallocated and compacted: a pointer to it, or to its record, is good
// only until the next newStream or removeStream.
struct StreamRecord {
    uint32_t id;
    uint8_t state;
    PendingRequest record;
};

// One side of the connection: its frames as they pass, and the decoder of
// the header blocks it sends.
struct Side {
    nghttp2_hd_inflater* inflater;
    int64_t pendingTableSize;  // from the other side's SETTINGS; -1 none
    uint32_t prefaceLeft;      // bytes of the preface still expected (client)
    uint8_t header[9];
    uint8_t headerHave;
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
    uint32_t left;             // payload bytes left of the frame
    uint32_t prefixLeft;       // HEADERS, PUSH_PROMISE: bytes before the fragment
    uint32_t padding;          // trailing padding of the frame
    bool padLengthNext;        // the next payload byte is the pad length
    bool inBlock;              // a header block awaits its END_HEADERS
    uint8_t blockKind;
    bool blockEndStream;
    uint32_t blockStream;
    uint64_t blockHeld;        // bytes of the block's frames not reported yet
    uint8_t setting[6];
    uint8_t settingHave;
    // What the block in progress said.
    int32_t status;
    int32_t qvStatus;
    // Set even by an empty :authority, so that a later host field cannot take its place.
    bool authorityFromPseudo;
    uint16_t authorityLength;
    uint16_t pathLength;
    char authority[H2_AUTHORITY_SIZE];
    char path[H2_PATH_SIZE];
};

}  // namespace

// Created by calloc, so all-zero bytes have to be a valid starting state for every field; h2Open
// sets the few that need another value.
struct H2Connection {
    Side client;
    Side server;
    StreamRecord* streams;
    uint32_t count;
    uint32_t capacity;
    uint32_t lastClientStream;
    bool stopped;
    bool anyAnswered;
};

namespace {

// Searches from the end, where newStream appends. The order is not strictly by age, because
// removeStream moves the last entry into the gap.
StreamRecord* findStream(H2Connection& h, uint32_t id) {
    for (uint32_t i = h.count; i-- > 0;)
        if (h.streams[i].id == id) return &h.streams[i];
    return nullptr;
}

// Null for stream 0, for unknown streams and for one whose request head is not complete; the sink
// takes a null record as bytes of the connection itself.
PendingRequest* recordOf(H2Connection& h, uint32_t id) {
    StreamRecord* s = id ? findStream(h, id) : nullptr;
    return s && (s->state & HEADED) ? &s->record : nullptr;
}

StreamRecord* newStream(H2Connection& h, uint32_t id) {
    if (h.count == h.capacity) {
        // Growth goes 0, 8, 16, 32 and so on, and is refused once the capacity has reached
        // H2_STREAM_LIMIT. The caller then ignores the stream while the rest of the connection is
        // still followed.
        if (h.capacity >= H2_STREAM_LIMIT) return nullptr;
        const uint32_t grown = h.capacity ? h.capacity * 2 : 8;
        // The result goes to a separate pointer first: when realloc fails, the old array is still
        // valid and still owned by h.
        void* more = std::realloc(h.streams, grown * sizeof(StreamRecord));
        if (!more) return nullptr;
        h.streams = static_cast<StreamRecord*>(more);
        h.capacity = grown;
    }
    StreamRecord* s = &h.streams[h.count++];
    *s = StreamRecord{};
    s->id = id;
    return s;
}

void removeStream(H2Connection& h, StreamRecord* s) {
    *s = h.streams[--h.count];
}

void freeDecoders(H2Connection& h) {
    for (Side* side : {&h.client, &h.server})
        if (side->inflater) {
            hpack.inflateDel(side->inflater);
            side->inflater = nullptr;
        }
}

// Following ends: the held bytes are the connection's, the open streams
// are abandoned.
void stop(H2Connection& h, H2Sink& sink) {
    // May be reached from several places in feed; this test makes the sink hear of the stop, the
    // held bytes and the aborted streams once.
    if (h.stopped) return;
    h.stopped = true;
    sink.stopped();
    for (Side* side : {&h.client, &h.server}) {
        // Two kinds of bytes have been taken but not reported: those of an unfinished header
        // block, and those of a partly read frame header. A complete header (9) was already
        // reported or added to blockHeld by beginFrame, so it is left out here.
        const uint64_t held = side->blockHeld + (side->headerHave < 9 ? side->headerHave : 0);
        if (held) sink.bytes(static_cast<std::size_t>(held), nullptr, side == &h.client);
        side->blockHeld = 0;
        side->headerHave = 0;
    }
    for (uint32_t i = 0; i < h.count; ++i)
        if (h.streams[i].state & HEADED) sink.streamAborted(h.streams[i].record, h.streams[i].state & ANSWERED);
    // With the table empty and the decoders gone, h2Close finds nothing more to report or free
    // twice. No decoding may follow, which feed ensures by testing stopped before it parses.
    h.count = 0;
    std::free(h.streams);
    h.streams = nullptr;
    h.capacity = 0;
    freeDecoders(h);
}

// Longer values are cut to the buffer and no terminator is written, so the text is usable only
// together with its length. The size must fit in 16 bits.
void keep(char* to, uint16_t& length, std::size_t size, const uint8_t* from, std::size_t n) {
    const std::size_t k = n < size ? n : size;
    std::memcpy(to, from, k);
    length = static_cast<uint16_t>(k);
}

bool named(const nghttp2_nv& nv, const char* name) {
    const std::size_t n = std::strlen(name);
    return nv.namelen == n && std::memcmp(nv.name, name, n) == 0;
}

// Reads leading digits after blanks: " 12x" gives 12, and no digits at all gives 0. The 64-bit sum
// is checked after each digit, so a long run returns INT32_MAX before it can overflow.
int32_t digitsOf(const uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    int64_t v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        v = v * 10 + (p[i] - '0');
        if (v > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int32_t>(v);
}

void onField(Side& side, bool fromClient, const nghttp2_nv& nv) {
    if (fromClient) {
        // :authority wins over host in either order: it overwrites a host already kept, and its
        // flag blocks one that comes later. Among several host fields the first non-empty one
        // stays.
        if (named(nv, ":authority")) {
            keep(side.authority, side.authorityLength, sizeof side.authority, nv.value, nv.valuelen);
            side.authorityFromPseudo = true;
        } else if (named(nv, "host") && !side.authorityFromPseudo && side.authorityLength == 0) {
            keep(side.authority, side.authorityLength, sizeof side.authority, nv.value, nv.valuelen);
        } else if (named(nv, ":path")) {
            keep(side.path, side.pathLength, sizeof side.path, nv.value, nv.valuelen);
        }
    } else {
        if (named(nv, ":status")) {
            // Anything but three bytes becomes 0, which blockDone treats as a final answer, not as
            // an interim one.
            side.status = nv.valuelen == 3 ? digitsOf(nv.value, 3) : 0;
        } else if (named(nv, "qv-status")) {
            side.qvStatus = digitsOf(nv.value, nv.valuelen);
        }
    }
}

// Decodes a piece of the block in progress (final: its end). False: the
// decoder refused it.
bool decode(Side& side, bool fromClient, const uint8_t* p, std::size_t n, bool final) {
    for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        // Consumes as much as it needs to produce at most one field, hence the loop. The name and
        // value in nv belong to the decoder and last only until its next call, so onField copies
        // what it keeps.
        const ssize_t used = hpack.inflate(side.inflater, &nv, &flags, p, n, final ? 1 : 0);
        if (used < 0) return false;
        p += used;
        n -= static_cast<std::size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
            onField(side, fromClient, nv);
            continue;
        }
        // Reported only for the final call, once the block is complete; endHeaders then readies
        // the decoder for the next block.
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            hpack.endHeaders(side.inflater);
            return true;
        }
        // Input used up is normal for a piece in the middle of a block, but a failure at its end.
        // The test after it prevents an endless loop should the decoder make no progress with
        // bytes left.
        if (n == 0) return !final;
        if (used == 0) return false;
    }
}

void applyTableSize(Side& side) {
    // nghttp2 refuses a table size change in the middle of a header block, so the value waits in
    // pendingTableSize and blockDone calls here again after clearing inBlock.
    if (side.pendingTableSize < 0 || side.inBlock || !side.inflater) return;
    hpack.changeTableSize(side.inflater, static_cast<std::size_t>(side.pendingTableSize));
    side.pendingTableSize = -1;
}

// The stream is over when both bits are set, in either order: a GET whose HEADERS carry END_STREAM
// sets 1, the end of the response makes it 3. The sink is called before removal because removal
// overwrites the record. The caller must not use s afterwards.
void sideEnded(H2Connection& h, StreamRecord* s, uint8_t bit, H2Sink& sink) {
    s->state |= bit;
    if ((s->state & (CLIENT_ENDED | SERVER_ENDED)) == (CLIENT_ENDED | SERVER_ENDED)) {
        sink.streamEnd(s->record);
        removeStream(h, s);
    }
}

// The header block's END_HEADERS has come: its head, then its bytes.
void blockDone(H2Connection& h, Side& side, bool fromClient, H2Sink& sink) {
    side.inBlock = false;
    // Can be null even for a block that opened a stream: a RST_STREAM from the other side may have
    // removed it before the block ended. Its bytes then go to the connection.
    StreamRecord* s = findStream(h, side.blockStream);
    if (s && side.blockKind == BLOCK_REQUEST) {
        RequestFacts facts{};
        // These pointers lead into the side's own buffers, which the next header block reuses; a
        // sink that needs the text after the call has to copy it.
        facts.uri = side.path;
        facts.uriLength = side.pathLength;
        facts.host = side.authority;
        facts.hostLength = side.authorityLength;
        s->state |= HEADED;
        sink.requestHead(facts, s->record);
    } else if (s && side.blockKind == BLOCK_RESPONSE && (s->state & HEADED)) {
        ResponseFacts facts{};
        facts.status = side.status;
        facts.qvStatus = side.qvStatus;
        facts.interim = side.status >= 100 && side.status < 200;
        sink.responseHead(facts, s->record);
        // An interim head such as 103 leaves ANSWERED unset, so the next HEADERS from the server
        // is again taken as a response and not as a trailer.
        if (!facts.interim) {
            s->state |= ANSWERED;
            h.anyAnswered = true;
        }
    }
    const uint64_t held = side.blockHeld;
    side.blockHeld = 0;
    const bool known = s && (s->state & HEADED) && side.blockKind != BLOCK_IGNORED;
    // Comes after the head, so that the sink has already set up the record the bytes are charged
    // to, and before sideEnded, which may remove that record.
    if (held) sink.bytes(static_cast<std::size_t>(held), known ? &s->record : nullptr, fromClient);
    if (known && side.blockEndStream) sideEnded(h, s, fromClient ? CLIENT_ENDED : SERVER_ENDED, sink);
    applyTableSize(side);
}

// The frame header is complete. False: malformed.
bool beginFrame(H2Connection& h, Side& side, bool fromClient, H2Sink& sink) {
    const uint8_t* b = side.header;
    // The length is 24 bits, high byte first: 00 40 00 is 16384. The mask on the stream id below
    // drops its reserved top bit.
    side.left = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
    side.type = b[3];
    side.flags = b[4];
    side.stream = ((uint32_t{b[5]} << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8]) & 0x7fffffffu;
    side.prefixLeft = 0;
    side.padding = 0;
    side.padLengthNext = false;
    side.settingHave = 0;
    // Header blocks may not be interleaved: between HEADERS and END_HEADERS only a CONTINUATION of
    // the same stream is legal, so anything else means the framing is lost.
    if (side.inBlock && (side.type != FRAME_CONTINUATION || side.stream != side.blockStream)) return false;
    switch (side.type) {
    case FRAME_HEADERS:
    case FRAME_PUSH_PROMISE: {
        if (side.stream == 0 || (side.type == FRAME_PUSH_PROMISE && fromClient)) return false;
        side.padLengthNext = side.flags & FLAG_PADDED;
        // Bytes ahead of the HPACK fragment: one for the pad length, then four for the promised
        // stream id or five for the priority fields. HEADERS with both PADDED and PRIORITY gives
        // 6.
        side.prefixLeft = (side.padLengthNext ? 1 : 0) +
                          (side.type == FRAME_PUSH_PROMISE ? 4 : (side.flags & FLAG_PRIORITY) ? 5 : 0);
        if (side.prefixLeft > side.left) return false;
        side.inBlock = true;
        side.blockStream = side.stream;
        // Kept apart from flags because a CONTINUATION overwrites those, while END_STREAM stands
        // only on the HEADERS frame that began the block.
        side.blockEndStream = side.type == FRAME_HEADERS && (side.flags & FLAG_END_STREAM);
        side.status = 0;
        side.qvStatus = 0;
        side.authorityFromPseudo = false;
        side.authorityLength = 0;
        side.pathLength = 0;
        StreamRecord* s = findStream(h, side.stream);
        if (side.type == FRAME_PUSH_PROMISE) {
            // An ignored block is still decoded: the HPACK table is shared by all blocks of a
            // side, and skipping one would garble those after it.
            side.blockKind = BLOCK_IGNORED;
        } else if (fromClient) {
            if (s) {
                side.blockKind = BLOCK_TRAILER;
            } else if ((side.stream & 1) && side.stream > h.lastClientStream) {
                // Client streams are odd and rising, so a lower id with no record is one that has
                // ended: with 5 the last, HEADERS on 5 are ignored. The id is noted even if
                // newStream fails, so that its trailers are not mistaken for a new request.
                h.lastClientStream = side.stream;
                side.blockKind = newStream(h, side.stream) ? BLOCK_REQUEST : BLOCK_IGNORED;
            } else {
                side.blockKind = BLOCK_IGNORED;
            }
        } else {
            side.blockKind = !s ? BLOCK_IGNORED : (s->state & ANSWERED) ? BLOCK_TRAILER : BLOCK_RESPONSE;
        }
        // Held back, since the record has no request head yet. HEADERS of 100 bytes and a
        // CONTINUATION of 50 add up to 9 + 100 + 9 + 50 = 168, reported together by blockDone.
        side.blockHeld += 9;
        return true;
    }
    case FRAME_CONTINUATION:
        if (!side.inBlock) return false;
        side.blockHeld += 9;
        return true;
    case FRAME_SETTINGS:
        // Whole settings of six bytes only, so settingHave is back at 0 when the frame ends.
        if (side.stream != 0 || side.left % 6 != 0 || ((side.flags & FLAG_ACK) && side.left != 0)) return false;
        break;
    case FRAME_DATA:
        if (side.stream == 0) return false;
        break;
    default: break;
    }
    const bool ofStream = side.type == FRAME_DATA || side.type == FRAME_PRIORITY || side.type == FRAME_RST_STREAM ||
                          side.type == FRAME_WINDOW_UPDATE;
    sink.bytes(9, ofStream ? recordOf(h, side.stream) : nullptr, fromClient);
    return true;
}

// k payload bytes of the frame in progress (p null only for DATA: bytes not
// seen). False: malformed (the bytes are counted all the same).
bool payload(H2Connection& h, Side& side, bool fromClient, const uint8_t* p, uint32_t k, H2Sink& sink) {
    switch (side.type) {
    case FRAME_HEADERS:
    case FRAME_PUSH_PROMISE:
    case FRAME_CONTINUATION: {
        // Added before any parsing, so that a malformed frame's bytes are still in the total that
        // stop reports.
        side.blockHeld += k;
        // A local copy follows the position within this piece; side.left itself is reduced by feed
        // after the return.
        uint32_t left = side.left;
        while (k > 0) {
            if (side.padLengthNext) {
                side.padding = *p;
                side.padLengthNext = false;
                --side.prefixLeft;
                ++p, --k, --left;
                // The subtraction cannot wrap, because beginFrame checked that the prefix fits in
                // the frame. For length 20 with a 6-byte prefix and pad length 4, left is 19 and
                // prefixLeft 5 here, and 4 is within 14.
                if (side.padding > left - side.prefixLeft) return false;
            } else if (side.prefixLeft > 0) {
                const uint32_t skip = k < side.prefixLeft ? k : side.prefixLeft;
                side.prefixLeft -= skip;
                p += skip, k -= skip, left -= skip;
            } else {
                // In that frame 14 bytes remain after the prefix, so 10 go to the decoder and 4
                // are padding. Once only padding is left this is 0, also when the padding arrives
                // in a later piece.
                const uint32_t fragmentLeft = left > side.padding ? left - side.padding : 0;
                const uint32_t take = k < fragmentLeft ? k : fragmentLeft;
                if (take && !decode(side, fromClient, p, take, false)) return false;
                p += take, k -= take, left -= take;
                if (k > 0) {  // padding
                    left -= k;
                    k = 0;
                }
            }
        }
        return true;
    }
    case FRAME_SETTINGS:
        for (uint32_t i = 0; i < k; ++i) {
            // A setting may be split between two reads, so its six bytes are gathered in the side.
            // For example, 00 01 00 00 10 00 is id 1 with value 4096.
            side.setting[side.settingHave++] = p[i];
            if (side.settingHave < 6) continue;
            side.settingHave = 0;
            const uint16_t id = static_cast<uint16_t>((side.setting[0] << 8) | side.setting[1]);
            const uint32_t value = (uint32_t{side.setting[2]} << 24) | (uint32_t{side.setting[3]} << 16) |
                                   (uint32_t{side.setting[4]} << 8) | side.setting[5];
            if (id == SETTINGS_HEADER_TABLE_SIZE) {
                // A side's setting bounds the table of what the other side sends.
                Side& other = fromClient ? h.server : h.client;
                other.pendingTableSize = value;
                applyTableSize(other);
            }
        }
        sink.bytes(k, nullptr, fromClient);
        return true;
    case FRAME_DATA:
    case FRAME_PRIORITY:
    case FRAME_RST_STREAM:
    case FRAME_WINDOW_UPDATE:
        sink.bytes(k, recordOf(h, side.stream), fromClient);
        return true;
    default:
        sink.bytes(k, nullptr, fromClient);
        return true;
    }
}

bool endFrame(H2Connection& h, Side& side, bool fromClient, H2Sink& sink) {
    switch (side.type) {
    case FRAME_HEADERS:
    case FRAME_PUSH_PROMISE:
    case FRAME_CONTINUATION:
        if (side.prefixLeft > 0 || side.padLengthNext) return false;
        if (!(side.flags & FLAG_END_HEADERS)) return true;
        // An empty final call makes the decoder confirm that the block ended on a field boundary;
        // a truncated field fails here and ends the following.
        if (!decode(side, fromClient, nullptr, 0, true)) return false;
        blockDone(h, side, fromClient, sink);
        return true;
    case FRAME_DATA:
        if (side.flags & FLAG_END_STREAM) {
            if (StreamRecord* s = findStream(h, side.stream); s && (s->state & HEADED))
            sideEnded(h, s, fromClient ? CLIENT_ENDED : SERVER_ENDED, sink);
        }
        return true;
    case FRAME_RST_STREAM:
        if (StreamRecord* s = findStream(h, side.stream)) {
            // A stream reset before its request head was complete was not announced to the sink,
            // so it is dropped silently.
            if (s->state & HEADED) sink.streamAborted(s->record, s->state & ANSWERED);
            removeStream(h, s);
        }
        return true;
    default: return true;
    }
}

// The bytes of one side (p null: n bytes not seen).
void feed(H2Connection* h, bool fromClient, const char* bytes, std::size_t n, H2Sink& sink) {
    if (!h) return;
    Side& side = fromClient ? h->client : h->server;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
    std::size_t left = n;
    while (left > 0) {
        // Tested on each round, because stop can happen halfway through the input: the branches
        // below just continue, and whatever they had not consumed is reported here.
        if (h->stopped) {
            sink.bytes(left, nullptr, fromClient);
            return;
        }
        if (side.prefaceLeft > 0) {
            const std::size_t k = left < side.prefaceLeft ? left : side.prefaceLeft;
            // How much of the preface has matched so far, so that one arriving in several reads is
            // compared from the right offset.
            const std::size_t at = H2_PREFACE_LENGTH - side.prefaceLeft;
            if (!p || std::memcmp(p, H2_PREFACE + at, k) != 0) {
                stop(*h, sink);
                continue;
            }
            side.prefaceLeft -= static_cast<uint32_t>(k);
            sink.bytes(k, nullptr, fromClient);
            p += k;
            left -= k;
            continue;
        }
        if (side.headerHave < 9) {
            if (!p) {
                stop(*h, sink);
                continue;
            }
            const std::size_t want = 9u - side.headerHave;
            const std::size_t k = left < want ? left : want;
            std::memcpy(side.header + side.headerHave, p, k);
            side.headerHave = static_cast<uint8_t>(side.headerHave + k);
            p += k;
            left -= k;
            if (side.headerHave < 9) break;
            if (!beginFrame(*h, side, fromClient, sink)) {
                // The header's bytes are the connection's (stop reports them).
                side.headerHave = 0;
                side.blockHeld += 9;
                stop(*h, sink);
                continue;
            }
        } else {
            // Unseen bytes can only be DATA payload. With 100 payload bytes left, a skip of 150
            // charges 100 to the stream, then needs a frame header it cannot read, stops, and
            // reports 50 for the connection.
            if (!p && side.type != FRAME_DATA) {
                // Framing that would have to be read is not seen.
                stop(*h, sink);
                continue;
            }
            const uint32_t k = left < side.left ? static_cast<uint32_t>(left) : side.left;
            const bool ok = payload(*h, side, fromClient, p, k, sink);
            if (p) p += k;
            left -= k;
            side.left -= k;
            if (!ok) {
                stop(*h, sink);
                continue;
            }
        }
        // Also reached straight from the header branch, so a frame without payload, such as an
        // empty DATA with END_STREAM, is ended at once. It guarantees too that the payload branch
        // always has bytes to consume.
        if (side.left == 0) {
            side.headerHave = 0;
            if (!endFrame(*h, side, fromClient, sink)) stop(*h, sink);
        }
    }
}

}  // namespace

// A match on fewer bytes than the whole preface is provisional: a lone "P" returns true, though it
// could begin a POST. Zero bytes return false.
bool beginsH2Preface(const char* bytes, std::size_t n) {
    const std::size_t k = n < H2_PREFACE_LENGTH ? n : H2_PREFACE_LENGTH;
    return k > 0 && std::memcmp(bytes, H2_PREFACE, k) == 0;
}

H2Connection* h2Open(const char** why) {
    pthread_once(&hpackOnce, loadHpack);
    if (!hpackReady) {
        *why = "libnghttp2.so.14 cannot be loaded: HTTP/2 connections are counted as bytes only";
        return nullptr;
    }
    auto* h = static_cast<H2Connection*>(std::calloc(1, sizeof(H2Connection)));
    // The zeroed allocation lets the cleanup tell which decoder was made: if the second fails,
    // freeDecoders releases only the first.
    if (!h || hpack.inflateNew(&h->client.inflater) != 0 || hpack.inflateNew(&h->server.inflater) != 0) {
        if (h) freeDecoders(*h);
        std::free(h);
        *why = "no memory for an HTTP/2 connection: counted as bytes only";
        return nullptr;
    }
    // Only the client sends the preface; the server's side starts directly with a frame header.
    // The pending sizes need -1 because 0 is a valid table size.
    h->client.prefaceLeft = H2_PREFACE_LENGTH;
    h->client.pendingTableSize = -1;
    h->server.pendingTableSize = -1;
    return h;
}

void h2FeedClient(H2Connection* h, const char* bytes, std::size_t n, H2Sink& sink) { feed(h, true, bytes, n, sink); }
void h2FeedServer(H2Connection* h, const char* bytes, std::size_t n, H2Sink& sink) { feed(h, false, bytes, n, sink); }
void h2SkipServer(H2Connection* h, std::size_t n, H2Sink& sink) { feed(h, false, nullptr, n, sink); }

// Frees h, so the caller's pointer is dead afterwards; a null h gives a zeroed result. If
// following had stopped earlier, the streams were already reported and abandonedUnanswered stays
// 0.
H2End h2Close(H2Connection* h, H2Sink& sink) {
    H2End end{};
    if (!h) return end;
    end.stopped = h->stopped;
    end.anyAnswered = h->anyAnswered;
    for (Side* side : {&h->client, &h->server}) {
        const uint64_t held = side->blockHeld + (side->headerHave < 9 ? side->headerHave : 0);
        if (held) sink.bytes(static_cast<std::size_t>(held), nullptr, side == &h->client);
    }
    for (uint32_t i = 0; i < h->count; ++i) {
        if (!(h->streams[i].state & HEADED)) continue;
        const bool answered = h->streams[i].state & ANSWERED;
        if (!answered) ++end.abandonedUnanswered;
        sink.streamAborted(h->streams[i].record, answered);
    }
    std::free(h->streams);
    freeDecoders(*h);
    std::free(h);
    return end;
}

bool h2Stopped(const H2Connection* h) { return h && h->stopped; }

// Includes a stream whose request head is still arriving, and is 0 once following has stopped.
uint32_t h2OpenStreams(const H2Connection* h) { return h ? h->count : 0; }

}  // namespace qvshim
