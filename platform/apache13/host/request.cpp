// HTTP/1.0 and 1.1 on one accepted connection: the records that modules see,
// the handler slots at their points, static files under DocumentRoot and the
// response.
//
// Per request: post_read_request, URI translation, the response, the logger.
// A directory URI ending in "/" is answered from its index.html as 1.3 does:
// a subrequest looks the index up (its `main` is the request), then the
// request is internally redirected to it (the new request's `prev` is the
// request, whose `next` is the new one); URI translation runs for each of the
// three. The logger runs once, with the first request; its response fields
// (status, bytes_sent, clength, headers_out) are by then those of the
// response that was sent.
//
// All socket I/O is plain read/writev (or OpenSSL's, which uses read/write),
// so a preloaded socket shim sees every byte.

#include "host.h"
#include "http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ap13host {

namespace {

constexpr int firstRequestWaitMs = 30000;
constexpr int keepAliveWaitMs = 15000;
constexpr std::size_t maxHeadBytes = 16384;
constexpr std::size_t maxDiscardedBody = 1 << 20;
constexpr std::size_t chunkBytes = 65536;
constexpr int maxRedirects = 4;

struct Connection {
    int fd;
    TlsSession* tls;          // null on a plain connection
    std::string in;           // received, not yet consumed
    bool peerClosed = false;  // the client has sent all it will send
};

// Reads what has arrived; false at the end of the stream, on an error, after
// waitMs of silence or when the child is told to stop.
bool receive(Connection& c, int waitMs) {
    if (!(c.tls && tlsPending(c.tls)) && !waitReadable(c.fd, waitMs)) return false;
    char buf[16384];
    const long n = c.tls ? tlsRead(c.tls, buf, sizeof buf) : read(c.fd, buf, sizeof buf);
    if (n <= 0) {
        c.peerClosed = true;
        return false;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Sends a then b: writev on a plain connection, one TLS record run otherwise.
bool transmit(Connection& c, std::string_view a, std::string_view b = {}) {
    if (c.tls) {
        std::string joined;
        joined.reserve(a.size() + b.size());
        joined.append(a).append(b);
        return tlsWrite(c.tls, joined.data(), joined.size());
    }
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    int first = 0;
    while (first < 2) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        const ssize_t n = writev(c.fd, iov + first, 2 - first);
        if (n <= 0) return false;
        for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
            const std::size_t take = std::min(left, iov[first].iov_len);
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            left -= take;
            if (iov[first].iov_len == 0) ++first;
        }
    }
    return true;
}

// 1: a head was read (and consumed); 0: the connection ended or went quiet
// first; -1: what arrived is no HTTP/1.x request head.
int readHead(Connection& c, int waitMs, Head* h) {
    for (;;) {
        // Blank lines between requests are tolerated, as after a body.
        c.in.erase(0, std::min(c.in.find_first_not_of("\r\n"), c.in.size()));
        std::size_t bodyStart = 0;
        const std::size_t end = headEnd(c.in, &bodyStart);
        if (end != std::string::npos) {
            const bool ok = end <= maxHeadBytes && parseHead(c.in.substr(0, end), h);
            c.in.erase(0, bodyStart);
            return ok ? 1 : -1;
        }
        // Not the start of a request line (a TLS handshake on a plain
        // listener, say): no need to wait for a head that will never end.
        if (!c.in.empty() && !std::isalpha(static_cast<unsigned char>(c.in[0]))) return -1;
        if (c.in.size() > maxHeadBytes) return -1;
        if (!receive(c, waitMs)) return 0;
    }
}

// Consumes the request's body so that the next request starts in the right
// place; false when the connection cannot carry another request.
bool discardBody(Connection& c, const Head& h) {
    if (field(h, "Transfer-Encoding")) return false;
    const std::string* length = field(h, "Content-Length");
    if (!length) return true;
    if (length->empty() || length->size() > 9 || length->find_first_not_of("0123456789") != std::string::npos)
        return false;
    const std::size_t n = std::stoul(*length);
    if (n > maxDiscardedBody) return false;
    while (c.in.size() < n)
        if (!receive(c, firstRequestWaitMs)) return false;
    c.in.erase(0, n);
    return true;
}

request_rec* newRequest(pool* p, conn_rec* conn, char* theRequest, const std::string& unparsed,
                        const std::string& uri, table* headersIn) {
    auto* r = static_cast<request_rec*>(poolAlloc(p, sizeof(request_rec)));
    r->pool = p;
    r->connection = conn;
    r->server = conn->server;
    r->the_request = theRequest;
    r->unparsed_uri = poolStrdup(p, unparsed);
    r->uri = poolStrdup(p, uri);
    r->status = 200;
    r->headers_in = headersIn;
    r->headers_out = tableCreate(p);
    return r;
}

// A request the server makes itself while serving r, for another URI.
request_rec* derivedRequest(request_rec* r, const std::string& uri, const std::string& query) {
    return newRequest(r->pool, r->connection, r->the_request, query.empty() ? uri : uri + "?" + query, uri,
                      r->headers_in);
}

// Who answers and with what.
struct Answer {
    request_rec* r;          // the request whose response is sent
    std::string file{};      // for status 200
    std::string location{};  // for status 301
};

// Runs URI translation for r and maps its path under DocumentRoot. A
// directory's index is looked up by a subrequest and then decided as the
// request r is redirected to.
void decide(request_rec* r, const std::string& method, const std::string& query, Answer* a, int depth) {
    a->r = r;
    const int translated = runTranslate(host.modules, r);
    if (translated >= 300) {
        r->status = translated;
        return;
    }
    if (method != "GET" && method != "HEAD") {
        r->status = 501;
        return;
    }
    const std::string uri = r->uri;
    const std::string file = host.config.documentRoot + uri;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        r->status = 404;
    } else if (S_ISREG(st.st_mode)) {
        a->file = file;
    } else if (!S_ISDIR(st.st_mode)) {
        r->status = 403;
    } else if (uri.back() != '/') {
        r->status = 301;
        a->location = query.empty() ? uri + "/" : uri + "/?" + query;
    } else if (depth >= maxRedirects) {
        r->status = 500;
    } else {
        request_rec* sub = derivedRequest(r, uri + "index.html", "");
        sub->main = r;
        struct stat index;
        if (runTranslate(host.modules, sub) >= 300 || stat((file + "index.html").c_str(), &index) != 0) {
            r->status = 403;  // a directory without an index is not listed
            return;
        }
        request_rec* next = derivedRequest(r, uri + "index.html", query);
        next->prev = r;
        r->next = next;
        decide(next, method, query, a, depth + 1);
    }
}

