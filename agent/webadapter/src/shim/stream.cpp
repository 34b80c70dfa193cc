#include "stream.h"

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
    return connectionSlot(fd);
}

// Classifies the request into info: the site of the host (with the
// connection's default port) and, for a site, the categories of the URI.
void classify(RequestInfo& info, const char* host, int hostLength, const char* uri, int uriLength,
              const char* defaultPort) {
    info.site = -1;
    info.categoryCount = 0;
    if (!host || hostLength <= 0) return;
    int which;
    const qv::ConfigCopy& config = beginClassifying(&which);
    qv::getMatchWebSiteDefaultPort(config, host, hostLength, &info, defaultPort);
    if (info.site >= 0 && uri && uriLength > 0) qv::matchCategory(config, uri, uriLength, &info);
    endClassifying(which);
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
    c.seenResponseHead = 0;
    seenWriteOnce[fd] = 0;
    c.seenRequestHead = 1;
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
    c.seenRequestHead = 0;
    if (plain && n >= 0) seenWriteOnce[fd] = 1;
    qv::markAccumulator(acc);
    if (n > 0) {
        qv::countBytesSent(acc, info, bytesOf(n));
        c.seenResponseHead = 1;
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

void countReadOther(int fd, const void* head, std::size_t headLength, ssize_t n) {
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
    if (!c.seenRequestHead) {
        requestStarts(fd, *slot, head, headLength, n);
        return;
    }
    ResultStruct& acc = beginCounting(*slot);
    qv::markAccumulator(acc);
    c.seenResponseHead = 0;
    seenWriteOnce[fd] = 0;
    qv::countBytesReceived(acc, slot->info, bytesOf(n));
    endCounting(*slot);
}

void countWriteOther(int fd, const void* head, std::size_t headLength, ssize_t n) {
    Slot* slot = accountable(fd);
    if (!slot) return;
    Connection& c = shim.connections[fd];
    if (!c.seenResponseHead) {
        responseStarts(fd, *slot, head, headLength, n);
    } else if (n > 0) {
        ResultStruct& acc = beginCounting(*slot);
        qv::markAccumulator(acc);
        qv::countBytesSent(acc, slot->info, bytesOf(n));
        endCounting(*slot);
    }
    if (shim.prefork && c.kind == SOCK_HTTP) preforkWriteCounted();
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
    c.seenResponseHead = 0;
    seenWriteOnce[fd] = 0;
    c.seenRequestHead = 1;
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
