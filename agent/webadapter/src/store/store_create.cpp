#include "store_create.h"

#include "adapter_log.h"
#include "agent_home.h"
#include "engine_state.h"
#include "publish.h"
#include "safe_file.h"
#include "server_info.h"
#include "store_lock.h"
#include "store_semaphore.h"
#include "sys_ops.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr std::size_t PATH_SIZE = ENGINE_PATH_SIZE;
constexpr std::size_t FALLBACK_SIZE = PATH_SIZE + 8;

const char REGISTRATION_PREFIX[] = "config/webadapter.";

bool registrationPath(char* buf, std::size_t size) {
    char relative[64];
    std::snprintf(relative, sizeof relative, "%s%ld", REGISTRATION_PREFIX, static_cast<long>(getpid()));
    return agentPath(buf, size, relative) == 1;
}

// The /tmp/ fallback of a path, or an empty text for front ends without.
void fallbackOf(char* buf, std::size_t size, const char* path) {
    buf[0] = '\0';
    if (engineFrontEnd().fallbackPaths) find_replace(buf, size, path, '/', '_');
}

void logRefusedFile(const char* path) {
    if (errno == EPERM && std::strncmp(path, "/tmp/", 5) == 0)
        printErrorMsgf("%s belongs to another user or is not a regular file; not written", path);
}

// Opens path, else its fallback (when the front end has one). The descriptor or -1.
int openForWrite(const char* path, const char* fallback, mode_t chmodMode) {
    int fd = safeOpenWrite(path, SAFE_TRUNCATE, chmodMode, false);
    if (fd >= 0) return fd;
    logRefusedFile(path);
    if (!fallback[0]) return -1;
    fd = safeOpenWrite(fallback, SAFE_TRUNCATE, chmodMode, false);
    if (fd < 0) logRefusedFile(fallback);
    return fd;
}

// Opens the old store info file for reading. A /tmp/ file of another user is
// not believed: it could name another store of ours, or a file to delete.
FILE* openInfoFile(const char* path) {
    int fd = safeOpenRead(path);
    if (fd < 0) return nullptr;
    struct stat st;
    if (std::strncmp(path, "/tmp/", 5) == 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid())) {
        printErrorMsgf("%s belongs to another user; not read", path);
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// The decimal digits at p; false when there are none.
bool readNumber(const char* p, long* value) {
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < 100000000000L) v = v * 10 + (*p - '0');
        ++p;
    }
    *value = v;
    return true;
}

void readInfoFile(FILE* f, StoreInfo* old) {
    char line[1024];  // lines of at most 1023 characters; longer ones come in pieces
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Shmid=", 6) == 0) {
            long v;
            if (readNumber(line + 6, &v)) {
                old->hasId = true;
                old->id = v;
            }
        } else if (std::strncmp(line, "File=", 5) == 0) {
            const char* p = skipBlanks(line + 5);
            std::size_t n = std::strcspn(p, " \t\r\n");
            if (n >= sizeof old->file) n = 0;  // no file of ours has such a name
            std::memcpy(old->file, p, n);
            old->file[n] = '\0';
        } else if (std::strncmp(line, "Structures=", 11) == 0) {
            long v;
            if (readNumber(skipBlanks(line + 11), &v)) old->structures = v;
            break;
        }
    }
}

bool ownedByUs(uid_t creator, uid_t owner) {
    const uid_t me = geteuid();
    return creator == me || owner == me;
}

bool isOwnNewSemaphore(int semid) {
    const EngineState& e = engineState;
    for (int i = 0; i < e.ownSemaphoreCount; ++i)
        if (e.ownSemaphores[i] == semid) return true;
    return false;
}

// Deletes a semaphore set named by the old store only if it looks like one
// of its store semaphores: a one-semaphore set of this user.
void deleteOldSemaphore(int semid) {
    if (semid < 0 || isOwnNewSemaphore(semid)) return;
    struct semid_ds ds;
    if (sysOps.semctlStat(semid, &ds) != 0) return;  // gone already
    if (ds.sem_nsems != 1 || !ownedByUs(ds.sem_perm.cuid, ds.sem_perm.uid)) {
        printErrorMsgf("semaphore set %d named by the old store is not a store semaphore; left in place", semid);
        return;
    }
    storeSemDelete(semid);
}

