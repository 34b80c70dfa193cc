// The listening sockets, opened by the starting process and inherited by
// every worker.
#pragma once

#include "host_state.h"

#include <string>

namespace nsapihost {

// Binds and listens on every configured listener (non-blocking, so that the
// threads of all workers can wait on them together) and loads the
// certificate of each secure one from config/NICKNAME.pem. False with the
// reason in error.
bool openListeners(HostState& state, std::string& error);

// Waits up to timeoutMs for a connection on any listener and accepts it;
// conn then holds the socket (and the completed TLS session on a secure
// listener). False when none came or its handshake failed.
bool acceptConnection(const HostState& state, int timeoutMs, struct qv_netfd& conn);

}  // namespace nsapihost
