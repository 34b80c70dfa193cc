// The NSAPI plug-in nsapi_webadapter6 in the stand-in server, driven by curl,
// with the agent's side in a real JVM: the store it creates and the files
// that name it, what each transaction counts (status and length from the
// response, the host, the URI, the whole-second arrival time), publication
// every fifth transaction of a worker, exact counting across threads and
// workers, and the start without a server root.
//
// The recording plug-in logs each transaction after the adapter, with the
// worker's pid: a test knows exactly how many transactions each worker has
// counted and so whether all of them are published.
#include "agent_figures.h"
#include "java_agent.h"
#include "nsapi_fixture.h"
#include "shared_object.h"
#include "store_layout.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace qvnsapi {
namespace {

constexpr int INTERVAL = 5;  // a worker publishes every fifth transaction
const std::string PAGE(1000, 'p');
const std::string INDEX = "<html>index</html>\n";

std::string plugin() { return QV_WEBADAPTER6; }

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool segmentExists(int shmid) {
    shmid_ds ds;
    return shmctl(shmid, IPC_STAT, &ds) == 0;
}

bool semaphoreExists(int semid) { return semctl(semid, 0, GETVAL) >= 0 || errno != EINVAL; }

// The semaphore set named by structure 0 of a store, or -1.
int storeSemaphore(int shmid) {
    void* a = shmat(shmid, nullptr, SHM_RDONLY);
    if (a == reinterpret_cast<void*>(-1)) return -1;
    const int sem = storeResults(a)[0].semaphoreId;
    shmdt(a);
    return sem;
}

std::string registrationPath(pid_t pid) { return qvtest::agentHomeDir() + "/config/webadapter." + std::to_string(pid); }

std::string adapterLog() { return qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log"); }

// The messages of log lines, without their time stamps; a line without one
// (the rest of a message that ends in a newline) stays as it is.
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t nl = log.find('\n', start);
        if (nl == std::string::npos) nl = log.size();
        std::string line = log.substr(start, nl - start);
        int d = 0, m = 0, y = 0, hh = 0, mm = 0, ss = 0, n = 0;
        if (line.size() >= 21 && std::sscanf(line.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%n", &d, &m, &y, &hh, &mm, &ss, &n) == 6 &&
            n == 19 && line.compare(19, 2, "  ") == 0)
            line = line.substr(21);
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

double now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6;
}

// Counted figures as the reporters return them; bytesReceived 0: the
// plug-in measures none, and says so with 0.
using Figures = qvtest::ExpectedBlock;

// n answered requests of the page.
Figures pages(int n) {
    Figures f;
    for (int i = 0; i < n; ++i) f.add(2, PAGE.size());
    return f;
}

class WebAdapter6 : public testing::Test {
protected:
    struct Setup {
        int maxProcs = 1;
        int threads = 4;
        // WEB_SERVER_ROOT of the init directive ("-": none) and of the
        // server's environment (empty: none); "{root}" is the server root.
        std::string rootParameter = "{root}";
        std::string rootEnvironment{};
        std::vector<std::string> extraListeners{};  // lines of server.xml
        std::string extraObj{};                     // lines before the Service line
        int pathCheckDelayMs = 0;
        bool tls = false;
    };

    void SetUp() override {
        unsetenv("WEB_SERVER_ROOT");
        logOffset = adapterLog().size();
    }

    void TearDown() override {
        server.stop();
        forgetStore(infoShmid());
        for (int id : stores) {
            if (!segmentExists(id)) continue;
            const int sem = storeSemaphore(id);
            if (sem >= 0) semctl(sem, 0, IPC_RMID);
            shmctl(id, IPC_RMID, nullptr);
        }
    }

    std::string withRoot(std::string text) const {
        const std::size_t at = text.find("{root}");
        if (at != std::string::npos) text.replace(at, 6, server.root());
        return text;
    }

    // Chooses the port of the first listener unless the test has.
    void configure(const Setup& s) {
        if (port == 0) port = freePort();
        std::vector<std::string> listeners = {listenerXml(port)};
        for (const std::string& l : s.extraListeners) listeners.push_back(l);
        const std::string rootParameter =
            s.rootParameter == "-" ? "" : " WEB_SERVER_ROOT=\"" + withRoot(s.rootParameter) + "\"";
        const std::string magnus = "Init fn=\"load-modules\" shlib=\"" + plugin() +
                                   "\" funcs=\"onServerInit,onChildInit,onLog\"\n"
                                   "Init fn=\"load-modules\" shlib=\"" + recordPlugin() +
                                   "\" funcs=\"qvRecordInit,qvRecordLateInit,qvRecord\"\n"
                                   "Init fn=\"qvRecordInit\" record=\"" + recordFile() + "\"\n"
                                   "Init fn=\"onServerInit\"" + rootParameter + "\n"
                                   "Init fn=\"onChildInit\" LateInit=\"yes\"\n"
                                   "Init fn=\"qvRecordLateInit\" LateInit=\"yes\"\n"
                                   "MaxProcs " + std::to_string(s.maxProcs) + "\n"
                                   "RqThrottle " + std::to_string(s.threads) + "\n";
        std::string obj = "<Object name=\"default\">\n"
                          "NameTrans fn=\"document-root\" root=\"" + server.docs() + "\"\n";
        if (s.pathCheckDelayMs > 0)
            obj += "PathCheck fn=\"qvRecord\" stage=\"PathCheck\" delay-ms=\"" + std::to_string(s.pathCheckDelayMs) +
                   "\"\n";
        obj += s.extraObj +
               "Service method=\"(GET|HEAD|POST)\" type=\"*~magnus-internal/*\" fn=\"send-file\"\n"
               "AddLog fn=\"onLog\"\n"
               "AddLog fn=\"qvRecord\" stage=\"AddLog\" headers=\"host\" srvhdrs=\"content-length\"\n"
               "</Object>\n";
        server.writeConfig(serverXml(listeners), magnus, obj);
        server.writeFile("docs/index.html", INDEX);
        server.writeFile("docs/page.html", PAGE);
        for (const char* dir : {"flagged", "moved", "bare", "neg", "zero", "mixed"})
            server.writeFile(std::string("docs/") + dir + "/a.txt", std::string(dir) + " file\n");
        server.env["ORMELAN_AGENT_HOME"] = qvtest::agentHomeDir();
        if (!s.rootEnvironment.empty()) server.env["WEB_SERVER_ROOT"] = withRoot(s.rootEnvironment);
        maxProcs = s.maxProcs;
    }

    // Starts the server and waits until every worker has initialised.
    void startWith(const Setup& s) {
        configure(s);
        ASSERT_TRUE(server.start()) << server.lastError();
        ASSERT_TRUE(eventually([&] { return recordsWhere(records(), "call", "late-init").size() >= std::size_t(maxProcs); }))
            << server.errors();
        forgetStore(infoShmid());
    }

    // Starts the server and the agent, attached to the store.
    void startMeasured(const Setup& s) {
        startWith(s);
        ASSERT_TRUE(fileExists(infoFile()));
        ASSERT_TRUE(agent.started());
        ASSERT_EQ(agent.command("info " + infoFile()).rfind("ok ", 0), 0u) << qvtest::readFile(infoFile());
    }

    std::string infoFile() const { return server.path("logs/error_log.qv"); }
    std::string recordFile() const { return server.path("record.log"); }
    std::vector<Record> records() const { return readRecords(recordFile()); }
    std::string url(const std::string& path, int p = 0) const {
        return "http://127.0.0.1:" + std::to_string(p ? p : port) + path;
    }

    // The store named by the info file, or -1.
    int infoShmid() const {
        const std::string info = qvtest::readFile(infoFile());
        const std::size_t at = info.find("Shmid=");
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
    }
    void forgetStore(int shmid) {
        if (shmid >= 0) stores.insert(shmid);
    }

    std::vector<Record> logged() const { return recordsWhere(records(), "call", "AddLog"); }
    bool awaitLogged(std::size_t count) const {
        return eventually([&] { return logged().size() >= count; });
    }

    // Transactions each worker has counted: those with a host.
    std::map<std::string, int> countedPerWorker() const {
        std::map<std::string, int> out;
        for (const Record& r : logged()) {
            const std::string host = r.get("hdr.host");
            if (host != "-" && !host.empty()) ++out[r.get("pid")];
        }
        return out;
    }
    std::set<std::string> workerPids() const {
        std::set<std::string> out;
        for (const Record& r : recordsWhere(records(), "call", "late-init")) out.insert(r.get("pid"));
        return out;
    }

    struct Reply {
        int status = 0;
        double size = 0;
    };
    // One request, waited for until it is logged. host null: no Host header;
    // empty: an empty one.
    Reply fetch(const std::string& path, const char* host, std::vector<std::string> args = {}) {
        const std::size_t before = logged().size();
        if (!host)
            args.insert(args.end(), {"-H", "Host:"});
        else if (!*host)
            args.insert(args.end(), {"-H", "Host;"});
        else
            args.insert(args.end(), {"-H", std::string("Host: ") + host});
        args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code} %{size_download}", url(path)});
        const CurlResult r = curl(args);
        EXPECT_TRUE(awaitLogged(before + 1)) << path << " was not logged";
        Reply reply;
        std::sscanf(r.out.c_str(), "%d %lf", &reply.status, &reply.size);
        return reply;
    }

    // Requests of no site, one at a time, until every worker has counted a
    // multiple of the interval: then everything counted is published. The
    // number sent (each counts 19 bytes of class 2 in the totals).
    int settle() {
        for (int sent = 0; sent < 2000; ++sent) {
            bool done = true;
            for (const auto& [pid, n] : countedPerWorker()) done = done && n % INTERVAL == 0;
            if (done) return sent;
            if (fetch("/index.html", "padding.test").status != 200) break;
        }
        ADD_FAILURE() << "the workers' counts did not settle";
        return -1;
    }

    // After a configuration push: requests of no site until every worker has
    // published (and so refreshed its configuration copy) since the push,
    // then settles and consumes what they counted.
    // The agent reads one interval of pages in the totals, in site 0 and in
    // its one category.
    void expectAnIntervalOfPagesInSite0() {
        EXPECT_EQ(agent.values("totals").at(0), pages(INTERVAL).row());
        EXPECT_EQ(agent.values("site 0 0").at(0), pages(INTERVAL).row());
        const auto cats = agent.values("cats 0 1 0");
        ASSERT_EQ(cats.size(), 1u);
        EXPECT_EQ(cats[0][0], INTERVAL);
    }

    void refreshWorkers() {
        const std::map<std::string, int> atPush = countedPerWorker();
        const std::set<std::string> workers = workerPids();
        auto published = [&](const std::map<std::string, int>& counts) {
            for (const std::string& w : workers) {
                auto now = counts.find(w);
                auto then = atPush.find(w);
                const int n = now == counts.end() ? 0 : now->second;
                const int before = then == atPush.end() ? 0 : then->second;
                if (n / INTERVAL <= before / INTERVAL) return false;
            }
            return true;
        };
        for (int i = 0; i < 2000 && !published(countedPerWorker()); ++i)
            ASSERT_EQ(fetch("/index.html", "padding.test").status, 200);
        ASSERT_TRUE(published(countedPerWorker()));
        ASSERT_GE(settle(), 0);
        ASSERT_EQ(agent.values("totals").size(), 1u);
    }

    NsapiServer server;
    qvtest::JavaAgent agent;
    int port = 0;
    int maxProcs = 1;
    std::size_t logOffset = 0;
    std::set<int> stores;  // removed at the end: the plug-in leaves its store
};

TEST(WebAdapter6Image, ExportsOnlyItsThreeFunctionsAndTakesTheServersTable) {
    const qvtest::DynamicSymbols s = qvtest::dynamicSymbolsOf(plugin());
    ASSERT_TRUE(s.read);
    EXPECT_EQ(s.definedNames(), (std::set<std::string>{"onServerInit", "onChildInit", "onLog"}));
    EXPECT_TRUE(s.undefined.count("__nsapi30_table")) << "the function table is the server's";
    EXPECT_EQ(s.unique, 0);
}

// Totals, two sites with an alias, categories; status and length taken from
// the response only (a request's own "Qv-Status" and content length change
// nothing); a response without a length counts 0 bytes, a negative one too;
// a length header's name may come in any case;
// "/" is in no category although patterns match it; no host or an empty one
// is not counted at all.
TEST_F(WebAdapter6, CountsFromTheResponseForSitesAndCategories) {
    startMeasured({.extraObj = "QvResponseHeader /flagged Qv-Status 503\n"
                               "QvResponseHeader /moved qv-status 301\n"
                               "QvResponseHeader /zero QV-STATUS 0\n"
                               "QvResponseHeader /bare content-length \"\"\n"
                               "QvResponseHeader /neg content-length -5\n"
                               // The only length header, in mixed case, with the file's true length.
                               "QvResponseHeader /mixed Content-Length 11\n"});
    ASSERT_EQ(agent.command("push 0 2 www.alpha.test alpha.test:8080 "
                            "home=/;all=*;pages=*.html;flagged=/flagged/*;moved=/moved/*"),
              "ok");
    ASSERT_EQ(agent.command("pushcat 1 2 www.beta.test - bare=/bare/*;neg=/neg/*"), "ok");
    refreshWorkers();

    struct Case {
        const char* path;
        const char* host;  // null: no Host header
        std::vector<std::string> args;
        int wireStatus;    // 0: not checked
        int countedClass;  // -1: not counted at all
        bool lengthCounts; // false: counts 0 bytes
        int site;
        std::vector<int> categories;
    };
    const Case cases[] = {
        {"/", "www.alpha.test", {}, 200, 2, true, 0, {}},
        {"/page.html", "ALPHA.test:8080", {}, 200, 2, true, 0, {1, 2}},
        {"/page.html", "www.alpha.test", {"--data-binary", std::string(3000, 'b')}, 200, 2, true, 0, {1, 2}},
        {"/missing.html", "www.alpha.test", {}, 404, 4, true, 0, {1, 2}},
        {"/flagged/a.txt", "www.alpha.test", {}, 200, 5, true, 0, {1, 3}},
        {"/index.html", "www.alpha.test", {"-H", "Qv-Status: 503", "-H", "Content-Length: 0"}, 200, 2, true, 0, {1, 2}},
        {"/moved/a.txt", "www.alpha.test", {}, 200, 3, true, 0, {1, 4}},
        {"/bare/a.txt", "www.beta.test", {}, 200, 2, false, 1, {0}},
        {"/neg/a.txt", "www.beta.test", {}, 0, 2, false, 1, {1}},
        {"/zero/a.txt", "www.beta.test", {}, 200, 2, true, 1, {}},
        {"/mixed/a.txt", "www.beta.test", {}, 200, 2, true, 1, {}},
        {"/page.html", "www.alpha.test:8081", {}, 200, 2, true, -1, {}},
        {"/page.html", "other.test", {}, 200, 2, true, -1, {}},
        {"/page.html", nullptr, {}, 200, -1, true, -1, {}},
        {"/page.html", "", {}, 200, -1, true, -1, {}},
    };
    qvtest::ExpectedFigures expected({5, 2});
    for (const Case& c : cases) {
        const Reply r = fetch(c.path, c.host, c.args);
        if (c.wireStatus) {
            ASSERT_EQ(r.status, c.wireStatus) << c.path;
        }
        if (c.countedClass < 0) continue;
        const double length = c.lengthCounts ? r.size : 0;
        ASSERT_TRUE(!c.lengthCounts || r.size > 0) << c.path;
        expected.count(c.countedClass, length, c.site, c.categories);
    }
    const int padding = settle();
    ASSERT_GE(padding, 0);
    for (int i = 0; i < padding; ++i) expected.totals.add(2, INDEX.size());
    qvtest::expectAgentReads([&](const std::string& c) { return agent.values(c); }, expected,
                             {.timeBelow = 3.0, .timeMayBeZero = true});
    // Everything was read once: the next cycle sees nothing.
    EXPECT_EQ(agent.values("totals").at(0), Figures{}.row());
    EXPECT_EQ(agent.values("site 0 1").at(0), Figures{}.row());
}

// A worker publishes its fifth counted transaction and not before;
// transactions without a host do not advance the count. The store shows 0
// received bytes.
TEST_F(WebAdapter6, PublishesEveryFifthTransactionOfAWorker) {
    startMeasured({});
    const Figures none;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(fetch("/page.html", "a.test").status, 200);
    ASSERT_EQ(fetch("/page.html", nullptr).status, 200);
    ASSERT_EQ(fetch("/page.html", "").status, 200);
    EXPECT_EQ(agent.values("totals").at(0), none.row());
    ASSERT_EQ(fetch("/page.html", "a.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0), pages(5).row());
    for (int i = 0; i < 4; ++i) ASSERT_EQ(fetch("/page.html", "a.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0), none.row());
}

// The server records a request's arrival in whole seconds, and the response
// time runs from there: a request that arrives in the second half of a
// second and is served in 300 ms counts more than 0.8 s.
TEST_F(WebAdapter6, ResponseTimeRunsFromTheWholeSecondOfArrival) {
    startMeasured({.pathCheckDelayMs = 300});
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - all=*"), "ok");
    refreshWorkers();

    while (std::fmod(now(), 1.0) < 0.5 || std::fmod(now(), 1.0) > 0.6)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double sent = now();
    ASSERT_EQ(fetch("/page.html", "www.alpha.test").status, 200);
    const double loggedBy = now();
    const Record log = firstWhere(logged(), "hdr.host", "www.alpha.test");
    const double arrival = std::atof(log.get("start").c_str());
    ASSERT_GE(arrival, std::floor(sent));
    ASSERT_GE(settle(), 0);

    const auto rows = agent.values("cats 0 1 0");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0][0], 1);
    // From a start in whole seconds: at least the half second before the
    // request was sent and the 300 ms it took.
    const double responseTime = rows[0][4];
    EXPECT_GE(responseTime, sent + 0.3 - arrival);
    EXPECT_LE(responseTime, loggedBy - arrival);
}

// Many clients at once on the threads of one worker: every transaction is
// counted once, in the totals, the site and its categories.
TEST_F(WebAdapter6, ThreadsOfOneWorkerCountExactly) {
    startMeasured({.maxProcs = 1, .threads = 8});
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - all=*;pages=*.html"), "ok");
    refreshWorkers();

    constexpr int clients = 8, perClient = 25;  // 200: a multiple of the interval
    std::vector<std::vector<std::string>> runs;
    for (int c = 0; c < clients; ++c) {
        std::vector<std::string> args = {"-H", c % 2 ? "Host: www.alpha.test" : "Host: other.test", "-w",
                                         "%{http_code}\n"};
        for (int i = 0; i < perClient; ++i) args.insert(args.end(), {"-o", "/dev/null", url("/page.html")});
        runs.push_back(args);
    }
    std::string allServed;
    for (int i = 0; i < perClient; ++i) allServed += "200\n";
    const std::size_t before = logged().size();
    for (const CurlResult& r : curlConcurrently(runs)) {
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(r.out, allServed);
    }
    ASSERT_TRUE(awaitLogged(before + clients * perClient));
    ASSERT_EQ(settle(), 0);
    const double all = clients * perClient, alpha = all / 2;
    const auto totals = agent.values("totals");
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0][1], all);
    EXPECT_EQ(totals[0][4], all * PAGE.size());
    const auto site = agent.values("site 0 0");
    ASSERT_EQ(site.size(), 1u);
    EXPECT_EQ(site[0][1], alpha);
    EXPECT_EQ(site[0][4], alpha * PAGE.size());
    const auto cats = agent.values("cats 0 2 0");
    ASSERT_EQ(cats.size(), 2u);
    for (const auto& row : cats) {
        EXPECT_EQ(row[0], alpha);
        EXPECT_EQ(row[3], alpha * PAGE.size());
    }
}

// A worker that starts after a configuration push (here one that replaces a
// worker that died) takes the store's configuration in its initialisation:
// its first transactions count for their site. What the dead worker had not
// published is lost.
TEST_F(WebAdapter6, AWorkerStartedAfterAPushCountsForItsSiteAtOnce) {
    startMeasured({});
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - all=*"), "ok");
    ASSERT_EQ(fetch("/page.html", "www.alpha.test").status, 200);
    const std::vector<pid_t> workers = server.workers();
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(kill(workers[0], SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return workerPids().size() == 2; })) << server.errors();

