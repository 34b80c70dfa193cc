// The shim in a threaded server process: the gauges as levels, whatever the
// reader's pace; the monitor thread's publication and the hand-over of
// counts between the threads that count and the monitor that publishes while
// they do, which must lose nothing; two threads on one connection; (these run
// under ThreadSanitizer too); and a fork while other threads hold the locks.
#include "calls.h"
#include "counts.h"
#include "engine.h"
#include "adapter_log.h"
#include "engine_state.h"
#include "shim_fixture.h"
#include "server_info.h"
#include "shim_state.h"
#include "start.h"
#include "stream.h"
#include "shim_config.h"
#include "http_stream.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qvshimtest;

namespace {

const std::string RESPONSE_HEAD = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
const std::string RESPONSE_BODY = "hello";

std::string request(const std::string& uri) {
    return "GET " + uri + " HTTP/1.1\r\nHost: www.alpha.test\r\nUser-Agent: t\r\n\r\n";
}

class ShimThreads : public testing::Test {
protected:
    void SetUp() override {
        qvshim::monitorPeriodMsForTests = 2;
        ShimStart start;
        start.mpm = "worker";
        ASSERT_TRUE(startShim(start));
        ASSERT_EQ(webServerType, WS_THREADED_APACHE);
        pushConfig("www.alpha.test", {}, {"/docs/*", "/api/*"});
    }
    void TearDown() override {
        stopShim();
        qvshim::monitorPeriodMsForTests = 0;
    }

    // Stops the monitor after its last round: everything counted is published.
    ResultStruct finalFigures() {
        qvshim::stopMonitorForTests();
        EXPECT_EQ(qvshim::publishSlots(), 1);
        return storeSum();
    }
};

// A reader consumes the figures whenever it likes (here: every few rounds,
// or never).
void consume() {
    for (int i = 0; i < qv::engineState.numStructures; ++i) {
        ResultStruct& target = qv::engineState.shmPtr[i];
        target.totalsUpdated = target.sitesUpdated = target.categoriesUpdated = 0;
    }
}

// Open connections and requests in flight are levels: every round publishes
// every open connection and every request in flight, idle or not, and a
// reader slower than the rounds reads the level, not a sum of rounds.
TEST_F(ShimThreads, GaugesAreLevelsWhateverTheReadersPace) {
    std::vector<int> fds;
    for (int i = 0; i < 80; ++i) {
        const int fd = FIRST_FAKE_FD + i;
        ASSERT_EQ(acceptFake(fd), fd);
        // The first accept started the monitor: the rounds are the test's.
        qvshim::stopMonitorForTests();
        fds.push_back(fd);
        fake(fd).reads.push_back(request("/docs/x"));
        ASSERT_GT(readFake(fd), 0);
        ASSERT_GT(writeText(fd, RESPONSE_HEAD + RESPONSE_BODY), 0);
    }
    ASSERT_EQ(qvshim::publishSlots(), 1);
    ResultStruct r = storeSum();
    EXPECT_EQ(r.totals.connections, 80);
    EXPECT_EQ(r.category[0][0].requests, 80);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (round % 2 == 1) consume();
        ASSERT_EQ(qvshim::publishSlots(), 1);
        r = storeSum();
        EXPECT_EQ(r.totals.openConnections, 80) << "idle connections are open";
        EXPECT_EQ(r.site[0].openConnections, 80);
    }
    // Requests in flight on every connection, rounds with and without readers.
    for (int fd : fds) {
        fake(fd).reads.push_back(request("/api/y"));
        ASSERT_GT(readFake(fd), 0);
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (round == 2) consume();
        ASSERT_EQ(qvshim::publishSlots(), 1);
        EXPECT_EQ(storeSum().category[0][1].inFlight, 80);
        EXPECT_EQ(storeSum().totals.openConnections, 80);
    }
    consume();
    for (int fd : fds) ASSERT_GT(writeText(fd, RESPONSE_HEAD + RESPONSE_BODY), 0);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    r = storeSum();
    EXPECT_EQ(r.totals.requests, 80) << "the answered requests, once";
    EXPECT_EQ(r.category[0][1].inFlight, 0) << "answered";
    EXPECT_EQ(r.totals.openConnections, 80);
    for (int fd : fds) qvshim::shimClose(fd);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    r = storeSum();
    EXPECT_EQ(r.totals.abortedConnections, 0);
    EXPECT_EQ(r.totals.openConnections, 0) << "every connection closed";
    EXPECT_EQ(r.site[0].openConnections, 0);
    // With nothing open and nothing new, a round publishes nothing.
    consume();
    ASSERT_EQ(qvshim::publishSlots(), 1);
    EXPECT_EQ(qv::engineState.shmPtr[qv::engineState.bucketNumber].totalsUpdated, 0);
}

