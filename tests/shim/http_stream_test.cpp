/*
 * Feeds HTTP/1 connections, written as lists of reads and writes, to the stream functions and
 * compares the reported events, rendered as one line of text, with an expected line. Table cases
 * go through run(), which copies the steps into heap blocks, feeds them and closes with endStream,
 * while a Recorder takes the callbacks. The table runs whole and in small pieces, so its events
 * must not depend on where reads end. Separate tests cover deep pipelines, heads around HEAD_LIMIT
 * and a block pool with nothing to lend. The pool's limit and counts outlive a test, so the
 * fixture resets and checks them.
 */
#include "http_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qvshim;
using namespace std::string_literals;

// The events of a stream as text, one entry each:
//   Q<k> [HEAD |CONNECT ]<uri> <host> [lost]   request head k ("-": empty)
//   q<k> <n>, q- <n>                           request bytes of k / of none
//   R<k> <status>[i][ qv<n>], R- ...           response head answering k / none (i: interim)
//   r<k>[i] <n>, r- <n>                        response bytes
//   E<k>, E-                                   response end
//   S> / S<                                    stopped, on the request / response side
//   END p<pending>[ partial][ inprogress][ any][ stopped]
// Consecutive byte entries of one owner are summed, so that the text does
// not depend on how many events carried them. Every span is checked to lie
// in the bytes of the current call or in the stream's split buffer, every
// record to come back as it was filled in, and every byte fed to be
// reported once.
class Recorder {
public:
    // The stream is held by reference because span() looks up its split buffer anew at each head;
    // the recorder must not outlive it.
    explicit Recorder(HttpStream& stream) : stream_(stream) {}

    // Names the range that spans may point into until the next call. It has to be set before a
    // feed that can report a request head, since span() compares pointers against it; null and 0
    // mean that no bytes are at hand.
    void feeding(const char* bytes, std::size_t n) {
        feed_ = bytes;
        feedSize_ = n;
    }

    // Numbers the requests through the record itself: startMicros takes the running count from 1,
    // and who() reads it back later to name the owner. Requests that get no place in the queue are
    // numbered too, so their head shows as Q5 while their bytes show as q-.
    void requestHead(const RequestFacts& facts, PendingRequest& record) {
        EXPECT_EQ(record.startMicros, 0);
        EXPECT_EQ(record.flags, facts.method) << "a new record holds only its method";
        record.startMicros = ++heads_;
        record.flags |= 0x80;  // a bit of the shim's, which must come back
        std::string e = "Q" + std::to_string(heads_) + " ";
        if (facts.method == METHOD_HEAD) e += "HEAD ";
        if (facts.method == METHOD_CONNECT) e += "CONNECT ";
        e += span(facts.uri, facts.uriLength, true) + " " + span(facts.host, facts.hostLength, true);
        if (facts.fieldsLost) e += " lost";
        add(e);
    }
    // A null owner means the bytes belong to no request that is still known: blank lines, bytes
    // after a stop, an overflowed request, or the rest of a body whose answer has already ended.
    void requestBytes(std::size_t n, PendingRequest* owner) {
        EXPECT_GT(n, 0u);
        requestBytes_ += n;
        bytes("q" + who(owner), n);
    }
    void responseHead(const ResponseFacts& facts, PendingRequest* answered) {
        std::string e = "R" + who(answered) + " " + std::to_string(facts.status) + (facts.interim ? "i" : "");
        // A qvStatus of 0 adds nothing to the text, so a missing field and one that holds no
        // number look alike here.
        if (facts.qvStatus) e += " qv" + std::to_string(facts.qvStatus);
        add(e);
    }
    void responseBytes(std::size_t n, PendingRequest* answered, bool interim) {
        EXPECT_GT(n, 0u);
        responseBytes_ += n;
        // The i is part of the key, so the bytes of an interim head are not summed with those of
        // the final response: R1 100i gives r1i, and the later R1 200 gives r1.
        bytes("r" + who(answered) + (interim ? "i" : ""), n);
    }
    void responseEnd(PendingRequest* answered) { add("E" + who(answered)); }
    void stopped(bool onRequestSide) { add(onRequestSide ? "S>" : "S<"); }

    void ended(const StreamEnd& e) {
        std::string s = "END p" + std::to_string(e.pendingRequests);
        if (e.partialRequest) s += " partial";
        if (e.responseInProgress) s += " inprogress";
        if (e.anyResponse) s += " any";
        if (e.stopped) s += " stopped";
        add(s);
    }

    // Byte entries carry their total apart from their text, so it is appended only here, after the
    // summing is done: key q1 with 28 bytes becomes "q1 28".
    std::string text() const {
        std::string t;
        for (const Event& e : events_) t += (t.empty() ? "" : " | ") + e.text + (e.bytes ? " " + std::to_string(e.n) : "");
        return t;
    }
    uint64_t requestBytesReported() const { return requestBytes_; }
    uint64_t responseBytesReported() const { return responseBytes_; }

private:
    // Turns a record into the number that requestHead() stored in it. A record that was mixed up
    // with another would show as a wrong number in the text, and one whose flags were overwritten
    // fails the check on the 0x80 bit.
    std::string who(PendingRequest* record) {
        if (!record) return "-";
        EXPECT_TRUE(record->flags & 0x80) << "the shim's bits came back";
        return std::to_string(record->startMicros);
    }
    std::string span(const char* p, int32_t n, bool dash) {
        EXPECT_GE(n, 0);
        // EXPECT_GE does not leave the function, so a negative length must return here before it
        // is cast to size_t and becomes a huge one.
        if (n <= 0) return dash ? "-" : "";
        const std::string text(p, static_cast<std::size_t>(n));
        const char* split = streamdetail::splitText(stream_.requestSplit);
        const bool inFeed = feed_ && p >= feed_ && p + n <= feed_ + feedSize_;
        const bool inSplit = split && p >= split && p + n <= split + HEAD_LIMIT;
        // "/" is let through wherever it points, because an absolute target without a path is
        // reported as "/" although the request has no such path to point at.
        EXPECT_TRUE(inFeed || inSplit || text == "/") << "a span outside the bytes: " << text;
        return text;
    }
    struct Event {
        std::string text;
        bool bytes;
        uint64_t n;
    };
    void add(std::string e) { events_.push_back({std::move(e), false, 0}); }
    void bytes(const std::string& key, std::size_t n) {
        // Only the last event is looked at, so an event of another kind or owner in between starts
        // a new entry. This keeps the order visible: five body bytes before an early response and
        // five after it stay two entries.
        if (!events_.empty() && events_.back().bytes && events_.back().text == key) events_.back().n += n;
        else events_.push_back({key, true, n});
    }

