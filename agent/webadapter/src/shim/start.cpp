#include "start.h"

#include "adapter_log.h"
#include "discovery.h"
#include "engine.h"
#include "publish.h"
#include "real_calls.h"
#include "shim_config.h"
#include "shim_state.h"
#include "slot.h"
#include "store_create.h"
#include "stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qvshim {

namespace {

// The size of the per-descriptor tables: the hard limit on open files,
// capped (the limit may be huge, or unlimited, and each descriptor costs a
// row of every table); higher descriptors are not monitored. 0 when the
// limit cannot be read.
int descriptorTableSize() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qv::printErrorMsg("Error in getrlimit() function\n");
        return 0;
    }
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(DESCRIPTOR_TABLE_CAP))
        return DESCRIPTOR_TABLE_CAP;
    return static_cast<int>(limit.rlim_max);
}

int* newTable(int size, int value) {
    int* t = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(size)));
    if (t)
        for (int i = 0; i < size; ++i) t[i] = value;
    return t;
}

// The per-descriptor tables with their start values. A process that
// inherited them (a forked worker) keeps its own. Zero-filled, a connection
// is one the shim does not measure: the pages of descriptors never used
// are never touched.
bool createDescriptorTables(int size) {
    if (shim.maxSockets > 0) return true;
    int* type = newTable(size, SOCK_UNMONITORED);
    int* written = newTable(size, 0);
    auto* connections = static_cast<Connection*>(std::calloc(static_cast<std::size_t>(size), sizeof(Connection)));
    if (!type || !written || !connections) {
        for (int* t : {type, written}) std::free(t);
        std::free(connections);
        return false;
    }
    typeOfSocket = type;
    seenWriteOnce = written;
    shim.connections = connections;
    shim.maxSockets = size;
    return true;
}

bool knownKind(int kind) {
    return kind == WS_PREFORK || kind == WS_NETSCAPE || kind == WS_IPLANET6 || kind == WS_THREADED_APACHE;
}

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

// The first decimal number of a small file, or -1. Read with the real calls:
// the shim's own I/O.
long firstNumberOfFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[64];
    const ssize_t n = realCalls().read ? realCalls().read(fd, text, sizeof text - 1) : -1;
    if (realCalls().close) realCalls().close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* p = text;
    while (*p && (*p < '0' || *p > '9')) ++p;
    if (!*p) return -1;
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value < 100000000L) value = value * 10 + (*p - '0');
    return value;
}

// The store identifier on the info file's "Shmid=" line, or -1.
int storeIdFromInfoFile(const char* path) {
    FILE* f = std::fopen(path, "re");
    if (!f) {
        qv::printErrorMsgf("%s file not Exist for shared mem check", path);
        return -1;
    }
    char line[1024];
    int id = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Shmid=", 6) != 0) continue;
        const char* p = line + 6;
        if (*p < '0' || *p > '9') break;
        long v = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (v <= 0x7fffffffL) v = v * 10 + (*p - '0');
        id = v > 0x7fffffffL ? -1 : static_cast<int>(v);
        break;
    }
    std::fclose(f);
    return id;
}

void prepareFork() {
    pthread_mutex_lock(&mt4);
    pthread_mutex_lock(&mt);
    pthread_mutex_lock(&mt3);
    pthread_mutex_lock(&mt2);
    qv::lockEngine();
    qv::lockAdapterLog();
}

void parentAfterFork() {
    qv::unlockAdapterLog();
    qv::unlockEngine();
    pthread_mutex_unlock(&mt2);
    pthread_mutex_unlock(&mt3);
    pthread_mutex_unlock(&mt);
    pthread_mutex_unlock(&mt4);
}

