// The module in a real Apache HTTP Server 2.4, under the prefork and the event
// MPM, with the agent's side in a real JVM: configuration pushed and figures
// read through the reporter libraries.
#include "access_log.h"
#include "agent_figures.h"
#include "apache_fixture.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <vector>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qvapache;

namespace {

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string registrationPath(pid_t pid) {
    return qvtest::agentHomeDir() + "/config/webadapter." + std::to_string(pid);
}

// Sends requests that no site claims until the single child has published
// once and so refreshed its configuration copy, then consumes those figures.
void refreshChild(ApacheServer& server, JavaAgent& agent) {
    ASSERT_EQ(get(server.port(), "/docs/other.txt", "warm-up.test").status, 200);
    agent.command("totals");
}

class ApacheModuleTest : public testing::TestWithParam<const char*> {
protected:
    ApacheServer::Options options(const std::string& interval) {
        ApacheServer::Options o;
        o.mpm = GetParam();
        o.env["ORMELAN_AGENT_HOME"] = qvtest::agentHomeDir();
        if (!interval.empty()) o.env["REQUEST_INTERVAL"] = interval;
        return o;
    }
};

// Totals, two sites with aliases, categories with several patterns (a URI in
// two and three categories), the Qv-Status override, 3xx/4xx/5xx, requests
// without a Host header, hosts of no site, the URI as the request line
// carried it (the server serves "/" as /index.html, query strings and
// percent-encoding stay).
TEST_P(ApacheModuleTest, MeasuresTotalsSitesAndCategories) {
    auto o = options("1");
    o.singleChild = true;
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    JavaAgent agent;
    ASSERT_TRUE(agent.started());
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("push 0 2 www.alpha.test alpha.test,alpha-alias.test:8080 "
                            "home=/;docs=/docs/*;pages=*.html;query=/docs/page.html?*;"
                            "exact=/docs/page.html|/index.html"),
              "ok");
    ASSERT_EQ(agent.command("pushcat 1 2 www.beta.test beta.test flag=/flagged/*;busy=/boom.asis|/old"), "ok");
    refreshChild(server, agent);

    struct Case {
        const char* uri;
        const char* host;       // null: no Host header at all
        const char* headers;
        int wireStatus;
        int countedClass;       // -1: not counted at all
        int site;
        std::vector<int> categories;
    };
    const Case cases[] = {
        {"/", "www.alpha.test", "", 200, 2, 0, {0}},
        {"/docs/page.html", "ALPHA.test:80", "", 200, 2, 0, {1, 2, 4}},
        {"/docs/page.html?x=1", "alpha-alias.test:8080", "", 200, 2, 0, {1, 3}},
        {"/docs/%70age.html", "www.alpha.test", "", 200, 2, 0, {1, 2}},
        {"/missing.html", "www.alpha.test", "", 404, 4, 0, {2}},
        {"/docs/page.html", "www.alpha.test", "If-None-Match: *\r\n", 304, 3, 0, {1, 2, 4}},
        {"/old", "www.beta.test", "", 302, 3, 1, {1}},
        {"/boom.asis", "beta.test:443", "", 503, 5, 1, {1}},
        {"/flagged/ok.html", "www.beta.test", "", 200, 5, 1, {0}},
        {"/docs/page.html", "www.alpha.test:8080", "", 200, 2, -1, {}},
        {"/docs/page.html", "other.test", "", 200, 2, -1, {}},
        {"/docs/page.html", nullptr, "", 200, -1, -1, {}},
    };

    qvtest::ExpectedFigures expected({5, 2});
    for (const Case& c : cases) {
        HttpReply r = get(server.port(), c.uri, c.host, c.headers);
        ASSERT_EQ(r.status, c.wireStatus) << c.uri << " " << (c.host ? c.host : "(no host)");
        if (c.countedClass < 0) continue;
        expected.count(c.countedClass, r.contentLength < 0 ? 0 : r.contentLength, c.site, c.categories);
    }
    // An HTTP/1.1 client that sends no Host header gets 400 and is not counted.
    const std::string curl = "curl -s -o /dev/null -H 'Host:' http://127.0.0.1:" + std::to_string(server.port()) + "/";
    ASSERT_EQ(std::system(curl.c_str()), 0);

