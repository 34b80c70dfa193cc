// The socket shim's process state: the listening sockets, the connections
// (what the shim knows of each measured descriptor), the master process and
// the flags of start-up. A forked child inherits all of it; an executed
// program starts from the values below. Plain data without constructors, so
// that the library can be preloaded into any program.
//
// The state's two locks (every lock of the shim and the engine, and the one
// order in which they are taken, is the fork lock list: start.cpp, forkLocks):
//   mt4  the bookkeeping of every accept and listen; the connection table's pages
//   mt   first-accept set-up; listening-socket discovery of an iPlanet 6 worker
// The I/O path takes none of them: a connection is worked on by one thread
// at a time (Connection::busy), and counts go to that thread's accumulator
// (counts.h).
#pragma once

#include "http_stream.h"
#include "shim_exports.h"
#include "store_layout.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

namespace qvshim {

// Connection::kind of a recorded listening socket (never in typeOfSocket):
// its close takes it out of the listener tables.
constexpr int SOCK_LISTENING = 4;

constexpr int MAX_LISTENERS = 10;   // listening sockets of each kind
// The shim's own connection table covers every descriptor below the hard
// limit on open files (up to CONNECTION_LIMIT); the tables the bridges read
// stop at DESCRIPTOR_TABLE_CAP (shim_exports.h).
constexpr int CONNECTION_LIMIT = 1 << 24;
constexpr int CONNECTION_PAGE_SHIFT = 8;
constexpr int CONNECTION_PAGE = 1 << CONNECTION_PAGE_SHIFT;   // connections per page of the table
constexpr int SHIM_PATH_SIZE = 1024;

// Connection::flags.
enum : uint8_t {
    CONN_NEW_FOR_SITE = 1,     // no request charged to a site yet: the first one counts the connection for it
    CONN_BRIDGED = 2,          // an SSL bridge handed a request over on this connection
    CONN_BRIDGE_PENDING = 4,   // the bridge's request awaits its response
    CONN_WROTE = 8,            // a byte was written on the connection
    CONN_TLS = 16,             // SSL: its plain bytes are followed through the SSL library's calls
    CONN_READ = 32,            // its first request bytes have been seen
    CONN_H2 = 64,              // followed as HTTP/2 (FollowState::h2)
};

// What a connection followed through the SSL library or as HTTP/2 keeps
// beyond its Connection; made for such connections only (stream.cpp).
struct FollowState;

// What the shim knows of one descriptor. Zero-filled it is a descriptor the
// shim does not measure. Written at accept (under mt4) and otherwise by the
// thread that holds `busy`.
struct Connection {
    HttpStream stream;           // where its requests and responses stand
    PendingRequest bridged;      // SSL: the request a bridge handed over last
    FollowState* follow;         // CONN_TLS or CONN_H2: their state, else null
    pid_t holder;                // the process whose levels count this connection as open
    uint32_t forkGeneration;     // shim.forkGeneration when this process last touched it
    uint32_t busy;               // 0, or the token of the thread working on it
    int32_t receivedBytes;       // SSL: bytes read that no handed-over request was charged yet;
                                 // plain: request body bytes passed over and not yet counted
    uint32_t sentBytes;          // plain: response body bytes passed over and not yet counted
    uint8_t kind;                // SOCK_SSL or SOCK_HTTP while open and measured, SOCK_LISTENING, else 0
    uint8_t flags;               // CONN_*
    int8_t openSite;             // the site whose openConnections counts it, -1 none
    int8_t lastSite;             // the site of its last request, -1 none
};

struct ShimState {
    // Start-up.
    int firstListenCall;             // set at load; cleared by the first successful listen
    int shimStarted;                 // initializeOrmelanShim has been called in this image
    int startUpRan;                  // initializeOrmelanShim has run (once per image)
    int inheritedScanRan;            // the listening sockets a process inherited were looked for
    int iplanetWorkerStarted;        // initIplanetSharedMemInfo has run in this process
    pid_t parentPid;                 // the master process as learnt; -1 before
    pid_t listenPid;                 // the process whose listen started the shim
    pid_t currentPid;                // this process, from its first monitored accept or connection; -1 before
    char infoFile[SHIM_PATH_SIZE];   // server root + logs/.ormelan

