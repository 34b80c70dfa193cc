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
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace qvshim {

// A connection accepted into the slot.
void countAccept(int slot);

// A read that returned n > 0 bytes. head: the bytes a request's head is
// looked for in (readv: its first buffer's part), null when there are none.
void countRead(int fd, int slot, const void* head, std::size_t headLength, ssize_t n);

// A write call that returned n (any value). head: the bytes it was handed
// (writev: its first buffer), null for the sendfile calls, whose bytes are
// counted but never read.
void countWrite(int fd, int slot, const void* head, std::size_t headLength, ssize_t n);

// A monitored connection closed.
void countClose(int fd, int slot);

// The SSL bridges' accounting of a request and of its response's status.
void updateRequestResults(int slot, const char* host, int hostLength, const char* uri, int uriLength, int fd);
void updateResponseResults(int slot, int status, int override);

// WS_PREFORK: publishes slot 0 and refreshes the configuration copy.
void writeResult();

}  // namespace qvshim
