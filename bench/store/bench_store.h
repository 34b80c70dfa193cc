// A store for the publication benchmarks: a real segment with one structure
// and its semaphore, attached as the engine's creator would have it, without
// the creator's files.
#pragma once

#include "bench_configs.h"
#include "counting.h"
#include "engine.h"
#include "engine_state.h"
#include "publish.h"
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
        qv::EngineState& e = qv::engineState;
        qv::selectFrontEnd(qv::apache2FrontEnd);
        id_ = shmget(IPC_PRIVATE, storeSegmentSize(1), IPC_CREAT | 0600);
        if (id_ < 0) std::abort();
        e.shmConfig = static_cast<ConfigArea*>(shmat(id_, nullptr, 0));
        if (e.shmConfig == reinterpret_cast<ConfigArea*>(-1)) std::abort();
        shmctl(id_, IPC_RMID, nullptr);  // freed when the benchmark exits
        e.shmPtr = storeResults(e.shmConfig);
        e.numStructures = 1;
        std::memcpy(e.shmConfig, &b.config, sizeof b.config);
        semid_ = qv::storeSemCreate();
        if (semid_ < 0 || !qv::storeSemSetFree(semid_)) std::abort();
        e.shmPtr[0].semaphoreId = semid_;
        if (!qv::createResultStruct(WS_THREADED_APACHE)) std::abort();
        qv::installConfig(e.config, b.config);
        qv::getMatchWebSite(e.config, b.host.data(), static_cast<int>(b.host.size()), &info);
        qv::matchCategory(e.config, b.uri.data(), static_cast<int>(b.uri.size()), &info);
    }
    ~BenchStore() {
        qv::storeSemDelete(semid_);
        shmdt(qv::engineState.shmConfig);
    }
    qv::RequestInfo info{};

private:
    int id_ = -1;
    int semid_ = -1;
};

}  // namespace qvbench
