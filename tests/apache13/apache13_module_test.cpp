// The 1.3 module in the stand-in server, in both builds (plain and extended
// record), driven by curl, with the agent's side in a real JVM: configuration
// pushed and figures read through the reporter libraries.
//
// The reporters consume what they read, so each expectation reads its
// figures once; a reading that waits for a publication adds up what it read.
#include "access_log.h"
#include "agent_figures.h"
#include "ap13_fixture.h"
#include "java_agent.h"
#include "store_layout.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using qvap13::buildPath;
using qvap13::fetch;
using qvap13::Host13;
using qvap13::Reply;
using qvap13::url;
using qvtest::JavaAgent;

namespace {

using qvtest::Row;
using namespace qvtest::columns;

struct Build {
    const char* stem;    // the module file's stem and the record's name field
    const char* shaper;  // the test module of the same flavour
    const char* flavour; // as the server reports it
};

const Build builds[] = {
    {"mod_ibm_qv1", "mod_shaper_plain", "AP13"},
    {"mod_qv1", "mod_shaper_eapi", "EAPI"},
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.stem; }

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string adapterLogPath() { return qvtest::agentHomeDir() + "/logs/web_log"; }

std::string registrationPath(pid_t pid) {
    return qvtest::agentHomeDir() + "/config/webadapter." + std::to_string(pid);
}

// The number after "Shmid=" in a store info file, or -1.
int shmidIn(const std::string& infoText) {
    const std::size_t at = infoText.find("Shmid=");
    return at == std::string::npos ? -1 : std::atoi(infoText.c_str() + at + 6);
}

// True while the segment exists and is not marked for deletion.
bool segmentLive(int shmid) {
    shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) != 0) return false;
    return (ds.shm_perm.mode & SHM_DEST) == 0;
}

// The segment's identifier is gone from the system: deleted, and nobody
// holds it any more.
bool segmentGone(int shmid) {
    shmid_ds ds;
    return shmctl(shmid, IPC_STAT, &ds) != 0;
}

// What the store says of itself: configVersion and the semaphore of
// structure 0; false when it cannot be attached.
bool peekStore(int shmid, int* version, int* semaphore) {
    void* p = shmat(shmid, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) return false;
    *version = static_cast<const ConfigArea*>(p)->configVersion;
    *semaphore = storeResults(p)[0].semaphoreId;
    shmdt(p);
    return true;
}

// Value of the semaphore, or -1 when the set does not exist.
int semaphoreValue(int semid) { return semctl(semid, 0, GETVAL); }

Row sum(const Row& a, const Row& b) {
    Row s = a.size() >= b.size() ? a : b;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s[i] = a[i] + b[i];
    return s;
}

class Apache13ModuleTest : public testing::TestWithParam<Build> {
protected:
    void SetUp() override {
        logStart = qvtest::readFile(adapterLogPath()).size();
        host.setEnv("ORMELAN_AGENT_HOME", qvtest::agentHomeDir());
        host.writeFile("htdocs/index.html", "<html><body>home</body></html>\n");
        host.writeFile("htdocs/docs/page.html", std::string(512, 'p'));
        host.writeFile("htdocs/empty.html", "");
    }

    // The store outlives its server: each test deletes the last one it left.
    void TearDown() override {
        EXPECT_TRUE(host.stop()) << host.lastError();
        const int shmid = shmidIn(host.readFile("logs/.ormelan"));
        if (shmid < 0) return;
        int version = 0, semaphore = -1;
        if (peekStore(shmid, &version, &semaphore) && semaphore >= 0) semctl(semaphore, 0, IPC_RMID);
        shmctl(shmid, IPC_RMID, nullptr);
        for (pid_t pid : startedPids) unlink(registrationPath(pid).c_str());
    }

    // LoadModule lines for this build, the shaper first when asked for.
    std::string modules(bool withShaper = false) {
        std::string lines;
        if (withShaper)
            lines += "LoadModule shaper_module " +
                     host.installModule(buildPath("tests/" + std::string(GetParam().shaper) + ".so")) + "\n";
        return lines + "LoadModule qv1_module " +
               host.installModule(buildPath("lib/" + std::string(GetParam().stem) + ".so")) + "\n";
    }

