// The Apache 2.x front end of the web adapter: a server module that reads
// every transaction from the request record at logging time and hands it to
// the store engine (engine.h), which counts, classifies and publishes.
//
// The process that reads the server's configuration starts the engine (it
// creates the store) in the post-configuration hook; every child starts its
// part in child initialisation; the pools' cleanups stop them. The server
// unloads and reloads this image between its two configuration passes at
// start-up and on every restart, so the image keeps no state that outlives
// it: plain globals only, no C++ objects with destructors, nothing exported
// but the module record.
//
// A restart (graceful or not) re-reads the configuration in the same server
// process, and the store goes on across it: the configuration pool's cleanup
// keeps it when the server tears its configuration down to read it again,
// and records it in data the server retains across the reload of this
// image; the next post-configuration pass takes it up again. Only when the
// server exits does the cleanup remove the store.
//
// The server's configuration loads it by its record:
//   LoadModule qv2_module /path/to/mod_qv22.so

#include "adapter_log.h"
#include "config_text.h"
#include "discovery.h"
#include "engine.h"
#include "request_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ap_listen.h"
#include "apr_network_io.h"
#include "apr_strings.h"
#include "apr_tables.h"
#include "http_config.h"
#include "http_core.h"
#include "http_protocol.h"
#include "httpd.h"

// Servers since 2.4 say whether a configuration teardown leads to a reload
// or to the exit, and keep data for a module across the reload of its image.
// Older ones do neither: there the store is removed at every teardown and
// made anew at the next pass.
#if AP_MODULE_MAGIC_AT_LEAST(20110203, 1)
#define QV_KEEPS_STORE_ACROSS_RELOAD 1
#endif

#ifndef QV_MODULE_NAME
#define QV_MODULE_NAME "mod_qv22"
#endif

extern "C" {
extern module AP_MODULE_DECLARE_DATA __attribute__((visibility("default"))) qv2_module;
}

namespace {

// Response headers the logging hook reads, matched without regard to case.

// The server root as found: WEB_SERVER_ROOT, else the server's own root.
char webserverRoot[1024];

// Writes root-relative "<error log><suffix>" into dest; 0 when it does not fit.
int serverFileName(char* dest, std::size_t size, apr_pool_t* pool, const char* errorLog, const char* suffix) {
    const char* name = apr_pstrcat(pool, errorLog, suffix, nullptr);
    const char* resolved = ap_server_root_relative(pool, name);
    if (!resolved) return 0;
    int n = std::snprintf(dest, size, "%s", resolved);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        dest[0] = '\0';
        return 0;
    }
    return 1;
}

// The adapter log's descriptor belongs to this image; the server would keep
// it open across the unload of a restart.
apr_status_t closeLogAtUnload(void*) {
    qv::closeAdapterLog();
    return APR_SUCCESS;
}

#ifdef QV_KEEPS_STORE_ACROSS_RELOAD
// The server's retained data under this key holds the store kept for the
// next configuration pass of the server process.
constexpr char KEPT_STORE_KEY[] = "qv2_module kept store";

qv::KeptStore* retainedKeptStore(bool create) {
    auto* kept = static_cast<qv::KeptStore*>(ap_retained_data_get(KEPT_STORE_KEY));
    if (!kept && create) {
        kept = static_cast<qv::KeptStore*>(ap_retained_data_create(KEPT_STORE_KEY, sizeof(qv::KeptStore)));
        if (kept) kept->shmid = -1;
    }
    return kept;
}

// The server tears its configuration down to read it again (a restart), as
// opposed to its exit.
bool configurationReloads() { return ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_DESTROY_CONFIG; }
#endif

// The exit of a child (its last figures are published) and of the server
// (the store is removed), or the end of a configuration generation that a
// restart follows (the store is kept for the next one). The engine tells
// which process is which: a process forked to run a piped logger or a
// script neither publishes its parent's figures nor removes or keeps
// anything when it runs these before its exec.
apr_status_t onExit2(void*) {
    qv::stopChild();
#ifdef QV_KEEPS_STORE_ACROSS_RELOAD
    if (configurationReloads() && qv::isCreator()) {
        qv::keepStoreForReload(retainedKeptStore(true));
        return -1;
    }
#endif
    qv::stopEngine();
    return -1;
}

// One walk over the output headers for the two values the logging hook
// needs. Of a repeated header the first occurrence counts, as a table lookup
// would return it.
void findResponseHeaders(const apr_table_t* headers, const char** qvStatus, const char** contentLength) {
    if (!headers) return;
    const apr_array_header_t* arr = apr_table_elts(headers);
    const apr_table_entry_t* e = reinterpret_cast<const apr_table_entry_t*>(arr->elts);
    for (int i = 0; i < arr->nelts; ++i) {
        const char* key = e[i].key;
        if (!key) continue;
        const char c = key[0];
        if ((c == 'q' || c == 'Q') && !*qvStatus && strcasecmp(key, qv::QV_STATUS_HEADER) == 0) {
            *qvStatus = e[i].val;
        } else if ((c == 'c' || c == 'C') && !*contentLength && strcasecmp(key, qv::CONTENT_LENGTH_HEADER) == 0) {
            *contentLength = e[i].val;
        }
        if (*qvStatus && *contentLength) break;
    }
}

