/*
 * Builds System V shared memory stores for the tests and inspects what the reporter code does with
 * them. The constructor creates and attaches a segment, fills in its header and semaphores, then
 * lets the reporter attach the same segment, so both work on one memory through separate mappings.
 * The publish methods overwrite figures without taking the semaphore, while the add methods hold
 * it and accumulate until a read clears the update flag. The functions at the end ask the kernel
 * about mappings and semaphores. A guarded store temporarily changes the global sysOps, so
 * construction must not overlap with other reporter calls.
 */
#include "test_store.h"

#include "reporter_core.h"
#include "store_semaphore.h"
#include "sys_ops.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

using qv::libcSysOps;
using qv::storeSemCreate;
using qv::storeSemSetFree;
using qv::storeSemSignal;
using qv::storeSemWait;
using qv::sysOps;

namespace {

// Where the next reporter attachment is to go (SHM_REMAP over a reservation).
void* guardedPlace = nullptr;

// Ignores the requested address. SHM_REMAP is needed because the reservation already occupies the
// range, and shmat would otherwise refuse it.
void* attachAtGuardedPlace(int shmid, const void*, int flags) {
    return shmat(shmid, guardedPlace, flags | SHM_REMAP);
}

}  // namespace

TestStore::TestStore(int structures, bool semaphores, bool guarded) : structures_(structures) {
    const std::size_t size = storeSegmentSize(structures);
    shmid_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid_ < 0) std::abort();
    base_ = shmat(shmid_, nullptr, 0);
    if (base_ == reinterpret_cast<void*>(-1)) std::abort();
    // The kernel hands out new segments zeroed, so counters and update flags already start at 0.
    ConfigArea& c = config();
    c.publishPeriod = DEFAULT_PUBLISH_PERIOD;
    c.configVersion = CONFIG_NONE;
    c.masterPid = MASTER_PID_NONE;
    for (int i = 0; i < structures; ++i) {
        // Set even when no semaphore follows, because the zero of a fresh segment would be a valid
        // semaphore id.
        result(i).semaphoreId = NO_SEMAPHORE;
        if (!semaphores) continue;
        const int semid = storeSemCreate();
        if (semid < 0 || !storeSemSetFree(semid)) std::abort();
        createdSemaphores_.push_back(semid);
        result(i).semaphoreId = semid;
    }
    if (guarded) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: 5000 bytes with 4096-byte pages become 8192. The 16 pages
        // reserved behind stay PROT_NONE, so a reporter access just past the segment faults.
        const std::size_t mapped = (size + page - 1) / page * page;
        reserveSize_ = mapped + 16 * page;
        reserve_ = mmap(nullptr, reserveSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (reserve_ == MAP_FAILED) std::abort();
        guardedPlace = reserve_;
        sysOps.shmat = attachAtGuardedPlace;
    }
    reporterAddress_ = reporterCheckShmid(shmid_);
    // Puts back the whole table, including any override a test installed before building the
    // store.
    sysOps = libcSysOps;
    if (reporterAddress_ == -1) std::abort();
}

TestStore::~TestStore() {
    // Nothing if a reporter detached it already (store removal).
    reporterDetach(reporterAddress_);
    // Reads the ids through base_, so this has to come before shmdt. An id that is removed twice
    // merely makes the second semctl fail.
    for (int i = 0; i < structures_; ++i) {
        const int semid = result(i).semaphoreId;
        if (semid >= 0) semctl(semid, 0, IPC_RMID);
    }
    for (const int semid : createdSemaphores_) semctl(semid, 0, IPC_RMID);
    shmctl(shmid_, IPC_RMID, nullptr);
    shmdt(base_);
    if (reserve_) munmap(reserve_, reserveSize_);
}

// Replaces the block instead of adding to it, and sets the flag that tells a reader there are new
// figures.
void TestStore::publishTotals(int i, const CounterBlock& block) {
    result(i).totals = block;
    result(i).totalsUpdated = 1;
}

void TestStore::publishSite(int i, int site, const CounterBlock& block) {
    result(i).site[site] = block;
    result(i).sitesUpdated = 1;
}

void TestStore::publishCategory(int i, int site, int category, const CategoryResult& figures) {
    result(i).category[site][category] = figures;
    result(i).categoriesUpdated = 1;
}