    HttpStream& stream_;
    const char* feed_ = nullptr;
    std::size_t feedSize_ = 0;
    int64_t heads_ = 0;
    uint64_t requestBytes_ = 0;
    uint64_t responseBytes_ = 0;
    std::vector<Event> events_;
};

// One step of a connection: bytes read, bytes written, or bytes sent unseen.
struct Step {
    // Selects the feed function in run(); for 'u' the bytes stay empty and only the count in
    // unseen is used.
    char direction;  // '>' request, '<' response, 'u' unseen response bytes
    std::string bytes;
    std::size_t unseen = 0;
};
Step req(std::string b) { return {'>', std::move(b)}; }
Step resp(std::string b) { return {'<', std::move(b)}; }
Step unseen(std::size_t n) { return {'u', {}, n}; }

// Feeds the steps, each cut into pieces of at most `piece` bytes (0: whole),
// every piece in a heap block of exactly its size (the sanitizer tree sees
// any read beyond it), then ends the stream. The events as text.
std::string run(const std::vector<Step>& steps, std::size_t piece = 0) {
    // The stream starts zeroed, which is the state that endStream has to bring it back to at the
    // end of this function.
    HttpStream stream{};
    Recorder recorder(stream);
    uint64_t requestFed = 0, responseFed = 0;
    for (const Step& step : steps) {
        if (step.direction == 'u') {
            recorder.feeding(nullptr, 0);
            feedResponseUnseen(stream, step.unseen, recorder);
            responseFed += step.unseen;
            continue;
        }
        // With piece 0 the size is the whole step. An empty step makes the size 0 as well, but
        // then the loop below does not run at all, so it feeds nothing instead of spinning.
        const std::size_t size = piece ? piece : step.bytes.size();
        for (std::size_t at = 0; at < step.bytes.size(); at += size) {
            const std::size_t n = std::min(size, step.bytes.size() - at);
            // The block is freed at the end of each round, so a stream that kept a pointer into an
            // earlier piece instead of copying the bytes would read freed memory in a sanitizer
            // build.
            std::unique_ptr<char[]> copy(new char[n]);
            std::memcpy(copy.get(), step.bytes.data() + at, n);
            recorder.feeding(copy.get(), n);
            if (step.direction == '>') {
                feedRequest(stream, copy.get(), n, recorder);
                requestFed += n;
            } else {
                feedResponse(stream, copy.get(), n, recorder);
                responseFed += n;
            }
            // Equality cannot be asked for before the end: the bytes of a head still being read
            // are held back, since their owner is known only once the head is complete. Until then
            // the reported total may lag behind the fed one but not pass it.
            EXPECT_LE(recorder.requestBytesReported(), requestFed);
            EXPECT_LE(recorder.responseBytesReported(), responseFed);
        }
    }
    // The last block is already freed, so the recorder must forget its range before endStream can
    // report anything.
    recorder.feeding(nullptr, 0);
    // endStream runs first, as the argument, so that what it reports itself, such as held-back
    // bytes or the E of a response that lasts until the close, stands before END in the text.
    recorder.ended(endStream(stream, recorder));
    EXPECT_EQ(recorder.requestBytesReported(), requestFed) << "every request byte reported once";
    EXPECT_EQ(recorder.responseBytesReported(), responseFed) << "every response byte reported once";
    const HttpStream zero{};
    // The comparison is of raw bytes, so no field may be left set, the split buffer's among them.
    // A stream can therefore be used for the next connection without being set up again.
    EXPECT_EQ(std::memcmp(&stream, &zero, sizeof stream), 0) << "endStream leaves a fresh stream";
    return recorder.text();
}

// The length of a literal as text, so that the expected lines follow when a request or response in
// a case is edited.
std::string n(const std::string& s) { return std::to_string(s.size()); }

class HttpStreamTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Tests that set the limit to 0 do not undo it themselves. Without this line the tests
        // after them in the same process would find no blocks to borrow.
        limitBorrowsForTesting(-1);
        EXPECT_EQ(borrowedPoolCounts().inUse, 0u) << "every borrowed block was given back";
    }
};

// ---- the table ---------------------------------------------------------------

struct Case {
    // Shown in the trace of a failure; it is the only thing that tells the cases apart there.
    const char* what;
    std::vector<Step> steps;
    std::string events;
};

