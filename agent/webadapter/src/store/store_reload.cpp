// The store across a reload of the server's configuration. A server that
// re-reads its configuration without stopping (a graceful or a full restart)
// runs its start-up again in the same process; the store that process
// created goes on, so that the figures no reader has taken yet stay
// readable, the children of the ending generation go on publishing into it,
// and the next generation's children count for their sites at once, with
// the configuration the store holds.
//
// Who says that a start is a reload is the server's own state, never a file:
// the store info file and the store are writable by every local user. And
// the store named by that state (or, for a server that retains nothing, by
// the info file) is taken up only if the system confirms it: a live segment
// of this layout that this very process created as this user.
#include "store_create.h"

#include "adapter_log.h"
#include "counting.h"
#include "engine.h"
#include "engine_state.h"
#include "publish.h"
#include "store_lock.h"
#include "store_semaphore.h"
#include "sys_ops.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qv {

namespace {

using counting_detail::addCategory;
using counting_detail::addCounterBlock;
using counting_detail::GaugeSum;

// The kept store, attached for reading and writing, if the system confirms
// it: not marked for deletion, created by this process as this user, of the
// size of a store of `structures`, and not marked removed. Null otherwise.
ConfigArea* attachKeptStore(long shmid, long structures) {
    if (shmid < 0 || shmid > INT_MAX || structures < 1 || structures > INT_MAX) return nullptr;
    const int id = static_cast<int>(shmid);
    struct shmid_ds ds;
    if (sysOps.shmctl(id, IPC_STAT, &ds) != 0) return nullptr;
#ifdef SHM_DEST
    if (ds.shm_perm.mode & SHM_DEST) return nullptr;
#endif
    if (ds.shm_cpid != getpid() || ds.shm_perm.cuid != geteuid() ||
        ds.shm_segsz != storeSegmentSize(static_cast<std::size_t>(structures)))
        return nullptr;
    void* addr = sysOps.shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1) || !addr) return nullptr;
    auto* config = static_cast<ConfigArea*>(addr);
    if (__atomic_load_n(&config->configVersion, __ATOMIC_ACQUIRE) == STORE_REMOVED) {
        sysOps.shmdt(addr);
        return nullptr;
    }
    return config;
}

// A structure's semaphore as the kept store names it, if it is one that a
// creation of this user makes: a set of one semaphore created by this user.
bool isKeptSemaphore(int semid) {
    if (semid < 0) return false;
    struct semid_ds ds;
    return sysOps.semctlStat(semid, &ds) == 0 && ds.sem_nsems == 1 && ds.sem_perm.cuid == geteuid();
}

// The creating process's private copy starts from what the store holds, so
// the children it forks count for their sites from their first request.
void takeStoreConfig() {
    EngineState& e = engineState;
    e.config.area = ConfigArea{};
    e.config.area.publishPeriod = DEFAULT_PUBLISH_PERIOD;
    e.config.area.masterPid = MASTER_PID_NONE;
    installConfig(e.config, e.config.area);
    refreshConfigCopy(e.config, e.shmConfig);
}

// The kept store goes on as it is: its identifier, configuration and
// figures. A structure whose semaphore word no longer names a semaphore of
// ours (deleted, or overwritten) gets a new one, so the store stays
// publishable.
int takeUpKeptStore(int serverType, int shmid, ConfigArea* config) {
    EngineState& e = engineState;
    const FrontEnd& fe = engineFrontEnd();
    int* own = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(e.numStructures)));
    if (!own || !createResultStruct(serverType)) {
        std::free(own);
        sysOps.shmdt(config);
        return 0;
    }
    ResultStruct* structs = storeResults(config);
    for (int i = 0; i < e.numStructures; ++i) {
        int sem = __atomic_load_n(&structs[i].semaphoreId, __ATOMIC_RELAXED);
        for (int j = 0; j < i && sem >= 0; ++j)
            if (own[j] == sem) sem = -1;  // one set serves one structure
        if (!isKeptSemaphore(sem)) {
            sem = storeSemCreate();
            if (sem < 0 || !storeSemSetFree(sem)) {
                if (sem >= 0) storeSemDelete(sem);
                printErrorMsg(fe.msgSemaphoresNotCreated);
                sem = NO_SEMAPHORE;
            }
            __atomic_store_n(&structs[i].semaphoreId, sem, __ATOMIC_RELAXED);
        }
        own[i] = sem;
    }
    e.shmid = shmid;
    e.shmConfig = config;
    e.shmPtr = structs;
    e.creatorPid = getpid();
    e.ownSemaphores = own;
    e.ownSemaphoreCount = e.numStructures;
    e.storeAlive = 1;
    takeStoreConfig();
    doTheShmWork();
    // Once both files name it again.
    printErrorMsgf("shared memory %d kept for the reloaded configuration", shmid);
    return 1;
}

