/*
 * Runs a program as a child whose stdout and stderr share one pipe, and follows it by polling. The
 * constructor forks and keeps the pipe's read end; text_ gathers what drain() reads, started()
 * searches it for the port, and output() returns it. reap() alone collects the exit status and
 * sets pid_ to -1, so pid_ > 0 means a child still to be waited for.
 */
#include "exporter_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvtest {

ExporterProcess::ExporterProcess(const std::string& qvstore, const std::vector<std::string>& extra) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // Copies made by dup2 lack close-on-exec, so descriptors 1 and 2 survive execv while the
        // pipe's original ends do not.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        std::vector<char*> argv;
        std::vector<std::string> args = {qvstore, "serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(qvstore.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    // Non-blocking, so drain() returns at once when the pipe is empty; a blocking read would hold
    // up the deadline in started().
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

ExporterProcess::~ExporterProcess() {
    if (running()) stop();
    if (out_ >= 0) close(out_);
}

void ExporterProcess::drain() {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string ExporterProcess::output() {
    drain();
    return text_;
}

bool ExporterProcess::started(int seconds) {
    const std::string mark = "serving http://127.0.0.1:";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until && pid_ > 0) {
        drain();
        const std::size_t at = text_.find(mark);
        if (at != std::string::npos && text_.find('\n', at) != std::string::npos) {
            port_ = std::atoi(text_.c_str() + at + mark.size());
            return port_ > 0;
        }
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ExporterProcess::reap(bool wait) {
    if (pid_ <= 0) return;
    int status = 0;
    if (waitpid(pid_, &status, wait ? 0 : WNOHANG) != pid_) return;
    pid_ = -1;
    // Death by a signal is told as 128 plus its number, so SIGTERM (15) gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ExporterProcess::running() {
    reap(false);
    return pid_ > 0;
}

int ExporterProcess::stop(int seconds) {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (!running()) {
            drain();
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    reap(true);
    return -1;
}

}  // namespace qvtest
