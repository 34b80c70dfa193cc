// The Apache 1.3 front end of the web adapter: a server module that counts
// each transaction in two steps from the request record, when the server has
// read the request (connection, request, web site, URL categories, start
// time) and when it logs it (status class, bytes, response time), and hands
// both to the store engine (engine.h), which classifies, counts and
// publishes.
//
// The server's parent runs the initialisation and creates the store; every
// child takes the store's configuration when it starts and publishes what it
// has pending when it leaves. The store outlives the server: its next start
// deletes it through the store info file. A restart (graceful or not) runs
// the initialisation again in the same parent, and the store goes on across
// it: the server's generation tells the restart from a start. A 1.3 server process serves one
// request at a time, so the request read and the request logged always
// belong together.
//
// One source, two builds: the plain record (built without AP13_EAPI) and the
// extended-API record (AP13_EAPI). The server unloads and reloads this image
// at each graceful restart, so the image keeps no state that outlives it:
// plain globals only, nothing exported but the module record.
//
// The server's configuration loads it by its record:
//   LoadModule qv1_module /path/to/mod_qv1.so

#include "ap13.h"

#include "adapter_log.h"
#include "config_text.h"
#include "discovery.h"
#include "engine.h"
#include "request_text.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef QV_MODULE_NAME
#define QV_MODULE_NAME "mod_qv1"
#endif

extern "C" {
extern AP13_MODULE_RECORD qv1_module __attribute__((visibility("default")));
// Bound weakly: a server that does not export its generation still loads the
// module, and each of its initialisations is then taken for a start.
extern volatile int ap_my_generation __attribute__((weak));
}

namespace {

// The server root as found: WEB_SERVER_ROOT, else the server's own root.
// Written by the initialisation in the parent; children inherit it.
char webserverRoot[1024];

// A byte count of the request record within the store's 32-bit counters;
// negative counts as 0.
int32_t countOf(long value) {
    if (value < 0) return 0;
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// Only the request read from the client is a transaction. The server makes
// requests of its own while serving it (a subrequest that looks up a
// directory's index, an internal redirect to it); a server that ran these
// slots for them too must not have the transaction counted again.
bool isClientRequest(const request_rec* r) { return r && !r->main && !r->prev; }

// Sets webserverRoot once; false when there is none.
bool findServerRoot(pool* p) {
    return webserverRoot[0] ||
           qv::copyServerRoot(webserverRoot, sizeof webserverRoot, nullptr, ap_server_root_relative(p, ""));
}

// The end of the server generation, in the parent, before the server unloads
// this image (at stop and at each restart): the parent lets go of the store,
// which stays for the agent and for the next generation or start, and of the
// log's descriptor, which the server would otherwise keep open across the
// reload.
void onGenerationEnd(void*) {
    qv::stopEngine();
    qv::closeAdapterLog();
}

// A process the server forks to run another program has nothing to clean.
void keepForExec(void*) {}

void onServerInit1(server_rec*, pool* p) {
    qv::selectFrontEnd(qv::apache1FrontEnd);
    ap_register_cleanup(p, nullptr, onGenerationEnd, keepForExec);
    if (!findServerRoot(p)) return;

    getWebServerInfoApache1(webserverRoot);

    // A root too long for the info file's path leaves the module disabled,
    // as no root does.
    char infoFile[sizeof webserverRoot];
    const char* slash = webserverRoot[std::strlen(webserverRoot) - 1] == '/' ? "" : "/";
    const int n = std::snprintf(infoFile, sizeof infoFile, "%s%slogs/.ormelan", webserverRoot, slash);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof infoFile) return;

    const qv::EngineStart start{
        .frontEnd = &qv::apache1FrontEnd,
        .infoFile = infoFile,
        .serverType = webServerType,
        .numStructures = 1,
        .requestInterval = requestInterval,
        // The store info file names the store to go on with; the engine takes
        // it only if this very process created it.
        .reload = &ap_my_generation != nullptr && ap_my_generation > 0,
    };
    qv::startEngine(start);
}

void onChildInit(server_rec*, pool*) { qv::startChild(); }

void onChildExit(server_rec*, pool*) { qv::stopChild(); }

int onPostRead(request_rec* r) {
    if (!isClientRequest(r) || !qv::isMeasuring()) return AP13_DECLINED;
    const char* host = ap_table_get(r->headers_in, "Host");
    qv::measureRequestRead(host, qv::textLength(host), r->unparsed_uri, qv::textLength(r->unparsed_uri));
    return AP13_DECLINED;
}

int onLog(request_rec* r) {
    if (!isClientRequest(r) || !qv::isMeasuring()) return AP13_DECLINED;

    const int status = qv::countedStatus(r->status, ap_table_get(r->headers_out, qv::QV_STATUS_HEADER));

    // The announced length, else what was written, else the body's length.
    int32_t length = qv::announcedLength(ap_table_get(r->headers_out, qv::CONTENT_LENGTH_HEADER));
    if (length == 0) length = countOf(r->bytes_sent);
    if (length == 0) length = countOf(r->clength);

    qv::measureRequestLogged(status, length);
    return AP13_DECLINED;
}

}  // namespace

extern "C" {

// The slots left out are empty (null), as a designated initialiser leaves
// them; the record's C declaration gives them no default to say so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
AP13_MODULE_RECORD qv1_module = {
    AP13_STANDARD_STUFF(QV_MODULE_NAME),
    .init = onServerInit1,
    .logger = onLog,
    .child_init = onChildInit,
    .child_exit = onChildExit,
    .post_read_request = onPostRead
};
#pragma GCC diagnostic pop

}  // extern "C"
