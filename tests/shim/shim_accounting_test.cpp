// What the shim counts on a connection, call by call, in a WS_PREFORK
// process (one slot, published by writeResult): the scripted calls of the
// fixture give exactly the bytes each read returns and take what each write
// is given.
#include "calls.h"
#include "shim_fixture.h"
#include "shim_state.h"
#include "server_info.h"
#include "stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>
#include <vector>

using namespace qvshimtest;

namespace {

const std::string OK_RESPONSE = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string request(const std::string& uri, const std::string& host = "www.alpha.test") {
    return "GET " + uri + " HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + "Accept: */*\r\n\r\n";
}

std::string response(int status, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

class ShimAccounting : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startShim({}));
        pushConfig("www.alpha.test", {"alpha.test"}, {"/docs/*", "/index.html"});
    }
    void TearDown() override { stopShim(); }

    // Publishes slot 0 and returns the store's figures.
    ResultStruct published() {
        qvshim::writeResult();
        return storeSum();
    }
};

TEST_F(ShimAccounting, KeepAliveConnectionWithThreeExchanges) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    const std::vector<std::string> uris = {"/docs/a.html", "/index.html", "/other"};
    long received = 0, sent = 0;
    for (const std::string& uri : uris) {
        const std::string r = request(uri);
        fake(fd).reads.push_back(r);
        ASSERT_EQ(readFake(fd), static_cast<ssize_t>(r.size()));
        ASSERT_EQ(writeText(fd, OK_RESPONSE), static_cast<ssize_t>(OK_RESPONSE.size()));
        received += static_cast<long>(r.size());
        sent += static_cast<long>(OK_RESPONSE.size());
    }
    // Between requests a keep-alive server reads nothing: it counts nothing.
    EXPECT_EQ(readFake(fd), -1);
    EXPECT_EQ(qvshim::shimClose(fd), 0);

    const ResultStruct r = published();
    EXPECT_EQ(r.totals.connections, 1);
    EXPECT_EQ(r.totals.requests, 3);
    EXPECT_EQ(r.totals.bytesReceived, received);
    EXPECT_EQ(r.totals.bytesSent, sent);
    EXPECT_EQ(r.totals.abortedConnections, 0);
    EXPECT_EQ(r.site[0].connections, 1) << "one connection for the site, at its first request";
    EXPECT_EQ(r.site[0].requests, 3);
    EXPECT_EQ(r.site[0].bytesReceived, received);
    EXPECT_EQ(r.site[0].bytesSent, sent);
    EXPECT_EQ(r.category[0][0].requests, 1);
    EXPECT_EQ(r.category[0][1].requests, 1);
    EXPECT_EQ(r.category[0][0].bytesSent, static_cast<int>(OK_RESPONSE.size()));
    EXPECT_EQ(r.category[0][0].inFlight, 0);
}

// One connection each: the reads it gets (each piece one read), the
// responses written, and the figures of the totals and of site 0.
struct ConnectionCase {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> writes;
    int requests, siteRequests;
    int s3, s4, s5, errors;
    int aborted, siteAborted;
    int categoryRequests, categoryAborted;  // category 0 ("/docs/*")
};

TEST_F(ShimAccounting, EachConnectionCountsItsRequestsClassesAndAborts) {
    const std::string twoPipelined = request("/docs/1") + request("/docs/2");
    const std::string split = request("/docs/s");
    const std::string closing = "GET /docs/c HTTP/1.1\r\nHost: www.alpha.test\r\nConnection: close\r\n\r\n";
    const ConnectionCase cases[] = {
        {"pipelined requests in one read are two", {twoPipelined}, {OK_RESPONSE + OK_RESPONSE}, 2, 2, 0, 0, 0, 0, 0, 0, 2, 0},
        {"a head split before its Host line is classified once whole", {split.substr(0, 20), split.substr(20)}, {OK_RESPONSE}, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0},
        // A request never answered is no served request: an aborted connection.
        {"closed after the request, before any write", {request("/docs/x")}, {}, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1},
        // Charged to nothing the connection did not count.
        {"closed before any request", {}, {}, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {"a request read after the one the server closes with", {closing + request("/docs/late")}, {OK_RESPONSE}, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
        {"304 304", {request("/a"), request("/b")}, {response(304), response(304)}, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0},
        {"404", {request("/docs/no")}, {response(404)}, 1, 1, 0, 1, 0, 1, 0, 0, 1, 0},
        {"500", {request("/a")}, {response(500)}, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0},
        {"Qv-Status 503 on a 200", {request("/a")}, {response(200, "Qv-Status: 503\r\n")}, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0},
        {"qv-status in lower case", {request("/a")}, {response(200, "qv-status: 404\r\n")}, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0},
        {"Qv-Status that is no number", {request("/a")}, {response(404, "Qv-Status: soon\r\n")}, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0},
        {"status line in lower case", {request("/a")}, {"http/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {"not HTTP: status 0", {request("/a")}, {"garbage"}, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {"Host with :80 on a plain connection", {request("/a", "WWW.Alpha.test:80")}, {response(200)}, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {"an alias", {request("/a", "alpha.test")}, {response(200)}, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {"Host with :443 on a plain connection", {request("/a", "www.alpha.test:443")}, {response(200)}, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"Host with another port", {request("/a", "www.alpha.test:8080")}, {response(200)}, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"no Host", {request("/docs/a", "")}, {response(200)}, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"not a request: the one answer counts", {"\x16\x03\x01 binary"}, {response(400)}, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0},
    };
    int fd = FIRST_FAKE_FD;
    for (const ConnectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ResultStruct before = published();
        ++fd;
        ASSERT_EQ(acceptFake(fd), fd);
        long received = 0, sent = 0;
        // As many reads as writes: each response follows its request; else
        // (a head in pieces) all reads come first.
        const bool interleaved = c.reads.size() == c.writes.size();
        auto write = [&](const std::string& w) {
            ASSERT_EQ(writeText(fd, w), static_cast<ssize_t>(w.size()));
            sent += static_cast<long>(w.size());
        };
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            fake(fd).reads.push_back(c.reads[i]);
            ASSERT_EQ(readFake(fd), static_cast<ssize_t>(c.reads[i].size()));
            received += static_cast<long>(c.reads[i].size());
            if (interleaved) write(c.writes[i]);
        }
        if (!interleaved)
            for (const std::string& w : c.writes) write(w);
        ASSERT_EQ(qvshim::shimClose(fd), 0);
        const ResultStruct after = published();
        auto delta = [&](int32_t CounterBlock::*field, int site) {
            return site < 0 ? after.totals.*field - before.totals.*field : after.site[site].*field - before.site[site].*field;
        };
        EXPECT_EQ(delta(&CounterBlock::connections, -1), 1);
        EXPECT_EQ(delta(&CounterBlock::requests, -1), c.requests);
        EXPECT_EQ(delta(&CounterBlock::requests, 0), c.siteRequests);
        EXPECT_EQ(delta(&CounterBlock::bytesReceived, -1), received);
        EXPECT_EQ(delta(&CounterBlock::bytesSent, -1), sent);
        EXPECT_EQ(delta(&CounterBlock::status3xx, -1), c.s3);
        EXPECT_EQ(delta(&CounterBlock::status4xx, -1), c.s4);
        EXPECT_EQ(delta(&CounterBlock::status5xx, -1), c.s5);
        EXPECT_EQ(delta(&CounterBlock::errors, -1), c.errors);
        EXPECT_EQ(delta(&CounterBlock::abortedConnections, -1), c.aborted);
        EXPECT_EQ(delta(&CounterBlock::abortedConnections, 0), c.siteAborted);
        if (c.siteRequests > 0) {
            EXPECT_EQ(delta(&CounterBlock::status5xx, 0), c.s5);
        }
        EXPECT_EQ(after.category[0][0].requests - before.category[0][0].requests, c.categoryRequests);
        EXPECT_EQ(after.category[0][0].abortedRequests - before.category[0][0].abortedRequests, c.categoryAborted);
    }
}

// Real servers reuse the same descriptor number for nearly every
// connection: one that closes without writing is aborted even when the
// connection before it on that number wrote.
TEST_F(ShimAccounting, AnAbortOnAReusedDescriptorIsCounted) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    fake(fd).reads.push_back(request("/docs/a"));
    readFake(fd);
    writeText(fd, OK_RESPONSE);
    qvshim::shimClose(fd);
    ASSERT_EQ(acceptFake(fd), fd);
    qvshim::shimClose(fd);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.connections, 2);
    EXPECT_EQ(r.totals.abortedConnections, 1);
    // A second close of the same number counts nothing more.
    qvshim::shimClose(fd);
    EXPECT_EQ(published().totals.abortedConnections, 1);
}

// Request heads as clients and proxies send them, each classified once it
// is complete however the reads cut it: header names in any case, any token
// method, a Host with a trailing dot, the absolute form, the Host line in a
// later read, in a one-byte read, behind many other fields.
TEST_F(ShimAccounting, HeadsOfEveryCommonFormAreClassified) {
    const std::string filler = "X-Filler: " + std::string(3000, 'f') + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::vector<std::size_t> cuts;  // where the reads cut the head
        bool site;
        bool category;                  // "/docs/*"
    } cases[] = {
        {"Host", "GET /docs/a HTTP/1.1\r\nHost: www.alpha.test\r\n\r\n", {}, true, true},
        {"host: in lower case", "GET /docs/a HTTP/1.1\r\nhost: www.alpha.test\r\n\r\n", {}, true, true},
        {"HOST: in capitals", "GET /docs/a HTTP/1.1\r\nHOST: www.alpha.test\r\n\r\n", {}, true, true},
        {"a trailing dot", "GET /docs/a HTTP/1.1\r\nHost: www.alpha.test.\r\n\r\n", {}, true, true},
        {"a trailing dot and a port", "GET /docs/a HTTP/1.1\r\nHost: www.alpha.test.:80\r\n\r\n", {}, true, true},
        {"PATCH", "PATCH /docs/a HTTP/1.1\r\nHost: www.alpha.test\r\nContent-Length: 2\r\n\r\nab", {}, true, true},
        {"an unknown token method", "PURGE /docs/a HTTP/1.1\r\nHost: www.alpha.test\r\n\r\n", {}, true, true},
        {"the absolute form", "GET http://www.alpha.test/docs/a HTTP/1.1\r\nHost: other.test\r\n\r\n", {}, true, true},
        {"the Host line in a later read", "GET /docs/a HTTP/1.1\r\nHost: www.alpha.test\r\n\r\n", {20}, true, true},
        {"one byte a read", "GET /docs/a HTTP/1.1\r\nHost: www.alpha.test\r\n\r\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 30, 40}, true, true},
        {"the head's end cut", "GET /docs/a HTTP/1.1\r\nHost: www.alpha.test\r\n\r\n", {43, 44, 45}, true, true},
        {"Host behind many fields", "GET /docs/a HTTP/1.1\r\n" + filler + filler + "Host: www.alpha.test\r\n\r\n", {2000, 5000}, true, true},
        {"bare LF line ends", "GET /docs/a HTTP/1.1\nHost: www.alpha.test\n\n", {}, true, true},
        {"another site", "GET /docs/a HTTP/1.1\r\nHost: www.other.test\r\n\r\n", {}, false, false},
    };
    int fd = FIRST_FAKE_FD;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResultStruct before = published();
        ASSERT_EQ(acceptFake(++fd), fd);
        std::size_t at = 0;
        for (std::size_t cut : c.cuts) {
            fake(fd).reads.push_back(c.head.substr(at, cut - at));
            ASSERT_EQ(readFake(fd), static_cast<ssize_t>(cut - at));
            at = cut;
        }
        fake(fd).reads.push_back(c.head.substr(at));
        ASSERT_EQ(readFake(fd), static_cast<ssize_t>(c.head.size() - at));
        writeText(fd, OK_RESPONSE);
        qvshim::shimClose(fd);
        const ResultStruct after = published();
        EXPECT_EQ(after.totals.requests - before.totals.requests, 1);
        EXPECT_EQ(after.totals.bytesReceived - before.totals.bytesReceived, static_cast<int>(c.head.size()));
        EXPECT_EQ(after.site[0].requests - before.site[0].requests, c.site ? 1 : 0);
        EXPECT_EQ(after.site[0].bytesReceived - before.site[0].bytesReceived, c.site ? static_cast<int>(c.head.size()) : 0);
        EXPECT_EQ(after.category[0][0].requests - before.category[0][0].requests, c.category ? 1 : 0);
    }
}

// Every request on the stream is a transaction: a hundred pipelined
// requests in one read, answered in one write, are a hundred, each with its
// status.
TEST_F(ShimAccounting, PipelinedRequestsAreEachCounted) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    std::string requests, responses;
    for (int i = 0; i < 100; ++i) {
        requests += request("/docs/" + std::to_string(i));
        responses += "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n";
    }
    fake(fd).reads.push_back(requests);
    ASSERT_EQ(readFake(fd), static_cast<ssize_t>(requests.size()));
    ASSERT_EQ(writeText(fd, responses), static_cast<ssize_t>(responses.size()));
    qvshim::shimClose(fd);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.requests, 100);
    EXPECT_EQ(r.totals.status4xx, 100);
    EXPECT_EQ(r.totals.errors, 100);
    EXPECT_EQ(r.site[0].requests, 100);
    EXPECT_EQ(r.category[0][0].requests, 100);
    EXPECT_EQ(r.category[0][0].errors, 100);
    EXPECT_EQ(r.category[0][0].bytesSent, static_cast<int>(responses.size()));
    EXPECT_EQ(r.totals.abortedConnections, 0);
}

// "Expect: 100-continue": the interim answer is not the response, and its
// bytes are not the request's.
TEST_F(ShimAccounting, AnInterimAnswerIsNotTheResponse) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    const std::string head = "POST /docs/form HTTP/1.1\r\nHost: www.alpha.test\r\nContent-Length: 5\r\n"
                             "Expect: 100-continue\r\n\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string final = response(404);
    fake(fd).reads.push_back(head);
    readFake(fd);
    writeText(fd, interim);
    fake(fd).reads.push_back("hello");
    readFake(fd);
    writeText(fd, final);
    qvshim::shimClose(fd);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.requests, 1);
    EXPECT_EQ(r.totals.status4xx, 1);
    EXPECT_EQ(r.totals.bytesSent, static_cast<int>(interim.size() + final.size()));
    EXPECT_EQ(r.site[0].requests, 1);
    EXPECT_EQ(r.site[0].errors, 1);
    EXPECT_EQ(r.site[0].bytesReceived, static_cast<int>(head.size() + 5));
    EXPECT_EQ(r.category[0][0].requests, 1);
    EXPECT_EQ(r.category[0][0].bytesSent, static_cast<int>(final.size()));
    EXPECT_EQ(r.totals.abortedConnections, 0);
}

// A closed listening socket's number, taken by a socket the configuration
// does not name, is no monitored listener.
TEST_F(ShimAccounting, AClosedListenersNumberIsNoListener) {
    const int number = listener();
    ASSERT_EQ(qvshim::shimClose(number), 0);
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    if (other != number) {
        ASSERT_EQ(dup2(other, number), number);
        close(other);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(number, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(qvshim::shimListen(number, 8), 0);
    nextAccept(FIRST_FAKE_FD);
    ASSERT_EQ(qvshim::shimAccept(number, nullptr, nullptr), FIRST_FAKE_FD);
    EXPECT_EQ(typeOfSocket[FIRST_FAKE_FD], qvshim::SOCK_UNMONITORED);
    EXPECT_FALSE(qvshim::measured(FIRST_FAKE_FD));
    EXPECT_EQ(published().totals.connections, 0);
}

// A keep-alive connection whose later request gets no answer before the
// client goes is aborted, charged to that request's site and categories.
TEST_F(ShimAccounting, ALaterRequestLeftUnansweredIsAnAbort) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    fake(fd).reads.push_back(request("/docs/answered"));
    readFake(fd);
    writeText(fd, OK_RESPONSE);
    fake(fd).reads.push_back(request("/docs/unanswered"));
    readFake(fd);
    qvshim::shimClose(fd);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.requests, 1) << "the unanswered request is no served request";
    EXPECT_EQ(r.totals.abortedConnections, 1);
    EXPECT_EQ(r.site[0].abortedConnections, 1);
    EXPECT_EQ(r.category[0][0].requests, 1);
    EXPECT_EQ(r.category[0][0].abortedRequests, 1);
    EXPECT_EQ(r.category[0][0].inFlight, 0);
}

TEST_F(ShimAccounting, PeekingReadsCountNothing) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    const std::string r = request("/docs/a");
    fake(fd).reads.push_back(r);
    char buffer[4096];
    ASSERT_EQ(qvshim::shimRecv(fd, buffer, 1, MSG_PEEK), 1);
    ASSERT_EQ(qvshim::shimRecv(fd, buffer, sizeof buffer, MSG_PEEK), static_cast<ssize_t>(r.size()));
    ASSERT_EQ(qvshim::shimRecv(fd, buffer, sizeof buffer, 0), static_cast<ssize_t>(r.size()));
    writeText(fd, OK_RESPONSE);
    const ResultStruct p = published();
    EXPECT_EQ(fake(fd).peeks, 2);
    EXPECT_EQ(p.totals.requests, 1);
    EXPECT_EQ(p.totals.bytesReceived, static_cast<int>(r.size()));
    EXPECT_EQ(p.site[0].requests, 1) << "the head is parsed from the real read";
}

// Every call a server reads and writes a connection with is seen, and a
// head is read across every buffer of a call: the Host line in a readv's or
// recvmsg's second buffer, the Qv-Status line in a writev's or sendmsg's.
TEST_F(ShimAccounting, EveryReadAndWriteCallIsFollowedAcrossItsBuffers) {
    enum Read { READ, RECV, RECVFROM, RECVMSG, READV };
    enum Write { WRITE, SEND, SENDTO, SENDMSG, WRITEV };
    const std::string req = request("/docs/a");
    const std::string head = "HTTP/1.1 404 Not Found\r\n";
    const std::string rest = "Qv-Status: 503\r\nContent-Length: 4\r\n\r\nbody";
    const std::size_t firstBuffer = 16;  // within the request line
    struct Case {
        const char* name;
        Read read;
        Write write;
    } cases[] = {
        {"read, write", READ, WRITE},        {"recv, send", RECV, SEND},         {"recvfrom, sendto", RECVFROM, SENDTO},
        {"recvmsg, sendmsg", RECVMSG, SENDMSG}, {"readv, writev", READV, WRITEV},
    };
    int fd = FIRST_FAKE_FD;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResultStruct before = published();
        ASSERT_EQ(acceptFake(++fd), fd);
        fake(fd).reads.push_back(req);
        std::vector<char> a(firstBuffer), b(8192);
        iovec in[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
        msghdr inMessage{};
        inMessage.msg_iov = in;
        inMessage.msg_iovlen = 2;
        ssize_t n = -1;
        switch (c.read) {
        case READ: n = readFake(fd); break;
        case RECV: n = qvshim::shimRecv(fd, b.data(), b.size(), 0); break;
        case RECVFROM: n = qvshim::shimRecvfrom(fd, b.data(), b.size(), 0, nullptr, nullptr); break;
        case RECVMSG: n = qvshim::shimRecvmsg(fd, &inMessage, 0); break;
        case READV: n = qvshim::shimReadv(fd, in, 2); break;
        }
        ASSERT_EQ(n, static_cast<ssize_t>(req.size()));
        const std::string whole = head + rest;
        iovec out[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(rest.data()), rest.size()}};
        msghdr outMessage{};
        outMessage.msg_iov = out;
        outMessage.msg_iovlen = 2;
        switch (c.write) {
        case WRITE: n = writeText(fd, whole); break;
        case SEND: n = qvshim::shimSend(fd, whole.data(), whole.size(), 0); break;
        case SENDTO: n = qvshim::shimSendto(fd, whole.data(), whole.size(), 0, nullptr, 0); break;
        case SENDMSG: n = qvshim::shimSendmsg(fd, &outMessage, 0); break;
        case WRITEV: n = qvshim::shimWritev(fd, out, 2); break;
        }
        ASSERT_EQ(n, static_cast<ssize_t>(whole.size()));
        qvshim::shimClose(fd);
        const ResultStruct after = published();
        EXPECT_EQ(after.totals.requests - before.totals.requests, 1);
        EXPECT_EQ(after.totals.bytesReceived - before.totals.bytesReceived, static_cast<int>(req.size()));
        EXPECT_EQ(after.totals.bytesSent - before.totals.bytesSent, static_cast<int>(whole.size()));
        EXPECT_EQ(after.site[0].requests - before.site[0].requests, 1);
        EXPECT_EQ(after.category[0][0].requests - before.category[0][0].requests, 1);
        EXPECT_EQ(after.totals.status5xx - before.totals.status5xx, 1) << "the override in the second buffer";
        EXPECT_EQ(after.totals.abortedConnections - before.totals.abortedConnections, 0);
    }
}

// The sendfile calls are counted and never read: a body sent with them
// after its head counts for its request; a response whose head is not seen
// counts with status 0, and the connection is followed no further.
TEST_F(ShimAccounting, SendfileBytesAreCountedAndNeverRead) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    fake(fd).reads.push_back(request("/docs/a"));
    readFake(fd);
    const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 5000\r\n\r\n";
    ASSERT_EQ(writeText(fd, head), static_cast<ssize_t>(head.size()));
    off_t offset = 0;
    ASSERT_EQ(qvshim::shimSendfile(fd, 0, &offset, 5000), 5000);

    fake(fd).reads.push_back(request("/docs/b"));
    readFake(fd);
    ASSERT_EQ(qvshim::shimSendfile(fd, 0, &offset, 700), 700);
    qvshim::shimClose(fd);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.status4xx, 1);
    EXPECT_EQ(r.totals.bytesSent, static_cast<int>(head.size()) + 5700);
    EXPECT_EQ(r.category[0][0].bytesSent, static_cast<int>(head.size()) + 5700);
    EXPECT_EQ(r.totals.requests, 2);
    EXPECT_EQ(r.category[0][0].requests, 2);
    EXPECT_EQ(r.totals.abortedConnections, 0);
}

// Results and errno are always the real call's; a failed write made when no
// response has begun writes nothing, so the next one starts the response.
TEST_F(ShimAccounting, ResultsAndErrnoAreTheRealCallsAndAFailedWriteStartsNothing) {
    const int fd = FIRST_FAKE_FD;
    errno = 4321;
    ASSERT_EQ(acceptFake(fd), fd);
    EXPECT_EQ(errno, 4321);
    fake(fd).reads.push_back(request("/docs/a"));
    ASSERT_GT(readFake(fd), 0);
    EXPECT_EQ(errno, 4321);
    fake(fd).writeResult = -1;
    fake(fd).writeErrno = EPIPE;
    EXPECT_EQ(writeText(fd, OK_RESPONSE), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(readFake(fd), -1);
    EXPECT_EQ(errno, EAGAIN);
    fake(fd).writeResult = -2;
    EXPECT_EQ(writeText(fd, response(500)), static_cast<ssize_t>(response(500).size()));
    qvshim::shimClose(fd);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.status5xx, 1) << "the write after the failed one started the response";
    EXPECT_EQ(r.totals.abortedConnections, 0);
    EXPECT_EQ(r.totals.bytesSent, static_cast<int>(response(500).size()));
}

// Descriptors the shim does not monitor are passed through: one that no
// monitored accept gave, a negative one, one beyond the tables.
TEST_F(ShimAccounting, UnmonitoredDescriptorsArePassedThrough) {
    const int fd = FIRST_FAKE_FD + 7;
    fake(fd).reads.push_back(request("/docs/a"));
    ASSERT_GT(readFake(fd), 0);
    ASSERT_GT(writeText(fd, OK_RESPONSE), 0);
    EXPECT_EQ(qvshim::shimClose(fd), 0);
    errno = 0;
    EXPECT_EQ(qvshim::shimRead(-1, nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(qvshim::shimWrite(qvshim::shim.maxSockets + 5, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    const ResultStruct r = published();
    EXPECT_EQ(r.totals.connections, 0);
    EXPECT_EQ(r.totals.bytesReceived, 0);
    EXPECT_EQ(r.totals.bytesSent, 0);
}

// Reads and writes in the middle of a body are passed over and counted
// with the connection's next call that is not, or at its close: each case's
// bytes all belong to requests of site 0, and category 0 ("/docs/*") has
// exactly the bytes of the responses that answer its requests.
struct BodyCase {
    const char* name;
    std::vector<std::pair<char, std::string>> calls;  // 'r' a read of these bytes, 'w' a write
    int categorySent;                                   // bytes of the /docs/ responses
};

TEST_F(ShimAccounting, BodyBytesPassedOverAreCountedForTheirRequest) {
    const std::string post = "POST /docs/form HTTP/1.1\r\nHost: www.alpha.test\r\nContent-Length: 12\r\n\r\n";
    const std::string head10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const std::string untilClose = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string other = request("/other");
    const int h10 = static_cast<int>(head10.size());
    const std::vector<BodyCase> cases = {
        {"a request body and a response body in pieces",
         {{'r', post + "abcd"}, {'r', "efgh"}, {'r', "ijkl"}, {'w', head10}, {'w', "0123"}, {'w', "456"}, {'w', "789"}},
         h10 + 10},
        {"a response cut short by the close",
         {{'r', request("/docs/a")}, {'w', head10}, {'w', "0123"}, {'w', "45"}},
         h10 + 6},
        {"a response that lasts until the close",
         {{'r', request("/docs/a")}, {'w', untilClose}, {'w', "body "}, {'w', "until close"}},
         static_cast<int>(untilClose.size()) + 16},
        {"the next request read while the response's body goes on",
         {{'r', request("/docs/a")}, {'w', head10}, {'w', "0123"}, {'r', other}, {'w', "456789"}, {'w', OK_RESPONSE}},
         h10 + 10},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ResultStruct before = published();
        const int fd = FIRST_FAKE_FD;
        ASSERT_EQ(acceptFake(fd), fd);
        long received = 0, sent = 0;
        for (const auto& [kind, bytes] : c.calls) {
            if (kind == 'r') {
                fake(fd).reads.push_back(bytes);
                ASSERT_EQ(readFake(fd), static_cast<ssize_t>(bytes.size()));
                received += static_cast<long>(bytes.size());
            } else {
                ASSERT_EQ(writeText(fd, bytes), static_cast<ssize_t>(bytes.size()));
                sent += static_cast<long>(bytes.size());
            }
        }
        EXPECT_EQ(qvshim::shimClose(fd), 0);
        const ResultStruct r = published();
        EXPECT_EQ(r.totals.bytesReceived - before.totals.bytesReceived, received);
        EXPECT_EQ(r.totals.bytesSent - before.totals.bytesSent, sent);
        EXPECT_EQ(r.site[0].bytesReceived - before.site[0].bytesReceived, received);
        EXPECT_EQ(r.site[0].bytesSent - before.site[0].bytesSent, sent);
        EXPECT_EQ(r.category[0][0].bytesSent - before.category[0][0].bytesSent, c.categorySent);
    }
}

// A WS_PREFORK process publishes every requestInterval write calls; a
// configuration pushed into the store counts from the next request.
class PreforkPublication : public testing::Test {
protected:
    void TearDown() override { stopShim(); }

    ResultStruct published() {
        qvshim::writeResult();
        return storeSum();
    }
};

TEST_F(PreforkPublication, EveryRequestIntervalWriteCallsAndAPushFromTheNextRequest) {
    ShimStart start;
    start.requestInterval = 5;
    ASSERT_TRUE(startShim(start));
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    auto exchange = [&](const std::string& uri) {
        fake(fd).reads.push_back(request(uri));
        readFake(fd);
        // A response in three write calls.
        writeText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        writeText(fd, "01234");
        writeText(fd, "56789");
    };
    exchange("/docs/a");
    EXPECT_EQ(currentRequestCount, 3);
    EXPECT_EQ(storeSum().totals.requests, 0);
    // Pushed into the store only: the process's copy is not refreshed.
    pushConfig("www.alpha.test", {}, {"/docs/*"}, 60, false);
    exchange("/docs/b");
    EXPECT_EQ(currentRequestCount, 1) << "published at the fifth write call";
    ResultStruct r = storeSum();
    EXPECT_EQ(r.totals.requests, 2);
    EXPECT_EQ(r.site[0].requests, 1) << "the request after the push counts for its site";
    EXPECT_EQ(r.category[0][0].requests, 1);
    exchange("/docs/c");
    exchange("/docs/d");
    r = storeSum();
    EXPECT_EQ(r.totals.requests, 4);
    EXPECT_EQ(r.site[0].requests, 3);
    EXPECT_EQ(r.category[0][0].requests, 3);
}

// A WS_PREFORK process does not publish the open-connection gauges: a
// connection still open at a publication shows in no openConnections.
TEST_F(PreforkPublication, OpenConnectionsAreNotPublished) {
    ASSERT_TRUE(startShim({}));
    pushConfig("www.alpha.test", {}, {"/docs/*"});
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    fake(fd).reads.push_back(request("/docs/a"));
    readFake(fd);
    writeText(fd, OK_RESPONSE);
    const ResultStruct r = published();
    ASSERT_EQ(r.totals.connections, 1);
    ASSERT_EQ(r.site[0].connections, 1);
    EXPECT_EQ(r.totals.openConnections, 0);
    EXPECT_EQ(r.site[0].openConnections, 0);
    qvshim::shimClose(fd);
}

// A response whose body goes on across a publication: the write calls
// after it are published at the next one, not held back until the
// connection's next request marks the slot again.
TEST_F(PreforkPublication, BodyBytesWrittenAfterAPublicationArePublishedAtTheNext) {
    ShimStart start;
    start.requestInterval = 2;
    ASSERT_TRUE(startShim(start));
    pushConfig("www.alpha.test", {}, {"/docs/*"});
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    fake(fd).reads.push_back(request("/docs/a"));
    readFake(fd);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n";
    writeText(fd, head);
    writeText(fd, "0123456789");  // the second write call: published
    EXPECT_EQ(storeSum().totals.bytesSent, static_cast<int>(head.size()) + 10);
    writeText(fd, "abcdefghij");
    writeText(fd, "ABCDEFGHIJ");  // published again, with nothing else new
    const ResultStruct r = storeSum();
    EXPECT_EQ(r.totals.bytesSent, static_cast<int>(head.size()) + 30);
    EXPECT_EQ(r.site[0].bytesSent, static_cast<int>(head.size()) + 30);
    EXPECT_EQ(r.category[0][0].bytesSent, static_cast<int>(head.size()) + 30);
}

// SSL connections: the shim counts encrypted bytes and charges them to the
// request a bridge hands over. Bytes read after a connection's last request
// (its closing alert) belong to no request, and never to the next
// connection that has the slot.
TEST_F(PreforkPublication, EncryptedBytesAfterTheLastRequestAreNotChargedToTheNextConnection) {
    ShimStart start;
    start.ssl = true;
    ASSERT_TRUE(startShim(start));
    pushConfig("www.alpha.test", {}, {"/docs/*"});
    const std::string host = "www.alpha.test";
    const std::string uri = "/docs/a";
    auto sslRequest = [&](int fd, std::size_t encrypted) {
        fake(fd).reads.push_back(std::string(encrypted, '\x17'));
        ASSERT_EQ(readFake(fd), static_cast<ssize_t>(encrypted));
        const int slot = qvshim::shimGetIndex(WS_PREFORK, fd);
        ASSERT_GE(slot, 0);
        qvshim::updateRequestResults(slot, host.data(), static_cast<int>(host.size()), uri.data(),
                                     static_cast<int>(uri.size()), fd);
        seenWriteOnce[fd] = 1;
        qvshim::updateResponseResults(slot, 200, 0);
    };
    const int first = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(first), first);
    ASSERT_EQ(typeOfSocket[first], qvshim::SOCK_SSL);
    sslRequest(first, 300);
    fake(first).reads.push_back(std::string(31, '\x15'));  // the closing alert
    ASSERT_EQ(readFake(first), 31);
    qvshim::shimClose(first);

    const int second = FIRST_FAKE_FD + 1;
    ASSERT_EQ(acceptFake(second), second);
    sslRequest(second, 200);
    qvshim::shimClose(second);

    const ResultStruct r = published();
    EXPECT_EQ(r.totals.bytesReceived, 531) << "every encrypted byte in the totals";
    EXPECT_EQ(r.site[0].bytesReceived, 500) << "the alert belongs to no request";
    EXPECT_EQ(r.site[0].requests, 2);
}

}  // namespace