    // Bytes received: not measured.
    qvtest::expectAgentReads([&](const std::string& c) { return agent.values(c); }, expected,
                             {.bytesReceived = -5, .timeBelow = 5.0});
    // Everything was consumed: a second reading cycle sees nothing new.
    EXPECT_EQ(agent.values("totals")[0], (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(agent.values("site 0 1")[0][1], 0);
}

// A child publishes every REQUEST_INTERVAL counted transactions, and only
// then; requests without a Host header do not count towards the interval.
TEST_P(ApacheModuleTest, PublishesEveryRequestIntervalTransactions) {
    auto o = options("5");
    o.singleChild = true;
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);

    auto requestsSeen = [&] { return agent.values("totals").at(0).at(1); };
    for (int i = 0; i < 4; ++i) ASSERT_EQ(get(server.port(), "/docs/other.txt", "a.test").status, 200);
    ASSERT_EQ(get(server.port(), "/docs/other.txt", nullptr).status, 200);
    EXPECT_EQ(requestsSeen(), 0);
    ASSERT_EQ(get(server.port(), "/docs/other.txt", "a.test").status, 200);
    EXPECT_EQ(requestsSeen(), 5);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(get(server.port(), "/docs/other.txt", "a.test").status, 200);
    EXPECT_EQ(requestsSeen(), 5);
}

// A child that ends with figures it has not published yet (fewer than
// REQUEST_INTERVAL): they are published as it exits and reach the agent,
// for its sites and categories too. Every child here ends after one
// connection, so each request is published by its child's exit alone.
// (Under the prefork MPM, whose single child ends at once after its
// connection; the event MPM ends its children as their threads wind down,
// too loosely timed for a test of exact figures.)
TEST(ApacheModuleExit, AChildsLastFiguresArePublishedWhenItExits) {
    ApacheServer::Options o;
    o.mpm = "prefork";
    o.env["ORMELAN_AGENT_HOME"] = qvtest::agentHomeDir();
    o.env["REQUEST_INTERVAL"] = "5";
    o.singleChild = true;
    o.extraConfig = "MaxConnectionsPerChild 1\n";
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");

    auto eventually = [](const std::function<bool()>& seen) {
        for (int i = 0; i < 400; ++i) {
            if (seen()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    // Two requests of no site: the children started before the push have
    // gone by then, and both requests were published by their children's exit.
    double warmUp = 0;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(get(server.port(), "/docs/other.txt", "warm-up.test").status, 200);
    EXPECT_TRUE(eventually([&] { return (warmUp += agent.values("totals").at(0).at(1)) >= 2; }));
    EXPECT_EQ(warmUp, 2);

    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(server.port(), "/docs/page.html", "www.alpha.test").status, 200);
    double site = 0, category = 0, total = 0;
    EXPECT_TRUE(eventually([&] {
        total += agent.values("totals").at(0).at(1);
        site += agent.values("site 0 0").at(0).at(1);
        category += agent.values("cats 0 1 0").at(0).at(0);
        return total >= 3 && site >= 3 && category >= 3;
    }));
    EXPECT_EQ(total, 3);
    EXPECT_EQ(site, 3);
    EXPECT_EQ(category, 3);
}

// Threads of one process log transactions at the same time (event MPM):
// nothing is lost or counted twice between the accumulator, the
// configuration copy and publication.
TEST_P(ApacheModuleTest, CountsConcurrentTransactionsExactly) {
    auto o = options("1");
    o.singleChild = true;
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*;pages=*.html"), "ok");
    refreshChild(server, agent);

    constexpr int clients = 8;
    constexpr int perClient = 40;
    std::vector<std::thread> threads;
    std::vector<int> served(clients, 0);
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perClient; ++i)
                if (get(server.port(), "/docs/page.html", t % 2 ? "www.alpha.test" : "other.test").status == 200)
                    ++served[t];
        });
    }
    for (auto& th : threads) th.join();
    int all = 0, alpha = 0;
    for (int t = 0; t < clients; ++t) {
        all += served[t];
        if (t % 2) alpha += served[t];
    }
    ASSERT_EQ(all, clients * perClient);
    const auto totals = agent.values("totals");
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0][1], all);
    EXPECT_EQ(totals[0][4], 512.0 * all);
    EXPECT_EQ(agent.values("site 0 0").at(0).at(1), alpha);
    const auto cats = agent.values("cats 0 2 0");
    ASSERT_EQ(cats.size(), 2u);
    EXPECT_EQ(cats[0][0], alpha);
    EXPECT_EQ(cats[1][0], alpha);
    EXPECT_EQ(cats[1][3], 512.0 * alpha);
}

