/*
 * Feeds hand-built HTTP/2 connections to the connection follower and compares what it reports with
 * expected text. A test chains frames into an Exchange; follow() passes the pieces, whole or cut
 * small, to the feed function of their side, and a Recorder turns the sink's callbacks into short
 * event strings and byte counts. Header blocks come from one stateful Encoder per direction, so
 * they have to be encoded in the order in which they pass. Closing the connection reports the
 * streams still open, so events are complete only after follow() returns.
 */
#include "h2_stream.h"

#include "h2_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace qvshim;
using namespace h2test;

// ---- following them --------------------------------------------------------------

// The events as text:
//   Q<id> <path> <authority>       request head of the stream numbered <id> (order of heads)
//   R<id> <status>[i][ qv<n>]      response head (i: interim)
//   E<id> / X<id>[a]               stream end / aborted (a: it had been answered)
//   S                              stopped
// and every byte reported counted per stream (0: the connection's) and side.
class Recorder final : public H2Sink {
public:
    // The recorder borrows startMicros as the stream's serial number: it must arrive as 0, and the
    // later callbacks print whatever is stored here. Numbers count request heads, not HTTP/2
    // stream ids, so a second request on stream 5 is Q2.
    void requestHead(const RequestFacts& f, PendingRequest& r) override {
        EXPECT_EQ(r.startMicros, 0);
        r.startMicros = ++heads_;
        // The URI and host come as pointer and length, so the strings are built by length and need
        // no terminator.
        events.push_back("Q" + std::to_string(heads_) + " " + std::string(f.uri, f.uriLength) + " " +
                         std::string(f.host, f.hostLength));
    }
    void responseHead(const ResponseFacts& f, PendingRequest& r) override {
        std::string e = "R" + std::to_string(r.startMicros) + " " + std::to_string(f.status) + (f.interim ? "i" : "");
        // A qvStatus of 0 means there was no override and adds nothing to the text.
        if (f.qvStatus) e += " qv" + std::to_string(f.qvStatus);
        events.push_back(e);
    }
    // Bytes that come with no request enter only the side's total; the per-stream maps hold just
    // those reported with one.
    void bytes(std::size_t n, PendingRequest* r, bool fromClient) override {
        // An empty report would not disturb any sum, so it has to be caught here.
        EXPECT_GT(n, 0u);
        (fromClient ? clientBytes : serverBytes) += n;
        if (r) (fromClient ? streamClientBytes : streamServerBytes)[r->startMicros] += n;
    }
    void streamEnd(PendingRequest& r) override { events.push_back("E" + std::to_string(r.startMicros)); }
    void streamAborted(PendingRequest& r, bool answered) override {
        events.push_back("X" + std::to_string(r.startMicros) + (answered ? "a" : ""));
    }
    void stopped() override { events.push_back("S"); }

    std::vector<std::string> events;
    std::size_t clientBytes = 0, serverBytes = 0;
    std::map<int64_t, std::size_t> streamClientBytes, streamServerBytes;

private:
    int64_t heads_ = 0;
};

// A connection as the two sides' byte pieces in the order they pass.
struct Exchange {
    // One list for both sides, because the order between them matters: a response can be matched
    // only after its request has passed.
    std::vector<std::pair<bool, std::string>> pieces;  // (from the client, bytes)
    // The comma expression appends the piece and then yields *this, so that calls can be chained.
    Exchange& client(const std::string& b) { return pieces.emplace_back(true, b), *this; }
    Exchange& server(const std::string& b) { return pieces.emplace_back(false, b), *this; }
    // Sums one side's pieces, giving follow() the count the recorder has to reach.
    std::size_t total(bool fromClient) const {
        std::size_t n = 0;
        for (const auto& [c, b] : pieces) n += c == fromClient ? b.size() : 0;
        return n;
    }
};

