// What the shim counts on TLS connections followed through the SSL
// library's calls, and on HTTP/2 connections, in a WS_PREFORK process: the
// fixture's scripted socket calls carry the "encrypted" bytes, and a
// scripted SSL library turns records into plain bytes, reading and writing
// them through the shim's interposed calls as the real library would.
#include "calls.h"
#include "h2_frames.h"
#include "h2_stream.h"
#include "shim_fixture.h"
#include "shim_state.h"
#include "start.h"
#include "stream.h"
#include "temp_home.h"
#include "tls_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

using namespace qvshimtest;
using namespace h2test;

namespace {

// One TLS connection as the scripted library sees it.
struct FakeSsl {
    int fd = -1;  // what SSL_get_fd says: -1 for an object bound to memory buffers
    // Each SSL_read: the encrypted bytes it reads from the socket first (0:
    // none), then the plain bytes it returns (empty: -1, it wants more).
    std::deque<std::pair<std::size_t, std::string>> records;
    // Each SSL_write writes its bytes and this many more on the socket; a
    // negative count: it writes that many (without the sign) and returns -1.
    std::deque<long> writes;
};

ssl_st* asSsl(FakeSsl& s) { return reinterpret_cast<ssl_st*>(&s); }
FakeSsl& ofSsl(const ssl_st* s) { return *reinterpret_cast<FakeSsl*>(const_cast<ssl_st*>(s)); }

int fakeGetFd(const ssl_st* s) { return ofSsl(s).fd; }
void fakeFree(ssl_st*) {}

int fakeRead(ssl_st* s, void* buffer, int count) {
    FakeSsl& f = ofSsl(s);
    if (f.records.empty()) return -1;
    auto [encrypted, plain] = f.records.front();
    f.records.pop_front();
    if (encrypted > 0 && f.fd >= 0) {
        fake(f.fd).reads.push_back(std::string(encrypted, '\x17'));
        std::string scratch(encrypted, '\0');
        EXPECT_EQ(qvshim::shimRead(f.fd, scratch.data(), encrypted), static_cast<ssize_t>(encrypted));
    }
    if (plain.empty()) return -1;
    const int n = static_cast<int>(plain.size()) < count ? static_cast<int>(plain.size()) : count;
    std::memcpy(buffer, plain.data(), static_cast<std::size_t>(n));
    return n;
}

int fakeWrite(ssl_st* s, const void*, int count) {
    FakeSsl& f = ofSsl(s);
    long extra = 29;
    if (!f.writes.empty()) {
        extra = f.writes.front();
        f.writes.pop_front();
    }
    if (f.fd >= 0) {
        const std::size_t onSocket = extra < 0 ? static_cast<std::size_t>(-extra) : static_cast<std::size_t>(count + extra);
        const std::string record(onSocket, '\x17');
        EXPECT_EQ(qvshim::shimWrite(f.fd, record.data(), record.size()), static_cast<ssize_t>(onSocket));
    }
    return extra < 0 ? -1 : count;
}

const std::string OK_RESPONSE = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string httpRequest(const std::string& uri, const std::string& host = "www.alpha.test") {
    return "GET " + uri + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string httpResponse(int status) { return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n"; }

class ShimTls : public testing::Test {
protected:
    void SetUp() override {
        ShimStart start;
        start.ssl = true;
        ASSERT_TRUE(startShim(start));
        pushConfig("www.alpha.test", {}, {"/docs/*", "/other"});
        qvshim::TlsCalls& t = qvshim::tlsCalls();
        t.read = fakeRead;
        t.write = fakeWrite;
        t.getFd = fakeGetFd;
        t.free = fakeFree;
    }
    void TearDown() override {
        qvshim::tlsCalls() = qvshim::nextTlsCalls();
        stopShim();
    }
    ResultStruct published() {
        qvshim::writeResult();
        return storeSum();
    }
    // SSL_read until the scripted records run out; the plain bytes returned.
    std::string readAll(FakeSsl& s) {
        std::string plain;
        char buffer[16384];
        while (!s.records.empty()) {
            const int n = qvshim::shimSslRead(asSsl(s), buffer, sizeof buffer);
            if (n > 0) plain.append(buffer, static_cast<std::size_t>(n));
        }
        return plain;
    }
    int write(FakeSsl& s, const std::string& plain) {
        return qvshim::shimSslWrite(asSsl(s), plain.data(), static_cast<int>(plain.size()));
    }
    // The handshake's bytes, moved by the library outside SSL_read and SSL_write.
    void handshake(int fd) {
        fake(fd).reads.push_back(std::string(517, '\x16'));
        ASSERT_EQ(readFake(fd), 517);
        ASSERT_EQ(writeText(fd, std::string(1400, '\x16')), 1400);
    }
};

// Heads classified as on a clear connection; the totals count every
// encrypted byte; a site and its categories are charged what the SSL calls
// that carried their requests and responses moved on the socket, a call that
// wanted more included; the handshake and the closing alert stay the
// connection's.
TEST_F(ShimTls, FollowsHttp1ThroughTheSslCalls) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    handshake(fd);
    FakeSsl s;
    s.fd = fd;
    const std::string first = httpRequest("/docs/a.html");
    s.records = {{first.size() + 29, first}};
    EXPECT_EQ(readAll(s), first);
    EXPECT_EQ(write(s, OK_RESPONSE), static_cast<int>(OK_RESPONSE.size()));
    // The second request's record comes in two socket reads, the first of
    // which leaves SSL_read wanting more; its response's first SSL_write
    // writes part and wants to be called again.
    const std::string second = httpRequest("/other");
    s.records = {{40, ""}, {second.size() + 29 - 40, second}};
    EXPECT_EQ(readAll(s), second);
    s.writes = {-20, 29};
    EXPECT_EQ(write(s, httpResponse(404)), -1);
    EXPECT_EQ(write(s, httpResponse(404)), static_cast<int>(httpResponse(404).size()));
    fake(fd).reads.push_back(std::string(31, '\x15'));  // the closing alert
    ASSERT_EQ(readFake(fd), 31);
    EXPECT_EQ(qvshim::shimClose(fd), 0);

    const int firstIn = static_cast<int>(first.size()) + 29, secondIn = static_cast<int>(second.size()) + 29;
    const int firstOut = static_cast<int>(OK_RESPONSE.size()) + 29, secondOut = 20 + static_cast<int>(httpResponse(404).size()) + 29;
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.connections, 1);
    EXPECT_EQ(r.totals.requests, 2);
    EXPECT_EQ(r.totals.status4xx, 1);
    EXPECT_EQ(r.totals.errors, 1);
    EXPECT_EQ(r.totals.abortedConnections, 0);
    EXPECT_EQ(r.totals.openConnections, 0);
    EXPECT_EQ(r.totals.bytesReceived, 517 + firstIn + secondIn + 31);
    EXPECT_EQ(r.totals.bytesSent, 1400 + firstOut + secondOut);
    EXPECT_EQ(r.site[0].connections, 1);
    EXPECT_EQ(r.site[0].requests, 2);
    EXPECT_EQ(r.site[0].status4xx, 1);
    EXPECT_EQ(r.site[0].bytesReceived, firstIn + secondIn);
    EXPECT_EQ(r.site[0].bytesSent, firstOut + secondOut);
    EXPECT_EQ(r.category[0][0].requests, 1);
    EXPECT_EQ(r.category[0][0].bytesSent, firstOut);
    EXPECT_EQ(r.category[0][1].requests, 1);
    EXPECT_EQ(r.category[0][1].errors, 1);
    EXPECT_EQ(r.category[0][1].bytesSent, secondOut);
    EXPECT_EQ(r.category[0][0].inFlight + r.category[0][1].inFlight, 0);
}

// A request read and never answered aborts the connection as on a clear one;
// a host with :443 names the site on a TLS connection.
TEST_F(ShimTls, UnansweredRequestOverTlsIsAborted) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    FakeSsl s;
    s.fd = fd;
    const std::string request = httpRequest("/docs/x", "www.alpha.test:443");
    s.records = {{request.size() + 29, request}};
    readAll(s);
    qvshim::shimClose(fd);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.requests, 0);
    EXPECT_EQ(r.totals.abortedConnections, 1);
    EXPECT_EQ(r.site[0].abortedConnections, 1);
    EXPECT_EQ(r.category[0][0].abortedRequests, 1);
    EXPECT_EQ(r.category[0][0].inFlight, 0);
}

