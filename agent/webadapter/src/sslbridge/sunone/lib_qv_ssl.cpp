// The SSL bridge for Netscape and iPlanet servers: an NSAPI plug-in that
// hands the decrypted request and the status of its response to the socket
// shim preloaded into the server, which sees only encrypted bytes on the
// server's SSL connections. Plain connections are left to the shim alone.
//
// The server's configuration names its functions. In magnus.conf:
//   Init fn="load-modules" shlib="/path/to/lib_qv_ssl.so" funcs="openLogFile,getRequest,getResponse"
//   Init fn="openLogFile"
// and in obj.conf, in the default object:
//   PathCheck fn="getRequest"
//   AddLog fn="getResponse"
// getRequest must run once per request before the response and getResponse
// once after it. Every function returns REQ_PROCEED; PathCheck calls all of
// its functions whatever they return, whereas at AuthTrans or NameTrans a
// function that proceeds ends the stage, so getRequest placed there would
// keep the server's own functions of that stage from running.
//
// The plug-in binds by name to the shim's exported symbols (shim_exports.h):
// the server cannot load it unless the shim is preloaded.

#include "agent_home.h"
#include "bridge.h"
#include "request_text.h"
#include "shim_exports.h"

#include "nsapi.h"

#include <cstdio>

using qv::agentPath;

namespace {

// The request-header parameter that carries a request's descriptor from
// getRequest to getResponse. Upper case: the server's own request header
// names are lower case, so no client header can stand in for it.
constexpr char QV_FD[] = "QV_FD";


// The bridge log, opened by openLogFile in the process that initialises the
// server; workers inherit the stream. Written once, at its opening.
FILE* fp = nullptr;

struct Text {
    const char* start;
    int length;
};

inline bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
inline bool endsWord(char c) { return c == '\0' || isSpaceOrTab(c) || c == '\r' || c == '\n'; }

// The URI of a request line: after the method and the white space that
// follows it, up to the next white space or line end. Empty when the line
// has no URI.
Text uriOfRequestLine(const char* line) {
    const char* p = line;
    while (isSpaceOrTab(*p)) ++p;
    while (!endsWord(*p)) ++p;
    while (isSpaceOrTab(*p)) ++p;
    const char* uri = p;
    while (!endsWord(*p)) ++p;
    return {uri, static_cast<int>(p - uri)};
}

// A descriptor written by getRequest: a whole non-negative decimal number
// that fits an int; -1 for anything else.
int descriptorOf(const char* text) {
    if (!text || !*text) return -1;
    long long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        if (value > 0x7fffffff) return -1;
    }
    return static_cast<int>(value);
}

// The first response header of that name, compared without regard to case:
// a header that a service function or a configuration adds need not be in
// the server's lower case. Null when there is none.
const char* responseHeader(const pblock* srvhdrs, const char* name) {
    for (const pb_entry* e = srvhdrs ? srvhdrs->head : nullptr; e; e = e->next) {
        const pb_param* p = e->param;
        if (p && p->name && p->value && qv::equalsNoCase(p->name, name)) return p->value;
    }
    return nullptr;
}

// The descriptor of the session's client socket, or -1.
int sessionDescriptor(const Session* sn) { return sn && sn->csd ? net_native_handle(sn->csd) : -1; }

}  // namespace

extern "C" {

NSAPI_PUBLIC int openLogFile(pblock*, Session*, Request*) {
    qvssl::announceBridge();
    qvssl::noteDescriptorLimit();
    if (fp) return REQ_PROCEED;
    char path[4096];
    if (agentPath(path, sizeof path, "logs/nsapi_log")) fp = std::fopen(path, "ae");
    if (!fp) {
        std::printf("File Cannot be Opened \n");
        std::fflush(stdout);
        return REQ_PROCEED;
    }
    std::fputs("\nNsapi log started .. \n", fp);
    std::fflush(fp);
    return REQ_PROCEED;
}

NSAPI_PUBLIC int getRequest(pblock*, Session* sn, Request* rq) {
    if (!rq || !rq->reqpb || !rq->headers || !qvssl::shimOn()) return REQ_PROCEED;
    const int fd = sessionDescriptor(sn);
    if (!qvssl::isSslConnection(fd)) return REQ_PROCEED;
    const char* line = pblock_findval("clf-request", rq->reqpb);
    if (!line) return REQ_PROCEED;
    // A request is handed over once, even when the configuration names this
    // function at two stages or the server runs the stages again.
    if (pblock_findval(QV_FD, rq->headers)) return REQ_PROCEED;

    const Text uri = uriOfRequestLine(line);
    char number[16];
    util_itoa(fd, number);
    pblock_nvinsert(QV_FD, number, rq->headers);
    char* host = nullptr;
    if (request_header("host", &host, sn, rq) != REQ_PROCEED) host = nullptr;
    qvssl::handOverRequest(fd, host, uri.start, uri.length);
    return REQ_PROCEED;
}

NSAPI_PUBLIC int getResponse(pblock*, Session* sn, Request* rq) {
    if (!rq || !rq->headers) return REQ_PROCEED;
    // The descriptor must still be the session's own: the parameter is
    // request data, which other plug-ins can reach too.
    const int fd = descriptorOf(pblock_findval(QV_FD, rq->headers));
    if (fd >= 0 && fd == sessionDescriptor(sn) && qvssl::isSslConnection(fd)) {
        // The override is the response's own: a client's request header of
        // that name says nothing about the response.
        qvssl::handOverResponse(fd, rq->status_num, responseHeader(rq->srvhdrs, qv::QV_STATUS_HEADER));
    }
    while (pb_param* p = pblock_remove(QV_FD, rq->headers)) param_free(p);
    return REQ_PROCEED;
}

}  // extern "C"
