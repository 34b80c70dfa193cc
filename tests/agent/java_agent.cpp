/*
 * Runs a Java driver in a child JVM, talks to it over two pipes, and adds up the figures it
 * returns. A command is written as one line, and the first line back that is not the JVM's own
 * diagnostic is its reply; a reply of numbers is split into rows, and repeated readings are summed
 * per command. Diagnostics met on the way collect until the destructor, which reports them and any
 * standard error output as a test failure. While pid_ is not positive there is no JVM, and
 * commands return empty at once.
 */
#include "java_agent.h"

#include "processes.h"
#include "temp_home.h"

#include <gtest/gtest.h>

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

JavaAgent::JavaAgent() {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of other programs the tests start; the copies dup2
    // makes at 0 and 1 do not carry the flag, so the JVM keeps those two.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    errors_ = makeTempDir("jvm") + "/stderr";
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int err = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        const std::string libPath = "-Djava.library.path=" + std::string(QV_BUILD_DIR) + "/lib";
        const std::string cp = std::string(QV_AGENT_JAR) + ":" + QV_DRIVER_JAR;
        // The JVM checks every JNI call of the reporter libraries.
        execl(QV_JAVA, "java", "-Xcheck:jni", "-Xshare:auto", "-XX:TieredStopAtLevel=1", libPath.c_str(), "-cp",
              cp.c_str(), "QvAgentDriver", static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent must drop the JVM's ends: while it held out[1] itself, reading from_ would never
    // reach end of file.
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
    // Whatever the JVM still prints on its way out.
    for (std::string rest; readLine(&rest, 10);) complaints_ += rest + "\n";
    close(from_);
    if (!waitExit(pid_, 10)) {
        kill(pid_, SIGKILL);
        waitExit(pid_, 5);
    }
    // Read after the wait, so that what the JVM writes while shutting down is included.
    const std::string errors = readFile(errors_);
    if (!complaints_.empty() || !errors.empty())
        ADD_FAILURE() << "the agent's JVM complained:\n" << complaints_ << errors;
}

namespace {

// What the JVM itself prints among the driver's replies: the JNI checks
// write their warnings (and the Java stack under them) on standard output.
bool isJvmDiagnostic(const std::string& line) {
    // Searching backwards from position 0 can match only at the start, so a reply with WARNING
    // further in is not taken for a diagnostic.
    return line.rfind("WARNING", 0) == 0 || line.rfind("FATAL ERROR", 0) == 0 || line.rfind("\tat ", 0) == 0 ||
           line.rfind("Exception in thread", 0) == 0;
}

}  // namespace

// One deadline covers all the polls of a call. Bytes past the newline wait in buffered_: a read of
// "ok\nWARN" returns "ok" and leaves "WARN" to be completed by the next call.
bool JavaAgent::readLine(std::string* line, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        std::size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            *line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0) return false;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string JavaAgent::command(const std::string& line) {
    if (pid_ <= 0) return "";
    std::string l = line + "\n";
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    if (line == "quit") return "";
    std::string reply;
    // The 60 seconds apply to each line, so a diagnostic starts the wait afresh.
    while (readLine(&reply, 60)) {
        if (!isJvmDiagnostic(reply)) return reply;
        complaints_ += reply + "\n";
    }
    return "";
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

namespace {

// Columns that hold a level, not a count: openConnections of the totals and
// of a site; the average response time and inFlight of a category.
bool levelColumn(const std::string& command, std::size_t column) {
    if (command.rfind("cats", 0) == 0) return column == 4 || column == 5;
    return column == 6;
}

// "cats 0 2 0" gives 2 rows; a count that is missing or negative gives none.
std::size_t rowsOf(const std::string& command) {
    if (command.rfind("cats", 0) != 0) return 1;
    std::istringstream words(command);
    std::string name;
    int site = 0, count = 0;
    words >> name >> site >> count;
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

AgentReadings::AgentReadings(JavaAgent& agent, std::vector<std::string> commands)
    : agent_(agent), commands_(std::move(commands)) {
    for (const std::string& c : commands_)
        sums_[c] = Rows(rowsOf(c), std::vector<double>(c.rfind("cats", 0) == 0 ? 6 : 10, 0.0));
}

// A command that fails yields no rows and leaves its sums alone. Over two readings, a count of 2
// then 3 becomes 5, while a level of 4 then 1 becomes 1.
void AgentReadings::read() {
    for (const std::string& c : commands_) {
        const Rows got = agent_.values(c);
        Rows& sum = sums_[c];
        for (std::size_t r = 0; r < sum.size() && r < got.size(); ++r) {
            // A row of zeros is a reading of nothing published: its levels say nothing.
            bool published = false;
            for (double v : got[r]) published = published || v != 0;
            for (std::size_t k = 0; k < sum[r].size() && k < got[r].size(); ++k) {
                if (!levelColumn(c, k)) sum[r][k] += got[r][k];
                else if (published) sum[r][k] = got[r][k];
            }
        }
    }
}

// The result is settled before the extra reading, which may add figures but cannot change it.
bool AgentReadings::until(const std::function<bool(const AgentReadings&)>& done, int seconds, int settleMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    read();
    bool held = done(*this);
    while (!held && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        read();
        held = done(*this);
    }
    if (settleMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        read();
    }
    return held;
}

const AgentReadings::Rows& AgentReadings::of(const std::string& command) const {
    // Static, so that the reference returned for an unknown command stays valid.
    static const Rows none;
    const auto it = sums_.find(command);
    return it == sums_.end() ? none : it->second;
}

}  // namespace qvtest
