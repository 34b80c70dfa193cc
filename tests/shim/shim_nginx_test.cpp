// The shim preloaded into nginx from Debian, a server it has never heard
// of: a conf/httpd.conf names the listener, logs/.ormelan_info a threaded
// model. nginx listens in a process that exits once the master runs, clears
// its workers' environment, accepts with accept4, reads with recv and
// writes with writev; figures read through the reporters.
#include "java_agent.h"
#include "processes.h"
#include "http_client.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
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
                              "env LD_PRELOAD;\nenv WEB_SERVER;\nenv WEB_SERVER_ROOT;\nenv ORMELAN_AGENT_HOME;\n"
                              "events { worker_connections 64; }\n"
                              "http {\n access_log off;\n keepalive_requests 1000;\n"
                              " client_body_temp_path logs/body;\n proxy_temp_path logs/proxy;\n"
                              " fastcgi_temp_path logs/fastcgi;\n uwsgi_temp_path logs/uwsgi;\n scgi_temp_path logs/scgi;\n"
                              " server {\n  listen 127.0.0.1:" + std::to_string(port_) + ";\n  root " + root_ +
                              "/htdocs;\n }\n}\n");
        qvtest::writeFile(root_ + "/conf/httpd.conf", "Listen 127.0.0.1:" + std::to_string(port_) + "\n");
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

}  // namespace
