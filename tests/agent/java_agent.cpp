#include "java_agent.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvtest {

namespace {

// Waits for the process to exit; true when it did within the time.
bool waitExit(pid_t pid, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

JavaAgent::JavaAgent() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const std::string libPath = "-Djava.library.path=" + std::string(QV_BUILD_DIR) + "/lib";
        const std::string cp = std::string(QV_AGENT_JAR) + ":" + QV_DRIVER_JAR;
        execl(QV_JAVA, "java", "-Xshare:auto", "-XX:TieredStopAtLevel=1", libPath.c_str(), "-cp", cp.c_str(),
              "QvAgentDriver", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    pid_ = pid;
}

JavaAgent::~JavaAgent() {
    if (pid_ <= 0) return;
    command("quit");
    close(to_);
    close(from_);
    if (!waitExit(pid_, 10)) {
        kill(pid_, SIGKILL);
        waitExit(pid_, 5);
    }
}

std::string JavaAgent::command(const std::string& line) {
    if (pid_ <= 0) return "";
    std::string l = line + "\n";
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    if (line == "quit") return "";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string reply = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return reply;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char buf[4096];
        ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0) return "";
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<std::vector<double>> JavaAgent::values(const std::string& line) {
    std::vector<std::vector<double>> rows;
    std::string reply = command(line);
    if (reply.rfind("ok ", 0) != 0) return rows;
    std::stringstream all(reply.substr(3));
    std::string row;
    while (std::getline(all, row, ';')) {
        std::vector<double> v;
        std::stringstream cells(row);
        std::string cell;
        while (std::getline(cells, cell, ',')) v.push_back(std::atof(cell.c_str()));
        rows.push_back(v);
    }
    return rows;
}

}  // namespace qvtest
