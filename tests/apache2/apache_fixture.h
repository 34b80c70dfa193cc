// Throwaway Apache HTTP Server instances with the module loaded, the plain
// HTTP client, and the Java agent that pushes configuration and reads figures
// through the reporter libraries: the parts the real-server tests drive.
#pragma once

#include "http_client.h"
#include "java_agent.h"

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvapache {

using qvtest::JavaAgent;

// Paths of the build under test (binary tree, module, jars, java).
std::string buildPath(const std::string& relative);

// One Apache instance on 127.0.0.1 with its own server root in a temporary
// directory: configuration, document root, pid file and logs. It runs in a
// session of its own (the prefork MPM signals its whole process group on stop)
// and is stopped with everything it started when the object goes.
class ApacheServer {
public:
    struct Options {
        std::string mpm = "prefork";                // prefork or event
        std::map<std::string, std::string> env;     // added to the server's environment
        std::string extraConfig;                    // appended to httpd.conf
        bool singleChild = false;                   // one child process only
        bool loadModule = true;
        bool singleProcess = false;                 // -X: the starting process serves itself
        bool unprivileged = false;                  // when root, start the server as www-data
        std::string preload;                        // a library preloaded into the server (LD_PRELOAD)
        bool detach = false;                        // the server detaches: the starting process exits,
                                                    // the master is the one named in its pid file
        std::string pidFile = "logs/httpd.pid";     // PidFile, relative to the server root or absolute
    };

    explicit ApacheServer(Options options);
    // The server's pid file.
    std::string pidFile() const;
    ~ApacheServer();
    ApacheServer(const ApacheServer&) = delete;
    ApacheServer& operator=(const ApacheServer&) = delete;

    // Starts the server and waits until it accepts connections. False with
    // the reason in lastError() otherwise.
    bool start();
    // Graceful restart (SIGUSR1); waits until the store info file names a
    // store other than the one before (newStore), or until the children of
    // the old generation are gone. False on timeout.
    bool gracefulRestart(bool newStore = true);
    // A restart by signal (SIGUSR1 graceful, SIGHUP full): waits until
    // `configured` holds (the new generation has read its configuration),
    // then, with oldChildrenGone, until every child of the old generation
    // has exited, then until the server accepts connections. False on
    // timeout, with the reason in lastError().
    bool restart(int sig, const std::function<bool()>& configured, bool oldChildrenGone = true);
    // Ends the server as a crash would: all its processes killed at once,
    // nothing cleaned up. start() may follow.
    void crash();
    // Stop (SIGTERM); waits for the server to exit. False on timeout.
    bool stop();
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& root() const { return root_; }
    std::string docPath(const std::string& relative) const { return root_ + "/htdocs/" + relative; }
    // The module's per-server files next to the error log.
    std::string infoFile() const;
    std::string adapterLog() const;
    std::string errorLog() const { return root_ + "/logs/error.log"; }
    // Shmid= of the store info file, or -1.
    int infoShmid() const;
    const std::string& lastError() const { return error_; }

private:
    void writeConfig();
    bool waitForPort(int seconds);

    Options options_;
    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

// The plain HTTP client of these tests.
using qvtest::get;
using qvtest::HttpReply;
using qvtest::rawRequest;

// Direct look at a segment's configVersion; false if it cannot be attached.
// A segment marked for deletion that something still holds is still seen.
bool peekConfigVersion(int shmid, int* version);
// True while the segment exists and is not marked for deletion (processes
// that still hold a marked segment keep it in the system until they detach).
bool segmentLive(int shmid);

}  // namespace qvapache
