// The shim tests' HTTP server, served without the shim: every canned
// response, keep-alive, pipelining, split heads, aborts and many connections
// at once, in each process model. With the call-tally library preloaded it
// also shows that the server reaches libc through the dynamic linker with
// exactly the accept, read and write calls its options name.
#include "http_client.h"
#include "server_process.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qvtest::RawConnection;
using qvtest::RawResponse;
using qvtest::httpRequest;

struct ServerCase {
    const char* mode;
    const char* accept;
    const char* read;
    const char* write;
};

void PrintTo(const ServerCase& c, std::ostream* out) {
    *out << c.mode << " " << c.accept << " " << c.read << " " << c.write;
}

std::string caseName(const testing::TestParamInfo<ServerCase>& info) {
    return std::string(info.param.mode) + "_" + info.param.accept + "_" + info.param.read + "_" + info.param.write;
}

// The body the server sends for /size/N, /file/N and /parts/N.
std::string patternBody(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

class TestServer : public testing::TestWithParam<ServerCase> {
protected:
    void SetUp() override {
        tallyPath_ = qvtest::makeTempDir("tally") + "/calls";
        const ServerCase& c = GetParam();
        ASSERT_TRUE(server_.start({"--mode", c.mode, "--workers", "3", "--accept", c.accept, "--read", c.read,
                                   "--readv-first", "16", "--write", c.write},
                                  {"LD_PRELOAD=" QV_CALL_TALLY_PATH, "QV_CALL_TALLY=" + tallyPath_}));
    }

    RawResponse exchange(RawConnection& c, const std::string& request, bool withBody = true) {
        RawResponse response;
        EXPECT_TRUE(c.send(request));
        EXPECT_TRUE(c.readResponse(&response, 10000, withBody)) << request;
        return response;
    }

    // The names of the calls the server made on sockets.
    std::set<std::string> callsSeen() {
        std::istringstream lines(qvtest::readFile(tallyPath_));
        std::set<std::string> names;
        for (std::string line; std::getline(lines, line);) names.insert(line);
        return names;
    }

    qvtest::ServerProcess server_;
    std::string tallyPath_;
};

TEST_P(TestServer, ServesEveryCannedResponseOnOneKeepAliveConnection) {
    RawConnection c(server_.port());
    ASSERT_TRUE(c.connected());

    RawResponse r = exchange(c, httpRequest("/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok\n");
    EXPECT_EQ(r.header("Server"), "qv-test-server");

    r = exchange(c, httpRequest("/status/404"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.head.compare(0, 24, "HTTP/1.1 404 Not Found\r\n"), 0) << r.head;
    EXPECT_EQ(r.body, "status 404\n");

    r = exchange(c, httpRequest("/status/304"));
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.header("Content-Length"), "0");

    r = exchange(c, httpRequest("/qv-status/503"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Qv-Status"), "503");

    r = exchange(c, httpRequest("/size/200000"));
    EXPECT_EQ(r.body, patternBody(200000));

    r = exchange(c, httpRequest("/file/70000?x=1"));
    EXPECT_EQ(r.body, patternBody(70000));

    r = exchange(c, httpRequest("/parts/4"));
    EXPECT_EQ(r.body, patternBody(30));

    r = exchange(c, httpRequest("/form", "localhost", "Content-Length: 7\r\n", "POST") + "a=1&b=2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok\n");

    r = exchange(c, httpRequest("/size/10", "localhost", "", "HEAD"), false);
    EXPECT_EQ(r.header("Content-Length"), "10");

    // The head of the next request arrives in two reads.
    ASSERT_TRUE(c.send(httpRequest("/status/201"), {9}));
    ASSERT_TRUE(c.readResponse(&r));
    EXPECT_EQ(r.status, 201);

    // Three pipelined requests arrive in one read and are answered in order.
    ASSERT_TRUE(c.send(httpRequest("/status/301") + httpRequest("/size/5") + httpRequest("/status/500")));
    for (int expected : {301, 200, 500}) {
        ASSERT_TRUE(c.readResponse(&r));
        EXPECT_EQ(r.status, expected);
    }

    r = exchange(c, httpRequest("/pid"));
    const int servingPid = std::stoi(r.body);
    if (std::string(GetParam().mode) == "thread") {
        EXPECT_EQ(servingPid, server_.pid());
    } else {
        EXPECT_NE(servingPid, server_.pid()) << "a worker process serves";
    }

    r = exchange(c, httpRequest("/close"));
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_P(TestServer, AbortClosesWithoutWritingAndHttp10Closes) {
    RawConnection aborted(server_.port());
    ASSERT_TRUE(aborted.send(httpRequest("/abort")));
    EXPECT_TRUE(aborted.closedByPeer());

    RawConnection old(server_.port());
    ASSERT_TRUE(old.send("GET /status/200 HTTP/1.0\r\n\r\n"));
    RawResponse r;
    ASSERT_TRUE(old.readResponse(&r));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(old.closedByPeer());
}

// A client that is slow to send its first request is served: whatever the
// server does to notice a stop while it waits for connections must not reach
// the connections it accepts.
TEST_P(TestServer, AnswersAConnectionWhoseFirstRequestComesLate) {
    RawConnection c(server_.port());
    ASSERT_TRUE(c.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the client's own pause, not a wait for the server
    RawResponse r = exchange(c, httpRequest("/status/202"));
    EXPECT_EQ(r.status, 202);
}

// The server uses exactly the calls its options name, through the dynamic
// linker: what a preloaded library interposes is what it sees.
TEST_P(TestServer, MakesExactlyTheChosenCalls) {
    {
        RawConnection c(server_.port());
        exchange(c, httpRequest("/"));
        exchange(c, httpRequest("/file/100"));
        exchange(c, httpRequest("/parts/3"));
        exchange(c, httpRequest("/close"));
        EXPECT_TRUE(c.closedByPeer());
    }
    ASSERT_TRUE(server_.stop());
    const ServerCase& p = GetParam();
    const std::string bodyCall = std::string(p.write) == "sendfile64" ? "sendfile64" : "sendfile";
    const std::set<std::string> expected{"listen", p.accept, p.read, p.write, bodyCall, "close"};
    EXPECT_EQ(callsSeen(), expected);
}

// Connections stay open together: requests sent in the reverse order of the
// connections are all answered while every connection is still open, which a
// server that served one connection after another could not do. (Prefork
// serves as many at once as it has workers.)
class ConcurrentServer : public TestServer {};

TEST_P(ConcurrentServer, ServesManySimultaneousConnections) {
    std::vector<RawConnection> connections = qvtest::openConnections(server_.port(), 80);
    ASSERT_EQ(connections.size(), 80u);
    for (std::size_t i = connections.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        RawResponse r = exchange(connections[i], httpRequest("/status/" + std::to_string(200 + i)));
        EXPECT_EQ(r.status, static_cast<int>(200 + i));
    }
}

// Every accept, read and write call, each in at least one process model.
const ServerCase threadCases[] = {
    {"thread", "accept", "read", "write"},      {"thread", "accept4", "recv", "send"},
    {"thread", "accept", "readv", "writev"},    {"thread", "accept4", "read", "sendfile"},
    {"thread", "accept", "recv", "sendfile64"},
};
const ServerCase forkCases[] = {
    {"fork", "accept4", "readv", "write"}, {"fork", "accept", "read", "send"},
    {"fork", "accept", "recv", "writev"},  {"fork", "accept4", "read", "sendfile"},
};
const ServerCase preforkCases[] = {
    {"prefork", "accept", "read", "write"},
    {"prefork", "accept4", "recv", "writev"},
    {"prefork", "accept", "readv", "sendfile64"},
};

INSTANTIATE_TEST_SUITE_P(Thread, TestServer, testing::ValuesIn(threadCases), caseName);
INSTANTIATE_TEST_SUITE_P(Fork, TestServer, testing::ValuesIn(forkCases), caseName);
INSTANTIATE_TEST_SUITE_P(Prefork, TestServer, testing::ValuesIn(preforkCases), caseName);
INSTANTIATE_TEST_SUITE_P(Thread, ConcurrentServer, testing::ValuesIn(threadCases), caseName);
INSTANTIATE_TEST_SUITE_P(Fork, ConcurrentServer, testing::ValuesIn(forkCases), caseName);

// Without any preload, on several listeners, with a pid file.
TEST(TestServerPlain, ServesOnEveryListenerAndWritesItsPidFile) {
    const std::string pidFile = qvtest::makeTempDir("server") + "/httpd.pid";
    for (const char* mode : {"thread", "fork", "prefork"}) {
        SCOPED_TRACE(mode);
        qvtest::ServerProcess server;
        ASSERT_TRUE(server.start({"--mode", mode, "--port", "0", "--port", "0", "--pid-file", pidFile}));
        EXPECT_EQ(std::stoi(qvtest::readFile(pidFile)), server.pid());
        for (std::size_t i = 0; i < 2; ++i) {
            RawConnection c(server.port(i));
            ASSERT_TRUE(c.send(httpRequest("/status/204")));
            RawResponse r;
            ASSERT_TRUE(c.readResponse(&r));
            EXPECT_EQ(r.status, 204);
        }
        EXPECT_TRUE(server.stop()) << "the server and its workers stop on SIGTERM";
    }
}

}  // namespace
