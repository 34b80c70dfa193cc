// Test fixtures shared by every test program.
#pragma once

#include <ctime>
#include <string>

namespace qvtest {

// The temporary agent home of this test process (config/, data/, logs/ exist).
// ORMELAN_AGENT_HOME names it for the whole process.
const std::string& agentHomeDir();

// A fresh temporary directory, removed with everything in it at process exit.
std::string makeTempDir(const char* tag);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Writes a whole file (created or truncated); true on success.
bool writeFile(const std::string& path, const std::string& content);

// A clock for the adapter log's time stamps: 5 March 2024, 07:08:09 local
// time, so every line starts with "05/03/2024 07:08:09  ".
time_t fixedClock();

}  // namespace qvtest
