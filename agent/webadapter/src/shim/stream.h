// What the shim measures on a monitored connection, from the bytes that pass
// through the interposed calls: connections, requests, bytes, status
// classes, aborted connections, requests in flight and response times, all
// counted with the store engine's counting events into the connection's
// slot. On SSL connections only bytes are counted here; the SSL bridges hand
// over requests and responses through updateRequestResults and
// updateResponseResults.
//
// Every routine runs in the thread that serves the connection, takes no lock
// and makes no system call but reading the clock (and, for WS_PREFORK, the
// publication every requestInterval write calls).
//
// The interposed calls jump to countedRead or countedWrite once the real
// call has returned. Their common case, a read or a write in the middle of
// a request or of a response, is counted there without a frame or a call
// of its own: it is the whole cost the shim adds to most calls. Everything
// else (a head to parse, a slot to allocate, an SSL connection, a
// publication) goes further, out of line.
#pragma once

#include "counting.h"
#include "shim_state.h"
#include "slot.h"

#include <cstddef>
#include <sys/types.h>

namespace qvshim {

// A connection accepted into the slot.
void countAccept(Slot& slot);

// WS_PREFORK: publishes slot 0 and refreshes the configuration copy.
void writeResult();

// A read of a measured descriptor that returned n (counted when n > 0).
// head: the bytes a request's head is looked for in (readv: its first
// buffer's part), null when there are none. Returns n, so that the
// interposed call ends in it.
ssize_t countedRead(int fd, const void* head, std::size_t headLength, ssize_t n);
// The same for a read into one buffer: its head is what the read returned.
// A read that returned nothing (a keep-alive read finding no request yet)
// costs its caller one test.
ssize_t countedReadOf(int fd, const void* bytes, ssize_t n);  // n > 0
inline ssize_t countedRead(int fd, const void* bytes, ssize_t n) { return n > 0 ? countedReadOf(fd, bytes, n) : n; }

// A write call of a measured descriptor that returned n (any value). head:
// the bytes it was handed (writev: its first buffer), null for the sendfile
// calls, whose bytes are counted but never read. Returns n.
ssize_t countedWrite(int fd, const void* head, std::size_t headLength, ssize_t n);

// A monitored connection closed.
void countClose(int fd, Slot& slot);

// The SSL bridges' accounting of a request and of its response's status.
void updateRequestResults(int slot, const char* host, int hostLength, const char* uri, int uriLength, int fd);
void updateResponseResults(int slot, int status, int override);

}  // namespace qvshim
