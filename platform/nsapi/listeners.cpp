/*
 * Opens the configured IPv4 listening sockets and takes connections from them. openListeners must
 * run first: it fills state.listeners with descriptors and, for secure entries, TLS contexts.
 * acceptConnection then polls those descriptors and hands one client to the caller in conn. The
 * listeners are non-blocking, while accepted sockets get receive and send timeouts, set early
 * enough to cover the TLS handshake as well as later traffic.
 */
#include "listeners.h"

#include "connection.h"
#include "tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nsapihost {

namespace {

// A client that stalls in the middle of a read or write is given up after this.
constexpr timeval IO_TIMEOUT{10, 0};

bool openOne(OpenListener& l, const std::string& root, std::string& error) {
    const std::string where = "listener " + (l.config.ip.empty() ? "any" : l.config.ip) + ":" +
                              std::to_string(l.config.port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(l.config.port));
    const std::string& ip = l.config.ip;
    if (ip.empty() || ip == "any" || ip == "0.0.0.0") {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        error = where + ": the address is not a dotted IPv4 address";
        return false;
    }
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR has to be set before bind: it lets a restarted server take the port while old
    // connections linger in TIME_WAIT. The chain stops at the first failure, so errno belongs to
    // that call.
    if (l.fd < 0 || setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l.fd, 128) != 0 ||
        fcntl(l.fd, F_SETFL, O_NONBLOCK) != 0) {
        error = where + ": " + std::strerror(errno);
        return false;
    }
    if (l.config.secure) {
        l.tls = tlsContext(root + "/config/" + l.config.certNickname + ".pem", error);
        if (!l.tls) {
            error = where + ": " + error;
            return false;
        }
    }
    return true;
}

}  // namespace

bool openListeners(HostState& state, std::string& error) {
    for (const Listener& config : state.config.listeners) {
        // The entry is stored before it is opened, so openOne writes the descriptor and TLS
        // context into the list itself.
        state.listeners.push_back({.config = config});
        if (!openOne(state.listeners.back(), state.root, error)) return false;
    }
    return true;
}

bool acceptConnection(const HostState& state, int timeoutMs, qv_netfd& conn) {
    pollfd fds[64];
    const std::size_t count = std::min(state.listeners.size(), sizeof fds / sizeof fds[0]);
    for (std::size_t i = 0; i < count; ++i) fds[i] = {state.listeners[i].fd, POLLIN, 0};
    // Zero is a timeout and a negative result an error, such as an interrupting signal; both hand
    // control back to the caller.
    if (poll(fds, count, timeoutMs) <= 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // Another thread may have taken the connection: the listener is
        // non-blocking, so that costs only an EAGAIN.
        const int fd = accept(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (fd < 0) continue;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &IO_TIMEOUT, sizeof IO_TIMEOUT);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &IO_TIMEOUT, sizeof IO_TIMEOUT);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        conn.fd = fd;
        conn.clientIp = ip;
        if (SSL_CTX* tls = state.listeners[i].tls) {
            conn.ssl = tlsAccept(tls, fd);
            if (!conn.ssl) {
                close(fd);
                conn.fd = -1;
                // This ends the call even when another listener is ready: its connection stays
                // queued, and the next poll reports it again.
                return false;
            }
        }
        return true;
    }
    return false;
}

}  // namespace nsapihost
