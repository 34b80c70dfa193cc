/*
 * Guards and translates what the server modules hand to the shim. A descriptor is checked against
 * the known bound before it indexes the shim's socket types, then turned into a slot under which
 * the request and later its status are reported. The bound and the flags are shared by all threads
 * and accessed atomically, without a lock.
 */
#include "bridge.h"

#include "request_text.h"
#include "shim_exports.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <sys/resource.h>

namespace qvssl {

namespace {

// The smallest hard limit on open files seen so far, capped; -1 before the
// first look. Only ever lowered, by any thread.
int knownBound = -1;

// A failed query gives 0, which leaves no descriptor within the bound.
int currentHardLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(qvshim::DESCRIPTOR_TABLE_CAP))
        return qvshim::DESCRIPTOR_TABLE_CAP;
    return static_cast<int>(limit.rlim_max);
}

}  // namespace

void announceBridge() { __atomic_store_n(&ormelanSslBridged, 1, __ATOMIC_RELAXED); }

bool shimOn() { return __atomic_load_n(&ormelanShimEnabled, __ATOMIC_RELAXED) != 0; }

void noteDescriptorLimit() {
    const int limit = currentHardLimit();
    int known = __atomic_load_n(&knownBound, __ATOMIC_RELAXED);
    // Lowers the bound only: with 4096 known, 1024 replaces it and 8192 changes nothing. A failed
    // exchange reloads known, so a smaller value stored by another thread meanwhile is kept.
    while ((known < 0 || limit < known) &&
           !__atomic_compare_exchange_n(&knownBound, &known, limit, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

int descriptorBound() {
    if (__atomic_load_n(&knownBound, __ATOMIC_RELAXED) < 0) noteDescriptorLimit();
    return __atomic_load_n(&knownBound, __ATOMIC_RELAXED);
}

bool isSslConnection(int fd) {
    if (!shimOn() || fd < 0 || fd >= descriptorBound()) return false;
    // The bound check above must come first, as fd indexes this table directly.
    const int* types = __atomic_load_n(&typeOfSocket, __ATOMIC_ACQUIRE);
    return types && types[fd] == qvshim::SOCK_SSL;
}

bool handOverRequest(int fd, const char* host, const char* uri, int uriLength) {
    const int slot = GETINDEX(webServerType, fd);
    if (slot < 0) return false;
    const int length = uriLength < 0 ? qv::textLength(uri) : (uri ? uriLength : 0);
    updateRequestResults(slot, host, qv::textLength(host), uri, length, fd);
    return true;
}

void handOverResponse(int fd, int status, const char* qvStatus) {
    // Indexed without a check, so the caller must have had isSslConnection accept fd. Set even
    // when the connection has no slot.
    seenWriteOnce[fd] = 1;
    const int slot = GETINDEX(webServerType, fd);
    if (slot >= 0) updateResponseResults(slot, status, qv::decimalPrefix(qvStatus));
}

}  // namespace qvssl
