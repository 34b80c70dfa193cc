// The shim preloaded into the test HTTP server (the library comes from
// CTest's environment, QV_SHIM_LIBRARY), driven over real sockets: the
// figures it publishes into the store, with each of the read and write
// calls, in the pre-forking and the threaded model, and the store's removal
// when the server stops.
#include "processes.h"
#include "http_client.h"
#include "server_process.h"
#include "shim_fixture.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using qvtest::RawConnection;
using qvtest::RawResponse;
using qvtest::freePort;
using qvtest::httpRequest;
using qvshimtest::sumOf;
using qvshimtest::writeConfig;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct Combination {
    const char* mode;   // test server model
    const char* mpm;    // what logs/.ormelan_info names
    const char* read;
    const char* write;
    bool closeOthers;   // the server closes what it did not open, as daemons do
    bool highDescriptors = false;   // connections numbered as high as the open-file limit allows
};

// Where the connections of a highDescriptors server are numbered from:
// beyond 65,536 when the hard open-file limit lets the server go there, else
// as near that limit as leaves room for the connections.
int highDescriptorStart() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t hard = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    const rlim_t wanted = 65536 + 64;
    return static_cast<int>(hard >= wanted + 64 ? wanted : hard - 64);
}

class ShimPreloaded : public testing::TestWithParam<Combination> {
protected:
    void SetUp() override {
        const char* library = std::getenv("QV_SHIM_LIBRARY");
        ASSERT_NE(library, nullptr) << "QV_SHIM_LIBRARY is not set";
        root_ = qvtest::makeTempDir("shimserver");
        mkdir((root_ + "/conf").c_str(), 0755);
        mkdir((root_ + "/logs").c_str(), 0755);
        port_ = freePort();
        qvtest::writeFile(root_ + "/conf/httpd.conf", "Listen 127.0.0.1:" + std::to_string(port_) +
                                                          "\nMaxClients 150\n<IfModule worker.c>\nMaxClients 20\n</IfModule>\n");
        qvtest::writeFile(root_ + "/logs/.ormelan_info", std::string(GetParam().mpm) + "\n");
        std::vector<std::string> arguments = {"--port", std::to_string(port_), "--mode", GetParam().mode, "--workers", "1",
                                              "--read", GetParam().read, "--write", GetParam().write, "--pid-file",
                                              root_ + "/logs/httpd.pid", "--close-others", GetParam().closeOthers ? "yes" : "no"};
        if (GetParam().highDescriptors) {
            firstDescriptor_ = highDescriptorStart();
            ASSERT_GT(firstDescriptor_, 1024) << "the hard open-file limit leaves no room above the select() range";
            arguments.insert(arguments.end(), {"--fill-descriptors", std::to_string(firstDescriptor_)});
        }
        ASSERT_TRUE(server_.start(arguments,
                                  {std::string("LD_PRELOAD=") + library, "WEB_SERVER=apache", "WEB_SERVER_ROOT=" + root_,
                                   "REQUEST_INTERVAL=1"}));
        const std::string info = qvtest::readFile(root_ + "/logs/.ormelan");
        ASSERT_EQ(info.rfind("Shmid=", 0), 0u) << "no store info file: " << info;
        shmid_ = std::atoi(info.c_str() + 6);
        structures_ = std::atoi(info.c_str() + info.find("Structures=") + 11);
        registration_ = info.substr(info.find("File=") + 5);
        registration_ = registration_.substr(0, registration_.find('\n'));
        store_ = shmat(shmid_, nullptr, 0);
        ASSERT_NE(store_, reinterpret_cast<void*>(-1));
        config_ = static_cast<ConfigArea*>(store_);
        writeConfig(config_, "www.alpha.test", {}, {"/size/*", "/status/*"}, 1);
    }
    void TearDown() override {
        if (store_ && store_ != reinterpret_cast<void*>(-1)) shmdt(store_);
        server_.stop();
    }

    ResultStruct figures() { return sumOf(reinterpret_cast<ResultStruct*>(static_cast<char*>(store_) + CONFIG_AREA_SIZE), structures_); }

