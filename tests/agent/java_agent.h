// The agent's side of the measurement store in the tests: QvAgentDriver, a
// small Java program that pushes configuration and reads figures through the
// reporter classes and their native libraries in a real JVM, driven one
// command line at a time (java/QvAgentDriver.java lists the commands).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

// The Java agent (QvAgentDriver in a real JVM), one command per call.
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
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffered_;
};

}  // namespace qvtest