std::string statusHead(int status, const table* headers, const char* connection) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\nDate: " + httpDate() +
                       "\r\nServer: qv-apache13-host\r\n";
    if (headers)
        for (const auto& [name, value] : tableEntries(headers)) head += name + ": " + value + "\r\n";
    if (connection) head += std::string("Connection: ") + connection + "\r\n";
    return head + "\r\n";
}

std::string statusBody(int status) {
    const std::string title = std::to_string(status) + " " + reasonPhrase(status);
    return "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>\n";
}

// Sets the answering request's response fields and sends the response; false
// when the connection failed or cannot go on.
bool respond(Connection& c, const Answer& a, bool headOnly, const char* connection) {
    request_rec* r = a.r;
    int fd = -1;
    long length = 0;
    if (r->status == 200) {
        struct stat st;
        fd = open(a.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            fd = -1;
            r->status = 403;
        } else {
            length = st.st_size;
            tableAdd(r->headers_out, "Content-Type", contentType(a.file));
        }
    }
    std::string body;
    if (fd < 0) {
        body = statusBody(r->status);
        length = static_cast<long>(body.size());
        tableAdd(r->headers_out, "Content-Type", "text/html");
        if (r->status == 301) tableAdd(r->headers_out, "Location", a.location);
    }
    tableAdd(r->headers_out, "Content-Length", std::to_string(length));
    for (const HeaderRule& rule : host.config.headerRules)
        if (std::strncmp(r->uri, rule.prefix.c_str(), rule.prefix.size()) == 0)
            tableAdd(r->headers_out, rule.name, rule.value);
    r->clength = length;
    const std::string head = statusHead(r->status, r->headers_out, connection);

    bool ok = true;
    if (headOnly || fd < 0) {
        ok = transmit(c, head, headOnly ? "" : body);
        if (ok && !headOnly) r->bytes_sent = length;
    } else {
        std::vector<char> chunk(chunkBytes);
        long sent = 0;
        while (ok && sent < length) {
            const ssize_t n = read(fd, chunk.data(), std::min<std::size_t>(chunkBytes, length - sent));
            // A file that shrank since its length was announced ends the connection.
            ok = n > 0 && transmit(c, sent == 0 ? std::string_view(head) : "",
                                   std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            if (ok) sent += n;
        }
        if (ok && length == 0) ok = transmit(c, head);
        r->bytes_sent = sent;
    }
    if (fd >= 0) close(fd);
    return ok;
}

// One request, from its head to the logger; true when the connection may
// carry another.
bool serveRequest(Connection& c, conn_rec* conn, const Head& h, bool lastAllowed) {
    pool* rp = poolCreate();
    table* in = tableCreate(rp);
    for (const auto& [name, value] : h.fields) tableAdd(in, name, value);
    std::string path;
    const bool pathOk = decodePath(h.target, &path);
    const std::size_t q = h.target.find('?');
    const std::string query = q == std::string::npos ? "" : h.target.substr(q + 1);
    request_rec* r = newRequest(rp, conn, poolStrdup(rp, h.line), h.target, pathOk ? path : h.target.substr(0, q), in);

    const std::string* connectionField = field(h, "Connection");
    bool keep = (h.minor >= 1 ? !hasToken(connectionField, "close") : hasToken(connectionField, "keep-alive")) &&
                !lastAllowed;
    keep = discardBody(c, h) && keep;

    Answer a{.r = r};
    const int early = runPostReadRequest(host.modules, r);
    if (early >= 300) r->status = early;
    else if (!pathOk) r->status = 400;
    else decide(r, h.method, query, &a, 0);
    keep = keep && a.r->status != 400;

    const bool sent = respond(c, a, h.method == "HEAD", keep ? (h.minor == 0 ? "Keep-Alive" : nullptr) : "close");
    if (a.r != r) {
        r->status = a.r->status;
        r->bytes_sent = a.r->bytes_sent;
        r->clength = a.r->clength;
        r->headers_out = a.r->headers_out;
    }
    runLogger(host.modules, r);
    writeCustomLogs(r);
    poolDestroy(rp);
    return sent && keep;
}

// Closing a socket with unread input makes the kernel reset the connection,
// which can destroy the response before the client reads it. So the server
// half-closes first and reads what the client still sends, briefly.
void lingeringClose(Connection& c) {
    if (c.peerClosed || shutdown(c.fd, SHUT_WR) != 0) return;
    char buf[4096];
    for (int waited = 0; waited < 2000 && waitReadable(c.fd, 200); waited += 200)
        if (read(c.fd, buf, sizeof buf) <= 0) return;
}

}  // namespace

