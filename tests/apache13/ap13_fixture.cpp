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

// Waits for a child of this process; true when it exited in time, with its
// wait status in *status.
bool waitChild(pid_t pid, int seconds, int* status) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    do {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == ECHILD) {
            // Not ours after all (no subreaper): watch it instead.
            if (kill(pid, 0) != 0) {
                *status = 0;
                return true;
            }
        }
        sleepMs(20);
    } while (Clock::now() < until);
    return false;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Scratch files of this process: curl's output, programs' output.
std::string scratchFile(const char* tag) {
    static const std::string dir = qvtest::makeTempDir("ap13-scratch");
    static int serial = 0;
    return dir + "/" + tag + std::to_string(++serial);
}

// Runs a program (from PATH) with its output in `out`; -1 when it could not run.
int runProgram(const std::vector<std::string>& argv, std::string* out, int seconds) {
    const std::string outFile = scratchFile("out");
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (!waitChild(pid, seconds, &status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (out) *out = qvtest::readFile(outFile);
    return decodeStatus(status);
}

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
    chmod(root_.c_str(), 0755);
    for (const char* sub : {"/conf", "/logs", "/htdocs", "/modules"}) mkdir((root_ + sub).c_str(), 0755);
    port_ = freePort();
    do tlsPort_ = freePort();
    while (tlsPort_ == port_);
}

Host13::~Host13() {
    if (pid_ <= 0) return;
    const std::vector<pid_t> left = children();
    if (!stop(30)) {
        kill(pid_, SIGKILL);
        for (pid_t c : left) kill(c, SIGKILL);
    }
}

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
        haveCertificate_ = true;
    }
    const std::string at = "127.0.0.1:" + std::to_string(tlsPort_);
    return "Listen " + at + "\n<VirtualHost " + at + ">\n  SSLEngine on\n  SSLCertificateFile conf/server.crt\n" +
           "  SSLCertificateKeyFile conf/server.key\n</VirtualHost>\n";
}

std::string Host13::installModule(const std::string& builtPath) {
    const std::string name = builtPath.substr(builtPath.rfind('/') + 1);
    // A new file in place of the old one: a server may have the old one mapped.
    writeFile("modules/." + name, qvtest::readFile(builtPath));
    chmod(path("modules/." + name).c_str(), 0755);
    rename(path("modules/." + name).c_str(), path("modules/" + name).c_str());
    return "modules/" + name;
}

void Host13::writeFile(const std::string& relative, const std::string& content) {
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
        mkdir(path(relative.substr(0, slash)).c_str(), 0755);
    qvtest::writeFile(path(relative), content);
}

std::string Host13::readFile(const std::string& relative) const { return qvtest::readFile(path(relative)); }

int Host13::generationsReady() const { return countOf(errorLog(), "] [notice] generation "); }

std::vector<pid_t> Host13::children() const { return pid_ > 0 ? qvtest::childrenOf(pid_) : std::vector<pid_t>{}; }

bool Host13::start(const std::vector<std::string>& args) {
    error_.clear();
    unlink(path("logs/httpd.pid").c_str());
    const int readyBefore = generationsReady();
    const std::string out = path("logs/start.out");
    const pid_t starter = fork();
    if (starter < 0) {
        error_ = "fork failed";
        return false;
    }
    if (starter == 0) {
        for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        const std::string program = buildPath("bin/qv-apache13-host");
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("-d"),
                                const_cast<char*>(root_.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (!waitChild(starter, 30, &status)) {
        kill(starter, SIGKILL);
        error_ = "the starting process did not exit";
        return false;
    }
    startStatus_ = decodeStatus(status);
    startOutput_ = qvtest::readFile(out);
    if (startStatus_ != 0) {
        error_ = "the starting process exited with " + std::to_string(startStatus_) + ": " + startOutput_;
        return false;
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
        const pid_t pid = std::atoi(readFile("logs/httpd.pid").c_str());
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
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r != pid_ && !(r < 0 && errno == ECHILD && kill(pid_, 0) != 0)) return false;
    exitStatus_ = r == pid_ ? decodeStatus(status) : -1;
    pid_ = -1;
    return true;
}

bool Host13::stop(int seconds) {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!waitChild(pid_, seconds, &status)) {
        error_ = "the server did not stop in time";
        return false;
    }
    exitStatus_ = decodeStatus(status);
    pid_ = -1;
    return true;
}

std::string url(int port, const std::string& path, bool tls) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

std::vector<Reply> fetchAll(const std::vector<std::string>& urls, const std::vector<std::string>& args) {
    const std::string base = scratchFile("curl");
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*", "--max-time", "60", "-D", base + ".head",
                                  "-w", "%{http_code} %{local_port} %{num_connects}\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        argv.push_back("-o");
        argv.push_back(base + ".body" + std::to_string(i));
        argv.push_back(urls[i]);
    }
    std::string out;
    const int rc = runProgram(argv, &out, 90);
    std::vector<Reply> replies(urls.size());
    std::istringstream lines(out);
    const std::string heads = qvtest::readFile(base + ".head");
    std::size_t headPos = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        Reply& r = replies[i];
        r.curlExit = rc;
        std::string line;
        while (std::getline(lines, line) && std::sscanf(line.c_str(), "%d %d %d", &r.status, &r.localPort, &r.connects) != 3) {
        }
        r.body = qvtest::readFile(base + ".body" + std::to_string(i));
        const std::size_t end = heads.find("\r\n\r\n", headPos);
        if (end != std::string::npos) {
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

std::string rawExchange(int port, const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        char buf[4096];
        while (Clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return got;
}

}  // namespace qvap13
