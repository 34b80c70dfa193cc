// The agent's home directory: every fixed path of the agent (config/, data/,
// logs/) hangs below it. The build fixes a default; the environment variable
// ORMELAN_AGENT_HOME overrides it at run time (tests always use a temporary one).
#pragma once

#include <cstddef>

namespace qv {

// The agent home, without a trailing "/". Never null.
const char* agentHome();

// Writes agentHome() + "/" + relative into buf. Returns 1, or 0 (buf holding
// an empty text) when the path does not fit.
int agentPath(char* buf, std::size_t size, const char* relative);

}  // namespace qv