// Deletes the store of an earlier run, if the identifier still names a store
// of this layout with the recorded number of structures, created by this
// user. Identifiers may have been reused (after a reboot) by anything.
// A process that is still there (signalling it would be allowed, or is
// refused only for want of permission).
bool processAlive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Deletes the store of an earlier run, and returns true; false when it is
// left in place: the identifier no longer names a store of this layout with
// the recorded number of structures created by this user (identifiers may
// have been reused, after a reboot, by anything), or the store still serves
// a running server (its recorded master lives: an upgrade that runs a new
// server beside the old one until the old one is told to go, which then
// removes its store itself).
bool deleteOldStore(const StoreInfo& old) {
    if (!old.hasId || old.id > 0x7fffffffL || old.id == engineState.shmid) return true;
    const int id = static_cast<int>(old.id);
    struct shmid_ds ds;
    if (sysOps.shmctl(id, IPC_STAT, &ds) != 0) return true;  // no such segment any more
#ifdef SHM_DEST
    // Already removed, its semaphores first; it only waits for its last
    // reader. Their identifiers may since name other sets.
    if (ds.shm_perm.mode & SHM_DEST) return true;
#endif
    if (old.structures < 1 || ds.shm_segsz != storeSegmentSize(static_cast<std::size_t>(old.structures)) ||
        !ownedByUs(ds.shm_perm.cuid, ds.shm_perm.uid)) {
        printErrorMsgf("shared memory %d named in %s is not a store of this adapter; left in place", id,
                       engineState.infoFile);
        return true;
    }
    void* addr = sysOps.shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1) || !addr) return true;
    const auto* config = static_cast<const ConfigArea*>(addr);
    const int32_t master = __atomic_load_n(&config->masterPid, __ATOMIC_RELAXED);
    const int32_t version = __atomic_load_n(&config->configVersion, __ATOMIC_RELAXED);
    if (version != STORE_REMOVED && master != getpid() && processAlive(master)) {
        sysOps.shmdt(addr);
        printErrorMsgf("shared memory %d of the running server %d is left to it", id, static_cast<int>(master));
        return false;
    }
    const ResultStruct* structs = storeResults(addr);
    for (long i = 0; i < old.structures; ++i) deleteOldSemaphore(structs[i].semaphoreId);
    sysOps.shmdt(addr);
    sysOps.shmctl(id, IPC_RMID, nullptr);
    return true;
}

// Only a file named like a registration file ("webadapter." and a process id
// in a directory "config") is deleted: the path comes from a file that the
// next start believes.
bool looksLikeRegistrationFile(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash || slash - path < 7 || std::strncmp(slash - 7, "/config", 7) != 0) return false;
    const char* name = slash + 1;
    const std::size_t prefix = std::strlen("webadapter.");
    if (std::strncmp(name, "webadapter.", prefix) != 0 || name[prefix] == '\0') return false;
    for (const char* p = name + prefix; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

void deleteRegistrationFile(const char* path) {
    unlink(path);
    char fallback[FALLBACK_SIZE];
    fallbackOf(fallback, sizeof fallback, path);
    if (fallback[0]) unlink(fallback);
}

void deleteOldRegistration(const StoreInfo& old, const char* registration) {
    // The file of this process is written again in a moment: a kept store's.
    if (!old.file[0] || std::strcmp(old.file, registration) == 0) return;
    if (!looksLikeRegistrationFile(old.file)) {
        printErrorMsgf("%s named in %s is not a registration file; left in place", old.file, engineState.infoFile);
        return;
    }
    deleteRegistrationFile(old.file);
}

const char* serverTypeText() {
    if (engineFrontEnd().serverType) return engineFrontEnd().serverType;
    return (webServerType == WS_NETSCAPE || webServerType == WS_IPLANET6) ? "NETSCAPE" : "APACHE";
}

int clampCount(int n) { return n < 0 ? 0 : (n > MAX_ENDPOINTS ? MAX_ENDPOINTS : n); }

void writeEntries(FILE* f, bool* first, int count, const char (*names)[ADDRESS_TEXT_WIDTH], const int* ports) {
    for (int i = 0; i < clampCount(count); ++i) {
        const int len = static_cast<int>(strnlen(names[i], ADDRESS_TEXT_WIDTH));
        if (engineFrontEnd().listenSkipsUnsetEntries && (len == 0 || ports[i] <= 0)) continue;
        std::fprintf(f, "%s%.*s:%d", *first ? "" : ",", len, names[i], ports[i]);
        *first = false;
    }
}

void writeListenLine(FILE* f) {
    std::fputs("Listen=", f);
    const char* listen = engineState.listenString;
    if (listen && *listen) {
        std::fputs(listen, f);
        if (listen[std::strlen(listen) - 1] != '\n') std::fputc('\n', f);
        return;
    }
    bool first = true;
    writeEntries(f, &first, numHttpPort, ipAddressName, httpPort);
    writeEntries(f, &first, sslNumHttpPort, sslIpAddressName, sslHttpPort);
    std::fputc('\n', f);
}

void writeInfoFile(const char* registration) {
    const EngineState& e = engineState;
    char fallback[FALLBACK_SIZE];
    fallbackOf(fallback, sizeof fallback, e.infoFile);
    int fd = openForWrite(e.infoFile, fallback, 0);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        printErrorMsgf(engineFrontEnd().msgInfoNotWritten, e.infoFile, fallback);
        return;
    }
    std::fprintf(f, "Shmid=%d\nFile=%s\nStructures=%d\n", e.shmid, registration, e.numStructures);
    std::fclose(f);
}