    // Waits until the store's figures hold (the store is read, never consumed).
    ResultStruct figuresWhen(const std::function<bool(const ResultStruct&)>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        ResultStruct r = figures();
        while (!done(r) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r = figures();
        }
        return r;
    }
    // Waits until the store shows at least this many requests.
    ResultStruct figuresWith(int requests) {
        return figuresWhen([&](const ResultStruct& r) { return r.totals.requests >= requests; });
    }

    RawResponse exchange(RawConnection& c, const std::string& request) {
        RawResponse r;
        EXPECT_TRUE(c.send(request));
        EXPECT_TRUE(c.readResponse(&r));
        return r;
    }

    std::string root_;
    int port_ = 0;
    int shmid_ = -1;
    int structures_ = 1;
    std::string registration_;
    void* store_ = nullptr;
    ConfigArea* config_ = nullptr;
    qvtest::ServerProcess server_;
    int firstDescriptor_ = 0;   // highDescriptors: the lowest number a connection can have
};

class ShimHighDescriptors : public ShimPreloaded {};

TEST_P(ShimPreloaded, CountsConnectionsRequestsBytesClassesAndAborts) {
    const bool prefork = std::string(GetParam().mpm) == "prefork";
    {
        // A pre-forking child takes the configuration up at its first
        // publication, a threaded process's monitor when it starts (at the
        // first connection).
        RawConnection warm(port_);
        exchange(warm, httpRequest("/", "nobody.test"));
    }
    // The warm-up connection counted whole: its accept, its request, its close.
    const ResultStruct before = figuresWhen([](const ResultStruct& r) {
        return r.totals.requests >= 1 && r.totals.connections >= 1 && r.totals.openConnections == 0;
    });

    long received = 0, sent = 0;
    {
        RawConnection c(port_);
        ASSERT_TRUE(c.connected());
        for (const char* path : {"/size/100", "/status/404", "/qv-status/503", "/file/3000"}) {
            const std::string request = httpRequest(path, "www.alpha.test:80");
            const RawResponse r = exchange(c, request);
            received += static_cast<long>(request.size());
            sent += static_cast<long>(r.size());
        }
        // A head in two reads: the Host line comes second.
        const std::string split = httpRequest("/status/304", "www.alpha.test");
        ASSERT_TRUE(c.send(split, {10}));
        RawResponse r;
        ASSERT_TRUE(c.readResponse(&r));
        received += static_cast<long>(split.size());
        sent += static_cast<long>(r.size());
        const RawResponse last = exchange(c, httpRequest("/close", "www.alpha.test"));
        received += static_cast<long>(httpRequest("/close", "www.alpha.test").size());
        sent += static_cast<long>(last.size());
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        RawConnection aborted(port_);
        const std::string request = httpRequest("/abort", "www.alpha.test");
        ASSERT_TRUE(aborted.send(request));
        EXPECT_TRUE(aborted.closedByPeer());
        received += static_cast<long>(request.size());
    }
    if (prefork) {
        // The abort is counted at the close, published with the next write.
        RawConnection c(port_);
        const RawResponse r = exchange(c, httpRequest("/", "nobody.test"));
        received += static_cast<long>(httpRequest("/", "nobody.test").size());
        sent += static_cast<long>(r.size());
    }
    // The aborted request was never answered: no request of the server's.
    const int requests = 6 + (prefork ? 1 : 0);
    // The threaded model publishes its closes with the next period.
    const int connections = prefork ? 3 : 2;
    const ResultStruct r = figuresWhen([&](const ResultStruct& r) {
        return r.totals.requests >= before.totals.requests + requests &&
               r.totals.connections >= before.totals.connections + connections &&
               r.totals.abortedConnections > before.totals.abortedConnections &&
               r.totals.bytesSent >= before.totals.bytesSent + sent;
    });
    EXPECT_EQ(r.totals.requests - before.totals.requests, requests);
    EXPECT_EQ(r.totals.connections - before.totals.connections, connections);
    EXPECT_EQ(r.totals.bytesReceived - before.totals.bytesReceived, received);
    EXPECT_EQ(r.totals.bytesSent - before.totals.bytesSent, sent);
    // A server that sends its heads with sendfile has them counted, never read.
    const int classes = std::string(GetParam().write) == "sendfile" ? 0 : 1;
    EXPECT_EQ(r.totals.status3xx - before.totals.status3xx, classes);
    EXPECT_EQ(r.totals.status4xx - before.totals.status4xx, classes);
    EXPECT_EQ(r.totals.status5xx - before.totals.status5xx, classes);
    EXPECT_EQ(r.totals.errors - before.totals.errors, 2 * classes);
    EXPECT_EQ(r.totals.abortedConnections - before.totals.abortedConnections, 1);
    EXPECT_EQ(r.site[0].requests - before.site[0].requests, 6) << "all but the aborted one and nobody.test";
    EXPECT_EQ(r.site[0].connections - before.site[0].connections, 2);
    EXPECT_EQ(r.site[0].abortedConnections - before.site[0].abortedConnections, 1);
    EXPECT_EQ(r.category[0][0].requests - before.category[0][0].requests, 1);
    EXPECT_EQ(r.category[0][1].requests - before.category[0][1].requests, 2) << "the split head's too";
}