// Follows an exchange, each piece cut into calls of `cut` bytes (0: whole),
// then closes; every byte must be reported once.
Recorder follow(const Exchange& x, std::size_t cut = 0, H2End* end = nullptr) {
    Recorder r;
    const char* why = nullptr;
    H2Connection* h = h2Open(&why);
    // A function that returns a value cannot use ASSERT_*, so a failed open is noted here and an
    // empty recorder returned.
    EXPECT_NE(h, nullptr) << (why ? why : "");
    if (!h) return r;
    for (const auto& [fromClient, bytes] : x.pieces) {
        // An empty piece gives a step of 0, but the loop below is then never entered, so it cannot
        // hang.
        const std::size_t step = cut ? cut : bytes.size();
        // With a cut of 5, a 12-byte piece goes in as 5, 5 and 2 bytes; a call never mixes bytes
        // of two pieces.
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            // Each call's bytes in a block of their own size.
            const std::string piece = bytes.substr(at, step);
            // A heap block of exactly this size lets a memory checker notice a read past the
            // call's bytes, which a larger string buffer could hide.
            std::vector<char> exact(piece.begin(), piece.end());
            (fromClient ? h2FeedClient : h2FeedServer)(h, exact.data(), exact.size(), r);
        }
    }
    // Must come before the recorder is judged: closing still reports the streams left open, as X
    // events.
    const H2End e = h2Close(h, r);
    if (end) *end = e;
    EXPECT_EQ(r.clientBytes, x.total(true)) << "every client byte reported once";
    EXPECT_EQ(r.serverBytes, x.total(false)) << "every server byte reported once";
    return r;
}

// As a std::string, so that frames can be appended with +.
std::string preface() { return H2_PREFACE; }

TEST(H2Stream, FollowsStreamsWhateverTheCuts) {
    // One encoder per direction, as each direction of a connection has its own dynamic table.
    Encoder toServer, toClient;
    Exchange x;
    const std::string getA = frame(HEADERS, END_HEADERS | END_STREAM, 1, toServer.block(request("/docs/a.html")));
    // The second request indexes the first one's fields in the client's table.
    const std::string getB = frame(HEADERS, END_HEADERS | END_STREAM, 3, toServer.block(request("/docs/b.html")));
    // Both response blocks are encoded here in the order in which they are sent below, 200 before
    // 404.
    const std::string okA = frame(HEADERS, END_HEADERS, 1, toClient.block(response("200")));
    const std::string bodyA = frame(DATA, END_STREAM, 1, std::string(100, 'a'));
    const std::string notFoundB = frame(HEADERS, END_HEADERS | END_STREAM, 3, toClient.block(response("404")));
    x.client(preface() + frame(SETTINGS, 0, 0, setting(3, 100)) + getA + getB)
        .server(frame(SETTINGS, 0, 0, "") + frame(SETTINGS, 1, 0, ""))
        .server(okA + notFoundB + frame(WINDOW, 0, 0, u32(1000)) + bodyA)
        .client(frame(SETTINGS, 1, 0, "") + frame(WINDOW, 0, 1, u32(5)));
    // Stream 3 becomes Q2. It ends first because its 404 head carries END_STREAM, while stream 1
    // ends only with its body, sent later. SETTINGS and WINDOW_UPDATE frames leave no event.
    const std::vector<std::string> expected{"Q1 /docs/a.html www.alpha.test", "Q2 /docs/b.html www.alpha.test",
                                            "R1 200", "R2 404", "E2", "E1"};
    // A cut of 1 splits everything, 5 falls inside the nine-byte frame header, 9 is exactly one
    // header, and 10 takes one byte more.
    for (std::size_t cut : {0, 1, 5, 9, 10}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        H2End end{};
        const Recorder r = follow(x, cut, &end);
        EXPECT_EQ(r.events, expected);
        EXPECT_EQ(r.streamClientBytes.at(1), getA.size()) << "a stream's own frames (no WINDOW_UPDATE after its end)";
        EXPECT_EQ(r.streamClientBytes.at(2), getB.size());
        // Frame headers count as the stream's too: the body's share is 109 bytes for 100 bytes of
        // data.
        EXPECT_EQ(r.streamServerBytes.at(1), okA.size() + bodyA.size());
        EXPECT_EQ(r.streamServerBytes.at(2), notFoundB.size());
        // Both streams ended before the close, so none was left to abandon.
        EXPECT_EQ(end.abandonedUnanswered, 0);
        EXPECT_TRUE(end.anyAnswered);
        EXPECT_FALSE(end.stopped);
    }
}