// Moves what no reader has taken yet from one structure into another: each
// part whose updated flag is 1 is added (into a part that a reader left at
// 0, started afresh) and leaves the source zeroed with its flag 0. Both
// structures are held against publishers and readers by the caller.
void moveUnreadFigures(ResultStruct& from, ResultStruct& to) {
    const bool received = engineFrontEnd().countsBytesReceived;
    if (from.totalsUpdated == 1) {
        if (to.totalsUpdated != 1) {
            reinitializeResult(&to, 1, PART_TOTALS);
            to.totalsUpdated = 1;
        }
        addCounterBlock(to.totals, from.totals, received, GaugeSum::AS_IS);
        reinitializeResult(&from, 1, PART_TOTALS);
    }
    if (from.sitesUpdated == 1) {
        if (to.sitesUpdated != 1) {
            reinitializeResult(&to, 1, PART_SITES);
            to.sitesUpdated = 1;
        }
        for (int s = 0; s < MAX_WEB_SITES; ++s) addCounterBlock(to.site[s], from.site[s], received, GaugeSum::AS_IS);
        reinitializeResult(&from, 1, PART_SITES);
    }
    if (from.categoriesUpdated == 1) {
        if (to.categoriesUpdated != 1) {
            reinitializeResult(&to, 1, PART_CATEGORIES);
            to.categoriesUpdated = 1;
        }
        for (int s = 0; s < MAX_WEB_SITES; ++s)
            for (int c = 0; c < MAX_CATEGORIES; ++c) addCategory(to.category[s][c], from.category[s][c], GaugeSum::AS_IS);
        reinitializeResult(&from, 1, PART_CATEGORIES);
    }
}

// The kept store has another number of structures than this start wants: a
// new store takes over its configuration and its unread figures (structure
// i into structure i modulo the new count), then the kept one is removed as
// a stop removes a store. Children of the ending generation that publish
// into the kept store after this find its semaphores gone and publish no
// more.
int carryIntoNewStore(int serverType, int oldId, ConfigArea* old, int oldCount) {
    EngineState& e = engineState;
    if (!createStoreObjects(serverType)) {
        sysOps.shmdt(old);
        return 0;
    }
    ResultStruct* from = storeResults(old);
    int* oldSemaphores = static_cast<int*>(std::calloc(static_cast<std::size_t>(oldCount), sizeof(int)));
    for (int i = 0; i < oldCount; ++i) {
        const int sem = __atomic_load_n(&from[i].semaphoreId, __ATOMIC_RELAXED);
        if (oldSemaphores) oldSemaphores[i] = isKeptSemaphore(sem) ? sem : NO_SEMAPHORE;
        // Readers and the ending generation's children publish under the
        // semaphore; nobody knows the new store yet.
        if (!isKeptSemaphore(sem) || !storeSemWait(sem, REPORTER_WAIT_MS)) {
            printErrorMsgf("figures of structure %d of shared memory %d could not be carried over", i, oldId);
            continue;
        }
        moveUnreadFigures(from[i], e.shmPtr[i % e.numStructures]);
        storeSemSignal(sem);
    }

    // The configuration, version included, so a copy taken from the kept
    // store is not taken again; the kept store is marked removed under the
    // store lock, as a stop marks it, so that no push lands there unseen.
    const bool locked = wa_lock() == 1;
    std::memcpy(static_cast<void*>(e.shmConfig), old, sizeof(ConfigArea));
    if (locked) {
        __atomic_store_n(&old->configVersion, STORE_REMOVED, __ATOMIC_RELEASE);
        wa_unlock();
    }
    takeStoreConfig();

    for (int i = 0; i < oldCount && oldSemaphores; ++i)
        if (oldSemaphores[i] >= 0) storeSemDelete(oldSemaphores[i]);
    std::free(oldSemaphores);
    sysOps.shmdt(old);
    sysOps.shmctl(oldId, IPC_RMID, nullptr);
    doTheShmWork();
    printErrorMsgf("shared memory %d carried over into %d", oldId, e.shmid);
    return 1;
}

}  // namespace

int reloadSharedMemory(int serverType, const KeptStore* kept) {
    EngineState& e = engineState;
    // This image still serves a store: a creation decides (and refuses, for
    // front ends that refuse a second one).
    if (e.storeAlive) return createSharedMemory(serverType);
    long shmid = -1, structures = 0;
    if (kept) {
        if (kept->creatorPid == getpid()) {
            shmid = kept->shmid;
            structures = kept->numStructures;
        }
    } else {
        StoreInfo info;
        if (readStoreInfo(&info) && info.hasId) {
            shmid = info.id;
            structures = info.structures;
        }
    }
    ConfigArea* old = attachKeptStore(shmid, structures);
    if (!old) return createSharedMemory(serverType);
    if (e.numStructures < 1) e.numStructures = 1;
    if (structures == e.numStructures) return takeUpKeptStore(serverType, static_cast<int>(shmid), old);
    return carryIntoNewStore(serverType, static_cast<int>(shmid), old, static_cast<int>(structures));
}

}  // namespace qv
