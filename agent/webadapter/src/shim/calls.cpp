/*
 * Wraps the libc socket calls of a host server so that its connections can be counted without
 * changing what the server gets back. Listen and accept register descriptors under mt4, and
 * accepted() decides whether a new one gets a Connection. Later calls on such a descriptor arrive
 * at the Measured functions, which make the real call and give its result to the counting
 * functions. The Unbound functions handle calls made before the table of real calls is filled,
 * then go back through the inline entry points. Close is the exception in order: its accounting
 * comes before the real call.
 */
#include "calls.h"

#include "adapter_log.h"
#include "discovery.h"
#include "engine.h"
#include "real_calls.h"
#include "shim_state.h"
#include "listeners.h"
#include "start.h"
#include "stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvshim {

namespace {

// A real call that could not be found: its message, and -1 as libc would
// give for a call it lacks.
int missing(const char* message) {
    if (message) {
        OwnIo own;
        qv::printErrorMsg(message);
    }
    // Set last, because printing the message could itself overwrite errno.
    errno = ENOSYS;
    return -1;
}

// The pthread calls return their error instead of setting errno, so the return value is tested.
// The message names the place that failed, and the caller continues either way.
void lockAt(pthread_mutex_t* m, const char* message) {
    if (pthread_mutex_lock(m) != 0) qv::printErrorMsg(message);
}

void unlockAt(pthread_mutex_t* m, const char* message) {
    if (pthread_mutex_unlock(m) != 0) qv::printErrorMsg(message);
}

// The bookkeeping of an accept that gave descriptor fd (> 0) on listener.
void accepted(int listener, int fd) {
    const int kind = webServerType;
    // A server that never listened in this image (its listening sockets
    // inherited, or handed to it) starts on the first accept of one.
    if (!shim.shimStarted && shim.firstListenCall && !shim.inheritedScanRan) startOnInheritedListener(listener);
    // Other servers leave here when the shim is off. An iPlanet 6 process whose worker has not
    // started goes on even then, and the flag is tested again after its shared memory is set up.
    if (kind != WS_IPLANET6) {
        if (!ormelanShimEnabled) return;
    } else if (!ormelanShimEnabled && shim.iplanetWorkerStarted) {
        return;
    }

    // mt4 is the outer lock and mt the inner one. Keep that order, and release both on every
    // return below.
    lockAt(&mt4, "Cannot lock mutex at accept ...1 ");
    bool holdsMt = false;
    // Taken once, since the steps below depend on one answer throughout. A child forked after
    // currentPid was recorded still holds its parent's number, so its first accept gives true.
    const bool firstInProcess = shim.currentPid != thisProcess();
    if (kind == WS_IPLANET6 && firstInProcess) {
        lockAt(&mt, "cannot lock mutex ..2");
        holdsMt = true;
        rereadIplanetConfiguration();
    }

    int type = listenerKind(listener);
    // An iPlanet 6 worker never listened: it learns its listening sockets
    // from the connections they give.
    if (kind == WS_IPLANET6 && type == SOCK_UNMONITORED) {
        // On the first accept of the process mt is already held from above; locking it again could
        // block this thread on itself.
        if (!holdsMt) lockAt(&mt, "cannot lock mutex ..2");
        type = learnListener(listener, fd);
        if (!holdsMt) unlockAt(&mt, "Cannot unlock mutex ..1");
    }
    if (kind == WS_IPLANET6 && firstInProcess && type != SOCK_UNMONITORED) {
        // Runs only once the listener is known to be monitored, and only in a process other than
        // the recorded parent.
        if (shim.parentPid != getpid()) initIplanetSharedMemInfo(getpid());
        if (!ormelanShimEnabled) {
            // mt is certainly held here: the enclosing condition includes the one that took it.
            unlockAt(&mt, "Cannot unlock ..1");
            unlockAt(&mt4, "Cannot unlock mutex ..3");
            return;
        }
    }

    // Descriptor numbers are reused, so the slot's old type and write mark are cleared first. The
    // new type is stored only after countAccept, and numbers at or beyond bridgeTableSize have no
    // slot.
    if (fd < shim.bridgeTableSize && ormelanShimEnabled) {
        typeOfSocket[fd] = SOCK_UNMONITORED;
        seenWriteOnce[fd] = 0;
    }
    Connection* c = type != SOCK_UNMONITORED && ormelanShimEnabled ? makeConnection(fd) : nullptr;
    if (c && (c->kind == SOCK_HTTP || c->kind == SOCK_SSL)) {
        // The number's earlier connection was closed in a way the shim does
        // not see (dup2 over it, close_range): it ends now.
        countClose(fd, *c);
    }
    if (holdsMt) unlockAt(&mt, "Cannot unlock ..1");
    // With an unmonitored listener, a disabled shim or no Connection to be had, nothing is counted
    // and this accept does not start the process's own work.
    if (!c) {
        unlockAt(&mt4, "Cannot unlock mutex ..3");
        return;
    }
    // Must precede countAccept, so that the process is started before its first connection is
    // counted.
    if (firstInProcess) startThisProcess();
    countAccept(fd, *c, type);
    if (fd < shim.bridgeTableSize) typeOfSocket[fd] = type;
    unlockAt(&mt4, "Cannot unlock mutex ..3");
}

// A failed accept (-1) and descriptor 0 pass straight through. Otherwise errno is put back, as the
// bookkeeping makes calls that may change it.
inline int afterAccept(int listener, int fd) {
    if (fd > 0) {
        const int saved = errno;
        OwnIo own;
        accepted(listener, fd);
        errno = saved;
    }
    return fd;
}

}  // namespace

