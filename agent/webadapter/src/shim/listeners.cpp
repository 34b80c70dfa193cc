#include "listeners.h"

#include "adapter_log.h"
#include "discovery.h"
#include "engine.h"
#include "server_info.h"
#include "shim_state.h"
#include "start.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvshim {

namespace {

// Listener tables are outside input too: their counts are kept within them.
inline int entries(int count) { return count < 0 ? 0 : (count > MAX_ENDPOINTS ? MAX_ENDPOINTS : count); }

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

void removeListener(int* table, int* count, int fd) {
    if (*count < 0 || *count > MAX_LISTENERS) *count = 0;
    for (int i = 0; i < *count; ++i) {
        if (table[i] != fd) continue;
        table[i] = table[--*count];
        return;
    }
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

bool isListening(int fd) {
    int accepting = 0;
    socklen_t length = sizeof accepting;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting;
}

// Every descriptor of the process that is a listening socket: those listed
// in /proc/self/fd where there is one, else those below the soft limit on
// open files (at most 4096 looked at).
template <typename Each>
void eachListeningSocket(Each each) {
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        int found[256];
        int count = 0;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const int fd = std::atoi(e->d_name);
            if (fd != own && count < 256 && isListening(fd)) found[count++] = fd;
        }
        closedir(d);
        for (int i = 0; i < count; ++i) each(found[i]);
        return;
    }
    struct rlimit limit;
    const int bound = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096 ? static_cast<int>(limit.rlim_cur) : 4096;
    for (int fd = 0; fd < bound; ++fd)
        if (isListening(fd)) each(fd);
}

}  // namespace

int checkForSslPort(uint32_t address, int port) {
    const uint32_t any = ANY_ADDRESS;
    for (int i = 0; i < entries(sslNumHttpPort); ++i) {
        const int p = sslHttpPort[i];
        const uint32_t a = sslIpAddress[i];
        if ((port == p && (address == a || address == 0 || a == any)) || (p == ANY_PORT && (address == a || a == any)))
            return 1;
    }
    return 0;
}

int checkForHttpPort(uint32_t address, int port) {
    for (int i = 0; i < entries(numHttpPort); ++i)
        if (port == httpPort[i] && (address == ipAddress[i] || ipAddress[i] == ANY_ADDRESS || address == 0)) return 1;
    return 0;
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
        // These servers may listen in a process that leaves once it has
        // detached: the master is learnt from the first process that accepts.
        if (webServerType == WS_PREFORK || webServerType == WS_THREADED_APACHE) shim.parentPid = -1;
    }
    if (Connection* c = makeConnection(fd); c && c->kind == 0) setKind(fd, *c, SOCK_LISTENING);
    qv::printErrorMsgf("WebAdapter enabled for %d %d\n", static_cast<int>(address), port);
}

int listenerKind(int listener) {
    if (inTable(shim.sslHttpListenSocket, shim.numSSLHttpListenSocket, listener)) return SOCK_SSL;
    if (inTable(shim.httpListenSocket, shim.numHttpListenSocket, listener)) return SOCK_HTTP;
    return SOCK_UNMONITORED;
}

int learnListener(int listener, int connection) {
    uint32_t address;
    int port;
    if (!localAddress(connection, &address, &port)) return SOCK_UNMONITORED;
    return matchListener(listener, address, port);
}

void forgetListener(int fd) {
    pthread_mutex_lock(&mt4);
    if (Connection* c = connectionOf(fd); c && c->kind == SOCK_LISTENING) setKind(fd, *c, 0);
    removeListener(shim.httpListenSocket, &shim.numHttpListenSocket, fd);
    removeListener(shim.sslHttpListenSocket, &shim.numSSLHttpListenSocket, fd);
    pthread_mutex_unlock(&mt4);
}

void startOnInheritedListener(int listener) {
    if (!isListening(listener)) return;
    scanInheritedListeners();
}

void scanInheritedListeners() {
    if (shim.inheritedScanRan || shim.shimStarted || !shim.firstListenCall) return;
    OwnIo own;
    pthread_mutex_lock(&mt4);
    if (!shim.inheritedScanRan && !shim.shimStarted) {
        shim.inheritedScanRan = 1;
        // Only a server given its configuration is looked at: the
        // environment names its kind or its root.
        if (std::getenv("WEB_SERVER") || std::getenv("WEB_SERVER_ROOT"))
            eachListeningSocket([](int fd) { listened(fd); });
    }
    pthread_mutex_unlock(&mt4);
}

void rereadIplanetConfiguration() {
    qv::selectFrontEnd(qv::shimFrontEnd);
    shim.numHttpListenSocket = shim.numSSLHttpListenSocket = 0;
    getWebServerInfo(0);
}

}  // namespace qvshim
