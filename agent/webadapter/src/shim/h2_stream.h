// An HTTP/2 connection followed from its bytes: the frames of both
// directions, each stream's request and response heads (decoded with the
// HPACK decoder of libnghttp2, one dynamic table per direction) and the
// stream's end, reset or abandonment, reported to a sink.
//
// Pure but for the decoder: no system call but the first load of libnghttp2
// (dlopen, once per process, only when a connection turns out to be HTTP/2;
// a process without HTTP/2 traffic never loads it), nothing read beyond the
// bytes given. The caller serialises the calls on one connection.
//
// What is followed:
//  - The client's side begins with the connection preface ("PRI * HTTP/2.0"
//    and its blank lines, 24 bytes); its bytes belong to no stream.
//  - Frames: the 9-byte frame header, then the payload, cut anywhere by the
//    calls. DATA, HEADERS, CONTINUATION, PRIORITY, RST_STREAM and
//    WINDOW_UPDATE on a tracked stream are that stream's bytes (frame header
//    included); every other byte is the connection's.
//  - A stream begins with the client's HEADERS on a new odd stream id; its
//    request head is complete at END_HEADERS (CONTINUATION frames joined):
//    :authority (or, without it, the first host field) and :path. The
//    server's first HEADERS with a :status not 1xx is its response
//    (Qv-Status, the last such field, as on HTTP/1); 1xx heads are interim;
//    later HEADERS on either side are trailers. Header blocks of trailers and
//    of PUSH_PROMISE are decoded (the tables must stay in step) and
//    otherwise ignored; a pushed stream is not followed.
//  - A stream ends when both sides sent END_STREAM, or at RST_STREAM from
//    either side (reset); when the connection ends with it open it is
//    abandoned.
//  - SETTINGS_HEADER_TABLE_SIZE of each side bounds the other side's
//    dynamic table, from the end of the header block in progress on.
//  - Malformed: a frame header or payload that breaks the framing rules the
//    follower relies on (a header block interleaved with another frame, a
//    header block on stream 0, padding longer than the payload, a SETTINGS
//    payload not of six-byte entries, a wrong preface) or a header block the
//    decoder refuses. Following ends there (stopped, once); the open streams
//    are reported abandoned, the decoders are freed, and every later byte is
//    the connection's.
#pragma once

#include "http_stream.h"

#include <cstddef>
#include <cstdint>

namespace qvshim {

// The connection preface a client sends first.
constexpr char H2_PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t H2_PREFACE_LENGTH = sizeof H2_PREFACE - 1;
// Streams tracked at once; the frames of streams beyond are the connection's.
constexpr uint32_t H2_STREAM_LIMIT = 1024;
// The longest :authority and :path kept for classification (longer ones are
// cut: a path keeps its first bytes).
constexpr std::size_t H2_AUTHORITY_SIZE = 256;
constexpr std::size_t H2_PATH_SIZE = 2048;

// Whether the first bytes a client sent can begin the preface: all n of
// them (n < 24) or its 24 bytes agree.
bool beginsH2Preface(const char* bytes, std::size_t n);

// The events. `record` is the stream's, valid during the event only.
class H2Sink {
public:
    // A stream's request head; the record is new and zero, the shim fills it in.
    virtual void requestHead(const RequestFacts& facts, PendingRequest& record) = 0;
    // A response head on the stream (interim ones too).
    virtual void responseHead(const ResponseFacts& facts, PendingRequest& record) = 0;
    // n bytes sent by the client (fromClient) or the server: of the stream
    // whose record is given, or, null, of the connection.
    virtual void bytes(std::size_t n, PendingRequest* record, bool fromClient) = 0;
    // The stream ended (both sides sent END_STREAM).
    virtual void streamEnd(PendingRequest& record) = 0;
    // The stream was reset, or left open when the connection ended or
    // following stopped; answered: its response head had come.
    virtual void streamAborted(PendingRequest& record, bool answered) = 0;
    // Following ends (malformed); once.
    virtual void stopped() = 0;

protected:
    ~H2Sink() = default;
};

struct H2Connection;

// A connection's state, or null when memory or libnghttp2 is missing (the
// reason is in *why, a fixed text).
H2Connection* h2Open(const char** why);
// Bytes of either side, in the order of that side.
void h2FeedClient(H2Connection*, const char* bytes, std::size_t n, H2Sink&);
void h2FeedServer(H2Connection*, const char* bytes, std::size_t n, H2Sink&);
// n bytes the server sent whose content is not seen (sendfile): a DATA
// payload's as far as it goes; elsewhere the framing is lost and following
// ends.
void h2SkipServer(H2Connection*, std::size_t n, H2Sink&);
// The connection ends: its open streams are abandoned; the state is freed.
struct H2End {
    int abandonedUnanswered;  // streams open without a response head
    bool anyAnswered;         // a response head came on some stream
    bool stopped;             // following had ended (malformed)
};
H2End h2Close(H2Connection*, H2Sink&);
bool h2Stopped(const H2Connection*);

// Streams open now (tests).
uint32_t h2OpenStreams(const H2Connection*);

}  // namespace qvshim
