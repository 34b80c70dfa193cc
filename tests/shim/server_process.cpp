#include "server_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qvtest {

const char* testServerPath() { return QV_TEST_SERVER_PATH; }

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::start(const std::vector<std::string>& options, const std::vector<std::string>& environment) {
    stop();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;

    std::vector<std::string> arguments{testServerPath()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) variables.emplace_back(*e);
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (child == 0) {
        // The server and its workers form a process group of their own, and
        // the server goes when the test that started it goes.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], STDOUT_FILENO);
        // Only the standard descriptors go with it, as a service manager
        // starts a server: what the test runner left open does not.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execve(argv[0], argv.data(), envp.data());
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(out[1]);
    pid_ = child;

    // Read "port=N" lines, "pid=P" and "ready".
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find("ready\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    for (std::size_t at = 0; (at = text.find("port=", at)) != std::string::npos; at += 5)
        ports_.push_back(std::atoi(text.c_str() + at + 5));
    if (text.find("ready\n") == std::string::npos || ports_.empty()) {
        std::fprintf(stderr, "the test server did not come up; it said: %s\n", text.c_str());
        stop();
        return false;
    }
    return true;
}

bool ServerProcess::stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    // Waited for without reaping, so that the group's number cannot be reused
    // before its leftover workers are ended.
    siginfo_t info{};
    bool exited = false;
    for (int waited = 0; waited < 5000 && !exited; waited += 10) {
        info.si_pid = 0;
        exited = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    ports_.clear();
    return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qvtest
