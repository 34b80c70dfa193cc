// The Debian package as an operator gets it: made with CPack from this build,
// checked by lintian, its files as the README lists them, and unpacked into a
// temporary root (dpkg-deb -x) from which a real Apache HTTP Server 2.4 runs
// the module enabled by a2enmod, nginx runs with the shim as the systemd
// drop-in preloads it, and qvstore list and show tell what they measure.
#include "apache_fixture.h"
#include "processes.h"
#include "reporter_core.h"
#include "temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using qvapache::ApacheServer;
using qvapache::get;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Uses lstat rather than stat, so a symbolic link counts as present even when its target is
// missing; the link that a2enmod makes is tested this way.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs a shell command; its exit status and what it printed (both streams).
int run(const std::string& command, std::string* output) { return qvtest::runCommand(command + " 2>&1", output); }

// Newlines are dropped and blank lines kept: "a\n\nb\n" gives "a", "", "b". Empty text gives no
// lines at all.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The search resumes after the inserted text, so a replacement that contains what it replaces is
// not matched again. Prefixing a path with the unpacked root depends on this, or the loop would
// never end. The searched text must not be empty.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The package, made once for all the tests of this program.
class Package : public testing::Test {
protected:
    // Runs once before the first test of the suite. The build's status and output are kept instead
    // of asserted here, and SetUp checks them, so after a failed build each test fails with
    // CPack's output and its body does not run.
    static void SetUpTestSuite() {
        dir_ = new std::string(qvtest::makeTempDir("package"));
        chmod(dir_->c_str(), 0755);
        std::string out;
        buildStatus_ = run("cd '" + *dir_ + "' && '" CPACK_COMMAND "' --config '" QV_BUILD_DIR
                           "/CPackConfig.cmake' -B '" + *dir_ + "/out'",
                           &out);
        buildOutput_ = new std::string(out);
        // The glob stays outside the quotes so that the shell expands it, and the first line
        // printed is taken as the package.
        run("ls '" + *dir_ + "'/out/*.deb", &out);
        deb_ = new std::string(out.substr(0, out.find('\n')));
        root_ = new std::string(*dir_ + "/root");
        run("dpkg-deb -x '" + *deb_ + "' '" + *root_ + "'", &out);
        // Unpacking gives the target folder the mode recorded in the package, so the mode is set
        // afterwards; set earlier, it could be overwritten.
        chmod(root_->c_str(), 0755);
    }
    void SetUp() override { ASSERT_EQ(buildStatus_, 0) << *buildOutput_; }

    // Static because GoogleTest builds a new fixture object for each test, while the package and
    // its unpacked root are shared by them all.
    static std::string* dir_;
    static std::string* deb_;
    static std::string* root_;
    static std::string* buildOutput_;
    static int buildStatus_;
};

std::string* Package::dir_ = nullptr;
std::string* Package::deb_ = nullptr;
std::string* Package::root_ = nullptr;
std::string* Package::buildOutput_ = nullptr;
// Starts nonzero, so SetUp cannot pass unless the build has run and succeeded.
int Package::buildStatus_ = -1;

