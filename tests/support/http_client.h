// The tests' HTTP client. On plain sockets (RawConnection): it sends exactly
// the bytes a test gives, cut where the test wants the server's reads cut, and
// reads responses by their Content-Length, so a test knows every byte that
// crossed the connection; or one exchange on a connection of its own, read
// until the server closes it. Over TLS or with HTTP/1.1 reuse: curl runs on
// URLs that url() makes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

struct RawResponse {
    int status = 0;     // the status line's code
    std::string head;   // up to and including the empty line
    std::string body;   // Content-Length bytes

    // The value of a header (name matched without regard to case), or "".
    std::string header(std::string_view name) const;
    // Bytes of the response on the wire.
    std::size_t size() const { return head.size() + body.size(); }
};

class RawConnection {
public:
    // Connects to the port on the loopback address (or the given IPv4 address).
    explicit RawConnection(int port, const char* address = "127.0.0.1");
    ~RawConnection();
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends all the bytes. With piece sizes, the bytes go out in pieces of
    // those sizes (what is left after the last size goes as one more piece),
    // with a pause after each so the server reads each piece with a call of
    // its own. False when the connection failed.
    bool send(std::string_view bytes, const std::vector<std::size_t>& pieces = {}, int pauseMs = 100);

    // Reads the next response: the head up to its empty line, then as many
    // body bytes as its Content-Length says (none when withBody is false, or
    // for statuses 1xx, 204 and 304). Bytes of later responses are kept for
    // the next call. False on timeout, close or a malformed head.
    bool readResponse(RawResponse* response, int timeoutMs = 30000, bool withBody = true);

    // Waits until the server closes the connection; true when it did so
    // within the time without sending another byte.
    bool closedByPeer(int timeoutMs = 30000);

    // Everything the server sends until it closes the connection (or the
    // time is up), after what an earlier read left over.
    std::string readToClose(int timeoutMs = 30000);

    // Closes now, whatever the server has sent or will send.
    void close();

private:
    // Appends what arrives within the time to pending_; false on timeout or close.
    bool receiveMore(int timeoutMs);

    int fd_ = -1;
    std::string pending_;
};

// A request head: "<method> <path> HTTP/1.1", a Host line when host is not
// empty, the extra header lines (each ending in CR LF), the empty line.
std::string httpRequest(std::string_view path, std::string_view host = "localhost",
                        std::string_view extraHeaders = "", std::string_view method = "GET");

// Opens n connections to the port and keeps them open; the vector is shorter
// when a connection failed.
std::vector<RawConnection> openConnections(int port, int n);

// One exchange on a fresh loopback connection, as the server saw it end.
struct HttpReply {
    int status = 0;            // 0 when no status line came back
    long contentLength = -1;   // -1 when the response had no Content-Length
    std::string head;          // up to, without, the empty line
    std::string body;          // everything after the empty line
};

// Sends the bytes on a fresh connection to the loopback port and returns all
// that comes back until the server closes the connection (or 30 seconds pass).
std::string rawExchange(int port, std::string_view bytes);
// The same, its answer taken apart.
HttpReply rawRequest(int port, std::string_view request);
// A GET with the given Host header (none when host is null) over HTTP/1.0.
HttpReply get(int port, const std::string& uri, const char* host, const std::string& extraHeaders = "");

// http://127.0.0.1:PORT/PATH, or https:// when tls (curl then wants -k for
// the tests' throwaway certificates).
std::string url(int port, const std::string& path, bool tls = false);

// A finished curl run.
struct CurlResult {
    int exitCode = -1;   // -1: it could not run or did not end in time
    std::string out;
    std::string err;
};

// curl -sS --noproxy * --max-time 60 with the arguments, standard input
// empty.
CurlResult curl(const std::vector<std::string>& args);
// Several curl runs at once; the results in the order of the argument lists.
std::vector<CurlResult> curlConcurrently(const std::vector<std::vector<std::string>>& runs);

}  // namespace qvtest
