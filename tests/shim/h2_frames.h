// HTTP/2 connections built byte by byte for the shim's tests: frames, and
// header blocks from libnghttp2's HPACK encoder (each side its own, with its
// dynamic table, as a real peer's).
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace h2test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// HTTP/2's own frame type numbers, which frame() writes unchanged as the fourth byte of a frame.
enum : uint8_t { DATA = 0, HEADERS = 1, PRIORITY = 2, RST = 3, SETTINGS = 4, PUSH = 5, PING = 6, GOAWAY = 7,
                 WINDOW = 8, CONTINUATION = 9 };
// Flag bits, combined with |. On SETTINGS the protocol reads bit 1 as an acknowledgement, and
// there the tests pass a plain 1.
enum : uint8_t { END_STREAM = 1, END_HEADERS = 4, PADDED = 8, PRIO = 0x20 };

// Big-endian, as the wire wants it: each cast keeps the low eight bits, so 1000 becomes 00 00 03
// e8.
inline std::string u32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The header takes nine bytes (24-bit payload length, type, flags, stream number), so 100 bytes of
// DATA make a 109-byte frame. Payloads must stay below 2^24 bytes, as higher length bits are
// dropped.
inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    std::string f{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                  static_cast<char>(type), static_cast<char>(flags)};
    return f + u32(stream) + payload;
}

// Six bytes an entry: setting(1, 64) gives 00 01 00 00 00 40.
inline std::string setting(uint16_t id, uint32_t value) {
    return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(value);
}

// Owns one deflater; a copy would free it a second time.
class Encoder {
public:
    Encoder() { nghttp2_hd_deflate_new(&deflater_, 4096); }
    ~Encoder() { nghttp2_hd_deflate_del(deflater_); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Blocks must be made in the order they are sent, since a later one may refer to table entries
    // of an earlier one.
    std::string block(const Headers& headers) {
        std::vector<nghttp2_nv> nv;
        for (const auto& [name, value] : headers)
            nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE});
        // Sized by the encoder's upper bound, then cut to the length written, or to nothing on an
        // error.
        std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
        const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                                nv.data(), nv.size());
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }
    // The next block announces the new size to the decoder.
    void tableSize(std::size_t n) { nghttp2_hd_deflate_change_table_size(deflater_, n); }

private:
    nghttp2_hd_deflater* deflater_ = nullptr;
};

inline Headers request(const std::string& path, const std::string& authority = "www.alpha.test") {
    return {{":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", path},
            {"user-agent", "test/1.0"}};
}

inline Headers response(const std::string& status, const Headers& more = {}) {
    Headers h{{":status", status}, {"server", "test"}, {"content-type", "text/html"}};
    h.insert(h.end(), more.begin(), more.end());
    return h;
}

}  // namespace h2test
