// The monitor thread of a threaded server process: every publishPeriod
// seconds it takes the figures of every slot (slot.h tells how, without
// stopping the threads that count) and publishes them into the process's
// structure of the store; it also keeps the configuration copies current.
#include "adapter_log.h"
#include "counting.h"
#include "engine.h"
#include "publish.h"
#include "server_info.h"
#include "shim_config.h"
#include "shim_state.h"
#include "slot.h"
#include "start.h"

#include <csignal>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace qvshim {

int monitorPeriodMsForTests;

namespace {

// What the monitor has taken from the slots and not yet published; its
// thread's own. The gauges in it are those of the last round only.
ResultStruct taken;

int stopRequested;

// A slot's gauges go into `taken` only when above zero.
void addBlock(CounterBlock& to, const CounterBlock& from) {
    qv::counting_detail::addCounterBlock(to, from, true, qv::counting_detail::GaugeSum::ABOVE_ZERO);
}

inline int within(int n, int limit) { return n < 0 ? 0 : (n > limit ? limit : n); }

// The monitor's part of a slot: switches its owner to the other buffer,
// waits for a section begun before the switch, then adds the buffer it now
// owns to `taken` and zeroes its counters (never its gauges).
void takeSlot(Slot& slot, const ConfigArea& extent) {
    const int32_t old = slot.active;  // only this thread writes it
    // A slot whose owner has not counted since the last switch holds nothing
    // new in either buffer.
    if (__atomic_load_n(&slot.owned, __ATOMIC_ACQUIRE) != old) return;
    __atomic_store_n(&slot.active, 1 - old, __ATOMIC_SEQ_CST);
    const uint32_t seen = __atomic_load_n(&slot.sequence, __ATOMIC_SEQ_CST);
    if (seen & 1) {
        for (int spins = 0; __atomic_load_n(&slot.sequence, __ATOMIC_ACQUIRE) == seen; ++spins) {
            if (spins < 64) {
                sched_yield();
            } else {
                const struct timespec pause = {0, 100000};
                nanosleep(&pause, nullptr);
            }
        }
    }
    ResultStruct& b = slot.buffer[old];
    const int sites = within(extent.siteCount, MAX_WEB_SITES);
    if (b.totalsUpdated) {
        addBlock(taken.totals, b.totals);
        taken.totalsUpdated = 1;
        qv::reinitializeResult(&b, 0, qv::PART_TOTALS);
    }
    if (b.sitesUpdated) {
        for (int s = 0; s < sites; ++s) addBlock(taken.site[s], b.site[s]);
        taken.sitesUpdated = 1;
        qv::reinitializeResult(&b, 0, qv::PART_SITES);
    }
    if (b.categoriesUpdated) {
        for (int s = 0; s < sites; ++s) {
            for (int c = 0; c < within(extent.categoryCount[s], MAX_CATEGORIES); ++c) {
                qv::counting_detail::addCategory(taken.category[s][c], b.category[s][c],
                                                 qv::counting_detail::GaugeSum::ABOVE_ZERO);
            }
        }
        taken.categoriesUpdated = 1;
        qv::reinitializeResult(&b, 0, qv::PART_CATEGORIES);
    }
}

// Gauges are published as they stand at each round, never summed over rounds.
void forgetGauges() {
    taken.totals.openConnections = 0;
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        taken.site[s].openConnections = 0;
        for (int c = 0; c < MAX_CATEGORIES; ++c) taken.category[s][c].inFlight = 0;
    }
}

int intervalMs() {
    if (monitorPeriodMsForTests > 0) return monitorPeriodMsForTests;
    const int period = currentConfig().area.publishPeriod;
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
        if (store && refreshShimConfig(store)) {
            const int period = intervalMs();
            if (left > period) left = period;
        }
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

int publishSlots() {
    const ConfigArea& extent = currentConfig().area;
    forgetGauges();
    // Slots never move, and every chunk is in place before the count that
    // covers it is published: the walk needs no lock against their growth.
    const int made = __atomic_load_n(&shim.currMaxSockets, __ATOMIC_ACQUIRE);
    for (int i = 0; i < made; ++i) takeSlot(shim.chunks[i / SLOT_GROWTH][i % SLOT_GROWTH], extent);
    if (!taken.totalsUpdated && !taken.sitesUpdated && !taken.categoriesUpdated) return 1;
    qv::PublishOptions options;
    options.config = &currentConfig();
    options.openConnections = true;
    options.refreshConfig = false;
    // Not published now (the store semaphore was not had in time): the
    // figures stay in `taken` for the next round.
    return qv::writeResult(taken, options);
}

void startMonitor() {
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
