// The socket shim's process state: the per-descriptor tables, the listening
// sockets, the slots (one private accumulator per connection) and the flags
// of start-up. A forked child inherits all of it; an executed program starts
// from the values below. Plain data without constructors, so that the
// library can be preloaded into any program.
//
// Locks, in the order they are taken (mt5, the adapter log's mutex, is
// innermost and lives in the engine; the engine's process mutex is taken
// by publication only, never together with mt2):
//   mt4  the bookkeeping of every accept
//   mt   first-accept set-up; listening-socket discovery of an iPlanet 6 worker
//   mt3  slot allocation and release (fdAlloc, fdFor)
//   mt2  slot growth against the monitor's walk over the slots
// The I/O path takes none of them: a slot's counters are written by the one
// thread that serves its connection, inside a counting section (slot.h).
#pragma once

#include "classify.h"
#include "store_layout.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/types.h>

// The tables and flags the SSL bridges bind to by name.
extern "C" {
extern int ormelanShimEnabled;   // 1 while this process measures
extern int* typeOfSocket;        // per descriptor: SOCK_UNMONITORED, SOCK_SSL or SOCK_HTTP
extern int* seenWriteOnce;       // per descriptor: response bytes written since the last request
extern int currentRequestCount;  // WS_PREFORK: write calls counted since the last publication
}

namespace qvshim {

using qv::RequestInfo;

constexpr int SOCK_UNMONITORED = -1;
constexpr int SOCK_SSL = 1;
constexpr int SOCK_HTTP = 2;

constexpr int MAX_LISTENERS = 10;   // listening sockets of each kind
constexpr int SLOT_GROWTH = 75;     // slots per chunk
// Descriptors above this are never monitored, whatever the hard limit on
// open files: the limit may be huge or unlimited, and the tables are sized by it.
constexpr int DESCRIPTOR_TABLE_CAP = 65536;
constexpr int SHIM_PATH_SIZE = 1024;

// fdFor of a connection for which no slot could be had: it stays unmeasured
// instead of asking again on every call.
constexpr int NO_SLOT_FOR_CONNECTION = -2;

struct Slot;

// Where a connection's exchange stands: one value for the two flags
// seenHttpRequestHdr and seenHttpResponseHdr, which are never both set.
enum Phase : uint8_t {
    PHASE_NONE = 0,       // accepted, or a write call began nothing: the next read starts a request
    PHASE_REQUEST = 1,    // a request's head was read
    PHASE_RESPONSE = 2,   // its response has begun
};

// What the shim knows of one descriptor. Written by accept (under mt4), by
// the slot allocation (under mt3), and otherwise only by the thread that
// serves the connection; zero-filled it is a descriptor the shim does not
// measure.
struct Connection {
    Slot* slot;                      // the connection's slot; null: none yet
    int32_t slotNumber;              // its number (fdFor), -1 none, or NO_SLOT_FOR_CONNECTION
    uint8_t kind;                    // SOCK_SSL or SOCK_HTTP while open and measured, else 0
    uint8_t phase;                   // a Phase; read with kind as one value by kindAndPhase
    uint8_t newForSite;              // seenHttpConnection: no request charged to a site yet
};

// kind and phase as one value, so that the I/O path tests both at once.
constexpr uint16_t kindAndPhaseOf(uint8_t kind, uint8_t phase) {
    return std::endian::native == std::endian::little ? static_cast<uint16_t>(kind | phase << 8)
                                                      : static_cast<uint16_t>(kind << 8 | phase);
}
inline uint16_t kindAndPhase(const Connection& c) {
    static_assert(offsetof(Connection, phase) == offsetof(Connection, kind) + 1);
    uint16_t both;
    std::memcpy(&both, &c.kind, sizeof both);
    return both;
}

struct ShimState {
    // Start-up.
    int firstListenCall;             // set at load; cleared by the first successful listen
    int shimStarted;                 // initializeOrmelanShim has been called in this image
    int startUpRan;                  // initializeOrmelanShim has run (once per image)
    int firstAcceptCall;             // set at load; cleared by the first monitored accept
    int iplanetWorkerStarted;        // initIplanetSharedMemInfo has run in this process
    pid_t parentPid;                 // the master process as learnt; -1 before
    pid_t listenPid;                 // the process whose listen started the shim
    pid_t currentPid;                // this process, from its first monitored accept; -1 before
    char pidFile[SHIM_PATH_SIZE];    // server root + logs/httpd.pid
    char infoFile[SHIM_PATH_SIZE];   // server root + logs/.ormelan

    // Listening sockets found to belong to the listeners (under mt4, or
    // at listen before any accept).
    int httpListenSocket[MAX_LISTENERS];
    int numHttpListenSocket;
    int sslHttpListenSocket[MAX_LISTENERS];
    int numSSLHttpListenSocket;

    // Per-descriptor tables, maxSockets entries each: the connections, and
    // the exported typeOfSocket and seenWriteOnce. A descriptor the shim
    // does not measure costs the interposed call one bounds check and one
    // read of its connection's kind.
    int maxSockets;                  // 0 until start-up: every descriptor is passed through
    Connection* connections;
    int prefork;                     // WS_PREFORK: one slot, published every requestInterval write calls

    // Slots, in chunks of SLOT_GROWTH that never move once made; the chunk
    // table is sized at start-up for every slot there may ever be.
    Slot** chunks;
    int chunkCapacity;               // entries of chunks
    int currMaxSockets;              // slots made; grows under mt3 and mt2, read with acquire order
    int maxSlots;                    // the most there may be

    // The monitor thread of a threaded server process.
    pthread_t tid;
    int monitorStarted;
};

extern ShimState shim;

// The five mutexes (see the lock order above).
extern pthread_mutex_t mt;
extern pthread_mutex_t mt2;
extern pthread_mutex_t mt3;
extern pthread_mutex_t mt4;

// True for the server kinds that serve many connections per process.
bool threadedKind();

// Whether the shim measures the descriptor: within the tables, accepted on
// a listener of the configuration and not closed since.
inline bool measured(int fd) {
    return static_cast<unsigned>(fd) < static_cast<unsigned>(shim.maxSockets) && shim.connections[fd].kind != 0;
}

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
