#include "calls.h"

#include "adapter_log.h"
#include "discovery.h"
#include "engine.h"
#include "real_calls.h"
#include "shim_state.h"
#include "slot.h"
#include "start.h"
#include "stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/sendfile.h>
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
    errno = ENOSYS;
    return -1;
}

// The part of a readv's first buffer that the call filled, or none.
inline std::size_t firstFilled(const struct iovec* vector, int count, ssize_t n) {
    if (count < 1 || !vector || n <= 0) return 0;
    return vector[0].iov_len < static_cast<std::size_t>(n) ? vector[0].iov_len : static_cast<std::size_t>(n);
}

// The local address of a socket as the listener tables hold it: an IPv4
// address in network order (0 for all addresses) and a port. An IPv6
// socket bound to all addresses is the IPv4 "all addresses" too, a mapped
// IPv4 address that address; any other IPv6 address matches only entries
// for any address.
bool localAddress(int fd, uint32_t* address, int* port) {
    sockaddr_storage local;
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    if (local.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
        *address = in->sin_addr.s_addr;
        *port = ntohs(in->sin_port);
        return true;
    }
    if (local.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
        *port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr))
            *address = 0;
        else if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            std::memcpy(address, in6->sin6_addr.s6_addr + 12, 4);
        else
            *address = ANY_ADDRESS;
        return true;
    }
    return false;
}

bool inTable(const int* table, int count, int fd) {
    for (int i = 0; i < count; ++i)
        if (table[i] == fd) return true;
    return false;
}

// Adds a listening socket to its table once (a server may listen twice on
// one socket); beyond the table's room it stays unmonitored.
void addListener(int* table, int* count, int fd) {
    if (*count < 0 || *count > MAX_LISTENERS) *count = 0;
    if (inTable(table, *count, fd)) return;
    if (*count == MAX_LISTENERS) {
        qv::printErrorMsgf("listening socket %d beyond the %d of its kind: not monitored", fd, MAX_LISTENERS);
        return;
    }
    table[(*count)++] = fd;
}

// Which listener kind a socket address belongs to, recording the listening
// descriptor in its table; SOCK_UNMONITORED for neither.
int matchListener(int listener, uint32_t address, int port) {
    if (checkForSslPort(address, port)) {
        addListener(shim.sslHttpListenSocket, &shim.numSSLHttpListenSocket, listener);
        return SOCK_SSL;
    }
    if (checkForHttpPort(address, port)) {
        addListener(shim.httpListenSocket, &shim.numHttpListenSocket, listener);
        return SOCK_HTTP;
    }
    return SOCK_UNMONITORED;
}

void listened(int fd) {
    uint32_t address;
    int port;
    if (!localAddress(fd, &address, &port)) return;
    if (shim.firstListenCall) {
        shim.firstListenCall = 0;
        qv::selectFrontEnd(qv::shimFrontEnd);
        shim.numHttpListenSocket = shim.numSSLHttpListenSocket = 0;
        getWebServerInfo(0);
        ormelanShimEnabled = 0;
    }
    if (matchListener(fd, address, port) == SOCK_UNMONITORED) return;
    if (!shim.shimStarted) {
        shim.parentPid = shim.listenPid = getpid();
        shim.currentPid = -1;
        registerCleanup();
        initializeOrmelanShim();
        shim.shimStarted = 1;
        // The master is learnt from the pid file: these servers listen in a
        // process that may leave once it has detached.
        if (webServerType == WS_PREFORK || webServerType == WS_THREADED_APACHE) shim.parentPid = -1;
    }
    qv::printErrorMsgf("WebAdapter enabled for %d %d\n", static_cast<int>(address), port);
}

void lockAt(pthread_mutex_t* m, const char* message) {
    if (pthread_mutex_lock(m) != 0) qv::printErrorMsg(message);
}

void unlockAt(pthread_mutex_t* m, const char* message) {
    if (pthread_mutex_unlock(m) != 0) qv::printErrorMsg(message);
}

// The first monitored accept of this process image: who it is, where it
// publishes, and its monitor thread. The caller holds mt4 (and mt for
// WS_IPLANET6).
void firstMonitoredAccept(int kind, bool holdsMt) {
    const bool takesMt = !holdsMt && (kind == WS_NETSCAPE || kind == WS_THREADED_APACHE);
    if (takesMt) lockAt(&mt, "cannot lock mutex ..2");
    if (shim.firstAcceptCall) {
        shim.firstAcceptCall = 0;
        shim.currentPid = getpid();
        const int structures = qv::storeStructureCount();
        const bool singleProcess = kind == WS_NETSCAPE && shim.parentPid == shim.currentPid;
        qv::setPublicationBucket(singleProcess || structures < 1 ? 0 : static_cast<int>(shim.currentPid % structures));
        if (kind != WS_PREFORK) startMonitor();
        if (kind == WS_IPLANET6) registerCleanup();
    }
    if (takesMt) unlockAt(&mt, "Cannot unlock mutex ..1");
}

