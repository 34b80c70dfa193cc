#include "stream.h"

#include "adapter_log.h"
#include "counting.h"
#include "counts.h"
#include "discovery.h"
#include "engine.h"
#include "h2_stream.h"
#include "publish.h"
#include "server_info.h"
#include "shim_config.h"
#include "start.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace qvshim {

namespace {

using qv::RequestInfo;

constexpr const char PLAIN_DEFAULT_PORT[] = ":80";
constexpr const char SSL_DEFAULT_PORT[] = ":443";
// Host values longer than this are classified as they stand.
constexpr int HOST_COPY_SIZE = 1024;

constexpr RequestInfo NO_SITE = {.site = -1, .startSeconds = 0, .startMicroseconds = 0, .categoryCount = 0,
                                 .categories = {}, .receivedBytes = 0};

inline int32_t bytesOf(std::size_t n) { return static_cast<int32_t>(n); }

// ---- one thread on a connection at a time -------------------------------------

// A token of the calling thread, never 0, made at its first use.
__thread uint32_t tokenOfThread __attribute__((tls_model("initial-exec")));
__attribute__((noinline)) uint32_t makeThreadToken() {
    const auto address = reinterpret_cast<uintptr_t>(&tokenOfThread);
    const auto token = static_cast<uint32_t>(address ^ (address >> 32));
    tokenOfThread = token ? token : 1;
    return tokenOfThread;
}
inline uint32_t threadToken() {
    const uint32_t token = tokenOfThread;
    return __builtin_expect(token != 0, 1) ? token : makeThreadToken();
}

enum class Entry { ENTERED, REENTERED, CONTENDED };

// Takes the connection for this thread. Another thread in it (a server that
// reads a connection in one thread while it writes it in another) is waited
// for briefly: its accounting is a few steps. A signal handler that does I/O
// on the connection its thread was counting is REENTERED.
Entry enter(Connection& c) {
    const uint32_t me = threadToken();
    for (int tries = 0;; ++tries) {
        uint32_t free = 0;
        if (__atomic_compare_exchange_n(&c.busy, &free, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return Entry::ENTERED;
        if (free == me) return Entry::REENTERED;
        if (tries >= 200) return Entry::CONTENDED;
        sched_yield();
    }
}

inline void leave(Connection& c) { __atomic_store_n(&c.busy, 0, __ATOMIC_RELEASE); }

// ---- requests as the store counts them ----------------------------------------------

RequestInfo infoOf(const PendingRequest* r) {
    // Only the first categoryCount categories are ever read: the rest stay unwritten.
    RequestInfo info;
    info.site = -1;
    info.startSeconds = 0;
    info.startMicroseconds = 0;
    info.categoryCount = 0;
    info.receivedBytes = 0;
    if (!r || r->site < 0) return info;
    info.site = r->site;
    info.startSeconds = static_cast<int32_t>(r->startMicros / 1000000);
    info.startMicroseconds = static_cast<int32_t>(r->startMicros % 1000000);
    for (uint32_t m = r->categories; m != 0; m &= m - 1) info.categories[info.categoryCount++] = __builtin_ctz(m);
    return info;
}

int64_t nowMicros() {
    const struct timeval now = qv::requestClock();
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

double responseTimeOf(const PendingRequest* r) {
    if (!r || r->site < 0 || r->categories == 0) return 0.0;
    const struct timeval now = qv::requestClock();
    return qv::diffTime(static_cast<int32_t>(r->startMicros / 1000000), static_cast<int32_t>(r->startMicros % 1000000),
                        static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec));
}

// A Host value as sites are named: a fully qualified name's trailing dot
// ("www.alpha.test." or "www.alpha.test.:8080") is not part of the name.
const char* withoutTrailingDot(const char* host, int* length, char* copy) {
    const int n = *length;
    const char* colon = static_cast<const char*>(std::memchr(host, ':', static_cast<std::size_t>(n)));
    const int nameEnd = colon ? static_cast<int>(colon - host) : n;
    if (nameEnd < 2 || host[nameEnd - 1] != '.') return host;
    if (!colon) {
        *length = n - 1;
        return host;
    }
    if (n > HOST_COPY_SIZE) return host;
    std::memcpy(copy, host, static_cast<std::size_t>(nameEnd - 1));
    std::memcpy(copy + nameEnd - 1, colon, static_cast<std::size_t>(n - nameEnd));
    *length = n - 1;
    return copy;
}

// Classifies a request into its record: the site of the host (with the
// connection's default port) and, for a site, the categories of the URI,
// against the newest configuration the store holds.
void classify(PendingRequest& r, const char* host, int hostLength, const char* uri, int uriLength,
              const char* defaultPort) {
    r.site = -1;
    r.categories = 0;
    if (!host || hostLength <= 0) return;
    char copy[HOST_COPY_SIZE];
    host = withoutTrailingDot(host, &hostLength, copy);
    refreshShimConfigIfNewer(qv::storeConfigArea());
    int which = -1;
    const qv::ConfigCopy& config = beginClassifying(&which);
    RequestInfo info = NO_SITE;
    qv::getMatchWebSiteDefaultPort(config, host, hostLength, &info, defaultPort);
    if (info.site >= 0 && uri && uriLength > 0) qv::matchCategory(config, uri, uriLength, &info);
    endClassifying(which);
    if (static_cast<uint32_t>(info.site) >= MAX_WEB_SITES) return;
    r.site = static_cast<int8_t>(info.site);
    uint16_t mask = 0;
    for (int i = 0; i < info.categoryCount && i < MAX_CATEGORIES; ++i)
        if (static_cast<uint32_t>(info.categories[i]) < MAX_CATEGORIES) mask |= static_cast<uint16_t>(1U << info.categories[i]);
    r.categories = mask;
    if (mask) r.startMicros = nowMicros();
}

// The request has been classified: the connection counts for its site at its
// first request that names one.
void requestBegins(ResultStruct& acc, Connection& c, const PendingRequest& r) {
    const bool first = r.site >= 0 && (c.flags & CONN_NEW_FOR_SITE);
    if (first) {
        c.flags &= static_cast<uint8_t>(~CONN_NEW_FOR_SITE);
        c.openSite = r.site;
    }
    if (r.site >= 0) c.lastSite = r.site;
    const RequestInfo info = infoOf(&r);
    qv::countRequestBegun(acc, info, first);
}

void requestAnswered(ResultStruct& acc, const PendingRequest* r, int status, int override) {
    const int code = override != 0 ? override : status;
    qv::countRequestAnswered(acc, infoOf(r), code / 100, responseTimeOf(r));
}

// The events of a plain connection's stream, counted into acc.
struct Accounting {
    ResultStruct& acc;
    Connection& c;

    void requestHead(const RequestFacts& f, PendingRequest& r) {
        classify(r, f.host, f.hostLength, f.uri, f.uriLength, PLAIN_DEFAULT_PORT);
        requestBegins(acc, c, r);
    }
    void requestBytes(std::size_t n, PendingRequest* owner) {
        const RequestInfo info = owner && owner->site >= 0 ? infoOf(owner) : NO_SITE;
        qv::countBytesReceived(acc, info, bytesOf(n));
    }
    void responseHead(const ResponseFacts& f, PendingRequest* answered) {
        if (f.interim) return;
        requestAnswered(acc, answered, f.status, f.qvStatus);
    }
    void responseBytes(std::size_t n, PendingRequest* answered, bool interim) {
        // An interim answer's bytes are the connection's, not its request's.
        const RequestInfo info = answered && !interim ? infoOf(answered) : NO_SITE;
        qv::countBytesSent(acc, info, bytesOf(n));
    }
    void responseEnd(PendingRequest*) {}
    void stopped(bool) {}
};

// For a stream whose events are not counted (a connection handed over to
// another process).
struct Uncounted {
    void requestHead(const RequestFacts&, PendingRequest&) {}
    void requestBytes(std::size_t, PendingRequest*) {}
    void responseHead(const ResponseFacts&, PendingRequest*) {}
    void responseBytes(std::size_t, PendingRequest*, bool) {}
    void responseEnd(PendingRequest*) {}
    void stopped(bool) {}
};

// Every request of the connection still waiting for its response: its
// stream's (the oldest one excepted when its response has begun) and the
// bridge's. each(record) for those with a record; the count of those
// without (beyond the stream's queue) is returned.
template <typename Each>
uint32_t forEachUnanswered(Connection& c, Each each) {
    using namespace streamdetail;
    HttpStream& s = c.stream;
    const bool answering = s.responsePhase != PHASE_IDLE && s.responsePhase != PHASE_STOPPED;
    const unsigned skip = answering && s.answers == ANSWERS_RECORD ? 1 : 0;
    for (unsigned i = skip; i < s.queueCount; ++i) each(*queued(s, i));
    uint32_t without = s.overflowed;
    if (answering && s.answers == ANSWERS_OVERFLOWED && without > 0) --without;
    if (c.flags & CONN_BRIDGE_PENDING) each(c.bridged);
    return without;
}

// The levels this connection adds to its holder's: one open connection, one
// for its site, and each waiting request's categories in flight; sign +1 to
// take them, -1 to give them back.
void moveLevels(ResultStruct& acc, Connection& c, int sign) {
    acc.totals.openConnections += sign;
    acc.totalsUpdated = 1;
    if (static_cast<uint32_t>(c.openSite) < MAX_WEB_SITES) {
        acc.site[c.openSite].openConnections += sign;
        acc.sitesUpdated = 1;
    }
    forEachUnanswered(c, [&](const PendingRequest& r) {
        if (static_cast<uint32_t>(r.site) >= MAX_WEB_SITES) return;
        for (uint32_t m = r.categories; m != 0; m &= m - 1) acc.category[r.site][__builtin_ctz(m)].inFlight += sign;
        if (r.categories) acc.categoriesUpdated = 1;
    });
}

// This process works on a connection it does not hold: one it inherited
// from the process that forked it (which handed it over). From now on its
// levels are this process's.
void takeOver(ResultStruct& acc, Connection& c) {
    startThisProcess();
    moveLevels(acc, c, +1);
    c.holder = thisProcess();
}

// The accounting of one call on a connection: the connection taken for this
// thread, a counting section, the connection's levels held by this process.
class OnConnection {
public:
    explicit OnConnection(int fd) {
        if (!ormelanShimEnabled || ownIo) return;
        c_ = connectionOf(fd);
        if (!c_ || (c_->kind != SOCK_HTTP && c_->kind != SOCK_SSL)) {
            c_ = nullptr;
            return;
        }
        const Entry e = enter(*c_);
        if (e != Entry::ENTERED) {
            contended_ = e == Entry::CONTENDED;
            c_ = nullptr;
            return;
        }
        acc_ = beginCounting();
        if (!acc_) {
            leave(*c_);
            c_ = nullptr;
            return;
        }
        if (c_->holder != thisProcess()) takeOver(*acc_, *c_);
        c_->forkGeneration = __atomic_load_n(&shim.forkGeneration, __ATOMIC_RELAXED);
    }
    ~OnConnection() {
        if (!c_) return;
        endCounting();
        leave(*c_);
    }
    OnConnection(const OnConnection&) = delete;
    OnConnection& operator=(const OnConnection&) = delete;

    Connection* connection() const { return c_; }
    ResultStruct& acc() const { return *acc_; }
    // Another thread held the connection: the call's bytes count in the totals only.
    bool contended() const { return contended_; }

private:
    Connection* c_ = nullptr;
    ResultStruct* acc_ = nullptr;
    bool contended_ = false;
};

void countContendedBytes(ssize_t n, bool received) {
    CountingSection section;
    if (!section.acc() || n <= 0) return;
    if (received)
        qv::countBytesReceived(*section.acc(), NO_SITE, static_cast<int32_t>(n));
    else
        qv::countBytesSent(*section.acc(), NO_SITE, static_cast<int32_t>(n));
}

// ---- TLS connections followed through the SSL library, and HTTP/2 ------------------

}  // namespace

struct FollowState {
    H2Connection* h2;          // CONN_H2
    const void* ssl;           // the SSL object the connection's SSL calls were last made with
    uint32_t readPending;      // encrypted bytes read inside SSL calls, not counted yet
    uint32_t sentPending;      // encrypted bytes written inside SSL calls, not counted yet
};

namespace {

// Whether this thread is inside an SSL call, and on which descriptor.
__thread int tlsReadFd __attribute__((tls_model("initial-exec"))) = -1;
__thread int tlsWriteFd __attribute__((tls_model("initial-exec"))) = -1;

void logOnce(int& logged, const char* message) {
    if (__atomic_exchange_n(&logged, 1, __ATOMIC_RELAXED)) return;
    OwnIo own;
    qv::printErrorMsg(message);
}

int h2MalformedLogged;
int h2UnavailableLogged;

FollowState* followOf(Connection& c) {
    if (!c.follow) c.follow = static_cast<FollowState*>(std::calloc(1, sizeof(FollowState)));
    return c.follow;
}

// A plain connection's events over TLS: the heads as on a clear
// connection; the bytes are counted on the socket, encrypted, and charged to
// a site by the caller with what the sink noted.
struct TlsAccounting {
    ResultStruct& acc;
    Connection& c;
    PendingRequest read{.startMicros = 0, .categories = 0, .site = -1, .flags = 0, .spare = 0};  // whose plain bytes were read last
    PendingRequest sent{.startMicros = 0, .categories = 0, .site = -1, .flags = 0, .spare = 0};  // whose answer was written last

    void requestHead(const RequestFacts& f, PendingRequest& r) {
        classify(r, f.host, f.hostLength, f.uri, f.uriLength, SSL_DEFAULT_PORT);
        requestBegins(acc, c, r);
    }
    void requestBytes(std::size_t, PendingRequest* owner) { read.site = owner ? owner->site : -1, read.categories = owner ? owner->categories : 0; }
    void responseHead(const ResponseFacts& f, PendingRequest* answered) {
        if (!f.interim) requestAnswered(acc, answered, f.status, f.qvStatus);
    }
    void responseBytes(std::size_t, PendingRequest* answered, bool interim) {
        const bool own = answered && !interim;
        sent.site = own ? answered->site : -1;
        sent.categories = own ? answered->categories : 0;
    }
    void responseEnd(PendingRequest*) {}
    void stopped(bool) {}
};

// An HTTP/2 connection's events: each stream a request. In clear text its
// frames' bytes are counted here; over TLS the totals have the encrypted
// bytes and a stream's site and categories its frames' bytes.
class H2Accounting final : public H2Sink {
public:
    H2Accounting(ResultStruct& acc, Connection& c, bool tls) : acc_(acc), c_(c), tls_(tls) {}

    void requestHead(const RequestFacts& f, PendingRequest& r) override {
        classify(r, f.host, f.hostLength, f.uri, f.uriLength, tls_ ? SSL_DEFAULT_PORT : PLAIN_DEFAULT_PORT);
        requestBegins(acc_, c_, r);
    }
    void responseHead(const ResponseFacts& f, PendingRequest& r) override {
        if (!f.interim) requestAnswered(acc_, &r, f.status, f.qvStatus);
    }
    void bytes(std::size_t n, PendingRequest* r, bool fromClient) override {
        const RequestInfo info = r ? infoOf(r) : NO_SITE;
        if (!tls_)
            fromClient ? qv::countBytesReceived(acc_, info, bytesOf(n)) : qv::countBytesSent(acc_, info, bytesOf(n));
        else
            fromClient ? qv::countSiteBytesReceived(acc_, info, bytesOf(n)) : qv::countSiteBytesSent(acc_, info, bytesOf(n));
    }
    void streamEnd(PendingRequest&) override {}
    void streamAborted(PendingRequest& r, bool answered) override {
        if (answered) return;
        if (!aborted_) abortSite_ = r.site;
        aborted_ = true;
        qv::countRequestAborted(acc_, infoOf(&r));
    }
    void stopped() override {
        // What could not be followed counts as one request without a site.
        qv::countRequestAnswered(acc_, NO_SITE, 0, 0.0);
        logOnce(h2MalformedLogged, "HTTP/2 connection with a malformed frame or header block: not followed further");
    }
    int abortSite() const { return abortSite_; }

private:
    ResultStruct& acc_;
    Connection& c_;
    bool tls_;
    bool aborted_ = false;
    int abortSite_ = -1;
};

// The connection is followed as HTTP/2 from now on (if the decoder can be had).
void startH2(Connection& c) {
    FollowState* f = followOf(c);
    const char* why = nullptr;
    H2Connection* h2 = f ? h2Open(&why) : nullptr;
    if (!h2) {
        logOnce(h2UnavailableLogged, why ? why : "no memory for an HTTP/2 connection: counted as bytes only");
        return;
    }
    f->h2 = h2;
    c.flags |= CONN_H2;
}

// The connection's first request bytes begin the HTTP/2 preface.
void maybeH2(Connection& c, const char* p, std::size_t len) {
    c.flags |= CONN_READ;
    if (!(c.flags & CONN_H2) && beginsH2Preface(p, len)) startH2(c);
}

// An HTTP/2 server speaks first: its preface, a SETTINGS frame on stream 0,
// may go out before the client's preface is read.
bool beginsH2Settings(const char* p, std::size_t len) {
    if (len < 9) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    const uint32_t length = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
    return b[3] == 4 && b[4] == 0 && length % 6 == 0 && length <= 16384 && (b[5] | b[6] | b[7] | b[8]) == 0;
}

// Request bytes of a connection, plain or the plain bytes of TLS.
template <class Sink>
void followRequest(Sink& sink, ResultStruct& acc, Connection& c, const char* p, std::size_t len, bool tls) {
    if (!(c.flags & CONN_READ)) maybeH2(c, p, len);
    if (c.flags & CONN_H2) {
        H2Accounting h2(acc, c, tls);
        h2FeedClient(c.follow->h2, p, len, h2);
        return;
    }
    feedRequest(c.stream, p, len, sink);
}

// Response bytes (p null: n bytes not seen).
template <class Sink>
void followResponse(Sink& sink, ResultStruct& acc, Connection& c, const char* p, std::size_t len, bool tls) {
    if (!(c.flags & (CONN_READ | CONN_H2)) && p && beginsH2Settings(p, len)) startH2(c);
    if (c.flags & CONN_H2) {
        H2Accounting h2(acc, c, tls);
        if (p)
            h2FeedServer(c.follow->h2, p, len, h2);
        else
            h2SkipServer(c.follow->h2, len, h2);
        return;
    }
    if (p)
        feedResponse(c.stream, p, len, sink);
    else
        feedResponseUnseen(c.stream, len, sink);
}

// The follower's memory goes with the connection (an HTTP/2 connection's
// open streams counted by the sink, when there is one).
void releaseFollow(Connection& c, H2Sink* sink) {
    if (!c.follow) return;
    if (c.follow->h2) {
        struct Quiet final : H2Sink {
            void requestHead(const RequestFacts&, PendingRequest&) override {}
            void responseHead(const ResponseFacts&, PendingRequest&) override {}
            void bytes(std::size_t, PendingRequest*, bool) override {}
            void streamEnd(PendingRequest&) override {}
            void streamAborted(PendingRequest&, bool) override {}
            void stopped() override {}
        } quiet;
        h2Close(c.follow->h2, sink ? *sink : quiet);
    }
    std::free(c.follow);
    c.follow = nullptr;
}

// Buffers of a call as (pointer, length) pieces covering its first n bytes.
template <typename Each>
void eachPiece(const struct iovec* vector, int count, std::size_t n, Each each) {
    for (int i = 0; i < count && n > 0; ++i) {
        const std::size_t len = vector[i].iov_len < n ? vector[i].iov_len : n;
        if (len == 0) continue;
        each(static_cast<const char*>(vector[i].iov_base), len);
        n -= len;
    }
}

// The bytes a plain connection passed over in the middle of a body
// (passBody), counted now for the records they belong to: before the
// stream's next events, or at the close.
void countPassedBytes(ResultStruct& acc, Connection& c) {
    if (c.receivedBytes != 0) {
        const PendingRequest* owner = requestBodyRecord(c.stream);
        qv::countBytesReceived(acc, owner && owner->site >= 0 ? infoOf(owner) : NO_SITE, c.receivedBytes);
        c.receivedBytes = 0;
    }
    if (c.sentBytes != 0) {
        const PendingRequest* answered = responseRecord(c.stream);
        qv::countBytesSent(acc, answered ? infoOf(answered) : NO_SITE, static_cast<int32_t>(c.sentBytes));
        c.sentBytes = 0;
    }
}

// The common call in the middle of a body on a plain connection this process
// holds: the stream moves past the bytes and the connection keeps their
// number until the next call that takes the whole path (the body's last
// bytes at the latest) or the close, which count them for their record.
// False when the call must take the whole path. Nothing here changes errno.
template <bool Received>
inline bool passBody(int fd, ssize_t n) {
    // (A kept connection was accepted while the process measured.)
    if (ownIo) return false;
    Connection* c = keptConnection(fd);
    if (!c || c->kind != SOCK_HTTP) return false;
    uint32_t free = 0;
    if (!__atomic_compare_exchange_n(&c->busy, &free, threadToken(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
    bool passed = false;
    const auto bytes = static_cast<uint64_t>(n);
    // (A process whose id is not known yet takes the whole path, which learns it.)
    if (c->holder == __atomic_load_n(&shimPid, __ATOMIC_RELAXED)) {
        if constexpr (Received) {
            if (static_cast<uint64_t>(static_cast<uint32_t>(c->receivedBytes)) + bytes <= INT32_MAX &&
                passRequestBody(c->stream, static_cast<std::size_t>(n))) {
                c->receivedBytes += static_cast<int32_t>(n);
                passed = true;
            }
        } else {
            if (c->sentBytes + bytes <= INT32_MAX && passResponseBody(c->stream, static_cast<std::size_t>(n))) {
                c->sentBytes += static_cast<uint32_t>(n);
                c->flags |= CONN_WROTE;
                passed = true;
            }
        }
        if (passed) c->forkGeneration = __atomic_load_n(&shim.forkGeneration, __ATOMIC_RELAXED);
    }
    leave(*c);
    return passed;
}

// Encrypted bytes moved on the socket inside an SSL call on a followed
// connection: kept for that call's accounting (countedTlsRead,
// countedTlsWrite), which counts them with its plain bytes.
bool insideTlsCall(int fd, ssize_t n, bool writing) {
    if (!ormelanShimEnabled || ownIo) return false;
    Connection* c = connectionOf(fd);
    if (!c || c->kind != SOCK_SSL || !(c->flags & CONN_TLS) || !c->follow) return false;
    uint32_t& pending = writing ? c->follow->sentPending : c->follow->readPending;
    pending += static_cast<uint32_t>(n);
    return true;
}

template <typename Pieces>
void readSteps(int fd, ssize_t n, Pieces pieces) {
    if (tlsReadFd == fd && insideTlsCall(fd, n, false)) return;
    OnConnection on(fd);
    Connection* c = on.connection();
    if (!c) {
        if (on.contended()) countContendedBytes(n, true);
        return;
    }
    ResultStruct& acc = on.acc();
    if (c->kind == SOCK_SSL) {
        // Followed through the SSL library: what its calls do not move is the connection's.
        if (!(c->flags & CONN_TLS))
            c->receivedBytes = static_cast<int32_t>(static_cast<uint32_t>(c->receivedBytes) + static_cast<uint32_t>(n));
        qv::countBytesReceived(acc, NO_SITE, static_cast<int32_t>(n));
        return;
    }
    countPassedBytes(acc, *c);
    Accounting sink{acc, *c};
    pieces([&](const char* p, std::size_t len) { followRequest(sink, acc, *c, p, len, false); });
}

// Publication of a WS_PREFORK process: every requestInterval write calls on
// plain connections, whatever they returned.
void advancePreforkCount(int fd) {
    if (!shim.prefork || !ormelanShimEnabled || ownIo) return;
    const Connection* c = connectionOf(fd);
    if (!c || c->kind != SOCK_HTTP) return;
    if (qv::countTowardsPublication(currentRequestCount, requestInterval)) {
        {
            // The body bytes the connection passed over go with this publication.
            OnConnection on(fd);
            if (Connection* kept = on.connection()) countPassedBytes(on.acc(), *kept);
        }
        writeResult();
    }
}

template <typename Pieces>
void writeSteps(int fd, ssize_t n, Pieces pieces) {
    if (n > 0 && tlsWriteFd == fd && insideTlsCall(fd, n, true)) return;
    if (n > 0) {
        OnConnection on(fd);
        Connection* c = on.connection();
        if (c) {
            ResultStruct& acc = on.acc();
            c->flags |= CONN_WROTE;
            if (c->kind == SOCK_SSL && (c->flags & CONN_TLS)) {
                // Outside the SSL library's calls: the connection's.
                qv::countBytesSent(acc, NO_SITE, static_cast<int32_t>(n));
            } else if (c->kind == SOCK_SSL) {
                // Charged to the request a bridge handed over last.
                const RequestInfo info =
                    (c->flags & CONN_BRIDGED) && c->bridged.site >= 0 ? infoOf(&c->bridged) : NO_SITE;
                qv::countBytesSent(acc, info, static_cast<int32_t>(n));
            } else {
                countPassedBytes(acc, *c);
                Accounting sink{acc, *c};
                pieces(sink);
            }
        } else if (on.contended()) {
            countContendedBytes(n, false);
        }
    }
    advancePreforkCount(fd);
}

}  // namespace

void countAccept(int fd, Connection& c, int kind) {
    // What a closed connection left on the number is gone with it (its
    // stream was ended at its close).
    std::memset(static_cast<void*>(&c.stream), 0, sizeof c.stream);
    c.bridged = PendingRequest{};
    releaseFollow(c, nullptr);
    c.holder = thisProcess();
    c.forkGeneration = __atomic_load_n(&shim.forkGeneration, __ATOMIC_RELAXED);
    c.receivedBytes = 0;
    c.sentBytes = 0;
    c.flags = CONN_NEW_FOR_SITE;
    c.openSite = -1;
    c.lastSite = -1;
    CountingSection section;
    if (section.acc()) qv::countConnectionOpened(*section.acc());
    setKind(fd, c, static_cast<uint8_t>(kind));
}

namespace {

// The whole path of a call (its bytes not passed over), out of line: the
// common call needs no frame for it.
__attribute__((noinline)) ssize_t readWhole(int fd, const void* bytes, ssize_t n) {
    const int saved = errno;
    readSteps(fd, n, [&](auto feed) { feed(static_cast<const char*>(bytes), static_cast<std::size_t>(n)); });
    errno = saved;
    return n;
}

__attribute__((noinline)) ssize_t readvWhole(int fd, const struct iovec* vector, int count, ssize_t n) {
    const int saved = errno;
    readSteps(fd, n, [&](auto feed) { eachPiece(vector, count, static_cast<std::size_t>(n), feed); });
    errno = saved;
    return n;
}

__attribute__((noinline)) ssize_t writeWhole(int fd, const void* bytes, ssize_t n) {
    const int saved = errno;
    writeSteps(fd, n, [&](Accounting& sink) {
        followResponse(sink, sink.acc, sink.c, static_cast<const char*>(bytes), static_cast<std::size_t>(n), false);
    });
    errno = saved;
    return n;
}

__attribute__((noinline)) ssize_t writevWhole(int fd, const struct iovec* vector, int count, ssize_t n) {
    const int saved = errno;
    writeSteps(fd, n, [&](Accounting& sink) {
        eachPiece(vector, count, static_cast<std::size_t>(n),
                  [&](const char* p, std::size_t len) { followResponse(sink, sink.acc, sink.c, p, len, false); });
    });
    errno = saved;
    return n;
}

__attribute__((noinline)) ssize_t unseenWriteWhole(int fd, ssize_t n) {
    const int saved = errno;
    writeSteps(fd, n, [&](Accounting& sink) {
        followResponse(sink, sink.acc, sink.c, nullptr, static_cast<std::size_t>(n), false);
    });
    errno = saved;
    return n;
}

// A write passed over: a WS_PREFORK process still counts the call.
inline ssize_t writePassed(int fd, ssize_t n) {
    if (shim.prefork) advancePreforkCount(fd);
    return n;
}

}  // namespace

ssize_t countedRead(int fd, const void* bytes, ssize_t n) {
    if (n <= 0 || passBody<true>(fd, n)) return n;
    return readWhole(fd, bytes, n);
}

ssize_t countedReadv(int fd, const struct iovec* vector, int count, ssize_t n) {
    if (n <= 0 || passBody<true>(fd, n)) return n;
    return readvWhole(fd, vector, count, n);
}

ssize_t countedWrite(int fd, const void* bytes, ssize_t n) {
    if (n > 0 && passBody<false>(fd, n)) return writePassed(fd, n);
    return writeWhole(fd, bytes, n);
}

ssize_t countedWritev(int fd, const struct iovec* vector, int count, ssize_t n) {
    if (n > 0 && passBody<false>(fd, n)) return writePassed(fd, n);
    return writevWhole(fd, vector, count, n);
}

ssize_t countedUnseenWrite(int fd, ssize_t n) {
    if (n > 0 && passBody<false>(fd, n)) return writePassed(fd, n);
    return unseenWriteWhole(fd, n);
}

void countClose(int fd, Connection& c) {
    const int saved = errno;
    OwnIo own;
    const Entry entry = enter(c);
    ResultStruct* acc = entry == Entry::ENTERED ? beginCounting() : nullptr;
    const uint8_t kind = c.kind;
    setKind(fd, c, 0);
    if (fd < shim.bridgeTableSize) typeOfSocket[fd] = SOCK_UNMONITORED;
    if (!acc) {
        // Nothing can be counted now; the stream's memory is given back all the same.
        if (entry == Entry::ENTERED) {
            Uncounted none;
            endStream(c.stream, none);
            releaseFollow(c, nullptr);
            leave(c);
        }
        errno = saved;
        return;
    }
    if (c.follow) {
        // What SSL calls that did not complete moved.
        if (c.follow->readPending) qv::countBytesReceived(*acc, NO_SITE, static_cast<int32_t>(c.follow->readPending));
        if (c.follow->sentPending) qv::countBytesSent(*acc, NO_SITE, static_cast<int32_t>(c.follow->sentPending));
        c.follow->readPending = c.follow->sentPending = 0;
    }
    const pid_t me = thisProcess();
    bool handedOver = false;
    if (c.holder != me) {
        // Inherited and never worked on here: the process that handed it
        // over counted its life; this copy of the descriptor only goes.
        Uncounted none;
        endStream(c.stream, none);
    } else if (c.forkGeneration != __atomic_load_n(&shim.forkGeneration, __ATOMIC_RELAXED)) {
        // Open at a fork and not worked on here since: handed over to the
        // child (a server that forks a process per connection closes its
        // copy at once). The connection goes on there; here it is no
        // longer held.
        moveLevels(*acc, c, -1);
        Uncounted none;
        endStream(c.stream, none);
        handedOver = true;
    } else if (c.flags & CONN_H2) {
        // Streams left open are abandoned; aborted when one of them was
        // never answered, or nothing was.
        H2Accounting sink(*acc, c, kind == SOCK_SSL);
        const H2End end = h2Close(c.follow->h2, sink);
        c.follow->h2 = nullptr;
        const bool aborted = end.abandonedUnanswered > 0 || !end.anyAnswered;
        qv::countConnectionEnded(*acc, c.openSite, aborted ? sink.abortSite() : -1, aborted);
        Uncounted none;
        endStream(c.stream, none);
    } else if (kind == SOCK_SSL && !(c.flags & CONN_TLS)) {
        // With a bridge: aborted when its last request went unanswered.
        // Without one nothing but bytes is known: aborted when the server
        // never wrote a byte.
        const bool bridged = c.flags & CONN_BRIDGED;
        const bool aborted = bridged ? (fd < shim.bridgeTableSize && seenWriteOnce[fd] == 0) : !(c.flags & CONN_WROTE);
        int abortSite = -1;
        if (c.flags & CONN_BRIDGE_PENDING) {
            qv::countRequestAborted(*acc, infoOf(&c.bridged));
            abortSite = c.bridged.site;
        } else if (bridged && aborted) {
            abortSite = c.lastSite;
        }
        qv::countConnectionEnded(*acc, c.openSite, abortSite, aborted);
    } else {
        countPassedBytes(*acc, c);
        int abortSite = -1;
        bool waiting = false;
        const uint32_t without = forEachUnanswered(c, [&](const PendingRequest& r) {
            if (!waiting) abortSite = r.site;
            waiting = true;
            qv::countRequestAborted(*acc, infoOf(&r));
        });
        Accounting plain{*acc, c};
        TlsAccounting tls{*acc, c};
        const StreamEnd end = kind == SOCK_SSL ? endStream(c.stream, tls) : endStream(c.stream, plain);
        // Aborted: a request read and never answered, a request cut short, or
        // a connection on which the server never answered anything.
        const bool aborted = waiting || without > 0 || end.partialRequest || !end.anyResponse;
        qv::countConnectionEnded(*acc, c.openSite, abortSite, aborted);
    }
    releaseFollow(c, nullptr);
    c.flags = 0;
    c.openSite = -1;
    endCounting();
    leave(c);
    // A process that serves one connection at a time publishes from its
    // write calls; one that only accepts and hands its connections over
    // (a server forking a process per connection) writes none.
    if (handedOver && shim.prefork) writeResult();
    errno = saved;
}

void dropStream(Connection& c) {
    Uncounted none;
    endStream(c.stream, none);
    releaseFollow(c, nullptr);
}

void updateRequestResults(int slot, const char* host, int hostLength, const char* uri, int uriLength, int fd) {
    if (slot < 0 || slot != fd) return;
    const int saved = errno;
    {
        OnConnection on(fd);
        OwnIo own;
        Connection* c = on.connection();
        // A connection whose plain bytes are followed counts its requests already.
        if (c && c->kind == SOCK_SSL && !(c->flags & CONN_TLS)) {
            ResultStruct& acc = on.acc();
            if (c->flags & CONN_BRIDGE_PENDING) qv::countRequestAborted(acc, infoOf(&c->bridged));
            if (fd < shim.bridgeTableSize) seenWriteOnce[fd] = 0;
            c->bridged = PendingRequest{};
            classify(c->bridged, host, hostLength, uri, uriLength, SSL_DEFAULT_PORT);
            c->flags |= CONN_BRIDGED | CONN_BRIDGE_PENDING;
            requestBegins(acc, *c, c->bridged);
            if (c->bridged.site >= 0) qv::countSiteBytesReceived(acc, infoOf(&c->bridged), c->receivedBytes);
            c->receivedBytes = 0;
        }
    }
    errno = saved;
}

void updateResponseResults(int slot, int status, int override) {
    const int saved = errno;
    {
        OnConnection on(slot);
        OwnIo own;
        Connection* c = on.connection();
        if (c && c->kind == SOCK_SSL && (c->flags & CONN_BRIDGE_PENDING)) {
            requestAnswered(on.acc(), &c->bridged, status, override);
            c->flags &= static_cast<uint8_t>(~CONN_BRIDGE_PENDING);
        }
    }
    errno = saved;
}

void writeResult() {
    if (!ormelanShimEnabled) return;
    const int saved = errno;
    OwnIo own;
    CountingSection section;
    if (section.acc()) {
        int which = -1;
        qv::PublishOptions options;
        options.config = &beginClassifying(&which);
        options.refreshConfig = false;
        options.gaugeChanges = true;
        qv::writeResult(*section.acc(), options);
        endClassifying(which);
    }
    refreshShimConfig(qv::storeConfigArea());
    errno = saved;
}

void releaseHeldConnections() {
    if (!shim.pages) return;
    CountingSection section;
    if (!section.acc()) return;
    const pid_t me = thisProcess();
    const int pages = (shim.maxSockets + CONNECTION_PAGE - 1) / CONNECTION_PAGE;
    for (int p = 0; p < pages; ++p) {
        Connection* page = __atomic_load_n(&shim.pages[p], __ATOMIC_ACQUIRE);
        if (!page) continue;
        for (int k = 0; k < CONNECTION_PAGE; ++k) {
            Connection& c = page[k];
            if (c.kind == 0 || c.holder != me) continue;
            if (c.kind == SOCK_HTTP) countPassedBytes(*section.acc(), c);
            moveLevels(*section.acc(), c, -1);
        }
    }
}

}  // namespace qvshim

namespace qvshim {

void tlsCallBegins(int fd, const void* ssl, bool writing) {
    (writing ? tlsWriteFd : tlsReadFd) = fd;
    // An SSL bridge accounts this process's SSL connections.
    if (__atomic_load_n(&ormelanSslBridged, __ATOMIC_RELAXED)) return;
    Connection* c = connectionOf(fd);
    if (!c || (c->flags & CONN_BRIDGED)) return;
    if (c->flags & CONN_TLS) {
        if (c->follow) c->follow->ssl = ssl;
        return;
    }
    // The first SSL call on the connection: from now on its plain bytes are
    // followed. What the handshake moved stays the connection's.
    OnConnection on(fd);
    c = on.connection();
    if (!c || c->kind != SOCK_SSL || (c->flags & (CONN_TLS | CONN_BRIDGED)) || !followOf(*c)) return;
    c->receivedBytes = 0;
    c->follow->ssl = ssl;
    c->flags |= CONN_TLS;
}

bool tlsBoundTo(int fd, const void* ssl) {
    const Connection* c = connectionOf(fd);
    return c && c->kind == SOCK_SSL && c->follow && c->follow->ssl == ssl;
}

void tlsUnbind(int fd, const void* ssl) {
    Connection* c = connectionOf(fd);
    if (c && c->follow && c->follow->ssl == ssl) c->follow->ssl = nullptr;
}

void tlsCallEnds(bool writing) { (writing ? tlsWriteFd : tlsReadFd) = -1; }

void countedTlsRead(int fd, const void* bytes, ssize_t n) {
    const int saved = errno;
    {
        OnConnection on(fd);
        Connection* c = on.connection();
        if (c && c->kind == SOCK_SSL && (c->flags & CONN_TLS)) {
            ResultStruct& acc = on.acc();
            TlsAccounting sink{acc, *c};
            followRequest(sink, acc, *c, static_cast<const char*>(bytes), static_cast<std::size_t>(n), true);
            const auto moved = static_cast<int32_t>(c->follow ? c->follow->readPending : 0);
            if (c->follow) c->follow->readPending = 0;
            qv::countBytesReceived(acc, NO_SITE, moved);
            if (!(c->flags & CONN_H2) && sink.read.site >= 0) qv::countSiteBytesReceived(acc, infoOf(&sink.read), moved);
        }
    }
    errno = saved;
}

void countedTlsWrite(int fd, const void* bytes, ssize_t n) {
    const int saved = errno;
    {
        OnConnection on(fd);
        Connection* c = on.connection();
        if (c && c->kind == SOCK_SSL && (c->flags & CONN_TLS) && c->follow) {
            ResultStruct& acc = on.acc();
            c->flags |= CONN_WROTE;
            TlsAccounting sink{acc, *c};
            followResponse(sink, acc, *c, static_cast<const char*>(bytes), static_cast<std::size_t>(n), true);
            const auto moved = static_cast<int32_t>(c->follow->sentPending);
            c->follow->sentPending = 0;
            qv::countBytesSent(acc, NO_SITE, moved);
            if (!(c->flags & CONN_H2) && sink.sent.site >= 0) qv::countSiteBytesSent(acc, infoOf(&sink.sent), moved);
        }
    }
    errno = saved;
}

}  // namespace qvshim