// A connection's close and abort are charged to what that connection
// counted: the site it was counted open for (its first request's), and the
// site of the request it left unanswered.
TEST_F(ShimThreads, ACloseIsChargedToWhatTheConnectionCounted) {
    addSite(1, "www.beta.test", {"/b/*"});
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    qvshim::stopMonitorForTests();  // started by the accept: the rounds are the test's
    fake(fd).reads.push_back(request("/docs/a"));
    readFake(fd);
    writeText(fd, RESPONSE_HEAD + RESPONSE_BODY);
    fake(fd).reads.push_back("GET /b/x HTTP/1.1\r\nHost: www.beta.test\r\n\r\n");
    readFake(fd);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    ResultStruct r = storeSum();
    EXPECT_EQ(r.site[0].openConnections, 1);
    EXPECT_EQ(r.site[1].openConnections, 0) << "the connection counts for the site of its first request";
    EXPECT_EQ(r.category[1][0].inFlight, 1);
    qvshim::shimClose(fd);
    // The next connection on the number says nothing and goes.
    ASSERT_EQ(acceptFake(fd), fd);
    qvshim::shimClose(fd);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    r = storeSum();
    EXPECT_EQ(r.site[0].openConnections, 0) << "the close lowers the site the connection was open for";
    EXPECT_EQ(r.site[1].openConnections, 0);
    EXPECT_EQ(r.site[1].abortedConnections, 1) << "the abort goes to the unanswered request's site";
    EXPECT_EQ(r.site[0].abortedConnections, 0);
    EXPECT_EQ(r.category[1][0].abortedRequests, 1);
    EXPECT_EQ(r.category[1][0].inFlight, 0);
    EXPECT_EQ(r.totals.abortedConnections, 2) << "and the connection that said nothing";
}

// A configuration the agent pushes counts from the very next request of a
// process that has not refreshed its copy: its first request included.
TEST_F(ShimThreads, APushCountsFromTheNextRequest) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    // Nothing refreshes the copy but the request itself.
    qvshim::stopMonitorForTests();
    pushConfig("www.gamma.test", {}, {"/g/*"}, 60, false);
    fake(fd).reads.push_back("GET /g/1 HTTP/1.1\r\nHost: www.gamma.test\r\n\r\n");
    readFake(fd);
    writeText(fd, RESPONSE_HEAD + RESPONSE_BODY);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    const ResultStruct r = storeSum();
    EXPECT_EQ(r.site[0].requests, 1);
    EXPECT_EQ(r.category[0][0].requests, 1);
}

