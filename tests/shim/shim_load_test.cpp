// The shim under load in real servers: nginx from Debian (two workers) and
// Apache HTTP Server 2.4 with the event MPM, each with the shim preloaded,
// driven by two wrk processes, one per web site, while the server is
// reloaded three times (nginx: SIGHUP to the master; Apache: SIGUSR1, a
// graceful restart). Every figure the agent reads through the reporters is
// compared with the server's own access log, exactly.
//
// Every request wrk sends has the same length (host names of one length,
// paths of one length), so bytes the shim read for requests the server never
// answered (a request that arrives on a keep-alive connection while the
// server closes it for the reload; the server reads and drops it in its
// lingering close, and does not log it) show as a whole number of requests
// beside the log's bytes received. The shim counts each such request as an
// aborted connection of its site, and nothing else. The connections, which
// the log does not tell, are not compared; the open ones must be none once
// the load has ended.
#include "agent_figures.h"
#include "apache_fixture.h"
#include "java_agent.h"
#include "processes.h"
#include "http_client.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using qvtest::AgentReadings;
using qvtest::JavaAgent;
using qvtest::RawConnection;
using qvtest::childrenOf;

namespace {

const char NGINX[] = "/usr/sbin/nginx";
const char WRK[] = "/usr/bin/wrk";

// The two sites, named alike in length: every request is as long as any other.
const std::array<const char*, 2> HOSTS = {"www.alpha.test", "www.bravo.test"};
// The categories of www.alpha.test, as pushed and as the log is tallied.
const char ALPHA_CATEGORIES[] = "docs=/docs/*;missing=/none/*;pages=*.html";
const std::array<std::function<bool(const std::string&)>, 3> IN_CATEGORY = {
    [](const std::string& uri) { return uri.rfind("/docs/", 0) == 0; },
    [](const std::string& uri) { return uri.rfind("/none/", 0) == 0; },
    [](const std::string& uri) { return uri.size() >= 5 && uri.compare(uri.size() - 5, 5, ".html") == 0; },
};
// What wrk asks for, in turn, on every connection: 200 (small, and 64 KiB),
// 404, 302 and 503, every path twelve bytes long.
const char WRK_SCRIPT[] =
    "local paths = {\"/docs/a.html\", \"/docs/b.text\", \"/none/x.html\", \"/docs/a.html\",\n"
    "               \"/old/redir.x\", \"/docs/c.data\", \"/docs/x.asis\", \"/docs/b.text\"}\n"
    "local n = 0\n"
    "request = function()\n"
    "  n = n + 1\n"
    "  return wrk.format(nil, paths[(n % #paths) + 1])\n"
    "end\n";
// "GET " path " HTTP/1.1\r\n" "Host: " host "\r\n" "\r\n"
const long REQUEST_LENGTH = 4 + 12 + 11 + 6 + 14 + 2 + 2;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool waitFor(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The figures of some requests as the access log tells them.
struct Tally {
    long requests = 0;     // answered: the server sent a byte of the response
    long unanswered = 0;   // logged with no byte sent
    long errors = 0;
    long status3xx = 0;
    long status4xx = 0;
    long status5xx = 0;
    long bytesSent = 0;
    long bytesReceived = 0;   // of every logged request, answered or not

    void add(int status, long sent, long received) {
        bytesReceived += received;
        if (sent <= 0) {
            ++unanswered;
            return;
        }
        ++requests;
        bytesSent += sent;
        if (status / 100 == 3) ++status3xx;
        if (status / 100 == 4) ++status4xx;
        if (status / 100 == 5) ++status5xx;
        if (status / 100 == 4 || status / 100 == 5) ++errors;
    }
};

// The server's access log, read as it grows. Each line:
// host|status|bytes sent|bytes received|pid|request line
class AccessLog {
public:
    // peekCounted: the server's count of bytes received for a request may
    // include one byte of the next request on the connection (Apache's
    // mod_logio counts the byte the server reads ahead, once a response is
    // done, to see whether another request has come; that request counts
    // it again).
    AccessLog(std::string path, bool peekCounted) : path_(std::move(path)), peekCounted_(peekCounted) {}

    // Reads the complete lines added since the last call.
    void update() {
        const std::string all = qvtest::readFile(path_);
        if (all.size() <= offset_) return;
        const std::size_t end = all.rfind('\n');
        if (end == std::string::npos || end + 1 <= offset_) return;
        std::istringstream lines(all.substr(offset_, end + 1 - offset_));
        offset_ = end + 1;
        for (std::string line; std::getline(lines, line);) take(line);
    }

    Tally total;
    std::array<Tally, 2> site;
    std::array<Tally, 3> category;   // www.alpha.test's
    long lines = 0;
    long peeked = 0;                   // lines whose bytes received held a byte of the next request
    std::set<long> pids;               // processes that served a request
    std::set<long> requestLengths;     // of the requests of the two sites
    std::vector<std::string> odd;      // lines not of the format, or of another host

private:
    void take(const std::string& line) {
        ++lines;
        std::vector<std::string> f;
        std::size_t from = 0;
        for (int i = 0; i < 5; ++i) {
            const std::size_t bar = line.find('|', from);
            if (bar == std::string::npos) break;
            f.push_back(line.substr(from, bar - from));
            from = bar + 1;
        }
        if (f.size() != 5) {
            odd.push_back(line);
            return;
        }
        const std::string request = line.substr(from);
        const std::size_t sp = request.find(' ');
        const std::string uri = request.substr(sp == std::string::npos ? 0 : sp + 1,
                                               request.find(' ', sp + 1) - (sp == std::string::npos ? 0 : sp + 1));
        char* endp = nullptr;
        const int status = static_cast<int>(std::strtol(f[1].c_str(), &endp, 10));
        const long sent = std::strtol(f[2].c_str(), &endp, 10);
        const bool sentNumber = *endp == '\0' && !f[2].empty();
        long received = std::strtol(f[3].c_str(), &endp, 10);
        const bool receivedNumber = *endp == '\0' && !f[3].empty();
        if (peekCounted_ && received == REQUEST_LENGTH + 1) {
            received = REQUEST_LENGTH;
            ++peeked;
        }
        pids.insert(std::atol(f[4].c_str()));
        if (!sentNumber || !receivedNumber) {
            odd.push_back(line);
            return;
        }
        total.add(status, sent, received);
        const auto at = std::find_if(HOSTS.begin(), HOSTS.end(), [&](const char* h) { return f[0] == h; });
        if (at == HOSTS.end()) {
            odd.push_back(line);
            return;
        }
        requestLengths.insert(received);
        const std::size_t s = static_cast<std::size_t>(at - HOSTS.begin());
        site[s].add(status, sent, received);
        if (s != 0) return;
        for (std::size_t c = 0; c < category.size(); ++c)
            if (IN_CATEGORY[c](uri)) category[c].add(status, sent, received);
    }

    std::string path_;
    bool peekCounted_;
    std::size_t offset_ = 0;
};

// One wrk process: a few connections to one site, until interrupted.
class Wrk {
public:
    Wrk(int port, const std::string& host, const std::string& script, std::string output) : output_(std::move(output)) {
        pid_ = fork();
        if (pid_ != 0) return;
        const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        const std::string header = "Host: " + host;
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        execl(WRK, "wrk", "-t1", "-c3", "-d60s", "--timeout", "10s", "-s", script.c_str(), "-H", header.c_str(),
              url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ~Wrk() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Wrk(const Wrk&) = delete;
    Wrk& operator=(const Wrk&) = delete;

    bool started() const { return pid_ > 0; }
    // Stops the load (wrk prints its summary and exits); true when it exited normally.
    bool stop() {
        if (pid_ <= 0) return false;
        kill(pid_, SIGINT);
        int status = 0;
        bool exited = false;
        for (int i = 0; i < 400 && !exited; ++i) {
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!exited) return false;
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string output() const { return qvtest::readFile(output_); }

private:
    pid_t pid_ = -1;
    std::string output_;
};

using namespace qvtest::columns;

const std::vector<std::string> READINGS = {"totals", "site 0 1", "site 1 1", "cats 0 3 1"};

class ShimLoad : public testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "adapter log:\n" << qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log");
            std::cerr << "server's error log:\n" << qvtest::readFile(root_ + "/logs/error.log");
        }
    }

    // The load, the three reloads under it, and the comparison. The server
    // runs with the shim preloaded; master_ names its master, probes_ the
    // connections the start made without a request.
    void loadReloadAndCompare(int reloadSignal) {
        const std::string info = root_ + "/logs/.ormelan";
        ASSERT_TRUE(exists(info)) << "the listening process started the shim";
        JavaAgent agent;
        ASSERT_EQ(agent.command("info " + info).rfind("ok ", 0), 0u);
        ASSERT_EQ(agent.command("period 1"), "ok 1");
        ASSERT_EQ(agent.command(std::string("push 0 2 ") + HOSTS[0] + " - " + ALPHA_CATEGORIES), "ok");
        ASSERT_EQ(agent.command(std::string("push 1 2 ") + HOSTS[1] + " - -"), "ok");
        // Everything published from the server's start on, the start's probes included.
        AgentReadings read(agent, READINGS);

        AccessLog log(root_ + "/logs/access.log", peekCounted_);
        const std::string script = root_ + "/load.lua";
        ASSERT_TRUE(qvtest::writeFile(script, WRK_SCRIPT));
        std::vector<std::unique_ptr<Wrk>> wrk;
        for (std::size_t s = 0; s < HOSTS.size(); ++s) {
            wrk.push_back(std::make_unique<Wrk>(port_, HOSTS[s], script, root_ + "/wrk" + std::to_string(s) + ".out"));
            ASSERT_TRUE(wrk.back()->started());
        }
        ASSERT_TRUE(waitFor([&] { log.update(); return log.site[0].requests > 0 && log.site[1].requests > 0; }, 30))
            << "no load reached the server";

        for (int reload = 1; reload <= 3; ++reload) {
            const std::vector<pid_t> old = childrenOf(master_);
            ASSERT_FALSE(old.empty());
            ASSERT_EQ(kill(master_, reloadSignal), 0);
            // New workers serve: the log names one of them; the old ones are gone.
            std::set<pid_t> fresh;
            ASSERT_TRUE(waitFor(
                [&] {
                    for (pid_t p : childrenOf(master_))
                        if (std::find(old.begin(), old.end(), p) == old.end()) fresh.insert(p);
                    log.update();
                    return std::any_of(fresh.begin(), fresh.end(), [&](pid_t p) { return log.pids.count(p) > 0; });
                },
                30))
                << "no new worker served after reload " << reload;
            ASSERT_TRUE(waitFor(
                [&] {
                    const std::vector<pid_t> now = childrenOf(master_);
                    return std::none_of(old.begin(), old.end(),
                                        [&](pid_t p) { return std::find(now.begin(), now.end(), p) != now.end(); });
                },
                30))
                << "the old workers did not leave after reload " << reload;
            // The load goes on a while between reloads and after the last.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        for (auto& w : wrk) EXPECT_TRUE(w->stop()) << w->output();

        // Every request counted and published, as many as the log holds.
        EXPECT_TRUE(read.until(
            [&](const AgentReadings& r) {
                log.update();
                return r.totals()[REQUESTS] >= log.total.requests && r.totals()[BYTES_SENT] >= log.total.bytesSent &&
                       r.totals()[BYTES_RECEIVED] >= log.total.bytesReceived;
            },
            30, 2500));
        log.update();
        // The levels as they stand now: what the server publishes while anything is open.
        AgentReadings after(agent, READINGS);
        after.until([](const AgentReadings&) { return true; }, 10, 2500);

        const auto& t = read.totals();
        const auto& alpha = read.of("site 0 1")[0];
        const auto& bravo = read.of("site 1 1")[0];
        const auto& cats = read.of("cats 0 3 1");
        report(log, read, wrk);

        EXPECT_TRUE(log.odd.empty()) << log.odd.size() << " lines not of the two sites, the first: " << log.odd[0];
        EXPECT_EQ(log.requestLengths, std::set<long>{REQUEST_LENGTH}) << "every request is as long";
        EXPECT_GT(log.total.status3xx, 0);
        EXPECT_GT(log.total.status4xx, 0);
        EXPECT_GT(log.total.status5xx, 0);

        // Totals.
        EXPECT_EQ(t[REQUESTS], log.total.requests);
        EXPECT_EQ(t[S3XX], log.total.status3xx);
        EXPECT_EQ(t[S4XX], log.total.status4xx);
        EXPECT_EQ(t[S5XX], log.total.status5xx);
        EXPECT_EQ(t[ERRORS], log.total.errors);
        EXPECT_EQ(t[BYTES_SENT], log.total.bytesSent);
        // Bytes of requests read and dropped unanswered (not logged) come
        // in whole requests, one aborted connection of its site each.
        const long dropped = static_cast<long>(alpha[ABORTED] + bravo[ABORTED]) - log.total.unanswered;
        EXPECT_GE(dropped, 0);
        EXPECT_EQ(t[BYTES_RECEIVED], log.total.bytesReceived + dropped * REQUEST_LENGTH)
            << dropped << " requests read and never answered";
        // Aborted: one of its site for each request read and never answered;
        // and, of no site, the connections closed with no request read: the
        // start's probes, the one connection each wrk opens to try the
        // address before its load, and any that wrk had just opened again
        // (after the server closed one) when it was stopped.
        EXPECT_GE(t[ABORTED] - alpha[ABORTED] - bravo[ABORTED], probes_ + static_cast<int>(wrk.size()));

        // Sites.
        const std::array<const std::vector<double>*, 2> sites = {&alpha, &bravo};
        for (std::size_t s = 0; s < sites.size(); ++s) {
            const auto& v = *sites[s];
            const Tally& l = log.site[s];
            EXPECT_EQ(v[REQUESTS], l.requests) << HOSTS[s];
            EXPECT_EQ(v[ERRORS], l.errors) << HOSTS[s];
            EXPECT_EQ(v[BYTES_SENT], l.bytesSent) << HOSTS[s];
            EXPECT_EQ(v[S3XX], l.status3xx) << HOSTS[s];
            EXPECT_EQ(v[S4XX], l.status4xx) << HOSTS[s];
            EXPECT_EQ(v[S5XX], l.status5xx) << HOSTS[s];
            const long siteDropped = static_cast<long>(v[ABORTED]) - l.unanswered;
            EXPECT_EQ(v[BYTES_RECEIVED], l.bytesReceived + siteDropped * REQUEST_LENGTH) << HOSTS[s];
        }
        // Categories of www.alpha.test.
        for (std::size_t c = 0; c < log.category.size(); ++c) {
            EXPECT_EQ(cats[c][CAT_REQUESTS], log.category[c].requests) << "category " << c;
            EXPECT_EQ(cats[c][CAT_ERRORS], log.category[c].errors) << "category " << c;
            EXPECT_EQ(cats[c][CAT_BYTES], log.category[c].bytesSent) << "category " << c;
        }

        // Nothing counted after the figures settled, and nothing left open.
        const auto& more = after.totals();
        EXPECT_EQ(more[CONNECTIONS] + more[REQUESTS] + more[ABORTED] + more[BYTES_SENT] + more[BYTES_RECEIVED], 0);
        EXPECT_EQ(more[OPEN], 0) << "connections open after the load ended";
        EXPECT_EQ(after.of("site 0 1")[0][OPEN], 0);
        EXPECT_EQ(after.of("site 1 1")[0][OPEN], 0);
        for (std::size_t c = 0; c < log.category.size(); ++c)
            EXPECT_EQ(after.of("cats 0 3 1")[c][CAT_IN_FLIGHT], 0) << "category " << c;

        // The levels as the store holds them: a reading of nothing says
        // nothing of a level, but while a connection is open the process
        // that holds it publishes its levels every round. With one
        // connection of ours open, its request head begun and not ended (a
        // server may take a connection only once bytes have come), they are
        // that connection (of no site yet) and nothing in flight, whatever
        // the reloads' workers left.
        RawConnection idle(port_);
        ASSERT_TRUE(idle.send(std::string("GET /docs/a.html HTTP/1.1\r\nHost: ") + HOSTS[0] + "\r\n"));
        AgentReadings held(agent, READINGS);
        EXPECT_TRUE(held.until([](const AgentReadings& r) { return r.totals()[CONNECTIONS] >= 1; }, 30, 2500));
        EXPECT_EQ(held.totals()[OPEN], 1);
        EXPECT_EQ(held.of("site 0 1")[0][OPEN], 0);
        EXPECT_EQ(held.of("site 1 1")[0][OPEN], 0);
        for (std::size_t c = 0; c < log.category.size(); ++c)
            EXPECT_EQ(held.of("cats 0 3 1")[c][CAT_IN_FLIGHT], 0) << "category " << c;
    }

    // The figures beside the log's, for the record of a run.
    void report(const AccessLog& log, const AgentReadings& read, const std::vector<std::unique_ptr<Wrk>>& wrk) const {
        std::ostringstream o;
        const auto row = [&](const std::string& name, double shim, const std::string& fromLog) {
            o << "  " << std::left << std::setw(34) << name << std::right << std::setw(12)
              << static_cast<long long>(shim) << std::setw(12) << fromLog << "\n";
        };
        const auto n = [](long v) { return std::to_string(v); };
        o << "  " << std::left << std::setw(34) << "figure" << std::right << std::setw(12) << "shim" << std::setw(12)
          << "log" << "\n";
        const auto& t = read.totals();
        row("connections", t[CONNECTIONS], "-");
        row("requests", t[REQUESTS], n(log.total.requests));
        row("status3xx", t[S3XX], n(log.total.status3xx));
        row("status4xx", t[S4XX], n(log.total.status4xx));
        row("status5xx", t[S5XX], n(log.total.status5xx));
        row("errors", t[ERRORS], n(log.total.errors));
        row("bytesSent", t[BYTES_SENT], n(log.total.bytesSent));
        row("bytesReceived", t[BYTES_RECEIVED], n(log.total.bytesReceived));
        row("abortedConnections", t[ABORTED], "-");
        for (std::size_t s = 0; s < HOSTS.size(); ++s) {
            const auto& v = read.of(s == 0 ? "site 0 1" : "site 1 1")[0];
            const Tally& l = log.site[s];
            const std::string site = HOSTS[s];
            row(site + " connections", v[CONNECTIONS], "-");
            row(site + " requests", v[REQUESTS], n(l.requests));
            row(site + " errors", v[ERRORS], n(l.errors));
            row(site + " bytesSent", v[BYTES_SENT], n(l.bytesSent));
            row(site + " bytesReceived", v[BYTES_RECEIVED], n(l.bytesReceived));
            row(site + " aborted", v[ABORTED], "-");
        }
        const auto& cats = read.of("cats 0 3 1");
        const char* names[] = {"docs", "missing", "pages"};
        for (std::size_t c = 0; c < log.category.size(); ++c) {
            const std::string cat = std::string("category ") + names[c];
            row(cat + " requests", cats[c][CAT_REQUESTS], n(log.category[c].requests));
            row(cat + " errors", cats[c][CAT_ERRORS], n(log.category[c].errors));
            row(cat + " bytesSent", cats[c][CAT_BYTES], n(log.category[c].bytesSent));
            row(cat + " abortedRequests", cats[c][CAT_ABORTED], "-");
        }
        o << "  log: " << log.lines << " lines, " << log.total.unanswered << " with no byte sent, " << log.peeked
          << " counting a byte of the next request; " << probes_ << " start-up probe(s)\n";
        for (const auto& w : wrk) {
            const std::string out = w->output();
            for (const char* what : {" requests in ", "Socket errors"}) {
                const std::size_t at = out.find(what);
                if (at == std::string::npos) continue;
                const std::size_t from = out.rfind('\n', at) + 1;
                o << "  wrk:" << out.substr(from, out.find('\n', at) - from) << "\n";
            }
        }
        std::cout << o.str();
    }

    // The documents both servers serve, every path twelve bytes long.
    static void writeDocuments(const std::string& htdocs) {
        mkdir((htdocs + "/docs").c_str(), 0755);
        qvtest::writeFile(htdocs + "/docs/a.html", "<html>" + std::string(300, 'a') + "</html>\n");
        qvtest::writeFile(htdocs + "/docs/b.text", "bravo\n");
        qvtest::writeFile(htdocs + "/docs/c.data", std::string(64 * 1024, 'c'));
    }

    std::string root_;
    int port_ = 0;
    pid_t master_ = -1;
    int probes_ = 0;
    bool peekCounted_ = false;
};

// nginx, two workers, reloaded with SIGHUP: the master starts new workers
// and the old ones finish what they serve and exit.
class ShimLoadNginx : public ShimLoad {
protected:
    void SetUp() override {
        if (!exists(NGINX)) GTEST_SKIP() << "nginx is not installed";
        if (!exists(WRK)) GTEST_SKIP() << "wrk is not installed";
        const char* library = std::getenv("QV_SHIM_LIBRARY");
        ASSERT_NE(library, nullptr);
        root_ = qvtest::makeTempDir("nginx");
        chmod(root_.c_str(), 0755);
        for (const char* sub : {"/conf", "/logs", "/htdocs"}) mkdir((root_ + sub).c_str(), 0755);
        chmod((root_ + "/logs").c_str(), 0777);
        writeDocuments(root_ + "/htdocs");
        port_ = qvtest::freePort();
        const bool root = geteuid() == 0;
        qvtest::writeFile(
            root_ + "/conf/nginx.conf",
            std::string(root ? "user www-data;\n" : "") +
                "daemon on;\nworker_processes 2;\npid logs/httpd.pid;\nerror_log logs/error.log;\n"
                "events { worker_connections 256; }\n"
                "http {\n"
                " log_format qv '$http_host|$status|$bytes_sent|$request_length|$pid|$request';\n"
                " access_log logs/access.log qv;\n"
                " sendfile on;\n"
                " client_body_temp_path logs/body;\n proxy_temp_path logs/proxy;\n"
                " fastcgi_temp_path logs/fastcgi;\n uwsgi_temp_path logs/uwsgi;\n scgi_temp_path logs/scgi;\n"
                " server {\n  listen 127.0.0.1:" + std::to_string(port_) + ";\n  root " + root_ + "/htdocs;\n"
                "  location = /old/redir.x { return 302 /docs/a.html; }\n"
                "  location = /docs/x.asis { return 503; }\n"
                " }\n}\n");
        qvtest::writeFile(root_ + "/conf/httpd.conf", "Listen 127.0.0.1:" + std::to_string(port_) + "\n");
        qvtest::writeFile(root_ + "/logs/.ormelan_info", "worker\n");

        const pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            setenv("LD_PRELOAD", library, 1);
            setenv("WEB_SERVER", "apache", 1);
            setenv("WEB_SERVER_ROOT", root_.c_str(), 1);
            const int out = open((root_ + "/logs/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl(NGINX, "nginx", "-p", (root_ + "/").c_str(), "-c", "conf/nginx.conf", "-e",
                  (root_ + "/logs/error.log").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(starter, &status, 0), starter);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::readFile(root_ + "/logs/stderr.log");
        // Ready when the master is known and a connection is taken; each
        // such connection is one closed without a request.
        ASSERT_TRUE(waitFor(
            [&] {
                master_ = std::atoi(qvtest::readFile(root_ + "/logs/httpd.pid").c_str());
                if (master_ <= 0) return false;
                RawConnection c(port_);
                if (c.connected()) ++probes_;
                return c.connected();
            },
            20))
            << qvtest::readFile(root_ + "/logs/error.log");
    }
    void TearDown() override {
        if (master_ > 0 && kill(master_, 0) == 0) {
            const std::vector<pid_t> workers = childrenOf(master_);
            kill(master_, SIGTERM);
            if (!waitFor([&] { return kill(master_, 0) != 0; }, 20)) {
                kill(master_, SIGKILL);
                for (pid_t w : workers) kill(w, SIGKILL);
            }
        }
        ShimLoad::TearDown();
    }
};

TEST_F(ShimLoadNginx, FiguresEqualTheAccessLogUnderLoadAcrossThreeReloads) { loadReloadAndCompare(SIGHUP); }

// Apache 2.4 with the event MPM, two children of four threads, restarted
// gracefully with SIGUSR1: the old children close their connections (in a
// lingering close) and exit, while new ones serve.
class ShimLoadApache : public ShimLoad {
protected:
    void SetUp() override {
        if (!exists(WRK)) GTEST_SKIP() << "wrk is not installed";
        const char* library = std::getenv("QV_SHIM_LIBRARY");
        ASSERT_NE(library, nullptr);
        qvapache::ApacheServer::Options o;
        o.mpm = "event";
        o.loadModule = false;
        o.detach = true;
        o.preload = library;
        o.env["ORMELAN_AGENT_HOME"] = qvtest::agentHomeDir();
        o.env["WEB_SERVER"] = "apache";
        // mod_logio is built into Debian's server: %I and %O are the bytes
        // received and sent for the request, heads included. /old/redir.x
        // is redirected by the fixture's "Redirect 302 /old". Room for the
        // new children while the old ones finish.
        o.extraConfig =
            "LogFormat \"%{Host}i|%>s|%O|%I|%P|%r\" qv\n"
            "CustomLog logs/access.log qv\n"
            "ServerLimit 4\n";
        server_ = std::make_unique<qvapache::ApacheServer>(o);
        root_ = server_->root();
        writeDocuments(root_ + "/htdocs");
        qvtest::writeFile(root_ + "/htdocs/docs/x.asis",
                          "Status: 503 Busy\nContent-Type: text/plain\nContent-Length: 5\n\nbusy\n");
        qvtest::writeFile(root_ + "/logs/.ormelan_info", "event\n");
        ASSERT_TRUE(server_->start()) << server_->lastError();
        // The start waits for a connection to be taken: one closed without a request.
        probes_ = 1;
        peekCounted_ = true;
        port_ = server_->port();
        master_ = server_->pid();
    }
    void TearDown() override {
        ShimLoad::TearDown();
        server_.reset();
    }

    std::unique_ptr<qvapache::ApacheServer> server_;
};

TEST_F(ShimLoadApache, EventFiguresEqualTheAccessLogUnderLoadAcrossThreeGracefulRestarts) {
    loadReloadAndCompare(SIGUSR1);
}

}  // namespace