// These four are shared by the cases and the pipeline tests. GET_B is 28 bytes and OK5 is 43, a
// head of 38 and a body of 5.
const std::string GET_A = "GET /a?x=1 HTTP/1.1\r\nHost: www.example.com\r\nAccept: */*\r\n\r\n";
const std::string GET_B = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string OK5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::string EMPTY_200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Builds the table for both runs, whole and in pieces. A case belongs here only if cutting it
// changes nothing in its events; a head longer than HEAD_LIMIT, for example, loses its fields when
// split and is tested further down.
std::vector<Case> cases() {
    std::vector<Case> c;

    c.push_back({"one request in one read, its response in one write",
                 {req(GET_A), resp(OK5)},
                 "Q1 /a?x=1 www.example.com | q1 " + n(GET_A) + " | R1 200 | r1 " + n(OK5) + " | E1 | END p0 any"});
    {
        // The head is 49 bytes and promises 10 more. Five come with it and five open the next
        // read, so q1 is 59 and GET_B has to be found in the middle of that second read.
        const std::string head = "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
        c.push_back({"a body by length across reads, the next request behind it",
                     {req(head + "01234"), req("56789" + GET_B), resp(OK5 + EMPTY_200)},
                     "Q1 /f h | q1 " + std::to_string(head.size() + 10) + " | Q2 /b h | q2 " + n(GET_B) +
                         " | R1 200 | r1 " + n(OK5) + " | E1 | R2 200 | r2 " + n(EMPTY_200) + " | E2 | END p0 any"});
    }
    {
        // Four bytes of line ends come before the first request and three before the second. They
        // are reported without an owner instead of being added to a neighbour, and a bare LF
        // counts as an empty line just like CRLF.
        const std::string one = "GET /1 HTTP/1.1\r\n\r\n", two = "GET /2 HTTP/1.0\n\n";
        c.push_back({"empty lines before a request are nobody's",
                     {req("\r\n\r\n" + one + "\r\n\n" + two)},
                     "q- 4 | Q1 /1 - | q1 " + n(one) + " | q- 3 | Q2 /2 - | q2 " + n(two) + " | END p2"});
    }
    {
        const std::string r = "GET /lf HTTP/1.1\nHost: h\n\n", s = "HTTP/1.0 200 OK\nContent-Length: 2\n\nok";
        c.push_back({"bare line feeds", {req(r), resp(s)}, "Q1 /lf h | q1 " + n(r) + " | R1 200 | r1 " + n(s) + " | E1 | END p0 any"});
    }
    // Host and the target.
    {
        const std::string r = "GET / HTTP/1.1\r\nhost: \t a.example:81 \t\r\nHOST: b\r\n\r\n";
        c.push_back({"host: in lower case, trimmed; a second Host is not read", {req(r)}, "Q1 / a.example:81 | q1 " + n(r) + " | END p1"});
    }
    {
        const std::string r = "GET /x HTTP/1.1\r\nUser-Agent: t\r\nHOST: B.example\r\n\r\n";
        c.push_back({"HOST: in capitals", {req(r)}, "Q1 /x B.example | q1 " + n(r) + " | END p1"});
    }
    {
        // The name must be exactly Host with the colon directly behind it: a prefix, a longer name
        // and a blank before the colon each keep a field from matching, so the host stays empty.
        const std::string r = "GET /x HTTP/1.1\r\nX-Host: no\r\nHost : no\r\nHostname: no\r\n\r\n";
        c.push_back({"fields that only look like Host", {req(r)}, "Q1 /x - | q1 " + n(r) + " | END p1"});
    }
    {
        // The authority of the target wins over the Host field. The user information up to the @
        // is dropped from what is reported, while the port stays.
        const std::string r = "GET http://user:pw@abs.example:8080/p/q?r=1 HTTP/1.1\r\nHost: other\r\n\r\n";
        c.push_back({"absolute form: its path, its authority for Host", {req(r)}, "Q1 /p/q?r=1 abs.example:8080 | q1 " + n(r) + " | END p1"});
    }
    {
        // The scheme is matched in any case, and the authority ends at the question mark. With no
        // path the target is reported as "/", without the query.
        const std::string r = "GET HTTPS://abs.example?q HTTP/1.1\r\n\r\n";
        c.push_back({"absolute form without a path", {req(r)}, "Q1 / abs.example | q1 " + n(r) + " | END p1"});
    }
    {
        const std::string r = "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n";
        c.push_back({"asterisk form", {req(r)}, "Q1 - h | q1 " + n(r) + " | END p1"});
    }
    // Methods.
    {
        const std::string patch = "PATCH /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}";
        const std::string purge = "PURGE /c HTTP/1.1\r\n\r\n";
        c.push_back({"PATCH and a method of no standard",
                     {req(patch + purge), resp(OK5 + OK5)},
                     "Q1 /p h | q1 " + n(patch) + " | Q2 /c - | q2 " + n(purge) + " | R1 200 | r1 " + n(OK5) +
                         " | E1 | R2 200 | r2 " + n(OK5) + " | E2 | END p0 any"});
    }
    {
        // The method kept with the pending request decides how its response is read. Were it
        // ignored, the 1000 announced bytes would swallow OK5 as a body and the second request
        // would stay unanswered. The comparison is by case, so "head" gets its five body bytes.
        const std::string head = "HEAD /h HTTP/1.1\r\n\r\n", lower = "head /l HTTP/1.1\r\n\r\n";
        const std::string noBody = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
        c.push_back({"HEAD: the answer's Content-Length announces no body; \"head\" is another method",
                     {req(head + lower), resp(noBody + OK5)},
                     "Q1 HEAD /h - | q1 " + n(head) + " | Q2 /l - | q2 " + n(lower) + " | R1 200 | r1 " + n(noBody) +
                         " | E1 | R2 200 | r2 " + n(OK5) + " | E2 | END p0 any"});
    }
    {
        // The status rules over the framing fields. If the length of 7 were heeded, the start of
        // the 304 head would be eaten as a body and the responses would no longer line up with the
        // requests.
        const std::string no = "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n";
        const std::string notModified = "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n";
        c.push_back({"204 and 304 have no body",
                     {req(GET_B + GET_B + GET_B), resp(no + notModified + OK5)},
                     "Q1 /b h | q1 " + n(GET_B) + " | Q2 /b h | q2 " + n(GET_B) + " | Q3 /b h | q3 " + n(GET_B) +
                         " | R1 204 | r1 " + n(no) + " | E1 | R2 304 | r2 " + n(notModified) + " | E2 | R3 200 | r3 " +
                         n(OK5) + " | E3 | END p0 any"});
    }
    {
        // An interim head does not take the request off the queue: R1 comes twice, E1 only after
        // the final response. The request's body is still being followed in between, so its 4
        // bytes go to q1.
        const std::string put = "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
        const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        c.push_back({"100-continue: an interim head, then the body, then the response",
                     {req(put), resp(cont), req("data"), resp(OK5)},
                     "Q1 /u - | q1 " + n(put) + " | R1 100i | r1i " + n(cont) + " | q1 4 | R1 200 | r1 " + n(OK5) +
                         " | E1 | END p0 any"});
    }
    {
        const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
        c.push_back({"two interim heads in one write with the final one",
                     {req(GET_B), resp(early + early + OK5)},
                     "Q1 /b h | q1 " + n(GET_B) + " | R1 103i | r1i " + n(early) + " | R1 103i | r1i " + n(early) +
                         " | R1 200 | r1 " + n(OK5) + " | E1 | END p0 any"});
    }
    {
        const std::string up = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        const std::string sw = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
        // The literal is split after \x85 because the letters a to f are hex digits and would be
        // taken into the escape. The frame is then 2 + 9 = 11 bytes. After the switch, bytes of
        // both directions belong to no request.
        c.push_back({"101: the response ends at its head, then a tunnel",
                     {req(up), resp(sw + "\x81\x05hello"), req("\x81\x85" "abcdefghi")},
                     "Q1 /ws - | q1 " + n(up) + " | R1 101 | r1 " + n(sw) + " | E1 | S< | r- 7 | q- 11 | END p0 any stopped"});
    }
    {
        const std::string connect = "CONNECT db.example:443 HTTP/1.1\r\nHost: db.example:443\r\n\r\n";
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        // The s suffix keeps the zero byte: as a plain C string the literal would end after three
        // bytes, not ten.
        c.push_back({"CONNECT answered 2xx: a tunnel",
                     {req(connect), resp(ok), req("\x16\x03\x01\x00\x05hello"s), resp("\x16\x03\x03"s)},
                     "Q1 CONNECT - db.example:443 | q1 " + n(connect) + " | R1 200 | r1 " + n(ok) +
                         " | E1 | S< | q- 10 | r- 3 | END p0 any stopped"});
    }
    {
        // The target of CONNECT is reported neither as path nor as host. Without a Host field, as
        // here, both are empty.
        const std::string connect = "CONNECT db.example:443 HTTP/1.1\r\n\r\n";
        const std::string denied = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nno!";
        c.push_back({"CONNECT refused: an ordinary response, following goes on",
                     {req(connect), resp(denied), req(GET_B), resp(OK5)},
                     "Q1 CONNECT - - | q1 " + n(connect) + " | R1 407 | r1 " + n(denied) + " | E1 | Q2 /b h | q2 " +
                         n(GET_B) + " | R2 200 | r2 " + n(OK5) + " | E2 | END p0 any"});
    }
    // Chunked bodies.
    {
        // Chunk sizes are hexadecimal, so 0a is ten bytes. Size lines, extensions and trailer all
        // count towards q1. The length of 3 must be ignored, or the next request would be looked
        // for inside the first chunk.
        const std::string head = "POST /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n";
        const std::string body = "5;name=value\r\nhello\r\n0a ; x=\"y\"\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n";
        c.push_back({"a chunked request with extensions and a trailer (chunked wins over Content-Length)",
                     {req(head + body + GET_B)},
                     "Q1 /c - | q1 " + std::to_string(head.size() + body.size()) + " | Q2 /b h | q2 " + n(GET_B) + " | END p2"});
    }
    {
        // The chunk of size E holds 14 bytes, 3 + 4 + 7, with an empty line among them. Only
        // counting the data, not searching for line ends, gets past it to the real last chunk.
        const std::string chunked =
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nwiki\r\n6;x\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n"
            "0;last\r\nExpires: never\r\n\r\n";
        c.push_back({"a chunked response with extensions and a trailer, then the next",
                     {req(GET_B + GET_B), resp(chunked + OK5)},
                     "Q1 /b h | q1 " + n(GET_B) + " | Q2 /b h | q2 " + n(GET_B) + " | R1 200 | r1 " + n(chunked) +
                         " | E1 | R2 200 | r2 " + n(OK5) + " | E2 | END p0 any"});
    }
    {
        const std::string chunked = "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n";
        c.push_back({"a chunked response with bare line feeds",
                     {req(GET_B), resp(chunked)},
                     "Q1 /b h | q1 " + n(GET_B) + " | R1 200 | r1 " + n(chunked) + " | E1 | END p0 any"});
    }
    {
        // The size line and the three data bytes are still read as framing, which gives the 6. At
        // the X, where a line end has to be, following stops; the other 8 bytes still go to the
        // same response, as it is the one in progress.
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        c.push_back({"a chunk without its line end: the response lasts until the close",
                     {req(GET_B), resp(head + "3\r\nabcX\r\n0\r\n\r\n")},
                     "Q1 /b h | q1 " + n(GET_B) + " | R1 200 | r1 " + std::to_string(head.size() + 6) +
                         " | S< | r1 8 | E1 | END p0 any stopped"});
    }
    // Qv-Status.
    {
        // The number is read up to the first character that is no digit, so "503 busy" is 503. In
        // the second response the last field wins although it holds no number, so the 500 before
        // it is dropped and no qv is shown.
        const std::string r = "HTTP/1.1 200 OK\r\nqv-status: 404\r\nQV-STATUS: 503 busy\r\nContent-Length: 0\r\n\r\n";
        const std::string bad = "HTTP/1.1 302 Found\r\nQv-Status: 500\r\nQv-Status: none\r\nContent-Length: 0\r\n\r\n";
        c.push_back({"Qv-Status: the last one, in any case; not a number is 0",
                     {req(GET_B + GET_B), resp(r + bad)},
                     "Q1 /b h | q1 " + n(GET_B) + " | Q2 /b h | q2 " + n(GET_B) + " | R1 200 qv503 | r1 " + n(r) +
                         " | E1 | R2 302 | r2 " + n(bad) + " | E2 | END p0 any"});
    }
    // Responses that end with the connection.
    {
        const std::string r = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsome bytes";
        c.push_back({"a response without length lasts until the close",
                     {req(GET_B), resp(r), resp("more")},
                     "Q1 /b h | q1 " + n(GET_B) + " | R1 200 | r1 " + std::to_string(r.size() + 4) + " | E1 | END p0 any"});
    }
    {
        // The coding takes precedence over the length of 2, and without chunked the end cannot be
        // known. The second request therefore stays pending, which is the p1, but nothing is
        // marked as stopped.
        const std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxyz";
        c.push_back({"a response whose coding is not chunked lasts until the close",
                     {req(GET_B + GET_B), resp(r)},
                     "Q1 /b h | q1 " + n(GET_B) + " | Q2 /b h | q2 " + n(GET_B) + " | R1 200 | r1 " + n(r) + " | E1 | END p1 any"});
    }
    {
        // The status was readable and is kept, unlike for a response that is not HTTP at all. A
        // stop on the response side ends the reading of requests as well: the later GET_B gives
        // only unowned bytes and no Q2.
        const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!";
        c.push_back({"a response with conflicting lengths: until the close, following ends",
                     {req(GET_B), resp(r), req(GET_B)},
                     "Q1 /b h | q1 " + n(GET_B) + " | R1 200 | S< | r1 " + n(r) + " | q- " + n(GET_B) + " | E1 | END p0 any stopped"});
    }
    {
        c.push_back({"a response that is not HTTP: status 0 until the close, following ends",
                     {req("GET /a HTTP/1.1\r\n\r\n"), resp("<html>oops</html>"), req(GET_B)},
                     "Q1 /a - | q1 19 | R1 0 | S< | r1 17 | q- " + n(GET_B) + " | E1 | END p0 any stopped"});
    }
    {
        c.push_back({"a status line without a three-digit code",
                     {req(GET_B), resp("HTTP/1.1 20 OK\r\n\r\n")},
                     "Q1 /b h | q1 " + n(GET_B) + " | R1 0 | S< | r1 18 | E1 | END p0 any stopped"});
    }
    {
        const std::string r = "http/1.1 404 Not Found\r\ncontent-length: 3\r\n\r\nno.";
        c.push_back({"a status line in lower case", {req(GET_B), resp(r)},
                     "Q1 /b h | q1 " + n(GET_B) + " | R1 404 | r1 " + n(r) + " | E1 | END p0 any"});
    }
    // Requests that are not HTTP/1.
    {
        // Bytes that cannot be read as a request still count as one with an empty head, so the 400
        // has something to answer. A stop on the request side leaves responses followed while a
        // request is pending; with the queue empty, the later x belongs to nobody.
        const std::string tls = "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03"s;
        const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        c.push_back({"TLS bytes on a plain connection: one request, its 400, then nothing followed",
                     {req(tls), resp(bad), req("more"), resp("x")},
                     "Q1 - - | S> | q- " + n(tls) + " | R1 400 | r1 " + n(bad) + " | E1 | q- 4 | r- 1 | END p0 any stopped"});
    }
    {
        const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        c.push_back({"the HTTP/2 preface", {req(preface)}, "Q1 - - | S> | q- " + n(preface) + " | END p1 stopped"});
    }
    {
        // The request that cannot be read takes its place behind the good one, so OK5 still
        // answers the first and the 400 the second.
        const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        c.push_back({"a request target with a blank in it, after a good request",
                     {req(GET_B + "GET /a b HTTP/1.1\r\n\r\n"), resp(OK5 + bad)},
                     "Q1 /b h | q1 " + n(GET_B) + " | Q2 - - | S> | q- 21 | R1 200 | r1 " + n(OK5) + " | E1 | R2 400 | r2 " +
                         n(bad) + " | E2 | END p0 any stopped"});
    }
    // Request lines whole in one read, around the one-pass reading of the
    // common form: long targets (past sixteen bytes), tabs and extra
    // blanks, and the bytes that break a target.
    {
        const std::string r = "GET /a/long/target/past/two/blocks/of/sixteen?q=%20&x=~ HTTP/1.1\r\nHost: h\r\n\r\n";
        c.push_back({"a long target", {req(r)}, "Q1 /a/long/target/past/two/blocks/of/sixteen?q=%20&x=~ h | q1 " + n(r) + " | END p1"});
    }
    {
        const std::string r = "GET\t/tab  HTTP/1.0 \t\r\nHost: h\r\n\r\n";
        c.push_back({"tabs and runs of blanks in the request line", {req(r)}, "Q1 /tab h | q1 " + n(r) + " | END p1"});
    }
    {
        // DEL is the 22nd byte of the target, beyond its first sixteen, so a check that looked
        // only at the first block would miss it.
        const std::string r = std::string("GET /0123456789abcdefghij\x7fk HTTP/1.1\r\n\r\n");
        c.push_back({"DEL in a long target", {req(r)}, "Q1 - - | S> | q- " + n(r) + " | END p1 stopped"});
    }
    {
        // The control byte is the 25th of the target and stands directly before the blank, at the
        // very place where the end of the target is decided.
        const std::string r = std::string("GET /0123456789abcdefghijklm\x01 HTTP/1.1\r\n\r\n");
        c.push_back({"a control byte ending a long target", {req(r)}, "Q1 - - | S> | q- " + n(r) + " | END p1 stopped"});
    }
    {
        const std::string r = "GET /v HTTP/1.x\r\n\r\n";
        c.push_back({"a version that is not a digit", {req(r)}, "Q1 - - | S> | q- " + n(r) + " | END p1 stopped"});
    }
    {
        const std::string r = "GET /cr HTTP/1.1\rX\r\n\r\n";
        c.push_back({"a CR not followed by LF", {req(r)}, "Q1 - - | S> | q- " + n(r) + " | END p1 stopped"});
    }
    {
        // The second response finds no request waiting and is reported with a null record. It is
        // still framed by its own length, so its end is seen.
        const std::string r = "HEAD /h HTTP/1.1\r\n\r\n", s = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
        c.push_back({"HEAD whole in one read: its answer has no body", {req(r), resp(s), resp(OK5)},
                     "Q1 HEAD /h - | q1 " + n(r) + " | R1 200 | r1 " + n(s) + " | E1 | R- 200 | r- " + n(OK5) + " | E- | END p0 any"});
    }
    c.push_back({"an HTTP/0.9 request", {req("GET /\r\n")}, "Q1 - - | S> | q- 7 | END p1 stopped"});
    c.push_back({"a line starting with a blank", {req(" GET / HTTP/1.1\r\n\r\n")}, "Q1 - - | S> | q- 19 | END p1 stopped"});
    // Request framing that cannot be followed.
    {
        // The head itself is readable, so its path and host are reported. Since the start of the
        // next request cannot be found, the stop comes before any bytes are assigned, and even the
        // head's own bytes go to nobody.
        const std::string r = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 12x\r\n\r\nabc";
        c.push_back({"an invalid Content-Length: the head counts, following ends", {req(r)},
                     "Q1 /p h | S> | q- " + n(r) + " | END p1 stopped"});
    }
    {
        const std::string r = "POST /p HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd";
        c.push_back({"conflicting Content-Lengths", {req(r)}, "Q1 /p - | S> | q- " + n(r) + " | END p1 stopped"});
    }
    {
        const std::string r = "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc" + GET_B;
        c.push_back({"repeated equal Content-Lengths", {req(r)},
                     "Q1 /p - | q1 " + std::to_string(r.size() - GET_B.size()) + " | Q2 /b h | q2 " + n(GET_B) + " | END p2"});
    }
    {
        const std::string r = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n";
        c.push_back({"a request coding that is not chunked last", {req(r)}, "Q1 /p - | S> | q- " + n(r) + " | END p1 stopped"});
    }
    {
        // 4611686018427387904 is 2^62 and is still accepted; one more is treated like an invalid
        // length. At the limit the three bytes after the head are simply the start of a very long
        // body.
        const std::string over = "POST /p HTTP/1.1\r\nContent-Length: 4611686018427387905\r\n\r\n";
        const std::string at = "POST /p HTTP/1.1\r\nContent-Length: 4611686018427387904\r\n\r\n";
        c.push_back({"a Content-Length beyond 2^62", {req(over)}, "Q1 /p - | S> | q- " + n(over) + " | END p1 stopped"});
        c.push_back({"a Content-Length of 2^62", {req(at + "abc")}, "Q1 /p - | q1 " + std::to_string(at.size() + 3) + " | END p1"});
    }
    {
        // The first 16 hex digits, a 4 and fifteen zeros, make exactly 2^62, which is allowed, so
        // they still count for q1. The 17th digit goes beyond it and stops following, which leaves
        // that digit and the line end, 3 bytes, to nobody.
        const std::string head = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        c.push_back({"a chunk size beyond 2^62", {req(head + "40000000000000001\r\n")},
                     "Q1 /p - | q1 " + std::to_string(head.size() + 16) + " | S> | q- 3 | END p1 stopped"});
    }
    // Who a response answers.
    {
        const std::string timeout = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";
        c.push_back({"the server speaks first", {resp(timeout)}, "R- 408 | r- " + n(timeout) + " | E- | END p0 any"});
    }
    {
        // The record is gone once the response has ended, so the other half of the body has no
        // owner. Its length is still counted down, though: the five digits are not taken for the
        // start of a new request.
        const std::string head = "POST /big HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
        const std::string tooLarge = "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n";
        c.push_back({"a response before the request's body has come",
                     {req(head + "01234"), resp(tooLarge), req("56789")},
                     "Q1 /big - | q1 " + std::to_string(head.size() + 5) + " | R1 413 | r1 " + n(tooLarge) +
                         " | E1 | q- 5 | END p0 any"});
    }
    // The end of the connection.
    c.push_back({"unanswered requests and a partial head at the close",
                 {req("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\nHo")},
                 "Q1 /1 - | q1 19 | Q2 /2 - | q2 19 | q- 19 | END p2 partial"});
    {
        // A length that was not reached gives no E1, and the request still counts as pending. A
        // response that lasts until the close is different: for it the close is the proper end and
        // E1 is reported.
        const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
        c.push_back({"a response cut short", {req(GET_B), resp(r)},
                     "Q1 /b h | q1 " + n(GET_B) + " | R1 200 | r1 " + n(r) + " | END p1 inprogress any"});
    }
    // The head never became complete, so no status is known and "any" is missing, although a
    // response is in progress. The 22 bytes held back are reported at the close without an owner.
    c.push_back({"a response head cut short", {req(GET_B), resp("HTTP/1.1 200 OK\r\nConte")},
                 "Q1 /b h | q1 " + n(GET_B) + " | r- 22 | END p1 inprogress"});
    // Bytes sent unseen.
    {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
        c.push_back({"unseen bytes as a body by length",
                     {req(GET_B + GET_B), resp(head), unseen(1000), resp(OK5)},
                     "Q1 /b h | q1 " + n(GET_B) + " | Q2 /b h | q2 " + n(GET_B) + " | R1 200 | r1 " +
                         std::to_string(head.size() + 1000) + " | E1 | R2 200 | r2 " + n(OK5) + " | E2 | END p0 any"});
    }
    {
        // Ten of the 15 bytes finish the body. The other five must belong to the next response,
        // whose head cannot be read, so it answers the second request with status 0 and lasts
        // until the close.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
        c.push_back({"unseen bytes beyond a body: the next response is one of status 0",
                     {req(GET_B + GET_B), resp(head), unseen(15)},
                     "Q1 /b h | q1 " + n(GET_B) + " | Q2 /b h | q2 " + n(GET_B) + " | R1 200 | r1 " +
                         std::to_string(head.size() + 10) + " | E1 | R2 0 | r2 5 | E2 | END p0 any"});
    }
    {
        // The chunk size 10 is hexadecimal, so the first 16 unseen bytes fill the chunk exactly.
        // The next four cover the line end and more, which cannot be checked unseen, and so
        // following stops.
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n";
        c.push_back({"unseen bytes inside a chunk, then over its end",
                     {req(GET_B), resp(head), unseen(16), unseen(4)},
                     "Q1 /b h | q1 " + n(GET_B) + " | R1 200 | r1 " + std::to_string(head.size() + 16) +
                         " | S< | r1 4 | E1 | END p0 any stopped"});
    }
    // A response that begins with unseen bytes has no head to read a length from; it gets status 0
    // and is ended by the close.
    c.push_back({"a response begun unseen lasts until the close", {req(GET_B), unseen(500)},
                 "Q1 /b h | q1 " + n(GET_B) + " | R1 0 | r1 500 | E1 | END p0 any"});
    // A server whose heads are never seen answers one request after another:
    // each response lasts until the next request's head, seen bytes included.
    c.push_back({"responses begun unseen end at the next request",
                 {req(GET_B), unseen(500), resp("more"), req(GET_B), unseen(300), req(GET_B)},
                 "Q1 /b h | q1 " + n(GET_B) + " | R1 0 | r1 504 | E1 | Q2 /b h | q2 " + n(GET_B) +
                     " | R2 0 | r2 300 | E2 | Q3 /b h | q3 " + n(GET_B) + " | END p1 any"});
    return c;
}

