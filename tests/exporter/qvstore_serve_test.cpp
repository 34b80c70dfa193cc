// qvstore serve's HTTP side: /metrics in the format the scraper asks for,
// clear answers to everything else (unknown paths, other methods, requests
// too big for it, bytes that are no HTTP), consumption between scrapes, a
// clean stop on SIGTERM, and the errors of a listener it cannot have.
#include "exporter_process.h"
#include "http_client.h"
#include "processes.h"
#include "reporter_core.h"
#include "temp_home.h"
#include "test_store.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using qvtest::ExporterProcess;
using qvtest::RawConnection;
using qvtest::RawResponse;

namespace {

// Registers a store for one scope: the file it writes names the segment, and the destructor
// removes it. The file name holds the test's own process id, so two objects alive at once would
// share one file. Declared before the exporter, it is destroyed after it.
class Registered {
public:
    Registered(const std::string& listen, int shmid, int structures)
        : path_(qvtest::agentHomeDir() + "/config/webadapter." + std::to_string(getpid())) {
        EXPECT_TRUE(qvtest::writeFile(path_, "Listen=" + listen + "\nShmid=" + std::to_string(shmid) +
                                                 "\nServer_Type=APACHE\nStructures=" + std::to_string(structures) +
                                                 "\n"));
    }
    ~Registered() { unlink(path_.c_str()); }

private:
    std::string path_;
};

// Opens a new connection for each request, so one the server ends after an error cannot spoil the
// next. A failed send or read is recorded as a test failure, and the caller still gets r as it
// then stands.
RawResponse roundTrip(int port, const std::string& request) {
    RawConnection c(port);
    RawResponse r;
    EXPECT_TRUE(c.send(request));
    EXPECT_TRUE(c.readResponse(&r)) << request.substr(0, 80);
    return r;
}

// With an empty accept the header is left out altogether, as from a client that states no
// preference.
RawResponse scrape(int port, const std::string& accept = "") {
    return roundTrip(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n" +
                              (accept.empty() ? std::string() : "Accept: " + accept + "\r\n") + "\r\n");
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without a q the first entry weighs 1, above 0.75, 0.5 and 0.1, so version 1.0.0 must be the
// format chosen.
const char OPENMETRICS_ACCEPT[] =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

TEST(QvStoreServe, MetricsInTheFormatAskedForAndClearAnswersToEverythingElse) {
    TestStore store(1);
    Registered reg("127.0.0.1:8080", store.shmid(), 1);
    // The second value is the one read back as requests_total; the next test publishes 0 and 7
    // there and expects 7.
    store.publishTotals(0, CounterBlock{5, 5, 100, NOT_MEASURED, 0, 0, 0, 0, 0, 0});
    ExporterProcess exporter(QVSTORE);
    ASSERT_TRUE(exporter.started()) << exporter.output();
    const int port = exporter.port();

    RawResponse r = scrape(port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The newlines on both sides pin a whole line: a value of 50 would not match.
    EXPECT_TRUE(contains(r.body, "\normelan_webadapter_requests_total{server=\"127.0.0.1:8080\"} 5\n")) << r.body;
    r = scrape(port, OPENMETRICS_ACCEPT);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
    // Still 5: a second scrape neither loses the total nor adds it again.
    EXPECT_TRUE(contains(r.body, "\normelan_webadapter_requests_total{server=\"127.0.0.1:8080\"} 5\n")) << r.body;
    EXPECT_EQ(r.body.substr(r.body.size() - 6), "# EOF\n");

    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* body;   // what the answer's body says, or null
    };
    const std::string huge(100000, 'a');
    std::string manyHeaders;
    // Each header is short, 15 to 18 bytes, but together they make 88,890, so it is their sum or
    // their number that must be refused.
    for (int i = 0; i < 5000; ++i) manyHeaders += "X-Header-" + std::to_string(i) + ": y\r\n";
    const Case cases[] = {
        {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404, "the figures are at /metrics"},
        {"a path below /metrics", "GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", 404, "the figures are at /metrics"},
        {"another method", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405,
         "only GET and HEAD are answered"},
        {"a huge path", "GET /" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, nullptr},
        {"a huge header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", 431, nullptr},
        {"thousands of headers", "GET /metrics HTTP/1.1\r\nHost: x\r\n" + manyHeaders + "\r\n", 431, nullptr},
        {"a request line without a version", "GET /metrics\r\n\r\n", 400, nullptr},
        {"an unknown HTTP version", "GET /metrics HTTP/9.9\r\n\r\n", 505, nullptr},
    };
    for (const Case& c : cases) {
        const RawResponse bad = roundTrip(port, c.request);
        EXPECT_EQ(bad.status, c.status) << c.what << "\n" << bad.head;
        if (c.body) {
            EXPECT_TRUE(contains(bad.body, c.body)) << c.what << ": " << bad.body;
        }
        if (c.status == 405) {
            EXPECT_EQ(bad.header("Allow"), "GET, HEAD");
        }
        // And it goes on serving.
        EXPECT_EQ(scrape(port).status, 200) << "after " << c.what;
    }
    // Bytes that are no HTTP at all (a TLS hello, say): the connection is
    // closed without a word, and it goes on serving.
    {
        RawConnection tls(port);
        // The length is given because the bytes include zeros; built from the literal alone, the
        // string would end after four.
        ASSERT_TRUE(tls.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16)));
        EXPECT_TRUE(tls.closedByPeer());
        EXPECT_EQ(scrape(port).status, 200);
    }
    // A client that sends half a request and waits holds no one else up.
    RawConnection stalled(port);
    // The request never gets its blank line, and stalled stays in scope to the end of the test, so
    // the exporter is also stopped with this request unfinished.
    ASSERT_TRUE(stalled.send("GET /metrics HTTP/1.1\r\nHost:"));
    EXPECT_EQ(scrape(port).status, 200);