    for (int i = 0; i < INTERVAL; ++i) ASSERT_EQ(fetch("/page.html", "www.alpha.test").status, 200);
    expectAnIntervalOfPagesInSite0();
}

// A worker that is already serving takes a push at its next request: the
// five requests after the push (no publication in between) all count for
// their site and category, the first one included.
TEST_F(WebAdapter6, APushCountsFromTheNextRequestOfAServingWorker) {
    startMeasured({});
    for (int i = 0; i < INTERVAL; ++i) ASSERT_EQ(fetch("/page.html", "www.alpha.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0), pages(INTERVAL).row());
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - all=*"), "ok");
    for (int i = 0; i < INTERVAL; ++i) ASSERT_EQ(fetch("/page.html", "www.alpha.test").status, 200);
    expectAnIntervalOfPagesInSite0();
}

// Two workers with several threads each publish into the one structure of
// the store; once every worker has published all it counted, the figures
// are exact.
TEST_F(WebAdapter6, SeveralWorkersCountEveryTransactionOnce) {
    startMeasured({.maxProcs = 2, .threads = 4});
    ASSERT_EQ(workerPids().size(), 2u);
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - all=*"), "ok");
    refreshWorkers();

    const std::size_t before = logged().size();
    constexpr int clients = 6, perClient = 20;
    std::vector<std::vector<std::string>> runs;
    for (int c = 0; c < clients; ++c) {
        // A connection per request, so that both workers take some.
        std::vector<std::string> args = {"-H", "Connection: close", "-H",
                                         c % 3 ? "Host: www.alpha.test" : "Host: other.test"};
        for (int i = 0; i < perClient; ++i) args.insert(args.end(), {"-o", "/dev/null", url("/page.html")});
        runs.push_back(args);
    }
    for (const CurlResult& r : curlConcurrently(runs)) ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(awaitLogged(before + clients * perClient));
    std::set<std::string> served;
    const std::vector<Record> all = logged();
    for (std::size_t i = before; i < all.size(); ++i) served.insert(all[i].get("pid"));
    EXPECT_EQ(served.size(), 2u) << "both workers counted";

    const int padding = settle();
    ASSERT_GE(padding, 0);
    const double alpha = 4 * perClient, other = 2 * perClient;
    const auto totals = agent.values("totals");
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0][1], alpha + other + padding);
    EXPECT_EQ(totals[0][4], (alpha + other) * PAGE.size() + padding * INDEX.size());
    const auto site = agent.values("site 0 0");
    ASSERT_EQ(site.size(), 1u);
    EXPECT_EQ(site[0][1], alpha);
    EXPECT_EQ(site[0][4], alpha * PAGE.size());
    const auto cats = agent.values("cats 0 1 0");
    ASSERT_EQ(cats.size(), 1u);
    EXPECT_EQ(cats[0][0], alpha);
    EXPECT_EQ(cats[0][3], alpha * PAGE.size());
}

