// The Apache 1.3 SSL bridge end to end, in both builds: the stand-in 1.3
// server (one pre-forked child) with the socket shim preloaded, a TLS
// listener named in its httpd.conf, curl as the client, and the figures read
// through the reporters in a real JVM. Each reading consumes what it read.
//
// An I/O tracer is preloaded ahead of the shim and a helper module logs a
// line into its trace when the server logs a request: the bytes the server
// read on a connection before that line are what the shim had read when the
// bridge handed the request over.
#include "ap13_fixture.h"
#include "java_agent.h"
#include "ssl_fixture.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qvssl_test;
using qvap13::buildPath;
using qvap13::Host13;
using qvtest::JavaAgent;

namespace {

struct Build {
    const char* bridge;  // the module file's stem
    const char* helper;  // the test module of the same flavour
};

const Build builds[] = {
    {"mod_ibm_ormelan", "mod_ssltest_plain"},
    {"mod_ormelan", "mod_ssltest_eapi"},
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.bridge; }

constexpr char SITE[] = "www.alpha.test";
constexpr char OTHER[] = "other.test";
// Site 0 with two categories: docs (0) and pages (1).
constexpr char PUSH_SITE[] = "push 0 1 www.alpha.test - docs=/docs/*;pages=*.html";

// A request the server logged, and what it had read on that connection
// since the connection was accepted.
struct Logged {
    long pid, fd;
    long readBefore;
};

// The logged requests of a trace, in order ("accept PID FD", "read PID FD
// BYTES ...", "logged PID FD" lines).
std::vector<Logged> loggedRequests(const std::string& trace) {
    std::vector<Logged> out;
    std::map<std::pair<long, long>, long> read;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string call;
        long pid = 0, fd = 0, bytes = 0;
        if (!(f >> call >> pid >> fd)) continue;
        if (call == "accept") read[{pid, fd}] = 0;
        else if (call == "read" && f >> bytes) read[{pid, fd}] += bytes;
        else if (call == "logged") out.push_back({pid, fd, read[{pid, fd}]});
    }
    return out;
}

class SslApache13 : public testing::TestWithParam<Build> {
protected:
    void SetUp() override {
        host.writeFile("htdocs/docs/page.html", std::string(512, 'p'));
        host.writeFile("htdocs/docs/index.html", "<html>index</html>\n");
        // The shim takes the process model from here: one connection per process.
        host.writeFile("logs/.ormelan_info", "prefork\n");
    }

    void TearDown() override {
        if (HasFailure())
            std::cerr << "adapter log:\n" << qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log")
                      << "error log:\n" << host.errorLog();
        EXPECT_TRUE(host.stop()) << host.lastError();
        removeStoreOf(host.path("logs/.ormelan"));
    }

    // Starts the server with the bridge and the helper module, the shim
    // (and the tracer) preloaded unless withShim is false.
    bool start(int requestInterval, bool withShim = true) {
        const std::string tls = host.tlsConfig();
        if (tls.empty()) return false;
        const Build& b = GetParam();
        host.writeConfig(host.baseConfig(1) + tls + "LoadModule ormelan_module " +
                         host.installModule(buildPath(std::string("lib/") + b.bridge + ".so")) +
                         "\nLoadModule ssltest_module " +
                         host.installModule(buildPath(std::string("tests/") + b.helper + ".so")) + "\n");
        host.setEnv("ORMELAN_AGENT_HOME", qvtest::agentHomeDir());
        host.setEnv("WEB_SERVER", "apache");
        host.setEnv("WEB_SERVER_ROOT", host.root());
        // Any value but "start": the server runs with its SSL virtual hosts.
        host.setEnv("SSL_FACTOR", "ssl");
        host.setEnv("REQUEST_INTERVAL", std::to_string(requestInterval));
        host.setEnv("QV_IOTRACE", trace());
        if (withShim)
            host.setEnv("LD_PRELOAD", buildPath("tests/libqv_ap13_iotrace.so") + " " +
                                          buildPath("lib/libapache_qv_wa.so"));
        return host.start();
    }

    std::string trace() const { return host.path("logs/io.trace"); }

    // The agent with site 0 pushed, and the server's child holding the
    // configuration: a plain request, which the child publishes at once
    // (REQUEST_INTERVAL 1) and with that takes the configuration; what it
    // counted is read away. The child publishes after its write, which may
    // come after curl has the response: the totals are read until they show
    // the request.
    bool attachAndConfigure() {
        if (agent().command("info " + host.path("logs/.ormelan")).rfind("ok ", 0) != 0) return false;
        if (agent().command(PUSH_SITE) != "ok") return false;
        const CurlRun warm = curl({url(host.port(), "/docs/page.html", false)}, {"-H", std::string("Host: ") + OTHER});
        if (warm.exitCode != 0) return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const Row totals = row(agent(), "totals");
            if (!totals.empty() && totals[REQUESTS] >= 1) break;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        agent().command("site 0 0");
        agent().command("cats 0 2 0");
        return true;
    }