// Header blocks in pieces, padded, with priority, trailers and a pushed
// stream's promise on the way: every block decoded, so later indexed
// fields still read right.
TEST(H2Stream, JoinsHeaderBlocksAndKeepsTheTablesInStep) {
    // Chained calls run in order in C++17, each finished before the next one's arguments are
    // evaluated. The blocks made inside the chain below are therefore encoded in the order they
    // are sent.
    Encoder toServer, toClient;
    const std::string block = toServer.block(request("/cat/x?q=1", "www.beta.test"));
    // The cuts after 5 and 8 bytes ignore field boundaries, so the block makes sense only once its
    // three parts are joined.
    const std::string first = block.substr(0, 5), second = block.substr(5, 3), third = block.substr(8);
    // The payload is a pad length of 4, five bytes of priority (a stream number and a weight),
    // five bytes of the block, and four bytes of padding: 15 bytes. Only the middle five may reach
    // the decoder.
    const std::string padded = std::string(1, '\x04') + u32(0) + std::string(1, '\x10') + first + std::string(4, '\0');
    Exchange x;
    x.client(preface())
        .client(frame(HEADERS, PADDED | PRIO, 1, padded) + frame(CONTINUATION, 0, 1, second) +
                frame(CONTINUATION, END_HEADERS, 1, third))
        .client(frame(DATA, 0, 1, "body") +
                frame(HEADERS, END_HEADERS | END_STREAM, 1, toServer.block({{"x-trailer", "t"}})))
        .server(frame(PUSH, END_HEADERS, 1, u32(2) + toClient.block(request("/pushed.css"))))
        .server(frame(HEADERS, END_HEADERS, 1, toClient.block(response("100"))))
        .server(frame(HEADERS, END_HEADERS, 2, toClient.block(response("200"))))
        .server(frame(HEADERS, END_HEADERS, 1, toClient.block(response("200", {{"qv-status", "503"}}))))
        .server(frame(HEADERS, END_HEADERS | END_STREAM, 1, toClient.block({{"grpc-status", "0"}})))
        // The same request again: wholly from the client's dynamic table.
        .client(frame(HEADERS, END_HEADERS | END_STREAM, 5, toServer.block(request("/cat/x?q=1", "www.beta.test"))));
    // A cut of 3 spreads each frame header over at least three calls.
    const Recorder r = follow(x, 3);
    // The pushed stream 2 leaves no event, yet its promise and its response head went through the
    // same table as the later heads. The interim 100 does not end stream 1, nor do the client's
    // trailers; E1 comes with the server's trailers. The last request gets no answer and is
    // abandoned at the close.
    EXPECT_EQ(r.events, (std::vector<std::string>{"Q1 /cat/x?q=1 www.beta.test", "R1 100i", "R1 200 qv503", "E1",
                                                  "Q2 /cat/x?q=1 www.beta.test", "X2"}));
}

// A host field stands in for :authority only when there is none.
TEST(H2Stream, AuthorityBeforeHost) {
    // Covers a host alone, a host that comes before :authority and still loses to it, neither of
    // them (empty host), and a path of 3000 bytes, which is reported cut to H2_PATH_SIZE.
    const struct {
        Headers headers;
        std::string expected;
    } cases[] = {
        {{{":method", "GET"}, {":path", "/p"}, {"host", "www.gamma.test"}}, "Q1 /p www.gamma.test"},
        {{{":method", "GET"}, {"host", "h.test"}, {":authority", "a.test"}, {":path", "/p"}}, "Q1 /p a.test"},
        {{{":method", "GET"}, {":path", "/p"}}, "Q1 /p "},
        {{{":method", "GET"}, {":authority", "a.test"}, {":path", std::string(3000, 'p')}},
         "Q1 " + std::string(H2_PATH_SIZE, 'p') + " a.test"},
    };
    for (const auto& c : cases) {
        // Each case is a new connection, whose decoder starts with an empty table, so the encoder
        // must be new as well.
        Encoder toServer;
        Exchange x;
        x.client(preface() + frame(HEADERS, END_HEADERS | END_STREAM, 1, toServer.block(c.headers)));
        // No response is ever sent, hence X1 without the "a" when the connection closes.
        EXPECT_EQ(follow(x).events, (std::vector<std::string>{c.expected, "X1"}));
    }
}

