// Publication: adding an accumulator into the process's structure of the
// store under that structure's semaphore, and starting it afresh. The store
// semaphore is the only cross-process lock of the engine, and every wait on
// it is bounded (store_semaphore.h): a publication that does not get it in
// time is skipped and the figures stay for the next one.
#pragma once

#include "store_layout.h"

#include <cstdint>

namespace qv {

struct ConfigCopy;

// What a publication takes from the caller instead of the engine's defaults.
struct PublishOptions {
    // The configuration whose sites and categories the accumulator counted;
    // null: the engine's copy.
    const ConfigCopy* config = nullptr;
    // Add the open-connection gauges of the totals and the sites (an
    // accumulator that holds a snapshot of them, like the socket shim's
    // monitor); otherwise they are not published.
    bool openConnections = false;
    // The accumulator's gauges are changes of the publishing process's
    // levels since its last publication, not the levels themselves: they are
    // added as they stand (negative too), a part a reader consumed keeps the
    // store's gauges when it is started afresh (they are the sum of every
    // process's changes: the current level), and the accumulator's gauges
    // are zeroed with the rest of what was published.
    bool gaugeChanges = false;
    // Refresh the engine's configuration copy afterwards.
    bool refreshConfig = true;
    // The sites (bit s for site s) to visit besides those that counted a
    // request since the last publication; null: every configured site. For
    // an accumulator whose sites change only through the events of one
    // request at a time: after a publication, the sites whose category
    // gauges it left not zero, which it writes here, and the site of the
    // request then in progress, which the caller adds. Any other site holds
    // nothing to publish, and is neither read nor zeroed.
    uint32_t* carriedSites = nullptr;
};

// Allocates the process's accumulator for the server kind. 1 on success; 0
// disables measurement in the process.
int createResultStruct(int serverType);

// Publishes the accumulator into the store's structure bucketNumber (zeroing
// first each part whose flag a reader left at 0), zeroes what it published
// (the gauges stay), and refreshes the engine's configuration copy. The
// caller holds the engine's process mutex. Returns 1 if it published.
int writeResult(ResultStruct& accumulator);
int writeResult(ResultStruct& accumulator, const PublishOptions& options);

}  // namespace qv
