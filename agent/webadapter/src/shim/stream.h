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
// countRead and countWrite are inline: their common case, a read or a write
// in the middle of a request or of a response, is the whole cost the shim
// adds to most calls. Everything else (a head to parse, a slot to allocate,
// an SSL connection, a publication) goes out of line.
#pragma once

#include "counting.h"
#include "discovery.h"
#include "shim_state.h"
#include "slot.h"

#include <cstddef>
#include <sys/types.h>

namespace qvshim {

// A connection accepted into the slot.
void countAccept(Slot& slot);

// The uncommon cases of countRead and countWrite.
void countReadOther(int fd, const void* head, std::size_t headLength, ssize_t n);
void countWriteOther(int fd, const void* head, std::size_t headLength, ssize_t n);

// WS_PREFORK: publishes slot 0 and refreshes the configuration copy.
void writeResult();

// WS_PREFORK: a plain write call was counted; publishes every requestInterval.
inline void preforkWriteCounted() {
    if (++currentRequestCount >= requestInterval) {
        currentRequestCount = 0;
        writeResult();
    }
}

// A read of a measured descriptor that returned n > 0 bytes. head: the bytes
// a request's head is looked for in (readv: its first buffer's part), null
// when there are none.
inline void countRead(int fd, const void* head, std::size_t headLength, ssize_t n) {
    Connection& c = shim.connections[fd];
    Slot* const slot = c.slot;
    // The common case: more bytes of a plain request whose head was read.
    if (__builtin_expect(slot != nullptr && c.seenRequestHead && c.kind == SOCK_HTTP && ormelanShimEnabled && !ownIo,
                         1)) {
        ResultStruct& acc = beginCounting(*slot);
        qv::markAccumulator(acc);
        c.seenResponseHead = 0;
        seenWriteOnce[fd] = 0;
        qv::countBytesReceived(acc, slot->info, static_cast<int32_t>(n));
        endCounting(*slot);
        return;
    }
    countReadOther(fd, head, headLength, n);
}

// A write call of a measured descriptor that returned n (any value). head:
// the bytes it was handed (writev: its first buffer), null for the sendfile
// calls, whose bytes are counted but never read.
inline void countWrite(int fd, const void* head, std::size_t headLength, ssize_t n) {
    Connection& c = shim.connections[fd];
    Slot* const slot = c.slot;
    // The common case: more bytes of a response that has begun.
    if (__builtin_expect(slot != nullptr && c.seenResponseHead && n > 0 && ormelanShimEnabled && !ownIo, 1)) {
        ResultStruct& acc = beginCounting(*slot);
        qv::markAccumulator(acc);
        qv::countBytesSent(acc, slot->info, static_cast<int32_t>(n));
        endCounting(*slot);
        // The count advances on every write call, not once per response.
        if (shim.prefork && c.kind == SOCK_HTTP) preforkWriteCounted();
        return;
    }
    countWriteOther(fd, head, headLength, n);
}

// A monitored connection closed.
void countClose(int fd, Slot& slot);

// The SSL bridges' accounting of a request and of its response's status.
void updateRequestResults(int slot, const char* host, int hostLength, const char* uri, int uriLength, int fd);
void updateResponseResults(int slot, int status, int override);

}  // namespace qvshim
