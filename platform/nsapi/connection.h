// A client connection: the session's socket object. All socket I/O of the
// host goes through here, to libc's read, writev and close on plain
// connections and through OpenSSL's socket BIO on TLS ones.
#pragma once

#include "nsapi.h"

#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace nsapihost {
struct Exchange;
}

struct qv_netfd {
    int fd = -1;
    SSL* ssl = nullptr;            // null on plain connections
    std::string clientIp;
    std::string in;                // bytes received and not yet consumed
    nsapihost::Exchange* exchange = nullptr;  // the request in hand, if any
};

namespace nsapihost {

// Receives more bytes into conn->in, waiting at most timeoutMs, and less when
// the host stops. The number of bytes added; 0 when the client closed, the
// wait ran out, the host is stopping or the connection failed.
std::size_t connFill(qv_netfd* conn, int timeoutMs);

// Sends the two pieces, in one writev on a plain connection. False when the
// client is gone.
bool connWrite(qv_netfd* conn, std::string_view first, std::string_view second = {});

// Ends TLS, closes the socket.
void connClose(qv_netfd* conn);

}  // namespace nsapihost
