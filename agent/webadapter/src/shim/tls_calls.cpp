/*
 * Wraps each SSL library call in the same steps: take the next definition from a table bound once,
 * find the connection's descriptor, mark the thread as inside the call, make the real call, and
 * count the plain bytes it moved. A small cache per thread spares asking the library for the
 * descriptor each time. An entry in it is trusted only while the connection still names the same
 * SSL object, so freeing an object has to undo that link.
 */
#include "tls_calls.h"

#include "adapter_log.h"
#include "shim_state.h"
#include "stream.h"

#include <cerrno>
#include <cstdint>
#include <dlfcn.h>
#include <pthread.h>

namespace qvshim {

const char* const TLS_SYMBOL_VERSIONS[] = {"OPENSSL_3.0.0", "OPENSSL_1_1_1", "OPENSSL_1_1_0", nullptr};

namespace {

// nextCalls keeps what the lookup found, while currentCalls is the copy the wrappers go through,
// so a replaced entry can be put back.
TlsCalls nextCalls;
TlsCalls currentCalls;
pthread_once_t bindOnce = PTHREAD_ONCE_INIT;
int memoryBioLogged;

// RTLD_NEXT starts the search after this object; a plain lookup could find the shim's own exported
// SSL_read and recurse without end. Null when no later object defines the name.
void* nextDefinition(const char* name) {
    for (const char* const* v = TLS_SYMBOL_VERSIONS; *v; ++v)
        if (void* f = dlvsym(RTLD_NEXT, name, *v)) return f;
    return dlsym(RTLD_NEXT, name);
}

template <typename Function>
void take(Function*& entry, const char* name) {
    entry = reinterpret_cast<Function*>(nextDefinition(name));
}

void bind() {
    take(nextCalls.read, "SSL_read");
    take(nextCalls.readEx, "SSL_read_ex");
    take(nextCalls.peek, "SSL_peek");
    take(nextCalls.peekEx, "SSL_peek_ex");
    take(nextCalls.write, "SSL_write");
    take(nextCalls.writeEx, "SSL_write_ex");
    take(nextCalls.sendfile, "SSL_sendfile");
    take(nextCalls.getFd, "SSL_get_fd");
    take(nextCalls.free, "SSL_free");
    currentCalls = nextCalls;
}

// Each thread's last SSL objects and their descriptors. An entry holds while
// the connection of the descriptor was last called with that object (a
// descriptor reused, or an object freed, makes it miss).
struct Binding {
    const ssl_st* ssl;
    int fd;
};
constexpr unsigned BINDINGS = 16;
// Zero-initialised, so an unused entry holds a null object; followedFd turns null away before it
// compares.
__thread Binding bindings[BINDINGS] __attribute__((tls_model("initial-exec")));

// Drops the low four address bits and mixes in higher ones: 0x12340 gives 0x1234 ^ 0x12 = 0x1226,
// entry 6. Two objects that share an entry replace each other, which costs another descriptor
// lookup but never a wrong answer, since the whole pointer is compared.
inline Binding& bindingOf(const ssl_st* ssl) {
    const auto a = reinterpret_cast<uintptr_t>(ssl);
    return bindings[(a >> 4 ^ a >> 12) % BINDINGS];
}

// The descriptor of an SSL object whose plain bytes the shim follows, or -1.
int followedFd(const ssl_st* ssl) {
    if (!ormelanShimEnabled || ownIo || !ssl) return -1;
    Binding& b = bindingOf(ssl);
    // Both tests are needed: the pointer finds this thread's entry, and the connection confirms
    // that the descriptor still belongs to this object.
    if (b.ssl == ssl && tlsBoundTo(b.fd, ssl)) return b.fd;
    const auto getFd = tlsCalls().getFd;
    if (!getFd) return -1;
    // The lookup is the shim's addition, so the server must not see its errno.
    const int saved = errno;
    const int fd = getFd(ssl);
    errno = saved;
    if (fd < 0) {
        // The exchange lets exactly one thread see 0, so the message is written once even when
        // several threads arrive together.
        if (!__atomic_exchange_n(&memoryBioLogged, 1, __ATOMIC_RELAXED)) {
            OwnIo own;
            qv::printErrorMsg("SSL connections bound to no descriptor (memory buffers): their requests are not "
                              "followed, only their bytes counted");
            errno = saved;
        }
        return -1;
    }
    // A descriptor that is not an SSL connection is not cached, so the next call asks again.
    const Connection* c = connectionOf(fd);
    if (!c || c->kind != SOCK_SSL) return -1;
    b.ssl = ssl;
    b.fd = fd;
    return fd;
}

// While a thread is inside one of the calls on a followed connection.
struct Inside {
    Inside(const ssl_st* ssl, int fd, bool writing) : fd_(fd), writing_(writing) {
        if (fd_ >= 0) tlsCallBegins(fd_, ssl, writing_);
    }
    ~Inside() {
        if (fd_ >= 0) tlsCallEnds(writing_);
    }
    // A copy would end the same call twice.
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    int fd_;
    bool writing_;
};

// The result when the library has no such function. The _ex calls report failure as 0, not -1,
// hence their missing() + 1.
int missing() {
    errno = ENOSYS;
    return -1;
}

}  // namespace

TlsCalls& tlsCalls() {
    pthread_once(&bindOnce, bind);
    return currentCalls;
}

const TlsCalls& nextTlsCalls() {
    pthread_once(&bindOnce, bind);
    return nextCalls;
}

int shimSslRead(ssl_st* ssl, void* buffer, int count) {
    const auto real = tlsCalls().read;
    if (!real) return missing();
    const int fd = followedFd(ssl);
    // Declared before the real call and destroyed on return, so the bytes are counted while the
    // thread is still marked as inside the call.
    Inside inside(ssl, fd, false);
    const int n = real(ssl, buffer, count);
    if (n > 0 && fd >= 0) countedTlsRead(fd, buffer, n);
    return n;
}

int shimSslReadEx(ssl_st* ssl, void* buffer, std::size_t count, std::size_t* done) {
    const auto real = tlsCalls().readEx;
    if (!real) return missing() + 1;
    const int fd = followedFd(ssl);
    Inside inside(ssl, fd, false);
    const int ok = real(ssl, buffer, count, done);
    // The _ex calls return 1 for success and leave the byte count in done, which is read only
    // after success.
    if (ok == 1 && fd >= 0 && done && *done > 0) countedTlsRead(fd, buffer, static_cast<ssize_t>(*done));
    return ok;
}

int shimSslPeek(ssl_st* ssl, void* buffer, int count) {
    const auto real = tlsCalls().peek;
    if (!real) return missing();
    // What it reads from the socket is charged with the read that returns it.
    Inside inside(ssl, followedFd(ssl), false);
    return real(ssl, buffer, count);
}

int shimSslPeekEx(ssl_st* ssl, void* buffer, std::size_t count, std::size_t* done) {
    const auto real = tlsCalls().peekEx;
    if (!real) return missing() + 1;
    Inside inside(ssl, followedFd(ssl), false);
    return real(ssl, buffer, count, done);
}

int shimSslWrite(ssl_st* ssl, const void* buffer, int count) {
    const auto real = tlsCalls().write;
    if (!real) return missing();
    const int fd = followedFd(ssl);
    Inside inside(ssl, fd, true);
    const int n = real(ssl, buffer, count);
    if (n > 0 && fd >= 0) countedTlsWrite(fd, buffer, n);
    return n;
}

int shimSslWriteEx(ssl_st* ssl, const void* buffer, std::size_t count, std::size_t* done) {
    const auto real = tlsCalls().writeEx;
    if (!real) return missing() + 1;
    const int fd = followedFd(ssl);
    Inside inside(ssl, fd, true);
    const int ok = real(ssl, buffer, count, done);
    if (ok == 1 && fd >= 0 && done && *done > 0) countedTlsWrite(fd, buffer, static_cast<ssize_t>(*done));
    return ok;
}

// Here fd is the file being sent; the connection's descriptor comes from the SSL object.
ssize_t shimSslSendfile(ssl_st* ssl, int fd, off_t offset, std::size_t size, int flags) {
    const auto real = tlsCalls().sendfile;
    if (!real) return missing();
    const int connection = followedFd(ssl);
    Inside inside(ssl, connection, true);
    const ssize_t n = real(ssl, fd, offset, size, flags);
    if (n > 0 && connection >= 0) countedTlsWrite(connection, nullptr, n);
    return n;
}

}  // namespace qvshim

namespace qvshim {

void shimSslFree(ssl_st* ssl) {
    const auto real = tlsCalls().free;
    if (ssl && ormelanShimEnabled && !ownIo) {
        // The object's address may come back for another connection.
        Binding& b = bindingOf(ssl);
        if (b.ssl == ssl) b.ssl = nullptr;
        // Must come before the real free, because the descriptor is read from the object. It is
        // asked afresh since this thread's entry may be empty or taken by another object.
        if (const auto getFd = tlsCalls().getFd) {
            const int saved = errno;
            const int fd = getFd(ssl);
            if (fd >= 0) tlsUnbind(fd, ssl);
            errno = saved;
        }
    }
    if (real) real(ssl);
}

}  // namespace qvshim
