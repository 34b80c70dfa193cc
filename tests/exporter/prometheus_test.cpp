// The exporter end to end: a real Apache HTTP Server 2.4 measuring with the
// module, the site configuration pushed as the agent pushes it, qvstore
// serve consuming the store, promtool (Debian's prometheus package) checking
// what it serves, and a real Prometheus server scraping it and answering
// queries with the exact number of requests sent. A second registered store,
// scribbled with random bytes, changes none of that.
#include "apache_fixture.h"
#include "exporter_process.h"
#include "processes.h"
#include "reporter_core.h"
#include "temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using qvapache::ApacheServer;
using qvapache::get;
using qvtest::ExporterProcess;

namespace {

const char PROMETHEUS[] = "/usr/bin/prometheus";
const char PROMTOOL[] = "/usr/bin/promtool";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs a command with the given standard input; its exit status and output.
int run(const std::string& command, const std::string& input, std::string* output) {
    const std::string in = qvtest::makeTempDir("cmd") + "/in";
    qvtest::writeFile(in, input);
    return qvtest::runCommand(command + " < '" + in + "' 2>&1", output);
}

// A real Prometheus server scraping one target every second, its storage in a
// temporary directory, on a port of its own.
class Prometheus {
public:
    explicit Prometheus(int targetPort) {
        dir_ = qvtest::makeTempDir("prometheus");
        qvtest::writeFile(dir_ + "/prometheus.yml",
                          "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                          "scrape_configs:\n  - job_name: qvstore\n    static_configs:\n"
                          "      - targets: ['127.0.0.1:" +
                              std::to_string(targetPort) + "']\n");
    }
    ~Prometheus() { stop(); }

