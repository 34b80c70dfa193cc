// shim_count OPERATION N
// Runs one operation N times on a typical head, for instruction counting
// under callgrind (see instructions.sh).
//   OPERATION: request | response | memchr-request | memchr-response
//              (memchr-*: one line-by-line memchr walk over the same head)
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
        std::fprintf(stderr, "usage: shim_count request|response|memchr-request|memchr-response N\n");
        return 2;
    }
    const std::string_view op = argv[1];
    const long n = std::atol(argv[2]);
    const std::string_view head = op.find("request") != std::string_view::npos ? qvbench::browserGet : qvbench::okResponse;
    long sum = 0;
    for (long i = 0; i < n; ++i) {
        opaque = head.data();
        if (op == "request") {
            HttpRequestHead r;
            parseHttpHeader(opaque, head.size(), &r);
            sum += r.hostLength;
        } else if (op == "response") {
            HttpResponseHead r;
            if (beginsHttpResponse(opaque, head.size())) parseHttpWriteHeader(opaque, head.size(), &r);
            sum += r.status;
        } else if (op == "memchr-request" || op == "memchr-response") {
            sum += memchrLines(head);
        } else {
            return 2;
        }
    }
    std::printf("%s: %zu bytes, total %ld\n", argv[1], head.size(), sum);
    return 0;
}
