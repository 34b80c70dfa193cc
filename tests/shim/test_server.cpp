// A small HTTP/1.1 server for the socket shim's tests: keep-alive, pipelining,
// canned responses chosen by path, and a choice of process model and of the
// very libc calls it reads and writes with, so that a preloaded library sees
// each interposed call. Every socket call goes through the plain libc
// functions (never a raw system call, never a fortified variant).
//
// qv_shim_test_server [--address A] [--port N]... [--mode thread|fork|prefork]
//     [--workers N] [--accept accept|accept4]
//     [--read read|recv|readv|recvfrom|recvmsg] [--readv-first N]
//     [--write write|send|writev|sendto|sendmsg|sendfile|sendfile64]
//     [--pid-file PATH] [--close-others yes] [--fill-descriptors N]
//
// --close-others: once listening, the server closes every descriptor it did
// not open itself (as daemons do at start-up), the standard ones and its
// listeners excepted.
//
// --fill-descriptors N: once listening, the open-file limit is raised to the
// hard limit and every free descriptor below N is taken (copies of one of
// /dev/null), so that the connections accepted are numbered N and above.
//
// A request with "Expect: 100-continue" whose body has not arrived is first
// answered "HTTP/1.1 100 Continue".
//
// Once listening it prints "port=N" per listener, "pid=P" and "ready", one per
// line. SIGTERM or SIGINT stops it and its worker processes.
//
// Paths:
//   /status/N      status N (no body for 204 and 304)
//   /qv-status/N   200 carrying the header "Qv-Status: N"
//   /size/N        200 with a body of N bytes
//   /file/N        200 whose body of N bytes is sent with sendfile (sendfile64
//                  when that is the write call) after the head
//   /parts/N       200 written in N calls: the head, then N-1 pieces of 10 bytes
//   /sleep/MS      200 after MS milliseconds
//   /pid           200 whose body is the serving process's id
//   /fd            200 whose body is the connection's descriptor number
//   /close         200, then the connection is closed
//   /abort         the connection is closed without a byte written
//   anything else  200 "ok\n"
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

enum class Mode { Thread, Fork, Prefork };
enum class AcceptCall { Accept, Accept4 };
enum class ReadCall { Read, Recv, Readv, Recvfrom, Recvmsg };
enum class WriteCall { Write, Send, Writev, Sendto, Sendmsg, Sendfile, Sendfile64 };

struct Options {
    std::string address = "127.0.0.1";
    std::vector<int> ports;
    Mode mode = Mode::Thread;
    int workers = 2;
    AcceptCall accept = AcceptCall::Accept;
    ReadCall read = ReadCall::Read;
    std::size_t readvFirst = 8192;  // bytes of the first buffer of each readv
    WriteCall write = WriteCall::Write;
    std::string pidFile;
    bool closeOthers = false;
    int fillDescriptors = 0;
};

// Set once in main, before any worker exists.
Options options;
std::vector<int> listeners;
volatile sig_atomic_t stopping = 0;
constexpr int STOP_CHECK_MS = 100;     // longest wait for a connection before looking at `stopping` again

constexpr std::size_t BUFFER_SIZE = 65536;
constexpr long MAX_BODY = 64L * 1024 * 1024;

void onStop(int) { stopping = 1; }

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "qv_shim_test_server: %s\n", why);
    std::exit(2);
}

template <typename E>
E choose(const char* value, std::initializer_list<std::pair<const char*, E>> choices) {
    for (const auto& [name, e] : choices)
        if (std::strcmp(value, name) == 0) return e;
    usage(value);
}

void parseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) usage("an option lacks its value");
        const char* value = argv[++i];
        if (name == "--address") options.address = value;
        else if (name == "--port") options.ports.push_back(std::atoi(value));
        else if (name == "--mode")
            options.mode = choose<Mode>(value, {{"thread", Mode::Thread}, {"fork", Mode::Fork}, {"prefork", Mode::Prefork}});
        else if (name == "--workers") options.workers = std::atoi(value);
        else if (name == "--accept")
            options.accept = choose<AcceptCall>(value, {{"accept", AcceptCall::Accept}, {"accept4", AcceptCall::Accept4}});
        else if (name == "--read")
            options.read = choose<ReadCall>(value, {{"read", ReadCall::Read}, {"recv", ReadCall::Recv}, {"readv", ReadCall::Readv},
                                                    {"recvfrom", ReadCall::Recvfrom}, {"recvmsg", ReadCall::Recvmsg}});
        else if (name == "--readv-first") options.readvFirst = static_cast<std::size_t>(std::atol(value));
        else if (name == "--write")
            options.write = choose<WriteCall>(value, {{"write", WriteCall::Write}, {"send", WriteCall::Send},
                                                      {"writev", WriteCall::Writev}, {"sendto", WriteCall::Sendto},
                                                      {"sendmsg", WriteCall::Sendmsg}, {"sendfile", WriteCall::Sendfile},
                                                      {"sendfile64", WriteCall::Sendfile64}});
        else if (name == "--pid-file") options.pidFile = value;
        else if (name == "--close-others") options.closeOthers = std::strcmp(value, "yes") == 0;
        else if (name == "--fill-descriptors") options.fillDescriptors = std::atoi(value);
        else usage(argv[i - 1]);
    }
    if (options.ports.empty()) options.ports.push_back(0);
    if (options.workers < 1) usage("--workers must be at least 1");
}

