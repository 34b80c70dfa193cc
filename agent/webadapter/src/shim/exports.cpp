// The library's only visible symbols: libc's socket calls, which a preloaded
// library takes over, and what the SSL bridges bind to by name (the tables
// and flags themselves are defined with shim_state). One line each.
#include "calls.h"
#include "start.h"
#include "shim_state.h"
#include "stream.h"

// Default visibility matters only for what carries this macro: it is what keeps a name in the
// dynamic symbol table when the rest is built hidden. C linkage leaves the name unmangled, so the
// loader can match it to the one callers ask for.
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT int listen(int fd, int backlog) { return qvshim::shimListen(fd, backlog); }
QV_EXPORT int accept(int fd, struct sockaddr* a, socklen_t* n) { return qvshim::shimAccept(fd, a, n); }
QV_EXPORT int accept4(int fd, struct sockaddr* a, socklen_t* n, int flags) { return qvshim::shimAccept4(fd, a, n, flags); }
QV_EXPORT int close(int fd) { return qvshim::shimClose(fd); }
QV_EXPORT ssize_t read(int fd, void* b, size_t n) { return qvshim::shimRead(fd, b, n); }
// Programs built with fortified libc headers call the _chk names in place of read and recv;
// without these two entries their input would bypass the shim. The size argument is the
// destination buffer's capacity, beside n, the bytes asked for.
QV_EXPORT ssize_t __read_chk(int fd, void* b, size_t n, size_t size) { return qvshim::shimReadChk(fd, b, n, size); }
QV_EXPORT ssize_t recv(int fd, void* b, size_t n, int flags) { return qvshim::shimRecv(fd, b, n, flags); }
QV_EXPORT ssize_t __recv_chk(int fd, void* b, size_t n, size_t size, int flags) { return qvshim::shimRecvChk(fd, b, n, size, flags); }
QV_EXPORT ssize_t readv(int fd, const struct iovec* v, int n) { return qvshim::shimReadv(fd, v, n); }
QV_EXPORT ssize_t recvfrom(int fd, void* b, size_t n, int flags, struct sockaddr* a, socklen_t* l) { return qvshim::shimRecvfrom(fd, b, n, flags, a, l); }
QV_EXPORT ssize_t recvmsg(int fd, struct msghdr* m, int flags) { return qvshim::shimRecvmsg(fd, m, flags); }
QV_EXPORT ssize_t write(int fd, const void* b, size_t n) { return qvshim::shimWrite(fd, b, n); }
QV_EXPORT ssize_t send(int fd, const void* b, size_t n, int flags) { return qvshim::shimSend(fd, b, n, flags); }
QV_EXPORT ssize_t writev(int fd, const struct iovec* v, int n) { return qvshim::shimWritev(fd, v, n); }
QV_EXPORT ssize_t sendto(int fd, const void* b, size_t n, int flags, const struct sockaddr* a, socklen_t l) { return qvshim::shimSendto(fd, b, n, flags, a, l); }
QV_EXPORT ssize_t sendmsg(int fd, const struct msghdr* m, int flags) { return qvshim::shimSendmsg(fd, m, flags); }
QV_EXPORT ssize_t sendfile(int out, int in, off_t* o, size_t n) { return qvshim::shimSendfile(out, in, o, n); }
// A separate symbol from sendfile: callers built for 64-bit file offsets may bind to this name
// instead, so both are needed.
QV_EXPORT ssize_t sendfile64(int out, int in, off64_t* o, size_t n) { return qvshim::shimSendfile64(out, in, o, n); }

// Both calls end a process without atexit handlers or static destructors, so this is the point
// where the library still gets control. The name passed tells shimExit which of the two was
// called.
QV_EXPORT void _exit(int status) { qvshim::shimExit(status, "_exit"); }
QV_EXPORT void _Exit(int status) { qvshim::shimExit(status, "_Exit"); }

// C symbols carry no parameter types, so a changed signature here still binds and then misreads
// its arguments: the callers have to change together with it.
QV_EXPORT int GETINDEX(int serverType, int fd) { return qvshim::shimGetIndex(serverType, fd); }
QV_EXPORT void updateRequestResults(int slot, const char* host, int hostLength, const char* uri, int uriLength, int fd) { qvshim::updateRequestResults(slot, host, hostLength, uri, uriLength, fd); }
QV_EXPORT void updateResponseResults(int slot, int status, int override) { qvshim::updateResponseResults(slot, status, override); }
QV_EXPORT void writeResult() { qvshim::writeResult(); }
