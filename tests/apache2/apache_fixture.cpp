/*
 * Builds a private server root in a temporary directory and drives a real Apache process in it
 * through start, restart, crash and stop. The constructor does the file work and picks the port;
 * start() then spawns the process and leaves the waiting to waitForPort(), which restart() also
 * ends with. The shared state is pid_: above zero it names the process to signal, and also its
 * process group, because the spawned process calls setsid(). Waits poll against a limit, and a
 * failed start or restart leaves its reason in error_. The two free functions at the end inspect
 * System V shared memory without going through the agent.
 */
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

// Signal 0 delivers nothing: the call only tests whether the group still has a member, so it
// notices children that outlived the master.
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
    // Chosen once per object, so a start() after crash() finds the files whose names contain the
    // port.
    port_ = freePort();
    // The tests compute expected byte counts from this size, 512 per request of the page.
    const std::string page(512, 'x');
    qvtest::writeFile(docPath("index.html"), "<html>index</html>\n");
    qvtest::writeFile(docPath("docs/page.html"), page);
    qvtest::writeFile(docPath("docs/other.txt"), "other\n");
    qvtest::writeFile(docPath("flagged/ok.html"), "flagged but fine\n");
    // The send-as-is handler takes status and headers from the file itself; the body "busy" plus
    // its newline makes the 5 bytes announced.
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
    // Directives below depend on these: Require on authz_core, TypesConfig and AddHandler on mime,
    // DirectoryIndex on dir, Redirect on alias, Header on headers, and the send-as-is handler on
    // asis. Dropping one makes the server reject its configuration.
    for (const char* m : {"authz_core", "mime", "dir", "alias", "headers", "asis"})
        c << "LoadModule " << m << "_module " << APACHE_MODULES << "/mod_" << m << ".so\n";
    if (options_.loadModule) c << "LoadModule qv2_module " << root_ << "/modules/mod_qv22.so\n";
    // Only a server running as root can switch its children to another user; with unprivileged,
    // start() gives up root before the server runs.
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
    // A prefork child serves one connection at a time, so workers equal processes. Under event
    // they are processes times threads: 1 x 4 = 4 for a single child, 2 x 4 = 8 otherwise.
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
    // Comes last so that a test can add directives or override a server-wide value set above.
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

// Skips the six characters of the prefix and lets atoi stop at the line end: "Shmid=42" followed
// by a newline gives 42.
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
            // A pid file can be left over from an earlier run, so the process must also exist and
            // the port must accept a connection.
            const pid_t master = qvtest::readPidFile(pidFile());
            if (master > 0 && kill(master, 0) == 0 && qvtest::RawConnection(port_).connected()) {
                // The master may be ready before the starting process has left; it is reaped here,
                // before pid_ is overwritten and its pid lost.
                if (pid_ > 0) waitpid(pid_, &status, 0);
                pid_ = master;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process has been reaped, so its pid may be reused; clearing it keeps stop() and
            // the destructor from signalling a stranger.
            pid_ = -1;
            error_ = "the server exited at start-up: " + qvtest::readFile(errorLog()) +
                     qvtest::readFile(root_ + "/logs/stderr.log");
            return false;
        }
        // The listener is open from the first configuration pass on; the MPM
        // writes the pid file only when the last pass is complete.
        const bool configured = qvtest::readPidFile(pidFile()) == pid_;
        if (configured && qvtest::RawConnection(port_).connected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the server did not listen in time";
    return false;
}

bool ApacheServer::start() {
    const std::string conf = root_ + "/conf/httpd.conf";
    const bool switchUser = options_.unprivileged && geteuid() == 0;
    // The directory belongs to root with mode 0755, but the server will create its logs, pid file
    // and mutex files there as www-data.
    if (switchUser) chmod((root_ + "/logs").c_str(), 0777);
    qvtest::ProcessStart p{.program = APACHE_BINARY, .args = {"apache2", "-d", root_, "-f", conf},
                           .env = options_.env, .output = root_ + "/logs/stderr.log", .appendOutput = true};
    // Both flags keep the spawned process as the server itself, so that waitpid() works on pid_.
    if (!options_.detach) p.args.push_back(options_.singleProcess ? "-X" : "-DFOREGROUND");
    if (!options_.preload.empty()) {
        // A preloaded library learns the server root from the environment.
        p.env["LD_PRELOAD"] = options_.preload;
        if (!p.env.count("WEB_SERVER_ROOT") && !getenv("WEB_SERVER_ROOT")) p.env["WEB_SERVER_ROOT"] = root_;
    }
    p.inChild = [switchUser] {
        setsid();
        if (switchUser) {
            const passwd* pw = getpwnam("www-data");
            // Groups go first and the user last, because after setuid() the process may no longer
            // change its groups. A failure ends the child before the server runs.
            if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(126);
        }
    };
    const pid_t pid = qvtest::startProcess(p);
    if (pid < 0) {
        error_ = "fork failed";
        return false;
    }
    pid_ = pid;
    return waitForPort(30);
}

bool ApacheServer::gracefulRestart(bool newStore) {
    const int before = infoShmid();
    // Without newStore the condition holds at once, and restart() waits only for the old children
    // and the port. With it, -1 is ruled out so that an info file without an identifier does not
    // pass for a new store.
    if (restart(SIGUSR1, [&] { return !newStore || (infoShmid() != -1 && infoShmid() != before); })) return true;
    if (newStore) error_ = "no new store after the graceful restart";
    return false;
}

bool ApacheServer::restart(int sig, const std::function<bool()>& configured, bool oldChildrenGone) {
    // Taken before the signal, since afterwards the list would mix both generations. The
    // configuration wait and the wait for these children share one 30 second limit.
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
            // A pid that still answers may be a zombie or belong to a new process, so a child
            // missing from the master's current list counts as gone.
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
    // Up to 200 x 50 ms, 10 seconds, for the killed children to disappear, so that a following
    // start() does not meet them on the port.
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
    // The result stays false even when SIGKILL then succeeds: true means that the server left by
    // itself after SIGTERM.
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

bool peekConfigVersion(int shmid, int* version) {
    void* p = shmat(shmid, nullptr, SHM_RDONLY);
    // shmat() reports failure as -1, not null; *version is then left untouched.
    if (p == reinterpret_cast<void*>(-1)) return false;
    std::memcpy(version, static_cast<char*>(p) + 8, sizeof *version);
    // An attachment left behind would keep a deleted segment in the system and upset tests that
    // expect it to be freed.
    shmdt(p);
    return true;
}

bool segmentLive(int shmid) {
    shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) != 0) return false;
    // Linux sets SHM_DEST once removal is requested while processes are still attached, so such a
    // segment passes IPC_STAT but counts as not live.
    return (ds.shm_perm.mode & SHM_DEST) == 0;
}

}  // namespace qvapache
