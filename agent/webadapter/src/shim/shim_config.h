// The configuration copies the server threads classify against. The copy
// is refreshed while other threads classify (by the monitor thread, or by a
// WS_PREFORK process after each publication), so there are two: threads
// classify against the current one, and a refresh rebuilds the other, once
// no thread still reads it, and then makes it current. A copy in use is
// never written, and no classification sees a partly built one.
#pragma once

#include "classify.h"

#include <cstdint>

namespace qvshim {

// Marks the current copy in use by this thread and returns it; `which`
// tells endClassifying what to release.
const qv::ConfigCopy& beginClassifying(int* which);
void endClassifying(int which);

// The current copy, for the thread that refreshes it (which never races
// itself) and for its publication.
const qv::ConfigCopy& currentConfig();

// If the store's configuration is newer than the current copy, builds it
// into the other copy and makes that current. 1 if it did. Refreshes are
// serialised by the refresh lock.
int refreshShimConfig(const ConfigArea* store);

// The same for a server thread about to classify a request: one load of the
// store's version word when nothing changed; when another thread is
// refreshing already, its refresh is waited for.
inline int refreshShimConfigIfNewer(const ConfigArea* store);

// The refresh lock, for the fork handlers; a child starts it afresh and
// forgets the readers of threads that did not follow it.
void lockShimConfig();
void unlockShimConfig();
void shimConfigAfterForkInChild();

// Tests only: both copies empty again.
void resetShimConfigForTests();

namespace shimconfig_detail {
int32_t currentVersion();
int refreshNewer(const ConfigArea* store);
}  // namespace shimconfig_detail

inline int refreshShimConfigIfNewer(const ConfigArea* store) {
    if (!store || __atomic_load_n(&store->configVersion, __ATOMIC_ACQUIRE) <= shimconfig_detail::currentVersion())
        return 0;
    return shimconfig_detail::refreshNewer(store);
}

}  // namespace qvshim