TEST_F(HttpStreamTest, Cases) {
    for (const Case& c : cases()) {
        // run() and the Recorder make checks of their own that know nothing of the case; the trace
        // puts its name on those failures too.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.steps), c.events) << c.what;
    }
}

// Each case once more with every step cut into pieces of 1, 2, 3, 5 and 8
// bytes: the same events (the totals of bytes are summed per owner).
TEST_F(HttpStreamTest, CasesInPieces) {
    for (const Case& c : cases()) {
        // Pieces this small put cuts inside line ends, chunk sizes and field names, and at 1
        // between all neighbouring bytes.
        for (std::size_t piece : {1, 2, 3, 5, 8}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(run(c.steps, piece), c.events) << c.what << ", pieces of " << piece;
        }
    }
}

// Every cut of a request stream and of a response stream into two calls.
TEST_F(HttpStreamTest, EverySplitPoint) {
    const std::string post = "POST /form?a=1 HTTP/1.1\r\nhost: split.example\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3;e=1\r\nabc\r\n0\r\nT: 1\r\n\r\n";
    const std::string head = "HEAD /h HTTP/1.1\nHost: x\n\n";
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nqv-status: 299\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "2\r\nok\r\n0\r\n\r\n";
    const std::string noBody = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
    // The leading empty line puts the cuts around unowned bytes into the test as well, and the
    // HEAD request at the end makes the last response one without a body.
    const std::string requests = "\r\n" + post + head, responses = cont + chunked + noBody;
    const std::string whole = run({req(requests), resp(responses)});
    EXPECT_EQ(whole, "q- 2 | Q1 /form?a=1 split.example | q1 " + n(post) + " | Q2 HEAD /h x | q2 " + n(head) +
                         " | R1 100i | r1i " + n(cont) + " | R1 200 qv299 | r1 " + n(chunked) + " | E1 | R2 200 | r2 " +
                         n(noBody) + " | E2 | END p0 any");
    // Both ends are included, at 0 and at the full size; one half is then empty and run() feeds
    // nothing for it.
    for (std::size_t at = 0; at <= requests.size(); ++at) {
        EXPECT_EQ(run({req(requests.substr(0, at)), req(requests.substr(at)), resp(responses)}), whole)
            << "requests cut at " << at;
    }
    for (std::size_t at = 0; at <= responses.size(); ++at) {
        EXPECT_EQ(run({req(requests), resp(responses.substr(0, at)), resp(responses.substr(at))}), whole)
            << "responses cut at " << at;
    }
}

