#include "engine.h"

#include "adapter_log.h"
#include "counting.h"
#include "engine_state.h"
#include "publish.h"
#include "store_create.h"
#include "store_semaphore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace qv {

EngineState engineState;

namespace {

// Serialises the accumulator, the configuration copy and publication between
// the threads of one process.
pthread_mutex_t engineMutex = PTHREAD_MUTEX_INITIALIZER;

struct EngineLock {
    EngineLock() { pthread_mutex_lock(&engineMutex); }
    ~EngineLock() { pthread_mutex_unlock(&engineMutex); }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;
};

// One transaction more towards the next publication; the caller holds the
// mutex.
void publishIfDue() {
    EngineState& e = engineState;
    if (countTowardsPublication(e.currentRequestCount, e.requestInterval)) writeResult(*e.results);
}

inline bool anythingPending(const ResultStruct& r) {
    return r.totalsUpdated || r.sitesUpdated || r.categoriesUpdated;
}

// A push reached the store since the copy was taken. The accumulator's site
// and category figures were counted under the copy, so they are published
// under it first, and the publication takes the new configuration; when
// that publication cannot be made now, the copy stays and the next
// transaction tries again. The caller holds the mutex.
__attribute__((noinline, cold)) void takeNewerConfig(EngineState& e) {
    if (e.results->sitesUpdated || e.results->categoriesUpdated) {
        if (writeResult(*e.results)) e.currentRequestCount = 0;
        return;
    }
    refreshConfigCopy(e.config, e.shmConfig);
}

// Before each classification: a transaction counts under the configuration
// that the store holds when it is measured, so the first request after a
// push already counts for its site and categories. A load and a compare
// while the configuration stays. The caller holds the mutex.
inline void followConfig(EngineState& e) {
    if (storeConfigIsNewer(e.config, e.shmConfig)) [[unlikely]]
        takeNewerConfig(e);
}

void clearRequestInfo(RequestInfo& info) {
    reinitializeRequestInfo(&info);
    info.site = -1;
}

}  // namespace

void selectFrontEnd(const FrontEnd& frontEnd) { engineState.frontEnd = &frontEnd; }

int startEngine(const EngineStart& start) {
    EngineState& e = engineState;
    EngineLock lock;
    if (start.frontEnd) e.frontEnd = start.frontEnd;
    const int fits = std::snprintf(e.infoFile, sizeof e.infoFile, "%s", start.infoFile ? start.infoFile : "");
    if (fits < 0 || static_cast<std::size_t>(fits) >= sizeof e.infoFile) e.infoFile[0] = '\0';
    e.listenString = start.listenString;
    e.numStructures = start.numStructures < 1 ? 1 : start.numStructures;
    e.requestInterval = start.requestInterval;
    e.bucketNumber = 0;
    e.currentRequestCount = 0;
    clearRequestInfo(e.requestInfo);
    const int created = start.reload ? reloadSharedMemory(start.serverType, start.kept)
                                     : createSharedMemory(start.serverType);
    if (created == 1) {
        e.measuring = 1;
        e.countingPid = getpid();
        return 1;
    }
    if (engineFrontEnd().msgDisabled) printErrorMsg(engineFrontEnd().msgDisabled);
    e.measuring = 0;
    return 0;
}

void startChild() {
    EngineState& e = engineState;
    EngineLock lock;
    if (!e.measuring) return;
    e.countingPid = getpid();
    e.bucketNumber = static_cast<int>(getpid() % e.numStructures);
    refreshConfigCopy(e.config, e.shmConfig);
}

int measureTransaction(const Transaction& t) {
    EngineState& e = engineState;
    if (!e.measuring) return -1;
    RequestInfo info;
    info.site = -1;
    info.categoryCount = 0;
    info.receivedBytes = 0;
    EngineLock lock;
    if (!e.results) return -1;
    followConfig(e);
    if (e.config.area.siteCount > 0 && t.host) {
        getMatchWebSite(e.config, t.host, t.hostLength, &info);
        if (info.site >= 0 && t.uri) {
            const int length = t.uriLength >= 0 ? t.uriLength : static_cast<int>(strnlen(t.uri, INT32_MAX));
            if (length > 0) matchCategory(e.config, t.uri, length, &info);
        }
    }
    double responseTime = 0.0;
    if (info.site >= 0 && info.categoryCount > 0) {
        const struct timeval now = requestClock();
        responseTime = (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 0.000001) - t.startTime;
    }
    countTransaction(*e.results, info, t.status / 100, t.bytes, responseTime);
    publishIfDue();
    return info.site;
}

