// TLS listeners. OpenSSL's socket BIO moves the encrypted bytes with libc's
// read and write on the accepted descriptor, so a preloaded socket shim sees
// exactly what travels on the wire; the kernel's TLS offload stays off for the
// same reason (it would hand the record layer to the kernel).

#include "host.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace ap13host {

struct TlsContext {
    SSL_CTX* ctx;
};

struct TlsSession {
    SSL* ssl;
};

namespace {

std::string lastOpenSslError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

}  // namespace

TlsContext* tlsContextCreate(const TlsVirtualHost& vhost, std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = "cannot make a TLS context: " + lastOpenSslError();
        return nullptr;
    }
    SSL_CTX_clear_options(ctx, SSL_OP_ENABLE_KTLS);
    // Clients that drop the connection without a closing alert are common;
    // that is an end of stream, not an error worth a log line.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_use_certificate_chain_file(ctx, vhost.certificateFile.c_str()) != 1) {
        *error = "cannot use the certificate " + vhost.certificateFile + ": " + lastOpenSslError();
    } else if (SSL_CTX_use_PrivateKey_file(ctx, vhost.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = "cannot use the key " + vhost.keyFile + ": " + lastOpenSslError();
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        *error = "the key " + vhost.keyFile + " does not match the certificate " + vhost.certificateFile;
    } else {
        return new TlsContext{ctx};
    }
    SSL_CTX_free(ctx);
    return nullptr;
}

void tlsContextFree(TlsContext* ctx) {
    if (!ctx) return;
    SSL_CTX_free(ctx->ctx);
    delete ctx;
}

TlsSession* tlsAccept(TlsContext* ctx, int fd) {
    SSL* ssl = SSL_new(ctx->ctx);
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) return new TlsSession{ssl};
    hostLog("info", "TLS handshake failed: %s", lastOpenSslError().c_str());
    SSL_free(ssl);
    return nullptr;
}

long tlsRead(TlsSession* s, void* buf, std::size_t len) {
    const int n = SSL_read(s->ssl, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
    if (n > 0) return n;
    const int why = SSL_get_error(s->ssl, n);
    ERR_clear_error();
    return why == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool tlsWrite(TlsSession* s, const void* buf, std::size_t len) {
    if (len == 0) return true;
    std::size_t written = 0;
    if (SSL_write_ex(s->ssl, buf, len, &written) == 1 && written == len) return true;
    ERR_clear_error();
    return false;
}

bool tlsPending(TlsSession* s) { return SSL_pending(s->ssl) > 0; }

void tlsClose(TlsSession* s) {
    if (!s) return;
    SSL_shutdown(s->ssl);
    ERR_clear_error();
    SSL_free(s->ssl);
    delete s;
}

}  // namespace ap13host
