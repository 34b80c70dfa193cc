// Publication: adding an accumulator into the process's structure of the
// store under that structure's semaphore, and starting it afresh. The store
// semaphore is the only cross-process lock of the engine, and every wait on
// it is bounded (store_semaphore.h): a publication that does not get it in
// time is skipped and the figures stay for the next one.
#pragma once

#include "store_layout.h"

namespace qv {

// Allocates the process's accumulator for the server kind. 1 on success; 0
// disables measurement in the process.
int createResultStruct(int serverType);

// Publishes the accumulator into the store's structure bucketNumber (zeroing
// first each part whose flag a reader left at 0), zeroes what it published
// (the gauges stay), and refreshes the engine's configuration copy. The
// caller holds the engine's process mutex. Returns 1 if it published.
int writeResult(ResultStruct& accumulator);

}  // namespace qv