    // Starts the server with REQUEST_INTERVAL set and checks that it runs
    // this build's flavour.
    void start(const std::string& config, const std::string& interval) {
        host.writeConfig(config);
        host.setEnv("REQUEST_INTERVAL", interval);
        ASSERT_TRUE(host.start()) << host.lastError();
        startedPids.push_back(host.pid());
        ASSERT_TRUE(contains(host.errorLog(), std::string(GetParam().flavour) + " modules")) << host.errorLog();
    }

    // The adapter log's lines written since the test began.
    std::string adapterLog() const { return qvtest::readFile(adapterLogPath()).substr(logStart); }

    std::string infoPath() const { return host.path("logs/.ormelan"); }
    int infoShmid() const { return shmidIn(host.readFile("logs/.ormelan")); }

    void attach() { ASSERT_EQ(agent.command("info " + infoPath()).rfind("ok ", 0), 0u) << infoPath(); }

    // Reads the totals until their requests reach `requests` (publications
    // may land a moment after the client has its response), adding up what
    // each read consumed.
    Row totalsOf(double requests) {
        Row total(10, 0.0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            const auto v = agent.values("totals");
            if (v.size() == 1) total = sum(total, v[0]);
            if (total[REQUESTS] >= requests) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        return total;
    }

    Row site(int s, int lastSite) {
        const auto v = agent.values("site " + std::to_string(s) + " " + std::to_string(lastSite));
        return v.size() == 1 ? v[0] : Row{};
    }

    std::vector<Row> categories(int s, int count, int lastSite) {
        return agent.values("cats " + std::to_string(s) + " " + std::to_string(count) + " " +
                            std::to_string(lastSite));
    }

    // One request; fails the test unless the server answered `status`.
    Reply request(const std::string& path, const char* hostHeader, int status, std::vector<std::string> args = {},
                  bool tls = false) {
        args.push_back("-H");
        args.push_back(hostHeader ? std::string("Host: ") + hostHeader : std::string("Host:"));
        if (tls) args.push_back("-k");
        Reply r = fetch(url(tls ? host.tlsPort() : host.port(), path, tls), args);
        EXPECT_EQ(r.status, status) << path << " " << (hostHeader ? hostHeader : "(no Host)");
        return r;
    }

    // With REQUEST_INTERVAL 1: a request of no site, whose publication gives
    // the child the configuration pushed after it started; its figures are
    // consumed.
    void refreshChild() {
        request("/docs/page.html", "warm-up.test", 200);
        EXPECT_EQ(totalsOf(1)[REQUESTS], 1);
    }

    Host13 host;
    JavaAgent agent;
    std::vector<pid_t> startedPids;
    std::size_t logStart = 0;
};

// Totals, two sites, categories of several patterns, over HTTP and TLS: each
// request counted once, its connection and request when it is read and its
// status class and bytes when it is logged. "/" (served as /index.html by a
// subrequest and an internal redirect) counts in its site but in no
// category; the URI is the one of the request line, query included; the
// "Qv-Status" override (500 over 200; 0, text and empty leave the status);
// requests of no site and without Host count in the totals only.
TEST_P(Apache13ModuleTest, CountsEachRequestInTwoStepsForTotalsSitesAndCategories) {
    const std::string tls = host.tlsConfig();
    ASSERT_FALSE(tls.empty()) << host.lastError();
    for (const char* dir : {"qv500", "qvzero", "qvtext", "qvempty", "q"})
        host.writeFile(std::string("htdocs/") + dir + "/ok.html", "ok\n");
    const std::string qvStatus = "QvResponseHeader /qv500/ Qv-Status 500\n"
                                 "QvResponseHeader /qvzero/ Qv-Status 0\n"
                                 "QvResponseHeader /qvtext/ Qv-Status abc\n"
                                 "QvResponseHeader /qvempty/ Qv-Status \"\"\n";
    ASSERT_NO_FATAL_FAILURE(start(host.baseConfig(1) + tls + modules() + qvStatus, "1"));
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(agent.command("push 0 2 www.alpha.test alpha.test docs=/docs/*;pages=*.html;all=/*"), "ok");
    ASSERT_EQ(agent.command("pushcat 1 2 www.beta.test - q=/q/*"), "ok");
    refreshChild();

    struct Case {
        const char* path;
        const char* host;  // null: no Host header
        bool tls, head;
        int wireStatus;
        int countedClass;
        int site;
        std::vector<int> categories;
    };
    const Case cases[] = {
        {"/", "www.alpha.test", false, false, 200, 2, 0, {}},
        {"/index.html", "www.alpha.test", false, false, 200, 2, 0, {1, 2}},
        {"/docs/page.html", "ALPHA.test:80", false, false, 200, 2, 0, {0, 1, 2}},
        {"/docs/page.html?x=1", "alpha.test", false, false, 200, 2, 0, {0, 2}},
        {"/docs/page.html", "www.alpha.test", false, true, 200, 2, 0, {0, 1, 2}},
        {"/missing.html", "www.alpha.test", false, false, 404, 4, 0, {1, 2}},
        {"/docs", "www.alpha.test", false, false, 301, 3, 0, {2}},
        {"/qv500/ok.html", "www.alpha.test", false, false, 200, 5, 0, {1, 2}},
        {"/qvzero/ok.html", "www.alpha.test", false, false, 200, 2, 0, {1, 2}},
        {"/qvtext/ok.html", "www.alpha.test", false, false, 200, 2, 0, {1, 2}},
        {"/qvempty/ok.html", "www.alpha.test", false, false, 200, 2, 0, {1, 2}},
        {"/docs/page.html", "www.alpha.test", true, false, 200, 2, 0, {0, 1, 2}},
        {"/q/ok.html", "www.beta.test", false, false, 200, 2, 1, {0}},
        {"/q/ok.html", nullptr, false, false, 200, 2, -1, {}},
        {"/docs/page.html", "other.test", false, false, 200, 2, -1, {}},
        {"/docs/page.html", "www.alpha.test:8080", false, false, 200, 2, -1, {}},
    };

    struct Figures {
        Row row = Row(10, 0.0);
        void add(int cls, double bytes) {
            row[CONNECTIONS] += 1;
            row[REQUESTS] += 1;
            row[BYTES_SENT] += bytes;
            if (cls == 3) row[S3XX] += 1;
            if (cls == 4) row[S4XX] += 1, row[ERRORS] += 1;
            if (cls == 5) row[S5XX] += 1, row[ERRORS] += 1;
        }
    } totals, sites[2];
    struct CategoryFigures {
        double requests = 0, errors = 0, bytes = 0, timed = 0;
    } cats[2][3];
    for (const Case& c : cases) {
        std::vector<std::string> args;
        if (c.head) args.push_back("-I");
        const Reply r = request(c.path, c.host, c.wireStatus, args, c.tls);
        // A HEAD response sends nothing, but its Content-Length is counted.
        const double bytes = c.head ? std::atof(qvap13::headerValue(r.head, "Content-Length").c_str())
                                    : static_cast<double>(r.body.size());
        if (c.head) {
            EXPECT_EQ(bytes, 512);
        }
        totals.add(c.countedClass, bytes);
        if (c.site < 0) continue;
        sites[c.site].add(c.countedClass, bytes);
        for (int k : c.categories) {
            CategoryFigures& f = cats[c.site][k];
            f.requests += 1;
            f.bytes += bytes;
            if (c.countedClass >= 4) f.errors += 1;
            else f.timed += 1;
        }
    }

    const Row t = totalsOf(std::size(cases));
    EXPECT_EQ(t, totals.row) << "bytesReceived reads 0, openConnections is not published";
    for (int s = 0; s < 2; ++s) EXPECT_EQ(site(s, 1), sites[s].row) << "site " << s;
    const int catCount[2] = {3, 1};
    for (int s = 0; s < 2; ++s) {
        const auto rows = categories(s, catCount[s], 1);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(catCount[s]));
        for (int k = 0; k < catCount[s]; ++k) {
            SCOPED_TRACE("site " + std::to_string(s) + " category " + std::to_string(k));
            const CategoryFigures& f = cats[s][k];
            ASSERT_EQ(rows[k].size(), 6u);
            EXPECT_EQ(rows[k][CAT_REQUESTS], f.requests);
            EXPECT_EQ(rows[k][CAT_ERRORS], f.errors);
            EXPECT_EQ(rows[k][CAT_ABORTED], 0);
            EXPECT_EQ(rows[k][CAT_BYTES], f.bytes);
            EXPECT_GT(rows[k][CAT_AVG_TIME], 0.0);
            EXPECT_LT(rows[k][CAT_AVG_TIME], 5.0);
            EXPECT_EQ(rows[k][CAT_IN_FLIGHT], 0) << "every request read was logged";
        }
    }
    // A category whose only request was overridden to 500 has no time.
    ASSERT_EQ(agent.command("push 2 3 www.gamma.test - failing=/qv500/*"), "ok");
    refreshChild();
    request("/qv500/ok.html", "www.gamma.test", 200);
    EXPECT_EQ(totalsOf(1)[S5XX], 1);
    const auto failing = categories(2, 1, 2);
    ASSERT_EQ(failing.size(), 1u);
    EXPECT_EQ(failing[0], (Row{1, 1, 0, 3, 0, 0})) << "errors and bytes, no response time";
    // Everything was consumed: nothing is counted twice.
    EXPECT_EQ(site(0, 2), Row(10, 0.0));
}