void shimExit(int status, const char* name) {
    // Has to run here, since _exit and _Exit run no atexit handlers or static destructors.
    beforeImmediateExit();
    using Exit = void (*)(int);
    // RTLD_NEXT looks past this library, so the lookup finds libc's function and not the
    // interposed one.
    const auto real = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, name));
    if (real) real(status);
    // Reached only if the lookup gave nothing. exit_group ends all threads of the process, which
    // keeps the noreturn promise.
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

int shimListen(int fd, int backlog) {
    RealCalls& real = realCalls();
    if (!real.listen) return missing("LISTEN  system call  FAILED ... oops !!");
    const int result = real.listen(fd, backlog);
    const int saved = errno;
    {
        OwnIo own;
        if (result < 0) {
            qv::printErrorMsg("LISTEN FAILED");
        } else {
            // The same lock accepted() holds, so a listener is not being registered while an
            // accept is looking one up.
            pthread_mutex_lock(&mt4);
            listened(fd);
            pthread_mutex_unlock(&mt4);
        }
    }
    errno = saved;
    return result;
}

int shimAccept(int fd, struct sockaddr* address, socklen_t* addressLength) {
    RealCalls& real = realCalls();
    if (!real.accept) return missing("ACCEPT system call  FAILED ... oops !!");
    // The real accept is an argument and so finishes first: a thread blocked waiting for a
    // connection does not hold mt4.
    return afterAccept(fd, real.accept(fd, address, addressLength));
}

int shimAccept4(int fd, struct sockaddr* address, socklen_t* addressLength, int flags) {
    RealCalls& real = realCalls();
    if (!real.accept4) return missing("ACCEPT system call  FAILED ... oops !!");
    return afterAccept(fd, real.accept4(fd, address, addressLength, flags));
}

// Also serves descriptors that are not measured while close is still unbound. An HTTP or SSL
// connection is counted as ended, a listening socket is forgotten, and anything else is just
// closed. The shim's own closes skip all of this.
int closeMeasured(int fd) {
    RealCalls& real = realCalls();
    // The bookkeeping first: once closed, the number may be another's.
    if (!ownIo) {
        if (Connection* c = connectionOf(fd); c && (c->kind == SOCK_HTTP || c->kind == SOCK_SSL))
            countClose(fd, *c);
        else if (c && c->kind == SOCK_LISTENING)
            forgetListener(fd);
    }
    if (!real.close) return missing(nullptr);
    return real.close(fd);
}