    // Listening sockets found to belong to the listeners (under mt4).
    int httpListenSocket[MAX_LISTENERS];
    int numHttpListenSocket;
    int sslHttpListenSocket[MAX_LISTENERS];
    int numSSLHttpListenSocket;

    // The connection table: pages of CONNECTION_PAGE connections, made at the
    // first accept that needs one (under mt4) and never moved or freed. A
    // descriptor the shim does not measure costs an interposed call two loads.
    int maxSockets;                  // descriptors covered; 0 until start-up: everything passes through
    Connection** pages;
    // Per descriptor below maxSockets: its connection while the shim keeps
    // it (its kind not 0), else null. The interposed calls test this word
    // alone before they pass a call through. A large table is untouched
    // zero pages but where descriptors were kept.
    Connection** kept;
    int bridgeTableSize;             // entries of typeOfSocket and seenWriteOnce
    int prefork;                     // WS_PREFORK: one connection at a time, published every requestInterval write calls

    // Forks of this process image so far (in the parent and the child alike):
    // a connection last touched under an older count was open at a fork.
    uint32_t forkGeneration;

    // The monitor thread of a threaded server process.
    pthread_t tid;
    int monitorStarted;
};

extern ShimState shim;

// The two mutexes (see above).
extern pthread_mutex_t mt;
extern pthread_mutex_t mt4;

// This process's id, known without a system call on the I/O path (the
// fork handler renews it in a child).
extern pid_t shimPid;
inline pid_t thisProcess() {
    const pid_t p = __atomic_load_n(&shimPid, __ATOMIC_RELAXED);
    return p > 0 ? p : (__atomic_store_n(&shimPid, getpid(), __ATOMIC_RELAXED), shimPid);
}

// The connection of a descriptor, or null when it is outside the table or
// on a page never made.
inline Connection* connectionOf(int fd) {
    if (static_cast<unsigned>(fd) >= static_cast<unsigned>(shim.maxSockets)) return nullptr;
    Connection* page = __atomic_load_n(&shim.pages[fd >> CONNECTION_PAGE_SHIFT], __ATOMIC_ACQUIRE);
    return page ? page + (fd & (CONNECTION_PAGE - 1)) : nullptr;
}

// Whether the shim keeps the descriptor: a connection accepted on a listener
// of the configuration, or such a listener, not closed since.
inline bool measured(int fd) {
    if (static_cast<unsigned>(fd) >= static_cast<unsigned>(shim.maxSockets)) return false;
    return __atomic_load_n(&shim.kept[fd], __ATOMIC_RELAXED) != nullptr;
}

// The connection of a descriptor the shim keeps, or null.
inline Connection* keptConnection(int fd) {
    if (static_cast<unsigned>(fd) >= static_cast<unsigned>(shim.maxSockets)) return nullptr;
    return __atomic_load_n(&shim.kept[fd], __ATOMIC_ACQUIRE);
}

// Sets the kind of fd's connection c, and whether the descriptor is kept with it.
inline void setKind(int fd, Connection& c, uint8_t kind) {
    __atomic_store_n(&c.kind, kind, __ATOMIC_RELEASE);
    __atomic_store_n(&shim.kept[fd], kind != 0 ? &c : nullptr, __ATOMIC_RELEASE);
}

// The connection of fd, its page made if need be; null beyond the table or
// when memory is short. The caller holds mt4.
Connection* makeConnection(int fd);

// The shim's own I/O (its log lines, its files) must never be taken for the
// server's traffic: while a thread runs shim code that may call the
// interposed functions, it holds one of these.
extern __thread int ownIo __attribute__((tls_model("initial-exec")));
struct OwnIo {
    OwnIo() { ++ownIo; }
    ~OwnIo() { --ownIo; }
    OwnIo(const OwnIo&) = delete;
    OwnIo& operator=(const OwnIo&) = delete;
};

// Forgets everything and returns to the state at load (tests only; no
// thread of the shim may be running).
void resetShimForTests();

}  // namespace qvshim
