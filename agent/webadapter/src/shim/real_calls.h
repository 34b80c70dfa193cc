// The system library's own definitions of the calls the socket shim
// interposes. The shim's wrappers, its own I/O and anything else that must not
// re-enter the shim call through this table. Every entry is looked up once per
// process image, by the first caller of realCalls() or libcRealCalls() in any
// thread, with the dynamic linker's next-definition lookup; a name that cannot
// be found leaves its entry null, which the caller tests before calling.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

struct RealCalls {
    int (*listen)(int fd, int backlog);
    int (*accept)(int fd, struct sockaddr* address, socklen_t* addressLength);
    int (*accept4)(int fd, struct sockaddr* address, socklen_t* addressLength, int flags);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, std::size_t count);
    ssize_t (*recv)(int fd, void* buffer, std::size_t count, int flags);
    ssize_t (*readv)(int fd, const struct iovec* vector, int count);
    ssize_t (*write)(int fd, const void* buffer, std::size_t count);
    ssize_t (*send)(int fd, const void* buffer, std::size_t count, int flags);
    ssize_t (*writev)(int fd, const struct iovec* vector, int count);
    ssize_t (*recvfrom)(int fd, void* buffer, std::size_t count, int flags, struct sockaddr* from, socklen_t* fromLength);
    ssize_t (*recvmsg)(int fd, struct msghdr* message, int flags);
    ssize_t (*sendto)(int fd, const void* buffer, std::size_t count, int flags, const struct sockaddr* to,
                      socklen_t toLength);
    ssize_t (*sendmsg)(int fd, const struct msghdr* message, int flags);
    ssize_t (*sendfile)(int outFd, int inFd, off_t* offset, std::size_t count);
#ifdef __linux__
    ssize_t (*sendfile64)(int outFd, int inFd, off64_t* offset, std::size_t count);
#endif
    // The checking forms that programs built with _FORTIFY_SOURCE call in
    // place of read and recv.
    ssize_t (*readChk)(int fd, void* buffer, std::size_t count, std::size_t bufferSize);
    ssize_t (*recvChk)(int fd, void* buffer, std::size_t count, std::size_t bufferSize, int flags);
};

namespace realcalls_detail {
extern RealCalls currentCalls;
extern int bound;
RealCalls& bindFirst();
}  // namespace realcalls_detail

// The table callers go through, bound on first use. Tests may replace
// entries, and put them back from libcRealCalls(). Once bound, a call costs
// one load and a test: it sits on every interposed call.
inline RealCalls& realCalls() {
    if (__builtin_expect(__atomic_load_n(&realcalls_detail::bound, __ATOMIC_ACQUIRE), 1))
        return realcalls_detail::currentCalls;
    return realcalls_detail::bindFirst();
}

// An entry of the table callers use as it stands, without binding first:
// null before the table is bound, and for a call that was not found. The
// interposed calls test it on their way to libc and bind through
// realCalls() only when it is null.
template <typename Function>
inline Function* boundEntry(Function* RealCalls::*entry) {
    return __atomic_load_n(&(realcalls_detail::currentCalls.*entry), __ATOMIC_ACQUIRE);
}

// The definitions as the lookup found them; never changed after binding.
const RealCalls& libcRealCalls();

// Fills a table by asking lookup for each name ("read", "accept4", ...);
// entries whose lookup gives null stay null. The binding uses it with the
// next-definition lookup; tests give it a lookup of their own.
void fillRealCalls(RealCalls* table, void* (*lookup)(const char* name));