// The length counted for a response: its "Content-length" header, else
// (absent, 0 or negative) the bytes the server sent, else the body's length;
// 0 when none gives a positive number. The shaper module, loaded first, gives
// the response a header table without the server's own header, or a body
// length field of its own.
TEST_P(Apache13ModuleTest, CountsTheHeaderLengthElseTheBytesSentElseTheContentLength) {
    ASSERT_NO_FATAL_FAILURE(start(host.baseConfig(1) + modules(true), "1"));
    ASSERT_NO_FATAL_FAILURE(attach());
    const std::string shaped = "X-Shape-Headers-Out: request";
    struct Case {
        const char* name;
        const char* path;
        std::vector<std::string> args;
        double counted;
    };
    const Case cases[] = {
        {"the server's header", "/docs/page.html", {}, 512},
        {"the header of a HEAD response, nothing sent", "/docs/page.html", {"-I"}, 512},
        {"no header: the bytes sent", "/docs/page.html", {"-H", shaped}, 512},
        {"header 0: the bytes sent", "/docs/page.html", {"-H", shaped, "-H", "Content-Length: 0"}, 512},
        {"negative header: the bytes sent", "/docs/page.html", {"-H", shaped, "-H", "Content-Length: -7"}, 512},
        {"a header wins over the bytes sent", "/docs/page.html",
         {"-H", shaped, "-X", "GET", "--data-binary", std::string(300, 'b')}, 300},
        {"the bytes sent win over the content length", "/docs/page.html",
         {"-H", shaped, "-H", "X-Shape-Clength: 100"}, 512},
        {"no header, nothing sent: the content length", "/docs/page.html", {"-I", "-H", shaped}, 512},
        {"no header, nothing sent, negative content length", "/docs/page.html",
         {"-I", "-H", shaped, "-H", "X-Shape-Clength: -1"}, 0},
        {"nothing anywhere", "/empty.html", {"-I", "-H", shaped}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request(c.path, "any.test", 200, c.args);
        const Row t = totalsOf(1);
        EXPECT_EQ(t[REQUESTS], 1);
        EXPECT_EQ(t[BYTES_SENT], c.counted);
    }
}

// A child takes the store's configuration when it starts, so its first
// transactions count for their sites; a child publishes what it has pending
// when it leaves (here after MaxRequestsPerChild 3, with REQUEST_INTERVAL 5:
// no child ever reaches its interval).
TEST_P(Apache13ModuleTest, ChildTakesTheConfigurationAtStartAndPublishesAtExit) {
    ASSERT_NO_FATAL_FAILURE(start(host.baseConfig(1) + modules() + "MaxRequestsPerChild 3\n", "5"));
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");

    // The first child serves three requests of no site and leaves.
    for (int i = 0; i < 3; ++i) request("/docs/page.html", "other.test", 200);
    Row t = totalsOf(3);
    EXPECT_EQ(t[REQUESTS], 3) << "published when the child left";
    EXPECT_EQ(t[BYTES_SENT], 3 * 512);

    // Its successor started after the push.
    for (int i = 0; i < 3; ++i) request("/docs/page.html", "www.alpha.test", 200);
    t = totalsOf(3);
    EXPECT_EQ(t[REQUESTS], 3);
    const Row s = site(0, 0);
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(s[REQUESTS], 3) << "the fresh child's first transactions count for their site";
    EXPECT_EQ(s[BYTES_SENT], 3 * 512);
    const auto cats = categories(0, 1, 0);
    ASSERT_EQ(cats.size(), 1u);
    EXPECT_EQ(cats[0][CAT_REQUESTS], 3);
    EXPECT_GT(cats[0][CAT_AVG_TIME], 0.0);
    EXPECT_EQ(cats[0][CAT_IN_FLIGHT], 0);
}

// The store outlives its server: a stop leaves the segment (not marked
// removed), its semaphore and the registration file, with the figures the
// children published as they left; the next start deletes all of it through
// "logs/.ormelan" and writes both files anew. The root comes from
// WEB_SERVER_ROOT, without its "/".
TEST_P(Apache13ModuleTest, StopLeavesTheStoreAndTheNextStartDeletesIt) {
    host.setEnv("WEB_SERVER_ROOT", host.root());
    const std::string tls = host.tlsConfig();
    ASSERT_FALSE(tls.empty()) << host.lastError();
    const std::string config = host.baseConfig(2) + tls + modules();
    ASSERT_NO_FATAL_FAILURE(start(config, "5"));
    const pid_t firstPid = host.pid();
    const int first = infoShmid();
    ASSERT_GE(first, 0);
    const std::string registration = registrationPath(firstPid);
    EXPECT_EQ(host.readFile("logs/.ormelan"),
              "Shmid=" + std::to_string(first) + "\nFile=" + registration + "\nStructures=1\n");
    const std::string listen = "Listen=127.0.0.1:" + std::to_string(host.port()) + ",127.0.0.1:" +
                               std::to_string(host.tlsPort()) + "\n";
    EXPECT_EQ(qvtest::readFile(registration),
              listen + "Shmid=" + std::to_string(first) + "\nServer_Type=APACHE\nStructures=1\n");
    std::string log = adapterLog();
    EXPECT_TRUE(contains(log, "  " + infoPath() + " file not Exist for shared mem check\n")) << log;
    EXPECT_TRUE(contains(log, "  shared memory successfully created\n")) << log;

    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");
    for (int i = 0; i < 2; ++i) request("/docs/page.html", "other.test", 200);
    request("/docs/page.html", "www.alpha.test", 200, {}, true);
    ASSERT_TRUE(host.stop()) << host.lastError();

    int version = 0, semaphore = -1;
    ASSERT_TRUE(peekStore(first, &version, &semaphore));
    EXPECT_TRUE(segmentLive(first));
    EXPECT_GT(version, 0) << "the time of the push, not removed";
    EXPECT_EQ(semaphoreValue(semaphore), 1);
    EXPECT_TRUE(fileExists(registration));
    const Row t = totalsOf(3);
    EXPECT_EQ(t[REQUESTS], 3) << "the children published what they had when they stopped";
    EXPECT_EQ(t[BYTES_RECEIVED], 0);

    ASSERT_EQ(agent.command("detach"), "ok 1 1 1");
    ASSERT_NO_FATAL_FAILURE(start(config, "5"));
    const int second = infoShmid();
    ASSERT_GE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(segmentGone(first)) << "deleted, and nobody holds it";
    EXPECT_EQ(semaphoreValue(semaphore), -1);
    EXPECT_FALSE(fileExists(registration));
    EXPECT_EQ(host.readFile("logs/.ormelan"),
              "Shmid=" + std::to_string(second) + "\nFile=" + registrationPath(host.pid()) + "\nStructures=1\n");
    EXPECT_EQ(qvtest::readFile(registrationPath(host.pid())),
              listen + "Shmid=" + std::to_string(second) + "\nServer_Type=APACHE\nStructures=1\n");
    log = adapterLog();
    EXPECT_EQ(countOf(log, "  shared memory successfully created\n"), 2) << log;
    EXPECT_FALSE(contains(log, "Already assigned")) << log;
}

// A graceful restart reloads the module in the same parent, and the store
// goes on: same identifier and semaphore, both files as they were, the
// figures no reader has taken yet still readable, and the new generation's
// first request counts for its site and category without a push.
TEST_P(Apache13ModuleTest, GracefulRestartKeepsTheStore) {
    ASSERT_NO_FATAL_FAILURE(start(host.baseConfig(1) + modules(), "1"));
    const int shmid = infoShmid();
    ASSERT_GE(shmid, 0);
    int version = 0, semaphore = -1;
    ASSERT_TRUE(peekStore(shmid, &version, &semaphore));
    const std::string infoText = host.readFile("logs/.ormelan");
    const std::string registrationText = qvtest::readFile(registrationPath(host.pid()));
    ASSERT_FALSE(registrationText.empty());
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");
    request("/docs/page.html", "www.alpha.test", 200);  // published, not read

    for (int r = 1; r <= 2; ++r) {
        SCOPED_TRACE("restart " + std::to_string(r));
        ASSERT_TRUE(host.gracefulRestart()) << host.lastError();
        EXPECT_EQ(infoShmid(), shmid);
        EXPECT_EQ(host.readFile("logs/.ormelan"), infoText);
        EXPECT_EQ(qvtest::readFile(registrationPath(host.pid())), registrationText);
        int now = 0, nowSemaphore = -1;
        ASSERT_TRUE(peekStore(shmid, &now, &nowSemaphore));
        EXPECT_GT(now, 0) << "the pushed configuration, not removed";
        EXPECT_EQ(nowSemaphore, semaphore);
        EXPECT_TRUE(segmentLive(shmid));
        request("/docs/page.html", "www.alpha.test", 200);
        EXPECT_EQ(totalsOf(r == 1 ? 2 : 1)[REQUESTS], r == 1 ? 2 : 1);
        EXPECT_EQ(site(0, 0)[REQUESTS], r == 1 ? 2 : 1) << "the new generation counts for its site at once";
        EXPECT_EQ(categories(0, 1, 0).at(0)[CAT_REQUESTS], r == 1 ? 2 : 1);
    }
    const std::string log = adapterLog();
    EXPECT_EQ(countOf(log, "  shared memory successfully created\n"), 1) << log;
    EXPECT_EQ(countOf(log, "  shared memory " + std::to_string(shmid) + " kept for the reloaded configuration\n"), 2)
        << log;
    EXPECT_FALSE(contains(log, "Already assigned"));
}

// Under a bounded client loop, three graceful restarts: what the children
// of each generation count is published as they leave, requests right after
// each restart count for their site (a site only those requests name), the
// identifier stays, and in the end the totals, site and category figures
// the agent reads equal the server's request log, exactly. REQUEST_INTERVAL
// 3: a last restart makes the children publish what they still hold.
TEST_P(Apache13ModuleTest, GracefulRestartsUnderLoadLoseNothing) {
    ASSERT_NO_FATAL_FAILURE(start(host.baseConfig(2) + modules() +
                                      "CustomLog logs/access_log \"%>s %{Content-Length}o %{Host}i %r\"\n",
                                  "3"));
    const int shmid = infoShmid();
    ASSERT_GE(shmid, 0);
    const std::string registrationText = qvtest::readFile(registrationPath(host.pid()));
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(agent.command("push 0 3 www.alpha.test - docs=/docs/*;pages=*.html"), "ok");
    ASSERT_EQ(agent.command("push 1 3 www.beta.test - all=/*"), "ok");
    ASSERT_EQ(agent.command("push 2 3 www.gamma.test - all=/*"), "ok");
    const int categoryCount[3] = {2, 1, 1};

    using Logged = qvtest::LoggedTransaction;
    auto requestLog = [&] { return qvtest::parseAccessLog(host.readFile("logs/access_log")); };

    std::atomic<bool> loading{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
            static const char* const mix[][2] = {
                {"/docs/page.html", "www.alpha.test"}, {"/missing.html", "www.alpha.test"},
                {"/", "www.alpha.test"},               {"/docs/page.html", "www.beta.test"},
                {"/docs/page.html", "other.test"},     {"/empty.html", "www.alpha.test"},
            };
            for (int i = c; loading; ++i)
                qvap13::rawExchange(host.port(), std::string("GET ") + mix[i % 6][0] + " HTTP/1.0\r\nHost: " +
                                                      mix[i % 6][1] + "\r\n\r\n");
        });
    }
    for (int r = 0; r < 3; ++r) {
        const std::size_t before = requestLog().size();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (requestLog().size() < before + 100 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(host.gracefulRestart()) << host.lastError();
        request("/docs/page.html", "www.gamma.test", 200);
        EXPECT_EQ(infoShmid(), shmid);
        EXPECT_EQ(qvtest::readFile(registrationPath(host.pid())), registrationText);
    }
    loading = false;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(host.gracefulRestart()) << host.lastError();

    const std::vector<Logged> logged = requestLog();
    qvtest::ExpectedFigures expected({categoryCount[0], categoryCount[1], categoryCount[2]});
    int probes = 0;
    for (const Logged& t : logged) {
        const int s = t.host == "www.alpha.test" ? 0 : t.host == "www.beta.test" ? 1 : t.host == "www.gamma.test" ? 2 : -1;
        std::vector<int> in;
        if (s == 2) ++probes;
        if (s >= 0 && t.uri.size() > 1) {  // "/" belongs to no category
            if (s == 0 && t.uri.rfind("/docs/", 0) == 0) in.push_back(0);
            if (s == 0 && t.uri.size() > 5 && t.uri.compare(t.uri.size() - 5, 5, ".html") == 0) in.push_back(1);
            if (s > 0) in.push_back(0);
        }
        expected.count(t.status / 100, t.length, s, in);
    }
    EXPECT_EQ(probes, 3);

    const std::vector<std::string> commands = qvtest::cycleCommands(expected);
    qvtest::AgentReadings readings(agent, commands);
    EXPECT_TRUE(readings.until([&](const qvtest::AgentReadings& r) { return r.totals()[REQUESTS] >= logged.size(); }));
    EXPECT_EQ(readings.totals(), expected.totals.row()) << logged.size() << " requests in the request log";
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(readings.of(commands[1 + 2 * s]).at(0), expected.sites[s].row()) << "site " << s;
        const auto& rows = readings.of(commands[2 + 2 * s]);
        for (int c = 0; c < categoryCount[s]; ++c)
            EXPECT_EQ(Row(rows.at(c).begin(), rows.at(c).begin() + 4), expected.categories[s][c].counters())
                << "site " << s << " category " << c;
    }
}

