/*
 * Looks up the home directory afresh on each call and joins relative paths to it in the caller's
 * buffer.
 */
#include "agent_home.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

#ifndef QV_AGENT_HOME_DEFAULT
#define QV_AGENT_HOME_DEFAULT "/opt/ormelan/agent"
#endif

const char* agentHome() {
    const char* home = std::getenv("ORMELAN_AGENT_HOME");
    // A variable set to empty text counts as unset.
    return (home && *home) ? home : QV_AGENT_HOME_DEFAULT;
}

int agentPath(char* buf, std::size_t size, const char* relative) {
    if (!buf || size == 0) return 0;
    const char* home = agentHome();
    std::size_t len = 0;
    while (home[len]) ++len;
    while (len > 1 && home[len - 1] == '/') --len;
    int n = std::snprintf(buf, size, "%.*s/%s", static_cast<int>(len), home, relative ? relative : "");
    // snprintf returns the untruncated length, so n equal to size already means the terminator
    // displaced the last character.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        buf[0] = '\0';
        return 0;
    }
    return 1;
}

}  // namespace qv