// ---- pipelining ----------------------------------------------------------------

std::string expectedPipeline(int count, int queued) {
    std::string e;
    for (int k = 1; k <= count; ++k) e += (e.empty() ? "" : " | ") + ("Q" + std::to_string(k) + " /b h | q" + (k <= queued ? std::to_string(k) : "-") + " " + n(GET_B));
    for (int k = 1; k <= count; ++k) {
        const std::string who = k <= queued ? std::to_string(k) : "-";
        e += " | R" + who + " 200 | r" + who + " " + n(OK5) + " | E" + who;
    }
    return e + " | END p0 any";
}

std::string times(const std::string& s, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += s;
    return all;
}

TEST_F(HttpStreamTest, HundredPipelinedRequestsAnsweredInOrder) {
    const std::string requests = times(GET_B, 100), responses = times(OK5, 100);
    const std::string expected = expectedPipeline(100, 100);
    EXPECT_EQ(run({req(requests), resp(responses)}), expected);
    // GET_B is 28 bytes, so pieces of 7 end exactly at the end of each request. OK5 is 43, one
    // more than 6 times 7, so there the cuts move by a byte from one response to the next.
    EXPECT_EQ(run({req(requests), resp(responses)}, 7), expected);
    EXPECT_EQ(run({req(requests), resp(responses)}, 1), expected);
}

