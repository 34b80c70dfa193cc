// The shim preloaded into nginx from Debian, a server it has never heard
// of: a conf/httpd.conf names the listener, logs/.ormelan_info a threaded
// model. nginx listens in a process that exits once the master runs, clears
// its workers' environment, accepts with accept4, reads with recv and
// writes with writev; figures read through the reporters.
#include "h2_frames.h"
#include "java_agent.h"
#include "processes.h"
#include "http_client.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using qvtest::RawConnection;
using qvtest::RawResponse;
using qvtest::freePort;
using qvtest::httpRequest;

namespace {

const char NGINX[] = "/usr/sbin/nginx";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool connects(int port) {
    RawConnection c(port);
    return c.connected();
}

class ShimNginx : public testing::Test {
protected:
    // nginx as it runs by default, a daemon whose listening process exits
    // once the master runs; or in the foreground, the master the child of a
    // process that leaves once the master has started its workers (the
    // master's parent then is not the one it started under, which nginx
    // asks of a master before it upgrades its binary).
    virtual bool daemon() const { return true; }
    // The http block's server blocks, and the listeners conf/httpd.conf names.
    virtual std::string servers() const {
        return " server {\n  listen 127.0.0.1:" + std::to_string(port_) + ";\n  root " + root_ + "/htdocs;\n }\n";
    }
    virtual std::string listeners() const { return "Listen 127.0.0.1:" + std::to_string(port_) + "\n"; }