// An SSL object bound to no descriptor is not followed: the connection
// counts its bytes as before, and the log says why, once.
TEST_F(ShimTls, MemoryBuffersAreNotFollowed) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    FakeSsl s;  // fd -1
    for (int i = 0; i < 2; ++i) {
        const std::string request = httpRequest("/docs/a.html");
        fake(fd).reads.push_back(std::string(request.size() + 29, '\x17'));
        ASSERT_GT(readFake(fd), 0);
        s.records = {{0, request}};
        readAll(s);
        EXPECT_EQ(write(s, OK_RESPONSE), static_cast<int>(OK_RESPONSE.size()));
        ASSERT_GT(writeText(fd, std::string(OK_RESPONSE.size() + 29, '\x17')), 0);
    }
    qvshim::shimClose(fd);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.requests, 0);
    EXPECT_EQ(r.site[0].requests, 0);
    EXPECT_GT(r.totals.bytesReceived, 0);
    const std::string log = qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log");
    std::size_t lines = 0;
    for (std::size_t at = log.find("bound to no descriptor"); at != std::string::npos;
         at = log.find("bound to no descriptor", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// An SSL object freed and made again at the same address for another
// connection (while the first is still open) follows its new connection.
TEST_F(ShimTls, AFreedSslObjectsAddressServesItsNextConnection) {
    const int first = FIRST_FAKE_FD, second = FIRST_FAKE_FD + 1;
    const std::string request = httpRequest("/docs/a.html");
    FakeSsl s;
    for (int fd : {first, second}) {
        ASSERT_EQ(acceptFake(fd), fd);
        s.fd = fd;
        s.records = {{request.size() + 29, request}};
        readAll(s);
        EXPECT_EQ(write(s, OK_RESPONSE), static_cast<int>(OK_RESPONSE.size()));
        qvshim::shimSslFree(asSsl(s));
    }
    qvshim::shimClose(second);
    qvshim::shimClose(first);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.requests, 2);
    EXPECT_EQ(r.site[0].connections, 2);
    EXPECT_EQ(r.totals.abortedConnections, 0) << "each connection answered its own request";
}

// Where an SSL bridge also runs, a request is counted once: a connection
// whose plain bytes are followed ignores the bridge, and one a bridge
// handed a request over first is left to the bridge.
TEST_F(ShimTls, BridgeAndFollowingCountARequestOnce) {
    const std::string host = "www.alpha.test", uri = "/docs/a.html";
    const std::string request = httpRequest(uri);
    auto bridge = [&](int fd) {
        qvshim::updateRequestResults(fd, host.data(), static_cast<int>(host.size()), uri.data(),
                                     static_cast<int>(uri.size()), fd);
        seenWriteOnce[fd] = 1;
        qvshim::updateResponseResults(fd, 200, 0);
    };
    const int followed = FIRST_FAKE_FD, bridged = FIRST_FAKE_FD + 1;
    for (int fd : {followed, bridged}) {
        ASSERT_EQ(acceptFake(fd), fd);
        FakeSsl s;
        s.fd = fd;
        s.records = {{request.size() + 29, request}};
        if (fd == bridged) bridge(fd);
        readAll(s);
        if (fd == followed) bridge(fd);
        write(s, OK_RESPONSE);
        qvshim::shimClose(fd);
    }
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.requests, 2);
    EXPECT_EQ(r.site[0].requests, 2);
    EXPECT_EQ(r.category[0][0].requests, 2);
    EXPECT_EQ(r.totals.abortedConnections, 0);
}

