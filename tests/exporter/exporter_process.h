// qvstore serve as a test runs it: a child process on a port the system
// chose (port 0), told by its first line of output, and stopped with SIGTERM.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

class ExporterProcess {
public:
    // qvstore: the program; extra: arguments after --listen.
    explicit ExporterProcess(const std::string& qvstore, const std::vector<std::string>& extra = {});
    ~ExporterProcess();
    ExporterProcess(const ExporterProcess&) = delete;
    ExporterProcess& operator=(const ExporterProcess&) = delete;

    // Waits for the "serving" line; false (and the output in lastOutput())
    // when it does not come within the time.
    bool started(int seconds = 20);
    int port() const { return port_; }
    bool running();
    // SIGTERM; the exit status, or -1 when it did not exit within the time
    // (it is then killed).
    int stop(int seconds = 20);
    // Everything it printed so far.
    std::string output();

private:
    void drain();

    // Reaps the process if it has exited, keeping its status.
    void reap(bool wait);

    pid_t pid_ = -1;
    int status_ = -1;   // exit status once reaped
    int out_ = -1;
    int port_ = 0;
    std::string text_;
};

}  // namespace qvtest