// Feeds the stream directly instead of through run(), because the pool has to be looked at between
// the calls.
TEST_F(HttpStreamTest, DeepPipelineBorrowsOneBlockAndGivesItBack) {
    HttpStream stream{};
    Recorder recorder(stream);
    // The count of borrows runs on over the whole process, so only its difference from here says
    // anything about this stream.
    const std::size_t before = borrowedPoolCounts().borrows;
    auto request = [&] {
        recorder.feeding(GET_B.data(), GET_B.size());
        feedRequest(stream, GET_B.data(), GET_B.size(), recorder);
    };
    for (int i = 0; i < PIPELINE_INLINE; ++i) request();
    EXPECT_EQ(borrowedPoolCounts().inUse, 0u) << "the first requests are kept in the stream";
    request();
    EXPECT_EQ(borrowedPoolCounts().inUse, 1u);
    EXPECT_EQ(borrowedPoolCounts().borrows, before + 1);
    // No feeding() is needed for these calls: the response events hand the recorder no text that
    // would be checked against the bytes.
    for (int i = 0; i < PIPELINE_INLINE + 1; ++i) feedResponse(stream, OK5.data(), OK5.size(), recorder);
    EXPECT_EQ(borrowedPoolCounts().inUse, 0u) << "given back when the queue empties";
    recorder.ended(endStream(stream, recorder));
    // The 5 is PIPELINE_INLINE + 1, written for an inline room of four; it has to change together
    // with that constant.
    EXPECT_EQ(recorder.text(), expectedPipeline(5, 5));
}