// HTTP/2 in clear text (prior knowledge): each stream a request, its frames
// its bytes, the connection's frames the totals' only; a reset stream and
// one left open are aborted, the latter aborting the connection.
TEST_F(ShimTls, Http2StreamsInClearText) {
    stopShim();
    ASSERT_TRUE(startShim({}));
    pushConfig("www.alpha.test", {}, {"/docs/*", "/other"});
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    Encoder toServer, toClient;
    const std::string settings = frame(SETTINGS, 0, 0, setting(3, 100));
    const std::string a = frame(HEADERS, END_HEADERS | END_STREAM, 1, toServer.block(request("/docs/a", "www.alpha.test:80")));
    const std::string b = frame(HEADERS, END_HEADERS | END_STREAM, 3, toServer.block(request("/other")));
    const std::string c = frame(HEADERS, END_HEADERS | END_STREAM, 5, toServer.block(request("/docs/c")));
    const std::string d = frame(HEADERS, END_HEADERS | END_STREAM, 7, toServer.block(request("/docs/d")));
    const std::string resetC = frame(RST, 0, 5, u32(8));
    const std::string okA = frame(HEADERS, END_HEADERS, 1, toClient.block(response("200")));
    const std::string bodyA = frame(DATA, END_STREAM, 1, std::string(300, 'a'));
    const std::string missingB = frame(HEADERS, END_HEADERS | END_STREAM, 3, toClient.block(response("404")));
    const std::string serverSettings = frame(SETTINGS, 0, 0, "") + frame(SETTINGS, 1, 0, "");
    // The preface and the first frames in two reads, cut inside the preface.
    const std::string in = std::string(qvshim::H2_PREFACE) + settings + a + b;
    // The server speaks first: its SETTINGS before the client's preface is read.
    ASSERT_EQ(writeText(fd, serverSettings), static_cast<ssize_t>(serverSettings.size()));
    fake(fd).reads = {in.substr(0, 10), in.substr(10), c + d, resetC};
    for (int i = 0; i < 4; ++i) ASSERT_GT(readFake(fd), 0);
    for (const std::string& out : {okA, bodyA, missingB}) ASSERT_EQ(writeText(fd, out), static_cast<ssize_t>(out.size()));
    EXPECT_EQ(qvshim::shimClose(fd), 0);

    const ResultStruct r = published();
    EXPECT_EQ(r.totals.connections, 1);
    EXPECT_EQ(r.totals.requests, 2);
    EXPECT_EQ(r.totals.status4xx, 1);
    EXPECT_EQ(r.totals.abortedConnections, 1) << "stream 7 open at the close";
    EXPECT_EQ(r.totals.openConnections, 0);
    EXPECT_EQ(r.totals.bytesReceived, static_cast<int>(in.size() + c.size() + d.size() + resetC.size()));
    EXPECT_EQ(r.totals.bytesSent, static_cast<int>(serverSettings.size() + okA.size() + bodyA.size() + missingB.size()));
    EXPECT_EQ(r.site[0].connections, 1);
    EXPECT_EQ(r.site[0].requests, 2);
    EXPECT_EQ(r.site[0].bytesReceived, static_cast<int>(a.size() + b.size() + c.size() + d.size() + resetC.size()));
    EXPECT_EQ(r.site[0].bytesSent, static_cast<int>(okA.size() + bodyA.size() + missingB.size()));
    EXPECT_EQ(r.category[0][0].requests, 1);
    EXPECT_EQ(r.category[0][0].abortedRequests, 2) << "the reset stream and the one left open";
    EXPECT_EQ(r.category[0][0].bytesSent, static_cast<int>(okA.size() + bodyA.size()));
    EXPECT_EQ(r.category[0][0].inFlight, 0);
    EXPECT_EQ(r.category[0][1].requests, 1);
    EXPECT_EQ(r.category[0][1].errors, 1);
}

