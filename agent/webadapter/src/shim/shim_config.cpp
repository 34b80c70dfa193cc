#include "shim_config.h"

#include <cstring>
#include <pthread.h>
#include <sched.h>

namespace qvshim {

namespace {

// Zero-filled, a copy is an empty configuration of version 0, so the first
// configuration pushed into a store is newer.
qv::ConfigCopy copies[2];
int32_t readers[2];     // threads classifying against each copy
int32_t current;        // the copy new classifications take
int32_t currentVersion_; // its configuration version, for the look before each classification

}  // namespace

const qv::ConfigCopy& beginClassifying(int* which) {
    for (;;) {
        const int32_t w = __atomic_load_n(&current, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&readers[w], 1, __ATOMIC_SEQ_CST);
        // A refresh that made the other copy current meanwhile may be about
        // to rebuild this one: let it, and take the current one.
        if (__atomic_load_n(&current, __ATOMIC_SEQ_CST) == w) {
            *which = w;
            return copies[w];
        }
        __atomic_fetch_sub(&readers[w], 1, __ATOMIC_RELEASE);
    }
}

void endClassifying(int which) { __atomic_fetch_sub(&readers[which], 1, __ATOMIC_RELEASE); }

const qv::ConfigCopy& currentConfig() { return copies[__atomic_load_n(&current, __ATOMIC_ACQUIRE)]; }

namespace {

// One refresh at a time: the monitor's and a server thread's.
pthread_mutex_t refreshLock = PTHREAD_MUTEX_INITIALIZER;

int refreshLocked(const ConfigArea* store) {
    const int32_t now = __atomic_load_n(&current, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&store->configVersion, __ATOMIC_ACQUIRE) <= copies[now].area.configVersion) return 0;
    const int32_t other = 1 - now;
    // Classifications that took the other copy before it stopped being
    // current last time are short: they end within one request's head.
    while (__atomic_load_n(&readers[other], __ATOMIC_SEQ_CST) != 0) sched_yield();
    // Built whole in the other copy, from the version the current one has:
    // the store may move on meanwhile, and the next refresh copies it again.
    copies[other].area.configVersion = copies[now].area.configVersion;
    if (!qv::refreshConfigCopy(copies[other], store)) return 0;
    __atomic_store_n(&current, other, __ATOMIC_SEQ_CST);
    __atomic_store_n(&currentVersion_, copies[other].area.configVersion, __ATOMIC_RELEASE);
    return 1;
}

}  // namespace

int refreshShimConfig(const ConfigArea* store) {
    if (!store) return 0;
    pthread_mutex_lock(&refreshLock);
    const int refreshed = refreshLocked(store);
    pthread_mutex_unlock(&refreshLock);
    return refreshed;
}

namespace shimconfig_detail {

int32_t currentVersion() { return __atomic_load_n(&currentVersion_, __ATOMIC_ACQUIRE); }

int refreshNewer(const ConfigArea* store) {
    // Another thread may be rebuilding the copy already: it is waited for,
    // so that this request counts under the configuration too.
    return refreshShimConfig(store);
}

}  // namespace shimconfig_detail

void lockShimConfig() { pthread_mutex_lock(&refreshLock); }
void unlockShimConfig() { pthread_mutex_unlock(&refreshLock); }

void shimConfigAfterForkInChild() {
    pthread_mutex_init(&refreshLock, nullptr);
    // Classifications of the parent's other threads did not come along.
    readers[0] = readers[1] = 0;
}

void resetShimConfigForTests() {
    std::memset(static_cast<void*>(copies), 0, sizeof copies);
    readers[0] = readers[1] = 0;
    current = 0;
    currentVersion_ = 0;
}

}  // namespace qvshim