// The agent reads site 0, then site 1 as the last site of its cycle, while
// the child publishes a request of site 0 before each of the two reads (and
// one of site 1 every other cycle). Every request is read exactly once, for
// the sites and for their categories, cycle after cycle.
TEST_P(ApacheModuleTest, CycleWithPublicationsBetweenItsSiteReadsReadsEveryRequestOnce) {
    constexpr int CYCLES = 6;
    auto o = options("1");
    o.singleChild = true;
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("push 0 2 www.alpha.test - docs=/docs/*;pages=*.html"), "ok");
    ASSERT_EQ(agent.command("pushcat 1 2 www.beta.test - docs=/docs/*"), "ok");
    refreshChild(server, agent);

    double sent[2] = {}, read[2] = {}, readBytes[2] = {};
    double categoryRead[2][2] = {}, categoryBytes[2][2] = {};
    long pageBytes = 0;
    auto request = [&](int site) {
        HttpReply r = get(server.port(), "/docs/page.html", site == 0 ? "www.alpha.test" : "www.beta.test");
        ASSERT_EQ(r.status, 200);
        pageBytes = r.contentLength;
        sent[site] += 1;
    };
    const int categories[2] = {2, 1};
    auto readSite = [&](int site) {
        const auto v = agent.values("site " + std::to_string(site) + " 1");
        ASSERT_EQ(v.size(), 1u);
        read[site] += v[0][1];
        readBytes[site] += v[0][4];
        const auto rows = agent.values("cats " + std::to_string(site) + " " + std::to_string(categories[site]) + " 1");
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(categories[site]));
        for (int c = 0; c < categories[site]; ++c) {
            categoryRead[site][c] += rows[c][0];
            categoryBytes[site][c] += rows[c][3];
        }
    };
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        request(0);
        readSite(0);
        request(0);
        if (cycle % 2) request(1);
        readSite(1);
    }
    readSite(0);
    readSite(1);

    ASSERT_GT(pageBytes, 0);
    EXPECT_EQ(sent[0], 2 * CYCLES);
    EXPECT_EQ(sent[1], CYCLES / 2);
    for (int site = 0; site < 2; ++site) {
        EXPECT_EQ(read[site], sent[site]) << "site " << site;
        EXPECT_EQ(readBytes[site], sent[site] * pageBytes) << "site " << site;
        for (int c = 0; c < categories[site]; ++c) {
            EXPECT_EQ(categoryRead[site][c], sent[site]) << "site " << site << " category " << c;
            EXPECT_EQ(categoryBytes[site][c], sent[site] * pageBytes) << "site " << site << " category " << c;
        }
    }
    EXPECT_EQ(agent.values("totals").at(0).at(1), sent[0] + sent[1]);
}

