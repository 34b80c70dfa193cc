// The monitor thread of a threaded server process: every publishPeriod
// seconds it takes the figures of every thread's accumulator (counts.h tells
// how, without stopping the threads that count) and publishes them into the
// process's structure of the store, with the changes of the process's
// levels (open connections, requests in flight) since its last publication;
// it also keeps the configuration copies current.
//
// The store's gauges are the sum of every process's changes: the current
// level, whether or not a reader keeps pace. Each round that finds the
// process holding anything open marks what it publishes, so that a reader
// sees the level even when nothing else happened.
#include "adapter_log.h"
#include "counting.h"
#include "counts.h"
#include "engine.h"
#include "publish.h"
#include "server_info.h"
#include "shim_config.h"
#include "shim_state.h"
#include "start.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace qvshim {

int monitorPeriodMsForTests;

namespace {

// What the monitor has taken from the accumulators and not yet published:
// counters, and the changes of the gauges. Its thread's own (or the exit's,
// once the monitor has stopped).
ResultStruct taken;
// The process's levels: every change ever taken. Only their being non-zero
// is asked.
ResultStruct levels;

int stopRequested;

bool anyLevel() {
    if (levels.totals.openConnections != 0) return true;
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        if (levels.site[s].openConnections != 0) return true;
        for (int c = 0; c < MAX_CATEGORIES; ++c)
            if (levels.category[s][c].inFlight != 0) return true;
    }
    return false;
}

void addGaugeChanges(ResultStruct& to, const ResultStruct& from) {
    to.totals.openConnections += from.totals.openConnections;
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        to.site[s].openConnections += from.site[s].openConnections;
        for (int c = 0; c < MAX_CATEGORIES; ++c) to.category[s][c].inFlight += from.category[s][c].inFlight;
    }
}

// Adds a buffer the monitor now owns to `taken`, then empties it.
void take(ResultStruct& b) {
    if (b.totalsUpdated || b.sitesUpdated || b.categoriesUpdated) {
        qv::addAccumulator(taken, b);
        addGaugeChanges(levels, b);
    }
    qv::reinitializeResult(&b, 1, qv::PART_ALL);
}

int intervalMs() {
    if (monitorPeriodMsForTests > 0) return monitorPeriodMsForTests;
    int which = -1;
    const int period = beginClassifying(&which).area.publishPeriod;
    endClassifying(which);
    return (period > 0 ? period : DEFAULT_PUBLISH_PERIOD) * 1000;
}

// Sleeps the interval, in short steps so that a stop request is seen. A
// configuration pushed meanwhile is taken at once, and with it its period:
// a server started with the default period of a minute would otherwise
// wait that long before a shorter period could apply.
void sleepInterval(const ConfigArea* store) {
    for (int left = intervalMs(); left > 0 && !__atomic_load_n(&stopRequested, __ATOMIC_ACQUIRE);) {
        const int step = left < 100 ? left : 100;
        const struct timespec pause = {0, step * 1000000L};
        nanosleep(&pause, nullptr);
        left -= step;
        // The copy may also have been refreshed by a server thread that
        // classified a request: the period is looked at every step.
        if (store) refreshShimConfig(store);
        const int period = intervalMs();
        if (left > period) left = period;
    }
}

void* monitor(void*) {
    OwnIo own;
    const ConfigArea* store = qv::storeConfigArea();
    if (store) refreshShimConfig(store);
    const int kind = webServerType;
    if (kind == WS_PREFORK) {
        qv::printErrorMsg("Apache not supported in monitor()!");
        return nullptr;
    }
    if (kind != WS_NETSCAPE && kind != WS_IPLANET6 && kind != WS_THREADED_APACHE) {
        qv::printErrorMsg("This Web server type not supported ");
        return nullptr;
    }
    sleepInterval(store);
    if (__atomic_load_n(&stopRequested, __ATOMIC_ACQUIRE)) return nullptr;
    if (!store || qv::storeStructureCount() < 1) {
        qv::printErrorMsgf("cannot get the shared memory ptr for pid = %d", static_cast<int>(getpid()));
        return nullptr;
    }
    while (!__atomic_load_n(&stopRequested, __ATOMIC_ACQUIRE)) {
        if (!publishSlots() && !qv::storeSemaphoresPresent()) {
            qv::printErrorMsg("In Monitor Cannot lock shared memory structure ");
            return nullptr;
        }
        sleepInterval(store);
        refreshShimConfig(store);
    }
    return nullptr;
}

}  // namespace

void monitorAfterForkInChild() {
    std::memset(static_cast<void*>(&taken), 0, sizeof taken);
    std::memset(static_cast<void*>(&levels), 0, sizeof levels);
}

int publishSlots() {
    takeEveryAccumulator(take);
    if (anyLevel()) qv::markAccumulator(taken);
    if (!taken.totalsUpdated && !taken.sitesUpdated && !taken.categoriesUpdated) return 1;
    // The configuration the figures are published under is held for the
    // publication: a server thread may refresh the copies meanwhile.
    int which = -1;
    qv::PublishOptions options;
    options.config = &beginClassifying(&which);
    options.openConnections = true;
    options.gaugeChanges = true;
    options.refreshConfig = false;
    // Not published now (the store semaphore was not had in time): the
    // figures and changes stay in `taken` for the next round.
    const int published = qv::writeResult(taken, options);
    endClassifying(which);
    return published;
}

void startMonitor() {
    if (shim.monitorStarted) return;
    // The server's signals must reach the server's own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    if (pthread_create(&shim.tid, nullptr, monitor, nullptr) == 0) shim.monitorStarted = 1;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void stopMonitorForTests() { stopMonitor(); }

void stopMonitor() {
    if (!shim.monitorStarted || pthread_equal(pthread_self(), shim.tid)) return;
    __atomic_store_n(&stopRequested, 1, __ATOMIC_RELEASE);
    pthread_join(shim.tid, nullptr);
    shim.monitorStarted = 0;
    __atomic_store_n(&stopRequested, 0, __ATOMIC_RELEASE);
}

}  // namespace qvshim