    void SetUp() override {
        if (!exists(NGINX)) GTEST_SKIP() << "nginx is not installed";
        const char* library = std::getenv("QV_SHIM_LIBRARY");
        ASSERT_NE(library, nullptr);
        root_ = qvtest::makeTempDir("nginx");
        chmod(root_.c_str(), 0755);
        for (const char* sub : {"/conf", "/logs", "/htdocs", "/htdocs/docs"}) mkdir((root_ + sub).c_str(), 0755);
        chmod((root_ + "/logs").c_str(), 0777);
        qvtest::writeFile(root_ + "/htdocs/docs/page.html", std::string(512, 'x'));
        port_ = freePort();
        const bool root = geteuid() == 0;
        qvtest::writeFile(root_ + "/conf/nginx.conf",
                          std::string(root ? "user www-data;\n" : "") +
                              (daemon() ? "daemon on;\n" : "daemon off;\n") +
                              "worker_processes 1;\npid logs/httpd.pid;\nerror_log logs/error.log;\n"
                              // A new binary (an upgrade) is executed with these only.
                              "env LD_PRELOAD;\nenv WEB_SERVER;\nenv WEB_SERVER_ROOT;\nenv ORMELAN_AGENT_HOME;\nenv SSL_FACTOR;\n"
                              "events { worker_connections 64; }\n"
                              "http {\n access_log off;\n keepalive_requests 1000;\n"
                              " client_body_temp_path logs/body;\n proxy_temp_path logs/proxy;\n"
                              " fastcgi_temp_path logs/fastcgi;\n uwsgi_temp_path logs/uwsgi;\n scgi_temp_path logs/scgi;\n" +
                              servers() + "}\n");
        qvtest::writeFile(root_ + "/conf/httpd.conf", listeners());
        qvtest::writeFile(root_ + "/logs/.ormelan_info", "worker\n");

        const pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            const auto exec = [&] {
                setenv("LD_PRELOAD", library, 1);
                setenv("WEB_SERVER", "apache", 1);
                setenv("WEB_SERVER_ROOT", root_.c_str(), 1);
                const int out = open((root_ + "/logs/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                dup2(out, 1);
                dup2(out, 2);
                execl(NGINX, NGINX, "-p", (root_ + "/").c_str(), "-c", "conf/nginx.conf", "-e",
                      (root_ + "/logs/error.log").c_str(), static_cast<char*>(nullptr));
                _exit(127);
            };
            if (daemon()) exec();
            setsid();
            const pid_t master = fork();
            if (master == 0) exec();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (qvtest::childrenOf(master).empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(starter, &status, 0), starter);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::readFile(root_ + "/logs/stderr.log");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((master_ = std::atoi(qvtest::readFile(root_ + "/logs/httpd.pid").c_str())) <= 0 || !connects(port_) ||
               (group_ = getpgid(master_)) <= 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << qvtest::readFile(root_ + "/logs/error.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "adapter log:\n" << qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log");
        // A server still running is stopped as an operator would (its store
        // goes), and whatever of it is left, workers included, is killed:
        // nothing of it may outlive the test.
        if (master_ > 0 && !gone(master_)) stop();
        if (group_ > 1 && group_ != getpgrp()) kill(-group_, SIGKILL);
    }
    // The master's workers; waits until there is at least one.
    std::vector<pid_t> workers(pid_t master) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<pid_t> w = qvtest::childrenOf(master);
        while (w.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            w = qvtest::childrenOf(master);
        }
        return w;
    }

    static bool gone(pid_t pid) { return kill(pid, 0) != 0; }

    // Waits until every one of the processes has gone.
    static bool allGone(const std::vector<pid_t>& pids) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (pid_t p : pids)
            while (!gone(p) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (pid_t p : pids)
            if (!gone(p)) return false;
        return true;
    }

    // A reload: the master reads its configuration again, starts new
    // workers and tells the old ones to finish and go.
    bool reload() {
        const std::vector<pid_t> old = workers(master_);
        kill(master_, SIGHUP);
        if (!allGone(old)) return false;
        return !workers(master_).empty() && connects(port_);
    }

    // A binary upgrade: the master executes the binary again, which takes
    // the listening sockets over (and never listens itself); then the old
    // master is told to quit. The new master's pid.
    pid_t upgrade() {
        const pid_t old = master_;
        kill(old, SIGUSR2);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        pid_t fresh = -1;
        while (std::chrono::steady_clock::now() < until) {
            fresh = std::atoi(qvtest::readFile(root_ + "/logs/httpd.pid").c_str());
            if (fresh > 0 && fresh != old && !gone(fresh)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fresh <= 0 || fresh == old || workers(fresh).empty()) {
            std::cerr << "upgrade: old " << old << (gone(old) ? " gone" : " alive") << ", pid file "
                      << qvtest::readFile(root_ + "/logs/httpd.pid") << ", oldbin "
                      << qvtest::readFile(root_ + "/logs/httpd.pid.oldbin") << ", stderr "
                      << qvtest::readFile(root_ + "/logs/stderr.log") << "\n";
            return -1;
        }
        kill(old, SIGQUIT);
        if (!allGone({old})) return -1;
        master_ = fresh;
        return fresh;
    }

    bool stop() {
        kill(master_, SIGTERM);
        for (int i = 0; i < 400; ++i) {
            if (kill(master_, 0) != 0) {
                master_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string root_;
    int port_ = 0;
    pid_t master_ = -1;
    pid_t group_ = -1;  // the daemon's process group: the masters and their workers
};

TEST_F(ShimNginx, MeasuresAServerItHasNeverHeardOf) {
    const std::string info = root_ + "/logs/.ormelan";
    ASSERT_TRUE(exists(info)) << "the listening process started the shim";
    const std::string infoText = qvtest::readFile(info);
    const int shmid = std::atoi(infoText.c_str() + 6);
    const std::string registration =
        infoText.substr(infoText.find("File=") + 5, infoText.find("\nStructures") - infoText.find("File=") - 5);

    qvtest::JavaAgent agent;
    ASSERT_EQ(agent.command("info " + info).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("period 3"), "ok 1");
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*;missing=/none/*"), "ok");
    // The worker's monitor takes the configuration within its sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    long sent = 0, received = 0;
    {
        RawConnection c(port_);
        for (const char* path : {"/docs/page.html", "/docs/page.html", "/none/x", "/docs/page.html"}) {
            const std::string request = httpRequest(path, "www.alpha.test");
            RawResponse r;
            ASSERT_TRUE(c.send(request));
            ASSERT_TRUE(c.readResponse(&r));
            sent += static_cast<long>(r.size());
            received += static_cast<long>(request.size());
        }
    }
    {
        RawConnection aborted(port_);
        ASSERT_TRUE(aborted.connected());
        aborted.close();
    }
    // The worker's monitor publishes every period; the aborts come with the closes.
    qvtest::AgentReadings read(agent, {"totals", "site 0 0", "cats 0 2 0"});
    EXPECT_TRUE(read.until([](const qvtest::AgentReadings& r) { return r.totals()[1] >= 4 && r.totals()[2] >= 2; }, 30, 1500));

    const auto& t = read.totals();
    // The start-up's readiness probe was a connection closed before a byte too.
    EXPECT_EQ(t[0], 3);
    EXPECT_EQ(t[1], 4);
    EXPECT_EQ(t[2], 2) << "connections closed before a byte";
    EXPECT_EQ(t[3], 1);
    EXPECT_EQ(t[4], sent);
    EXPECT_EQ(t[5], received);
    EXPECT_EQ(t[8], 1);
    const auto& site = read.of("site 0 0");
    EXPECT_EQ(site[0][1], 4);
    EXPECT_EQ(site[0][4], sent);
    const auto& cats = read.of("cats 0 2 0");
    EXPECT_EQ(cats[0][0], 3);
    EXPECT_EQ(cats[1][0], 1);
    EXPECT_EQ(cats[1][1], 1);

    ASSERT_TRUE(stop());
    shmid_ds ds;
    EXPECT_TRUE(shmctl(shmid, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)) << "the master removed the store";
    EXPECT_FALSE(exists(registration));
}

// A reload loses nothing: what an old worker counted since its monitor's
// last round is published when it goes (the period is long, so only its
// exit can have published it).
TEST_F(ShimNginx, AReloadLosesNothing) {
    qvtest::JavaAgent agent;
    ASSERT_EQ(agent.command("info " + root_ + "/logs/.ormelan").rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("period 600"), "ok 1");
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");
    long sent = 0;
    for (int i = 0; i < 5; ++i) {
        RawConnection c(port_);
        RawResponse r;
        ASSERT_TRUE(c.send(httpRequest("/docs/page.html", "www.alpha.test")));
        ASSERT_TRUE(c.readResponse(&r));
        sent += static_cast<long>(r.size());
    }
    ASSERT_TRUE(reload()) << qvtest::readFile(root_ + "/logs/error.log");
    qvtest::AgentReadings read(agent, {"totals", "site 0 0", "cats 0 1 0"});
    EXPECT_TRUE(read.until([](const qvtest::AgentReadings& r) { return r.totals()[1] >= 5; }, 30, 500));
    EXPECT_EQ(read.totals()[1], 5);
    EXPECT_EQ(read.totals()[4], sent);
    EXPECT_EQ(read.of("site 0 0")[0][1], 5);
    EXPECT_EQ(read.of("cats 0 1 0")[0][0], 5);
    EXPECT_EQ(read.totals()[6], 0) << "no connection open";
}

// A binary upgrade: the new master never listens (it inherited the
// listening sockets) and measures all the same, in a store of its own; the
// old master's store goes with it, and so do its files.
class ShimNginxForeground : public ShimNginx {
protected:
    bool daemon() const override { return false; }
};

TEST_F(ShimNginxForeground, MeasuresOnAfterABinaryUpgrade) {
    const std::string info = root_ + "/logs/.ormelan";
    const int before = std::atoi(qvtest::readFile(info).c_str() + 6);
    const pid_t oldMaster = master_;
    const std::string oldRegistration = qvtest::agentHomeDir() + "/config/webadapter.";
    const pid_t fresh = upgrade();
    ASSERT_GT(fresh, 0) << qvtest::readFile(root_ + "/logs/error.log");
    const int after = std::atoi(qvtest::readFile(info).c_str() + 6);
    EXPECT_NE(after, before) << "the new master made a store of its own";
    shmid_ds ds;
    EXPECT_TRUE(shmctl(before, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)) << "the old master removed its store";
    const std::string infoText = qvtest::readFile(info);
    const std::string registration =
        infoText.substr(infoText.find("File=") + 5, infoText.find("\nStructures") - infoText.find("File=") - 5);
    EXPECT_TRUE(exists(registration)) << registration;
    (void)oldMaster;

    qvtest::JavaAgent agent;
    ASSERT_EQ(agent.command("info " + info).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("period 1"), "ok 1");
    ASSERT_EQ(agent.command("push 0 1 www.alpha.test - docs=/docs/*"), "ok");
    for (int i = 0; i < 3; ++i) {
        RawConnection c(port_);
        RawResponse r;
        ASSERT_TRUE(c.send(httpRequest("/docs/page.html", "www.alpha.test")));
        ASSERT_TRUE(c.readResponse(&r));
    }
    qvtest::AgentReadings read(agent, {"totals", "site 0 0"});
    EXPECT_TRUE(read.until([](const qvtest::AgentReadings& r) { return r.of("site 0 0")[0][1] >= 3; }, 30, 1500));
    EXPECT_EQ(read.of("site 0 0")[0][1], 3);
    ASSERT_TRUE(stop());
    EXPECT_TRUE(shmctl(after, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)) << "the new master removed its store";
    EXPECT_FALSE(exists(registration));
}

// ---- TLS and HTTP/2 -----------------------------------------------------------

// A program run to its end with its output (both streams) in *out; its exit
// status, or -1 when it could not run or did not end within a minute.
int runTool(const std::vector<std::string>& argv, std::string* out) {
    const std::string file = qvtest::makeTempDir("tool") + "/out";
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    const bool ended = qvtest::waitExit(pid, 60);
    int status = 0;
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (waitpid(pid, &status, WNOHANG) < 0) status = 0;
    *out = qvtest::readFile(file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const char* path) { return exists(path); }

// nginx with a TLS listener (a certificate the test makes) and HTTP/2 on it,
// and a clear-text HTTP/2 listener (prior knowledge); conf/httpd.conf names
// the TLS listener as an SSL one. Locations give every status class, and
// /slow/ waits on a backend that accepts and never answers.
class ShimNginxTls : public ShimNginx {
protected:
    void SetUp() override {
        if (!exists(NGINX) || !haveTool("/usr/bin/openssl")) GTEST_SKIP() << "nginx or openssl is not installed";
        certs_ = qvtest::makeTempDir("certs");
        std::string out;
        ASSERT_EQ(runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=www.alpha.test", "-keyout", certs_ + "/key.pem", "-out", certs_ + "/cert.pem"},
                          &out),
                  0)
            << out;
        silent_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(silent_, 16), 0);
        ASSERT_EQ(getsockname(silent_, reinterpret_cast<sockaddr*>(&a), &n), 0);
        silentPort_ = ntohs(a.sin_port);
        tlsPort_ = freePort();
        setenv("SSL_FACTOR", "ssl", 1);
        ShimNginx::SetUp();
    }
    void TearDown() override {
        ShimNginx::TearDown();
        unsetenv("SSL_FACTOR");
        if (silent_ >= 0) close(silent_);
    }
    std::string locations() const {
        return "  root " + root_ + "/htdocs;\n  location = /moved { return 301 /docs/page.html; }\n"
               "  location = /fail { return 503; }\n"
               "  location /slow/ { proxy_pass http://127.0.0.1:" + std::to_string(silentPort_) + "; }\n";
    }
    std::string servers() const override {
        return " server {\n  listen 127.0.0.1:" + std::to_string(port_) + " http2;\n" + locations() + " }\n" +
               " server {\n  listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl http2;\n  ssl_certificate " +
               certs_ + "/cert.pem;\n  ssl_certificate_key " + certs_ + "/key.pem;\n" + locations() + " }\n";
    }
    std::string listeners() const override {
        const std::string tls = "127.0.0.1:" + std::to_string(tlsPort_);
        return "Listen 127.0.0.1:" + std::to_string(port_) + "\nListen " + tls + "\n<VirtualHost " + tls +
               ">\nSSLEngine on\n</VirtualHost>\n";
    }

    // curl with its protocol options, one connection per site, the URLs in turn.
    void curl(const std::vector<std::string>& options, bool tls, const std::string& host,
              const std::vector<std::string>& paths) {
        const int port = tls ? tlsPort_ : port_;
        std::vector<std::string> argv{"curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code} %{http_version}\\n",
                                      "--resolve", host + ":" + std::to_string(port) + ":127.0.0.1"};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const std::string& p : paths) {
            argv.push_back(std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + p);
            if (&p != &paths.front()) argv.insert(argv.end(), {"-o", "/dev/null"});
        }
        std::string out;
        ASSERT_EQ(runTool(argv, &out), 0) << out;
        ASSERT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), paths.size()) << out;
    }

    std::string certs_;
    int silent_ = -1;
    int silentPort_ = 0;
    int tlsPort_ = 0;
};

// nginx's references to the SSL library's versioned names bind to the shim.
TEST(ShimNginxBinding, SslCallsBindToTheShim) {
    if (!exists(NGINX)) GTEST_SKIP() << "nginx is not installed";
    const char* library = std::getenv("QV_SHIM_LIBRARY");
    ASSERT_NE(library, nullptr);
    std::string out;
    ASSERT_EQ(runTool({"env", "LD_DEBUG=bindings", std::string("LD_PRELOAD=") + library, NGINX, "-v"}, &out), 0) << out;
    const std::string shim = std::string(library).substr(std::string(library).rfind('/') + 1);
    for (const char* name : {"SSL_read", "SSL_write"}) {
        bool bound = false;
        std::size_t at = 0;
        while ((at = out.find(std::string("`") + name + "'", at)) != std::string::npos) {
            const std::size_t lineStart = out.rfind('\n', at) + 1;
            const std::string line = out.substr(lineStart, out.find('\n', at) - lineStart);
            if (line.find("/usr/sbin/nginx") != std::string::npos && line.find(shim) != std::string::npos) bound = true;
            ++at;
        }
        EXPECT_TRUE(bound) << name << " of nginx is not bound to " << shim;
    }
}

// Frames read from a raw HTTP/2 connection until one matches.
bool awaitFrame(int fd, uint8_t type, uint8_t flags, uint32_t stream, int seconds = 30) {
    std::string buffer;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        while (buffer.size() >= 9) {
            const std::size_t length = (static_cast<uint8_t>(buffer[0]) << 16) | (static_cast<uint8_t>(buffer[1]) << 8) |
                                       static_cast<uint8_t>(buffer[2]);
            if (buffer.size() < 9 + length) break;
            const uint32_t id = ((static_cast<uint8_t>(buffer[5]) & 0x7f) << 24) | (static_cast<uint8_t>(buffer[6]) << 16) |
                                (static_cast<uint8_t>(buffer[7]) << 8) | static_cast<uint8_t>(buffer[8]);
            const bool match = static_cast<uint8_t>(buffer[3]) == type && (buffer[4] & flags) == flags && id == stream;
            buffer.erase(0, 9 + length);
            if (match) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char chunk[16384];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

// HTTPS with HTTP/1.1 and HTTP/2, clear-text HTTP/2, many concurrent
// streams on one connection, and a stream the client resets while nginx
// waits on its backend: every figure exact per site and category.
TEST_F(ShimNginxTls, CountsHttpsAndHttp2PerSiteAndCategory) {
    for (const char* tool : {"/usr/bin/curl", "/usr/bin/h2load"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string info = root_ + "/logs/.ormelan";
    ASSERT_TRUE(exists(info)) << qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log");
    qvtest::JavaAgent agent;
    ASSERT_EQ(agent.command("info " + info).rfind("ok ", 0), 0u);
    ASSERT_EQ(agent.command("period 2"), "ok 1");
    const std::string tls = std::to_string(tlsPort_), clear = std::to_string(port_);
    ASSERT_EQ(agent.command("push 0 2 www.alpha.test www.alpha.test:" + tls + ",www.alpha.test:" + clear +
                            " docs=/docs/*;missing=/none/*;slow=/slow/*"),
              "ok");
    ASSERT_EQ(agent.command("push 1 2 www.beta.test www.beta.test:" + tls + ",www.beta.test:" + clear + " docs=/docs/*"),
              "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    qvtest::AgentReadings read(agent, {"totals", "site 0 1", "site 1 1", "cats 0 3 1", "cats 1 1 1"});
    const std::vector<std::string> alpha{"/docs/page.html", "/none/x", "/moved", "/fail"};
    const std::vector<std::string> beta{"/docs/page.html"};
    int runs = 0;
    for (const auto& [options, overTls] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{"--http1.1"}, true}, {{"--http2"}, true}, {{"--http2-prior-knowledge"}, false}}) {
        SCOPED_TRACE(options[0]);
        if (overTls) {
            curl(options, overTls, "www.alpha.test", alpha);
        } else {
            // curl (7.88) runs only the first of several URLs with prior knowledge.
            for (const std::string& path : alpha) curl(options, overTls, "www.alpha.test", {path});
        }
        curl(options, overTls, "www.beta.test", beta);
        // Each way of speaking counted whole before the next.
        ++runs;
        EXPECT_TRUE(read.until([&](const qvtest::AgentReadings& r) { return r.totals()[1] >= 5 * runs; }, 30, 2500));
        EXPECT_EQ(read.totals()[1], 5 * runs);
        EXPECT_EQ(read.totals()[9], runs) << "5xx";
        EXPECT_EQ(read.of("site 0 1")[0][1], 4 * runs);
    }
    std::string out;
    ASSERT_EQ(runTool({"h2load", "-n", "200", "-c", "1", "-m", "50", "-H", ":authority: www.beta.test:" + tls,
                       "https://127.0.0.1:" + tls + "/docs/page.html"},
                      &out),
              0)
        << out;
    ASSERT_NE(out.find("200 succeeded"), std::string::npos) << out;

    // A raw clear-text connection: one stream answered, one reset while
    // nginx waits on the silent backend.
    {
        RawConnection c(port_);
        ASSERT_TRUE(c.connected());
        h2test::Encoder encoder;
        using namespace h2test;
        ASSERT_TRUE(c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(SETTINGS, 0, 0, "") +
                           frame(HEADERS, END_HEADERS | END_STREAM, 1,
                                 encoder.block(request("/docs/page.html", "www.alpha.test")))));
        ASSERT_TRUE(awaitFrame(c.fd(), DATA, END_STREAM, 1));
        ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, encoder.block(request("/slow/x", "www.alpha.test")))));
        pollfd p{silent_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << "nginx asked its backend";
        const int backend = accept(silent_, nullptr, nullptr);
        ASSERT_TRUE(c.send(frame(RST, 0, 3, u32(8)) + frame(PING, 0, 0, std::string(8, 'p'))));
        ASSERT_TRUE(awaitFrame(c.fd(), PING, 1, 0));
        c.close();
        if (backend >= 0) close(backend);
    }

    const double expected = 3 * 5 + 200 + 1;
    EXPECT_TRUE(read.until([&](const qvtest::AgentReadings& r) { return r.totals()[1] >= expected; }, 60, 2500));
    const auto& t = read.totals();
    EXPECT_EQ(t[1], expected) << "requests";
    EXPECT_EQ(t[7], 3) << "3xx";
    EXPECT_EQ(t[8], 3) << "4xx";
    EXPECT_EQ(t[9], 3) << "5xx";
    EXPECT_EQ(t[3], 6) << "errors";
    EXPECT_EQ(t[6], 0) << "no connection open";
    const auto& a = read.of("site 0 1")[0];
    EXPECT_EQ(a[0], 1 + 1 + 4 + 1) << "alpha's connections: HTTPS/1.1, HTTP/2 over TLS, four in clear text, the raw one";
    EXPECT_EQ(a[1], 3 * 4 + 1);
    EXPECT_EQ(a[2], 0) << "none aborted";
    EXPECT_EQ(a[3], 6);
    EXPECT_EQ(a[7], 3);
    EXPECT_EQ(a[8], 3);
    EXPECT_EQ(a[9], 3);
    const auto& b = read.of("site 1 1")[0];
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[1], 3 + 200);
    EXPECT_GT(b[4], 200 * 512) << "bytes sent to beta";
    EXPECT_LE(a[4] + b[4], t[4]);
    EXPECT_LE(a[5] + b[5], t[5]);
    const auto& ca = read.of("cats 0 3 1");
    EXPECT_EQ(ca[0][0], 4) << "alpha docs";
    EXPECT_EQ(ca[1][0], 3) << "alpha missing";
    EXPECT_EQ(ca[1][1], 3) << "alpha missing: errors";
    EXPECT_EQ(ca[2][0], 0) << "slow: never answered";
    EXPECT_EQ(ca[2][2], 1) << "slow: the reset stream aborted";
    EXPECT_EQ(ca[2][5], 0) << "slow: nothing in flight";
    EXPECT_EQ(read.of("cats 1 1 1")[0][0], 203) << "beta docs";
}

}  // namespace
