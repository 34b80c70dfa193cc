// The shim preloaded into real Apache HTTP Server 2.4 processes, prefork and
// event MPM, that detach as a daemon does: the listening process exits once
// the master runs. Configuration pushed and figures read through the
// reporters in a real JVM (each read consumes what it read); start, traffic,
// graceful restart and stop.
#include "apache_fixture.h"
#include "http_client.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qvapache;
using qvtest::RawConnection;
using qvtest::RawResponse;
using qvtest::httpRequest;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class ShimApache : public testing::TestWithParam<const char*> {
protected:
    ApacheServer::Options options() {
        ApacheServer::Options o;
        o.mpm = GetParam();
        o.loadModule = false;
        o.detach = true;
        o.singleChild = true;
        o.preload = std::getenv("QV_SHIM_LIBRARY") ? std::getenv("QV_SHIM_LIBRARY") : "";
        o.env["ORMELAN_AGENT_HOME"] = qvtest::agentHomeDir();
        o.env["WEB_SERVER"] = "apache";
        o.env["REQUEST_INTERVAL"] = "1";
        return o;
    }
    bool prefork() const { return std::string(GetParam()) == "prefork"; }

    void TearDown() override {
        if (HasFailure()) std::cerr << "adapter log:\n" << qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log");
    }

    // Reads until the figures hold, then once more a while later so that
    // anything counted beyond them shows. The threaded model publishes every
    // publishPeriod (the push sets 1 s); the pre-forking one at every write
    // call, after the bytes have gone.
    static bool readUntil(qvtest::AgentReadings& read, const std::function<bool(const qvtest::AgentReadings&)>& done) {
        return read.until(done, 30, 1500);
    }
};