    // Starts it and waits until it answers; a port taken meanwhile is tried again.
    bool start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = qvtest::freePort();
            pid_ = fork();
            if (pid_ == 0) {
                const int out = open((dir_ + "/out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                dup2(out, 1);
                dup2(out, 2);
                const std::string config = "--config.file=" + dir_ + "/prometheus.yml";
                const std::string storage = "--storage.tsdb.path=" + dir_ + "/data";
                const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
                execl(PROMETHEUS, "prometheus", config.c_str(), storage.c_str(), listen.c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < until) {
                int status;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;   // it could not start (a port taken): once more
                }
                if (api("/-/ready").status == 200) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            if (pid_ > 0) return false;
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!qvtest::waitExit(pid_, 30)) {
            kill(pid_, SIGKILL);
            qvtest::waitExit(pid_, 5);
        }
        pid_ = -1;
    }
    qvapache::HttpReply api(const std::string& path) const { return get(port_, path, "127.0.0.1"); }
    // The value of an instant query's single series; NaN when it has none.
    double query(const std::string& promql) const {
        std::string encoded;
        for (unsigned char c : promql) {
            if (isalnum(c) || c == '_') {
                encoded += static_cast<char>(c);
            } else {
                char buf[4];
                snprintf(buf, sizeof buf, "%%%02X", c);
                encoded += buf;
            }
        }
        const auto reply = api("/api/v1/query?query=" + encoded);
        if (reply.status != 200) return std::nan("");
        const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
        if (doc.is_discarded() || doc["data"]["result"].size() != 1) return std::nan("");
        return std::stod(doc["data"]["result"][0]["value"][1].get<std::string>());
    }
    // Waits until the query answers exactly the value.
    bool await(const std::string& promql, double value, int seconds, double* last) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            *last = query(promql);
            if (*last == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }
    std::string log() const { return qvtest::readFile(dir_ + "/out.log"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(QvStoreExporter, PrometheusCountsEveryRequestAnApacheServerAnswered) {
    for (const char* tool : {PROMETHEUS, PROMTOOL}) {
        struct stat st;
        ASSERT_EQ(stat(tool, &st), 0) << tool << " is missing (Debian package prometheus)";
    }
    ApacheServer::Options o;
    o.singleChild = true;
    o.env["ORMELAN_AGENT_HOME"] = qvtest::agentHomeDir();
    o.env["REQUEST_INTERVAL"] = "1";
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();

    // The site configuration, pushed as the agent pushes it.
    const int shmid = server.infoShmid();
    ASSERT_GT(shmid, 0);
    const int64_t address = reporterCheckShmid(shmid);
    ASSERT_NE(address, -1);
    const char* names[] = {"docs", "with \"quotes\""};
    const char* patterns[] = {"/docs/*", "*.txt"};
    SiteConfigPush push = {};
    push.categoryNames = names;
    push.categoryPatterns = patterns;
    push.categoryCount = 2;
    push.period = 60;
    push.siteName = "www.alpha.test";
    push.siteCount = 1;
    ASSERT_EQ(pushSiteConfig(shmid, address, push), 1);
    reporterDetach(address);
    // The child takes the configuration at its next publication.
    ASSERT_EQ(get(server.port(), "/index.html", "warm-up.test").status, 200);

    // A second registered store, scribbled with random bytes.
    const int scribbled = shmget(IPC_PRIVATE, storeSegmentSize(1), IPC_CREAT | 0600);
    ASSERT_GE(scribbled, 0);
    {
        auto* bytes = static_cast<unsigned char*>(shmat(scribbled, nullptr, 0));
        std::mt19937 random(31);
        for (std::size_t i = 0; i < storeSegmentSize(1); ++i) bytes[i] = static_cast<unsigned char>(random());
        reinterpret_cast<ConfigArea*>(bytes)->configVersion = 1;   // not STORE_REMOVED
        shmdt(bytes);
    }
    const std::string garbage = qvtest::agentHomeDir() + "/config/webadapter." + std::to_string(getpid());
    qvtest::writeFile(garbage, "Listen=scribbled:1\nShmid=" + std::to_string(scribbled) +
                                   "\nServer_Type=APACHE\nStructures=1\n");

    ExporterProcess exporter(QVSTORE, {"--interval", "2"});
    ASSERT_TRUE(exporter.started()) << exporter.output();

    // Pages in /docs/ (category docs), texts in /docs/ (both categories),
    // requests of no site.
    const int docs = 23, texts = 4, unknownSite = 3;
    for (int i = 0; i < docs; ++i) ASSERT_EQ(get(server.port(), "/docs/page.html", "www.alpha.test").status, 200);
    for (int i = 0; i < texts; ++i) ASSERT_EQ(get(server.port(), "/docs/other.txt", "www.alpha.test").status, 200);
    for (int i = 0; i < unknownSite; ++i) ASSERT_EQ(get(server.port(), "/index.html", "other.test").status, 200);

    // promtool accepts what a plain scrape gets.
    const auto plain = get(exporter.port(), "/metrics", "127.0.0.1");
    ASSERT_EQ(plain.status, 200);
    std::string lint;
    EXPECT_EQ(run(PROMTOOL + std::string(" check metrics"), plain.body, &lint), 0) << lint << plain.body;
    EXPECT_TRUE(contains(plain.body, "server=\"scribbled:1\"")) << "the scribbled store is served too";

    Prometheus prometheus(exporter.port());
    ASSERT_TRUE(prometheus.start()) << prometheus.log();
    const std::string server127 = "127.0.0.1:" + std::to_string(server.port());
    const std::string site = "server=\"" + server127 + "\",site=\"www.alpha.test\"";
    double last = 0;
    EXPECT_TRUE(prometheus.await("ormelan_webadapter_site_requests_total{" + site + "}", docs + texts, 60, &last))
        << "last answer " << last << "\n" << prometheus.log();
    EXPECT_TRUE(prometheus.await(
        "ormelan_webadapter_category_requests_total{" + site + ",category=\"docs\"}", docs + texts, 20, &last))
        << last;
    EXPECT_TRUE(prometheus.await(
        "ormelan_webadapter_category_requests_total{" + site + ",category=\"with \\\"quotes\\\"\"}", texts, 20, &last))
        << last;
    EXPECT_TRUE(prometheus.await("ormelan_webadapter_requests_total{server=\"" + server127 + "\"}",
                                 1 + docs + texts + unknownSite, 20, &last))
        << last;
    EXPECT_TRUE(prometheus.await(
        "ormelan_webadapter_category_response_seconds_count{" + site + ",category=\"docs\"}", docs + texts, 20,
        &last))
        << last;
    // Every scrape succeeded, in OpenMetrics.
    const auto targets = nlohmann::json::parse(prometheus.api("/api/v1/targets").body);
    ASSERT_EQ(targets["data"]["activeTargets"].size(), 1u);
    EXPECT_EQ(targets["data"]["activeTargets"][0]["health"], "up");
    EXPECT_EQ(targets["data"]["activeTargets"][0]["lastError"], "");
    EXPECT_TRUE(prometheus.await("up", 1, 5, &last));

    prometheus.stop();
    EXPECT_EQ(exporter.stop(), 0) << exporter.output();
    unlink(garbage.c_str());
    shmctl(scribbled, IPC_RMID, nullptr);
    EXPECT_TRUE(server.stop());
}

}  // namespace
