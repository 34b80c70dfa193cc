// What the host knows once configured: the configuration, the functions each
// directive calls and the open listeners. Filled by the starting process
// before it detaches; every later process inherits it unchanged, except for
// the stop flag.
#pragma once

#include "config.h"
#include "nsapi.h"

#include <atomic>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace nsapihost {

// A directive bound to its function, with the parameter block it passes
// (owned by the directive and shared by every call: functions only read it).
struct BoundFunction {
    std::string name;
    nsapi_function* fn = nullptr;
    pblock* pb = nullptr;
};

struct OpenListener {
    Listener config;
    int fd = -1;
    SSL_CTX* tls = nullptr;  // null on plain listeners
};

struct HostState {
    std::string root;
    HostConfig config;
    std::vector<BoundFunction> serverInits;  // run once, by the supervising parent
    std::vector<BoundFunction> lateInits;    // run once in every worker
    std::vector<BoundFunction> stages[STAGE_COUNT];
    std::vector<OpenListener> listeners;
    // Set in a worker when it is told to stop: threads finish the request in
    // hand and leave.
    std::atomic<bool> stopping{false};
};

extern HostState host;

}  // namespace nsapihost