// The hand-over: threads count connections, requests and bytes while the
// monitor publishes every 2 ms and another process keeps pushing new
// versions of the configuration (so the monitor rebuilds the copies while
// the threads classify against them). Afterwards the store holds exactly
// what was counted, every request of it for the site and its category.
TEST_F(ShimThreads, NothingIsLostBetweenCountingThreadsAndThePublishingMonitor) {
    constexpr int THREADS = 4;
    constexpr int CONNECTIONS = 150;
    constexpr int REQUESTS = 3;
    const std::string req = request("/docs/page.html");

    // The configuration pusher: another process, as the agent is.
    std::atomic<bool> done{false};
    const pid_t pusher = fork();
    ASSERT_GE(pusher, 0);
    if (pusher == 0) {
        ConfigArea* c = qv::engineState.shmConfig;
        for (int i = 0; i < 400; ++i) {
            __atomic_fetch_add(&c->configVersion, 1, __ATOMIC_RELEASE);
            usleep(1000);
        }
        _exit(0);
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int c = 0; c < CONNECTIONS; ++c) {
                const int fd = FIRST_FAKE_FD + t * 10 + c % 10;
                if (acceptFake(fd) != fd) return;
                for (int r = 0; r < REQUESTS; ++r) {
                    fake(fd).reads.push_back(req);
                    readFake(fd);
                    writeText(fd, RESPONSE_HEAD);
                    writeText(fd, RESPONSE_BODY);
                }
                qvshim::shimClose(fd);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    int status = 0;
    waitpid(pusher, &status, 0);
    done = true;

    const ResultStruct r = finalFigures();
    const int connections = THREADS * CONNECTIONS;
    const int requests = connections * REQUESTS;
    EXPECT_EQ(r.totals.connections, connections);
    EXPECT_EQ(r.totals.requests, requests);
    EXPECT_EQ(r.totals.bytesReceived, requests * static_cast<int>(req.size()));
    EXPECT_EQ(r.totals.bytesSent, requests * static_cast<int>(RESPONSE_HEAD.size() + RESPONSE_BODY.size()));
    EXPECT_EQ(r.totals.abortedConnections, 0);
    EXPECT_EQ(r.site[0].connections, connections);
    EXPECT_EQ(r.site[0].requests, requests);
    EXPECT_EQ(r.site[0].bytesReceived, requests * static_cast<int>(req.size()));
    EXPECT_EQ(r.category[0][0].requests, requests);
    EXPECT_EQ(r.category[0][0].bytesSent, requests * static_cast<int>(RESPONSE_HEAD.size() + RESPONSE_BODY.size()));
    EXPECT_EQ(r.category[0][1].requests, 0);
}

// A server that reads a connection in one thread while another writes it:
// the connection is worked on by one thread at a time, neither waits for
// ever, and every byte counts (in the totals at least).
TEST_F(ShimThreads, TwoThreadsOnOneConnectionNeitherHangNorLoseBytes) {
    constexpr int EXCHANGES = 2000;
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    const std::string req = request("/docs/a");
    const std::string response = RESPONSE_HEAD + RESPONSE_BODY;
    for (int i = 0; i < EXCHANGES; ++i) fake(fd).reads.push_back(req);
    std::thread reader([&] {
        for (int i = 0; i < EXCHANGES; ++i) readFake(fd);
    });
    std::thread writer([&] {
        for (int i = 0; i < EXCHANGES; ++i) writeText(fd, response);
    });
    reader.join();
    writer.join();
    qvshim::shimClose(fd);
    const ResultStruct r = finalFigures();
    EXPECT_EQ(r.totals.bytesReceived, EXCHANGES * static_cast<int>(req.size()));
    EXPECT_EQ(r.totals.bytesSent, EXCHANGES * static_cast<int>(response.size()));
    EXPECT_LE(r.totals.requests, EXCHANGES);
    EXPECT_EQ(r.totals.openConnections, 0);
}

// The monitor publishes on its own, every period, and takes a new
// configuration up after its next sleep.
TEST_F(ShimThreads, TheMonitorPublishesEveryPeriod) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    ASSERT_TRUE(qvshim::shim.monitorStarted);
    fake(fd).reads.push_back(request("/api/x"));
    readFake(fd);
    writeText(fd, RESPONSE_HEAD);
    // The monitor publishes by itself: the store shows the request without
    // anything else being done. The store is read only while the monitor is
    // stopped (between two rounds, publishing nothing), which it is for each
    // look, and started again while the request is not there yet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        qvshim::stopMonitorForTests();
        if (storeSum().category[0][1].requests >= 1 || std::chrono::steady_clock::now() >= until) break;
        qvshim::startMonitor();
    }
    const ResultStruct r = storeSum();
    EXPECT_EQ(r.totals.requests, 1);
    EXPECT_EQ(r.category[0][1].requests, 1);
}

