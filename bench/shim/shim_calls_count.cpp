// shim_calls_count OPERATION N
// Runs one interposed call N times through the shim's logic, the real call
// being a stub that returns at once, for instruction counting under
// callgrind (see calls.sh): what the shim adds to a call is the count of an
// operation less that of `direct` (the stub called without the shim).
//   OPERATION: direct-read | untracked-read | untracked-write | read | write
//              | direct-exchange | exchange
//   read / write: an established connection, classified, past its heads
//   exchange: one request of the Apache benchmarks in a WS_PREFORK process
//     (REQUEST_INTERVAL 5), as its calls reach the shim: the read of curl's
//     GET, the writev of Apache's head and 512-byte file, the keep-alive
//     read that finds nothing; its heads parsed, the request classified
//     against one site with five categories, a publication every fifth.
//     direct-exchange: the same stub calls without the shim.
#include "calls.h"
#include "real_calls.h"
#include "shim_fixture.h"
#include "typical_heads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

ssize_t stubRead(int, void*, std::size_t count) { return static_cast<ssize_t>(count); }
ssize_t stubWrite(int, const void*, std::size_t count) { return static_cast<ssize_t>(count); }

// An exchange's reads: the request, then nothing yet (EAGAIN), in turn.
bool exchangeRequestDue = true;
ssize_t stubExchangeRead(int, void* buffer, std::size_t count) {
    exchangeRequestDue = !exchangeRequestDue;
    if (!exchangeRequestDue) {
        const std::size_t n = qvbench::curlGet.size() < count ? qvbench::curlGet.size() : count;
        std::memcpy(buffer, qvbench::curlGet.data(), n);
        return static_cast<ssize_t>(n);
    }
    errno = EAGAIN;
    return -1;
}
ssize_t stubWritev(int, const struct iovec* vector, int count) {
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<ssize_t>(vector[i].iov_len);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: shim_calls_count direct-read|untracked-read|untracked-write|read|write|"
                     "direct-exchange|exchange N\n");
        return 2;
    }
    const std::string_view op = argv[1];
    const long n = std::atol(argv[2]);
    const bool exchange = op.ends_with("exchange");
    qvshimtest::ShimStart start;
    start.mpm = exchange ? "prefork" : "worker";
    start.requestInterval = 5;
    if (!qvshimtest::startShim(start)) return 1;
    if (exchange)
        qvshimtest::pushConfig("www.example.org", {"example.org", "www2.example.org"},
                               {"/images/*", "/static/*", "/api/*", "/rest/*", "/shop/*"});
    else
        qvshimtest::pushConfig("www.alpha.test", {}, {"/docs/*"});
    const int fd = qvshimtest::FIRST_FAKE_FD;
    qvshimtest::acceptFake(fd);
    // A request with a body of a megabyte: the reads that follow its head are
    // in the middle of that body.
    const std::string request = op == "read"
        ? "POST /docs/a HTTP/1.1\r\nHost: www.alpha.test\r\nContent-Length: 1000000\r\n\r\n"
        : "GET /docs/a HTTP/1.1\r\nHost: www.alpha.test\r\n\r\n";
    qvshimtest::fake(fd).reads.push_back(request);
    qvshimtest::readFake(fd);
    // The connection is past its heads: what follows are body bytes (of the
    // request for reads, of the response for writes).
    if (op == "write") qvshimtest::writeText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    RealCalls& real = realCalls();
    real.read = exchange ? stubExchangeRead : stubRead;
    real.write = stubWrite;
    real.writev = stubWritev;
    static char buffer[64];
    static char requestBuffer[8000];
    static char file[512];
    const struct iovec response[2] = {
        {const_cast<char*>(qvbench::apacheOk.data()), qvbench::apacheOk.size()}, {file, sizeof file}};
    ssize_t (*volatile directRead)(int, void*, std::size_t) = stubExchangeRead;
    ssize_t (*volatile directWritev)(int, const struct iovec*, int) = stubWritev;
    ssize_t (*volatile direct)(int, void*, std::size_t) = stubRead;
    long sum = 0;
    const int untracked = 5;
    // One loop per operation, so that choosing it costs nothing per call.
    if (op == "direct-read") {
        for (long i = 0; i < n; ++i) sum += direct(untracked, buffer, sizeof buffer);
    } else if (op == "untracked-read") {
        for (long i = 0; i < n; ++i) sum += qvshim::shimRead(untracked, buffer, sizeof buffer);
    } else if (op == "untracked-write") {
        for (long i = 0; i < n; ++i) sum += qvshim::shimWrite(untracked, buffer, sizeof buffer);
    } else if (op == "write") {
        for (long i = 0; i < n; ++i) sum += qvshim::shimWrite(fd, buffer, sizeof buffer);
    } else if (op == "read") {
        // Reads in the middle of a request body: the head was seen.
        for (long i = 0; i < n; ++i) sum += qvshim::shimRead(fd, buffer, sizeof buffer);
    } else if (op == "direct-exchange") {
        for (long i = 0; i < n; ++i) {
            sum += directRead(fd, requestBuffer, sizeof requestBuffer);
            sum += directWritev(fd, response, 2);
            sum += directRead(fd, requestBuffer, sizeof requestBuffer);
        }
    } else if (op == "exchange") {
        for (long i = 0; i < n; ++i) {
            sum += qvshim::shimRead(fd, requestBuffer, sizeof requestBuffer);
            sum += qvshim::shimWritev(fd, response, 2);
            sum += qvshim::shimRead(fd, requestBuffer, sizeof requestBuffer);
        }
    } else {
        return 2;
    }
    std::printf("%s: total %ld\n", argv[1], sum);
    qvshimtest::stopShim();
    return 0;
}
