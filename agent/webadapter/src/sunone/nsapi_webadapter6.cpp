// The NSAPI front end of the web adapter for Sun ONE Web Server 6: three
// server application functions that read the server's records and hand them
// to the store engine (engine.h), which counts, classifies and publishes.
//
// The server's configuration names them. In magnus.conf:
//   Init fn="load-modules" shlib="/path/to/nsapi_webadapter6.so" funcs="onServerInit,onChildInit,onLog"
//   Init fn="onServerInit" WEB_SERVER_ROOT="/path/to/server-root"
//   Init fn="onChildInit" LateInit="yes"
// and in obj.conf, in the default object:
//   AddLog fn="onLog"
// WEB_SERVER_ROOT may come from the server's environment instead.
//
// onServerInit runs once, in the process that later starts the workers, and
// creates the store; every worker inherits the engine's state and runs
// onChildInit; onLog runs on the thread that served each request. The store
// outlives the server: its next start deletes it through the store info file.
// Every function returns the proceed or the no-action code, never an error,
// so measurement never changes how the server serves.

#include "adapter_log.h"
#include "config_text.h"
#include "discovery.h"
#include "engine.h"
#include "request_text.h"

#include "nsapi.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Response headers the plug-in reads, matched without regard to case.

constexpr int PATH_SIZE = 1024;

// Every worker publishes after this many transactions; the plug-in reads no
// REQUEST_INTERVAL.
constexpr int NSAPI_REQUEST_INTERVAL = 5;

// Set once by the server initialisation, before any worker exists; read-only
// afterwards.
char webserverRoot[PATH_SIZE];  // the server root as found; empty: not yet known
char webserverHome[PATH_SIZE];  // webserverRoot ending in "/"
char errShmFile[PATH_SIZE];     // the store info file: webserverHome, error_fname, ".qv"
const char error_fname[] = "logs/error_log";
pid_t serverPid;                // the process that ran the server initialisation

// The server root: the init directive's WEB_SERVER_ROOT, else the
// environment's. An empty value is no root. False (logged) without one.
bool findServerRoot(pblock* pb) {
    const char* root = pb ? pblock_findval("WEB_SERVER_ROOT", pb) : nullptr;
    if (!root || !*root) root = std::getenv("WEB_SERVER_ROOT");
    if (!root || !*root) {
        qv::printErrorMsg("WebServer root is null. Exiting !!!");
        return false;
    }
    // A cut root would name another directory, and the store files and the
    // listeners are found under it.
    const std::size_t n = std::strlen(root);
    const char* slash = root[n - 1] == '/' ? "" : "/";
    const int home = std::snprintf(webserverHome, sizeof webserverHome, "%s%s", root, slash);
    const int info = std::snprintf(errShmFile, sizeof errShmFile, "%s%s%s.qv", root, slash, error_fname);
    if (home < 0 || info < 0 || info >= PATH_SIZE) {
        webserverHome[0] = errShmFile[0] = '\0';
        qv::printErrorMsg("WebServer root is too long. Exiting !!!");
        return false;
    }
    std::memcpy(webserverRoot, root, n + 1);
    return true;
}

// "Qv-Status" and "content-length" of the response, in one walk over its
// headers. Names are matched without regard to case: a header that a
// service function or the configuration adds need not be in the server's
// lower case. Of a repeated header the first counts, as a lookup finds it.
void findResponseHeaders(const pblock* srvhdrs, const char** qvStatus, const char** contentLength) {
    if (!srvhdrs) return;
    for (const pb_entry* e = srvhdrs->head; e; e = e->next) {
        const pb_param* p = e->param;
        if (!p || !p->name || !p->value) continue;
        if (!*qvStatus && qv::equalsNoCase(p->name, qv::QV_STATUS_HEADER))
            *qvStatus = p->value;
        else if (!*contentLength && qv::equalsNoCase(p->name, qv::CONTENT_LENGTH_HEADER))
            *contentLength = p->value;
        if (*qvStatus && *contentLength) return;
    }
}

}  // namespace

extern "C" {

NSAPI_PUBLIC int onServerInit(pblock* pb, Session*, Request*) {
    qv::selectFrontEnd(qv::nsapiFrontEnd);
    serverPid = getpid();
    qv::printErrorMsg("WebServer Information");
    qv::printErrorMsg("------------------------");
    qv::printErrorMsgf("Server is initialized with PID = %d", static_cast<int>(serverPid));

    if (!webserverRoot[0] && !findServerRoot(pb)) return REQ_NOACTION;
    qv::printErrorMsgf("WebServer Home is = %s", webserverHome);

    getWebServerInfoNsapi(webserverHome);

    const qv::EngineStart start{
        .frontEnd = &qv::nsapiFrontEnd,
        .infoFile = errShmFile,
        .serverType = webServerType,
        .numStructures = 1,
        .requestInterval = NSAPI_REQUEST_INTERVAL,
    };
    if (!qv::startEngine(start)) return REQ_NOACTION;  // the engine logged why
    qv::printErrorMsgf("After shm %ld\n", static_cast<long>(serverPid));
    return REQ_PROCEED;
}

NSAPI_PUBLIC int onChildInit(pblock*, Session*, Request*) {
    if (!qv::isMeasuring()) return REQ_NOACTION;
    qv::startChild();
    return REQ_PROCEED;
}

NSAPI_PUBLIC int onLog(pblock*, Session* sn, Request* rq) {
    if (!rq || !sn || !qv::isMeasuring()) return REQ_NOACTION;

    // A transaction without a host is not counted at all.
    char* host = nullptr;
    if (request_header("host", &host, sn, rq) != REQ_PROCEED || !host || !*host) return REQ_NOACTION;

    // Status and length are the response's own: a client cannot fake them.
    // A response without a length (chunked, or ended by closing the
    // connection) still counts, with 0 bytes.
    const char* qvStatus = nullptr;
    const char* contentLength = nullptr;
    findResponseHeaders(rq->srvhdrs, &qvStatus, &contentLength);

    qv::Transaction t;
    t.status = qv::countedStatus(rq->status_num, qvStatus);
    t.bytes = qv::announcedLength(contentLength);
    t.host = host;
    t.hostLength = qv::textLength(host);
    // A URI of one character ("/") belongs to no category.
    const char* uri = rq->reqpb ? pblock_findval("uri", rq->reqpb) : nullptr;
    if (uri && uri[0] && uri[1]) {
        t.uri = uri;
        t.uriLength = qv::textLength(uri);
    }
    // The server records the arrival in whole seconds only.
    t.startTime = static_cast<double>(rq->req_start);
    return qv::measureTransaction(t) >= 0 ? REQ_PROCEED : REQ_NOACTION;
}

}  // extern "C"