int serveConnection(const Listener& listener, int fd, const char* remoteIp, int budget) {
    pool* cp = poolCreate();
    auto* client = static_cast<BUFF*>(poolAlloc(cp, sizeof(BUFF)));
    if (host.modules.flavour == Flavour::eapi) {
        client->fd = fd;
    } else {
        client->sock = static_cast<ap13_sock*>(poolAlloc(cp, sizeof(ap13_sock)));
        client->sock->fd = fd;
    }
    auto* conn = static_cast<conn_rec*>(poolAlloc(cp, sizeof(conn_rec)));
    conn->pool = cp;
    conn->server = &host.server;
    conn->client = client;
    conn->remote_ip = poolStrdup(cp, remoteIp);

    Connection c{.fd = fd, .tls = nullptr, .in = {}};
    if (listener.tls) {
        client->flags |= AP13_B_TLS;
        c.tls = tlsAccept(listener.tls, fd);
        if (!c.tls) {
            poolDestroy(cp);
            return 0;
        }
    }
    int served = 0;
    for (;;) {
        Head h;
        const int got = readHead(c, served ? keepAliveWaitMs : firstRequestWaitMs, &h);
        if (got == 0) break;
        if (got < 0) {
            transmit(c, statusHead(400, nullptr, "close"));
            break;
        }
        const bool more = serveRequest(c, conn, h, budget > 0 && served + 1 >= budget);
        ++served;
        if (!more) break;
    }
    tlsClose(c.tls);
    lingeringClose(c);
    poolDestroy(cp);
    return served;
}

}  // namespace ap13host
