/* An NSAPI plug-in for the bridge's tests:
 *   qvSslAnswer (Service)  a request for "/status/NNN" ends with the status
 *                          NNN (the function aborts); one for "/slow/MS" is
 *                          left to the next Service function after MS
 *                          milliseconds, as is every other request;
 *   qvSslMark (AddLog)     appends "logged FD" to the file named by its
 *                          parameter "file", the file the preloaded socket
 *                          watcher writes its "read FD RESULT ..." lines to:
 *                          the reads of a connection before that line are
 *                          what the server had read when the bridge
 *                          accounted the request;
 *   qvSslSwap (AddLog)     see below. */
#include "nsapi.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

NSAPI_PUBLIC int qvSslAnswer(pblock *pb, Session *sn, Request *rq) {
    (void)pb;
    (void)sn;
    static const char prefix[] = "/status/";
    static const char slow[] = "/slow/";
    const char *uri = pblock_findval("uri", rq->reqpb);
    if (uri && strncmp(uri, slow, sizeof slow - 1) == 0) {
        const long ms = atol(uri + sizeof slow - 1);
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
        return REQ_NOACTION;
    }
    if (!uri || strncmp(uri, prefix, sizeof prefix - 1) != 0) return REQ_NOACTION;
    rq->status_num = (short)atoi(uri + sizeof prefix - 1);
    return REQ_ABORTED;
}

NSAPI_PUBLIC int qvSslMark(pblock *pb, Session *sn, Request *rq) {
    (void)rq;
    const char *path = pblock_findval("file", pb);
    if (!path) return REQ_NOACTION;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return REQ_NOACTION;
    char line[64];
    const int n = snprintf(line, sizeof line, "logged %d\n", net_native_handle(sn->csd));
    if (write(fd, line, (size_t)n) < 0) {
        /* the test finds the line missing */
    }
    close(fd);
    return REQ_PROCEED;
}

/* qvSslSwap (AddLog, ahead of the bridge's getResponse): when the request
 * carries the header "qv-swap-fd", the bridge's "QV_FD" parameter is made to
 * name that descriptor instead: another plug-in that rewrites request data
 * between the stages. */
NSAPI_PUBLIC int qvSslSwap(pblock *pb, Session *sn, Request *rq) {
    (void)pb;
    (void)sn;
    const char *other = pblock_findval("qv-swap-fd", rq->headers);
    if (!other) return REQ_NOACTION;
    pb_param *p;
    while ((p = pblock_remove("QV_FD", rq->headers)) != NULL) param_free(p);
    pblock_nvinsert("QV_FD", other, rq->headers);
    return REQ_PROCEED;
}