// HTTP/2 over TLS (ALPN h2): the plain bytes of the SSL calls are its
// frames; the totals count the encrypted bytes, a stream's site its frames.
// A malformed frame ends following: one request without a site, logged.
TEST_F(ShimTls, Http2OverTlsAndAMalformedFrame) {
    Encoder toServer, toClient;
    const std::string a = frame(HEADERS, END_HEADERS | END_STREAM, 1, toServer.block(request("/docs/a", "www.alpha.test:443")));
    const std::string okA = frame(HEADERS, END_HEADERS | END_STREAM, 1, toClient.block(response("200")));
    const std::string in = std::string(qvshim::H2_PREFACE) + frame(SETTINGS, 0, 0, "") + a;
    const int fd = FIRST_FAKE_FD, bad = FIRST_FAKE_FD + 1;
    ASSERT_EQ(acceptFake(fd), fd);
    FakeSsl s;
    s.fd = fd;
    s.records = {{in.size() + 29, in}};
    const std::string serverSettings = frame(SETTINGS, 0, 0, setting(3, 128));
    EXPECT_EQ(write(s, serverSettings), static_cast<int>(serverSettings.size()));
    readAll(s);
    EXPECT_EQ(write(s, okA), static_cast<int>(okA.size()));
    qvshim::shimClose(fd);

    ASSERT_EQ(acceptFake(bad), bad);
    FakeSsl t;
    t.fd = bad;
    const std::string garbage = std::string(qvshim::H2_PREFACE) + frame(CONTINUATION, END_HEADERS, 1, "x") + a;
    t.records = {{garbage.size() + 29, garbage}};
    readAll(t);
    qvshim::shimClose(bad);

    const ResultStruct r = published();
    EXPECT_EQ(r.totals.requests, 2) << "the stream, and the connection not followed";
    EXPECT_EQ(r.totals.bytesReceived, static_cast<int>(in.size() + garbage.size() + 58));
    EXPECT_EQ(r.totals.bytesSent, static_cast<int>(serverSettings.size() + okA.size() + 58));
    EXPECT_EQ(r.site[0].requests, 1);
    EXPECT_EQ(r.site[0].bytesReceived, static_cast<int>(a.size()));
    EXPECT_EQ(r.site[0].bytesSent, static_cast<int>(okA.size()));
    EXPECT_EQ(r.totals.abortedConnections, 1) << "nothing was answered on the malformed one";
    const std::string log = qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log");
    EXPECT_NE(log.find("malformed frame or header block"), std::string::npos) << log;
}