// If we hold a lock and the application forks, the child cannot unlock it
// from another thread: every lock was taken by the forking thread in
// prepareFork, and the child starts them afresh.
void childAfterFork() {
    qv::reinitAdapterLogLockInChild();
    qv::reinitEngineLockInChild();
    pthread_mutex_init(&mt2, nullptr);
    pthread_mutex_init(&mt3, nullptr);
    pthread_mutex_init(&mt, nullptr);
    pthread_mutex_init(&mt4, nullptr);
    // A process that has measured connections forks only helpers (a CGI
    // program, a piped logger): their copy of its slots holds its figures,
    // which only it publishes. Server processes come from processes that
    // never accepted (a master, a listening process).
    shim.monitorStarted = 0;
    if (!shim.firstAcceptCall) ormelanShimEnabled = 0;
}

pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;
void registerForkHandlers() { pthread_atfork(prepareFork, parentAfterFork, childAfterFork); }

int cleanupRegistered;
void cleanupAtExit() { cleanup(); }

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
    const int size = descriptorTableSize();
    if (size <= 0 || !createDescriptorTables(size)) return;
    const int kind = webServerType;
    if (!knownKind(kind)) {
        qv::printErrorMsg("Unknown server type --- ooops!");
        return;
    }
    if (!shim.chunks && !createSlotTables(kind)) return;
    if (!rootPath(shim.pidFile, sizeof shim.pidFile, "logs/httpd.pid") ||
        !rootPath(shim.infoFile, sizeof shim.infoFile, "logs/.ormelan"))
        return;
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
    if (!createDescriptorTables(size)) return;
    if (webServerType != WS_IPLANET6) {
        qv::printErrorMsg("Unknown server type --- ooops!");
        std::exit(0);
    }
    const int structures = numberOfStructures(WS_IPLANET6, maxNumProcess, numSemaphores);
    if (!shim.chunks && !createSlotTables(WS_IPLANET6)) return;
    if (!rootPath(shim.infoFile, sizeof shim.infoFile, "logs/.ormelan")) return;
    rootPath(shim.pidFile, sizeof shim.pidFile, "logs/httpd.pid");
    const int id = storeIdFromInfoFile(shim.infoFile);
    if (id < 0) return;
    if (!qv::attachStore(id, structures)) {
        qv::printErrorMsg("Shared memory pointer is NULL in monitor thread!");
        return;
    }
    ormelanShimEnabled = 1;
}

pid_t getParentPid() {
    if (!shim.pidFile[0]) return -1;
    const long pid = firstNumberOfFile(shim.pidFile);
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

void learnMasterPid() {
    if (shim.parentPid == -1 && qv::storeMasterPid() == MASTER_PID_NONE) {
        const pid_t master = getParentPid();
        // Written only when there is something to record: every process of
        // the server reads the store's configuration area at any time.
        if (master != MASTER_PID_NONE) qv::setStoreMasterPid(master);
        if (master != -1 && shim.currentPid == -1 && getpid() != shim.listenPid) unlockSemaphores();
    }
    if (shim.parentPid == -1) shim.parentPid = qv::storeMasterPid();
}

void unlockSemaphores() {
    // The store semaphores are set free when they are made, not raised with
    // undo, so the listening process's exit left them as they were; raising
    // them again would let two publishers in at once. What is left to check
    // is that they are still there.
    if (qv::storeSemaphoresPresent()) return;
    OwnIo own;
    qv::printErrorMsg("cannot unlock the semaphores ");
    qv::removeStore();
    ormelanShimEnabled = 0;
}

void cleanup() {
    if (!ormelanShimEnabled) return;
    OwnIo own;
    const int kind = webServerType;
    if (kind == WS_PREFORK || kind == WS_THREADED_APACHE) {
        shim.parentPid = qv::storeMasterPid();
        if (shim.parentPid < 0) return;
    }
    if (shim.parentPid == getpid()) {
        // A publication must not run into the removal (the store is detached).
        stopMonitor();
        qv::removeStore();
        return;
    }
    if (kind != WS_PREFORK) return;
    // A child's last publication: the ordinary one, so a part that a reader
    // consumed is started afresh first and nothing is read twice.
    Slot* slot = slotAt(0);
    if (!slot || shim.currentPid != getpid()) return;
    const ResultStruct& r = slot->buffer[0];
    if (r.totalsUpdated || r.sitesUpdated || r.categoriesUpdated) writeResult();
}

}  // namespace qvshim