ssize_t shimSendfile(int outFd, int inFd, off_t* offset, std::size_t count) {
    RealCalls& real = realCalls();
    if (!real.sendfile) return missing(nullptr);
    const ssize_t n = real.sendfile(outFd, inFd, offset, count);
    // The kernel moves the bytes without a user buffer, so only the number sent can be counted,
    // not the content. Only outFd matters; reading from inFd is not counted.
    return measured(outFd) ? countedUnseenWrite(outFd, n) : n;
}

ssize_t shimSendfile64(int outFd, int inFd, off64_t* offset, std::size_t count) {
    RealCalls& real = realCalls();
    if (!real.sendfile64) return missing(nullptr);
    const ssize_t n = real.sendfile64(outFd, inFd, offset, count);
    return measured(outFd) ? countedUnseenWrite(outFd, n) : n;
}

// ---- reads and writes on a measured descriptor ------------------------------

namespace {
// Neither tests nor fills the table. The Measured functions may use it because their inline
// callers have already found the entry non-null.
inline RealCalls& bound() { return realcalls_detail::currentCalls; }
}  // namespace

ssize_t readMeasured(int fd, void* buffer, std::size_t count) {
    // The real read is evaluated first, so the buffer is already filled when countedRead gets it.
    return countedRead(fd, buffer, bound().read(fd, buffer, count));
}

ssize_t readChkMeasured(int fd, void* buffer, std::size_t count, std::size_t bufferSize) {
    return countedRead(fd, buffer, bound().readChk(fd, buffer, count, bufferSize));
}

ssize_t recvMeasured(int fd, void* buffer, std::size_t count, int flags) {
    const ssize_t n = bound().recv(fd, buffer, count, flags);
    // Peeked bytes come again with the next read: only that one counts.
    return (flags & MSG_PEEK) ? n : countedRead(fd, buffer, n);
}

ssize_t recvfromMeasured(int fd, void* buffer, std::size_t count, int flags, struct sockaddr* from, socklen_t* length) {
    const ssize_t n = bound().recvfrom(fd, buffer, count, flags, from, length);
    // Peeking 100 bytes and then reading them hands 100 to the accounting, not 200.
    return (flags & MSG_PEEK) ? n : countedRead(fd, buffer, n);
}

ssize_t readvMeasured(int fd, const struct iovec* vector, int count) {
    return countedReadv(fd, vector, count, bound().readv(fd, vector, count));
}

ssize_t writeMeasured(int fd, const void* buffer, std::size_t count) {
    // The accounting gets the real result and not count: if 400 of 1000 bytes are accepted, it is
    // given 400.
    return countedWrite(fd, buffer, bound().write(fd, buffer, count));
}

ssize_t sendMeasured(int fd, const void* buffer, std::size_t count, int flags) {
    return countedWrite(fd, buffer, bound().send(fd, buffer, count, flags));
}

ssize_t sendtoMeasured(int fd, const void* buffer, std::size_t count, int flags, const struct sockaddr* to,
                       socklen_t length) {
    return countedWrite(fd, buffer, bound().sendto(fd, buffer, count, flags, to, length));
}

ssize_t sendmsgMeasured(int fd, const struct msghdr* message, int flags) {
    const ssize_t n = bound().sendmsg(fd, message, flags);
    // A null message still goes to the real call, whose result is returned; only the accounting
    // needs the vector.
    return message ? countedWritev(fd, message->msg_iov, static_cast<int>(message->msg_iovlen), n) : n;
}

ssize_t writevMeasured(int fd, const struct iovec* vector, int count) {
    return countedWritev(fd, vector, count, bound().writev(fd, vector, count));
}

// ---- reads and writes, out of line ----------------------------------------