// The store and its two files, the log of the server initialisation, the
// store left in place at stop, and the next start deleting the previous
// store, its semaphore and its registration file before it writes its own.
TEST_F(WebAdapter6, RestartDeletesThePreviousStoreAndRegistration) {
    startWith({});
    const pid_t first = server.pid();
    const int firstStore = infoShmid();
    ASSERT_GE(firstStore, 0);
    const int firstSemaphore = storeSemaphore(firstStore);
    ASSERT_GE(firstSemaphore, 0);
    const std::string firstRegistration = registrationPath(first);
    EXPECT_EQ(qvtest::readFile(infoFile()),
              "Shmid=" + std::to_string(firstStore) + "\nFile=" + firstRegistration + "\nStructures=1\n");
    EXPECT_EQ(qvtest::readFile(firstRegistration), "Listen=127.0.0.1:" + std::to_string(port) + "\nShmid=" +
                                                        std::to_string(firstStore) +
                                                        "\nServer_Type=NS_WEB\nStructures=1\n");
    const std::string home = server.root() + "/";
    const std::string pid = std::to_string(first);
    EXPECT_EQ(messages(adapterLog().substr(logOffset)),
              (std::vector<std::string>{"WebServer Information", "------------------------",
                                        "Server is initialized with PID = " + pid, "WebServer Home is = " + home,
                                        "Shared memory created successfully! " + std::to_string(firstStore),
                                        home + "logs/error_log.qv file does not exist for shared mem check",
                                        "After shm " + pid, ""}));

    ASSERT_TRUE(server.stop()) << server.lastError();
    EXPECT_TRUE(segmentExists(firstStore)) << "the store outlives the server";
    EXPECT_TRUE(semaphoreExists(firstSemaphore));
    EXPECT_TRUE(fileExists(firstRegistration));

    logOffset = adapterLog().size();
    ASSERT_TRUE(server.start()) << server.lastError();
    const int secondStore = infoShmid();
    forgetStore(secondStore);
    ASSERT_GE(secondStore, 0);
    EXPECT_NE(secondStore, firstStore);
    EXPECT_FALSE(segmentExists(firstStore));
    EXPECT_FALSE(semaphoreExists(firstSemaphore));
    EXPECT_FALSE(fileExists(firstRegistration));
    const std::string secondRegistration = registrationPath(server.pid());
    EXPECT_EQ(qvtest::readFile(secondRegistration), "Listen=127.0.0.1:" + std::to_string(port) + "\nShmid=" +
                                                         std::to_string(secondStore) +
                                                         "\nServer_Type=NS_WEB\nStructures=1\n");
    const std::vector<std::string> second = messages(adapterLog().substr(logOffset));
    EXPECT_NE(std::find(second.begin(), second.end(), "Shared memory created successfully! " + std::to_string(secondStore)),
              second.end());
    for (const std::string& m : second) EXPECT_EQ(m.find("does not exist"), std::string::npos) << m;

    // The new store counts.
    ASSERT_TRUE(eventually([&] { return recordsWhere(records(), "call", "late-init").size() >= 2; }));
    ASSERT_EQ(agent.command("info " + infoFile()).rfind("ok ", 0), 0u);
    for (int i = 0; i < INTERVAL; ++i) ASSERT_EQ(fetch("/page.html", "a.test").status, 200);
    EXPECT_EQ(agent.values("totals").at(0).at(1), INTERVAL);
}

