// The shim preloaded into nginx from Debian, a server it has never heard
// of: a conf/httpd.conf names the listener, logs/.ormelan_info a threaded
// model. nginx listens in a process that exits once the master runs, clears
// its workers' environment, accepts with accept4, reads with recv and
// writes with writev; figures read through the reporters.
#include "java_agent.h"
#include "processes.h"
#include "raw_client.h"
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
                              "daemon on;\nworker_processes 1;\npid logs/httpd.pid;\nerror_log logs/error.log;\n"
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
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((master_ = std::atoi(qvtest::readFile(root_ + "/logs/httpd.pid").c_str())) <= 0 || !connects(port_)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << qvtest::readFile(root_ + "/logs/error.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    void TearDown() override {
        if (master_ > 0 && kill(master_, 0) == 0) {
            kill(master_, SIGKILL);
        }
        if (HasFailure()) std::cerr << "adapter log:\n" << qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log");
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

}  // namespace