// Streams 1, 3, 5 and 7 become numbers 1 to 4. The first is reset unanswered, the second reset
// after its response head, the third answered in full while its request is still open, and the
// fourth left without an answer.
TEST(H2Stream, ResetsAndAbandonedStreams) {
    Encoder toServer, toClient;
    Exchange x;
    // One block after the other: the encoder's table follows their order.
    x.client(preface() + frame(HEADERS, END_HEADERS | END_STREAM, 1, toServer.block(request("/a"))))
        .client(frame(HEADERS, END_HEADERS | END_STREAM, 3, toServer.block(request("/b"))))
        .client(frame(HEADERS, END_HEADERS, 5, toServer.block(request("/c"))))
        .client(frame(HEADERS, END_HEADERS | END_STREAM, 7, toServer.block(request("/d"))))
        .client(frame(RST, 0, 1, u32(8)))
        .server(frame(HEADERS, END_HEADERS, 3, toClient.block(response("200"))))
        .server(frame(RST, 0, 3, u32(0)))
        .server(frame(HEADERS, END_HEADERS | END_STREAM, 5, toClient.block(response("413"))))
        // Frames of a stream gone are the connection's.
        .client(frame(RST, 0, 1, u32(8)) + frame(DATA, END_STREAM, 3, "late"));
    H2End end{};
    const Recorder r = follow(x, 0, &end);
    // X1 and X2a come from the resets, and the repeated reset of stream 1 adds nothing. X4 and X3a
    // come from the close: the full 413 gave no E3, since the client had not ended its side.
    EXPECT_EQ(r.events, (std::vector<std::string>{"Q1 /a www.alpha.test", "Q2 /b www.alpha.test",
                                                  "Q3 /c www.alpha.test", "Q4 /d www.alpha.test", "X1", "R2 200",
                                                  "X2a", "R3 413", "X4", "X3a"}));
    // Stream 1 was unanswered too, but it was reset before the close, so it does not count here.
    EXPECT_EQ(end.abandonedUnanswered, 1) << "stream 7";
    EXPECT_TRUE(end.anyAnswered);
    EXPECT_EQ(r.streamServerBytes.count(4), 0u);
}