void writeRegistrationFile(const char* registration) {
    char fallback[FALLBACK_SIZE];
    fallbackOf(fallback, sizeof fallback, registration);
    // Permissions are set on the descriptor, never through the path.
    int fd = openForWrite(registration, fallback, engineFrontEnd().registrationMode);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        printErrorMsgf(engineFrontEnd().msgRegistrationNotOpened, registration);
        return;
    }
    writeListenLine(f);
    std::fprintf(f, "Shmid=%d\nServer_Type=%s\nStructures=%d\n", engineState.shmid, serverTypeText(),
                 engineState.numStructures);
    std::fclose(f);
    // Removal deletes this file, whichever process removes the store.
    std::snprintf(engineState.registrationFile, sizeof engineState.registrationFile, "%s", registration);
}

// Undoes a creation that failed half-way: its semaphores and its segment.
void abandonStore() {
    EngineState& e = engineState;
    for (int i = 0; i < e.ownSemaphoreCount; ++i)
        if (e.ownSemaphores[i] >= 0) storeSemDelete(e.ownSemaphores[i]);
    if (e.shmid >= 0) sysOps.shmctl(e.shmid, IPC_RMID, nullptr);
    forgetStore();
}

}  // namespace

void forgetStore() {
    EngineState& e = engineState;
    if (e.shmConfig) sysOps.shmdt(e.shmConfig);
    e.shmid = -1;
    e.shmConfig = nullptr;
    e.shmPtr = nullptr;
    e.creatorPid = 0;
    e.storeAlive = 0;
    e.registrationFile[0] = '\0';
    std::free(e.ownSemaphores);
    e.ownSemaphores = nullptr;
    e.ownSemaphoreCount = 0;
}

int attachStore(int shmid, int numStructures) {
    EngineState& e = engineState;
    struct shmid_ds ds;
    if (shmid < 0 || sysOps.shmctl(shmid, IPC_STAT, &ds) != 0 || ds.shm_segsz < storeSegmentSize(1)) return 0;
    // The store info file that named it is outside input: never publish past the segment.
    const std::size_t fits = (ds.shm_segsz - CONFIG_AREA_SIZE) / RESULT_STRUCT_SIZE;
    int n = numStructures < 1 ? 1 : numStructures;
    if (static_cast<std::size_t>(n) > fits) n = static_cast<int>(fits);
    void* addr = sysOps.shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1) || !addr) return 0;
    forgetStore();
    e.shmid = shmid;
    e.shmConfig = static_cast<ConfigArea*>(addr);
    e.shmPtr = storeResults(addr);
    e.numStructures = n;
    if (e.bucketNumber >= n) e.bucketNumber = 0;
    e.measuring = 1;
    return 1;
}

int createSharedMemory(int serverType) {
    if (!createStoreObjects(serverType)) return 0;
    doTheShmWork();
    return 1;
}