int onServerInit2(apr_pool_t* pconf, apr_pool_t*, apr_pool_t* ptemp, server_rec* s) {
    qv::selectFrontEnd(qv::apache2FrontEnd);
    apr_pool_cleanup_register(pconf, nullptr, closeLogAtUnload, apr_pool_cleanup_null);

    if (!qv::copyServerRoot(webserverRoot, sizeof webserverRoot, nullptr, ap_server_root_relative(ptemp, "")))
        return DECLINED;

    // Discovery logs under the error log's name; the final names add the
    // first listener, which discovery finds.
    const char* errorLog = (s && s->error_fname) ? s->error_fname : "logs/error_log";
    char path[1024];
    serverFileName(path, sizeof path, ptemp, errorLog, ".qv_web_log");
    qv::setAdapterLogPath(path);

    ListenerAddress listeners[MAX_ENDPOINTS];
    int count = 0;
    for (ap_listen_rec* lr = ap_listeners; lr && count < MAX_ENDPOINTS; lr = lr->next) {
        if (!lr->bind_addr) continue;
        char* ip = nullptr;
        if (apr_sockaddr_ip_get(&ip, lr->bind_addr) != APR_SUCCESS || !ip) continue;
        listeners[count].address = ip;
        listeners[count].port = lr->bind_addr->port;
        ++count;
    }
    getWebServerInfoApache2(webserverRoot, listeners, count);

    char suffix[1100];
    std::snprintf(suffix, sizeof suffix, ".qv_web_log.%s", hostPort);
    serverFileName(path, sizeof path, ptemp, errorLog, suffix);
    qv::setAdapterLogPath(path);
    char infoFile[1024];
    std::snprintf(suffix, sizeof suffix, ".qv.%s", hostPort);
    serverFileName(infoFile, sizeof infoFile, ptemp, errorLog, suffix);

    qv::EngineStart start{
        .frontEnd = &qv::apache2FrontEnd,
        .infoFile = infoFile,
        .serverType = webServerType,
        .numStructures = 1,
        .requestInterval = requestInterval,
    };
#ifdef QV_KEEPS_STORE_ACROSS_RELOAD
    // The engine confirms with the system that the kept store is this
    // process's own; a record inherited from the process that started the
    // server before it detached is not.
    qv::KeptStore* kept = retainedKeptStore(false);
    start.reload = kept && kept->shmid >= 0;
    start.kept = kept;
#endif
    if (qv::startEngine(start)) apr_pool_cleanup_register(pconf, s, onExit2, onExit2);
#ifdef QV_KEEPS_STORE_ACROSS_RELOAD
    if (kept) kept->shmid = -1;  // taken up, or not to be taken up any more
#endif
    return DECLINED;
}

void onChildInit2(apr_pool_t* pchild, server_rec* s) {
    if (!qv::isMeasuring()) return;
    qv::startChild();
    apr_pool_cleanup_register(pchild, s, onExit2, onExit2);
}

int onLog2(request_rec* r) {
    if (!r || !qv::isMeasuring()) return DECLINED;

    // Both response values come from one walk over the output headers.
    const char* qvStatus = nullptr;
    const char* contentLength = nullptr;
    findResponseHeaders(r->headers_out, &qvStatus, &contentLength);

    qv::Transaction t;
    t.status = qv::countedStatus(r->status, qvStatus);
    t.bytes = qv::announcedLength(contentLength);

    // A transaction without a Host header is not counted at all.
    t.host = apr_table_get(r->headers_in, "Host");
    if (!t.host) return DECLINED;
    t.hostLength = static_cast<int>(std::strlen(t.host));
    t.uri = r->unparsed_uri;
    t.uriLength = -1;
    t.startTime = static_cast<double>(r->request_time) * 0.000001;
    qv::measureTransaction(t);
    return DECLINED;
}

void ormelan_register_hooks(apr_pool_t*) {
    ap_hook_post_config(onServerInit2, nullptr, nullptr, APR_HOOK_REALLY_LAST);
    ap_hook_child_init(onChildInit2, nullptr, nullptr, APR_HOOK_REALLY_LAST);
    ap_hook_log_transaction(onLog2, nullptr, nullptr, APR_HOOK_FIRST);
}

}  // namespace

extern "C" {

module AP_MODULE_DECLARE_DATA qv2_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    QV_MODULE_NAME,
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    nullptr,
    nullptr,  // no per-directory configuration
    nullptr,
    nullptr,  // no per-server configuration
    nullptr,
    nullptr,  // no directives
    ormelan_register_hooks,
#ifdef AP_MODULE_FLAG_NONE
    AP_MODULE_FLAG_NONE,
#endif
};

}  // extern "C"
