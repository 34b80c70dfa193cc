/*
 * Sets up a temporary server root, runs a detached HTTP server in it and fetches pages from it
 * with curl. The server is found through its pid file, and its readiness is judged by the number
 * of generation notices in the error log: start and gracefulRestart take that number first, then
 * poll until it grows. pid_ is positive from a successful start until stop or exited has seen the
 * process end. A failed start, restart or stop returns false and leaves its reason in error_.
 */
#include "ap13_fixture.h"

#include "temp_home.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvap13 {

namespace {

using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Scratch files of this process: curl's output, programs' output.
std::string scratchFile(const char* tag) {
    // The directory is made at the first call and shared by the later ones. The serial runs across
    // tags, so "out" followed by "curl" gives out1 and curl2.
    static const std::string dir = qvtest::makeTempDir("ap13-scratch");
    static int serial = 0;
    return dir + "/" + tag + std::to_string(++serial);
}

// Runs a program (from PATH) with its output in `out`; -1 when it could not run.
int runProgram(const std::vector<std::string>& argv, std::string* out, int seconds) {
    const std::string outFile = scratchFile("out");
    const pid_t pid = qvtest::startProcess({.program = argv[0], .args = argv, .output = outFile});
    if (pid < 0) return -1;
    const int code = qvtest::waitChild(pid, seconds);
    // Here -1 is taken to mean still running: the program is killed, then waited for so that no
    // zombie stays behind.
    if (code == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    if (out) *out = qvtest::readFile(outFile);
    return code;
}

// Each search resumes one character after the last match, so overlapping matches count: "aa" is
// found twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

std::string buildPath(const std::string& relative) { return std::string(QV_BUILD_DIR) + "/" + relative; }

Host13::Host13() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    root_ = qvtest::makeTempDir("ap13");
    // chmod is not subject to the umask, so another user can enter the root whatever mode it was
    // created with.
    chmod(root_.c_str(), 0755);
    for (const char* sub : {"/conf", "/logs", "/htdocs", "/modules"}) mkdir((root_ + sub).c_str(), 0755);
    port_ = freePort();
    // Draws again until the ports differ, since the plain and the TLS listener share one address.
    do tlsPort_ = freePort();
    while (tlsPort_ == port_);
}

Host13::~Host13() {
    if (pid_ <= 0) return;
    // Listed before the stop: once the parent is dead its children have another parent and can no
    // longer be found through pid_.
    const std::vector<pid_t> left = children();
    if (!stop(30)) {
        // A stop that timed out leaves pid_ set, so it still names the process to kill.
        kill(pid_, SIGKILL);
        for (pid_t c : left) kill(c, SIGKILL);
    }
}

// The relative paths count from the server root that start passes with -d. The text ends in a
// newline, so callers can append directives directly.
std::string Host13::baseConfig(int startServers) const {
    std::ostringstream c;
    c << "Listen 127.0.0.1:" << port_ << "\n"
      << "DocumentRoot htdocs\n"
      << "ErrorLog logs/error_log\n"
      << "PidFile logs/httpd.pid\n"
      << "StartServers " << startServers << "\n";
    return c.str();
}

std::string Host13::tlsConfig() {
    if (!haveCertificate_) {
        std::string out;
        const int rc = runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                   "/CN=127.0.0.1", "-keyout", path("conf/server.key"), "-out",
                                   path("conf/server.crt")},
                                  &out, 60);
        if (rc != 0) {
            error_ = "openssl could not make a certificate: " + out;
            return "";
        }
        chmod(path("conf/server.key").c_str(), 0644);
        // Set only after openssl succeeded, so a failed attempt is repeated at the next call.
        haveCertificate_ = true;
    }
    const std::string at = "127.0.0.1:" + std::to_string(tlsPort_);
    return "Listen " + at + "\n<VirtualHost " + at + ">\n  SSLEngine on\n  SSLCertificateFile conf/server.crt\n" +
           "  SSLCertificateKeyFile conf/server.key\n</VirtualHost>\n";
}

std::string Host13::installModule(const std::string& builtPath) {
    // "/build/lib/mod_qv1.so" gives "mod_qv1.so"; without a slash, npos + 1 wraps to 0 and the
    // entire string is the name.
    const std::string name = builtPath.substr(builtPath.rfind('/') + 1);
    // A new file in place of the old one: a server may have the old one mapped.
    writeFile("modules/." + name, qvtest::readFile(builtPath));
    chmod(path("modules/." + name).c_str(), 0755);
    // The rename comes last, so the final name never shows a file half written or without its
    // mode.
    rename(path("modules/." + name).c_str(), path("modules/" + name).c_str());
    return "modules/" + name;
}

void Host13::writeFile(const std::string& relative, const std::string& content) {
    // For "a/b/c.html" this makes "a", then "a/b"; mkdir on a directory that exists just fails,
    // which is ignored.
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
        mkdir(path(relative.substr(0, slash)).c_str(), 0755);
    qvtest::writeFile(path(relative), content);
}

std::string Host13::readFile(const std::string& relative) const { return qvtest::readFile(path(relative)); }