int createStoreObjects(int serverType) {
    EngineState& e = engineState;
    const FrontEnd& fe = engineFrontEnd();
    if (e.storeAlive) {
        // A second creation while this image's store lives is refused; the
        // process carries on with the store it has.
        if (fe.msgAlreadyCreated) {
            printErrorMsg(fe.msgAlreadyCreated);
            return 0;
        }
        // Otherwise the new store replaces it; the creation below deletes it
        // through the info file, as a new start of the server would.
        forgetStore();
    }
    if (e.numStructures < 1) e.numStructures = 1;
    if (!createResultStruct(serverType)) return 0;

    e.shmid = -1;
    const int id = sysOps.shmget(IPC_PRIVATE, storeSegmentSize(static_cast<std::size_t>(e.numStructures)),
                                 IPC_CREAT | 0777);
    if (id < 0) {
        printErrorMsg("shared memory cannot be created");
        return 0;
    }
    printErrorMsgf(fe.msgCreated, id);
    e.shmid = id;

    void* addr = sysOps.shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1) || !addr) {
        printErrorMsg("Shared memory pointer is NULL in monitor thread!");
        abandonStore();
        return 0;
    }
    e.shmConfig = static_cast<ConfigArea*>(addr);
    e.shmPtr = storeResults(addr);
    e.shmConfig->masterPid = MASTER_PID_NONE;

    // The private copy starts empty, at version 0, so the first push is newer.
    e.config.area = ConfigArea{};
    e.config.area.publishPeriod = DEFAULT_PUBLISH_PERIOD;
    e.config.area.masterPid = MASTER_PID_NONE;
    installConfig(e.config, e.config.area);
    e.creatorPid = getpid();

    e.ownSemaphores = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(e.numStructures)));
    if (!e.ownSemaphores) {
        printErrorMsg(fe.msgSemaphoresNotCreated);
        abandonStore();
        return 0;
    }
    for (int i = 0; i < e.numStructures; ++i) {
        const int sem = storeSemCreate();
        if (sem < 0) {
            printErrorMsg(fe.msgSemaphoresNotCreated);
            abandonStore();
            return 0;
        }
        e.ownSemaphores[e.ownSemaphoreCount++] = sem;
        e.shmPtr[i].semaphoreId = sem;
        // The free value does not depend on this process: it is set, not
        // raised with undo, so it survives the creator's exit.
        if (!storeSemSetFree(sem)) {
            printErrorMsg("cannot unlock the semaphores ");
            abandonStore();
            return 0;
        }
    }
    e.shmConfig->configVersion = CONFIG_NONE;
    e.shmConfig->publishPeriod = DEFAULT_PUBLISH_PERIOD;
    e.storeAlive = 1;
    return 1;
}

int readStoreInfoFile(const char* path, StoreInfo* info) {
    FILE* f = openInfoFile(path);
    if (!f) return 0;
    readInfoFile(f, info);
    std::fclose(f);
    return 1;
}

int readStoreInfo(StoreInfo* info) {
    const EngineState& e = engineState;
    char fallback[FALLBACK_SIZE];
    fallbackOf(fallback, sizeof fallback, e.infoFile);
    return readStoreInfoFile(e.infoFile, info) || (fallback[0] && readStoreInfoFile(fallback, info));
}

void doTheShmWork() {
    EngineState& e = engineState;
    char registration[PATH_SIZE];
    if (!registrationPath(registration, sizeof registration)) registration[0] = '\0';

    char fallback[FALLBACK_SIZE];
    fallbackOf(fallback, sizeof fallback, e.infoFile);
    FILE* info = openInfoFile(e.infoFile);
    if (!info && fallback[0]) info = openInfoFile(fallback);
    if (!info) {
        printErrorMsgf(engineFrontEnd().msgNoInfoFile, e.infoFile, fallback);
    } else {
        StoreInfo old;
        readInfoFile(info, &old);
        std::fclose(info);
        if (deleteOldStore(old)) deleteOldRegistration(old, registration);
    }

    writeInfoFile(registration);
    writeRegistrationFile(registration);
}

void removeStore() {
    EngineState& e = engineState;
    if (!e.storeAlive || !e.shmConfig) return;
    for (int i = 0; i < e.ownSemaphoreCount; ++i) {
        if (e.ownSemaphores[i] >= 0) storeSemDelete(e.ownSemaphores[i]);
        e.ownSemaphores[i] = -1;
    }
    if (!wa_lock()) {
        // The segment and both files stay for the next start to delete; this
        // image is done with it either way.
        forgetStore();
        return;
    }
    e.shmConfig->configVersion = STORE_REMOVED;
    sysOps.shmdt(e.shmConfig);
    e.shmConfig = nullptr;
    sysOps.shmctl(e.shmid, IPC_RMID, nullptr);
    if (e.registrationFile[0]) deleteRegistrationFile(e.registrationFile);
    wa_unlock();
    forgetStore();
}

}  // namespace qv
