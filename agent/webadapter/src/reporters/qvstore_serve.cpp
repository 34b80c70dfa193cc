/*
 * Answers HTTP requests for the exporter's figures on a socket that this code opens itself and
 * hands to libmicrohttpd. The library's internal thread runs answer() for requests while the main
 * thread sits in a loop that consumes the stores at each interval; the two share one Exporter
 * under one mutex. The order at the start matters: the socket is bound first, the stop signals are
 * blocked before the library's thread exists, and the address is printed once the daemon runs. At
 * the end the daemon is stopped before the Server it points to is destroyed.
 */
#include "qvstore_serve.h"

#include "qvstore_export.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvstore {

namespace {

// Bounds of what a client may take of the exporter.
constexpr unsigned CONNECTION_LIMIT = 32;
constexpr unsigned CONNECTION_TIMEOUT_SECONDS = 10;
// Request line and headers of one request must fit here; a longer request is
// answered by the library with 414 or 431 and its connection closed.
constexpr std::size_t CONNECTION_MEMORY = 32 * 1024;

const char METRICS_PATH[] = "/metrics";
const char NOT_FOUND[] = "qvstore serve: nothing here; the figures are at /metrics\n";
const char NOT_ALLOWED[] = "qvstore serve: only GET and HEAD are answered\n";

struct Server {
    Exporter exporter;
    // Guards the exporter: scrapes come from the library's thread, the
    // consumption between them from the main thread.
    std::mutex lock;

    explicit Server(const std::string& configDir) : exporter(configDir) {}
};

// Queues one complete response. The body is copied (MUST_COPY) because answer() passes strings
// that die when it returns. Queueing takes the library's own reference, so destroying ours here
// does not cut the reply short. MHD_NO makes the library drop the connection.
MHD_Result reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
                 bool allowHeader = false) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allowHeader) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result rc = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return rc;
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
    Server* server = static_cast<Server*>(cls);
    const char* text = "text/plain; charset=utf-8";
    // Decided on the first call, before any body is read: nothing here takes one.
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, NOT_ALLOWED, text, true);
    // The library has already cut the query off the url, so /metrics?x=1 matches, while /metrics/
    // gets the 404.
    if (std::strcmp(url, METRICS_PATH) != 0) return reply(connection, MHD_HTTP_NOT_FOUND, NOT_FOUND, text);
    const ExpositionFormat format =
        formatForAccept(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT));
    std::string body;
    {
        // Consuming and rendering share one hold, so the periodic consumption cannot slip in
        // between; the lock is released before the reply is queued.
        std::lock_guard<std::mutex> hold(server->lock);
        server->exporter.consume();
        body = server->exporter.render(format);
    }
    return reply(connection, MHD_HTTP_OK, body, contentType(format));
}

// Splits "ADDRESS:PORT" ("[v6]:PORT" for IPv6). false when it is not that.
bool splitListen(const std::string& listen, std::string* host, std::string* port) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9850"
    // gives "[::1]" and "9850". An empty host or port is refused.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) return false;
    *port = listen.substr(colon + 1);
    // At most five digits reach std::stol, so it cannot throw: 65535 passes, 65536 fails, and 0 is
    // kept for any free port.
    if (port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos || std::stol(*port) > 65535)
        return false;
    *host = listen.substr(0, colon);
    if (host->front() == '[') {
        if (host->size() < 3 || host->back() != ']') return false;
        *host = host->substr(1, host->size() - 2);
    }
    return true;
}

// A listening socket on the address, or -1 with the reason in *error.
int listenOn(const std::string& listen, std::string* shownAddress, std::string* error) {
    std::string host, port;
    if (!splitListen(listen, &host, &port)) {
        *error = "--listen wants ADDRESS:PORT, not \"" + listen + "\"";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        *error = "cannot listen on " + listen + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // Saved right after each failure, because the close() and freeaddrinfo() that follow may
    // change errno.
    int lastErrno = 0;
    // Tries the resolved addresses in turn and keeps the first that binds and listens; fd has to
    // be -1 again after a failure for the loop to go on.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastErrno = errno;
            continue;
        }
        const int on = 1;
        // Lets a restarted server bind while connections of the previous one are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            lastErrno = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *error = "cannot listen on " + listen + ": " + std::strerror(lastErrno);
        return -1;
    }
    // Asks the socket for its address, since with port 0 the system has just picked the port.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET6_ADDRSTRLEN] = "?";
    int boundPort = 0;
    if (bound.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&bound);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        boundPort = ntohs(a->sin6_port);
        *shownAddress = std::string("[") + text + "]:" + std::to_string(boundPort);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&bound);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        boundPort = ntohs(a->sin_port);
        *shownAddress = std::string(text) + ":" + std::to_string(boundPort);
    }
    return fd;
}

}  // namespace

int serve(const ServeOptions& options) {
    std::string shownAddress, error;
    const int fd = listenOn(options.listen, &shownAddress, &error);
    if (fd < 0) {
        std::fprintf(stderr, "qvstore serve: %s\n", error.c_str());
        return 1;
    }

    // The stop signals are taken by the main thread alone: blocked before the
    // library starts its thread, which inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // sigtimedwait below needs them blocked as well; otherwise their default action would end the
    // process before the daemon is stopped.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A client that hangs up during a write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    Server server(options.configDir);
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &answer, &server,
        MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
        MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_SECONDS,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
        MHD_OPTION_END);
    if (!daemon) {
        std::fprintf(stderr, "qvstore serve: the HTTP server could not start\n");
        close(fd);
        return 1;
    }
    std::printf("qvstore serve: serving http://%s%s\n", shownAddress.c_str(), METRICS_PATH);
    // Standard output to a pipe or file is buffered, so without the flush a waiting reader would
    // not see the line.
    std::fflush(stdout);

    const int interval = options.intervalSeconds > 0 ? options.intervalSeconds : 10;
    for (;;) {
        timespec wait{interval, 0};
        const int sig = sigtimedwait(&stop, nullptr, &wait);
        if (sig == SIGTERM || sig == SIGINT) break;
        // EAGAIN means that the interval ran out. Another error, such as EINTR, just starts a new
        // full wait, and scrapes do not shift this timer.
        if (sig < 0 && errno == EAGAIN) {
            std::lock_guard<std::mutex> hold(server.lock);
            server.exporter.consume();
        }
    }
    // Stops accepting, finishes the request in hand, joins the thread.
    MHD_stop_daemon(daemon);
    close(fd);
    std::printf("qvstore serve: stopped\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace qvstore