// Counts over the entire log, notices of earlier runs included, so one value alone does not show
// that the current server is ready.
int Host13::generationsReady() const { return countOf(errorLog(), "] [notice] generation "); }

std::vector<pid_t> Host13::children() const { return pid_ > 0 ? qvtest::childrenOf(pid_) : std::vector<pid_t>{}; }

bool Host13::start(const std::vector<std::string>& args) {
    error_.clear();
    // With the old file gone, a pid read below comes from this start and not from an earlier
    // server.
    unlink(path("logs/httpd.pid").c_str());
    // Taken before the launch; a quick server could otherwise log its notice first and the wait
    // would miss it.
    const int readyBefore = generationsReady();
    const std::string out = path("logs/start.out");
    qvtest::ProcessStart p{.program = buildPath("bin/qv-apache13-host"), .env = env_, .output = out};
    p.args = {p.program, "-d", root_};
    p.args.insert(p.args.end(), args.begin(), args.end());
    const pid_t starter = qvtest::startProcess(p);
    if (starter < 0) {
        error_ = "fork failed";
        return false;
    }
    startStatus_ = qvtest::waitChild(starter, 30);
    if (startStatus_ == -1) {
        kill(starter, SIGKILL);
        error_ = "the starting process did not exit";
        return false;
    }
    startOutput_ = qvtest::readFile(out);
    if (startStatus_ != 0) {
        error_ = "the starting process exited with " + std::to_string(startStatus_) + ": " + startOutput_;
        return false;
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
        const pid_t pid = qvtest::readPidFile(path("logs/httpd.pid"));
        // Both are needed: the pid file tells which process to signal, the new notice that it is
        // ready.
        if (pid > 0 && generationsReady() > readyBefore) {
            pid_ = pid;
            return true;
        }
        sleepMs(20);
    }
    error_ = "no pid file and ready server in time; error log: " + errorLog();
    return false;
}

bool Host13::gracefulRestart(int seconds) {
    const int before = generationsReady();
    // pid_ is tested first because kill with -1 would signal every process the tests have
    // permission to signal.
    if (pid_ <= 0 || kill(pid_, SIGUSR1) != 0) {
        error_ = "no server to restart";
        return false;
    }
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        if (generationsReady() > before) return true;
        if (exited()) {
            error_ = "the server exited in the restart; error log: " + errorLog();
            return false;
        }
        sleepMs(20);
    }
    error_ = "no new generation after the restart; error log: " + errorLog();
    return false;
}

bool Host13::exited() {
    const int code = qvtest::waitChild(pid_, 0);
    if (code == -1) return false;
    // -1 has already returned above as still running; other negative codes are stored as -1, the
    // unknown status.
    exitStatus_ = code < 0 ? -1 : code;
    pid_ = -1;
    return true;
}

bool Host13::stop(int seconds) {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    const int code = qvtest::waitChild(pid_, seconds);
    // pid_ is kept on a timeout, so a later stop can try again and the destructor can still kill
    // the server.
    if (code == -1) {
        error_ = "the server did not stop in time";
        return false;
    }
    exitStatus_ = code < 0 ? -1 : code;
    pid_ = -1;
    return true;
}

std::vector<Reply> fetchAll(const std::vector<std::string>& urls, const std::vector<std::string>& args) {
    const std::string base = scratchFile("curl");
    // curl writes one line of three numbers per transfer and puts the headers of all transfers in
    // one file, so both are matched to the URLs by order.
    std::vector<std::string> argv{"-D", base + ".head", "-w", "%{http_code} %{local_port} %{num_connects}\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        argv.push_back("-o");
        argv.push_back(base + ".body" + std::to_string(i));
        argv.push_back(urls[i]);
    }
    const qvtest::CurlResult run = qvtest::curl(argv);
    std::vector<Reply> replies(urls.size());
    std::istringstream lines(run.out);
    const std::string heads = qvtest::readFile(base + ".head");
    std::size_t headPos = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        Reply& r = replies[i];
        // There is one curl process, so each reply carries the exit code of the entire run.
        r.curlExit = run.exitCode;
        std::string line;
        // Passes over lines that are not three numbers. "200 40123 1" means status 200 from local
        // port 40123 over one new connection.
        while (std::getline(lines, line) && std::sscanf(line.c_str(), "%d %d %d", &r.status, &r.localPort, &r.connects) != 3) {
        }
        r.body = qvtest::readFile(base + ".body" + std::to_string(i));
        const std::size_t end = heads.find("\r\n\r\n", headPos);
        if (end != std::string::npos) {
            // Keeps the line end of the last header and drops the blank line. For "A\r\n\r\nB" end
            // is 1, the head is the 3 characters "A\r\n", and the next search starts at 5, on "B".
            r.head = heads.substr(headPos, end + 2 - headPos);
            headPos = end + 4;
        }
    }
    return replies;
}

Reply fetch(const std::string& url, const std::vector<std::string>& args) { return fetchAll({url}, args).front(); }

std::string headerValue(const std::string& head, const std::string& name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || strcasecmp(line.substr(0, colon).c_str(), name.c_str()) != 0) continue;
        const std::size_t start = line.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

}  // namespace qvap13
