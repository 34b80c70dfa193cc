// The stream follower on arbitrary connections. An input is
//   options (1 byte), schedule seed (4 bytes), request bytes, "\0\0", response bytes
// options: bit 0 inserts a field line longer than HEAD_LIMIT after the first
// line feed of the requests, bit 1 the same in the responses, bit 2 lets the
// schedule send some response pieces unseen (sendfile), bit 3 adds a run in
// which no block can be borrowed.
//
// The seed draws a schedule: the two streams cut into pieces of random sizes,
// interleaved. The schedule is run as drawn, and once more with consecutive
// pieces of one direction and kind joined into one call. Both runs must keep
// the invariants (every span within the call's bytes or the split buffer;
// every byte reported once, and no more than was fed at any time; responses
// answer pending records in order; records come back as the sink left them;
// at most three blocks borrowed; a fresh stream and no block after
// endStream), and both must give the same events, except for the target and
// Host of a head that one of them read split beyond HEAD_LIMIT. Every piece
// lies in a heap block of exactly its size, so that AddressSanitizer reports
// a read beyond it.
#include "http_stream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qvshim;

void check(bool holds) {
    if (!holds) std::abort();
}

struct Piece {
    char kind;  // '>' request, '<' response, 'u' unseen response bytes
    std::string bytes;
};

// One event, as text; detail holds what a split head may lose.
struct Event {
    std::string text;
    std::string detail;
    bool lost = false;
    bool bytes = false;
    uint64_t n = 0;
};

constexpr uint8_t SHIM_BIT = 0x40;

class Checker {
public:
    explicit Checker(HttpStream& stream) : stream_(stream) {}

    void feeding(const char* bytes, std::size_t n) {
        feed_ = bytes;
        feedSize_ = n;
    }

    void requestHead(const RequestFacts& facts, PendingRequest& record) {
        check(!stoppedRequests_);
        check(record.startMicros == 0 && record.flags == facts.method && record.site == 0 && record.categories == 0);
        check(facts.method <= METHOD_CONNECT);
        span(facts.uri, facts.uriLength);
        span(facts.host, facts.hostLength);
        check(!facts.fieldsLost || (facts.uriLength == 0 && facts.hostLength == 0));
        record.startMicros = ++heads_;
        record.flags |= SHIM_BIT;
        record.site = static_cast<int8_t>(heads_ & 0x3f);
        lastHead_ = heads_;
        // A record in the stream's ring is queued; any other is a scratch
        // record of an overflowed request.
        const PendingRequest* r = &record;
        if ((r >= stream_.queue && r < stream_.queue + PIPELINE_INLINE) ||
            (stream_.queueBlock && r >= stream_.queueBlock && r < stream_.queueBlock + PIPELINE_LIMIT))
            queued_.push_back(heads_);
        Event e;
        e.text = "Q" + std::to_string(heads_) + " m" + std::to_string(facts.method);
        e.detail = std::string(facts.uri, static_cast<std::size_t>(facts.uriLength)) + " " +
                   std::string(facts.host, static_cast<std::size_t>(facts.hostLength));
        e.lost = facts.fieldsLost;
        events_.push_back(e);
    }

    void requestBytes(std::size_t n, PendingRequest* owner) {
        check(n > 0);
        requestBytes_ += n;
        if (owner) check(ordinal(owner) == lastHead_);
        bytes("q" + who(owner), n);
    }

    void responseHead(const ResponseFacts& facts, PendingRequest* answered) {
        check(!inResponse_);
        check(facts.status >= 0 && facts.status <= 999 && facts.qvStatus >= 0);
        check(facts.interim == (facts.status >= 100 && facts.status < 200 && facts.status != 101));
        // The oldest queued request, while there is one.
        check(answered ? !queued_.empty() && ordinal(answered) == queued_.front() : queued_.empty());
        inResponse_ = !facts.interim;
        answered_ = answered ? ordinal(answered) : 0;
        events_.push_back({"R" + who(answered) + " " + std::to_string(facts.status) + (facts.interim ? "i" : "") + " qv" +
                               std::to_string(facts.qvStatus),
                           {}});
    }

    void responseBytes(std::size_t n, PendingRequest* answered, bool interim) {
        check(n > 0);
        responseBytes_ += n;
        if (answered) check(ordinal(answered) == answered_);
        bytes("r" + who(answered) + (interim ? "i" : ""), n);
    }

    void responseEnd(PendingRequest* answered) {
        check(inResponse_);
        if (answered) {
            check(ordinal(answered) == answered_ && !queued_.empty() && queued_.front() == answered_);
            queued_.pop_front();
        }
        inResponse_ = false;
        answered_ = 0;
        events_.push_back({"E" + who(answered), {}});
    }

    void stopped(bool onRequestSide) {
        check(!stopped_);
        stopped_ = stoppedRequests_ = true;
        events_.push_back({onRequestSide ? "S>" : "S<", {}});
    }

    void ended(const StreamEnd& e) {
        check(e.pendingRequests >= 0 && e.pendingRequests <= heads_);
        check(e.stopped == stopped_);
        events_.push_back({"END p" + std::to_string(e.pendingRequests) + (e.partialRequest ? " partial" : "") +
                               (e.responseInProgress ? " inprogress" : "") + (e.anyResponse ? " any" : "") +
                               (e.stopped ? " stopped" : ""),
                           {}});
    }

    uint64_t requestBytes_ = 0;
    uint64_t responseBytes_ = 0;
    std::vector<Event> events_;

private:
    int64_t ordinal(PendingRequest* record) {
        check((record->flags & SHIM_BIT) != 0 && record->site == static_cast<int8_t>(record->startMicros & 0x3f));
        return record->startMicros;
    }
    std::string who(PendingRequest* record) { return record ? std::to_string(ordinal(record)) : "-"; }