// Beyond PIPELINE_LIMIT requests are counted, not queued; responses answer
// the queued ones, then the overflowed ones (answered null), and a request
// that comes while overflowed ones are pending waits behind them.
TEST_F(HttpStreamTest, PipelineBeyondItsLimitStaysInOrder) {
    // The late request is overflowed as well, so over + 1 = 5 responses are answered null before
    // the queue is used again.
    const int over = 4;
    const std::string ask = times(GET_B, PIPELINE_LIMIT + over);
    const std::string late = "GET /late HTTP/1.1\r\n\r\n", later = "GET /later HTTP/1.1\r\n\r\n";
    const int lateK = PIPELINE_LIMIT + over + 1, laterK = lateK + 1;
    // The late request comes after the queue has emptied, while overflowed
    // requests are pending: it is overflowed too. The later one, after all
    // were answered, is queued again.
    std::vector<Step> steps = {req(ask), resp(times(OK5, PIPELINE_LIMIT)), req(late), resp(times(OK5, over + 1)),
                               req(later), resp(OK5)};
    std::string e;
    for (int k = 1; k <= PIPELINE_LIMIT + over; ++k)
        e += (e.empty() ? "" : " | ") + ("Q" + std::to_string(k) + " /b h | q" + (k <= PIPELINE_LIMIT ? std::to_string(k) : "-") + " " + n(GET_B));
    for (int k = 1; k <= PIPELINE_LIMIT; ++k) e += " | R" + std::to_string(k) + " 200 | r" + std::to_string(k) + " " + n(OK5) + " | E" + std::to_string(k);
    e += " | Q" + std::to_string(lateK) + " /late - | q- " + n(late);
    for (int k = 0; k < over + 1; ++k) e += " | R- 200 | r- " + n(OK5) + " | E-";
    e += " | Q" + std::to_string(laterK) + " /later - | q" + std::to_string(laterK) + " " + n(later);
    e += " | R" + std::to_string(laterK) + " 200 | r" + std::to_string(laterK) + " " + n(OK5) + " | E" + std::to_string(laterK);
    e += " | END p0 any";
    EXPECT_EQ(run(steps), e);
    // Pieces of 11 do not divide the 28 bytes of GET_B, so heads are also split while requests are
    // being counted beyond the limit.
    EXPECT_EQ(run(steps, 11), e);
}

// ---- long heads ------------------------------------------------------------------

TEST_F(HttpStreamTest, SplitHeadLongerThanTheLimitKeepsItsFraming) {
    // A head that lies whole in one read is read in place, with no limit on its length. Once
    // split, it has to fit in a buffer of HEAD_LIMIT bytes; beyond that the path and host are
    // given up, but the Content-Length behind the filler is still found, or "abc" would be taken
    // for the next request.
    const std::string head = "POST /long HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(HEAD_LIMIT + 100, 'a') +
                             "\r\nContent-Length: 3\r\n\r\n";
    const std::vector<Step> steps = {req(head + "abc" + GET_B), resp(OK5 + OK5)};
    const std::string tail = " | Q2 /b h | q2 " + n(GET_B) + " | R1 200 | r1 " + n(OK5) + " | E1 | R2 200 | r2 " + n(OK5) +
                             " | E2 | END p0 any";
    EXPECT_EQ(run(steps), "Q1 /long h | q1 " + std::to_string(head.size() + 3) + tail) << "in one read, the fields are found";
    EXPECT_EQ(run(steps, 1000), "Q1 - - lost | q1 " + std::to_string(head.size() + 3) + tail);
    EXPECT_EQ(run(steps, 1), "Q1 - - lost | q1 " + std::to_string(head.size() + 3) + tail);
}

