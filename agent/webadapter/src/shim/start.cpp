#include "start.h"

#include "adapter_log.h"
#include "counts.h"
#include "discovery.h"
#include "engine.h"
#include "listeners.h"
#include "real_calls.h"
#include "shim_config.h"
#include "shim_state.h"
#include "store_create.h"
#include "stream.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/resource.h>
#include <unistd.h>

namespace qvshim {

namespace {

// The descriptors the connection table covers: the hard limit on open files,
// capped (the limit may be huge, or unlimited); higher descriptors are not
// measured. 0 when the limit cannot be read.
int descriptorTableSize() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qv::printErrorMsg("Error in getrlimit() function\n");
        return 0;
    }
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(CONNECTION_LIMIT))
        return CONNECTION_LIMIT;
    return static_cast<int>(limit.rlim_max);
}

int* newTable(int size, int value) {
    int* t = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(size)));
    if (t)
        for (int i = 0; i < size; ++i) t[i] = value;
    return t;
}

// The connection table (its pages are made as connections need them) and
// the tables the bridges read. A process that inherited them (a forked
// worker) keeps its own copy.
bool createTables(int size, int serverType) {
    if (shim.maxSockets > 0) return true;
    const int bridgeSize = size < DESCRIPTOR_TABLE_CAP ? size : DESCRIPTOR_TABLE_CAP;
    int* type = newTable(bridgeSize, SOCK_UNMONITORED);
    int* written = newTable(bridgeSize, 0);
    const std::size_t pageCount = (static_cast<std::size_t>(size) + CONNECTION_PAGE - 1) / CONNECTION_PAGE;
    auto** pages = static_cast<Connection**>(std::calloc(pageCount, sizeof(Connection*)));
    auto** kept = static_cast<Connection**>(std::calloc(static_cast<std::size_t>(size), sizeof(Connection*)));
    if (!type || !written || !pages || !kept) {
        std::free(type);
        std::free(written);
        std::free(pages);
        std::free(kept);
        return false;
    }
    typeOfSocket = type;
    seenWriteOnce = written;
    shim.pages = pages;
    shim.kept = kept;
    shim.bridgeTableSize = bridgeSize;
    shim.prefork = serverType == WS_PREFORK ? 1 : 0;
    __atomic_store_n(&shim.maxSockets, size, __ATOMIC_RELEASE);
    return true;
}

bool knownKind(int kind) {
    return kind == WS_PREFORK || kind == WS_NETSCAPE || kind == WS_IPLANET6 || kind == WS_THREADED_APACHE;
}

bool threadedKind(int kind) { return kind == WS_NETSCAPE || kind == WS_IPLANET6 || kind == WS_THREADED_APACHE; }