// What ends following: the bytes are all counted, the open streams
// abandoned, nothing after it followed.
TEST(H2Stream, MalformedEndsFollowing) {
    Encoder toServer;
    // Encoded before the block of the later request, which may refer to fields this one put into
    // the table.
    const std::string get = frame(HEADERS, END_HEADERS | END_STREAM, 1, toServer.block(request("/a")));
    const std::string later = frame(HEADERS, END_HEADERS | END_STREAM, 3, toServer.block(request("/b")));
    // In the cases with an empty server column the fault comes before the later request, so a Q2
    // would show that following went on. In the last case the client's bytes are all good and the
    // server's frame ends it, after both requests were seen.
    const struct {
        const char* what;
        std::string client;
        std::string server;
    } cases[] = {
        {"a wrong preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + get, ""},
        {"a continuation without a block", preface() + get + frame(CONTINUATION, END_HEADERS, 1, "x") + later, ""},
        {"a block interleaved", preface() + get + frame(HEADERS, 0, 3, "") + frame(PING, 0, 0, std::string(8, 'p')) + later, ""},
        {"a block on stream 0", preface() + get + frame(HEADERS, END_HEADERS, 0, "") + later, ""},
        {"padding beyond the payload", preface() + get + frame(HEADERS, PADDED | END_HEADERS, 3, "\x09" "abc") + later, ""},
        {"settings not in entries", preface() + get + frame(SETTINGS, 0, 0, "12345") + later, ""},
        {"a header block the decoder refuses", preface() + get + frame(HEADERS, END_HEADERS, 3, "\xff\xff\xff\xff\xff\xff") + later, ""},
        {"a promise from the client", preface() + get + frame(PUSH, END_HEADERS, 1, u32(2)) + later, ""},
        {"a server's bad frame", preface() + get + later, frame(DATA, 0, 0, "x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exchange x;
        x.client(c.client);
        if (!c.server.empty()) x.server(c.server);
        // Pieces of 7 bytes split even a frame header. They also mean many calls after the stop,
        // whose bytes follow() still expects to be counted.
        for (std::size_t cut : {0, 7}) {
            H2End end{};
            const Recorder r = follow(x, cut, &end);
            EXPECT_TRUE(end.stopped);
            const auto stops = std::count(r.events.begin(), r.events.end(), "S");
            // Bytes fed after the stop must not report it again.
            EXPECT_EQ(stops, 1);
            // With a wrong preface no frame is read, so not even the first request may show up.
            const bool wrongPreface = c.client.compare(0, H2_PREFACE_LENGTH, preface()) != 0;
            const bool serverBad = !c.server.empty();
            // Requests come first, then the stop, then the abandoned streams. The server's bad
            // frame thus gives Q1, Q2, S, X1, X2, and the wrong preface gives S alone.
            std::vector<std::string> expected;
            if (!wrongPreface) expected = {"Q1 /a www.alpha.test"};
            if (serverBad) expected.push_back("Q2 /b www.alpha.test");
            expected.push_back("S");
            if (!wrongPreface) expected.push_back("X1");
            if (serverBad) expected.push_back("X2");
            EXPECT_EQ(r.events, expected);
        }
    }
}

// A side's SETTINGS_HEADER_TABLE_SIZE bounds the other side's table: an
// encoder that shrinks its table to the setting is followed; one that
// outgrows it is refused, as the peer would refuse it.
TEST(H2Stream, TableSizeFromTheOtherSidesSettings) {
    // The two runs differ only in whether the server's encoder shrinks its table before its first
    // block.
    for (const bool obeys : {true, false}) {
        SCOPED_TRACE(obeys ? "within" : "beyond");
        Encoder toServer, toClient;
        Exchange x;
        // Setting 1 is the header table size, and the client's value limits the server's encoder.
        // No acknowledgement is sent, so the limit is expected to hold as soon as the setting has
        // passed.
        x.client(preface() + frame(SETTINGS, 0, 0, setting(1, 64)) +
                 frame(HEADERS, END_HEADERS | END_STREAM, 1, toServer.block(request("/a"))));
        if (obeys) toClient.tableSize(64);
        // HPACK counts an entry as name, value and 32 bytes more: x-large takes 7 + 30 + 32 = 69,
        // too much for a table of 64.
        x.server(frame(HEADERS, END_HEADERS | END_STREAM, 1,
                       toClient.block(response("200", {{"x-large", std::string(30, 'v')}}))));
        const Recorder r = follow(x);
        if (obeys)
            EXPECT_EQ(r.events, (std::vector<std::string>{"Q1 /a www.alpha.test", "R1 200", "E1"}));
        else
            EXPECT_EQ(r.events, (std::vector<std::string>{"Q1 /a www.alpha.test", "S", "X1"}));
    }
}

// A first read may be short, so a mere beginning of the preface such as "PRI" already counts, and
// bytes after it do no harm. No bytes at all do not count, and "PRI * HTTP/1.1" fails at the
// version digit.
TEST(H2Stream, PrefaceRecognised) {
    const struct {
        std::string bytes;
        bool begins;
    } cases[] = {{preface(), true},       {"PRI", true},          {preface() + "more", true},
                 {"PRI * HTTP/1.1", false}, {"GET / HTTP/1.1\r\n", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(beginsH2Preface(c.bytes.data(), c.bytes.size()), c.begins) << c.bytes;
}

}  // namespace
