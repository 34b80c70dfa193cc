// The function table that plug-ins call the server through. It is a data
// symbol of the host executable, which exports its dynamic symbols, so a
// plug-in's reference to it is bound when the plug-in is loaded.
#include "connection.h"
#include "pblock.h"

#include <cstdio>

namespace nsapihost {

namespace {

int requestHeader(const char* name, char** value, Session* sn, Request* rq) {
    if (!name || !value || !sn || !rq) return REQ_ABORTED;
    *value = pblockFindval(name, rq->headers);
    return REQ_PROCEED;
}

int utilItoa(int i, char* a) { return std::snprintf(a, 12, "%d", i); }

int netNativeHandle(SYS_NETFD sd) { return sd ? sd->fd : -1; }

}  // namespace

}  // namespace nsapihost

extern "C" __attribute__((visibility("default"))) const nsapi_dispatch __nsapi30_table = {
    .f_pblock_findval = nsapihost::pblockFindval,
    .f_pblock_nvinsert = nsapihost::pblockNvinsert,
    .f_pblock_remove = nsapihost::pblockRemove,
    .f_param_free = nsapihost::paramFree,
    .f_request_header = nsapihost::requestHeader,
    .f_util_itoa = nsapihost::utilItoa,
    .f_net_native_handle = nsapihost::netNativeHandle,
};