// One long-lived agent JVM across a server's stop and the next server's
// start: the first read after the stop returns 0 through each class and lets
// go of the store, so nothing of it stays mapped in the JVM and the system
// frees it; detaching the old addresses afterwards is harmless; the next
// store is attached and read as usual.
TEST_P(ApacheModuleTest, LongLivedAgentLetsGoOfAStoppedServersStore) {
    JavaAgent agent;
    ASSERT_TRUE(agent.started());
    int first = -1;
    {
        ApacheServer server(options("1"));
        ASSERT_TRUE(server.start()) << server.lastError();
        first = server.infoShmid();
        ASSERT_GE(first, 0);
        ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
        EXPECT_EQ(agent.command("mapped " + std::to_string(first)), "ok 3") << "one attachment per class";
        for (int i = 0; i < 3; ++i) ASSERT_EQ(get(server.port(), "/docs/page.html", "x.test").status, 200);
        EXPECT_EQ(agent.values("totals").at(0).at(1), 3);
        ASSERT_TRUE(server.stop());
    }
    EXPECT_EQ(agent.command("totals"), "fail 0");
    EXPECT_EQ(agent.command("site 0 0"), "fail 0");
    EXPECT_EQ(agent.command("cats 0 1 0"), "fail 0");
    EXPECT_EQ(agent.command("mapped " + std::to_string(first)), "ok 0");
    shmid_ds ds;
    EXPECT_NE(shmctl(first, IPC_STAT, &ds), 0) << "nobody holds the old store any more: the system freed it";
    EXPECT_EQ(agent.command("detach"), "ok 1 1 1");
    EXPECT_EQ(agent.command("totals"), "fail 0");

    auto o = options("1");
    o.singleChild = true;
    ApacheServer next(o);
    ASSERT_TRUE(next.start()) << next.lastError();
    const int second = next.infoShmid();
    ASSERT_GE(second, 0);
    ASSERT_EQ(agent.command("info " + next.infoFile()).rfind("ok ", 0), 0u);
    EXPECT_EQ(agent.command("mapped " + std::to_string(second)), "ok 3");
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");
    refreshChild(next, agent);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(get(next.port(), "/docs/page.html", "www.alpha.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0).at(1), 4);
    EXPECT_EQ(agent.values("site 0 0").at(0).at(1), 4);
    const auto cats = agent.values("cats 0 1 0");
    ASSERT_EQ(cats.size(), 1u);
    EXPECT_EQ(cats[0][0], 4);
    ASSERT_TRUE(next.stop());
    EXPECT_EQ(agent.command("site 0 0"), "fail 0");
}

// The store across restarts and a stop. A graceful (SIGUSR1) and a full
// restart (SIGHUP) re-read the configuration in the same master: the store
// goes on with its identifier, both files unchanged, the figures no reader
// has taken yet still readable, the pushed configuration in force for the
// new generation's first request. A stop removes the store and the
// registration file.
TEST_P(ApacheModuleTest, RestartsKeepTheStoreAndAStopRemovesIt) {
    ApacheServer server(options("1"));
    ASSERT_TRUE(server.start()) << server.lastError();
    const int shmid = server.infoShmid();
    ASSERT_GE(shmid, 0);
    const std::string registration = registrationPath(server.pid());
    const std::string infoText = "Shmid=" + std::to_string(shmid) + "\nFile=" + registration + "\nStructures=1\n";
    const std::string registrationText = "Listen=127.0.0.1:" + std::to_string(server.port()) + "\nShmid=" +
                                         std::to_string(shmid) + "\nServer_Type=APACHE\nStructures=1\n";
    EXPECT_EQ(qvtest::readFile(server.infoFile()), infoText);
    EXPECT_EQ(qvtest::readFile(registration), registrationText);
    int version = 0;
    ASSERT_TRUE(peekConfigVersion(shmid, &version));
    EXPECT_EQ(version, -1);

    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");
    ASSERT_TRUE(peekConfigVersion(shmid, &version));
    const int pushed = version;
    ASSERT_GT(pushed, 0);

    const std::string kept = "shared memory " + std::to_string(shmid) + " kept for the reloaded configuration";
    auto timesKept = [&] {
        const std::string log = qvtest::readFile(server.adapterLog());
        int n = 0;
        for (auto at = log.find(kept); at != std::string::npos; at = log.find(kept, at + 1)) ++n;
        return n;
    };
    // The server's second configuration pass at start-up already took up
    // the store of its first.
    const int keptAtStart = timesKept();
    const int signals[] = {SIGUSR1, SIGHUP};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(signals[i] == SIGUSR1 ? "graceful restart" : "full restart");
        // Figures published before the restart and not read yet.
        for (int k = 0; k < 3; ++k) ASSERT_EQ(get(server.port(), "/docs/page.html", "www.alpha.test").status, 200);
        ASSERT_TRUE(server.restart(signals[i], [&] { return timesKept() == keptAtStart + i + 1; }))
            << server.lastError();
        EXPECT_EQ(server.infoShmid(), shmid);
        EXPECT_EQ(qvtest::readFile(server.infoFile()), infoText);
        EXPECT_EQ(qvtest::readFile(registration), registrationText);
        EXPECT_TRUE(segmentLive(shmid));
        ASSERT_TRUE(peekConfigVersion(shmid, &version));
        EXPECT_EQ(version, pushed);
        // The new generation's first request counts for its site and
        // category, without a push.
        ASSERT_EQ(get(server.port(), "/docs/page.html", "www.alpha.test").status, 200);
        EXPECT_EQ(agent.values("totals").at(0).at(1), 4) << "the unread figures and the new request";
        EXPECT_EQ(agent.values("site 0 0").at(0).at(1), 4);
        EXPECT_EQ(agent.values("cats 0 1 0").at(0).at(0), 4);
    }

    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(peekConfigVersion(shmid, &version)) << "the agent still holds the store";
    EXPECT_EQ(version, -2);
    EXPECT_FALSE(fileExists(registration));
    EXPECT_EQ(agent.command("totals"), "fail 0");
    EXPECT_FALSE(segmentLive(shmid));

    const std::string log = qvtest::readFile(server.adapterLog());
    EXPECT_TRUE(contains(log, "Shared memory created successfully! " + std::to_string(shmid))) << log;
    EXPECT_EQ(timesKept(), keptAtStart + 2) << log;
    EXPECT_FALSE(contains(log, "Http Socket Already assigned")) << log;
}

using qvtest::LoggedTransaction;

// The access log of the load test: status, Content-Length, Host, request line.
const char ACCESS_LOG_FORMAT[] = "LogFormat \"%>s %{Content-Length}o %{Host}i \\\"%r\\\"\" qvcount\n"
                                 "CustomLog logs/access.log qvcount\n";

std::vector<LoggedTransaction> accessLog(const ApacheServer& server) {
    return qvtest::parseAccessLog(qvtest::readFile(server.root() + "/logs/access.log"));
}

// Under load, three graceful restarts: the old generation's children publish
// what they count until they end, the new generation's first request counts
// for its site without a push (a probe of a site that only the probes
// name), the store and the registration file keep their identifier, and in
// the end the totals, site and category figures that the agent reads equal
// what the server's access log says, exactly. REQUEST_INTERVAL 3: a last
// graceful restart makes the children publish what they still hold.
TEST_P(ApacheModuleTest, GracefulRestartsUnderLoadLoseNothing) {
    auto o = options("3");
    o.extraConfig = ACCESS_LOG_FORMAT;
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    const int shmid = server.infoShmid();
    ASSERT_GE(shmid, 0);
    const std::string registration = registrationPath(server.pid());
    const std::string registrationText = qvtest::readFile(registration);
    ASSERT_FALSE(registrationText.empty());
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("push 0 3 www.alpha.test - docs=/docs/*;pages=*.html"), "ok");
    ASSERT_EQ(agent.command("push 1 3 www.beta.test - old=/old"), "ok");
    ASSERT_EQ(agent.command("push 2 3 www.gamma.test - all=*"), "ok");
    const std::map<std::string, int> siteOf = {{"www.alpha.test", 0}, {"www.beta.test", 1}, {"www.gamma.test", 2}};
    // The categories of each site, as the pushed patterns place a URI.
    auto categoriesOf = [](int site, const std::string& uri) {
        std::vector<int> in;
        if (site == 0 && uri.rfind("/docs/", 0) == 0) in.push_back(0);
        if (site == 0 && uri.size() >= 5 && uri.compare(uri.size() - 5, 5, ".html") == 0) in.push_back(1);
        if (site == 1 && uri == "/old") in.push_back(0);
        if (site == 2) in.push_back(0);
        return in;
    };
    const int categoryCount[3] = {2, 1, 1};

    std::atomic<bool> loading{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
            static const std::pair<const char*, const char*> mix[] = {
                {"/docs/page.html", "www.alpha.test"}, {"/missing.html", "www.alpha.test"},
                {"/old", "www.beta.test"},             {"/docs/other.txt", "www.alpha.test"},
                {"/docs/page.html", "other.test"},     {"/boom.asis", "www.beta.test"},
            };
            for (int i = c; loading; ++i) get(server.port(), mix[i % 6].first, mix[i % 6].second);
        });
    }
    const std::string kept = "shared memory " + std::to_string(shmid) + " kept for the reloaded configuration";
    auto timesKept = [&] {
        const std::string log = qvtest::readFile(server.adapterLog());
        int n = 0;
        for (auto at = log.find(kept); at != std::string::npos; at = log.find(kept, at + 1)) ++n;
        return n;
    };
    auto servedSoFar = [&] { return accessLog(server).size(); };
    bool restarted = true;
    for (int r = 0; r < 3 && restarted; ++r) {
        // Some load first, then the restart in its midst.
        const std::size_t before = servedSoFar();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (servedSoFar() < before + 150 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int keptBefore = timesKept();
        restarted = server.restart(SIGUSR1, [&] { return timesKept() > keptBefore; });
        EXPECT_TRUE(restarted) << server.lastError();
        EXPECT_EQ(get(server.port(), "/docs/page.html", "www.gamma.test").status, 200);
        EXPECT_EQ(server.infoShmid(), shmid);
        EXPECT_EQ(qvtest::readFile(registration), registrationText);
    }
    loading = false;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(restarted);
    const int keptBefore = timesKept();
    ASSERT_TRUE(server.restart(SIGUSR1, [&] { return timesKept() > keptBefore; })) << server.lastError();

    // What the access log says.
    const std::vector<LoggedTransaction> logged = accessLog(server);
    qvtest::ExpectedFigures expected({categoryCount[0], categoryCount[1], categoryCount[2]});
    int probes = 0;
    for (const LoggedTransaction& t : logged) {
        const auto site = siteOf.find(t.host);
        const int s = site == siteOf.end() ? -1 : site->second;
        expected.count(t.status / 100, t.length, s, s < 0 ? std::vector<int>{} : categoriesOf(s, t.uri));
        if (s == 2) ++probes;
    }
    EXPECT_EQ(probes, 3);

    // What the agent reads, until every logged transaction is published.
    const std::vector<std::string> commands = qvtest::cycleCommands(expected);
    qvtest::AgentReadings readings(agent, commands);
    EXPECT_TRUE(readings.until([&](const qvtest::AgentReadings& r) { return r.totals()[1] >= logged.size(); }));
    // Every reading of a published part gives bytes received -5: compare the
    // rest, and that column on its own.
    auto measured = [](std::vector<double> row) {
        row[5] = row[5] < 0 ? -5 : 0;
        return row;
    };
    // Bytes received: not measured.
    EXPECT_EQ(measured(readings.totals()), expected.totals.row(-5)) << logged.size() << " transactions in the access log";
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(measured(readings.of(commands[1 + 2 * s]).at(0)), expected.sites[s].row(-5))
            << "site " << s;
        const auto& rows = readings.of(commands[2 + 2 * s]);
        for (int c = 0; c < categoryCount[s]; ++c)
            EXPECT_EQ(std::vector<double>(rows.at(c).begin(), rows.at(c).begin() + 4), expected.categories[s][c].counters())
                << "site " << s << " category " << c;
    }
}

