/*
 * Talks HTTP to a server under test in two ways. RawConnection writes chosen bytes to a socket and
 * gathers what comes back in pending_, from which readResponse cuts one response at a time,
 * leaving the surplus for the next call. rawRequest and get use a connection once and split
 * everything received until the close, so a server that keeps it open costs them the full 30
 * seconds. The curl functions start child processes whose output goes to files, read once the
 * waiting is over.
 */
#include "http_client.h"

#include "processes.h"
#include "temp_home.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

// posix_spawnp takes the environment as an argument, and POSIX leaves this declaration to the
// program.
extern char** environ;

namespace qvtest {

namespace {

// Setting bit 0x20 maps upper case letters to lower case, 'C' (0x43) to 'c' (0x63); the hyphen
// (0x2d) has the bit already.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

}  // namespace

// Skips the status line by starting at the first CR LF. The empty line that ends the head has no
// colon and is passed over, and of repeated headers the first one wins.
std::string RawResponse::header(std::string_view name) const {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
        const std::size_t start = at + 2;
        at = head.find("\r\n", start);
        const std::string_view line = std::string_view(head).substr(start, at - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), name)) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return std::string(value);
    }
    return {};
}

RawConnection::RawConnection(int port, const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Every piece a test sends leaves at once, as its own segment.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close();
    }
}

RawConnection::~RawConnection() { close(); }

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
    // Without this both objects would own the descriptor, and the destructor of the moved-from one
    // would close it under the new owner.
    other.fd_ = -1;
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        pending_ = std::move(other.pending_);
        other.fd_ = -1;
    }
    return *this;
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing. pending_
    // stays, so bytes already received can still be read.
    fd_ = -1;
}

