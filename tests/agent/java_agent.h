// The agent's side of the measurement store in the tests: QvAgentDriver, a
// small Java program that pushes configuration and reads figures through the
// reporter classes and their native libraries in a real JVM, driven one
// command line at a time (java/QvAgentDriver.java lists the commands).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

// The Java agent (QvAgentDriver in a real JVM, with -Xcheck:jni), one
// command per call. Anything the JVM says besides the driver's replies (a JNI
// check's warning, an exception description, on either output) fails the
// test when the agent goes.
class JavaAgent {
public:
    JavaAgent();
    ~JavaAgent();
    JavaAgent(const JavaAgent&) = delete;
    JavaAgent& operator=(const JavaAgent&) = delete;

    bool started() const { return pid_ > 0; }
    // Sends one command line and returns the reply line ("" on timeout).
    std::string command(const std::string& line);
    // "ok a,b,c" or "ok a,b;c,d": the numbers of every row; empty on failure.
    std::vector<std::vector<double>> values(const std::string& line);

private:
    // The next line of the JVM's standard output; false on timeout or end.
    bool readLine(std::string* line, int seconds);

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffered_;
    std::string complaints_;   // the JVM's own lines among the replies
    std::string errors_;       // file of the JVM's standard error
};

// Every reading of some figures by the agent, added up. A reading hands over
// what was published since the one before and clears it, and a server
// publishes when it will: a test that waits for figures reads again and
// again and adds. Counters are summed; the gauges (openConnections,
// inFlight) and the average response time are those of the last reading in
// which the row held anything.
class AgentReadings {
public:
    using Rows = std::vector<std::vector<double>>;

    // The reading commands, such as "totals", "site 0 0", "cats 0 2 0".
    AgentReadings(JavaAgent& agent, std::vector<std::string> commands);

    // Reads every command once and adds.
    void read();
    // Reads until done holds (true) or the deadline passes (false); then
    // reads once more after `settle` milliseconds, so that anything counted
    // beyond the condition shows too.
    bool until(const std::function<bool(const AgentReadings&)>& done, int seconds = 30, int settleMs = 0);

    // The added rows of a command (one row for "totals" and "site", one per
    // category for "cats"); zeros before anything was read.
    const Rows& of(const std::string& command) const;
    const std::vector<double>& totals() const { return of("totals").at(0); }

private:
    JavaAgent& agent_;
    std::vector<std::string> commands_;
    std::map<std::string, Rows> sums_;
};

}  // namespace qvtest
