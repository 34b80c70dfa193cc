// What both SSL bridges do with the shim, whatever their server: decide
// whether a connection is one of the shim's SSL connections, hand over a
// request (its Host value and URI) and the status of its response.
//
// Every routine runs in the thread that serves the connection and touches
// only that connection's entries of the shim's tables and its slot. None
// allocates, takes a lock or fails loudly: a connection the shim does not
// measure as SSL is simply passed over.
#pragma once

namespace qvssl {

// True while the shim measures this process.
bool shimOn();

// Takes note of the hard limit on open files, which the shim's tables are
// sized by (see descriptorBound). A bridge calls it when the server
// initialises it; the first hand-over does it otherwise.
void noteDescriptorLimit();

// Tells the shim that this bridge accounts the process's SSL connections. A
// bridge calls it when the server initialises it, before any connection.
void announceBridge();

// The descriptors below this number are within the shim's tables. The shim
// does not export the size of its tables; it sizes them by the hard limit
// on open files when it starts (at most qvshim::DESCRIPTOR_TABLE_CAP), so the
// bound is the smallest hard limit this process has been seen with, capped
// the same way. A limit that a privileged server raised after the shim
// started and before the bridge first looked would still go unnoticed.
int descriptorBound();

// A descriptor within the shim's tables whose connection the shim accepted
// on an SSL listener. False while the shim is off.
bool isSslConnection(int fd);

// Hands the request read on the SSL connection fd to the shim: host and uri
// are terminated texts or null, uriLength the part of uri that is the URI
// (-1: all of it). False when the shim has no slot for the connection.
bool handOverRequest(int fd, const char* host, const char* uri, int uriLength = -1);

// Hands the status of the response to the request handed over last on fd to
// the shim, with the value of the response's "Qv-Status" header (null when
// it has none), and marks the connection as answered so that its close is
// not counted as aborted.
void handOverResponse(int fd, int status, const char* qvStatus);

}  // namespace qvssl