TEST_F(HttpStreamTest, SplitHeadAtTheLimitKeepsItsFields) {
    std::string head = "GET /at HTTP/1.1\r\nHost: h\r\nX: ";
    // The text so far is 30 bytes and the two line ends are 4, so the filler makes the head
    // exactly HEAD_LIMIT long. This is the longest split head that keeps its fields.
    head += std::string(HEAD_LIMIT - head.size() - 4, 'z') + "\r\n\r\n";
    ASSERT_EQ(head.size(), HEAD_LIMIT);
    EXPECT_EQ(run({req(head)}, 999), "Q1 /at h | q1 " + n(head) + " | END p1");
    // A byte behind the complete head does not count towards its length. The lone CR may begin an
    // empty line, so it is not reported as a partial request.
    EXPECT_EQ(run({req(head + "\r")}, 999), "Q1 /at h | q1 " + n(head) + " | q- 1 | END p1");
    // substr(30) starts at the first z, so the head is rebuilt with one z more. That single byte
    // over the limit is enough to lose path and host.
    EXPECT_EQ(run({req("GET /at HTTP/1.1\r\nHost: h\r\nX: z" + head.substr(30))}, 999),
              "Q1 - - lost | q1 " + std::to_string(head.size() + 1) + " | END p1");
}

TEST_F(HttpStreamTest, LongRequestLineKeepsItsMethod) {
    // The method has to survive even when the request line alone overflows the buffer. Without it
    // the 10 bytes announced by the answer to HEAD would be taken out of OK5, and the second
    // request would not get its answer.
    const std::string head = "HEAD /" + std::string(HEAD_LIMIT * 2, 'x') + " HTTP/1.1\r\n\r\n";
    const std::string noBody = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    EXPECT_EQ(run({req(head + GET_B), resp(noBody + OK5)}, 4096),
              "Q1 HEAD - - lost | q1 " + n(head) + " | Q2 /b h | q2 " + n(GET_B) + " | R1 200 | r1 " + n(noBody) +
                  " | E1 | R2 200 | r2 " + n(OK5) + " | E2 | END p0 any");
}

TEST_F(HttpStreamTest, LongSplitResponseHeadKeepsItsFields) {
    // Both fields stand behind a filler of HEAD_LIMIT bytes, so they are found only if reading
    // goes on line by line past the limit. The body of 2 bytes must end exactly where OK5 begins.
    const std::string r = "HTTP/1.1 200 OK\r\nX: " + std::string(HEAD_LIMIT, 'y') +
                          "\r\nQv-Status: 503\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(run({req(GET_B), resp(r + OK5)}, 777),
              "Q1 /b h | q1 " + n(GET_B) + " | R1 200 qv503 | r1 " + n(r) + " | E1 | R- 200 | r- " + n(OK5) +
                  " | E- | END p0 any");
}

TEST_F(HttpStreamTest, FramingLineLongerThanTheLimitCountsAsInvalid) {
    // Here the overlong line is itself a framing field, unlike the filler in the tests above.
    // Split, its value cannot be held to its end, so it is not trusted to be 5: following stops
    // and the whole request goes unowned.
    const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 5" + std::string(HEAD_LIMIT + 10, ' ') + "\r\n\r\nhello";
    EXPECT_EQ(run({req(head)}), "Q1 /p - | q1 " + n(head) + " | END p1") << "in one read: trimmed, valid";
    EXPECT_EQ(run({req(head)}, 100), "Q1 - - lost | S> | q- " + n(head) + " | END p1 stopped");
}

// ---- when memory is short ----------------------------------------------------------

TEST_F(HttpStreamTest, NoBlockForASplitRequestHead) {
    // GET_B needs no block because it comes whole. The second head would have to be kept until its
    // rest arrives, so without a block it is reported at once as a request with nothing known, and
    // its 19 + 9 bytes go to nobody.
    limitBorrowsForTesting(0);
    const std::string begun = "GET /c HTTP/1.1\r\nHo", rest = "st: h\r\n\r\n";
    EXPECT_EQ(run({req(GET_B), req(begun), req(rest)}),
              "Q1 /b h | q1 " + n(GET_B) + " | Q2 - - | S> | q- " + std::to_string(begun.size() + rest.size()) +
                  " | END p2 stopped");
}

TEST_F(HttpStreamTest, NoBlockForASplitResponseHead) {
    // The same shortage on the response side: the first 17 bytes cannot be kept, so the response
    // gets status 0 and takes all 38 bytes until the close. The second request remains unanswered.
    limitBorrowsForTesting(0);
    EXPECT_EQ(run({req(GET_B + GET_B), resp("HTTP/1.1 200 OK\r\n"), resp("Content-Length: 0\r\n\r\n")}),
              "Q1 /b h | q1 " + n(GET_B) + " | Q2 /b h | q2 " + n(GET_B) + " | R1 0 | S< | r1 38 | E1 | END p1 any stopped");
}

TEST_F(HttpStreamTest, NoBlockForADeepPipeline) {
    limitBorrowsForTesting(0);
    // Two more than fit in the stream itself. Without a block they are treated like requests
    // beyond PIPELINE_LIMIT, counted and answered null, and following goes on.
    const int count = PIPELINE_INLINE + 2;
    EXPECT_EQ(run({req(times(GET_B, count)), resp(times(OK5, count))}), expectedPipeline(count, PIPELINE_INLINE));
}

// ---- the stream itself -----------------------------------------------------------

TEST_F(HttpStreamTest, StateIsSmall) {
    // A field added to either type shows up here: HttpStream may grow up to 160 bytes, while
    // PendingRequest has to stay at exactly 16.
    EXPECT_LE(sizeof(HttpStream), 160u);
    EXPECT_EQ(sizeof(PendingRequest), 16u);
}

TEST_F(HttpStreamTest, PoolKeepsFewFreeBlocks) {
    std::vector<HttpStream> streams(40);
    // One recorder serves all 40 streams although it is tied to the first. That works because no
    // head is completed here, so no span is checked against a split buffer.
    Recorder recorder(streams[0]);
    // Five bytes of an unfinished request line make each stream borrow one block, so 40 are out at
    // the same time.
    for (HttpStream& s : streams) feedRequest(s, "GET /", 5, recorder);
    EXPECT_EQ(borrowedPoolCounts().inUse, streams.size());
    for (HttpStream& s : streams) endStream(s, recorder);
    EXPECT_EQ(borrowedPoolCounts().inUse, 0u);
    // All 40 blocks come back within one loop, far more than the pool may keep. It must free the
    // surplus and still hold on to at least one.
    EXPECT_LE(borrowedPoolCounts().cached, 8u) << "blocks beyond a few are freed";
    EXPECT_GT(borrowedPoolCounts().cached, 0u) << "a few are kept for the next split head";
}

}  // namespace
