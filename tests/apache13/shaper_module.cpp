// A 1.3 module for the measuring module's tests, loaded ahead of it in both
// flavours. Its logger, which runs first, reshapes the logged response as
// the request asks:
//   "X-Shape-Headers-Out: request"  the response's header table becomes the
//       request's own, so a test sends whatever "Content-Length" the response
//       is to carry, or none (a response of a real server without the
//       header, a script's output say, looks the same to later loggers);
//   "X-Shape-Clength: N"  the response body's length field becomes N, so
//       that it differs from the bytes sent.
// The status and the bytes sent stay those of the response sent (a HEAD
// request: nothing sent).
#include "test_module.h"

#include <cstdlib>
#include <strings.h>

extern "C" {
extern AP13_MODULE_RECORD shaper_module;
}

namespace {

int onLog(request_rec* r) {
    const char* shape = ap_table_get(r->headers_in, "X-Shape-Headers-Out");
    if (shape && strcasecmp(shape, "request") == 0) r->headers_out = r->headers_in;
    const char* clength = ap_table_get(r->headers_in, "X-Shape-Clength");
    if (clength) r->clength = std::strtol(clength, nullptr, 10);
    return AP13_DECLINED;
}

}  // namespace

extern "C" {

constinit AP13_MODULE_RECORD shaper_module = [] {
    AP13_MODULE_RECORD m = testModuleRecord(SHAPER_NAME);
    m.logger = onLog;
    return m;
}();

}  // extern "C"