    // A plain request for no site: the child publishes what it has counted
    // since its last publication, the closes of earlier connections included.
    void publishPending() { curl({url(host.port(), "/docs/page.html", false)}, {"-H", std::string("Host: ") + OTHER}); }

    static std::vector<std::string> hostHeader(const char* name) { return {"-H", std::string("Host: ") + name}; }

    // Both categories of site 0 read one answered request, none in flight.
    void expectOneAnsweredRequestInEachCategory() {
        const std::vector<Row> cats = rows(agent(), "cats 0 2 0");
        ASSERT_EQ(cats.size(), 2u);
        for (const Row& c : cats) {
            EXPECT_EQ(c[CAT_REQUESTS], 1);
            EXPECT_EQ(c[CAT_IN_FLIGHT], 0);
            EXPECT_EQ(c[CAT_ERRORS], 0);
        }
    }

    // The agent's JVM, started on first use.
    JavaAgent& agent() {
        if (!agent_) agent_ = std::make_unique<JavaAgent>();
        return *agent_;
    }

    Host13 host;
    std::unique_ptr<JavaAgent> agent_;
};

TEST_P(SslApache13, SslRequestCountsForItsSiteWithTheEncryptedBytesRead) {
    ASSERT_TRUE(start(1)) << host.lastError();
    ASSERT_TRUE(attachAndConfigure());

    const CurlRun run = curl({url(host.tlsPort(), "/docs/page.html", true)}, hostHeader(SITE));
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_EQ(run.transfers.size(), 1u);
    EXPECT_EQ(run.transfers[0].status, 200);

    // The bridge's response publishes: the figures are those of this
    // connection up to the response.
    const std::vector<Logged> logged = loggedRequests(qvtest::readFile(trace()));
    ASSERT_EQ(logged.size(), 2u) << "the warm-up and the SSL request";
    const long encrypted = logged.back().readBefore;
    EXPECT_GT(encrypted, run.transfers[0].requestBytes) << "a TLS handshake and record around the request";

    const Row site = row(agent(), "site 0 0");
    ASSERT_FALSE(site.empty());
    EXPECT_EQ(site[CONNECTIONS], 1);
    EXPECT_EQ(site[REQUESTS], 1);
    EXPECT_EQ(site[BYTES_RECEIVED], encrypted) << "every byte the shim read on the connection up to the request";
    EXPECT_GT(site[BYTES_SENT], 512);
    EXPECT_EQ(site[ERRORS], 0);
    EXPECT_EQ(site[ABORTED], 0);

    const Row totals = row(agent(), "totals");
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals[CONNECTIONS], 1);
    EXPECT_EQ(totals[REQUESTS], 1) << "the shim counts no requests of its own on an SSL connection";
    EXPECT_EQ(totals[BYTES_RECEIVED], encrypted);

    expectOneAnsweredRequestInEachCategory();
}

TEST_P(SslApache13, ServerErrorCountsAsClassFiveAndTheConnectionAsAnswered) {
    ASSERT_TRUE(start(1)) << host.lastError();
    ASSERT_TRUE(attachAndConfigure());

    const CurlRun run = curl({url(host.tlsPort(), "/status/500", true)}, hostHeader(SITE));
    ASSERT_EQ(run.transfers.size(), 1u) << run.errors;
    EXPECT_EQ(run.transfers[0].status, 500);
    // The connection has closed by now; its close is published with the
    // next publication.
    publishPending();

    Row totals = row(agent(), "totals");
    const Row site = row(agent(), "site 0 0");
    ASSERT_FALSE(totals.empty());
    ASSERT_FALSE(site.empty());
    EXPECT_EQ(totals[S5XX], 1);
    EXPECT_EQ(totals[ERRORS], 1);
    EXPECT_EQ(totals[ABORTED], 0) << "the bridge marked the connection as answered";
    EXPECT_EQ(totals[REQUESTS], 2) << "the SSL request and the plain one";
    EXPECT_EQ(site[REQUESTS], 1);
    EXPECT_EQ(site[S5XX], 1);
    EXPECT_EQ(site[ERRORS], 1);
    EXPECT_EQ(site[ABORTED], 0);
    EXPECT_EQ(site[S4XX] + site[S3XX], 0);
}