// The registration file lists the listeners of server.xml, plain ones
// first, up to ten of each kind, separated by commas; a listener element
// without a port (here in a comment, which the server itself ignores) is
// left out, also as the last of its table.
TEST_F(WebAdapter6, RegistrationListsTheListenersOfEachKind) {
    ASSERT_TRUE(server.makeCertificate("test-cert"));
    std::set<int> ports;
    while (ports.size() < 13)
        if (const int free = freePort(); free > 0) ports.insert(free);
    const std::vector<int> p(ports.begin(), ports.end());
    port = p[12];
    std::vector<std::string> extra;
    for (int i = 0; i < 10; ++i) extra.push_back(listenerXml(p[i]));  // with the first: 11 plain ones
    extra.push_back(listenerXml(p[10], true, "test-cert"));
    extra.push_back(listenerXml(p[11], true, "test-cert"));
    extra.push_back("  <!-- <LS id=\"old\" security=\"on\"/> -->\n");
    configure({.extraListeners = extra});
    ASSERT_TRUE(server.start()) << server.lastError();
    forgetStore(infoShmid());

    std::string listen = "Listen=127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 9; ++i) listen += ",127.0.0.1:" + std::to_string(p[i]);
    listen += ",127.0.0.1:" + std::to_string(p[10]) + ",127.0.0.1:" + std::to_string(p[11]) + "\n";
    EXPECT_EQ(qvtest::readFile(registrationPath(server.pid())),
              listen + "Shmid=" + std::to_string(infoShmid()) + "\nServer_Type=NS_WEB\nStructures=1\n");
    // The eleventh plain listener serves, unlisted.
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url("/index.html", p[9])}).out, "200");
}