TEST_F(Package, LintianFindsNoError) {
    std::string out;
    EXPECT_EQ(run("lintian --fail-on error '" + *deb_ + "'", &out), 0) << out;
    // rfind with position 0 matches at the start of the line alone, so an "E: " further along is
    // no error line. This holds the output to the same rule as the exit status.
    for (const std::string& line : lines(out)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
}

TEST_F(Package, ItsFilesAreWhatTheReadmePromises) {
    // The README's list: the lines of the block after the marker.
    const std::vector<std::string> readme = lines(qvtest::readFile(QV_SOURCE_DIR "/README.md"));
    // The marker is compared as a whole line, so even a trailing space added to it in the README
    // makes the test stop here.
    auto marker = std::find(readme.begin(), readme.end(), "<!-- the package's files -->");
    ASSERT_NE(marker, readme.end()) << "README.md has no list of the package's files";
    std::set<std::string> promised;
    // Starting two lines on skips the marker and the fence that opens the block, so the fence must
    // directly follow the marker. Reading ends at a line that is exactly the closing fence. The
    // agent home written in the README is swapped for the one this build is configured with.
    for (auto it = marker + 2; it != readme.end() && *it != "```"; ++it)
        promised.insert(replaceAll(*it, "/opt/ormelan/agent", QV_AGENT_HOME));

    std::string out;
    ASSERT_EQ(run("dpkg-deb -c '" + *deb_ + "'", &out), 0) << out;
    std::set<std::string> shipped;
    for (const std::string& line : lines(out)) {
        if (line.empty() || line[0] == 'd') continue;   // folders
        // Each line is laid out like a tar listing, with the path last: one ending in
        // "./usr/bin/qvstore" gives "/usr/bin/qvstore", as adding 1 skips the dot alone. For a
        // symbolic link the next statement cuts off the arrow and its target.
        std::string path = line.substr(line.find("./") + 1);
        path = path.substr(0, path.find(" -> "));
        shipped.insert(path);
    }
    // Comparing whole sets fails both for a file the README leaves out and for a listed one that
    // is not shipped; order does not matter.
    EXPECT_EQ(shipped, promised);

    // Maintainer scripts, and what dpkg keeps of the operator's edits.
    ASSERT_EQ(run("dpkg-deb -I '" + *deb_ + "' conffiles", &out), 0);
    // Compared as one string, so the order of the two entries and the final newline count too.
    EXPECT_EQ(out, std::string(QV_APACHE_CONF_DIR "/mods-available/qv22.load\n") +
                       QV_APACHE_CONF_DIR "/mods-available/qv22.conf\n");
    ASSERT_EQ(run("dpkg-deb -f '" + *deb_ + "' Depends", &out), 0);
    for (const char* needed : {"adduser", "apache2-api-", "libmicrohttpd12", "libc6"})
        EXPECT_TRUE(contains(out, needed)) << out;
}

TEST_F(Package, ApacheRunsTheModuleEnabledByA2enmodAndQvstoreShowsIt) {
    // a2enmod on a copy of Apache's configuration folder: the package's
    // mods-available files, with the module's path moved into the unpacked root.
    const std::string conf = qvtest::makeTempDir("apache-conf");
    chmod(conf.c_str(), 0755);
    for (const char* sub : {"/mods-available", "/mods-enabled", "/state"}) mkdir((conf + sub).c_str(), 0755);
    const std::string load = qvtest::readFile(*root_ + QV_APACHE_CONF_DIR "/mods-available/qv22.load");
    // The exact text is checked first because the replacement below relies on finding the module
    // folder in it; without a match, the path would silently stay the installed one.
    ASSERT_EQ(load, "LoadModule qv2_module " QV_APACHE_MODULE_DIR "/mod_qv22.so\n");
    ASSERT_TRUE(exists(*root_ + QV_APACHE_MODULE_DIR "/mod_qv22.so"));
    qvtest::writeFile(conf + "/mods-available/qv22.load",
                      replaceAll(load, QV_APACHE_MODULE_DIR, *root_ + QV_APACHE_MODULE_DIR));
    qvtest::writeFile(conf + "/mods-available/qv22.conf",
                      qvtest::readFile(*root_ + QV_APACHE_CONF_DIR "/mods-available/qv22.conf"));
    std::string out;
    // Both variables point a2enmod at the copy, so the machine's own Apache configuration and
    // state are left alone.
    ASSERT_EQ(run("APACHE_CONFDIR='" + conf + "' APACHE_STATE_DIRECTORY='" + conf + "/state' a2enmod qv22", &out), 0)
        << out;
    ASSERT_TRUE(exists(conf + "/mods-enabled/qv22.load")) << out;

    ApacheServer::Options o;
    // The LoadModule line comes from the enabled .load file included below, so the fixture is told
    // not to load the module itself.
    o.loadModule = false;
    o.singleChild = true;
    o.env["ORMELAN_AGENT_HOME"] = qvtest::agentHomeDir();
    o.env["REQUEST_INTERVAL"] = "1";
    // The .load files go first, since Apache knows a module's directives only once it is loaded.
    // IncludeOptional accepts a pattern without matches, which is why the link was checked
    // beforehand.
    o.extraConfig = "IncludeOptional " + conf + "/mods-enabled/*.load\nIncludeOptional " + conf +
                    "/mods-enabled/*.conf\n";
    ApacheServer server(o);
    ASSERT_TRUE(server.start()) << server.lastError();
    const int requests = 7;
    for (int i = 0; i < requests; ++i) ASSERT_EQ(get(server.port(), "/docs/page.html", "www.alpha.test").status, 200);

    const std::string qvstore = "ORMELAN_AGENT_HOME='" + qvtest::agentHomeDir() + "' '" + *root_ + "/usr/bin/qvstore'";
    ASSERT_EQ(run(qvstore + " list", &out), 0) << out;
    const std::string listener = "127.0.0.1:" + std::to_string(server.port());
    char row[256];
    // Repeats the column widths of the listing, padding included: pid 4321 takes eight characters,
    // then a space. A change to the layout that qvstore prints has to be made here as well.
    snprintf(row, sizeof row, "  %-8d %-6s %-8s %-10d %10d  %-11s %s\n", server.pid(), "alive", "APACHE",
             server.infoShmid(), 1, "live", listener.c_str());
    EXPECT_TRUE(contains(out, row)) << out;

    ASSERT_EQ(run(qvstore + " show " + listener, &out), 0) << out;
    EXPECT_EQ(out.rfind("Server " + listener + ": APACHE, pid " + std::to_string(server.pid()) + " (alive)", 0), 0u)
        << out;
    // The same server is now asked for by pid, where the call before named its listener.
    ASSERT_EQ(run(qvstore + " show --json " + std::to_string(server.pid()), &out), 0) << out;
    const auto doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["shmid"], server.infoShmid());
    // The store has already been read by list and by the plain show, so a total still at 7 shows
    // that those reads took nothing away.
    EXPECT_EQ(doc["results"][0]["totals"]["requests"], requests) << "read, never consumed";
    EXPECT_TRUE(server.stop());
}

