// The SSL bridge for Apache 1.3 hosts: a server module that hands the
// decrypted request and the status of its response to the socket shim
// preloaded into the server, which sees only encrypted bytes on the server's
// SSL connections. Plain connections are left to the shim alone.
//
// URI translation hands the request over, the logger its response's status;
// every WS_PREFORK process publishes its figures after requestInterval
// responses (the shim counts its plain write calls towards the same number).
// A 1.3 server process serves one request at a time.
//
// One source, two builds: the plain record of IBM HTTP Server 1.3 (built
// without AP13_EAPI), whose connection buffer reaches the client socket
// through one more reference, and the extended-API record of Apache 1.3 with
// mod_ssl (AP13_EAPI), whose buffer holds the descriptor itself.
//
// The module binds by name to the shim's exported symbols (shim_exports.h):
// the server cannot load it unless the shim is preloaded. The server's
// configuration loads it by its record, ahead of any module that answers
// from URI translation (translation stops at the first that does not
// decline):
//   LoadModule ormelan_module /path/to/mod_ormelan.so

#include "ap13.h"

#include "bridge.h"
#include "engine.h"
#include "request_text.h"
#include "shim_exports.h"

extern "C" {
extern AP13_MODULE_RECORD ormelan_module __attribute__((visibility("default")));
}

namespace {

// The request of this process handed over to the shim and not yet answered:
// only its response is handed over in turn. Null when there is none.
const request_rec* handedOver = nullptr;

// The client socket's descriptor, from this flavour's view of the
// connection buffer; -1 when the request has none.
int clientDescriptor(const request_rec* r) {
    const conn_rec* c = r->connection;
    const BUFF* b = c ? c->client : nullptr;
    if (!b) return -1;
#ifdef AP13_EAPI
    return b->fd;
#else
    return b->sock ? b->sock->fd : -1;
#endif
}

// The request read from the client. The server runs URI translation again for
// the requests it makes itself while serving one (a subrequest that looks up
// a directory's index has `main` set, the internal redirect to it `prev`):
// they are not transactions of their own.
bool isClientRequest(const request_rec* r) { return !r->main && !r->prev; }

void init_server(server_rec*, pool*) {
    qvssl::announceBridge();
    qvssl::noteDescriptorLimit();
}

int ssl_request(request_rec* r) {
    if (!r || !isClientRequest(r) || !qvssl::shimOn()) return AP13_DECLINED;
    handedOver = nullptr;
    const int fd = clientDescriptor(r);
    if (!qvssl::isSslConnection(fd)) return AP13_DECLINED;
    const char* host = ap_table_get(r->headers_in, "Host");
    if (qvssl::handOverRequest(fd, host, r->unparsed_uri)) handedOver = r;
    return AP13_DECLINED;
}

int ssl_response(request_rec* r) {
    // A request the server answered before URI translation (a malformed one,
    // or one a module refused as it was read) was never handed over: its
    // status would be charged to the previous request's site and categories.
    if (!r || r != handedOver || !qvssl::shimOn()) return AP13_DECLINED;
    handedOver = nullptr;
    const int fd = clientDescriptor(r);
    if (!qvssl::isSslConnection(fd)) return AP13_DECLINED;
    const char* qvStatus = ap_table_get(r->headers_out, qv::QV_STATUS_HEADER);
    qvssl::handOverResponse(fd, r->status, qvStatus && *qvStatus ? qvStatus : nullptr);
    if (qv::countTowardsPublication(currentRequestCount, requestInterval)) writeResult();
    return AP13_DECLINED;
}

}  // namespace

extern "C" {

// The slots left out are empty (null), as a designated initialiser leaves
// them; the record's C declaration gives them no default to say so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
AP13_MODULE_RECORD ormelan_module = {
    AP13_STANDARD_STUFF(__FILE_NAME__),
    .init = init_server,
    .translate_handler = ssl_request,
    .logger = ssl_response
};
#pragma GCC diagnostic pop

}  // extern "C"