struct RootCase {
    const char* name;
    std::string parameter;    // WEB_SERVER_ROOT of the init directive; "-": none
    std::string environment;  // WEB_SERVER_ROOT of the environment; empty: none
    bool measured;
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class WebAdapter6Root : public WebAdapter6, public testing::WithParamInterface<RootCase> {};

// The server root comes from the init directive, else from the environment;
// without one the server serves unmeasured: no store, no files, and the
// workers' initialisation does nothing.
TEST_P(WebAdapter6Root, RootFromParameterOrEnvironmentElseUnmeasured) {
    const RootCase& c = GetParam();
    const std::string elsewhere = qvtest::makeTempDir("elsewhere");
    std::string environment = c.environment;
    if (environment == "{elsewhere}") environment = elsewhere;
    startWith({.rootParameter = c.parameter, .rootEnvironment = environment});
    for (int i = 0; i < INTERVAL; ++i) ASSERT_EQ(fetch("/page.html", "a.test").status, 200);
    const std::vector<std::string> log = messages(adapterLog().substr(logOffset));
    auto logged = [&](const std::string& m) { return std::find(log.begin(), log.end(), m) != log.end(); };
    EXPECT_TRUE(logged("WebServer Information"));
    EXPECT_TRUE(logged("Server is initialized with PID = " + std::to_string(server.pid())));
    EXPECT_FALSE(fileExists(elsewhere + "/logs/error_log.qv"));
    if (!c.measured) {
        EXPECT_TRUE(logged("WebServer root is null. Exiting !!!"));
        EXPECT_FALSE(fileExists(infoFile()));
        EXPECT_FALSE(fileExists(registrationPath(server.pid())));
        for (const std::string& m : log) EXPECT_EQ(m.find("Shared memory"), std::string::npos) << m;
        return;
    }
    EXPECT_TRUE(logged("WebServer Home is = " + server.root() + "/"));
    EXPECT_TRUE(fileExists(registrationPath(server.pid())));
    ASSERT_TRUE(fileExists(infoFile()));
    ASSERT_TRUE(agent.started());
    ASSERT_EQ(agent.command("info " + infoFile()).rfind("ok ", 0), 0u);
    EXPECT_EQ(agent.values("totals").at(0).at(1), INTERVAL);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebAdapter6Root,
    testing::Values(RootCase{"Parameter", "{root}", "", true},
                    RootCase{"ParameterBeforeEnvironment", "{root}", "{elsewhere}", true},
                    RootCase{"ParameterWithSlash", "{root}/", "", true},
                    RootCase{"Environment", "-", "{root}", true},
                    RootCase{"EmptyParameterFallsToEnvironment", "", "{root}", true},
                    RootCase{"Neither", "-", "", false}),
    [](const testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvnsapi
