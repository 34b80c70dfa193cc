// The SSL library's calls that carry a TLS connection's plain bytes, taken
// over like libc's socket calls: a server that links the SSL library as a
// shared library calls them through the dynamic linker, so the preloaded
// shim's definitions come first. Each calls the next definition with the
// caller's arguments and returns its result unchanged.
//
// The connection is found from the SSL object's descriptor (SSL_get_fd, once
// per object and thread while the connection lasts: SSL_free forgets it);
// only descriptors the shim measures as connections of an SSL listener are
// followed. Bytes that SSL_read and SSL_read_ex return are the connection's
// request side, bytes SSL_write and SSL_write_ex took its response side;
// SSL_peek and SSL_peek_ex count nothing (the bytes come again). The
// encrypted bytes on the socket stay the connection's bytes received and
// sent; those moved inside one of these calls are charged to the request
// whose bytes the call carried.
//
// Nothing here loads the SSL library: the next definitions are looked up
// where the server already has them, and a server without the library
// never calls these. An SSL object bound to no descriptor (a server that
// feeds the library through memory buffers) is not followed; the log says so
// once.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct ssl_st;

namespace qvshim {

struct TlsCalls {
    int (*read)(ssl_st*, void*, int);
    int (*readEx)(ssl_st*, void*, std::size_t, std::size_t*);
    int (*peek)(ssl_st*, void*, int);
    int (*peekEx)(ssl_st*, void*, std::size_t, std::size_t*);
    int (*write)(ssl_st*, const void*, int);
    int (*writeEx)(ssl_st*, const void*, std::size_t, std::size_t*);
    ssize_t (*sendfile)(ssl_st*, int, off_t, std::size_t, int);
    int (*getFd)(const ssl_st*);
    void (*free)(ssl_st*);
};

// The table the calls go through, bound on first use (tests may replace
// entries, and put them back from nextTlsCalls()).
TlsCalls& tlsCalls();
const TlsCalls& nextTlsCalls();

// The versions the SSL library's symbols are looked for under, newest
// first; then without a version.
extern const char* const TLS_SYMBOL_VERSIONS[];

int shimSslRead(ssl_st* ssl, void* buffer, int count);
int shimSslReadEx(ssl_st* ssl, void* buffer, std::size_t count, std::size_t* done);
int shimSslPeek(ssl_st* ssl, void* buffer, int count);
int shimSslPeekEx(ssl_st* ssl, void* buffer, std::size_t count, std::size_t* done);
int shimSslWrite(ssl_st* ssl, const void* buffer, int count);
int shimSslWriteEx(ssl_st* ssl, const void* buffer, std::size_t count, std::size_t* done);
ssize_t shimSslSendfile(ssl_st* ssl, int fd, off_t offset, std::size_t size, int flags);
// SSL_free: the object is forgotten as its connection's.
void shimSslFree(ssl_st* ssl);

}  // namespace qvshim