bool RawConnection::send(std::string_view bytes, const std::vector<std::size_t>& pieces, int pauseMs) {
    if (fd_ < 0) return false;
    std::size_t at = 0;
    // The extra round, with i equal to pieces.size(), sends the rest: 10 bytes with pieces {3, 4}
    // go out as 3, 4 and 3. A piece larger than what is left is cut to it, and the loop ends
    // there.
    for (std::size_t i = 0; i <= pieces.size() && at < bytes.size(); ++i) {
        const std::size_t size = i < pieces.size() ? std::min(pieces[i], bytes.size() - at) : bytes.size() - at;
        for (std::size_t done = 0; done < size;) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would
            // by default end the whole test process. send may also take only part of the bytes,
            // hence the loop.
            const ssize_t n = ::send(fd_, bytes.data() + at + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        at += size;
        if (i < pieces.size() && at < bytes.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

bool RawConnection::receiveMore(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        break;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool RawConnection::readResponse(RawResponse* response, int timeoutMs, bool withBody) {
    *response = RawResponse{};
    // One deadline covers head and body, so each read gets only what remains of timeoutMs. Once it
    // has passed, left() gives 0 and poll finds only bytes that are already waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(ms.count() > 0 ? ms.count() : 0);
    };
    std::size_t headEnd;
    // A timeout leaves the bytes received so far in pending_, and a later call goes on from them.
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!receiveMore(left())) return false;
    response->head = pending_.substr(0, headEnd + 4);
    if (response->head.compare(0, 5, "HTTP/") != 0) return false;
    const std::size_t blank = response->head.find(' ');
    response->status = std::atoi(response->head.c_str() + blank + 1);

    std::size_t length = 0;
    const bool bodiless = response->status / 100 == 1 || response->status == 204 || response->status == 304;
    if (withBody && !bodiless) {
        const std::string declared = response->header("Content-Length");
        // Without a length the end of the body is unknown, since chunked bodies are not decoded
        // here.
        if (declared.empty()) return false;
        length = std::strtoul(declared.c_str(), nullptr, 10);
    }
    while (pending_.size() < headEnd + 4 + length)
        if (!receiveMore(left())) return false;
    response->body = pending_.substr(headEnd + 4, length);
    pending_.erase(0, headEnd + 4 + length);
    return true;
}

bool RawConnection::closedByPeer(int timeoutMs) {
    // Bytes left over from an earlier read mean the server did send something more, so the answer
    // is false without waiting.
    if (!pending_.empty() || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    // recv gives 0 for an orderly close and ECONNRESET for a reset; both count as closed. A byte
    // that arrives instead makes the result false and is lost to later reads.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string httpRequest(std::string_view path, std::string_view host, std::string_view extraHeaders,
                        std::string_view method) {
    std::string request;
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    if (!host.empty()) request.append("Host: ").append(host).append("\r\n");
    request.append(extraHeaders).append("\r\n");
    return request;
}

std::string RawConnection::readToClose(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !receiveMore(static_cast<int>(left.count()))) break;
    }
    return std::exchange(pending_, std::string());
}

std::vector<RawConnection> openConnections(int port, int n) {
    std::vector<RawConnection> connections;
    for (int i = 0; i < n; ++i) {
        RawConnection c(port);
        if (!c.connected()) break;
        connections.push_back(std::move(c));
    }
    return connections;
}

std::string rawExchange(int port, std::string_view bytes) {
    RawConnection c(port);
    if (!c.connected()) return {};
    c.send(bytes);
    return c.readToClose();
}

HttpReply rawRequest(int port, std::string_view request) {
    HttpReply reply;
    const std::string all = rawExchange(port, request);
    const std::size_t end = all.find("\r\n\r\n");
    // Without an empty line end is npos, and the whole answer becomes the head while the body
    // stays empty.
    reply.head = all.substr(0, end);
    if (end != std::string::npos) reply.body = all.substr(end + 4);
    if (all.rfind("HTTP/", 0) == 0) {
        const std::size_t sp = all.find(' ');
        if (sp != std::string::npos) reply.status = std::atoi(all.c_str() + sp + 1);
    }
    std::string lower = reply.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The leading CR LF makes the name match only at the start of a line; 17 is the length of the
    // search text, so atol starts right after the colon.
    const std::size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) reply.contentLength = std::atol(lower.c_str() + cl + 17);
    return reply;
}

HttpReply get(int port, const std::string& uri, const char* host, const std::string& extraHeaders) {
    // With HTTP/1.0 a server normally closes after its answer unless the extra headers ask for
    // keep-alive, and rawRequest depends on that close to return early.
    std::string request = "GET " + uri + " HTTP/1.0\r\n";
    if (host) request += std::string("Host: ") + host + "\r\n";
    request += extraHeaders + "\r\n";
    return rawRequest(port, request);
}

std::string url(int port, const std::string& path, bool tls) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

std::vector<CurlResult> curlConcurrently(const std::vector<std::vector<std::string>>& runs) {
    static const std::string dir = makeTempDir("curl");
    static int serial = 0;
    struct Running {
        pid_t pid = -1;
        std::string out, err;
    };
    std::vector<Running> running(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Running& r = running[i];
        const std::string name = dir + "/" + std::to_string(++serial);
        r.out = name + ".out";
        r.err = name + ".err";
        std::vector<std::string> args = {"curl", "-sS", "--noproxy", "*", "--max-time", "60"};
        args.insert(args.end(), runs[i].begin(), runs[i].end());
        std::vector<char*> argv;
        // argv points into args, so args must not change or go out of scope until posix_spawnp has
        // returned.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // With files instead of pipes, a child never blocks on a full pipe while an earlier one is
        // being waited for.
        posix_spawn_file_actions_addopen(&actions, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&r.pid, "curl", &actions, nullptr, argv.data(), environ) != 0) r.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    std::vector<CurlResult> results(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (running[i].pid > 0) {
            // The runs are all started by now, so waiting in order costs no concurrency. The 90
            // seconds exceed curl's default limit of 60 set above, so curl normally ends by
            // itself; on -1 it is killed and reaped.
            results[i].exitCode = waitChild(running[i].pid, 90);
            if (results[i].exitCode == -1) {
                kill(running[i].pid, SIGKILL);
                waitpid(running[i].pid, nullptr, 0);
            }
        }
        results[i].out = readFile(running[i].out);
        results[i].err = readFile(running[i].err);
    }
    return results;
}

CurlResult curl(const std::vector<std::string>& args) { return curlConcurrently({args}).front(); }

}  // namespace qvtest
