// Process control: the starting process detaches a supervising parent, which
// runs the server initialisation functions, writes logs/pid and keeps
// MaxProcs worker processes running until SIGTERM. Each worker runs the
// LateInit functions and then serves with RqThrottle threads.
#pragma once

#include <string>

namespace nsapihost {

// Called in the starting process once the listeners are open; returns only
// there, with its exit status: 0 once the parent has written logs/pid, 1 when
// the server initialisation failed (the reason is in logs/errors).
int runServer();

// One line in logs/errors (standard error of the detached processes).
void logLine(const std::string& message);

}  // namespace nsapihost