namespace {

// Holds a structure's semaphore (when it has one) for a publication.
class Publication {
public:
    // A negative id means there is no semaphore to take. A wait that runs out aborts the test
    // program instead of publishing without the lock.
    explicit Publication(const ResultStruct& r) : semid_(r.semaphoreId) {
        if (semid_ >= 0 && !storeSemWait(semid_, 5000)) std::abort();
    }
    ~Publication() {
        if (semid_ >= 0) storeSemSignal(semid_);
    }

private:
    int semid_;
};

}  // namespace

void TestStore::addSite(int i, int site, const CounterBlock& block) {
    ResultStruct& r = result(i);
    Publication hold(r);
    // A cleared flag means the old figures were read, so they go before new ones are added. Adding
    // 3 and then 2 requests gives 5, but only 2 if a read came between. The flag covers the whole
    // structure, hence all its sites are reset.
    if (r.sitesUpdated == 0) {
        for (CounterBlock& b : r.site) b = CounterBlock{};
        r.sitesUpdated = 1;
    }
    CounterBlock& to = r.site[site];
    to.connections += block.connections;
    to.requests += block.requests;
    to.bytesSent += block.bytesSent;
    to.bytesReceived += block.bytesReceived;
    to.errors += block.errors;
    to.abortedConnections += block.abortedConnections;
    to.openConnections += block.openConnections;
    to.status3xx += block.status3xx;
    to.status4xx += block.status4xx;
    to.status5xx += block.status5xx;
}

void TestStore::addCategory(int i, int site, int category, const CategoryResult& figures) {
    ResultStruct& r = result(i);
    Publication hold(r);
    if (r.categoriesUpdated == 0) {
        for (auto& entries : r.category)
            for (CategoryResult& e : entries) {
                // Padding is carried across the reset, so a value a test placed there survives.
                const int32_t padding = e.padding;
                e = CategoryResult{};
                e.padding = padding;
            }
        r.categoriesUpdated = 1;
    }
    CategoryResult& to = r.category[site][category];
    to.bytesSent += figures.bytesSent;
    to.requests += figures.requests;
    to.errors += figures.errors;
    to.abortedRequests += figures.abortedRequests;
    to.inFlight += figures.inFlight;
    to.responseTimeSum += figures.responseTimeSum;
}

RawSegment::RawSegment(std::size_t size) : size_(size) {
    shmid_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid_ < 0) std::abort();
    base_ = shmat(shmid_, nullptr, 0);
    if (base_ == reinterpret_cast<void*>(-1)) std::abort();
}

RawSegment::~RawSegment() {
    shmdt(base_);
    shmctl(shmid_, IPC_RMID, nullptr);
}

namespace {

// For System V segments Linux shows the shmid in the inode column, which lets a mapping be traced
// to its segment.
struct Mapping {
    uintptr_t start, end;
    unsigned long inode;
    bool sysv;
};

std::vector<Mapping> mappings() {
    std::vector<Mapping> out;
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) std::abort();
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        Mapping m{};
        unsigned long offset;
        char perms[8], device[16];
        int consumed = 0;
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &m.start, &m.end, perms, &offset, device, &m.inode,
                        &consumed) < 6)
            continue;
        // consumed is the offset of the path, so this asks whether the path begins with "/SYSV",
        // not merely contains it.
        m.sysv = std::strstr(line + consumed, "/SYSV") == line + consumed;
        out.push_back(m);
    }
    std::fclose(f);
    return out;
}

}  // namespace

// Gives the shmid of the segment at that address, -2 for some other mapping and -1 for unmapped
// memory.
int segmentMappedAt(int64_t address) {
    const uintptr_t a = static_cast<uintptr_t>(address);
    for (const Mapping& m : mappings())
        if (a >= m.start && a < m.end) return m.sysv ? static_cast<int>(m.inode) : -2;
    return -1;
}

// Counts attachments in this process only; an intact TestStore has two, its own and the
// reporter's.
int mappingsOf(int shmid) {
    int n = 0;
    for (const Mapping& m : mappings())
        if (m.sysv && m.inode == static_cast<unsigned long>(shmid)) ++n;
    return n;
}

// Any semctl failure counts as absence, not just a removed id.
bool semaphoreExists(int semid) {
    struct semid_ds ds;
    union { int val; struct semid_ds* buf; } arg;
    arg.buf = &ds;
    return semctl(semid, 0, IPC_STAT, arg) == 0;
}

int semaphoreValue(int semid) { return semctl(semid, 0, GETVAL); }