// A server that detaches reads its configuration first in the starting
// process and then in the detached master: the master does not take up the
// store of the starting process (another process made it) but deletes it
// with its registration file; its own store then goes on across a graceful
// restart and goes at the stop.
TEST_P(ApacheModuleTest, ADetachedMasterTakesUpOnlyItsOwnStore) {
    auto o = options("1");
    o.detach = true;
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    const int shmid = server.infoShmid();
    ASSERT_GE(shmid, 0);
    const std::string created = "Shared memory created successfully! ";
    std::vector<int> ids;
    const std::string log = qvtest::readFile(server.adapterLog());
    for (auto at = log.find(created); at != std::string::npos; at = log.find(created, at + 1))
        ids.push_back(std::atoi(log.c_str() + at + created.size()));
    ASSERT_EQ(ids.size(), 2u) << log;
    EXPECT_EQ(ids[1], shmid);
    shmid_ds ds;
    EXPECT_NE(shmctl(ids[0], IPC_STAT, &ds), 0) << "the starting process's store is deleted";
    EXPECT_TRUE(contains(qvtest::readFile(registrationPath(server.pid())), "Shmid=" + std::to_string(shmid) + "\n"));

    const std::string kept = "shared memory " + std::to_string(shmid) + " kept for the reloaded configuration";
    ASSERT_TRUE(server.restart(SIGUSR1, [&] { return contains(qvtest::readFile(server.adapterLog()), kept); }))
        << server.lastError();
    EXPECT_EQ(server.infoShmid(), shmid);
    EXPECT_TRUE(segmentLive(shmid));
    const std::string registration = registrationPath(server.pid());
    EXPECT_TRUE(fileExists(registration));
    ASSERT_TRUE(server.stop());
    EXPECT_FALSE(segmentLive(shmid));
    EXPECT_FALSE(fileExists(registration));
}

