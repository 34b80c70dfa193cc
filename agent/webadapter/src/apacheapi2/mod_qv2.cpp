// The Apache 2.x front end of the web adapter: a server module that measures
// every transaction from the request record at logging time and hands the
// figures to the store engine.
//
// The process that reads the server's configuration creates the store in the
// post-configuration hook and removes it through the configuration pool's
// cleanup; every child counts into its private accumulator and publishes every
// requestInterval transactions. The server unloads and reloads this image
// between its two configuration passes at start-up and on every restart, so
// the image keeps no state that outlives it: plain globals only, no C++
// objects with destructors, nothing exported but the module record.
//
// The server's configuration loads it by its record:
//   LoadModule qv2_module /path/to/mod_qv22.so
//
// Lock order: the module mutex mt, then (inside the engine) the store
// semaphore; the adapter log's own mutex may be taken while mt is held.

#include "accumulate.h"
#include "adapter_log.h"
#include "classify.h"
#include "discovery.h"
#include "front_end.h"
#include "request_fields.h"
#include "store_create.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include "ap_listen.h"
#include "apr_network_io.h"
#include "apr_strings.h"
#include "apr_tables.h"
#include "http_config.h"
#include "http_protocol.h"
#include "httpd.h"

#ifndef QV_MODULE_NAME
#define QV_MODULE_NAME "mod_qv22"
#endif

extern "C" {
extern module AP_MODULE_DECLARE_DATA __attribute__((visibility("default"))) qv2_module;
}

namespace {

// Serialises the accumulator, the configuration copy and publication between
// the threads of one process (threaded MPMs run the logging hook in parallel).
pthread_mutex_t mt = PTHREAD_MUTEX_INITIALIZER;

// The server root as found: WEB_SERVER_ROOT, else the server's own root.
char webserverRoot[1024];
// The creating process, recorded when the post-configuration hook runs.
pid_t currentPid = -1;
pid_t parentPid = -1;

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
    closeAdapterLog();
    return APR_SUCCESS;
}

// Removal of the store; acts only in the process that created it (the
// engine compares the creator's process id, so a process forked from the
// creator to run a piped logger removes nothing when it runs the child
// cleanups before its exec).
apr_status_t onServerExit2(void*) {
    if (sharedMemCreation == 1) {
        pthread_mutex_lock(&mt);
        cleanup();
        pthread_mutex_unlock(&mt);
    }
    return -1;
}

apr_status_t onChildExit2(void*) {
    if (sharedMemCreation == 1) {
        pthread_mutex_lock(&mt);
        cleanup();
        pthread_mutex_unlock(&mt);
    }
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
        if ((c == 'q' || c == 'Q') && !*qvStatus && strcasecmp(key, QV_STATUS_HEADER) == 0) {
            *qvStatus = e[i].val;
        } else if ((c == 'c' || c == 'C') && !*contentLength && strcasecmp(key, CONTENT_LENGTH_HEADER) == 0) {
            *contentLength = e[i].val;
        }
        if (*qvStatus && *contentLength) break;
    }
}

int onServerInit2(apr_pool_t* pconf, apr_pool_t*, apr_pool_t* ptemp, server_rec* s) {
    frontEnd = &apache2FrontEnd;
    apr_pool_cleanup_register(pconf, nullptr, closeLogAtUnload, apr_pool_cleanup_null);

    const char* root = std::getenv("WEB_SERVER_ROOT");
    if (!root || !*root) root = ap_server_root_relative(ptemp, "");
    if (!root || !*root) return DECLINED;
    if (std::snprintf(webserverRoot, sizeof webserverRoot, "%s", root) >= static_cast<int>(sizeof webserverRoot)) {
        webserverRoot[0] = '\0';
        return DECLINED;
    }

    const char* errorLog = (s && s->error_fname) ? s->error_fname : "logs/error_log";
    serverFileName(errShmFile, sizeof errShmFile, ptemp, errorLog, ".qv");
    serverFileName(deblog, sizeof deblog, ptemp, errorLog, ".qv_web_log");
    closeAdapterLog();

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
    std::snprintf(suffix, sizeof suffix, ".qv.%s", hostPort);
    serverFileName(errShmFile, sizeof errShmFile, ptemp, errorLog, suffix);
    std::snprintf(suffix, sizeof suffix, ".qv_web_log.%s", hostPort);
    serverFileName(deblog, sizeof deblog, ptemp, errorLog, suffix);
    closeAdapterLog();

    currentPid = getpid();
    parentPid = currentPid;

    if (createSharedMemory() == 1) {
        ormelanShimEnabled = 1;
        sharedMemCreation = 1;
        apr_pool_cleanup_register(pconf, s, onServerExit2, onServerExit2);
    } else {
        printErrorMsg("Disabling Adapter since shared memory cannot be created ");
        ormelanShimEnabled = 0;
    }
    return DECLINED;
}

void onChildInit2(apr_pool_t* pchild, server_rec* s) {
    // In single-process mode (-X) the creating process serves requests
    // itself; it stays the creator, so that its exit still removes the store.
    if (getpid() != currentPid) iAmParent = 0;
    if (sharedMemCreation == 1) {
        pthread_mutex_lock(&mt);
        checkLatestConfigInfo();
        pthread_mutex_unlock(&mt);
        apr_pool_cleanup_register(pchild, s, onChildExit2, onChildExit2);
    }
}

int onLog2(request_rec* r) {
    if (ormelanShimEnabled == 0 || !r) return DECLINED;

    RequestInfo info;
    reinitializeRequestInfo(&info);

    // Both response values come from one walk over the output headers.
    const char* qvStatus = nullptr;
    const char* contentLength = nullptr;
    findResponseHeaders(r->headers_out, &qvStatus, &contentLength);

    int status = r->status;
    if (qvStatus && *qvStatus) {
        int overridden = decimalPrefix(qvStatus);
        if (overridden != 0) status = overridden;
    }
    const int statusClass = status / 100;
    int32_t bytes = contentLength ? decimalPrefix(contentLength) : 0;
    if (bytes < 0) bytes = 0;

    const char* host = apr_table_get(r->headers_in, "Host");
    if (!host) return DECLINED;

    pthread_mutex_lock(&mt);
    info.site = -1;
    if (configInfo.siteCount > 0) {
        getMatchWebSite(host, static_cast<int>(std::strlen(host)), &info);
        const char* uri = r->unparsed_uri;
        if (info.site >= 0 && uri && *uri) matchCategory(uri, static_cast<int>(std::strlen(uri)), &info);
    }
    double responseTime = 0.0;
    if (info.site >= 0 && info.categoryCount > 0) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        responseTime = (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 0.000001) -
                       static_cast<double>(r->request_time) * 0.000001;
    }
    countTransaction(info, statusClass, bytes, responseTime);  // also advances currentRequestCount

    if (currentRequestCount >= requestInterval) {
        writeResult();
        currentRequestCount = 0;
    }
    pthread_mutex_unlock(&mt);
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
