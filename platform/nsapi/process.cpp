/*
 * Detaches a server into a small process tree and keeps it running. runServer forks once: the
 * child becomes the supervising parent in supervise, while the starting process waits on a pipe,
 * where one byte reports readiness and a closed pipe reports failure. The parent forks workers
 * through startWorker and then sits in sigwait, replacing workers that end until a stop signal
 * leads it to stopServer. Inside a worker, request threads poll host.stopping, which the worker's
 * main thread sets once its own stop signal arrives.
 */
#include "process.h"

#include "connection.h"
#include "exchange.h"
#include "host_state.h"
#include "listeners.h"
#include "plugins.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nsapihost {

namespace {

// How long a stopping parent waits for its workers before it kills them.
constexpr int WORKER_STOP_SECONDS = 10;
// A worker that dies sooner than this after its start is respawned only
// after this pause, so a worker that cannot start does not spin.
constexpr int RESPAWN_PAUSE_SECONDS = 1;
constexpr int ACCEPT_WAIT_MS = 200;

// SIGCHLD is in the set so that the parent's sigwait wakes when a worker ends. The same set has to
// be blocked in runServer and waited for in supervise and runWorker, as a signal that is waited
// for but not blocked could be delivered the default way.
sigset_t controlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    return set;
}

void requestThread() {
    while (!host.stopping.load(std::memory_order_relaxed)) {
        qv_netfd conn;
        if (acceptConnection(host, ACCEPT_WAIT_MS, conn)) serveConnection(&conn);
    }
}

[[noreturn]] void runWorker(pid_t parent) {
    // A worker must not outlive a parent that was killed outright.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died between fork and prctl sends no death signal, so the parent's pid, taken
    // before the fork, is compared once the request is in place.
    if (getppid() != parent) _exit(0);
    std::string error;
    if (!runInits(host.lateInits, error)) {
        logLine(error);
        _exit(1);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < host.config.threadsPerWorker; ++i) threads.emplace_back(requestThread);
    // Control signals stay blocked in every thread (the mask is inherited);
    // this one takes them.
    sigset_t set = controlSignals();
    int sig = 0;
    do sigwait(&set, &sig);
    while (sig == SIGCHLD);
    host.stopping = true;
    for (std::thread& t : threads) t.join();
    // _exit does not flush stdio buffers, so they are written out here.
    std::fflush(nullptr);
    _exit(0);
}

pid_t startWorker() {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) runWorker(parent);
    if (pid < 0) logLine("cannot start a worker process");
    return pid;
}

// Stops the workers, removes the pid file and ends the parent.
[[noreturn]] void stopServer(std::map<pid_t, time_t>& workers) {
    for (const auto& [pid, started] : workers) kill(pid, SIGTERM);
    // With a stop begun at clock second 100 the wait ends when the clock shows 110; WNOHANG lets
    // the loop check that between naps of 20 ms.
    const time_t deadline = time(nullptr) + WORKER_STOP_SECONDS;
    while (!workers.empty() && time(nullptr) < deadline) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            workers.erase(pid);
            continue;
        }
        if (pid < 0 && errno == ECHILD) break;
        usleep(20000);
    }
    for (const auto& [pid, started] : workers) {
        logLine("worker " + std::to_string(pid) + " did not stop; killing it");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    unlink((host.root + "/logs/pid").c_str());
    logLine("server stopped");
    std::fflush(nullptr);
    _exit(0);
}

[[noreturn]] void supervise(int readyFd) {
    setsid();
    mkdir((host.root + "/logs").c_str(), 0755);
    int devNull = open("/dev/null", O_RDONLY);
    int errors = open((host.root + "/logs/errors").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (devNull >= 0) dup2(devNull, 0);
    if (errors >= 0) {
        dup2(errors, 1);
        dup2(errors, 2);
    }

    std::string error;
    if (!runInits(host.serverInits, error)) {
        logLine(error + "; server not started");
        _exit(1);
    }
    const std::string pidFile = host.root + "/logs/pid";
    FILE* f = std::fopen(pidFile.c_str(), "w");
    // A buffered write may fail only at fclose, so its result counts too. The ready byte is sent
    // after this, so the starting process returns 0 only with the pid file complete.
    if (!f || std::fprintf(f, "%d\n", static_cast<int>(getpid())) < 0 || std::fclose(f) != 0) {
        logLine("cannot write " + pidFile + "; server not started");
        _exit(1);
    }
    logLine("server started with " + std::to_string(host.config.maxProcs) + " worker processes");
    const char ready = 1;
    if (write(readyFd, &ready, 1) != 1) logLine("the starting process is gone");
    close(readyFd);

    std::map<pid_t, time_t> workers;  // pid -> start time
    for (int i = 0; i < host.config.maxProcs; ++i)
        if (pid_t pid = startWorker(); pid > 0) workers[pid] = time(nullptr);

    const sigset_t set = controlSignals();
    while (true) {
        int sig = 0;
        sigwait(&set, &sig);
        if (sig != SIGCHLD) stopServer(workers);
        int status = 0;
        // Several exits can merge into one pending SIGCHLD, so this reaps until no further child
        // has ended. Children that are not in the map are reaped and otherwise ignored.
        for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
            auto w = workers.find(pid);
            if (w == workers.end()) continue;
            // Whole seconds are compared: a worker started and reaped at clock second 100 gives 0
            // < 1 and causes the pause, one reaped at 101 is replaced at once.
            const bool early = time(nullptr) - w->second < RESPAWN_PAUSE_SECONDS;
            workers.erase(w);
            logLine("worker " + std::to_string(pid) + " ended; starting another");
            if (early) sleep(RESPAWN_PAUSE_SECONDS);
            if (pid_t fresh = startWorker(); fresh > 0) workers[fresh] = time(nullptr);
        }
    }
}

}  // namespace

void logLine(const std::string& message) {
    char stamp[32] = "";
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "[%s] qv-nsapi-host[%d]: %s\n", stamp, static_cast<int>(getpid()), message.c_str());
    std::fflush(stderr);
}

int runServer() {
    // Blocked before the fork: the parent and every worker take their control
    // signals with sigwait, and threads started by plug-ins inherit the mask.
    const sigset_t set = controlSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        logLine("cannot create a pipe");
        return 1;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        logLine("cannot detach");
        return 1;
    }
    if (pid == 0) {
        close(ready[0]);
        supervise(ready[1]);
    }
    // The read below sees end of file only when no write end is open, so this copy has to go
    // first; a child that exits early then yields n == 0.
    close(ready[1]);
    char byte = 0;
    ssize_t n;
    do n = read(ready[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) return 0;
    std::fprintf(stderr, "qv-nsapi-host: the server did not start; see %s/logs/errors\n", host.root.c_str());
    return 1;
}

}  // namespace nsapihost