// A threaded server: threads following TLS and HTTP/2 connections at once
// while the monitor publishes every few milliseconds; nothing lost, nothing
// counted twice (under ThreadSanitizer too).
TEST(ShimTlsThreads, ConnectionsOnManyThreadsWhileTheMonitorPublishes) {
    qvshim::monitorPeriodMsForTests = 2;
    ShimStart start;
    start.mpm = "worker";
    start.ssl = true;
    ASSERT_TRUE(startShim(start));
    pushConfig("www.alpha.test", {}, {"/docs/*"});
    qvshim::TlsCalls& calls = qvshim::tlsCalls();
    calls.read = fakeRead;
    calls.write = fakeWrite;
    calls.getFd = fakeGetFd;
    constexpr int THREADS = 4, CONNECTIONS = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < CONNECTIONS; ++k) {
                const int fd = FIRST_FAKE_FD + t * CONNECTIONS + k;
                if (acceptFake(fd) != fd) {
                    ADD_FAILURE() << "accept " << fd;
                    return;
                }
                FakeSsl s;
                s.fd = fd;
                char buffer[4096];
                if (k % 2 == 0) {
                    const std::string request = httpRequest("/docs/a.html");
                    s.records = {{request.size() + 29, request}};
                    while (!s.records.empty()) qvshim::shimSslRead(asSsl(s), buffer, sizeof buffer);
                    qvshim::shimSslWrite(asSsl(s), OK_RESPONSE.data(), static_cast<int>(OK_RESPONSE.size()));
                } else {
                    Encoder toServer, toClient;
                    const std::string in = std::string(qvshim::H2_PREFACE) +
                                           frame(HEADERS, END_HEADERS | END_STREAM, 1, toServer.block(request("/docs/b", "www.alpha.test:443")));
                    const std::string out = frame(HEADERS, END_HEADERS | END_STREAM, 1, toClient.block(response("200")));
                    s.records = {{in.size() + 29, in}};
                    while (!s.records.empty()) qvshim::shimSslRead(asSsl(s), buffer, sizeof buffer);
                    qvshim::shimSslWrite(asSsl(s), out.data(), static_cast<int>(out.size()));
                }
                qvshim::shimClose(fd);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    qvshim::stopMonitorForTests();
    EXPECT_EQ(qvshim::publishSlots(), 1);
    const ResultStruct r = storeSum();
    EXPECT_EQ(r.totals.connections, THREADS * CONNECTIONS);
    EXPECT_EQ(r.totals.requests, THREADS * CONNECTIONS);
    EXPECT_EQ(r.site[0].requests, THREADS * CONNECTIONS);
    EXPECT_EQ(r.category[0][0].requests, THREADS * CONNECTIONS);
    EXPECT_EQ(r.totals.abortedConnections, 0);
    EXPECT_EQ(r.totals.openConnections, 0);
    qvshim::tlsCalls() = qvshim::nextTlsCalls();
    stopShim();
    qvshim::monitorPeriodMsForTests = 0;
}

}  // namespace