// ---- reading and writing with the chosen calls ------------------------------

ssize_t readSome(int fd, char* at, std::size_t room) {
    for (;;) {
        ssize_t n = -1;
        switch (options.read) {
        case ReadCall::Read: n = read(fd, at, room); break;
        case ReadCall::Recv: n = recv(fd, at, room, 0); break;
        case ReadCall::Readv:
        case ReadCall::Recvmsg: {
            const std::size_t first = room < options.readvFirst ? room : options.readvFirst;
            iovec parts[2] = {{at, first}, {at + first, room - first}};
            if (options.read == ReadCall::Readv) {
                n = readv(fd, parts, 2);
            } else {
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = 2;
                n = recvmsg(fd, &message, 0);
            }
            break;
        }
        case ReadCall::Recvfrom: n = recvfrom(fd, at, room, 0, nullptr, nullptr); break;
        }
        if (n >= 0 || errno != EINTR || stopping) return n;
    }
}

// A file holding the bytes, for the sendfile calls: anonymous, gone when closed.
int fileOf(std::string_view bytes) {
    const int fd = memfd_create("qv-test-server", MFD_CLOEXEC);
    if (fd < 0) return -1;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

bool sendFileWhole(int fd, int file, std::size_t size, bool large) {
    off_t offset = 0;
    off64_t offset64 = 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = large ? sendfile64(fd, file, &offset64, size - done) : sendfile(fd, file, &offset, size - done);
        if (n < 0 && errno == EINTR && !stopping) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the bytes whole with the chosen write call; each piece is at least
// one call of its own. False when the peer is gone.
bool sendWhole(int fd, std::string_view bytes) {
    if (options.write == WriteCall::Sendfile || options.write == WriteCall::Sendfile64) {
        const int file = fileOf(bytes);
        if (file < 0) return false;
        const bool ok = sendFileWhole(fd, file, bytes.size(), options.write == WriteCall::Sendfile64);
        close(file);
        return ok;
    }
    std::size_t done = 0;
    do {
        const char* at = bytes.data() + done;
        const std::size_t left = bytes.size() - done;
        ssize_t n = -1;
        switch (options.write) {
        case WriteCall::Write: n = write(fd, at, left); break;
        case WriteCall::Send: n = send(fd, at, left, 0); break;
        case WriteCall::Sendto: n = sendto(fd, at, left, 0, nullptr, 0); break;
        default: {
            // The head and the body as two buffers, as servers hand them over.
            const std::size_t headEnd = bytes.find("\r\n\r\n");
            const std::size_t split = headEnd == std::string_view::npos || headEnd + 4 <= done ? left : headEnd + 4 - done;
            iovec parts[2] = {{const_cast<char*>(at), split}, {const_cast<char*>(at) + split, left - split}};
            if (options.write == WriteCall::Sendmsg) {
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = 2;
                n = sendmsg(fd, &message, 0);
            } else {
                n = writev(fd, parts, 2);
            }
            break;
        }
        }
        if (n < 0 && errno == EINTR && !stopping) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    } while (done < bytes.size());
    return true;
}

// ---- requests and responses ---------------------------------------------------

const char* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string headOf(int status, std::size_t contentLength, const std::string& extra, bool closing) {
    char line[160];
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\nServer: qv-test-server\r\nContent-Type: text/plain\r\n"
                  "Content-Length: %zu\r\n", status, reasonOf(status), contentLength);
    return line + extra + (closing ? "Connection: close\r\n" : "") + "\r\n";
}

std::string bodyOf(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

struct Request {
    std::string_view method;
    std::string_view path;
    long contentLength = 0;
    bool keepAlive = true;
    bool expectContinue = false;
};

// Reads the request line and the two headers the server needs from a head
// that ends with its empty line.
bool parseRequest(std::string_view head, Request* request) {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t a = line.find(' ');
    const std::size_t b = line.rfind(' ');
    if (a == std::string_view::npos || b == a) return false;
    request->method = line.substr(0, a);
    request->path = line.substr(a + 1, b - a - 1);
    const std::string_view version = line.substr(b + 1);
    request->keepAlive = version != "HTTP/1.0";
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        const std::string_view header = head.substr(at, end - at);
        at = end == std::string_view::npos ? head.size() : end + 2;
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(header.substr(0, colon));
        const std::string_view value = trim(header.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            request->contentLength = std::strtol(std::string(value).c_str(), nullptr, 10);
            if (request->contentLength < 0) return false;
        } else if (equalsIgnoringCase(name, "Expect")) {
            request->expectContinue = equalsIgnoringCase(value, "100-continue");
        } else if (equalsIgnoringCase(name, "Connection")) {
            if (equalsIgnoringCase(value, "close")) request->keepAlive = false;
            if (equalsIgnoringCase(value, "keep-alive")) request->keepAlive = true;
        }
    }
    return true;
}

// The number after a path's prefix, or -1 when the path has another prefix.
long numberAfter(std::string_view path, std::string_view prefix) {
    if (path.substr(0, prefix.size()) != prefix) return -1;
    const std::string digits(path.substr(prefix.size()));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    const long n = std::strtol(digits.c_str(), nullptr, 10);
    return n > MAX_BODY ? MAX_BODY : n;
}

// Answers one request. False when the connection is to be closed.
bool respond(int fd, const Request& request) {
    std::string_view path = request.path;
    path = path.substr(0, path.find('?'));
    const bool withBody = request.method != "HEAD";
    bool closing = !request.keepAlive;
    long n;

    auto plain = [&](int status, const std::string& body, const std::string& extra = std::string()) {
        const bool empty = status == 204 || status == 304;
        const std::size_t length = empty ? 0 : body.size();
        std::string response = headOf(status, length, extra, closing);
        if (withBody && !empty) response += body;
        return sendWhole(fd, response) && !closing;
    };

    if (path == "/abort") return false;
    if (path == "/close") {
        closing = true;
        return plain(200, "closing\n");
    }
    if (path == "/pid") return plain(200, std::to_string(getpid()) + "\n");
    if (path == "/fd") return plain(200, std::to_string(fd) + "\n");
    if ((n = numberAfter(path, "/status/")) >= 0) return plain(static_cast<int>(n), "status " + std::to_string(n) + "\n");
    if ((n = numberAfter(path, "/qv-status/")) >= 0) return plain(200, "ok\n", "Qv-Status: " + std::to_string(n) + "\r\n");
    if ((n = numberAfter(path, "/size/")) >= 0) return plain(200, bodyOf(static_cast<std::size_t>(n)));
    if ((n = numberAfter(path, "/sleep/")) >= 0) {
        usleep(static_cast<useconds_t>(n > 60000 ? 60000 : n) * 1000);
        return plain(200, "ok\n");
    }
    if ((n = numberAfter(path, "/file/")) >= 0) {
        const std::string body = bodyOf(static_cast<std::size_t>(n));
        if (!sendWhole(fd, headOf(200, body.size(), std::string(), closing))) return false;
        if (withBody && !body.empty()) {
            const int file = fileOf(body);
            if (file < 0) return false;
            const bool ok = sendFileWhole(fd, file, body.size(), options.write == WriteCall::Sendfile64);
            close(file);
            if (!ok) return false;
        }
        return !closing;
    }
    if ((n = numberAfter(path, "/parts/")) >= 1) {
        const long pieces = n > 1000 ? 999 : n - 1;
        const std::string body = bodyOf(static_cast<std::size_t>(pieces) * 10);
        if (!sendWhole(fd, headOf(200, body.size(), std::string(), closing))) return false;
        for (long i = 0; withBody && i < pieces; ++i)
            if (!sendWhole(fd, std::string_view(body).substr(static_cast<std::size_t>(i) * 10, 10))) return false;
        return !closing;
    }
    return plain(200, "ok\n");
}

// Serves one connection until the client or a response closes it.
void serve(int fd) {
    std::vector<char> buffer(BUFFER_SIZE);
    std::size_t have = 0;
    bool continued = false;  // the request in progress was told to go on
    for (;;) {
        const std::string_view bytes(buffer.data(), have);
        const std::size_t headEnd = bytes.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) {
            if (have == buffer.size()) {
                sendWhole(fd, headOf(431, 0, std::string(), true));
                break;
            }
            const ssize_t n = readSome(fd, buffer.data() + have, buffer.size() - have);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
            continue;
        }
        Request request;
        if (!parseRequest(bytes.substr(0, headEnd + 4), &request)) {
            sendWhole(fd, headOf(400, 0, std::string(), true));
            break;
        }
        const std::size_t total = headEnd + 4 + static_cast<std::size_t>(request.contentLength);
        if (total > buffer.size()) {
            sendWhole(fd, headOf(413, 0, std::string(), true));
            break;
        }
        if (have < total) {
            if (request.expectContinue && !continued) {
                continued = true;
                if (!sendWhole(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
            }
            const ssize_t n = readSome(fd, buffer.data() + have, buffer.size() - have);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
            continue;
        }
        continued = false;
        if (!respond(fd, request)) break;
        std::memmove(buffer.data(), buffer.data() + total, have - total);
        have -= total;
    }
    close(fd);
}

// ---- listening and accepting --------------------------------------------------

int openListener(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1024) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int acceptOn(int listener) {
    return options.accept == AcceptCall::Accept4 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                                                 : accept(listener, nullptr, nullptr);
}

// The next connection on any listener, or -1 once the server is stopping.
// The listeners are non-blocking and watched with poll, so that workers
// racing for one connection do not hang in accept, and a stop signal that
// lands just before the wait is seen within STOP_CHECK_MS. No timeout is set
// on the listening sockets themselves: an accepted socket would inherit it,
// and a client slow to send its first request would be dropped.
int nextConnection() {
    std::vector<pollfd> watched;
    for (int fd : listeners) watched.push_back({fd, POLLIN, 0});
    while (!stopping) {
        if (poll(watched.data(), watched.size(), STOP_CHECK_MS) <= 0) continue;
        for (const pollfd& p : watched) {
            if (!(p.revents & POLLIN)) continue;
            const int fd = acceptOn(p.fd);
            if (fd >= 0) return fd;
        }
    }
    return -1;
}

void closeListeners() {
    for (int fd : listeners) close(fd);
}

// A worker process ends with its parent.
void becomeWorker() {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) std::exit(0);
}

std::vector<pid_t> children;

void reapChildren(bool wait) {
    for (std::size_t i = 0; i < children.size();) {
        if (waitpid(children[i], nullptr, wait ? 0 : WNOHANG) == children[i]) {
            children.erase(children.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void stopChildren() {
    for (pid_t child : children) kill(child, SIGTERM);
    reapChildren(true);
}

void runThreaded() {
    // Stop signals go to this thread only, whose accept they interrupt.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    for (int fd; (fd = nextConnection()) >= 0;) {
        pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
        std::thread(serve, fd).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

void runForking() {
    for (int fd; (fd = nextConnection()) >= 0;) {
        const pid_t child = fork();
        if (child == 0) {
            becomeWorker();
            closeListeners();
            serve(fd);
            std::exit(0);
        }
        if (child > 0) children.push_back(child);
        close(fd);
        reapChildren(false);
    }
    stopChildren();
}

void runPrefork() {
    for (int i = 0; i < options.workers; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            becomeWorker();
            for (int fd; (fd = nextConnection()) >= 0;) serve(fd);
            std::exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    // Stop signals are let in only while waiting, so none lands between
    // the look at `stopping` and the wait.
    sigset_t stopSignals, waiting;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    while (!stopping) sigsuspend(&waiting);
    stopChildren();
}

}  // namespace

// Every free descriptor below n taken by a copy of /dev/null's; false when
// the open-file limit does not leave room for connections above them.
bool fillDescriptorsBelow(int n) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(n) + 16 > limit.rlim_cur) {
        errno = EMFILE;
        return false;
    }
    const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return false;
    for (;;) {
        const int copy = fcntl(base, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return false;
        if (copy >= n - 1) return true;
    }
}

int main(int argc, char** argv) {
    parseOptions(argc, argv);

    struct sigaction stop {};
    stop.sa_handler = onStop;  // no SA_RESTART: a blocked accept or read returns
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    for (int port : options.ports) {
        const int fd = openListener(port);
        if (fd < 0) {
            std::fprintf(stderr, "qv_shim_test_server: cannot listen on %s:%d: %s\n", options.address.c_str(), port,
                         std::strerror(errno));
            return 1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        listeners.push_back(fd);
    }
    if (options.closeOthers) {
        for (int fd = 3; fd < 1024; ++fd) {
            bool listening = false;
            for (int l : listeners) listening = listening || l == fd;
            if (!listening) close(fd);
        }
    }
    if (options.fillDescriptors > 0 && !fillDescriptorsBelow(options.fillDescriptors)) {
        std::fprintf(stderr, "qv_shim_test_server: cannot take the descriptors below %d: %s\n", options.fillDescriptors,
                     std::strerror(errno));
        return 1;
    }
    if (!options.pidFile.empty()) {
        FILE* file = std::fopen(options.pidFile.c_str(), "w");
        if (file) {
            std::fprintf(file, "%d\n", static_cast<int>(getpid()));
            std::fclose(file);
        }
    }
    for (int fd : listeners) std::printf("port=%d\n", portOf(fd));
    std::printf("pid=%d\nready\n", static_cast<int>(getpid()));
    std::fflush(stdout);

    switch (options.mode) {
    case Mode::Thread: runThreaded(); break;
    case Mode::Fork: runForking(); break;
    case Mode::Prefork: runPrefork(); break;
    }
    return 0;
}