TEST_P(SslApache13, PlainRequestIsCountedByTheShimAloneOnce) {
    ASSERT_TRUE(start(1)) << host.lastError();
    ASSERT_TRUE(attachAndConfigure());

    const CurlRun run = curl({url(host.port(), "/docs/page.html", false)}, hostHeader(SITE));
    ASSERT_EQ(run.transfers.size(), 1u) << run.errors;
    EXPECT_EQ(run.transfers[0].status, 200);
    // Whatever the bridge might have added after the shim's publication at
    // the response's write goes out with the next one.
    publishPending();

    const Row site = row(agent(), "site 0 0");
    ASSERT_FALSE(site.empty());
    EXPECT_EQ(site[CONNECTIONS], 1);
    EXPECT_EQ(site[REQUESTS], 1);
    EXPECT_EQ(site[BYTES_RECEIVED], run.transfers[0].requestBytes) << "the plain request as it was sent";
    const std::vector<Row> cats = rows(agent(), "cats 0 2 0");
    ASSERT_EQ(cats.size(), 2u);
    EXPECT_EQ(cats[0][CAT_REQUESTS], 1);
    EXPECT_EQ(cats[0][CAT_IN_FLIGHT], 0);
}

TEST_P(SslApache13, DirectoryIndexOverSslCountsOnce) {
    ASSERT_TRUE(start(1)) << host.lastError();
    ASSERT_TRUE(attachAndConfigure());

    // Translation runs for the request, for the subrequest that finds the
    // index and for the internal redirect to it.
    const CurlRun run = curl({url(host.tlsPort(), "/docs/", true)}, hostHeader(SITE));
    ASSERT_EQ(run.transfers.size(), 1u) << run.errors;
    EXPECT_EQ(run.transfers[0].status, 200);

    const Row site = row(agent(), "site 0 0");
    ASSERT_FALSE(site.empty());
    EXPECT_EQ(site[REQUESTS], 1);
    const std::vector<Row> cats = rows(agent(), "cats 0 2 0");
    ASSERT_EQ(cats.size(), 2u);
    EXPECT_EQ(cats[0][CAT_REQUESTS], 1) << "/docs/ under docs";
    EXPECT_EQ(cats[0][CAT_IN_FLIGHT], 0);
    EXPECT_EQ(cats[1][CAT_REQUESTS], 0) << "the index's own URI is the server's, not the client's";
    EXPECT_EQ(cats[1][CAT_IN_FLIGHT], 0);
}

TEST_P(SslApache13, RequestAnsweredBeforeTranslationLeavesThePreviousRequestAlone) {
    ASSERT_TRUE(start(1)) << host.lastError();
    ASSERT_TRUE(attachAndConfigure());

    // One connection: a page, then a path the server refuses as it reads it
    // (400), before any module translates it.
    const CurlRun run = curl({url(host.tlsPort(), "/docs/page.html", true), url(host.tlsPort(), "/../x", true)},
                             {"--path-as-is", "-H", std::string("Host: ") + SITE});
    ASSERT_EQ(run.transfers.size(), 2u) << run.errors;
    EXPECT_EQ(run.transfers[0].status, 200);
    EXPECT_EQ(run.transfers[1].status, 400);
    publishPending();

    const Row site = row(agent(), "site 0 0");
    ASSERT_FALSE(site.empty());
    EXPECT_EQ(site[REQUESTS], 1);
    EXPECT_EQ(site[S4XX], 0) << "the 400 was never handed over, so it is not the page's";
    EXPECT_EQ(site[ERRORS], 0);
    EXPECT_EQ(site[ABORTED], 0);
    expectOneAnsweredRequestInEachCategory();
}

TEST_P(SslApache13, FifthSslResponsePublishes) {
    ASSERT_TRUE(start(5)) << host.lastError();
    ASSERT_EQ(agent().command("info " + host.path("logs/.ormelan")).rfind("ok ", 0), 0u);

    const std::string page = url(host.tlsPort(), "/docs/page.html", true);
    const CurlRun four = curl({page, page, page, page});
    ASSERT_EQ(four.transfers.size(), 4u) << four.errors;
    Row totals = row(agent(), "totals");
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals[REQUESTS], 0) << "four responses publish nothing";
    EXPECT_EQ(totals[CONNECTIONS], 0);

    const CurlRun fifth = curl({page});
    ASSERT_EQ(fifth.transfers.size(), 1u) << fifth.errors;
    totals = row(agent(), "totals");
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals[REQUESTS], 5);
    EXPECT_EQ(totals[CONNECTIONS], 2) << "curl kept one connection for the four";
    EXPECT_EQ(totals[ABORTED], 0);
    EXPECT_EQ(totals[ERRORS], 0);
    EXPECT_GT(totals[BYTES_RECEIVED], 0);
}

TEST_P(SslApache13, ServerCannotLoadTheBridgeWithoutTheShim) {
    EXPECT_FALSE(start(1, false));
    EXPECT_NE(host.startOutput().find("undefined symbol"), std::string::npos) << host.startOutput();
}

INSTANTIATE_TEST_SUITE_P(Builds, SslApache13, testing::ValuesIn(builds),
                         [](const testing::TestParamInfo<Build>& info) { return std::string(info.param.bridge); });

}  // namespace
