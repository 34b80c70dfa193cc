// Ports and processes of the servers that tests start.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

// A loopback TCP port that was free a moment ago, outside the range the
// kernel gives clients their ports from; 0 when none was found.
int freePort();

// Waits for the process to exit (reaping it when it is a child of this one);
// true when it did within the time. See waitChild.
bool waitExit(pid_t pid, int seconds);

// The living processes whose parent is the given one.
std::vector<pid_t> childrenOf(pid_t parent);
// The parent of a living process; -1 when it is gone or a zombie.
pid_t parentOf(pid_t pid);

// A program's exit code from its wait status: its own, or 128 plus the
// signal that ended it.
int exitCodeOf(int waitStatus);
// Waits for a child of this process to end and reaps it: its exit code; -1
// when it did not end within the time; -2 when it is no child of this
// process (any more) and has gone.
int waitChild(pid_t pid, int seconds);

// Runs a shell command line and reads its standard output into *output:
// its exit code, -1 when it could not run or did not exit.
int runCommand(const std::string& command, std::string* output);

// The process a pid file names; 0 when it names none.
pid_t readPidFile(const std::string& path);

// A program to start as a child of this process.
struct ProcessStart {
    std::string program{};                     // a path, or a name looked up in PATH
    std::vector<std::string> args{};           // argv, the name it is called by first
    std::map<std::string, std::string> env{};  // set in its environment
    std::string output{};                      // its standard output and error
    bool appendOutput = false;                 // else the file starts empty
    std::function<void()> inChild{};           // run in the child before the rest
};

// Forks and execs; the child's pid, or -1 when the fork failed. A child
// that cannot exec the program exits 127.
pid_t startProcess(const ProcessStart& start);

}  // namespace qvtest