    void span(const char* p, int32_t n) {
        check(n >= 0);
        if (n == 0) return;
        const char* split = streamdetail::splitText(stream_.requestSplit);
        const bool inFeed = feed_ && p >= feed_ && p + n <= feed_ + feedSize_;
        const bool inSplit = split && p >= split && p + n <= split + HEAD_LIMIT;
        check(inFeed || inSplit || (n == 1 && *p == '/'));
    }

    void bytes(const std::string& key, std::size_t n) {
        if (!events_.empty() && events_.back().bytes && events_.back().text == key) {
            events_.back().n += n;
            return;
        }
        Event e;
        e.text = key;
        e.bytes = true;
        e.n = n;
        events_.push_back(e);
    }

    HttpStream& stream_;
    const char* feed_ = nullptr;
    std::size_t feedSize_ = 0;
    int64_t heads_ = 0;
    int64_t lastHead_ = 0;
    int64_t answered_ = 0;
    bool inResponse_ = false;
    bool stopped_ = false;
    bool stoppedRequests_ = false;
    std::deque<int64_t> queued_;  // the records queued, oldest first
};

std::vector<Event> run(const std::vector<Piece>& pieces) {
    HttpStream stream{};
    Checker checker(stream);
    uint64_t requestFed = 0, responseFed = 0;
    for (const Piece& piece : pieces) {
        const std::size_t n = piece.bytes.size();
        if (piece.kind == 'u') {
            checker.feeding(nullptr, 0);
            feedResponseUnseen(stream, n, checker);
            responseFed += n;
        } else {
            std::unique_ptr<char[]> copy(new char[n]);
            std::memcpy(copy.get(), piece.bytes.data(), n);
            checker.feeding(copy.get(), n);
            if (piece.kind == '>') {
                feedRequest(stream, copy.get(), n, checker);
                requestFed += n;
            } else {
                feedResponse(stream, copy.get(), n, checker);
                responseFed += n;
            }
            check(std::memcmp(copy.get(), piece.bytes.data(), n) == 0);
        }
        check(checker.requestBytes_ <= requestFed && checker.responseBytes_ <= responseFed);
        check(borrowedPoolCounts().inUse <= 3);
    }
    checker.feeding(nullptr, 0);
    checker.ended(endStream(stream, checker));
    check(checker.requestBytes_ == requestFed && checker.responseBytes_ == responseFed);
    const HttpStream zero{};
    check(std::memcmp(&stream, &zero, sizeof stream) == 0);
    check(borrowedPoolCounts().inUse == 0);
    return checker.events_;
}

uint64_t nextRandom(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::string withLongLine(const std::string& s) {
    const std::size_t lf = s.find('\n');
    if (lf == std::string::npos) return s;
    return s.substr(0, lf + 1) + "X-Filler: " + std::string(HEAD_LIMIT + 500, 'f') + "\r\n" + s.substr(lf + 1);
}

std::vector<Piece> schedule(const std::string& requests, const std::string& responses, uint64_t seed, bool unseen) {
    std::vector<Piece> pieces;
    std::size_t r = 0, w = 0;
    while (r < requests.size() || w < responses.size()) {
        const uint64_t x = nextRandom(seed);
        const bool request = w == responses.size() || (r < requests.size() && (x & 1));
        const std::size_t left = request ? requests.size() - r : responses.size() - w;
        std::size_t size;
        switch ((x >> 1) & 3) {
        case 0: size = 1 + (x >> 8) % 8; break;
        case 1: size = 1 + (x >> 8) % 64; break;
        case 2: size = 1 + (x >> 8) % 4096; break;
        default: size = left; break;
        }
        if (size > left) size = left;
        char kind = request ? '>' : '<';
        if (!request && unseen && ((x >> 40) & 7) == 0) kind = 'u';
        const std::string& from = request ? requests : responses;
        std::size_t& at = request ? r : w;
        pieces.push_back({kind, from.substr(at, size)});
        at += size;
    }
    return pieces;
}

std::vector<Piece> joined(const std::vector<Piece>& pieces) {
    std::vector<Piece> out;
    for (const Piece& p : pieces) {
        if (!out.empty() && out.back().kind == p.kind) out.back().bytes += p.bytes;
        else out.push_back(p);
    }
    return out;
}

void same(const std::vector<Event>& a, const std::vector<Event>& b) {
    check(a.size() == b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        check(a[i].text == b[i].text && a[i].bytes == b[i].bytes && a[i].n == b[i].n);
        // A head read split beyond HEAD_LIMIT loses its target and Host.
        if (!a[i].lost && !b[i].lost) check(a[i].detail == b[i].detail);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const uint8_t options = data[0];
    uint64_t seed = 0;
    std::memcpy(&seed, data + 1, 4);
    const std::string rest(reinterpret_cast<const char*>(data + 5), size - 5);
    const std::size_t separator = rest.find(std::string("\0\0", 2));
    std::string requests = rest.substr(0, separator);
    std::string responses = separator == std::string::npos ? std::string() : rest.substr(separator + 2);
    if (options & 1) requests = withLongLine(requests);
    if (options & 2) responses = withLongLine(responses);

    const std::vector<Piece> pieces = schedule(requests, responses, seed, (options & 4) != 0);
    same(run(pieces), run(joined(pieces)));
    if (options & 8) {
        limitBorrowsForTesting(0);
        run(pieces);
        limitBorrowsForTesting(-1);
    }
    return 0;
}
