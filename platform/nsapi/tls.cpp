/*
 * Wraps OpenSSL for the server side of connections: a context made from one PEM file can serve
 * many sessions, each going through tlsAccept, then reads and writes, then tlsEnd. Failing
 * handshakes, reads and writes empty the thread's OpenSSL error queue, because a leftover entry
 * could make a later SSL_get_error on that thread report the wrong reason.
 */
#include "tls.h"

#include <climits>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace nsapihost {

namespace {

std::string lastOpenSslError() {
    char text[256] = "unknown TLS failure";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

}  // namespace

SSL_CTX* tlsContext(const std::string& pemPath, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = lastOpenSslError();
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, pemPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pemPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        error = pemPath + ": " + lastOpenSslError();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A session of one worker is useless to the others; resumption off keeps
    // every connection's handshake complete and alike.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return ctx;
}

SSL* tlsAccept(SSL_CTX* ctx, int fd) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    if (SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

bool tlsPending(SSL* ssl) { return SSL_pending(ssl) > 0; }

ssize_t tlsRead(SSL* ssl, void* buf, std::size_t len) {
    int n = SSL_read(ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    if (n > 0) return n;
    // SSL_get_error looks at the error queue, so it has to run before the queue is cleared. Only
    // the peer's close_notify counts as a close; a connection dropped without one gives -1.
    const int reason = SSL_get_error(ssl, n);
    ERR_clear_error();
    return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool tlsWrite(SSL* ssl, const void* buf, std::size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        // Partial writes are not enabled on the context, so on a blocking socket this returns
        // after the whole chunk and a second round comes only for lengths above INT_MAX.
        int n = SSL_write(ssl, p, chunk);
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void tlsEnd(SSL* ssl) {
    if (!ssl) return;
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
}

}  // namespace nsapihost
