// What the shim measures on a monitored connection, from the bytes that pass
// through the interposed calls: connections, requests, bytes, status
// classes, aborted connections, requests in flight and response times,
// counted with the store engine's counting events into the accumulator of
// the thread that sees the bytes (counts.h).
//
// A plain connection is followed as an HTTP/1.x stream (http_stream.h): each
// request head is classified when it is complete, however the reads cut it;
// a request counts once its response begins (an interim 1xx answer is not
// its response), so one the server never answers is none; pipelined
// requests are answered in order. On SSL connections only bytes are counted
// here; an SSL bridge hands over requests and responses through
// updateRequestResults and updateResponseResults.
//
// A connection is worked on by one thread at a time: a thread that finds
// another in the connection's accounting waits a moment, and if that does not
// do, counts the bytes in the totals only. Nothing here takes a lock of the
// shim or makes a system call but reading the clock, except the rare paths:
// a configuration newer than the copy (rebuilt before the request is
// classified), a WS_PREFORK publication every requestInterval write calls,
// and a head split over calls (a borrowed buffer).
#pragma once

#include "shim_state.h"

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

namespace qvshim {

// Connection c of descriptor fd, accepted on a listener of the kind: counted,
// and recorded as held by this process. The caller holds mt4.
void countAccept(int fd, Connection& c, int kind);

// A read call on a measured descriptor returned n; the bytes came into these
// buffers, in order. Returns n (errno as it was).
ssize_t countedRead(int fd, const void* bytes, ssize_t n);
ssize_t countedReadv(int fd, const struct iovec* vector, int count, ssize_t n);

// A write call on a measured descriptor returned n; its first n bytes are
// those of the buffers it was handed, in order. Returns n (errno as it was).
ssize_t countedWrite(int fd, const void* bytes, ssize_t n);
ssize_t countedWritev(int fd, const struct iovec* vector, int count, ssize_t n);
// The sendfile calls: n bytes whose content is not seen.
ssize_t countedUnseenWrite(int fd, ssize_t n);

// The SSL library's calls on a connection of an SSL listener (tls_calls.h):
// a thread enters and leaves one (the encrypted bytes it moves on the socket
// meanwhile are charged with its plain bytes), and the plain bytes it read
// or wrote (bytes null: n bytes sent from a file, not seen).
void tlsCallBegins(int fd, const void* ssl, bool writing);
void tlsCallEnds(bool writing);
// Whether the connection's SSL calls were last made with this SSL object;
// and its forgetting (the object is being freed).
bool tlsBoundTo(int fd, const void* ssl);
void tlsUnbind(int fd, const void* ssl);
void countedTlsRead(int fd, const void* bytes, ssize_t n);
void countedTlsWrite(int fd, const void* bytes, ssize_t n);

// A measured descriptor is being closed (before the real close).
void countClose(int fd, Connection& c);

// Gives back what a connection's stream borrowed, counting nothing (tests,
// when the tables are dropped).
void dropStream(Connection& c);

// The SSL bridges' accounting of a request and of its response's status. The
// slot is the connection's descriptor (GETINDEX).
void updateRequestResults(int slot, const char* host, int hostLength, const char* uri, int uriLength, int fd);
void updateResponseResults(int slot, int status, int override);

// WS_PREFORK: publishes what this process counted since its last publication
// and brings its configuration copy up to date.
void writeResult();

// At the exit of a process that is not the master: the connections it holds
// count as open no more (the levels it published are taken back by its last
// publication), and the body bytes they passed over are counted.
void releaseHeldConnections();

}  // namespace qvshim
