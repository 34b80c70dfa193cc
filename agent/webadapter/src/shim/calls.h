// The logic of each interposed call: the real call first, with the caller's
// arguments unchanged, then the shim's bookkeeping, and the real call's
// result (and errno) returned as they were. Descriptors the shim does not
// monitor cost one bounds check and one table read after the real call.
// The exported symbols (exports.cpp) are one line each over these.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace qvshim {

int shimListen(int fd, int backlog);
int shimAccept(int fd, struct sockaddr* address, socklen_t* addressLength);
int shimAccept4(int fd, struct sockaddr* address, socklen_t* addressLength, int flags);
int shimClose(int fd);
ssize_t shimRead(int fd, void* buffer, std::size_t count);
ssize_t shimReadChk(int fd, void* buffer, std::size_t count, std::size_t bufferSize);
ssize_t shimRecv(int fd, void* buffer, std::size_t count, int flags);
ssize_t shimRecvChk(int fd, void* buffer, std::size_t count, std::size_t bufferSize, int flags);
ssize_t shimReadv(int fd, const struct iovec* vector, int count);
ssize_t shimWrite(int fd, const void* buffer, std::size_t count);
ssize_t shimSend(int fd, const void* buffer, std::size_t count, int flags);
ssize_t shimWritev(int fd, const struct iovec* vector, int count);
ssize_t shimSendfile(int outFd, int inFd, off_t* offset, std::size_t count);
ssize_t shimSendfile64(int outFd, int inFd, off64_t* offset, std::size_t count);

// The SSL bridges' slot lookup (exported as GETINDEX).
int shimGetIndex(int serverType, int fd);

}  // namespace qvshim