TEST_F(Package, NginxRunsTheShimAsTheDropInPreloadsIt) {
    const char NGINX[] = "/usr/sbin/nginx";
    if (!exists(NGINX)) GTEST_SKIP() << "nginx is not installed";
    // The drop-in's environment, every path moved into the unpacked root.
    const std::string dropIn =
        qvtest::readFile(*root_ + QV_AGENT_HOME "/examples/systemd/nginx.service.d/ormelan-shim.conf");
    ASSERT_TRUE(contains(dropIn, "[Service]\n")) << dropIn;
    std::map<std::string, std::string> env;
    for (const std::string& line : lines(dropIn)) {
        // Takes one unquoted assignment per line. The prefix is 12 characters long and the split
        // is at the first equals sign after it, so "Environment=WEB_SERVER=apache" gives
        // WEB_SERVER and apache, and a value may itself contain an equals sign.
        if (line.rfind("Environment=", 0) != 0) continue;
        const std::string assignment = line.substr(12);
        env[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
    }
    ASSERT_EQ(env["LD_PRELOAD"], QV_AGENT_HOME "/lib/libapache2_qv_wa.so");
    ASSERT_EQ(env["WEB_SERVER_ROOT"], QV_AGENT_HOME "/servers/nginx");
    ASSERT_EQ(env["WEB_SERVER"], "apache");
    env["LD_PRELOAD"] = *root_ + env["LD_PRELOAD"];

    // The shim's server root, copied from the package's example as the drop-in
    // says, its listener this nginx's; nginx writes its pid file where the
    // example's link points.
    const std::string shimRoot = qvtest::makeTempDir("shim-root");
    chmod(shimRoot.c_str(), 0755);
    std::string out;
    // The trailing "/." copies the folder's contents, hidden files included, into the existing
    // target, and -a keeps links as links, which the readlink below needs.
    ASSERT_EQ(run("cp -a '" + *root_ + QV_AGENT_HOME "/examples/shim-root/nginx/.' '" + shimRoot + "'", &out), 0) << out;
    env["WEB_SERVER_ROOT"] = shimRoot;
    char link[256] = "";
    // readlink adds no terminator; the zeroed buffer and the size reduced by one guarantee it.
    ASSERT_GT(readlink((shimRoot + "/logs/httpd.pid").c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), "/run/nginx.pid");
    // With the link gone, nginx creates a plain file at this path instead of writing through to
    // /run.
    unlink((shimRoot + "/logs/httpd.pid").c_str());
    chmod((shimRoot + "/logs").c_str(), 0777);
    const int port = qvtest::freePort();
    // One string serves as the shim's Listen line, nginx's own listen directive and the name
    // looked up in qvstore's list, so the three cannot drift apart.
    const std::string listener = "127.0.0.1:" + std::to_string(port);
    qvtest::writeFile(shimRoot + "/conf/httpd.conf", "Listen " + listener + "\n");

    const std::string nginxRoot = qvtest::makeTempDir("nginx");
    chmod(nginxRoot.c_str(), 0755);
    for (const char* sub : {"/htdocs", "/logs"}) mkdir((nginxRoot + sub).c_str(), 0755);
    chmod((nginxRoot + "/logs").c_str(), 0777);
    qvtest::writeFile(nginxRoot + "/htdocs/page.html", std::string(512, 'x'));
    // The user line is written for root alone, as nginx can switch accounts only then. The
    // relative temp paths resolve against the -p prefix, which keeps them inside this test's
    // folder. With daemon on, the started process exits once the server is in the background, and
    // the waitpid below counts on that.
    qvtest::writeFile(nginxRoot + "/nginx.conf",
                      std::string(geteuid() == 0 ? "user www-data;\n" : "") + "daemon on;\nworker_processes 1;\npid " +
                          shimRoot + "/logs/httpd.pid;\nerror_log " + nginxRoot + "/logs/error.log;\n" +
                          "events { worker_connections 64; }\nhttp {\n access_log off;\n" +
                          " client_body_temp_path logs/body;\n proxy_temp_path logs/proxy;\n"
                          " fastcgi_temp_path logs/fastcgi;\n uwsgi_temp_path logs/uwsgi;\n scgi_temp_path logs/scgi;\n"
                          " server {\n  listen " + listener + ";\n  root " + nginxRoot + "/htdocs;\n }\n}\n");
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // Set in the child after the fork, so the preload reaches nginx but not the test program
        // or the commands it runs later.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        const int fd = open((nginxRoot + "/logs/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(NGINX, "nginx", "-p", (nginxRoot + "/").c_str(), "-c", "nginx.conf", "-e",
              (nginxRoot + "/logs/error.log").c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffers inherited from
        // the test program, and 127 makes the status check in the parent fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::readFile(nginxRoot + "/logs/stderr.log");
    pid_t master = -1;
    // Stops nginx however the test ends, including an early return from a failed ASSERT. It holds
    // a pointer because the pid is not known yet. The daemon is no child of this process, so its
    // end is polled with signal 0, for up to 200 times 50 ms, or 10 seconds, before SIGKILL.
    struct Stop {
        pid_t* master;
        ~Stop() {
            // The guard matters: kill with -1 would signal every process it may, and with 0 the
            // test's own process group.
            if (*master > 0) {
                kill(*master, SIGTERM);
                for (int i = 0; i < 200 && kill(*master, 0) == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (kill(*master, 0) == 0) kill(*master, SIGKILL);
            }
        }
    } stop{&master};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A missing number in the pid file reads as 0, so the request is not tried until nginx has
    // written its pid. The loop ends on one answered request, which the count at the end includes.
    while ((master = std::atoi(qvtest::readFile(shimRoot + "/logs/httpd.pid").c_str())) <= 0 ||
           get(port, "/page.html", "www.alpha.test").status != 200) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << qvtest::readFile(nginxRoot + "/logs/error.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Registered; its monitor publishes every second once the period is pushed.
    const std::string qvstore = "ORMELAN_AGENT_HOME='" + qvtest::agentHomeDir() + "' '" + *root_ + "/usr/bin/qvstore'";
    ASSERT_EQ(run(qvstore + " list --json", &out), 0) << out;
    const auto listed = nlohmann::json::parse(out);
    int shmid = -1;
    // Other registered servers are passed over; if none has this listener's name, shmid stays -1
    // and the assertion after the loop fails.
    for (const auto& s : listed["servers"])
        if (s["name"] == listener) {
            EXPECT_EQ(s["alive"], true);
            EXPECT_EQ(s["store"], "live");
            shmid = s["shmid"];
        }
    ASSERT_GT(shmid, 0) << out;
    const int64_t address = reporterCheckShmid(shmid);
    ASSERT_EQ(pushPublishPeriod(shmid, address, 3), 1);
    reporterDetach(address);
    const int requests = 5;
    for (int i = 0; i < requests; ++i) ASSERT_EQ(get(port, "/page.html", "www.alpha.test").status, 200);
    long seen = 0;
    const auto published = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Publishing lags behind the requests, so the totals are polled until the deadline. The sum
    // restarts at 0 on each pass because every reading holds totals, not increments.
    while (std::chrono::steady_clock::now() < published) {
        ASSERT_EQ(run(qvstore + " show --json " + listener, &out), 0) << out;
        const auto doc = nlohmann::json::parse(out);
        seen = 0;
        for (const auto& r : doc["results"]) seen += r["totals"]["requests"].get<long>();
        // Five requests and the one from the readiness loop make 6. Running out of time merely
        // ends the loop; the expectation after it reports the shortfall.
        if (seen >= requests + 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GE(seen, requests + 1) << "the readiness request and the ones sent since";
}

}  // namespace
