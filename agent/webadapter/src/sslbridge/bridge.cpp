#include "bridge.h"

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

int currentHardLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(SHIM_DESCRIPTOR_TABLE_CAP))
        return SHIM_DESCRIPTOR_TABLE_CAP;
    return static_cast<int>(limit.rlim_max);
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void announceBridge() { __atomic_store_n(&ormelanSslBridged, 1, __ATOMIC_RELAXED); }

bool shimOn() { return __atomic_load_n(&ormelanShimEnabled, __ATOMIC_RELAXED) != 0; }

void noteDescriptorLimit() {
    const int limit = currentHardLimit();
    int known = __atomic_load_n(&knownBound, __ATOMIC_RELAXED);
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
    const int* types = __atomic_load_n(&typeOfSocket, __ATOMIC_ACQUIRE);
    return types && types[fd] == SOCK_SSL;
}

bool handOverRequest(int fd, const char* host, const char* uri, int uriLength) {
    const int slot = GETINDEX(webServerType, fd);
    if (slot < 0) return false;
    const int length = uriLength < 0 ? textLength(uri) : (uri ? uriLength : 0);
    updateRequestResults(slot, host, textLength(host), uri, length, fd);
    return true;
}

void handOverResponse(int fd, int status, const char* qvStatus) {
    seenWriteOnce[fd] = 1;
    const int slot = GETINDEX(webServerType, fd);
    if (slot >= 0) updateResponseResults(slot, status, overrideOf(qvStatus));
}

int overrideOf(const char* qvStatus) {
    if (!qvStatus) return 0;
    const char* p = qvStatus;
    while (isBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) {
            value = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
            break;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

int textLength(const char* text) {
    if (!text) return 0;
    const std::size_t n = std::strlen(text);
    return n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
}

bool equalsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

}  // namespace qvssl
