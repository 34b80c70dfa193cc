#include "test_store.h"

#include "store_semaphore.h"

#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

TestStore::TestStore(int structures, bool semaphores, bool guarded) : structures_(structures) {
    const std::size_t size = storeSegmentSize(structures);
    shmid_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid_ < 0) std::abort();
    if (guarded) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t mapped = (size + page - 1) / page * page;
        reserveSize_ = mapped + 16 * page;
        reserve_ = mmap(nullptr, reserveSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (reserve_ == MAP_FAILED) std::abort();
        base_ = shmat(shmid_, reserve_, SHM_REMAP);
    } else {
        base_ = shmat(shmid_, nullptr, 0);
    }
    if (base_ == reinterpret_cast<void*>(-1)) std::abort();
    ConfigArea& c = config();
    c.publishPeriod = DEFAULT_PUBLISH_PERIOD;
    c.configVersion = CONFIG_NONE;
    c.masterPid = MASTER_PID_NONE;
    for (int i = 0; i < structures; ++i) {
        result(i).semaphoreId = NO_SEMAPHORE;
        if (!semaphores) continue;
        const int semid = storeSemCreate();
        if (semid < 0 || !storeSemSetFree(semid)) std::abort();
        createdSemaphores_.push_back(semid);
        result(i).semaphoreId = semid;
    }
}

TestStore::~TestStore() {
    struct shmid_ds ds;
    const bool alive = shmctl(shmid_, IPC_STAT, &ds) == 0;
    // The semaphore identifiers are read before detaching, unless a reporter
    // has already detached our address (store removal).
    if (alive) {
        void* view = shmat(shmid_, nullptr, SHM_RDONLY);
        if (view != reinterpret_cast<void*>(-1)) {
            for (int i = 0; i < structures_; ++i) {
                const int semid = storeResults(view)[i].semaphoreId;
                if (semid >= 0) semctl(semid, 0, IPC_RMID);
            }
            shmdt(view);
        }
        shmctl(shmid_, IPC_RMID, nullptr);
    }
    for (const int semid : createdSemaphores_) semctl(semid, 0, IPC_RMID);
    shmdt(base_);
    if (reserve_) munmap(reserve_, reserveSize_);
}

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

bool semaphoreExists(int semid) {
    struct semid_ds ds;
    union { int val; struct semid_ds* buf; } arg;
    arg.buf = &ds;
    return semctl(semid, 0, IPC_STAT, arg) == 0;
}

int semaphoreValue(int semid) { return semctl(semid, 0, GETVAL); }
