// qv-nsapi-host -d SERVERROOT
//
// A small web server with the NSAPI plug-in interface, standing in for the
// real server so that the NSAPI plug-ins can be run and tested: it reads
// SERVERROOT/config/{server.xml,magnus.conf,obj.conf} (see config.h), loads
// the plug-ins, listens, detaches and serves until SIGTERM to the process
// named in SERVERROOT/logs/pid.
#include "host_state.h"
#include "listeners.h"
#include "plugins.h"
#include "process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace nsapihost {
HostState host;
}

int main(int argc, char** argv) {
    using namespace nsapihost;
    if (argc != 3 || std::strcmp(argv[1], "-d") != 0) {
        std::fprintf(stderr, "usage: %s -d SERVERROOT\n", argv[0]);
        return 2;
    }
    char root[PATH_MAX];
    if (!realpath(argv[2], root)) {
        std::fprintf(stderr, "qv-nsapi-host: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    host.root = root;
    // A client that goes away mid-answer must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    if (!readConfig(host.root, host.config, error) || !bindFunctions(host, error) || !openListeners(host, error)) {
        std::fprintf(stderr, "qv-nsapi-host: %s\n", error.c_str());
        return 1;
    }
    const int status = runServer();
    // The server goes on in the detached parent: exit handlers that plug-ins
    // or preloaded libraries registered are its own, not this process's.
    std::fflush(nullptr);
    _exit(status);
}
