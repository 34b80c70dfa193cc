// Shared by the discovery fuzz targets: a private agent home whose log is
// emptied after every input, the input as an open file, and the invariants
// every reader must keep whatever it is fed.
#pragma once

#include "adapter_log.h"
#include "discovery.h"
#include "engine.h"
#include "front_end.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzsupport {

inline std::string& logPath() {
    static std::string path;
    return path;
}

inline void removeHome() {
    const std::string& log = logPath();
    if (log.empty()) return;
    unlink(log.c_str());
    std::string logs = log.substr(0, log.rfind('/'));
    rmdir(logs.c_str());
    rmdir(logs.substr(0, logs.rfind('/')).c_str());
}

// Once per fuzzing process: the agent home is a fresh temporary directory.
inline void setUpHome() {
    char templ[] = "/tmp/qvfuzz-home.XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    const std::string home = templ;
    if (mkdir((home + "/logs").c_str(), 0700) != 0) std::abort();
    setenv("ORMELAN_AGENT_HOME", home.c_str(), 1);
    logPath() = home + "/logs/web_log";
    qv::selectFrontEnd(qv::shimFrontEnd);
    std::atexit(removeHome);
}

// After each input: the log starts afresh, so a long run stays small. (It is
// removed rather than truncated: closing a file truncated to zero makes some
// file systems write it back at once, which slows fuzzing a hundredfold.)
inline void resetLog() {
    qv::closeAdapterLog();
    unlink(logPath().c_str());
}

// The input as a read-only stream, or null for an empty input.
inline FILE* openInput(const uint8_t* data, size_t size) {
    if (size == 0) return nullptr;
    return fmemopen(const_cast<uint8_t*>(data), size, "r");
}

inline void expectTerminated(const char* text, size_t size) {
    if (!std::memchr(text, '\0', size)) std::abort();
}

// The tables stay within their bounds and every text is terminated.
inline void checkTables() {
    if (numHttpPort < 0 || numHttpPort > MAX_ENDPOINTS) std::abort();
    if (sslNumHttpPort < 0 || sslNumHttpPort > MAX_ENDPOINTS) std::abort();
    for (int i = 0; i < MAX_ENDPOINTS; ++i) {
        expectTerminated(ipAddressName[i], ADDRESS_TEXT_WIDTH);
        expectTerminated(sslIpAddressName[i], ADDRESS_TEXT_WIDTH);
    }
    expectTerminated(hostPort, sizeof hostPort);
}

}  // namespace fuzzsupport