void measureRequestRead(const char* host, int hostLength, const char* uri, int uriLength) {
    EngineState& e = engineState;
    if (!e.measuring) return;
    EngineLock lock;
    if (!e.results) return;
    followConfig(e);
    RequestInfo& info = e.requestInfo;
    clearRequestInfo(info);
    if (host) {
        getMatchWebSite(e.config, host, hostLength, &info);
        if (info.site >= 0 && uri && uriLength > 1) matchCategory(e.config, uri, uriLength, &info);
    }
    countConnectionOpened(*e.results);
    countRequestHead(*e.results, info, true);
}

void measureRequestLogged(int status, int32_t bytes) {
    EngineState& e = engineState;
    if (!e.measuring) return;
    EngineLock lock;
    if (!e.results) return;
    RequestInfo& info = e.requestInfo;
    countResponse(*e.results, info, status / 100, LOWER_IN_FLIGHT_ABOVE_ZERO);
    countBytesSent(*e.results, info, bytes < 0 ? 0 : bytes);
    countConnectionClosed(*e.results, info, false);
    clearRequestInfo(info);
    publishIfDue();
}

void stopChild() {
    EngineState& e = engineState;
    EngineLock lock;
    // A process forked to run another program inherits the figures of the
    // process that counted them; only that one publishes them.
    if (!e.measuring || !e.results || e.countingPid != getpid() || !anythingPending(*e.results)) return;
    e.currentRequestCount = 0;
    writeResult(*e.results);
}

void stopEngine() {
    EngineLock lock;
    if (!engineState.measuring || !isCreator()) return;
    // A creator that stays attached to a store it no longer serves would
    // keep the segment in the system after the next start has deleted it.
    if (engineFrontEnd().removesStoreAtStop)
        removeStore();
    else
        forgetStore();
    engineState.measuring = 0;
}

void keepStoreForReload(KeptStore* kept) {
    EngineLock lock;
    EngineState& e = engineState;
    if (!e.measuring || !isCreator()) return;
    if (kept) *kept = KeptStore{.shmid = e.shmid, .numStructures = e.numStructures, .creatorPid = getpid()};
    forgetStore();
    e.measuring = 0;
}

int isMeasuring() { return engineState.measuring; }

int isCreator() { return engineState.storeAlive && engineState.creatorPid == getpid() ? 1 : 0; }

void lockEngine() { pthread_mutex_lock(&engineMutex); }
void unlockEngine() { pthread_mutex_unlock(&engineMutex); }
void reinitEngineLockInChild() { pthread_mutex_init(&engineMutex, nullptr); }

void setPublicationBucket(int bucket) {
    EngineLock lock;
    engineState.bucketNumber = bucket;
    engineState.countingPid = getpid();
}

int storeStructureCount() { return engineState.shmConfig ? engineState.numStructures : 0; }

const ConfigArea* storeConfigArea() { return engineState.shmConfig; }

int32_t storeMasterPid() {
    const ConfigArea* store = engineState.shmConfig;
    // Other processes of the server write it at any time.
    return store ? __atomic_load_n(&store->masterPid, __ATOMIC_RELAXED) : MASTER_PID_NONE;
}

void setStoreMasterPid(int32_t pid) {
    if (ConfigArea* store = engineState.shmConfig) __atomic_store_n(&store->masterPid, pid, __ATOMIC_RELAXED);
}

int storeSemaphoresPresent() {
    const EngineState& e = engineState;
    if (!e.shmPtr) return 0;
    for (int i = 0; i < e.numStructures; ++i)
        if (!storeSemExists(e.shmPtr[i].semaphoreId)) return 0;
    return 1;
}

void resetEngineForTests() {
    EngineLock lock;
    forgetStore();
    std::free(engineState.results);
    std::memset(static_cast<void*>(&engineState), 0, sizeof engineState);
    engineState.shmid = -1;
}

}  // namespace qv
