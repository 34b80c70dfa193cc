// The HTTP/2 follower on arbitrary connections. An input is
//   options (1 byte), then pieces: a byte (bit 7: from the server; bits 0-6:
//   the length) and that many bytes
// options bit 0 puts the connection preface before the client's bytes.
//
// The pieces are fed as cut, and once more with consecutive pieces of one
// side joined into one call. Both runs must keep the invariants (every byte
// reported once, to a stream only once its head was reported and before it
// ended; a stream's head, end and abort at most once each, its end or abort
// last; stopped at most once, and nothing reported of a stream after it),
// and both must give the same events. Every piece lies in a heap block of
// exactly its size, so that AddressSanitizer reports a read beyond it.
#include "h2_stream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qvshim;

void check(bool holds) {
    if (!holds) std::abort();
}

struct Piece {
    bool fromClient;
    std::string bytes;
};

class Checker final : public qvshim::H2Sink {
public:
    void requestHead(const RequestFacts& f, PendingRequest& r) override {
        check(!stopped_);
        check(r.startMicros == 0);
        check(f.uriLength >= 0 && static_cast<std::size_t>(f.uriLength) <= H2_PATH_SIZE);
        check(f.hostLength >= 0 && static_cast<std::size_t>(f.hostLength) <= H2_AUTHORITY_SIZE);
        r.startMicros = ++heads_;
        state_[heads_] = 'o';
        events += "Q" + std::to_string(heads_) + std::string(f.uri, f.uriLength) + "|" +
                  std::string(f.host, f.hostLength) + ";";
    }
    void responseHead(const ResponseFacts& f, PendingRequest& r) override {
        check(open(r));
        events += "R" + std::to_string(r.startMicros) + ":" + std::to_string(f.status) + "/" +
                  std::to_string(f.qvStatus) + ";";
    }
    void bytes(std::size_t n, PendingRequest* r, bool fromClient) override {
        check(n > 0);
        if (r) check(open(*r));
        (fromClient ? client : server) += n;
        perStream_[r ? r->startMicros : 0] += n;
    }
    void streamEnd(PendingRequest& r) override {
        check(open(r));
        state_[r.startMicros] = 'e';
        events += "E" + std::to_string(r.startMicros) + ";";
    }
    void streamAborted(PendingRequest& r, bool answered) override {
        check(open(r));
        state_[r.startMicros] = 'x';
        events += "X" + std::to_string(r.startMicros) + (answered ? "a;" : ";");
    }
    void stopped() override {
        check(!stopped_);
        stopped_ = true;
        events += "S;";
    }
    std::string summary() const {
        std::string s = events;
        for (const auto& [k, n] : perStream_) s += "b" + std::to_string(k) + "=" + std::to_string(n) + ";";
        return s;
    }

    std::string events;
    std::size_t client = 0, server = 0;

private:
    bool open(const PendingRequest& r) const {
        const auto it = state_.find(r.startMicros);
        return it != state_.end() && it->second == 'o';
    }
    int64_t heads_ = 0;
    bool stopped_ = false;
    std::map<int64_t, char> state_;
    std::map<int64_t, std::size_t> perStream_;
};

std::string run(const std::vector<Piece>& pieces) {
    Checker sink;
    const char* why = nullptr;
    H2Connection* h = h2Open(&why);
    check(h != nullptr);
    std::size_t client = 0, server = 0;
    for (const Piece& p : pieces) {
        std::unique_ptr<char[]> exact(new char[p.bytes.size() ? p.bytes.size() : 1]);
        std::memcpy(exact.get(), p.bytes.data(), p.bytes.size());
        (p.fromClient ? h2FeedClient : h2FeedServer)(h, exact.get(), p.bytes.size(), sink);
        (p.fromClient ? client : server) += p.bytes.size();
        check(sink.client <= client && sink.server <= server);
    }
    const H2End end = h2Close(h, sink);
    check(sink.client == client && sink.server == server);
    return sink.summary() + (end.stopped ? "stopped" : "") + std::to_string(end.abandonedUnanswered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<Piece> pieces;
    if (data[0] & 1) pieces.push_back({true, std::string(H2_PREFACE, H2_PREFACE_LENGTH)});
    std::size_t at = 1;
    while (at < size) {
        const bool fromServer = data[at] & 0x80;
        const std::size_t n = data[at] & 0x7f;
        ++at;
        const std::size_t take = n < size - at ? n : size - at;
        pieces.push_back({!fromServer, std::string(reinterpret_cast<const char*>(data + at), take)});
        at += take;
    }
    std::vector<Piece> joined;
    for (const Piece& p : pieces) {
        if (!joined.empty() && joined.back().fromClient == p.fromClient)
            joined.back().bytes += p.bytes;
        else
            joined.push_back(p);
    }
    check(run(pieces) == run(joined));
    return 0;
}