    EXPECT_EQ(exporter.stop(), 0) << exporter.output();
    EXPECT_TRUE(contains(exporter.output(), "qvstore serve: stopped\n"));
    // Counted after stop() has seen the process exit, by which time the kernel has detached its
    // segments.
    EXPECT_EQ(mappingsOf(store.shmid()), 2) << "the exporter let go of the store; the test's two remain";
}

TEST(QvStoreServe, StoresAreConsumedBetweenScrapes) {
    TestStore store(1);
    Registered reg("127.0.0.1:8080", store.shmid(), 1);
    ExporterProcess exporter(QVSTORE, {"--interval", "1"});
    ASSERT_TRUE(exporter.started()) << exporter.output();
    // Published once the exporter runs, and no scrape is made before the loop ends, so a cleared
    // flag comes from the one-second interval.
    store.publishTotals(0, CounterBlock{0, 7, 0, NOT_MEASURED, 0, 0, 0, 0, 0, 0});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (store.result(0).totalsUpdated == 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(store.result(0).totalsUpdated, 0) << "consumed without a scrape";
    // The total must outlive its consumption: the store's flag is cleared, yet the first scrape
    // still reports 7.
    const RawResponse r = scrape(exporter.port());
    EXPECT_TRUE(contains(r.body, "\normelan_webadapter_requests_total{server=\"127.0.0.1:8080\"} 7\n")) << r.body;
    EXPECT_EQ(exporter.stop(), 0);
}

TEST(QvStoreServe, AListenerItCannotHaveIsAnError) {
    // A port that is taken.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still zero, so the system picks a free port; getsockname then reads back which
    // one.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // message is a prefix of the expected output, which lets the last case end before the
    // resolver's own wording.
    struct Case {
        std::string listen;
        std::string message;
    };
    // 99999 exceeds the highest port, 65535, and names under .invalid are reserved never to
    // resolve.
    const Case cases[] = {
        {taken, "qvstore serve: cannot listen on " + taken + ": Address already in use\n"},
        {"127.0.0.1", "qvstore serve: --listen wants ADDRESS:PORT, not \"127.0.0.1\"\n"},
        {"127.0.0.1:99999", "qvstore serve: --listen wants ADDRESS:PORT, not \"127.0.0.1:99999\"\n"},
        {"no.such.host.invalid:80", "qvstore serve: cannot listen on no.such.host.invalid:80: "},
    };
    for (const Case& c : cases) {
        const std::string command = std::string("'") + QVSTORE + "' serve --listen '" + c.listen + "' 2>&1";
        std::string out;
        EXPECT_EQ(qvtest::runCommand(command, &out), 1) << c.listen;
        EXPECT_EQ(out.substr(0, c.message.size()), c.message) << out;
    }
    // Held open through the loop, or the first case would find its port free.
    close(fd);
}

}  // namespace