// A fork while other threads hold the shim's and the engine's locks (the
// fork handlers take them all first): the child can take every one of them.
TEST_F(ShimThreads, AForkWhileOtherThreadsHoldTheLocksLeavesThemUsableInTheChild) {
    // This process has measured a connection: its children inherit it.
    ASSERT_EQ(acceptFake(FIRST_FAKE_FD + 99), FIRST_FAKE_FD + 99);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t) {
        busy.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const int fd = FIRST_FAKE_FD + 100 + t * 10 + i % 10;
                acceptFake(fd);  // mt4; the borrowed pool through the streams
                qvshim::shimClose(fd);
                if (i % 50 == 0) qv::lockEngine(), qv::unlockEngine();
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (pthread_mutex_t* m : {&qvshim::mt, &qvshim::mt4, &qvshim::borrowedPoolMutex()})
                if (pthread_mutex_trylock(m) != 0) _exit(1);
            qvshim::lockShimConfig();
            qv::lockEngine();
            qv::printErrorMsg("child logs");  // the log's mutex
            // The child of a measuring process measures what it serves itself,
            // from nothing of its parent's.
            const ResultStruct* own = qvshim::ownAccumulator();
            _exit(ormelanShimEnabled == 1 && own && own->totals.connections == 0 ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a lock was held in the child; 2: the child is off or holds the parent's counts";
    }
    stop = true;
    for (std::thread& t : busy) t.join();
}

// An SSL connection's request and response handed over by a bridge in two
// rounds of the monitor: the request is in flight in the first, answered in
// the second.
class ShimThreadsSsl : public testing::Test {
protected:
    void SetUp() override {
        // The monitor thread sleeps through the test: the rounds are the test's.
        qvshim::monitorPeriodMsForTests = 3600 * 1000;
        ShimStart start;
        start.mpm = "worker";
        start.ssl = true;
        ASSERT_TRUE(startShim(start));
        pushConfig("www.alpha.test", {}, {"/docs/*"});
    }
    void TearDown() override {
        stopShim();
        qvshim::monitorPeriodMsForTests = 0;
    }
};

TEST_F(ShimThreadsSsl, ARequestHandedOverIsInFlightUntilItsStatusIs) {
    const int fd = FIRST_FAKE_FD;
    ASSERT_EQ(acceptFake(fd), fd);
    ASSERT_EQ(typeOfSocket[fd], qvshim::SOCK_SSL);
    fake(fd).reads.push_back(std::string(300, '\x17'));
    ASSERT_EQ(readFake(fd), 300);
    const int slot = qvshim::shimGetIndex(WS_THREADED_APACHE, fd);
    ASSERT_GE(slot, 0);
    const std::string host = "www.alpha.test", uri = "/docs/a";
    qvshim::updateRequestResults(slot, host.data(), static_cast<int>(host.size()), uri.data(),
                                 static_cast<int>(uri.size()), fd);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    EXPECT_EQ(storeSum().totals.requests, 0) << "not answered yet";
    EXPECT_EQ(storeSum().site[0].bytesReceived, 300);
    EXPECT_EQ(storeSum().category[0][0].inFlight, 1);

    seenWriteOnce[fd] = 1;
    qvshim::updateResponseResults(slot, 200, 503);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    ResultStruct r = storeSum();
    EXPECT_EQ(r.totals.requests, 1);
    EXPECT_EQ(r.totals.status5xx, 1);
    EXPECT_EQ(r.site[0].status5xx, 1);
    EXPECT_EQ(r.category[0][0].errors, 1);
    EXPECT_EQ(r.category[0][0].inFlight, 0) << "a level: answered";
    qvshim::shimClose(fd);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    r = storeSum();
    EXPECT_EQ(r.totals.abortedConnections, 0);
    EXPECT_EQ(r.totals.openConnections, 0);
}

// Without a bridge an SSL connection shows only bytes: it is aborted only
// when the server never wrote to it.
TEST_F(ShimThreadsSsl, WithoutABridgeOnlyAConnectionNeverWrittenToIsAborted) {
    const int answered = FIRST_FAKE_FD, silent = FIRST_FAKE_FD + 1;
    ASSERT_EQ(acceptFake(answered), answered);
    fake(answered).reads.push_back(std::string(200, '\x16'));
    readFake(answered);
    writeText(answered, std::string(900, '\x17'));
    fake(answered).reads.push_back(std::string(31, '\x15'));  // the client's closing alert
    readFake(answered);
    qvshim::shimClose(answered);
    ASSERT_EQ(acceptFake(silent), silent);
    qvshim::shimClose(silent);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    const ResultStruct r = storeSum();
    EXPECT_EQ(r.totals.connections, 2);
    EXPECT_EQ(r.totals.abortedConnections, 1);
    EXPECT_EQ(r.totals.bytesReceived, 231);
    EXPECT_EQ(r.totals.bytesSent, 900);
}

}  // namespace
