/*
 * Holds the storage behind the shim's process state and the tables exported to the SSL bridges.
 * Connections live in zero-filled pages that makeConnection adds on demand, so a large descriptor
 * limit costs memory only for the ranges used. Tests can tear everything down and return to the
 * load-time values.
 */
#include "shim_state.h"

#include "counts.h"
#include "shim_config.h"
#include "stream.h"

#include <cstdlib>
#include <cstring>

extern "C" {
int ormelanShimEnabled;
int ormelanSslBridged;
int* typeOfSocket;
int* seenWriteOnce;
int currentRequestCount;
}

namespace qvshim {

ShimState shim = {
    .firstListenCall = 1,
    .shimStarted = 0,
    .startUpRan = 0,
    .inheritedScanRan = 0,
    .iplanetWorkerStarted = 0,
    .parentPid = -1,
    .listenPid = -1,
    .currentPid = -1,
    .infoFile = "",
    .httpListenSocket = {},
    .numHttpListenSocket = 0,
    .sslHttpListenSocket = {},
    .numSSLHttpListenSocket = 0,
    .maxSockets = 0,
    .pages = nullptr,
    .kept = nullptr,
    .bridgeTableSize = 0,
    .prefork = 0,
    .forkGeneration = 0,
    .tid = {},
    .monitorStarted = 0,
};

pid_t shimPid;

pthread_mutex_t mt = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mt4 = PTHREAD_MUTEX_INITIALIZER;

__thread int ownIo __attribute__((tls_model("initial-exec")));

Connection* makeConnection(int fd) {
    // As unsigned, a negative fd becomes huge, so one comparison rejects it too; while maxSockets
    // is 0, every fd is rejected.
    if (static_cast<unsigned>(fd) >= static_cast<unsigned>(shim.maxSockets)) return nullptr;
    Connection** slot = &shim.pages[fd >> CONNECTION_PAGE_SHIFT];
    Connection* page = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!page) {
        // Zero-filled: every connection on it is one the shim does not measure.
        page = static_cast<Connection*>(std::calloc(CONNECTION_PAGE, sizeof(Connection)));
        if (!page) return nullptr;
        // Pairs with the acquire load in connectionOf, which takes no lock: a reader that sees the
        // pointer also sees the zeroed page.
        __atomic_store_n(slot, page, __ATOMIC_RELEASE);
    }
    // Descriptor 600 is entry 88 of page 2.
    return page + (fd & (CONNECTION_PAGE - 1));
}

void resetShimForTests() {
    if (shim.pages) {
        // Rounded up to take in a partly used last page: 1000 descriptors make 4 pages.
        for (int i = 0; i < (shim.maxSockets + CONNECTION_PAGE - 1) / CONNECTION_PAGE; ++i) {
            if (!shim.pages[i]) continue;
            for (int k = 0; k < CONNECTION_PAGE; ++k) dropStream(shim.pages[i][k]);
            std::free(shim.pages[i]);
        }
    }
    std::free(shim.pages);
    std::free(shim.kept);
    std::free(typeOfSocket);
    std::free(seenWriteOnce);
    typeOfSocket = nullptr;
    seenWriteOnce = nullptr;
    ormelanShimEnabled = 0;
    ormelanSslBridged = 0;
    currentRequestCount = 0;
    // Clears maxSockets and the freed pointers together, so it must follow the page loop; the
    // non-zero load values are then put back.
    std::memset(static_cast<void*>(&shim), 0, sizeof shim);
    shimPid = 0;
    shim.firstListenCall = 1;
    shim.parentPid = shim.listenPid = shim.currentPid = -1;
    resetShimConfigForTests();
    resetCountsForTests();
}

}  // namespace qvshim
