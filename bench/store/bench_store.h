// A store for the publication benchmarks: a real segment with one structure
// and its semaphore, attached as the engine's creator would have it, without
// the creator's files.
#pragma once

#include "accumulate.h"
#include "bench_configs.h"
#include "store_create.h"
#include "server_info.h"
#include "store_semaphore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/shm.h>

namespace qvbench {

class BenchStore {
public:
    explicit BenchStore(const BenchConfig& b) {
        id_ = shmget(IPC_PRIVATE, storeSegmentSize(1), IPC_CREAT | 0600);
        if (id_ < 0) std::abort();
        shmConfig = static_cast<ConfigArea*>(shmat(id_, nullptr, 0));
        if (shmConfig == reinterpret_cast<ConfigArea*>(-1)) std::abort();
        shmctl(id_, IPC_RMID, nullptr);  // freed when the benchmark exits
        shmPtr = storeResults(shmConfig);
        numStructures = 1;
        std::memcpy(shmConfig, &b.config, sizeof b.config);
        semid_ = storeSemCreate();
        if (semid_ < 0 || !storeSemSetFree(semid_)) std::abort();
        shmPtr[0].semaphoreId = semid_;
        if (!createResultStruct(WS_THREADED_APACHE)) std::abort();
        installConfigInfo(b.config);
        getMatchWebSite(b.host.data(), static_cast<int>(b.host.size()), &info);
        matchCategory(b.uri.data(), static_cast<int>(b.uri.size()), &info);
    }
    ~BenchStore() {
        storeSemDelete(semid_);
        shmdt(shmConfig);
    }
    RequestInfo info{};

private:
    int id_ = -1;
    int semid_ = -1;
};

}  // namespace qvbench