// A child that already serves takes a push at its next request: with
// REQUEST_INTERVAL 5 (no publication in between), every request after the
// push counts for its site and category, the first one included.
TEST_P(Apache13ModuleTest, APushCountsFromTheNextRequest) {
    ASSERT_NO_FATAL_FAILURE(start(host.baseConfig(1) + modules(), "5"));
    ASSERT_NO_FATAL_FAILURE(attach());
    for (int i = 0; i < 5; ++i) request("/docs/page.html", "www.alpha.test", 200);
    EXPECT_EQ(totalsOf(5)[REQUESTS], 5);
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");
    for (int i = 0; i < 5; ++i) request("/docs/page.html", "www.alpha.test", 200);
    EXPECT_EQ(totalsOf(5)[REQUESTS], 5);
    EXPECT_EQ(site(0, 0)[REQUESTS], 5);
    EXPECT_EQ(categories(0, 1, 0).at(0)[CAT_REQUESTS], 5);
}

// A store that cannot be created: two lines in the adapter log, no files,
// and the server serves on unmeasured.
TEST_P(Apache13ModuleTest, ServesUnmeasuredWhenTheStoreCannotBeCreated) {
    const std::string preload = buildPath("tests/libqv_shmget_fails.so");
    if (!fileExists(preload)) GTEST_SKIP() << "no " << preload;
    host.setEnv("LD_PRELOAD", preload);
    ASSERT_NO_FATAL_FAILURE(start(host.baseConfig(1) + modules(), "1"));
    for (int i = 0; i < 3; ++i) request("/docs/page.html", "x.test", 200);
    const std::string log = adapterLog();
    EXPECT_TRUE(contains(log, "  shared memory cannot be created\n")) << log;
    EXPECT_TRUE(contains(log, "  Disabling Adapter since shared memory cannot be created \n")) << log;
    EXPECT_FALSE(fileExists(infoPath()));
    EXPECT_FALSE(fileExists(registrationPath(host.pid())));
}

INSTANTIATE_TEST_SUITE_P(Builds, Apache13ModuleTest, testing::ValuesIn(builds),
                         [](const testing::TestParamInfo<Build>& info) { return std::string(info.param.stem); });

}  // namespace
