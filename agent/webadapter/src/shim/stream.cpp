#include "stream.h"

#include "counting.h"
#include "http_head.h"
#include "publish.h"
#include "server_info.h"
#include "engine.h"
#include "shim_config.h"
#include "slot.h"

#include "discovery.h"

#include <cerrno>

namespace qvshim {

namespace {

constexpr const char PLAIN_DEFAULT_PORT[] = ":80";
constexpr const char SSL_DEFAULT_PORT[] = ":443";

// For counting in the totals only.
constexpr RequestInfo NO_SITE = {.site = -1, .startSeconds = 0, .startMicroseconds = 0, .categoryCount = 0,
                                 .categories = {}, .receivedBytes = 0};

inline int32_t bytesOf(ssize_t n) { return static_cast<int32_t>(n); }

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
bool firstForSite(int fd, const RequestInfo& info) {
    if (info.site < 0 || !shim.seenHttpConnection[fd]) return false;
    shim.seenHttpConnection[fd] = 0;
    return true;
}

}  // namespace

void countAccept(int slotNumber) {
    Slot* slot = slotAt(slotNumber);
    if (!slot) return;
    ResultStruct& acc = beginCounting(*slot);
    qv::markAccumulator(acc);
    qv::countConnectionOpened(acc);
    endCounting(*slot);
}

void countRead(int fd, int slotNumber, const void* head, std::size_t headLength, ssize_t n) {
    Slot* slot = slotAt(slotNumber);
    if (!slot) return;
    RequestInfo& info = slot->info;
    ResultStruct& acc = beginCounting(*slot);
    if (typeOfSocket[fd] == SOCK_SSL) {
        info.receivedBytes += bytesOf(n);
        qv::countBytesReceived(acc, NO_SITE, bytesOf(n));
        endCounting(*slot);
        return;
    }
    qv::markAccumulator(acc);
    shim.seenHttpResponseHdr[fd] = 0;
    seenWriteOnce[fd] = 0;
    if (!shim.seenHttpRequestHdr[fd]) {
        // This read starts a request.
        shim.seenHttpRequestHdr[fd] = 1;
        if (!head || headLength == 0) {
            // A readv whose first buffer got nothing: the request counts, and
            // the slot's request stays as it was.
            RequestInfo unclassified = NO_SITE;
            qv::countRequestHead(acc, unclassified, false);
            qv::countBytesReceived(acc, NO_SITE, bytesOf(n));
            endCounting(*slot);
            return;
        }
        HttpRequestHead parsed;
        parseHttpHeader(head, headLength, &parsed);
        const char* bytes = static_cast<const char*>(head);
        classify(info, bytes + parsed.hostOffset, parsed.hostLength, bytes + parsed.uriOffset, parsed.uriLength,
                 PLAIN_DEFAULT_PORT);
        qv::countRequestHead(acc, info, firstForSite(fd, info));
    }
    qv::countBytesReceived(acc, info, bytesOf(n));
    endCounting(*slot);
}

void countWrite(int fd, int slotNumber, const void* head, std::size_t headLength, ssize_t n) {
    Slot* slot = slotAt(slotNumber);
    if (!slot) return;
    const bool plain = typeOfSocket[fd] != SOCK_SSL;
    const RequestInfo& info = slot->info;
    ResultStruct& acc = beginCounting(*slot);
    const bool startsResponse = !shim.seenHttpResponseHdr[fd];
    if (startsResponse) {
        // The next read starts a new request.
        shim.seenHttpRequestHdr[fd] = 0;
        if (plain && n >= 0) seenWriteOnce[fd] = 1;
        qv::markAccumulator(acc);
    }
    if (n > 0) {
        qv::countBytesSent(acc, info, bytesOf(n));
        if (startsResponse) {
            shim.seenHttpResponseHdr[fd] = 1;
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
    }
    endCounting(*slot);
    // The count advances on every write call, not once per response.
    if (plain && webServerType == WS_PREFORK && ++currentRequestCount >= requestInterval) {
        currentRequestCount = 0;
        writeResult();
    }
}

void countClose(int fd, int slotNumber) {
    Slot* slot = slotAt(slotNumber);
    if (!slot) return;
    ResultStruct& acc = beginCounting(*slot);
    qv::markAccumulator(acc);
    qv::countConnectionClosed(acc, slot->info, seenWriteOnce[fd] == 0);
    endCounting(*slot);
}

void updateRequestResults(int slotNumber, const char* host, int hostLength, const char* uri, int uriLength, int fd) {
    Slot* slot = slotAt(slotNumber);
    if (!slot || fd < 0 || fd >= shim.maxSockets) return;
    RequestInfo& info = slot->info;
    ResultStruct& acc = beginCounting(*slot);
    qv::markAccumulator(acc);
    shim.seenHttpResponseHdr[fd] = 0;
    seenWriteOnce[fd] = 0;
    shim.seenHttpRequestHdr[fd] = 1;
    classify(info, host, hostLength, uri, uriLength, SSL_DEFAULT_PORT);
    qv::countRequestHead(acc, info, firstForSite(fd, info));
    if (info.site >= 0) qv::countSiteBytesReceived(acc, info, info.receivedBytes);
    info.receivedBytes = 0;
    endCounting(*slot);
}

void updateResponseResults(int slotNumber, int status, int override) {
    Slot* slot = slotAt(slotNumber);
    if (!slot) return;
    const int code = override != 0 ? override : status;
    ResultStruct& acc = beginCounting(*slot);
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
    qv::writeResult(slot->buffer[0], options);
    refreshShimConfig(qv::storeConfigArea());
    errno = saved;
}

}  // namespace qvshim
