/*
 * Supports tests that run servers and commands as real processes: it picks ports, starts programs,
 * finds their children through /proc and waits for their end. A pid from startProcess goes to
 * waitChild, which reaps it and turns its status into one number through exitCodeOf. That wait
 * polls against a deadline, so a process that hangs gives -1 instead of blocking the test.
 */
#include "processes.h"

#include "temp_home.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvtest {

namespace {

// The range the kernel takes clients' ports from: a port chosen there could
// be taken by any connection another test opens before the server binds it.
void ephemeralRange(int* low, int* high) {
    *low = 32768;
    *high = 60999;
    const std::string text = readFile("/proc/sys/net/ipv4/ip_local_port_range");
    int a = 0, b = 0;
    if (std::sscanf(text.c_str(), "%d %d", &a, &b) == 2 && a > 0 && b >= a) {
        *low = a;
        *high = b;
    }
}

// No SO_REUSEADDR is set, so a port still held by old connections counts as taken. The socket is
// closed at once: the port is free at this moment, not reserved.
bool bindable(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

// Servers that bind their port themselves are given one from outside the
// ephemeral range, drawn at random so that tests running at once rarely
// draw the same one, and free when it was drawn.
int freePort() {
    int low, high;
    ephemeralRange(&low, &high);
    static std::mt19937 draw(static_cast<unsigned>(getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Below the range when there is room there, else above it.
    const int from = low > 12000 ? 10000 : high + 1;
    const int to = low > 12000 ? low - 1 : 65535;
    // Example: a range starting at 32768 gives 10000 to 32767. A range of 1024 to 65535 puts from
    // at 65536, above to, so there is no room and the result is 0.
    if (to - from < 1000) return 0;
    std::uniform_int_distribution<int> pick(from, to);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(draw);
        if (bindable(port)) return port;
    }
    return 0;
}

bool waitExit(pid_t pid, int seconds) { return waitChild(pid, seconds) != -1; }

pid_t parentOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a ')', so the fields
    // are read after the last one. A zombie yields -1, which keeps it out of childrenOf.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') return -1;
    return ppid;
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid > 0 && parentOf(pid) == parent) out.push_back(pid);
    }
    closedir(d);
    return out;
}

int exitCodeOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // Death by signal follows the shell's convention: SIGKILL (9) gives 137. No result is
    // negative, so it cannot be mistaken for waitChild's -1 or -2.
    return 128 + (WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0);
}

// Returns -1 when the time ran out, with the process neither killed nor reaped, and -2 when it is
// gone but was no child to wait for, so its exit code is unknown. waitExit counts -2 as an exit.
int waitChild(pid_t pid, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return exitCodeOf(status);
        // Not ours after all (no subreaper): watch it instead.
        if (r < 0 && errno == ECHILD && kill(pid, 0) != 0) return -2;
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int runCommand(const std::string& command, std::string* output) {
    output->clear();
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output->append(buf, n);
    const int status = pclose(p);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t readPidFile(const std::string& path) {
    const pid_t pid = std::atoi(readFile(path).c_str());
    return pid > 0 ? pid : 0;
}

pid_t startProcess(const ProcessStart& start) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (start.inChild) start.inChild();
    // Set after inChild, so these values win over its own, and before execvp, whose search uses
    // the resulting PATH.
    for (const auto& [name, value] : start.env) setenv(name.c_str(), value.c_str(), 1);
    if (!start.output.empty()) {
        const int fd = open(start.output.c_str(), O_WRONLY | O_CREAT | (start.appendOutput ? O_APPEND : O_TRUNC), 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            // If fd is itself 1 or 2, closing it would undo the redirection.
            if (fd > 2) close(fd);
        }
    }
    std::vector<char*> argv;
    for (const std::string& a : start.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // args must include argv[0], since program only selects the file. execvp returns only on
    // failure, and 127 is what a shell reports for a command not found.
    execvp(start.program.c_str(), argv.data());
    _exit(127);
}

}  // namespace qvtest
