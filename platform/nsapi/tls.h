// TLS on secure listeners. OpenSSL reads and writes the client socket through
// its default socket BIO, that is with libc's read and write on the
// descriptor, so whatever watches those calls sees only encrypted bytes.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace nsapihost {

// A server context with the certificate and key of one PEM file; null with
// the reason in error.
SSL_CTX* tlsContext(const std::string& pemPath, std::string& error);

// Completes the server side of the handshake on an accepted socket; null
// when the client fails it (the socket stays open for the caller to close).
SSL* tlsAccept(SSL_CTX* ctx, int fd);

// Bytes already decrypted and waiting to be read.
bool tlsPending(SSL* ssl);
// Bytes read (> 0), 0 at the client's close, -1 on failure.
ssize_t tlsRead(SSL* ssl, void* buf, std::size_t len);
bool tlsWrite(SSL* ssl, const void* buf, std::size_t len);
// Sends close_notify (without waiting for the answer) and frees the session.
void tlsEnd(SSL* ssl);

}  // namespace nsapihost
