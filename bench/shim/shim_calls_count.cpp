// shim_calls_count OPERATION N
// Runs one interposed call N times through the shim's logic, the real call
// being a stub that returns at once, for instruction counting under
// callgrind (see calls.sh): what the shim adds to a call is the count of an
// operation less that of `direct` (the stub called without the shim).
//   OPERATION: direct-read | untracked-read | untracked-write | read | write
//   read / write: an established connection, classified, past its heads
#include "calls.h"
#include "real_calls.h"
#include "shim_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

ssize_t stubRead(int, void*, std::size_t count) { return static_cast<ssize_t>(count); }
ssize_t stubWrite(int, const void*, std::size_t count) { return static_cast<ssize_t>(count); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: shim_calls_count direct-read|untracked-read|untracked-write|read|write N\n");
        return 2;
    }
    const std::string_view op = argv[1];
    const long n = std::atol(argv[2]);
    qvshimtest::ShimStart start;
    start.mpm = "worker";
    if (!qvshimtest::startShim(start)) return 1;
    qvshimtest::pushConfig("www.alpha.test", {}, {"/docs/*"});
    const int fd = qvshimtest::FIRST_FAKE_FD;
    qvshimtest::acceptFake(fd);
    const std::string request = "GET /docs/a HTTP/1.1\r\nHost: www.alpha.test\r\n\r\n";
    qvshimtest::fake(fd).reads.push_back(request);
    qvshimtest::readFake(fd);
    // The connection is past its heads: what follows are body bytes (of the
    // request for reads, of the response for writes).
    if (op == "write") qvshimtest::writeText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    RealCalls& real = realCalls();
    real.read = stubRead;
    real.write = stubWrite;
    static char buffer[64];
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
    } else {
        return 2;
    }
    std::printf("%s: total %ld\n", argv[1], sum);
    qvshimtest::stopShim();
    return 0;
}