// rootDir + relative into buf; false when it does not fit or there is no root.
bool rootPath(char* buf, std::size_t size, const char* relative) {
    const char* root = rootDir;
    char withSlash[SHIM_PATH_SIZE];
    if (!root) {
        const char* env = std::getenv("WEB_SERVER_ROOT");
        if (!env || !*env) return false;
        const std::size_t n = std::strlen(env);
        std::snprintf(withSlash, sizeof withSlash, "%s%s", env, env[n - 1] == '/' ? "" : "/");
        root = withSlash;
    }
    const int n = std::snprintf(buf, size, "%s%s", root, relative);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

// The store identifier on the info file's "Shmid=" line, or -1.
int storeIdFromInfoFile(const char* path) {
    qv::StoreInfo info;
    if (!qv::readStoreInfoFile(path, &info)) {
        qv::printErrorMsgf("%s file not Exist for shared mem check", path);
        return -1;
    }
    return info.hasId && info.id <= INT_MAX ? static_cast<int>(info.id) : -1;
}

// Checks, in a process that measures and is not the listening one, that the
// store semaphores are usable.
void checkSemaphores() {
    // The store semaphores are set free when they are made, not raised with
    // undo, so the listening process's exit left them as they were; raising
    // them again would let two publishers in at once. What is left to check
    // is that they are still there.
    if (qv::storeSemaphoresPresent()) return;
    qv::printErrorMsg("cannot unlock the semaphores ");
    qv::removeStore();
    ormelanShimEnabled = 0;
}

pid_t cleanupRanIn;     // the process cleanup ran in (a child runs its own)

// ---- fork -------------------------------------------------------------------
//
// A lock held by another thread when the application forks stays held for
// good in the child, where that thread does not exist. So the forking thread
// takes every lock of the shim and the engine before the fork, and the child
// starts each afresh. forkLocks is the one list of them, in the one order
// in which any thread takes them.

struct ForkLock {
    void (*lock)();
    void (*unlock)();
    void (*afreshInChild)();
};

void lockMt4() { pthread_mutex_lock(&mt4); }
void unlockMt4() { pthread_mutex_unlock(&mt4); }
void afreshMt4() { pthread_mutex_init(&mt4, nullptr); }
void lockMt() { pthread_mutex_lock(&mt); }
void unlockMt() { pthread_mutex_unlock(&mt); }
void afreshMt() { pthread_mutex_init(&mt, nullptr); }
void lockBorrowedPool() { pthread_mutex_lock(&borrowedPoolMutex()); }
void unlockBorrowedPool() { pthread_mutex_unlock(&borrowedPoolMutex()); }
void afreshBorrowedPool() { pthread_mutex_init(&borrowedPoolMutex(), nullptr); }

const ForkLock forkLocks[] = {
    {lockMt4, unlockMt4, afreshMt4},                                          // accepts and listens (shim_state.h)
    {lockMt, unlockMt, afreshMt},                                             // first-accept set-up (shim_state.h)
    {lockShimConfig, unlockShimConfig, shimConfigAfterForkInChild},           // configuration refresh (shim_config.h)
    {lockBorrowedPool, unlockBorrowedPool, afreshBorrowedPool},               // borrowed head buffers (http_stream.h)
    {qv::lockEngine, qv::unlockEngine, qv::reinitEngineLockInChild},          // the engine's process mutex (engine.h)
    {qv::lockAdapterLog, qv::unlockAdapterLog, qv::reinitAdapterLogLockInChild},   // the adapter log (adapter_log.h)
};

void prepareFork() {
    // The process that forks a server's workers without having listened in
    // its image (its listening sockets inherited) is its master: it starts
    // here, and its workers inherit the started shim.
    scanInheritedListeners();
    for (const ForkLock& l : forkLocks) l.lock();
}

void parentAfterFork() {
    for (auto l = std::rbegin(forkLocks); l != std::rend(forkLocks); ++l) l->unlock();
    // Every connection open now was open at a fork.
    __atomic_add_fetch(&shim.forkGeneration, 1, __ATOMIC_RELEASE);
}

void childAfterFork() {
    shimPid = getpid();
    for (auto l = std::rbegin(forkLocks); l != std::rend(forkLocks); ++l) l->afreshInChild();
    __atomic_add_fetch(&shim.forkGeneration, 1, __ATOMIC_RELEASE);
    // The child counts for itself from nothing: what the parent counted is
    // the parent's to publish. The connections it inherited are the
    // parent's until the child works on one (stream.cpp, takeOver).
    countsAfterForkInChild();
    monitorAfterForkInChild();
    shim.monitorStarted = 0;
    cleanupRanIn = 0;
    currentRequestCount = 0;
}

pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;
void registerForkHandlers() { pthread_atfork(prepareFork, parentAfterFork, childAfterFork); }

int cleanupRegistered;
void cleanupAtExit() { cleanup(); }

// A forked image inherits the registration: the fork handlers are set as
// soon as the library is loaded, so that a master that never listens
// (inherited sockets) is seen at its first fork.
__attribute__((constructor)) void registerAtLoad() { pthread_once(&forkHandlersOnce, registerForkHandlers); }

}  // namespace

int numberOfStructures(int serverType, int maxProcesses, int semaphores) {
    int n = 1;
    if (serverType == WS_PREFORK || serverType == WS_THREADED_APACHE) {
        if (maxProcesses > 10) n = semaphores == -1 ? 3 : semaphores;
    } else if (maxProcesses > 5) {
        n = semaphores == -1 ? 1 : semaphores;
    }
    return n < 1 ? 1 : n;
}

void registerCleanup() {
    pthread_once(&forkHandlersOnce, registerForkHandlers);
    if (cleanupRegistered) return;
    cleanupRegistered = 1;
    std::atexit(cleanupAtExit);
}

void initializeOrmelanShim() {
    OwnIo own;
    if (shim.startUpRan) {
        qv::printErrorMsg("Http socket already assigned!\n");
        return;
    }
    shim.startUpRan = 1;
    qv::selectFrontEnd(qv::shimFrontEnd);
    if (numHttpPort <= 0 && sslNumHttpPort <= 0) {
        qv::printErrorMsg(" No port found for the webadapter ..!");
        return;
    }
    const int kind = webServerType;
    if (!knownKind(kind)) {
        qv::printErrorMsg("Unknown server type --- ooops!");
        return;
    }
    const int size = descriptorTableSize();
    if (size <= 0 || !createTables(size, kind)) return;
    if (!rootPath(shim.infoFile, sizeof shim.infoFile, "logs/.ormelan")) return;
    qv::EngineStart start;
    start.frontEnd = &qv::shimFrontEnd;
    start.infoFile = shim.infoFile;
    start.serverType = kind;
    start.numStructures = numberOfStructures(kind, maxNumProcess, numSemaphores);
    start.requestInterval = requestInterval;
    if (!qv::startEngine(start)) return;
    ormelanShimEnabled = 1;
}

