#include "apache_fixture.h"

#include "processes.h"
#include "temp_home.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvapache {

using qvtest::childrenOf;
using qvtest::freePort;
using qvtest::waitExit;

namespace {

const char APACHE_BINARY[] = "/usr/sbin/apache2";
const char APACHE_MODULES[] = "/usr/lib/apache2/modules";

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool processGroupAlive(pid_t pgid) { return kill(-pgid, 0) == 0; }

}  // namespace

std::string buildPath(const std::string& relative) { return std::string(QV_BUILD_DIR) + "/" + relative; }

ApacheServer::ApacheServer(Options options) : options_(std::move(options)) {
    root_ = qvtest::makeTempDir("apache");
    // The children run as another user and must reach the document root.
    chmod(root_.c_str(), 0755);
    for (const char* sub : {"/conf", "/logs", "/modules", "/htdocs", "/htdocs/docs", "/htdocs/flagged"})
        mkdir((root_ + sub).c_str(), 0755);
    // The module is loaded from a copy in the server root: an unprivileged
    // server may not be able to reach the build tree (a clone under a private
    // directory, say).
    qvtest::writeFile(root_ + "/modules/mod_qv22.so", qvtest::readFile(buildPath("lib/mod_qv22.so")));
    chmod((root_ + "/modules/mod_qv22.so").c_str(), 0755);
    port_ = freePort();
    const std::string page(512, 'x');
    qvtest::writeFile(docPath("index.html"), "<html>index</html>\n");
    qvtest::writeFile(docPath("docs/page.html"), page);
    qvtest::writeFile(docPath("docs/other.txt"), "other\n");
    qvtest::writeFile(docPath("flagged/ok.html"), "flagged but fine\n");
    qvtest::writeFile(docPath("boom.asis"), "Status: 503 Busy\nContent-Type: text/plain\nContent-Length: 5\n\nbusy\n");
    writeConfig();
}

ApacheServer::~ApacheServer() {
    if (pid_ > 0) stop();
}

void ApacheServer::writeConfig() {
    std::ostringstream c;
    c << "ServerRoot \"" << root_ << "\"\n"
      << "Listen 127.0.0.1:" << port_ << "\n"
      << "ServerName 127.0.0.1\n"
      << "PidFile " << options_.pidFile << "\n"
      << "DefaultRuntimeDir logs\n"
      << "Mutex file:" << root_ << "/logs default\n"
      << "ErrorLog logs/error.log\n"
      << "LogLevel warn\n";
    c << "LoadModule mpm_" << options_.mpm << "_module " << APACHE_MODULES << "/mod_mpm_" << options_.mpm << ".so\n";
    for (const char* m : {"authz_core", "mime", "dir", "alias", "headers", "asis"})
        c << "LoadModule " << m << "_module " << APACHE_MODULES << "/mod_" << m << ".so\n";
    if (options_.loadModule) c << "LoadModule qv2_module " << root_ << "/modules/mod_qv22.so\n";
    if (geteuid() == 0 && !options_.unprivileged) {
        const char* user = getpwnam("www-data") ? "www-data" : "nobody";
        c << "User " << user << "\nGroup " << (getpwnam("www-data") ? "www-data" : "nogroup") << "\n";
    }
    c << "DocumentRoot \"" << root_ << "/htdocs\"\n"
      << "<Directory \"" << root_ << "/htdocs\">\n  Require all granted\n</Directory>\n"
      << "DirectoryIndex index.html\n"
      << "TypesConfig /etc/mime.types\n"
      << "AddHandler send-as-is asis\n"
      << "Redirect 302 /old /docs/page.html\n"
      << "<Location /flagged>\n  Header set Qv-Status 500\n</Location>\n"
      << "KeepAlive On\nMaxKeepAliveRequests 0\nTimeout 30\n";
    if (options_.mpm == "prefork") {
        if (options_.singleChild)
            c << "StartServers 1\nMinSpareServers 1\nMaxSpareServers 1\nServerLimit 1\nMaxRequestWorkers 1\n";
        else
            c << "StartServers 2\nMinSpareServers 2\nMaxSpareServers 4\nServerLimit 8\nMaxRequestWorkers 8\n";
    } else {
        if (options_.singleChild)
            c << "StartServers 1\nServerLimit 1\nThreadsPerChild 4\nMaxRequestWorkers 4\n"
                 "MinSpareThreads 1\nMaxSpareThreads 4\n";
        else
            c << "StartServers 2\nServerLimit 2\nThreadsPerChild 4\nMaxRequestWorkers 8\n"
                 "MinSpareThreads 1\nMaxSpareThreads 8\n";
    }
    c << options_.extraConfig << "\n";
    qvtest::writeFile(root_ + "/conf/httpd.conf", c.str());
}

std::string ApacheServer::pidFile() const {
    return options_.pidFile[0] == '/' ? options_.pidFile : root_ + "/" + options_.pidFile;
}

std::string ApacheServer::infoFile() const {
    return errorLog() + ".qv.127.0.0.1_" + std::to_string(port_);
}

std::string ApacheServer::adapterLog() const {
    return errorLog() + ".qv_web_log.127.0.0.1_" + std::to_string(port_);
}

int ApacheServer::infoShmid() const {
    std::string text = qvtest::readFile(infoFile());
    if (text.rfind("Shmid=", 0) != 0) return -1;
    return std::atoi(text.c_str() + 6);
}

