// The logic of each interposed call: the real call first, with the caller's
// arguments unchanged, then the shim's bookkeeping, and the real call's
// result (and errno) returned as they were. The exported symbols
// (exports.cpp) are one line each over these.
//
// The reads and writes are inline: a descriptor the shim does not measure
// costs the test of the bound real call, one bounds check and the load of
// its word in the table of kept connections, and the real call is reached by a jump,
// without a frame of the shim's. A measured descriptor takes one jump out
// of line.
//
// Calls a server may move bytes with that are not interposed: splice, tee,
// vmsplice, copy_file_range, io_uring and aio. A connection whose bytes go
// that way is seen accepted and closed, and counted with what the other calls
// showed of it (a server that reads heads with recv and sends bodies with
// splice has its responses' heads and no body bytes counted).
#pragma once

#include "real_calls.h"
#include "shim_state.h"
#include "stream.h"

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace qvshim {

int shimListen(int fd, int backlog);
// _exit and _Exit (name): the shim's exit work first, then libc's call.
[[noreturn]] void shimExit(int status, const char* name);
int shimAccept(int fd, struct sockaddr* address, socklen_t* addressLength);
int shimAccept4(int fd, struct sockaddr* address, socklen_t* addressLength, int flags);
ssize_t shimSendfile(int outFd, int inFd, off_t* offset, std::size_t count);
ssize_t shimSendfile64(int outFd, int inFd, off64_t* offset, std::size_t count);

// The SSL bridges' connection lookup (exported as GETINDEX): the descriptor
// of a measured connection, or -1.
int shimGetIndex(int serverType, int fd);

// Out of line: the first call of a process image (the table not yet bound,
// or the call missing), the calls on a measured descriptor (the real call,
// then the accounting; the common path then needs no frame of its own and
// reaches libc by a jump), and close (the bookkeeping before the real call).
int closeMeasured(int fd);
ssize_t readMeasured(int fd, void* buffer, std::size_t count);
ssize_t readUnbound(int fd, void* buffer, std::size_t count);
ssize_t readChkMeasured(int fd, void* buffer, std::size_t count, std::size_t bufferSize);
ssize_t recvMeasured(int fd, void* buffer, std::size_t count, int flags);
ssize_t recvfromMeasured(int fd, void* buffer, std::size_t count, int flags, struct sockaddr* from, socklen_t* length);
ssize_t readvMeasured(int fd, const struct iovec* vector, int count);
ssize_t writeMeasured(int fd, const void* buffer, std::size_t count);
ssize_t sendMeasured(int fd, const void* buffer, std::size_t count, int flags);
ssize_t sendtoMeasured(int fd, const void* buffer, std::size_t count, int flags, const struct sockaddr* to,
                       socklen_t length);
ssize_t sendmsgMeasured(int fd, const struct msghdr* message, int flags);
ssize_t writevMeasured(int fd, const struct iovec* vector, int count);
ssize_t readChkUnbound(int fd, void* buffer, std::size_t count, std::size_t bufferSize);
ssize_t recvUnbound(int fd, void* buffer, std::size_t count, int flags);
ssize_t recvChkMeasured(int fd, void* buffer, std::size_t count, std::size_t bufferSize, int flags);
ssize_t recvChkUnbound(int fd, void* buffer, std::size_t count, std::size_t bufferSize, int flags);
ssize_t readvUnbound(int fd, const struct iovec* vector, int count);
ssize_t writeUnbound(int fd, const void* buffer, std::size_t count);
ssize_t sendUnbound(int fd, const void* buffer, std::size_t count, int flags);
ssize_t writevUnbound(int fd, const struct iovec* vector, int count);
ssize_t recvfromUnbound(int fd, void* buffer, std::size_t count, int flags, struct sockaddr* from, socklen_t* length);
ssize_t recvmsgMeasured(int fd, struct msghdr* message, int flags);
ssize_t recvmsgUnbound(int fd, struct msghdr* message, int flags);
ssize_t sendtoUnbound(int fd, const void* buffer, std::size_t count, int flags, const struct sockaddr* to,
                      socklen_t length);
ssize_t sendmsgUnbound(int fd, const struct msghdr* message, int flags);

// A descriptor the shim does not measure (a file, a pipe) is closed at once.
inline int shimClose(int fd) {
    const auto real = boundEntry(&RealCalls::close);
    if (__builtin_expect(real != nullptr && !measured(fd), 1)) return real(fd);
    return closeMeasured(fd);
}

inline ssize_t shimRead(int fd, void* buffer, std::size_t count) {
    const auto real = boundEntry(&RealCalls::read);
    if (__builtin_expect(real == nullptr, 0)) return readUnbound(fd, buffer, count);
    if (__builtin_expect(measured(fd), 0)) return readMeasured(fd, buffer, count);
    return real(fd, buffer, count);
}

inline ssize_t shimReadChk(int fd, void* buffer, std::size_t count, std::size_t bufferSize) {
    const auto real = boundEntry(&RealCalls::readChk);
    if (__builtin_expect(real == nullptr, 0)) return readChkUnbound(fd, buffer, count, bufferSize);
    if (__builtin_expect(measured(fd), 0)) return readChkMeasured(fd, buffer, count, bufferSize);
    return real(fd, buffer, count, bufferSize);
}

inline ssize_t shimRecv(int fd, void* buffer, std::size_t count, int flags) {
    const auto real = boundEntry(&RealCalls::recv);
    if (__builtin_expect(real == nullptr, 0)) return recvUnbound(fd, buffer, count, flags);
    if (__builtin_expect(measured(fd), 0)) return recvMeasured(fd, buffer, count, flags);
    return real(fd, buffer, count, flags);
}

inline ssize_t shimRecvChk(int fd, void* buffer, std::size_t count, std::size_t bufferSize, int flags) {
    const auto real = boundEntry(&RealCalls::recvChk);
    if (__builtin_expect(real == nullptr, 0)) return recvChkUnbound(fd, buffer, count, bufferSize, flags);
    if (__builtin_expect(measured(fd), 0)) return recvChkMeasured(fd, buffer, count, bufferSize, flags);
    return real(fd, buffer, count, bufferSize, flags);
}

inline ssize_t shimRecvfrom(int fd, void* buffer, std::size_t count, int flags, struct sockaddr* from,
                            socklen_t* length) {
    const auto real = boundEntry(&RealCalls::recvfrom);
    if (__builtin_expect(real == nullptr, 0)) return recvfromUnbound(fd, buffer, count, flags, from, length);
    if (__builtin_expect(measured(fd), 0)) return recvfromMeasured(fd, buffer, count, flags, from, length);
    return real(fd, buffer, count, flags, from, length);
}

inline ssize_t shimRecvmsg(int fd, struct msghdr* message, int flags) {
    const auto real = boundEntry(&RealCalls::recvmsg);
    if (__builtin_expect(real == nullptr, 0)) return recvmsgUnbound(fd, message, flags);
    if (__builtin_expect(measured(fd), 0)) return recvmsgMeasured(fd, message, flags);
    return real(fd, message, flags);
}

inline ssize_t shimReadv(int fd, const struct iovec* vector, int count) {
    const auto real = boundEntry(&RealCalls::readv);
    if (__builtin_expect(real == nullptr, 0)) return readvUnbound(fd, vector, count);
    if (__builtin_expect(measured(fd), 0)) return readvMeasured(fd, vector, count);
    return real(fd, vector, count);
}

inline ssize_t shimWrite(int fd, const void* buffer, std::size_t count) {
    const auto real = boundEntry(&RealCalls::write);
    if (__builtin_expect(real == nullptr, 0)) return writeUnbound(fd, buffer, count);
    if (__builtin_expect(measured(fd), 0)) return writeMeasured(fd, buffer, count);
    return real(fd, buffer, count);
}

inline ssize_t shimSend(int fd, const void* buffer, std::size_t count, int flags) {
    const auto real = boundEntry(&RealCalls::send);
    if (__builtin_expect(real == nullptr, 0)) return sendUnbound(fd, buffer, count, flags);
    if (__builtin_expect(measured(fd), 0)) return sendMeasured(fd, buffer, count, flags);
    return real(fd, buffer, count, flags);
}

inline ssize_t shimSendto(int fd, const void* buffer, std::size_t count, int flags, const struct sockaddr* to,
                          socklen_t length) {
    const auto real = boundEntry(&RealCalls::sendto);
    if (__builtin_expect(real == nullptr, 0)) return sendtoUnbound(fd, buffer, count, flags, to, length);
    if (__builtin_expect(measured(fd), 0)) return sendtoMeasured(fd, buffer, count, flags, to, length);
    return real(fd, buffer, count, flags, to, length);
}

inline ssize_t shimSendmsg(int fd, const struct msghdr* message, int flags) {
    const auto real = boundEntry(&RealCalls::sendmsg);
    if (__builtin_expect(real == nullptr, 0)) return sendmsgUnbound(fd, message, flags);
    if (__builtin_expect(measured(fd), 0)) return sendmsgMeasured(fd, message, flags);
    return real(fd, message, flags);
}

inline ssize_t shimWritev(int fd, const struct iovec* vector, int count) {
    const auto real = boundEntry(&RealCalls::writev);
    if (__builtin_expect(real == nullptr, 0)) return writevUnbound(fd, vector, count);
    if (__builtin_expect(measured(fd), 0)) return writevMeasured(fd, vector, count);
    return real(fd, vector, count);
}

}  // namespace qvshim