// "Expect: 100-continue": the interim answer is not the response. One
// request, with the final status, its site's error, its category charged
// the final response's bytes only; the connection's levels go back to 0.
TEST_P(ShimPreloaded, AnInterimAnswerIsNotTheResponse) {
    if (std::string(GetParam().write).rfind("sendfile", 0) == 0) GTEST_SKIP() << "heads sent unseen";
    const bool prefork = std::string(GetParam().mpm) == "prefork";
    const ResultStruct before = figures();
    const std::string body(700, 'b');
    const std::string head = "POST /status/404 HTTP/1.1\r\nHost: www.alpha.test\r\nContent-Length: 700\r\n"
                             "Expect: 100-continue\r\n\r\n";
    long sent = 0;
    long finalBytes = 0;
    {
        RawConnection c(port_);
        ASSERT_TRUE(c.send(head));
        RawResponse interim;
        ASSERT_TRUE(c.readResponse(&interim, 10000, false));
        ASSERT_EQ(interim.status, 100);
        ASSERT_TRUE(c.send(body));
        RawResponse r;
        ASSERT_TRUE(c.readResponse(&r));
        EXPECT_EQ(r.status, 404);
        finalBytes = static_cast<long>(r.size());
        sent = static_cast<long>(interim.size()) + finalBytes;
        exchange(c, httpRequest("/close", "nobody.test"));
        EXPECT_TRUE(c.closedByPeer());
    }
    const ResultStruct r = figuresWhen([&](const ResultStruct& r) {
        return r.totals.requests >= before.totals.requests + 2 && r.totals.openConnections == before.totals.openConnections &&
               r.site[0].bytesReceived >= before.site[0].bytesReceived + static_cast<long>(head.size() + body.size());
    });
    EXPECT_EQ(r.totals.requests - before.totals.requests, 2);
    EXPECT_EQ(r.totals.status4xx - before.totals.status4xx, 1);
    EXPECT_EQ(r.site[0].requests - before.site[0].requests, 1);
    EXPECT_EQ(r.site[0].errors - before.site[0].errors, 1);
    EXPECT_EQ(r.site[0].bytesReceived - before.site[0].bytesReceived, static_cast<long>(head.size() + body.size()));
    EXPECT_EQ(r.category[0][1].requests - before.category[0][1].requests, 1);
    EXPECT_EQ(r.category[0][1].bytesSent - before.category[0][1].bytesSent, finalBytes)
        << "the interim answer's bytes are not the category's";
    EXPECT_EQ(r.category[0][1].inFlight, 0);
    EXPECT_GE(r.totals.bytesSent - before.totals.bytesSent, sent);
    EXPECT_EQ(r.totals.abortedConnections - before.totals.abortedConnections, 0);
    if (!prefork) {
        EXPECT_EQ(r.site[0].openConnections, 0);
        EXPECT_EQ(r.totals.openConnections, 0);
    }
}

