// A 1.3 module for the bridge's tests, built in both flavours and loaded
// after the bridge:
//   - URI translation answers "/status/NNN" with the status NNN (every other
//     request it declines), so a test gets a real server error;
//   - the logger appends "logged PID FD" to the file named by QV_IOTRACE, the
//     file the preloaded I/O tracer writes its "read PID FD BYTES" lines to:
//     the reads of a connection before that line are what the server had
//     read when the bridge accounted the request.
#include "test_module.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
extern AP13_MODULE_RECORD ssltest_module;
}

namespace {

int clientDescriptor(const request_rec* r) {
#ifdef AP13_EAPI
    return r->connection->client->fd;
#else
    return r->connection->client->sock->fd;
#endif
}

int onTranslate(request_rec* r) {
    constexpr char prefix[] = "/status/";
    if (!r->uri || std::strncmp(r->uri, prefix, sizeof prefix - 1) != 0) return AP13_DECLINED;
    const int status = std::atoi(r->uri + sizeof prefix - 1);
    return status >= 300 ? status : AP13_DECLINED;
}

int onLog(request_rec* r) {
    const char* path = std::getenv("QV_IOTRACE");
    if (!path) return AP13_DECLINED;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return AP13_DECLINED;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "logged %d %d\n", static_cast<int>(getpid()), clientDescriptor(r));
    if (write(fd, line, static_cast<std::size_t>(n)) < 0) {
        // the test finds the line missing
    }
    close(fd);
    return AP13_DECLINED;
}

}  // namespace

extern "C" {

constinit AP13_MODULE_RECORD ssltest_module = [] {
    AP13_MODULE_RECORD m = testModuleRecord(SSLTEST_NAME);
    m.translate_handler = onTranslate;
    m.logger = onLog;
    return m;
}();

}  // extern "C"
