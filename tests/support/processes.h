// Ports and processes of the servers that tests start.
#pragma once

#include <sys/types.h>
#include <vector>

namespace qvtest {

// A loopback TCP port that was free a moment ago, outside the range the
// kernel gives clients their ports from; 0 when none was found.
int freePort();

// Waits for the process to exit (reaping it when it is a child of this one);
// true when it did within the time.
bool waitExit(pid_t pid, int seconds);

// The living processes whose parent is the given one.
std::vector<pid_t> childrenOf(pid_t parent);

}  // namespace qvtest
