#include "stream.h"

#include "discovery.h"
#include "engine.h"
#include "http_head.h"
#include "publish.h"
#include "server_info.h"
#include "shim_config.h"

#include <cerrno>

namespace qvshim {

namespace {

constexpr const char PLAIN_DEFAULT_PORT[] = ":80";
constexpr const char SSL_DEFAULT_PORT[] = ":443";

// For counting in the totals only.
constexpr RequestInfo NO_SITE = {.site = -1, .startSeconds = 0, .startMicroseconds = 0, .categoryCount = 0,
                                 .categories = {}, .receivedBytes = 0};

inline int32_t bytesOf(ssize_t n) { return static_cast<int32_t>(n); }


// Whether the accounting may count on the connection now: the shim measures
// this process, the call is not the shim's own, and the connection has a
// slot (allocated here on its first use).
inline Slot* accountable(int fd) {
    if (!ormelanShimEnabled || ownIo) return nullptr;
    Slot* slot = shim.connections[fd].slot;
    return slot ? slot : connectionSlot(fd);
}

// Classifies the request into info: the site of the host (with the
// connection's default port) and, for a site, the categories of the URI.
__attribute__((always_inline)) inline void classify(RequestInfo& info, const char* host, int hostLength,
                                                   const char* uri, int uriLength, const char* defaultPort) {
    info.site = -1;
    info.categoryCount = 0;
    if (!host || hostLength <= 0) return;
    // A WS_PREFORK process refreshes its copy in the thread that counts:
    // nothing can rebuild the copy in use meanwhile.
    int which = -1;
    const qv::ConfigCopy& config = shim.prefork ? currentConfig() : beginClassifying(&which);
    qv::getMatchWebSiteDefaultPort(config, host, hostLength, &info, defaultPort);
    if (info.site >= 0 && uri && uriLength > 0) qv::matchCategory(config, uri, uriLength, &info);
    if (which >= 0) endClassifying(which);
}

// The request's site counts this connection once, at its first request
// charged to a site.
bool firstForSite(Connection& c, const RequestInfo& info) {
    if (info.site < 0 || !c.newForSite) return false;
    c.newForSite = 0;
    return true;
}

// The read that starts a request on a plain connection: its head is parsed
// and classified, and the request counted with its bytes.
void requestStarts(int fd, Slot& slot, const void* head, std::size_t headLength, ssize_t n) {
    Connection& c = shim.connections[fd];
    RequestInfo& info = slot.info;
    ResultStruct& acc = beginCounting(slot);
    qv::markAccumulator(acc);
    c.phase = PHASE_REQUEST;
    seenWriteOnce[fd] = 0;
    if (!head || headLength == 0) {
        // A readv whose first buffer got nothing: the request counts, and
        // the slot's request stays as it was.
        RequestInfo unclassified = NO_SITE;
        qv::countRequestHead(acc, unclassified, false);
        qv::countBytesReceived(acc, NO_SITE, bytesOf(n));
        endCounting(slot);
        return;
    }
    HttpRequestHead parsed;
    parseHttpHeader(head, headLength, &parsed);
    const char* bytes = static_cast<const char*>(head);
    classify(info, bytes + parsed.hostOffset, parsed.hostLength, bytes + parsed.uriOffset, parsed.uriLength,
             PLAIN_DEFAULT_PORT);
    qv::countRequestHead(acc, info, firstForSite(c, info));
    qv::countBytesReceived(acc, info, bytesOf(n));
    endCounting(slot);
}

// The write call that starts a response (or tries to: n may be 0 or -1).
void responseStarts(int fd, Slot& slot, const void* head, std::size_t headLength, ssize_t n) {
    Connection& c = shim.connections[fd];
    const bool plain = c.kind != SOCK_SSL;
    const RequestInfo& info = slot.info;
    ResultStruct& acc = beginCounting(slot);
    // The next read starts a new request.
    c.phase = PHASE_NONE;
    if (plain && n >= 0) seenWriteOnce[fd] = 1;
    qv::markAccumulator(acc);
    if (n > 0) {
        qv::countBytesSent(acc, info, bytesOf(n));
        c.phase = PHASE_RESPONSE;
        if (plain) {
            int32_t status = 0;
            if (head && beginsHttpResponse(head, headLength)) {
                HttpResponseHead parsed;
                parseHttpWriteHeader(head, headLength, &parsed);
                status = parsed.qvStatus != 0 ? parsed.qvStatus : parsed.status;
            }
            qv::countResponse(acc, info, status / 100, qv::LOWER_IN_FLIGHT_ABOVE_ZERO);
        }
    }
    endCounting(slot);
}

void countReadSteps(int fd, const void* head, std::size_t headLength, ssize_t n) {
    Slot* slot = accountable(fd);
    if (!slot) return;
    Connection& c = shim.connections[fd];
    if (c.kind == SOCK_SSL) {
        RequestInfo& info = slot->info;
        ResultStruct& acc = beginCounting(*slot);
        info.receivedBytes += bytesOf(n);
        qv::countBytesReceived(acc, NO_SITE, bytesOf(n));
        endCounting(*slot);
        return;
    }
    if (c.phase != PHASE_REQUEST) {
        requestStarts(fd, *slot, head, headLength, n);
        return;
    }
    ResultStruct& acc = beginCounting(*slot);
    qv::markAccumulator(acc);
    seenWriteOnce[fd] = 0;
    qv::countBytesReceived(acc, slot->info, bytesOf(n));
    endCounting(*slot);
}

void countWriteSteps(int fd, const void* head, std::size_t headLength, ssize_t n) {
    Slot* slot = accountable(fd);
    if (!slot) return;
    Connection& c = shim.connections[fd];
    if (c.phase != PHASE_RESPONSE) {
        responseStarts(fd, *slot, head, headLength, n);
    } else if (n > 0) {
        ResultStruct& acc = beginCounting(*slot);
        qv::countBytesSent(acc, slot->info, bytesOf(n));
        endCounting(*slot);
    }
    // The count advances on every write call, not once per response.
    if (shim.prefork && c.kind == SOCK_HTTP && ++currentRequestCount >= requestInterval) {
        currentRequestCount = 0;
        writeResult();
    }
}

// The other reads: an SSL connection, the read that starts a request, a
// connection without a slot yet. What may change errno here (a slot's
// allocation, a log line) must not reach the caller.
__attribute__((noinline)) ssize_t countReadOther(int fd, const void* head, std::size_t headLength, ssize_t n) {
    const int saved = errno;
    countReadSteps(fd, head, headLength, n);
    errno = saved;
    return n;
}

// The other write calls: the one that starts a response, one that wrote
// nothing, a connection without a slot yet, and WS_PREFORK's publication.
__attribute__((noinline)) ssize_t countWriteOther(int fd, const void* head, std::size_t headLength, ssize_t n) {
    const int saved = errno;
    countWriteSteps(fd, head, headLength, n);
    errno = saved;
    return n;
}

}  // namespace

void countAccept(Slot& slot) {
    // Encrypted bytes read after the last request of the slot's previous
    // connection (its closing alert) are nobody's request.
    slot.info.receivedBytes = 0;
    ResultStruct& acc = beginCounting(slot);
    qv::markAccumulator(acc);
    qv::countConnectionOpened(acc);
    endCounting(slot);
}

namespace {

// n > 0.
__attribute__((always_inline)) inline ssize_t countRead(int fd, const void* head, std::size_t headLength, ssize_t n) {
    Connection& c = shim.connections[fd];
    Slot* const slot = c.slot;
    // More bytes of a plain request whose head was read. Counted even when
    // the shim has been turned off since: into a slot nobody publishes.
    if (__builtin_expect(slot == nullptr || kindAndPhase(c) != kindAndPhaseOf(SOCK_HTTP, PHASE_REQUEST) || ownIo, 0))
        return countReadOther(fd, head, headLength, n);
    uint32_t section;
    ResultStruct* acc = beginCountingFast(*slot, section);
    if (__builtin_expect(acc == nullptr, 0)) return countReadOther(fd, head, headLength, n);
    // seenWriteOnce is 0 already: the read that started the request cleared
    // it, and only a write call, which ends this phase, sets it on a plain
    // connection.
    qv::countBytesReceived(*acc, slot->info, bytesOf(n));
    qv::markAccumulator(*acc);
    endCounting(*slot, section);
    return n;
}

}  // namespace

ssize_t countedRead(int fd, const void* head, std::size_t headLength, ssize_t n) {
    return n > 0 ? countRead(fd, head, headLength, n) : n;
}

ssize_t countedReadOf(int fd, const void* bytes, ssize_t n) {
    return countRead(fd, bytes, static_cast<std::size_t>(n), n);
}

ssize_t countedWrite(int fd, const void* head, std::size_t headLength, ssize_t n) {
    Connection& c = shim.connections[fd];
    Slot* const slot = c.slot;
    // More bytes of a response that has begun, on a threaded server.
    if (__builtin_expect(n <= 0 || slot == nullptr || c.phase != PHASE_RESPONSE || shim.prefork || ownIo, 0))
        return countWriteOther(fd, head, headLength, n);
    uint32_t section;
    ResultStruct* acc = beginCountingFast(*slot, section);
    if (__builtin_expect(acc == nullptr, 0)) return countWriteOther(fd, head, headLength, n);
    // The bytes flag the parts they are counted in; the rest of the slot's
    // parts were marked when its response began.
    qv::countBytesSent(*acc, slot->info, bytesOf(n));
    endCounting(*slot, section);
    return n;
}

void countClose(int fd, Slot& slot) {
    ResultStruct& acc = beginCounting(slot);
    qv::markAccumulator(acc);
    qv::countConnectionClosed(acc, slot.info, seenWriteOnce[fd] == 0);
    endCounting(slot);
}

void updateRequestResults(int slotNumber, const char* host, int hostLength, const char* uri, int uriLength, int fd) {
    Slot* slot = slotAt(slotNumber);
    if (!slot || fd < 0 || fd >= shim.maxSockets) return;
    Connection& c = shim.connections[fd];
    RequestInfo& info = slot->info;
    ResultStruct& acc = beginCounting(*slot);
    qv::markAccumulator(acc);
    c.phase = PHASE_REQUEST;
    seenWriteOnce[fd] = 0;
    classify(info, host, hostLength, uri, uriLength, SSL_DEFAULT_PORT);
    qv::countRequestHead(acc, info, firstForSite(c, info));
    if (info.site >= 0) qv::countSiteBytesReceived(acc, info, info.receivedBytes);
    info.receivedBytes = 0;
    endCounting(*slot);
}

void updateResponseResults(int slotNumber, int status, int override) {
    Slot* slot = slotAt(slotNumber);
    if (!slot) return;
    const int code = override != 0 ? override : status;
    ResultStruct& acc = beginCounting(*slot);
    // Marked like every other step of a request: a status counted into a
    // buffer the monitor has just switched to is published in its next round.
    qv::markAccumulator(acc);
    qv::countResponse(acc, slot->info, code / 100, qv::LOWER_IN_FLIGHT_ALWAYS);
    endCounting(*slot);
}

void writeResult() {
    Slot* slot = slotAt(0);
    if (!slot || !ormelanShimEnabled) return;
    const int saved = errno;
    OwnIo own;
    qv::PublishOptions options;
    options.config = &currentConfig();
    options.refreshConfig = false;
    // Only the sites that hold figures are visited: those that counted a
    // request since the last publication, those whose category gauges are
    // not zero, and the site of the request in progress, whose later steps
    // (its response, the rest of its bytes, an abort) may land in any round.
    options.carriedSites = &slot->carriedSites;
    qv::writeResult(slot->buffer[0], options);
    const int32_t site = slot->info.site;
    if (static_cast<uint32_t>(site) < MAX_WEB_SITES) slot->carriedSites |= 1U << site;
    refreshShimConfig(qv::storeConfigArea());
    errno = saved;
}

}  // namespace qvshim
