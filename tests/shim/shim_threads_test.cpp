// The shim in a threaded server process: slot tables that grow under
// simultaneous connections, the monitor thread's publication, and the
// hand-over of counts between the threads that count and the monitor that
// publishes while they do, which must lose nothing (these run under
// ThreadSanitizer too); and a fork while other threads hold the locks.
#include "calls.h"
#include "engine.h"
#include "adapter_log.h"
#include "engine_state.h"
#include "shim_fixture.h"
#include "server_info.h"
#include "shim_state.h"
#include "slot.h"
#include "start.h"
#include "stream.h"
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

TEST_F(ShimThreads, TheSeventySixthConnectionGrowsTheSlotsAndKeepsTheFiguresOfTheOthers) {
    std::vector<int> fds;
    for (int i = 0; i < 80; ++i) {
        const int fd = FIRST_FAKE_FD + i;
        ASSERT_EQ(acceptFake(fd), fd);
        fds.push_back(fd);
        EXPECT_EQ(qvshim::shim.currMaxSockets, i < 75 ? 75 : 150) << "connection " << i + 1;
    }
    for (int fd : fds) {
        fake(fd).reads.push_back(request("/docs/x"));
        ASSERT_GT(readFake(fd), 0);
        ASSERT_GT(writeText(fd, RESPONSE_HEAD + RESPONSE_BODY), 0);
    }
    // Every connection has a slot of its own.
    std::vector<int> slots;
    for (int fd : fds) slots.push_back(qvshim::returnIndex(WS_THREADED_APACHE, fd));
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(std::unique(slots.begin(), slots.end()) - slots.begin(), 80);
    EXPECT_EQ(slots.front(), 0);
    EXPECT_EQ(slots.back(), 79);

    ResultStruct open = finalFigures();
    EXPECT_EQ(open.totals.connections, 80);
    EXPECT_EQ(open.category[0][0].requests, 80);
    // A reader consumes everything; the next publication of the busy slots
    // brings the open-connection gauge as it stands.
    auto consume = [] {
        for (int i = 0; i < qv::engineState.numStructures; ++i) {
            ResultStruct& target = qv::engineState.shmPtr[i];
            target.totalsUpdated = target.sitesUpdated = target.categoriesUpdated = 0;
        }
    };
    consume();
    for (int fd : fds) {
        fake(fd).reads.push_back(request("/api/y"));
        ASSERT_GT(readFake(fd), 0);
    }
    EXPECT_EQ(qvshim::publishSlots(), 1);
    EXPECT_EQ(storeSum().totals.openConnections, 80);
    EXPECT_EQ(storeSum().site[0].openConnections, 80);
    EXPECT_EQ(storeSum().category[0][1].inFlight, 80);
    EXPECT_EQ(storeSum().totals.connections, 0) << "no new connection";
    EXPECT_EQ(storeSum().totals.requests, 80);
    for (int fd : fds) ASSERT_GT(writeText(fd, RESPONSE_HEAD + RESPONSE_BODY), 0);
    consume();
    for (int fd : fds) qvshim::shimClose(fd);
    EXPECT_EQ(qvshim::publishSlots(), 1);
    const ResultStruct r = storeSum();
    EXPECT_EQ(r.totals.connections, 0);
    EXPECT_EQ(r.totals.abortedConnections, 0);
    EXPECT_EQ(r.totals.openConnections, 0) << "closed slots publish no gauge";
    EXPECT_EQ(r.category[0][1].inFlight, 0) << "answered";
    // A released slot goes to the next connection, lowest first.
    ASSERT_EQ(acceptFake(FIRST_FAKE_FD + 500), FIRST_FAKE_FD + 500);
    EXPECT_EQ(qvshim::returnIndex(WS_THREADED_APACHE, FIRST_FAKE_FD + 500), 0);
    EXPECT_EQ(qvshim::shim.currMaxSockets, 150);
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
    // This process has measured a connection: its forked children are helpers.
    ASSERT_EQ(acceptFake(FIRST_FAKE_FD + 99), FIRST_FAKE_FD + 99);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t) {
        busy.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const int fd = FIRST_FAKE_FD + 100 + t * 10 + i % 10;
                acceptFake(fd);  // mt4, mt3; the log's mutex when the slots grow
                qvshim::shimClose(fd);
                if (i % 50 == 0) qv::lockEngine(), qv::unlockEngine();
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (pthread_mutex_t* m : {&qvshim::mt, &qvshim::mt2, &qvshim::mt3, &qvshim::mt4})
                if (pthread_mutex_trylock(m) != 0) _exit(1);
            qv::lockEngine();
            qv::printErrorMsg("child logs");  // the log's mutex
            _exit(ormelanShimEnabled == 0 ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a lock was held in the child; 2: the child measures";
    }
    stop = true;
    for (std::thread& t : busy) t.join();
}

// An SSL connection's response status is handed over by a bridge after the
// monitor has switched the slot to its other buffer: the status is
// published in the monitor's next round, like every other step.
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

TEST_F(ShimThreadsSsl, AStatusHandedOverAfterTheMonitorSwitchedIsPublishedInItsNextRound) {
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
    EXPECT_EQ(storeSum().totals.requests, 1);
    EXPECT_EQ(storeSum().category[0][0].inFlight, 1);

    // The only step of the connection in this round.
    qvshim::updateResponseResults(slot, 200, 503);
    ASSERT_EQ(qvshim::publishSlots(), 1);
    const ResultStruct r = storeSum();
    EXPECT_EQ(r.totals.status5xx, 1);
    EXPECT_EQ(r.site[0].status5xx, 1);
    EXPECT_EQ(r.category[0][0].errors, 1);
    EXPECT_EQ(r.category[0][0].inFlight, 1) << "the store adds the level of each round until a reader takes it";
}

}  // namespace
