// qv-apache13-host: a small stand-in for an Apache HTTP Server 1.3 with its
// module interface, for building and testing 1.3 modules where the real
// server cannot be installed.
//
//   qv-apache13-host -d SERVERROOT [-D NAME]...
//
// reads SERVERROOT/conf/httpd.conf, loads the modules it names, listens, and
// detaches: the starting process exits and the detached parent (the pid in
// the pid file) runs the server until SIGTERM; SIGUSR1 (or SIGHUP) restarts
// it gracefully.

#include "host.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ap13host {

// Each process has its own copy after a fork: what a child changes here does not reach the parent.
HostState host;

// Writes to descriptor 2, so messages go to the starter's standard error until detachStreams
// points it at the error log. A message is cut at 2047 bytes.
void hostLog(const char* level, const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &local);
    char line[2200];
    const int n = snprintf(line, sizeof line, "[%s] [%s] %s\n", stamp, level, message);
    // snprintf returns the length the whole line would have had, so it is capped at what the
    // buffer holds. A single write keeps the line in one piece when several processes append to
    // the log.
    if (write(2, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1))) < 0) {
        // nowhere else to report it
    }
}

namespace {

// Takes the first IPv4 address found and leaves it in network byte order, ready for bind.
bool resolveIPv4(const std::string& address, in_addr* out) {
    if (address.empty()) {
        out->s_addr = htonl(INADDR_ANY);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// A non-blocking listening socket: children poll, and those that lose the
// race for a connection go back to polling instead of blocking in accept.
int openListener(const ListenAt& at, std::string* error) {
    const std::string name = (at.address.empty() ? "*" : at.address) + ":" + std::to_string(at.port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(at.port));
    if (!resolveIPv4(at.address, &a.sin_addr)) {
        *error = "cannot resolve the listening address " + name;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The chain stops at the first failing call, so errno still belongs to that call when the
    // message is built; close comes after it because it may change errno. SO_REUSEADDR lets a
    // restarted server bind while old connections of the port linger in TIME_WAIT.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 511) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        *error = "cannot listen on " + name + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Compares the addresses as configured text, so a host name and its numeric address count as
// different.
bool sameAddress(const ListenAt& a, const ListenAt& b) { return a.address == b.address && a.port == b.port; }

}  // namespace

// Run endGeneration before this on a restart: the old records are replaced below, and their TLS
// context pointers would be lost with them. The new records start without a context.
bool openListeners(std::string* error) {
    std::vector<Listener> kept;
    for (const ListenAt& wanted : host.config.listens) {
        bool duplicate = false;
        for (const Listener& l : kept) duplicate = duplicate || sameAddress(l.at, wanted);
        if (duplicate) continue;
        Listener next{.at = wanted};
        // The swap moves an open socket to the new record and leaves -1 in the old one, so the
        // closing loop below passes it by. With ports 80 and 81 open and 80 and 82 wanted, 80 is
        // carried over with the connections queued on it, 82 is opened and 81 is closed.
        for (Listener& old : host.listeners)
            if (old.fd >= 0 && sameAddress(old.at, wanted)) std::swap(next.fd, old.fd);
        if (next.fd < 0) next.fd = openListener(wanted, error);
        if (next.fd < 0) {
            for (Listener& l : kept) close(l.fd);
            return false;
        }
        kept.push_back(next);
    }
    for (Listener& old : host.listeners)
        if (old.fd >= 0) close(old.fd);
    host.listeners = kept;
    for (const TlsVirtualHost& vhost : host.config.tls) {
        bool used = false;
        for (Listener& l : host.listeners) {
            // Only the port is compared, so a TLS virtual host applies to the port's listeners on
            // every address.
            if (l.at.port != vhost.port) continue;
            used = true;
            if (l.tls) continue;  // an earlier virtual host of the port decided
            l.tls = tlsContextCreate(vhost, error);
            if (!l.tls) return false;
        }
        if (!used) hostLog("warn", "no Listen or Port line for the TLS virtual host's port %d", vhost.port);
    }
    return true;
}

// The former generation must have ended first, since loadModules resets host.modules without
// closing the handles in it. The pool is made last, so a failed start leaves no new pool behind.
bool beginGeneration(std::string* error) {
    if (!loadModules(host.config, &host.modules, error)) return false;
    if (!openListeners(error) || !openCustomLogs(error)) {
        unloadModules(&host.modules);
        return false;
    }
    setServerRoot(host.config.root);
    host.pconf = poolCreate();
    // This copy lives in pconf and goes with it, so each generation has to set it again.
    host.server.error_fname = poolStrdup(host.pconf, host.config.errorLog);
    host.server.port = static_cast<unsigned short>(host.config.port);
    return true;
}

// The pool goes before the modules because its cleanups may be functions inside them, which
// dlclose can unmap. The listening sockets stay open for the next openListeners to take over; only
// their TLS contexts are freed.
void endGeneration() {
    poolDestroy(host.pconf);
    host.pconf = nullptr;
    unloadModules(&host.modules);
    closeCustomLogs();
    for (Listener& l : host.listeners) {
        tlsContextFree(l.tls);
        l.tls = nullptr;
    }
}

}  // namespace ap13host

namespace {

int usage() {
    std::fprintf(stderr, "usage: qv-apache13-host -d SERVERROOT [-D NAME]...\n");
    return 2;
}

// The detached parent's standard streams: no terminal, errors to the error log.
void detachStreams(int errorLogFd) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        // If a standard stream was closed at the start, open may have returned 0, 1 or 2 itself,
        // and closing that would undo the setup.
        if (null > 2) close(null);
    }
    // The duplicate does not inherit close-on-exec, unlike the descriptor it is made from.
    dup2(errorLogFd, 2);
    close(errorLogFd);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ap13host;
    std::string rootArg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Both options need a value after them; a trailing "-d" or any other argument ends in the
        // usage text and status 2. Of several -d the last one counts, while -D names add up.
        if ((a == "-d" || a == "-D") && i + 1 < argc) {
            if (a == "-d") rootArg = argv[++i];
            else host.defines.push_back(argv[++i]);
        } else {
            return usage();
        }
    }
    if (rootArg.empty()) return usage();
    char root[PATH_MAX];
    if (!realpath(rootArg.c_str(), root)) {
        hostLog("error", "server root %s: %s", rootArg.c_str(), std::strerror(errno));
        return 1;
    }
    // A write to a connection the client has closed then fails with EPIPE instead of killing the
    // process. Forked processes inherit this.
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    if (!readConfig(root, host.defines, &host.config, &error)) {
        hostLog("error", "%s", error.c_str());
        return 1;
    }
    // Checked only for root, since other users cannot switch accounts. Done this early, a wrong
    // name still shows on the starter's standard error.
    if (geteuid() == 0 && !host.config.user.empty() && !getpwnam(host.config.user.c_str())) {
        hostLog("error", "User %s: no such user", host.config.user.c_str());
        return 1;
    }
    const int errorLog = open(host.config.errorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (errorLog < 0) {
        hostLog("error", "cannot open the error log %s: %s", host.config.errorLog.c_str(), std::strerror(errno));
        return 1;
    }
    // Runs before the fork, so a bad module, a busy port or an unusable certificate gives the
    // caller a message and status 1. Status 0 therefore means that the sockets are already
    // listening.
    if (!beginGeneration(&error)) {
        hostLog("error", "%s", error.c_str());
        return 1;
    }

    const pid_t detached = fork();
    if (detached < 0) {
        hostLog("error", "cannot fork: %s", std::strerror(errno));
        return 1;
    }
    // _exit skips the exit handlers and static destructors, which would otherwise run in the
    // starter for state the detached process goes on using.
    if (detached > 0) _exit(0);
    // This works because a freshly forked child is never a process group leader. The new session
    // has no controlling terminal.
    setsid();
    detachStreams(errorLog);
    return runParent();
}