bool ApacheServer::waitForPort(int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status;
        if (options_.detach) {
            // The starting process leaves once the master runs; the master
            // is the process the pid file names.
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = 0;
            const pid_t master = std::atoi(qvtest::readFile(pidFile()).c_str());
            int fd = master > 0 && kill(master, 0) == 0 ? connectTo(port_) : -1;
            if (fd >= 0) {
                close(fd);
                if (pid_ > 0) waitpid(pid_, &status, 0);
                pid_ = master;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "the server exited at start-up: " + qvtest::readFile(errorLog()) +
                     qvtest::readFile(root_ + "/logs/stderr.log");
            return false;
        }
        // The listener is open from the first configuration pass on; the MPM
        // writes the pid file only when the last pass is complete.
        const bool configured = std::atoi(qvtest::readFile(pidFile()).c_str()) == pid_;
        int fd = configured ? connectTo(port_) : -1;
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the server did not listen in time";
    return false;
}

bool ApacheServer::start() {
    const std::string conf = root_ + "/conf/httpd.conf";
    const std::string out = root_ + "/logs/stderr.log";
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork failed";
        return false;
    }
    if (options_.unprivileged && geteuid() == 0) chmod((root_ + "/logs").c_str(), 0777);
    if (pid == 0) {
        setsid();
        if (options_.unprivileged && geteuid() == 0) {
            const passwd* pw = getpwnam("www-data");
            if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(126);
        }
        for (const auto& [k, v] : options_.env) setenv(k.c_str(), v.c_str(), 1);
        if (!options_.preload.empty()) {
            // A preloaded library learns the server root from the environment.
            setenv("LD_PRELOAD", options_.preload.c_str(), 1);
            setenv("WEB_SERVER_ROOT", root_.c_str(), 0);
        }
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        if (options_.detach)
            execl(APACHE_BINARY, "apache2", "-d", root_.c_str(), "-f", conf.c_str(), static_cast<char*>(nullptr));
        else
            execl(APACHE_BINARY, "apache2", "-d", root_.c_str(), "-f", conf.c_str(),
                  options_.singleProcess ? "-X" : "-DFOREGROUND", static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    return waitForPort(30);
}

bool ApacheServer::gracefulRestart(bool newStore) {
    const int before = infoShmid();
    if (restart(SIGUSR1, [&] { return !newStore || (infoShmid() != -1 && infoShmid() != before); })) return true;
    if (newStore) error_ = "no new store after the graceful restart";
    return false;
}

bool ApacheServer::restart(int sig, const std::function<bool()>& configured, bool oldChildrenGone) {
    const std::vector<pid_t> oldChildren = childrenOf(pid_);
    kill(pid_, sig);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ready = configured();
    while (!ready && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready = configured();
    }
    if (!ready) {
        error_ = "the server did not read its configuration again in time";
        return false;
    }
    // Children of the old generation could still take a connection (and
    // count it with the old generation's configuration).
    for (pid_t child : oldChildren) {
        while (oldChildrenGone && kill(child, 0) == 0 && std::chrono::steady_clock::now() < until) {
            const auto now = childrenOf(pid_);
            if (std::find(now.begin(), now.end(), child) == now.end()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (std::chrono::steady_clock::now() >= until) {
        error_ = "the children of the old generation did not exit in time";
        return false;
    }
    return waitForPort(30);
}

void ApacheServer::crash() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitExit(pid_, 10);
    for (int i = 0; i < 200 && processGroupAlive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid_ = -1;
}

bool ApacheServer::stop() {
    if (pid_ <= 0) return true;
    const pid_t pid = pid_;
    kill(pid, SIGTERM);
    bool exited = waitExit(pid, 30);
    if (options_.detach) {
        // Not our child: gone when it can no longer be signalled.
        exited = false;
        for (int i = 0; i < 600 && !exited; ++i) {
            exited = kill(pid, 0) != 0;
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitExit(pid, 5);
    }
    // Children of our own server that outlived their parent.
    for (int i = 0; i < 100 && processGroupAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (processGroupAlive(pid)) kill(-pid, SIGKILL);
    pid_ = -1;
    return exited;
}

HttpReply rawRequest(int port, const std::string& request) {
    HttpReply reply;
    int fd = connectTo(port);
    if (fd < 0) return reply;
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t off = 0;
    while (off < request.size()) {
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t end = all.find("\r\n\r\n");
    reply.head = all.substr(0, end);
    if (end != std::string::npos) reply.body = all.substr(end + 4);
    if (all.rfind("HTTP/", 0) == 0) {
        std::size_t sp = all.find(' ');
        if (sp != std::string::npos) reply.status = std::atoi(all.c_str() + sp + 1);
    }
    std::string lower = reply.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) reply.contentLength = std::atol(lower.c_str() + cl + 17);
    return reply;
}

HttpReply get(int port, const std::string& uri, const char* host, const std::string& extraHeaders) {
    std::string req = "GET " + uri + " HTTP/1.0\r\n";
    if (host) req += std::string("Host: ") + host + "\r\n";
    req += extraHeaders + "\r\n";
    return rawRequest(port, req);
}

bool peekConfigVersion(int shmid, int* version) {
    void* p = shmat(shmid, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) return false;
    std::memcpy(version, static_cast<char*>(p) + 8, sizeof *version);
    shmdt(p);
    return true;
}

bool segmentLive(int shmid) {
    shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) != 0) return false;
    return (ds.shm_perm.mode & SHM_DEST) == 0;
}

}  // namespace qvapache