TEST_P(ShimApache, MeasuresStartTrafficGracefulRestartAndStop) {
    ApacheServer::Options o = options();
    ASSERT_FALSE(o.preload.empty()) << "QV_SHIM_LIBRARY is not set";
    // The pid file where the shim never looks (Debian keeps apache2's in
    // /run/apache2/): the master is learnt all the same, and removes the
    // store at its stop.
    o.pidFile = "run/apache2.pid";
    ApacheServer s(o);
    mkdir((s.root() + "/run").c_str(), 0755);
    // The shim reads the server's own files under the root it is given:
    // conf/httpd.conf, logs/.ormelan_info (the MPM).
    qvtest::writeFile(s.root() + "/logs/.ormelan_info", std::string(GetParam()) + "\n");
    ASSERT_TRUE(s.start()) << s.lastError();
    const std::string info = s.root() + "/logs/.ormelan";
    ASSERT_TRUE(exists(info)) << qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log");
    const std::string infoText = qvtest::readFile(info);
    const std::string registration = infoText.substr(infoText.find("File=") + 5, infoText.find("\nStructures") - infoText.find("File=") - 5);
    EXPECT_TRUE(exists(registration)) << registration;

    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + info).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("period 3"), "ok 1");
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test alpha.test docs=/docs/*;pages=*.html"), "ok");
    // The configuration reaches a pre-forking child with its first
    // publication, a threaded child's monitor after its next sleep.
    get(s.port(), "/index.html", "warm.test");
    {
        qvtest::AgentReadings warm(agent, {"totals", "site 0 0", "cats 0 2 0"});
        ASSERT_TRUE(readUntil(warm, [](const qvtest::AgentReadings& r) { return r.totals()[1] >= 1; }));
    }

    long sent = 0;
    int requests = 0;
    {
        RawConnection c(s.port());
        for (const char* path : {"/docs/page.html", "/docs/other.txt", "/missing.html", "/old"}) {
            RawResponse r;
            ASSERT_TRUE(c.send(httpRequest(path, "www.alpha.test")));
            ASSERT_TRUE(c.readResponse(&r));
            sent += static_cast<long>(r.size());
            ++requests;
        }
    }
    {
        // Closed before a byte was sent: the server closes without writing.
        RawConnection aborted(s.port());
        ASSERT_TRUE(aborted.connected());
        aborted.close();
    }
    // The abort is counted at the server's close; the one pre-forking child
    // serves the next connection after that close and publishes it with its
    // next write.
    get(s.port(), "/index.html", "other.test");
    ++requests;
    qvtest::AgentReadings read(agent, {"totals", "site 0 0", "cats 0 2 0"});
    EXPECT_TRUE(readUntil(read, [&](const qvtest::AgentReadings& r) {
        return r.totals()[1] >= requests && r.totals()[2] >= 1;
    }));

    const auto& t = read.totals();
    // connections, requests, aborted, errors, bytesSent, bytesReceived, open, 3xx, 4xx, 5xx
    EXPECT_EQ(t[0], 3);
    EXPECT_EQ(t[1], requests);
    EXPECT_EQ(t[2], 1);
    EXPECT_EQ(t[3], 1);
    EXPECT_GE(t[4], sent);
    EXPECT_GT(t[5], 0);
    EXPECT_EQ(t[7], 1);
    EXPECT_EQ(t[8], 1);
    const auto& site = read.of("site 0 0");
    EXPECT_EQ(site[0][0], 1) << "one connection named the site";
    EXPECT_EQ(site[0][1], 4);
    EXPECT_EQ(site[0][3], 1);
    const auto& cats = read.of("cats 0 2 0");
    EXPECT_EQ(cats[0][0], 2) << "/docs/page.html, /docs/other.txt";
    EXPECT_EQ(cats[1][0], 2) << "*.html: page.html, missing.html";
    EXPECT_EQ(cats[1][1], 1);

    // A graceful restart keeps the store (the master keeps listening).
    ASSERT_TRUE(s.gracefulRestart(false)) << s.lastError();
    get(s.port(), "/docs/page.html", "www.alpha.test");
    get(s.port(), "/docs/page.html", "www.alpha.test");
    qvtest::AgentReadings after(agent, {"totals"});
    EXPECT_TRUE(after.until([](const qvtest::AgentReadings& r) { return r.totals()[1] >= 2; }))
        << "new children measure into the same store";

    const int shmid = std::atoi(infoText.c_str() + 6);
    ASSERT_TRUE(s.stop());
    EXPECT_FALSE(segmentLive(shmid)) << "the master removes the store at its exit";
    EXPECT_FALSE(exists(registration)) << "the file the listening process wrote is deleted";
}

// A graceful restart loses nothing: a child of the old generation publishes
// what it counted since its monitor's last round when it ends, whether it
// ends with exit() or, as the event MPM's children do, with _exit(). The
// period is long, so only the child's end can have published the figures.
TEST_P(ShimApache, AGracefulRestartLosesNothing) {
    ApacheServer::Options o = options();
    ASSERT_FALSE(o.preload.empty()) << "QV_SHIM_LIBRARY is not set";
    ApacheServer s(o);
    qvtest::writeFile(s.root() + "/logs/.ormelan_info", std::string(GetParam()) + "\n");
    ASSERT_TRUE(s.start()) << s.lastError();
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + s.root() + "/logs/.ormelan").rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("period 600"), "ok 1");
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");
    {
        RawConnection c(s.port());
        for (int i = 0; i < 5; ++i) {
            RawResponse r;
            ASSERT_TRUE(c.send(httpRequest("/docs/page.html", "www.alpha.test")));
            ASSERT_TRUE(c.readResponse(&r));
        }
    }
    ASSERT_TRUE(s.gracefulRestart(false)) << s.lastError();
    qvtest::AgentReadings read(agent, {"totals", "site 0 0", "cats 0 1 0"});
    EXPECT_TRUE(read.until([](const qvtest::AgentReadings& r) { return r.totals()[1] >= 5; }, 30, 500));
    EXPECT_EQ(read.totals()[1], 5);
    EXPECT_EQ(read.of("site 0 0")[0][1], 5);
    EXPECT_EQ(read.of("cats 0 1 0")[0][0], 5);
    EXPECT_TRUE(s.stop());
}

INSTANTIATE_TEST_SUITE_P(Mpm, ShimApache, testing::Values("prefork", "event"));

}  // namespace
