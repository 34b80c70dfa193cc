// The agent's side of the measurement store in the tests: QvAgentDriver, a
// small Java program that pushes configuration and reads figures through the
// reporter classes and their native libraries in a real JVM, driven one
// command line at a time (java/QvAgentDriver.java lists the commands).
#pragma once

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

}  // namespace qvtest