void initIplanetSharedMemInfo(pid_t /*pid*/) {
    OwnIo own;
    if (shim.iplanetWorkerStarted) return;
    shim.iplanetWorkerStarted = 1;
    ormelanShimEnabled = 0;
    qv::selectFrontEnd(qv::shimFrontEnd);
    pthread_once(&forkHandlersOnce, registerForkHandlers);
    const int size = descriptorTableSize();
    if (size <= 0) return;
    if (numHttpPort <= 0 && sslNumHttpPort <= 0) {
        qv::printErrorMsg(" No port found for the webadapter ..!");
        return;
    }
    if (webServerType != WS_IPLANET6) {
        qv::printErrorMsg("Unknown server type --- ooops!");
        std::exit(0);
    }
    if (!createTables(size, WS_IPLANET6)) return;
    const int structures = numberOfStructures(WS_IPLANET6, maxNumProcess, numSemaphores);
    if (!rootPath(shim.infoFile, sizeof shim.infoFile, "logs/.ormelan")) return;
    const int id = storeIdFromInfoFile(shim.infoFile);
    if (id < 0) return;
    if (!qv::attachStore(id, structures)) {
        qv::printErrorMsg("Shared memory pointer is NULL in monitor thread!");
        return;
    }
    ormelanShimEnabled = 1;
    registerCleanup();
}

void startThisProcess() {
    const pid_t me = thisProcess();
    if (__atomic_load_n(&shim.currentPid, __ATOMIC_ACQUIRE) == me) return;
    OwnIo own;
    pthread_mutex_lock(&mt);
    if (shim.currentPid != me) {
        const int kind = webServerType;
        if (kind == WS_PREFORK || kind == WS_THREADED_APACHE) {
            // The master is the process that listened, when it is the one
            // that measures; else the process that forked this one (the
            // workers of these servers are the master's children, and a
            // server that detached listened in the master's parent).
            const pid_t master = shim.listenPid == me ? me : getppid();
            if (qv::storeMasterPid() == MASTER_PID_NONE) qv::setStoreMasterPid(master);
            shim.parentPid = master;
        }
        if (me != shim.listenPid) checkSemaphores();
        const int structures = qv::storeStructureCount();
        const bool singleProcess = kind == WS_NETSCAPE && shim.parentPid == me;
        const int bucket = singleProcess || structures < 1 ? 0 : static_cast<int>(me % structures);
        qv::setPublicationBucket(bucket);
        __atomic_store_n(&shim.currentPid, me, __ATOMIC_RELEASE);
        if (threadedKind(kind) && ormelanShimEnabled) startMonitor();
        registerCleanup();
        qv::printErrorMsgf("measuring in process %d: master %d, structure %d", static_cast<int>(me),
                           static_cast<int>(shim.parentPid), bucket);
    }
    pthread_mutex_unlock(&mt);
}

void cleanup() {
    if (!ormelanShimEnabled) return;
    // Once per process: exit() runs it, and so may the _exit() that follows.
    const pid_t me = getpid();
    if (__atomic_exchange_n(&cleanupRanIn, me, __ATOMIC_ACQ_REL) == me) return;
    OwnIo own;
    const int kind = webServerType;
    pid_t master = shim.parentPid;
    if (kind == WS_PREFORK || kind == WS_THREADED_APACHE) master = qv::storeMasterPid();
    if (master == me) {
        // A publication must not run into the removal (the store is detached).
        stopMonitor();
        qv::removeStore();
        return;
    }
    // A process that never measured (a helper the master forked) has
    // nothing of its own to publish.
    if (shim.currentPid != me) return;
    stopMonitor();
    releaseHeldConnections();
    if (shim.prefork) {
        writeResult();
    } else {
        publishSlots();
    }
}

void beforeImmediateExit() {
    // A process that measured and ends without exit() (the worker processes
    // of some servers end with _exit): what it counted is published all the
    // same. Nothing is done in a process that measures nothing, such as the
    // child of a vfork that gives up on its exec, which shares its parent's
    // memory.
    // Nor in a process that only started the server: daemons leave the
    // process that listened with _exit once the master runs.
    if (!ormelanShimEnabled || !cleanupRegistered) return;
    if (__atomic_load_n(&shim.currentPid, __ATOMIC_ACQUIRE) != getpid()) return;
    cleanup();
}

}  // namespace qvshim
