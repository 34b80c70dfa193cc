// The process model: the detached parent keeps StartServers children and
// runs the server's generations; each child accepts and serves connections
// one at a time.
//
// Signals: the parent and its children keep SIGTERM, SIGUSR1, SIGHUP and
// SIGCHLD blocked except while they wait (sigsuspend, ppoll), so a signal can
// never cut a request or a module's handler short: a child told to stop
// finishes the request in hand, runs child_exit and leaves.

#include "host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ap13host {

namespace {

// Set by the handlers, read by the waiting loops.
volatile sig_atomic_t termRequested = 0;
volatile sig_atomic_t restartRequested = 0;
volatile sig_atomic_t childStop = 0;

// The signal mask while waiting: the server's signals unblocked.
sigset_t waitMask;

struct Child {
    pid_t pid;
    time_t started;
};
std::vector<Child> children;  // the parent's live children

// A client that neither sends nor reads for this long loses its connection.
constexpr int socketTimeoutSeconds = 30;

void onParentSignal(int sig) {
    if (sig == SIGTERM) termRequested = 1;
    else restartRequested = 1;
}

void onChildSignal(int) { childStop = 1; }

void onChildExited(int) {}

void handle(int sig, void (*fn)(int)) {
    struct sigaction sa{};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void sleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

bool switchUser() {
    const std::string& user = host.config.user;
    if (geteuid() != 0 || user.empty()) return true;
    const passwd* pw = getpwnam(user.c_str());
    return pw && initgroups(user.c_str(), pw->pw_gid) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

// Waits for a connection on any listener; false when none was accepted (told
// to stop, or another child took it).
bool acceptNext(int* fd, const Listener** which, char* ip) {
    std::vector<pollfd> fds;
    for (const Listener& l : host.listeners) fds.push_back({l.fd, POLLIN, 0});
    if (ppoll(fds.data(), fds.size(), nullptr, &waitMask) <= 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int c = accept(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (c < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
                hostLog("error", "accept: %s", std::strerror(errno));
                sleepMs(100);
            }
            continue;
        }
        // Bounds a client that stops reading or sending mid-request.
        const timeval limit{socketTimeoutSeconds, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        inet_ntop(AF_INET, &peer.sin_addr, ip, INET_ADDRSTRLEN);
        *fd = c;
        *which = &host.listeners[i];
        return true;
    }
    return false;
}

[[noreturn]] void runChild(pid_t parent) {
    // A parent that dies without stopping its children stops them all the same.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) childStop = 1;
    handle(SIGTERM, onChildSignal);
    handle(SIGUSR1, onChildSignal);
    handle(SIGHUP, onChildSignal);
    handle(SIGCHLD, SIG_DFL);
    children.clear();
    if (!switchUser()) {
        hostLog("error", "cannot switch to user %s: %s", host.config.user.c_str(), std::strerror(errno));
        _exit(1);
    }
    pool* pchild = poolCreate();
    runChildInit(host.modules, &host.server, pchild);
    const int limit = host.config.maxRequestsPerChild;
    int served = 0;
    while (!childStop && (limit == 0 || served < limit)) {
        int fd;
        const Listener* listener;
        char ip[INET_ADDRSTRLEN];
        if (!acceptNext(&fd, &listener, ip)) continue;
        served += serveConnection(*listener, fd, ip, limit ? limit - served : 0);
        close(fd);
    }
    runChildExit(host.modules, &host.server, pchild);
    poolDestroy(pchild);
    // No exit handlers: they belong to the parent's image and state.
    _exit(0);
}

void spawnChild() {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) runChild(parent);
    if (pid < 0) {
        hostLog("error", "cannot fork a child: %s", std::strerror(errno));
        sleepMs(1000);
        return;
    }
    children.push_back({pid, time(nullptr)});
}

// Collects exited children; true when one died young and abnormally, so that
// respawning can slow down instead of spinning.
bool reapChildren() {
    bool failing = false;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto it = children.begin(); it != children.end(); ++it) {
            if (it->pid != pid) continue;
            const bool abnormal = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
            if (abnormal) {
                hostLog("error", "child %d exited abnormally (status 0x%x)", static_cast<int>(pid), status);
                failing = failing || time(nullptr) - it->started < 2;
            }
            children.erase(it);
            break;
        }
    }
    return failing;
}

// Tells every child to stop and waits until all are gone; a child that has
// not finished within a generous time is killed.
void stopChildren(int sig) {
    for (const Child& c : children) kill(c.pid, sig);
    for (int waited = 0; !children.empty(); waited += 20) {
        if (waited == 60000) {
            hostLog("error", "%zu children did not stop in time: killing them", children.size());
            for (const Child& c : children) kill(c.pid, SIGKILL);
        }
        reapChildren();
        if (!children.empty()) sleepMs(20);
    }
}

bool writePidFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string text = std::to_string(getpid()) + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

}  // namespace

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    const timespec limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    for (;;) {
        if (childStop) return false;
        const int n = ppoll(&p, 1, &limit, &waitMask);
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

bool stopRequested() { return childStop != 0; }

int runParent() {
    sigset_t serverSignals;
    sigemptyset(&serverSignals);
    for (int sig : {SIGTERM, SIGUSR1, SIGHUP, SIGCHLD}) sigaddset(&serverSignals, sig);
    sigprocmask(SIG_BLOCK, &serverSignals, &waitMask);
    for (int sig : {SIGTERM, SIGUSR1, SIGHUP, SIGCHLD}) sigdelset(&waitMask, sig);
    handle(SIGTERM, onParentSignal);
    handle(SIGUSR1, onParentSignal);
    handle(SIGHUP, onParentSignal);
    handle(SIGCHLD, onChildExited);

    // The pid file keeps the name the server started with, across restarts.
    const std::string pidFile = host.config.pidFile;
    for (int generation = 1;; ++generation) {
        ap_my_generation = generation - 1;
        runInit(host.modules, &host.server, host.pconf);
        if (generation == 1 && !writePidFile(pidFile))
            hostLog("error", "cannot write the pid file %s: %s", pidFile.c_str(), std::strerror(errno));
        hostLog("notice", "generation %d ready: %zu %s modules, %d children", generation, host.modules.list.size(),
                flavourName(host.modules.flavour), host.config.startServers);
        while (!termRequested && !restartRequested) {
            while (children.size() < static_cast<std::size_t>(host.config.startServers)) spawnChild();
            sigsuspend(&waitMask);
            if (reapChildren()) sleepMs(1000);
        }
        if (termRequested) {
            hostLog("notice", "SIGTERM: stopping the children");
            stopChildren(SIGTERM);
            endGeneration();
            unlink(pidFile.c_str());
            hostLog("notice", "stopped");
            return 0;
        }
        restartRequested = 0;
        hostLog("notice", "graceful restart: stopping the children");
        stopChildren(SIGUSR1);
        endGeneration();
        std::string error;
        const std::string root = host.config.root;
        if (!readConfig(root, host.defines, &host.config, &error) || !beginGeneration(&error)) {
            hostLog("error", "restart failed, stopping: %s", error.c_str());
            for (Listener& l : host.listeners) close(l.fd);
            unlink(pidFile.c_str());
            return 1;
        }
    }
}

}  // namespace ap13host
