// What the socket shim exports for the SSL bridges: the one declaration of
// each name, which the shim defines (shim_state.cpp, discovery and
// exports.cpp) and the bridges bind to. A bridge never defines any of these
// and never names the shim as a library it needs: the references stay
// undefined when the bridge is linked and bind, when the server loads the
// bridge, to the shim preloaded into the same process. Without the shim the
// server cannot load the bridge.
//
// Nothing is allocated or freed across this boundary: the bridges read the
// shim's flags and tables, set ormelanSslBridged, and call its four
// functions.
#pragma once

extern "C" {

// 1 while the shim measures this process; nothing is handed over while 0.
extern int ormelanShimEnabled;

// Set to 1 by a bridge when the server initialises it (inherited by the
// server's children): the bridge accounts the SSL connections, so the shim
// leaves them alone in the SSL library's calls and nothing counts twice.
extern int ormelanSslBridged;

// Per-descriptor tables of the shim, indexed by descriptor number. Their size
// is not exported: see qvssl::descriptorBound.
extern int* typeOfSocket;    // SOCK_SSL for a connection accepted on an SSL listener
extern int* seenWriteOnce;   // 1 once the connection's response is accounted

// WS_PREFORK: responses (and plain write calls) since the last publication.
extern int currentRequestCount;

// The connection's slot, allocated on first use; -1 when there is none.
int GETINDEX(int serverType, int fd);

// A request on an SSL connection: its Host value and URI (neither needs a
// terminator), and the connection's descriptor. A negative slot does nothing.
void updateRequestResults(int slot, const char* host, int hostLength, const char* uri, int uriLength, int fd);

// The status of the response to that request; a non-zero override replaces it.
void updateResponseResults(int slot, int status, int override);

// WS_PREFORK: publishes the process's accumulator into the store.
void writeResult();

}  // extern "C"

// Globals of the shim's configuration readers (C++ linkage in the global
// namespace, whose names are not mangled).
extern int webServerType;     // the server kind, GETINDEX's first argument
extern int requestInterval;   // publish after this many responses

namespace qvshim {

// typeOfSocket of a descriptor.
constexpr int SOCK_UNMONITORED = -1;
constexpr int SOCK_SSL = 1;    // a connection accepted on an SSL listener
constexpr int SOCK_HTTP = 2;   // a connection accepted on a plain listener

// The shim sizes its per-descriptor tables typeOfSocket and seenWriteOnce by
// the hard limit on open files when it starts, and never beyond this many
// descriptors.
constexpr int DESCRIPTOR_TABLE_CAP = 65536;

}  // namespace qvshim