// A server that died without its cleanups leaves its store and registration
// file; its next start deletes both through the store info file and makes
// a new store.
TEST_P(ApacheModuleTest, TheNextStartDeletesACrashedServersStore) {
    ApacheServer server(options("1"));
    ASSERT_TRUE(server.start()) << server.lastError();
    const int first = server.infoShmid();
    ASSERT_GE(first, 0);
    const std::string firstRegistration = registrationPath(server.pid());
    server.crash();
    EXPECT_TRUE(segmentLive(first));
    EXPECT_TRUE(fileExists(firstRegistration));

    ASSERT_TRUE(server.start()) << server.lastError();
    const int second = server.infoShmid();
    EXPECT_NE(second, first);
    shmid_ds ds;
    EXPECT_NE(shmctl(first, IPC_STAT, &ds), 0) << "deleted, and nobody holds it";
    EXPECT_FALSE(fileExists(firstRegistration));
    EXPECT_TRUE(fileExists(registrationPath(server.pid())));
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    ASSERT_EQ(get(server.port(), "/docs/page.html", "x.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0).at(1), 1);
}

// A child that is already serving takes a push at its next request: with
// REQUEST_INTERVAL 5 (no publication in between), every request after the
// push counts for its site and category, the first one included; a second
// push that renames the site takes effect in the same way.
TEST_P(ApacheModuleTest, APushCountsFromTheNextRequest) {
    auto o = options("5");
    o.singleChild = true;
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    // The child has served (and published) before the push.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(get(server.port(), "/docs/page.html", "www.alpha.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0).at(1), 5);
    EXPECT_EQ(agent.values("site 0 0").at(0).at(1), 0);

    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(get(server.port(), "/docs/page.html", "www.alpha.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0).at(1), 5);
    EXPECT_EQ(agent.values("site 0 0").at(0).at(1), 5);
    EXPECT_EQ(agent.values("cats 0 1 0").at(0).at(0), 5);

    ASSERT_EQ(agent.command("push 0 1 www.beta.test - docs=/docs/*"), "ok");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(get(server.port(), "/docs/page.html", i ? "www.beta.test" : "www.alpha.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0).at(1), 5);
    EXPECT_EQ(agent.values("site 0 0").at(0).at(1), 4) << "the old name counts no more";
}

// In single-process mode the process that created the store also serves:
// it counts, and its exit still removes the store. (Started unprivileged: a
// server started as root would serve, and exit, as its User.)
TEST_P(ApacheModuleTest, SingleProcessModeCountsAndRemovesTheStoreAtExit) {
    auto o = options("1");
    o.singleProcess = true;
    o.unprivileged = true;
    const std::string home = qvtest::makeTempDir("xhome");
    chmod(home.c_str(), 0777);
    for (const char* sub : {"/config", "/data", "/logs"}) {
        mkdir((home + sub).c_str(), 0777);
        chmod((home + sub).c_str(), 0777);
    }
    o.env["ORMELAN_AGENT_HOME"] = home;
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    const int shmid = server.infoShmid();
    ASSERT_GE(shmid, 0);
    const std::string registration = home + "/config/webadapter." + std::to_string(server.pid());
    ASSERT_TRUE(fileExists(registration));
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(server.port(), "/docs/page.html", "x.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0).at(1), 3);
    ASSERT_TRUE(server.stop());
    int version = 0;
    ASSERT_TRUE(peekConfigVersion(shmid, &version)) << "the agent still holds the store";
    EXPECT_EQ(version, -2);
    EXPECT_FALSE(fileExists(registration));
    EXPECT_FALSE(segmentLive(shmid));
}

// A piped logger that exits at once is re-spawned by the server's creating
// process; the forked helper runs the child cleanups before its exec and must
// not remove the live store.
TEST_P(ApacheModuleTest, PipedLoggerRespawnLeavesTheStoreAlive) {
    auto o = options("1");
    o.extraConfig = "CustomLog \"|/bin/true\" common\n";
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    const int shmid = server.infoShmid();
    ASSERT_GE(shmid, 0);
    // Wait until the server has re-spawned the logger at least once.
    for (int i = 0; i < 200 && !contains(qvtest::readFile(server.errorLog()), "piped log program"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(contains(qvtest::readFile(server.errorLog()), "piped log program"))
        << qvtest::readFile(server.errorLog());
    std::this_thread::sleep_for(std::chrono::seconds(1));

    int version = 0;
    ASSERT_TRUE(peekConfigVersion(shmid, &version));
    EXPECT_EQ(version, -1);
    EXPECT_TRUE(fileExists(registrationPath(server.pid())));
    JavaAgent agent;
    ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(get(server.port(), "/docs/page.html", "x.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0).at(1), 4);
}

// Without an agent home the server starts, serves and measures; the
// registration file goes to its /tmp/ fallback.
TEST_P(ApacheModuleTest, ServesWithoutAWritableAgentHome) {
    auto o = options("1");
    const std::string missingHome = qvtest::makeTempDir("nohome") + "/missing";
    o.env["ORMELAN_AGENT_HOME"] = missingHome;
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    const int shmid = server.infoShmid();
    {
        JavaAgent agent;
        ASSERT_EQ(agent.command("info " + server.infoFile()).rfind("ok ", 0), 0u);
        EXPECT_EQ(get(server.port(), "/docs/page.html", "x.test").status, 200);
        EXPECT_EQ(agent.values("totals").at(0).at(1), 1);
    }
    std::string fallback = "/tmp/" + missingHome + "/config/webadapter." + std::to_string(server.pid());
    for (std::size_t i = 5; i < fallback.size(); ++i)
        if (fallback[i] == '/') fallback[i] = '_';
    EXPECT_TRUE(fileExists(fallback));
    server.stop();
    // Without a data directory the store lock cannot be taken, so the store
    // stays for the next start to delete; this test deletes it itself.
    if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
    unlink(fallback.c_str());
    EXPECT_GE(shmid, 0);
}

// A segment that cannot be created: one line in the adapter log, and the
// server serves on unmeasured.
TEST_P(ApacheModuleTest, ServesWhenTheSegmentCannotBeCreated) {
    auto o = options("1");
    o.env["LD_PRELOAD"] = buildPath("tests/libqv_shmget_fails.so");
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(server.port(), "/docs/page.html", "x.test").status, 200);
    const std::string log = qvtest::readFile(server.adapterLog());
    EXPECT_TRUE(contains(log, "shared memory cannot be created")) << log;
    EXPECT_TRUE(contains(log, "Disabling Adapter since shared memory cannot be created ")) << log;
    EXPECT_EQ(server.infoShmid(), -1);
    EXPECT_TRUE(server.stop());
}

INSTANTIATE_TEST_SUITE_P(Mpm, ApacheModuleTest, testing::Values("prefork", "event"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
