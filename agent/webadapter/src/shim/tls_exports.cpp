// The SSL library's calls a server makes through the dynamic linker, taken
// over by the preloaded shim (tls_calls.h). Unversioned definitions: they
// answer a server's references to the library's versioned names.
#include "tls_calls.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT int SSL_read(ssl_st* s, void* b, int n) { return qvshim::shimSslRead(s, b, n); }
QV_EXPORT int SSL_read_ex(ssl_st* s, void* b, size_t n, size_t* done) { return qvshim::shimSslReadEx(s, b, n, done); }
QV_EXPORT int SSL_peek(ssl_st* s, void* b, int n) { return qvshim::shimSslPeek(s, b, n); }
QV_EXPORT int SSL_peek_ex(ssl_st* s, void* b, size_t n, size_t* done) { return qvshim::shimSslPeekEx(s, b, n, done); }
QV_EXPORT int SSL_write(ssl_st* s, const void* b, int n) { return qvshim::shimSslWrite(s, b, n); }
QV_EXPORT int SSL_write_ex(ssl_st* s, const void* b, size_t n, size_t* done) { return qvshim::shimSslWriteEx(s, b, n, done); }
QV_EXPORT ssize_t SSL_sendfile(ssl_st* s, int fd, off_t o, size_t n, int flags) { return qvshim::shimSslSendfile(s, fd, o, n, flags); }
QV_EXPORT void SSL_free(ssl_st* s) { qvshim::shimSslFree(s); }
