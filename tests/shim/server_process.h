// Runs the shim tests' HTTP server (qv_shim_test_server) as a child process,
// optionally with a library preloaded into it, and stops it again.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server with its options ("--mode", "fork", ...) and extra
    // environment entries ("LD_PRELOAD=/path/lib.so", ...), and waits until
    // it listens. False, with the reason on standard error, when it did not
    // come up within thirty seconds.
    bool start(const std::vector<std::string>& options, const std::vector<std::string>& environment = {});

    // Stops the server (SIGTERM, then SIGKILL after five seconds) and its
    // workers. True when it exited by itself with status 0.
    bool stop();

    pid_t pid() const { return pid_; }
    // The port of the i-th listener, in the order of the --port options.
    int port(std::size_t i = 0) const { return i < ports_.size() ? ports_[i] : -1; }

private:
    pid_t pid_ = -1;
    std::vector<int> ports_;
};

// The path of the server program in this build tree.
const char* testServerPath();

}  // namespace qvtest
