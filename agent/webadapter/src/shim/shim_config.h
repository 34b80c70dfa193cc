// The configuration copies the server threads classify against. The copy
// is refreshed while other threads classify (by the monitor thread, or by a
// WS_PREFORK process after each publication), so there are two: threads
// classify against the current one, and a refresh rebuilds the other, once
// no thread still reads it, and then makes it current. A copy in use is
// never written, and no classification sees a partly built one.
#pragma once

#include "classify.h"

namespace qvshim {

// Marks the current copy in use by this thread and returns it; `which`
// tells endClassifying what to release.
const qv::ConfigCopy& beginClassifying(int* which);
void endClassifying(int which);

// The current copy, for the thread that refreshes it (which never races
// itself) and for its publication.
const qv::ConfigCopy& currentConfig();

// If the store's configuration is newer than the current copy, builds it
// into the other copy and makes that current. 1 if it did. One thread at
// a time.
int refreshShimConfig(const ConfigArea* store);

// Tests only: both copies empty again.
void resetShimConfigForTests();

}  // namespace qvshim
