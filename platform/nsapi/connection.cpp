/*
 * Moves bytes between a client socket and memory, hiding whether the connection is plain or TLS.
 * connFill appends to conn->in, from which the caller removes what it has used; connWrite returns
 * once both pieces are written or the connection fails. Waiting for input is cut into short slices
 * so that a thread notices host.stopping soon.
 */
#include "connection.h"

#include "host_state.h"
#include "tls.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace nsapihost {

namespace {

// How often a waiting thread looks at the stop flag.
constexpr int STOP_CHECK_MS = 200;

bool waitReadable(int fd, int timeoutMs) {
    while (timeoutMs > 0 && !host.stopping.load(std::memory_order_relaxed)) {
        pollfd p{fd, POLLIN, 0};
        // A wait of 500 ms polls for 200, 200 and 100. An interrupted poll is charged as a full
        // slice, so signals cannot prolong the wait.
        const int slice = std::min(timeoutMs, STOP_CHECK_MS);
        const int r = poll(&p, 1, slice);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        timeoutMs -= slice;
    }
    return false;
}

}  // namespace

std::size_t connFill(qv_netfd* conn, int timeoutMs) {
    // Data already held by the TLS layer does not make the socket readable, so polling for it
    // could wait in vain.
    const bool ready = conn->ssl && tlsPending(conn->ssl);
    if (!ready && !waitReadable(conn->fd, timeoutMs)) return 0;
    char buf[16384];
    ssize_t n;
    if (conn->ssl) {
        n = tlsRead(conn->ssl, buf, sizeof buf);
    } else {
        do n = read(conn->fd, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return 0;
    conn->in.append(buf, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

bool connWrite(qv_netfd* conn, std::string_view first, std::string_view second) {
    if (conn->ssl) return tlsWrite(conn->ssl, first.data(), first.size()) && tlsWrite(conn->ssl, second.data(), second.size());
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    int count = 2;
    iovec* next = iov;
    while (count > 0) {
        // Empty pieces are skipped because a writev of nothing returns 0, which is taken as
        // failure below.
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        ssize_t n = writev(conn->fd, next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto done = static_cast<std::size_t>(n);
        // Steps past what was written. With pieces of 100 and 1000 bytes and 300 written, the
        // first is done and the second resumes at offset 200 with 800 left.
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

void connClose(qv_netfd* conn) {
    if (conn->ssl) tlsEnd(conn->ssl);
    conn->ssl = nullptr;
    if (conn->fd >= 0) close(conn->fd);
    conn->fd = -1;
}

}  // namespace nsapihost
