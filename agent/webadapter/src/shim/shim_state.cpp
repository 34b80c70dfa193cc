#include "shim_state.h"

#include "server_info.h"
#include "shim_config.h"
#include "slot.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

extern "C" {
int ormelanShimEnabled;
int* typeOfSocket;
int* seenWriteOnce;
int currentRequestCount;
}

namespace qvshim {

ShimState shim = {
    .firstListenCall = 1,
    .shimStarted = 0,
    .startUpRan = 0,
    .firstAcceptCall = 1,
    .iplanetWorkerStarted = 0,
    .parentPid = -1,
    .listenPid = -1,
    .currentPid = -1,
    .pidFile = "",
    .infoFile = "",
    .httpListenSocket = {},
    .numHttpListenSocket = 0,
    .sslHttpListenSocket = {},
    .numSSLHttpListenSocket = 0,
    .maxSockets = 0,
    .connections = nullptr,
    .prefork = 0,
    .chunks = nullptr,
    .chunkCapacity = 0,
    .currMaxSockets = 0,
    .maxSlots = 0,
    .tid = {},
    .monitorStarted = 0,
};

pthread_mutex_t mt = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mt2 = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mt3 = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mt4 = PTHREAD_MUTEX_INITIALIZER;

__thread int ownIo __attribute__((tls_model("initial-exec")));

bool threadedKind() { return webServerType != WS_PREFORK; }

void resetShimForTests() {
    for (int i = 0; i < shim.chunkCapacity && shim.chunks; ++i) std::free(shim.chunks[i]);
    std::free(shim.chunks);
    for (int* t : {typeOfSocket, seenWriteOnce}) std::free(t);
    std::free(shim.connections);
    typeOfSocket = nullptr;
    seenWriteOnce = nullptr;
    ormelanShimEnabled = 0;
    currentRequestCount = 0;
    std::memset(static_cast<void*>(&shim), 0, sizeof shim);
    shim.firstListenCall = 1;
    shim.firstAcceptCall = 1;
    shim.parentPid = shim.listenPid = shim.currentPid = -1;
    resetShimConfigForTests();
}

}  // namespace qvshim