TEST_P(ShimPreloaded, StopRemovesTheStoreAndTheRegistrationFile) {
    RawConnection c(port_);
    exchange(c, httpRequest("/", "www.alpha.test"));
    c.close();
    ASSERT_TRUE(exists(registration_)) << registration_;
    shmdt(store_);
    store_ = nullptr;
    EXPECT_TRUE(server_.stop());
    shmid_ds ds;
    const bool gone = shmctl(shmid_, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST);
    EXPECT_TRUE(gone) << "the master removes the store at its exit";
    EXPECT_FALSE(exists(registration_));
    EXPECT_TRUE(exists(root_ + "/logs/.ormelan")) << "the info file stays for the next start";
}

// Every process model with either kind of server the shim knows (one
// connection at a time per process, or many with a monitor thread), and
// every read and write call; daemons that close what they did not open.
const Combination combinations[] = {
    {"prefork", "prefork", "read", "writev", false},
    {"prefork", "prefork", "recv", "sendfile", false},
    {"prefork", "prefork", "readv", "send", false},
    {"prefork", "prefork", "recvmsg", "sendto", true},
    {"thread", "worker", "read", "write", false},
    {"thread", "worker", "recv", "writev", false},
    {"thread", "worker", "recvfrom", "sendmsg", true},
    {"fork", "prefork", "read", "write", false},
    {"fork", "worker", "recvmsg", "sendmsg", false},
};

INSTANTIATE_TEST_SUITE_P(Calls, ShimPreloaded, testing::ValuesIn(combinations),
                         [](const testing::TestParamInfo<Combination>& info) {
                             return std::string(info.param.mode) + "_" + info.param.mpm + "_" + info.param.read + "_" +
                                    info.param.write + (info.param.closeOthers ? "_daemon" : "");
                         });

// The connection table covers every descriptor below the hard open-file
// limit: a connection numbered beyond 65,536 (or, where the hard limit is
// lower, near it) is measured like any other, and its number given back.
TEST_P(ShimHighDescriptors, AConnectionNumberedHighIsMeasured) {
    const ResultStruct before = figures();
    int number = 0;
    {
        RawConnection c(port_);
        const RawResponse fd = exchange(c, httpRequest("/fd", "www.alpha.test"));
        ASSERT_EQ(fd.status, 200);
        number = std::atoi(fd.body.c_str());
        EXPECT_GE(number, firstDescriptor_);
        const RawResponse r = exchange(c, httpRequest("/status/404", "www.alpha.test"));
        EXPECT_EQ(r.status, 404);
    }
    std::printf("a connection at descriptor %d (every one below %d taken)\n", number, firstDescriptor_);
    const ResultStruct r = figuresWhen([&](const ResultStruct& r) {
        return r.totals.requests >= before.totals.requests + 2 && r.totals.openConnections == before.totals.openConnections;
    });
    EXPECT_EQ(r.totals.connections - before.totals.connections, 1);
    EXPECT_EQ(r.totals.requests - before.totals.requests, 2);
    EXPECT_EQ(r.site[0].requests - before.site[0].requests, 2);
    EXPECT_EQ(r.site[0].status4xx - before.site[0].status4xx, 1);
    EXPECT_EQ(r.category[0][1].requests - before.category[0][1].requests, 1);
    EXPECT_EQ(r.totals.openConnections, before.totals.openConnections) << "the connection's close was seen";
    // The number, closed, passes through again: a second connection there is measured afresh.
    {
        RawConnection c(port_);
        EXPECT_EQ(exchange(c, httpRequest("/size/10", "www.alpha.test")).status, 200);
    }
    const ResultStruct again = figuresWith(before.totals.requests + 3);
    EXPECT_EQ(again.totals.connections - before.totals.connections, 2);
    EXPECT_EQ(again.category[0][0].requests - before.category[0][0].requests, 1);
}

INSTANTIATE_TEST_SUITE_P(Limit, ShimHighDescriptors,
                         testing::Values(Combination{"thread", "worker", "read", "write", false, true},
                                         Combination{"prefork", "prefork", "recv", "writev", false, true}),
                         [](const testing::TestParamInfo<Combination>& info) { return std::string(info.param.mode); });

}  // namespace
