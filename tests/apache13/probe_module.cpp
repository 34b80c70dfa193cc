// A 1.3 module for the server's own tests, built in both flavours (and once
// with a wrong major version, PROBE_WRONG_MAJOR): it records every handler call as one line of
// logs/hooks.log under the server root, tab-separated key=value fields, and
// answers 503 from URI translation for "/probe/refused" (every other request
// it declines).
#include "test_module.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
extern AP13_MODULE_RECORD probe_module;
extern const long probe_not_a_record[32];
}

namespace {

// How often init ran since this image was loaded: 1 after every load.
int initsInThisImage = 0;
// The record file, found at init and inherited by the children.
char recordPath[4096];

void record(const std::string& fields) {
    const int fd = open(recordPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string line = fields + "\tpid=" + std::to_string(getpid()) + "\tppid=" + std::to_string(getppid()) +
                             "\tuid=" + std::to_string(getuid()) + "\n";
    if (write(fd, line.data(), line.size()) < 0) {
        // the test will miss the line and say so
    }
    close(fd);
}

// The client socket's descriptor, read through this flavour's view of the
// connection buffer.
int clientDescriptor(const conn_rec* c) {
#ifdef AP13_EAPI
    return c->client->fd;
#else
    return c->client->sock->fd;
#endif
}

int peerPort(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
    return ntohs(peer.sin_port);
}

std::string text(const char* s) { return s ? s : "(null)"; }

void recordRequest(const char* hook, const request_rec* r) {
    const int fd = clientDescriptor(r->connection);
    record(std::string("hook=") + hook + "\turi=" + text(r->uri) + "\tunparsed=" + text(r->unparsed_uri) +
           "\tthe_request=" + text(r->the_request) + "\tstatus=" + std::to_string(r->status) +
           "\tbytes=" + std::to_string(r->bytes_sent) + "\tclength=" + std::to_string(r->clength) +
           "\tmain=" + (r->main ? "1" : "0") + "\tprev=" + (r->prev ? "1" : "0") + "\tnext=" + (r->next ? "1" : "0") +
           "\tfd=" + std::to_string(fd) + "\tpeer=" + std::to_string(peerPort(fd)) +
           "\ttls=" + ((r->connection->client->flags & AP13_B_TLS) ? "1" : "0") +
           "\tremote=" + text(r->connection->remote_ip) + "\tprobe=" + text(ap_table_get(r->headers_in, "x-PROBE")) +
           "\tqv=" + text(ap_table_get(r->headers_out, "QV-STATUS")) +
           "\tlength=" + text(ap_table_get(r->headers_out, "content-length")));
}

void onCleanup(void* what) { record(std::string("hook=") + static_cast<const char*>(what)); }

void onInit(server_rec* s, pool* p) {
    const char* path = ap_server_root_relative(p, "logs/hooks.log");
    std::snprintf(recordPath, sizeof recordPath, "%s", path ? path : "/dev/null");
    ++initsInThisImage;
    record("hook=init\tinits=" + std::to_string(initsInThisImage) + "\tport=" + std::to_string(s->port) +
           "\terror_fname=" + text(s->error_fname) + "\troot=" + text(ap_server_root_relative(p, "")) +
           "\tname=" + text(probe_module.name) + "\tindex=" + std::to_string(probe_module.module_index) +
           "\thandle=" + (probe_module.dynamic_load_handle ? "1" : "0") +
           "\tgeneration=" + std::to_string(ap_my_generation));
    ap_register_cleanup(p, const_cast<char*>("cleanup"), onCleanup, nullptr);
}

void onChildInit(server_rec*, pool* p) {
    record("hook=child_init");
    ap_register_cleanup(p, const_cast<char*>("child_cleanup"), onCleanup, nullptr);
}

void onChildExit(server_rec*, pool*) { record("hook=child_exit"); }

int onPostRead(request_rec* r) {
    recordRequest("post_read", r);
    return AP13_DECLINED;
}

int onTranslate(request_rec* r) {
    recordRequest("translate", r);
    return std::strcmp(r->uri, "/probe/refused") == 0 ? 503 : AP13_DECLINED;
}

int onLog(request_rec* r) {
    recordRequest("logger", r);
    return AP13_DECLINED;
}

}  // namespace

extern "C" {

// Not a module record: a server must refuse it.
const long probe_not_a_record[32] = {0};

constinit AP13_MODULE_RECORD probe_module = [] {
    AP13_MODULE_RECORD m = testModuleRecord(PROBE_NAME);
#ifdef PROBE_WRONG_MAJOR
    m.version = AP13_MODULE_MAGIC_MAJOR + 1;
#endif
    m.init = onInit;
    m.translate_handler = onTranslate;
    m.logger = onLog;
    m.child_init = onChildInit;
    m.child_exit = onChildExit;
    m.post_read_request = onPostRead;
    return m;
}();

}  // extern "C"