ssize_t readUnbound(int fd, void* buffer, std::size_t count) {
    // realCalls() fills the table, so shimRead then finds its entry and does not come back here.
    // The other Unbound functions work the same way.
    if (!realCalls().read) return missing("READ  system call  FAILED ... oops !!");
    return shimRead(fd, buffer, count);
}

ssize_t readChkUnbound(int fd, void* buffer, std::size_t count, std::size_t bufferSize) {
    if (!realCalls().readChk) return missing(nullptr);
    return shimReadChk(fd, buffer, count, bufferSize);
}

ssize_t recvUnbound(int fd, void* buffer, std::size_t count, int flags) {
    if (!realCalls().recv) return missing(nullptr);
    return shimRecv(fd, buffer, count, flags);
}

ssize_t recvChkMeasured(int fd, void* buffer, std::size_t count, std::size_t bufferSize, int flags) {
    const ssize_t n = realcalls_detail::currentCalls.recvChk(fd, buffer, count, bufferSize, flags);
    if (flags & MSG_PEEK) return n;
    return countedRead(fd, buffer, n);
}

ssize_t recvChkUnbound(int fd, void* buffer, std::size_t count, std::size_t bufferSize, int flags) {
    if (!realCalls().recvChk) return missing(nullptr);
    return shimRecvChk(fd, buffer, count, bufferSize, flags);
}

ssize_t recvfromUnbound(int fd, void* buffer, std::size_t count, int flags, struct sockaddr* from, socklen_t* length) {
    if (!realCalls().recvfrom) return missing(nullptr);
    return shimRecvfrom(fd, buffer, count, flags, from, length);
}

ssize_t recvmsgMeasured(int fd, struct msghdr* message, int flags) {
    const ssize_t n = realcalls_detail::currentCalls.recvmsg(fd, message, flags);
    // Returning on 0 or -1 also keeps message from being dereferenced after a call that failed
    // because of it.
    if ((flags & MSG_PEEK) || n <= 0) return n;
    return countedReadv(fd, message->msg_iov, static_cast<int>(message->msg_iovlen), n);
}

ssize_t recvmsgUnbound(int fd, struct msghdr* message, int flags) {
    if (!realCalls().recvmsg) return missing(nullptr);
    return shimRecvmsg(fd, message, flags);
}

ssize_t readvUnbound(int fd, const struct iovec* vector, int count) {
    if (!realCalls().readv) return missing("READV  system call  FAILED ... oops !!");
    return shimReadv(fd, vector, count);
}

ssize_t writeUnbound(int fd, const void* buffer, std::size_t count) {
    if (!realCalls().write) return missing("WRITE  system call  FAILED ... oops !!");
    return shimWrite(fd, buffer, count);
}

ssize_t sendUnbound(int fd, const void* buffer, std::size_t count, int flags) {
    if (!realCalls().send) return missing("SEND  system call  FAILED ... oops !!");
    return shimSend(fd, buffer, count, flags);
}

ssize_t sendtoUnbound(int fd, const void* buffer, std::size_t count, int flags, const struct sockaddr* to,
                      socklen_t length) {
    if (!realCalls().sendto) return missing(nullptr);
    return shimSendto(fd, buffer, count, flags, to, length);
}

ssize_t sendmsgUnbound(int fd, const struct msghdr* message, int flags) {
    if (!realCalls().sendmsg) return missing(nullptr);
    return shimSendmsg(fd, message, flags);
}

ssize_t writevUnbound(int fd, const struct iovec* vector, int count) {
    if (!realCalls().writev) return missing("WRITEV  system call  FAILED ... oops !!");
    return shimWritev(fd, vector, count);
}

// The server type is ignored. A listening socket has a Connection too, but gives -1 like an
// unknown descriptor.
int shimGetIndex(int, int fd) {
    if (!ormelanShimEnabled) return -1;
    const Connection* c = connectionOf(fd);
    return c && (c->kind == SOCK_HTTP || c->kind == SOCK_SSL) ? fd : -1;
}

}  // namespace qvshim