// The bookkeeping of an accept that gave descriptor fd (> 0) on listener.
void accepted(int listener, int fd) {
    const int kind = webServerType;
    if (kind != WS_IPLANET6) {
        if (!ormelanShimEnabled) return;
    } else if (!ormelanShimEnabled && !shim.firstAcceptCall) {
        return;
    }

    lockAt(&mt4, "Cannot lock mutex at accept ...1 ");
    // Under mt4: threads of one process may accept at once.
    if (kind == WS_PREFORK || kind == WS_THREADED_APACHE) learnMasterPid();
    bool holdsMt = false;
    if (kind == WS_IPLANET6 && shim.firstAcceptCall) {
        lockAt(&mt, "cannot lock mutex ..2");
        holdsMt = true;
        qv::selectFrontEnd(qv::shimFrontEnd);
        shim.numHttpListenSocket = shim.numSSLHttpListenSocket = 0;
        getWebServerInfo(0);
    }

    int type = SOCK_UNMONITORED;
    if (inTable(shim.sslHttpListenSocket, shim.numSSLHttpListenSocket, listener))
        type = SOCK_SSL;
    else if (inTable(shim.httpListenSocket, shim.numHttpListenSocket, listener))
        type = SOCK_HTTP;

    // An iPlanet 6 worker never listened: it learns its listening sockets
    // from the connections they give.
    if (kind == WS_IPLANET6 && type == SOCK_UNMONITORED) {
        uint32_t address;
        int port;
        if (localAddress(fd, &address, &port)) {
            if (!holdsMt) lockAt(&mt, "cannot lock mutex ..2");
            type = matchListener(listener, address, port);
            if (!holdsMt) unlockAt(&mt, "Cannot unlock mutex ..1");
        }
    }
    if (kind == WS_IPLANET6 && shim.firstAcceptCall && type != SOCK_UNMONITORED) {
        if (shim.parentPid != getpid()) initIplanetSharedMemInfo(getpid());
        if (!ormelanShimEnabled) {
            unlockAt(&mt, "Cannot unlock ..1");
            unlockAt(&mt4, "Cannot unlock mutex ..3");
            return;
        }
    }

    const bool inTables = fd < shim.maxSockets;
    if (ormelanShimEnabled && inTables) {
        typeOfSocket[fd] = SOCK_UNMONITORED;
        shim.connections[fd].kind = 0;
    }
    if (type == SOCK_UNMONITORED || !inTables || !ormelanShimEnabled) {
        if (holdsMt) unlockAt(&mt, "Cannot unlock ..1");
        unlockAt(&mt4, "Cannot unlock mutex ..3");
        return;
    }

    if (shim.firstAcceptCall) firstMonitoredAccept(kind, holdsMt);
    if (holdsMt) unlockAt(&mt, "Cannot unlock ..1");

    typeOfSocket[fd] = type;
    Connection& c = shim.connections[fd];
    c.phase = PHASE_NONE;
    c.newForSite = 1;
    // A connection that closes before writing anything is aborted, even on a
    // descriptor number whose previous connection wrote.
    seenWriteOnce[fd] = 0;
    if (!c.slot && c.slotNumber == NO_SLOT_FOR_CONNECTION) c.slotNumber = -1;
    if (Slot* slot = connectionSlot(fd)) countAccept(*slot);
    // Measured from here on.
    c.kind = static_cast<uint8_t>(type);
    unlockAt(&mt4, "Cannot unlock mutex ..3");
}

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
    return afterAccept(fd, real.accept(fd, address, addressLength));
}

int shimAccept4(int fd, struct sockaddr* address, socklen_t* addressLength, int flags) {
    RealCalls& real = realCalls();
    if (!real.accept4) return missing("ACCEPT system call  FAILED ... oops !!");
    return afterAccept(fd, real.accept4(fd, address, addressLength, flags));
}

int closeMeasured(int fd) {
    RealCalls& real = realCalls();
    // The bookkeeping first: once closed, the number may be another's.
    if (measured(fd) && ormelanShimEnabled && !ownIo) {
        const int saved = errno;
        Connection& c = shim.connections[fd];
        c.kind = 0;
        c.newForSite = 0;
        if (shim.prefork) {
            if (Slot* slot = slotAt(0)) countClose(fd, *slot);
        } else if (c.slot) {
            countClose(fd, *c.slot);
            releaseIndex(fd);
        }
        errno = saved;
    }
    if (!real.close) return missing(nullptr);
    return real.close(fd);
}

ssize_t shimSendfile(int outFd, int inFd, off_t* offset, std::size_t count) {
    RealCalls& real = realCalls();
    if (!real.sendfile) return missing(nullptr);
    const ssize_t n = real.sendfile(outFd, inFd, offset, count);
    if (measured(outFd)) countedWrite(outFd, nullptr, 0, n);
    return n;
}

ssize_t shimSendfile64(int outFd, int inFd, off64_t* offset, std::size_t count) {
    RealCalls& real = realCalls();
    if (!real.sendfile64) return missing(nullptr);
    const ssize_t n = real.sendfile64(outFd, inFd, offset, count);
    if (measured(outFd)) countedWrite(outFd, nullptr, 0, n);
    return n;
}

// ---- reads and writes, out of line ----------------------------------------

ssize_t readUnbound(int fd, void* buffer, std::size_t count) {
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

ssize_t readvMeasured(int fd, const struct iovec* vector, int count) {
    const ssize_t n = realcalls_detail::currentCalls.readv(fd, vector, count);
    const std::size_t first = firstFilled(vector, count, n);
    return countedRead(fd, first ? vector[0].iov_base : nullptr, first, n);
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

ssize_t writevMeasured(int fd, const struct iovec* vector, int count) {
    const ssize_t n = realcalls_detail::currentCalls.writev(fd, vector, count);
    const bool first = count >= 1 && vector && vector[0].iov_len > 0;
    return countedWrite(fd, first ? vector[0].iov_base : nullptr, first ? vector[0].iov_len : 0, n);
}

ssize_t writevUnbound(int fd, const struct iovec* vector, int count) {
    if (!realCalls().writev) return missing("WRITEV  system call  FAILED ... oops !!");
    return shimWritev(fd, vector, count);
}

int shimGetIndex(int serverType, int fd) {
    const int saved = errno;
    const int slot = getIndex(serverType, fd);
    errno = saved;
    return slot;
}

}  // namespace qvshim
