// shim_count OPERATION N
// Runs one operation N times on a typical head, for instruction counting
// under callgrind (see instructions.sh).
//   OPERATION: [memchr-](request | response | curl-request | apache-response)
//   request, response: a browser's GET and a 200 head (typical_heads.h);
//   curl-request, apache-response: the heads of the Apache benchmarks;
//   memchr-*: one line-by-line memchr walk over the same head.
#include "http_head.h"
#include "typical_heads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Keeps the compiler from folding the loop over constant bytes.
const char* volatile opaque;

int memchrLines(std::string_view head) {
    const char* p = opaque;
    const char* const end = p + head.size();
    int lines = 0;
    while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        p = static_cast<const char*>(lf) + 1;
        ++lines;
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: shim_count [memchr-](request|response|curl-request|apache-response) N\n");
        return 2;
    }
    std::string_view op = argv[1];
    const long n = std::atol(argv[2]);
    const bool memchrWalk = op.starts_with("memchr-");
    if (memchrWalk) op.remove_prefix(7);
    std::string_view head;
    if (op == "request") head = qvbench::browserGet;
    else if (op == "response") head = qvbench::okResponse;
    else if (op == "curl-request") head = qvbench::curlGet;
    else if (op == "apache-response") head = qvbench::apacheOk;
    else return 2;
    const bool request = op.ends_with("request");
    long sum = 0;
    for (long i = 0; i < n; ++i) {
        opaque = head.data();
        if (memchrWalk) {
            sum += memchrLines(head);
        } else if (request) {
            HttpRequestHead r;
            parseHttpHeader(opaque, head.size(), &r);
            // Every field used: the whole parse is live when it is inlined.
            sum += r.uriOffset + r.uriLength + r.hostOffset + r.hostLength;
        } else {
            HttpResponseHead r;
            if (beginsHttpResponse(opaque, head.size())) parseHttpWriteHeader(opaque, head.size(), &r);
            sum += r.status + r.qvStatus;
        }
    }
    std::printf("%s: %zu bytes, total %ld\n", argv[1], head.size(), sum);
    return 0;
}
