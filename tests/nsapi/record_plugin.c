/* A plug-in for the host's tests: every call appends one line to a record
 * file, fields separated by tabs, each "key=value" ("-" for an absent value):
 *
 *   call      the "stage" parameter, or "init" / "late-init"
 *   pid ppid tid
 *   p.NAME    every parameter of the directive
 *   and for request calls:
 *   status start fd ip clf method uri protocol query path
 *   hdr.NAME  request_header(NAME) for each NAME of the parameter "headers"
 *   srv.NAME  the response header NAME for each NAME of "srvhdrs"
 *   inserted  "insert"="NAME": NAME = the socket's descriptor, put into
 *             the request headers
 *   removed   "remove"="NAME": the removed parameter's value, and
 *   after-remove  the lookup of NAME afterwards
 *
 * Further parameters: "delay-ms" sleeps before the call returns, "result"
 * (proceed, noaction, abort) chooses its result (default noaction), and
 * "set-status" sets the request's status.
 *
 * The record file is the "record" parameter of qvRecordInit; workers inherit
 * it. Each line goes out in one write to a file opened for appending, so
 * lines of concurrent calls never mix. */
#define _GNU_SOURCE
#include "nsapi.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int recordFd = -1; /* set once by the server initialisation */

struct line {
    char text[8192];
    size_t used;
};

/* Appends a field; tabs and line ends in values would break the format. */
static void field(struct line *l, const char *key, const char *value) {
    if (!value) value = "-";
    int n = snprintf(l->text + l->used, sizeof l->text - l->used, "%s%s=", l->used ? "\t" : "", key);
    if (n < 0 || (size_t)n >= sizeof l->text - l->used) return;
    l->used += (size_t)n;
    for (const char *c = value; *c && l->used + 2 < sizeof l->text; ++c)
        l->text[l->used++] = (*c == '\t' || *c == '\n' || *c == '\r') ? '?' : *c;
    l->text[l->used] = '\0';
}

static void numberField(struct line *l, const char *key, long long value) {
    char text[32];
    snprintf(text, sizeof text, "%lld", value);
    field(l, key, text);
}

/* Calls f for each comma-separated name in list. */
static void eachName(const char *list, void (*f)(struct line *, const char *, Session *, Request *), struct line *l,
                     Session *sn, Request *rq) {
    char name[256];
    while (list && *list) {
        size_t len = strcspn(list, ",");
        if (len > 0 && len < sizeof name) {
            memcpy(name, list, len);
            name[len] = '\0';
            f(l, name, sn, rq);
        }
        list += len + (list[len] == ',');
    }
}

static void requestHeaderField(struct line *l, const char *name, Session *sn, Request *rq) {
    char *value = NULL;
    char key[300];
    snprintf(key, sizeof key, "hdr.%s", name);
    field(l, key, request_header(name, &value, sn, rq) == REQ_PROCEED ? value : "error");
}

static void responseHeaderField(struct line *l, const char *name, Session *sn, Request *rq) {
    (void)sn;
    char key[300];
    snprintf(key, sizeof key, "srv.%s", name);
    field(l, key, pblock_findval(name, rq->srvhdrs));
}

static void common(struct line *l, const char *call, pblock *pb) {
    field(l, "call", call);
    numberField(l, "pid", getpid());
    numberField(l, "ppid", getppid());
    numberField(l, "tid", (long long)syscall(SYS_gettid));
    for (const pb_entry *e = pb ? pb->head : NULL; e; e = e->next) {
        char key[300];
        snprintf(key, sizeof key, "p.%s", e->param->name);
        field(l, key, e->param->value);
    }
}

static void emit(struct line *l) {
    if (recordFd < 0) return;
    l->text[l->used++] = '\n';
    if (write(recordFd, l->text, l->used) < 0) {
        /* nothing to do: the test finds the record missing */
    }
}

static int finish(pblock *pb, Request *rq) {
    const char *delay = pblock_findval("delay-ms", pb);
    if (delay) {
        struct timespec ts = {atoi(delay) / 1000, (long)(atoi(delay) % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    const char *status = pblock_findval("set-status", pb);
    if (status && rq) rq->status_num = (short)atoi(status);
    const char *result = pblock_findval("result", pb);
    if (result && strcmp(result, "proceed") == 0) return REQ_PROCEED;
    if (result && strcmp(result, "abort") == 0) return REQ_ABORTED;
    return REQ_NOACTION;
}

NSAPI_PUBLIC int qvRecordInit(pblock *pb, Session *sn, Request *rq) {
    const char *path = pblock_findval("record", pb);
    if (path && recordFd < 0) recordFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct line l = {.used = 0};
    common(&l, "init", pb);
    numberField(&l, "null-session", sn == NULL && rq == NULL);
    emit(&l);
    return finish(pb, rq);
}

NSAPI_PUBLIC int qvRecordLateInit(pblock *pb, Session *sn, Request *rq) {
    struct line l = {.used = 0};
    common(&l, "late-init", pb);
    numberField(&l, "null-session", sn == NULL && rq == NULL);
    emit(&l);
    return finish(pb, rq);
}

NSAPI_PUBLIC int qvRecord(pblock *pb, Session *sn, Request *rq) {
    struct line l = {.used = 0};
    common(&l, pblock_findval("stage", pb), pb);
    const int fd = net_native_handle(sn->csd);
    numberField(&l, "status", rq->status_num);
    numberField(&l, "start", (long long)rq->req_start);
    numberField(&l, "fd", fd);
    field(&l, "ip", pblock_findval("ip", sn->client));
    field(&l, "clf", pblock_findval("clf-request", rq->reqpb));
    field(&l, "method", pblock_findval("method", rq->reqpb));
    field(&l, "uri", pblock_findval("uri", rq->reqpb));
    field(&l, "protocol", pblock_findval("protocol", rq->reqpb));
    field(&l, "query", pblock_findval("query", rq->reqpb));
    field(&l, "path", pblock_findval("path", rq->vars));
    eachName(pblock_findval("headers", pb), requestHeaderField, &l, sn, rq);
    eachName(pblock_findval("srvhdrs", pb), responseHeaderField, &l, sn, rq);

    const char *insert = pblock_findval("insert", pb);
    if (insert) {
        char text[12];
        util_itoa(fd, text);
        pb_param *pp = pblock_nvinsert(insert, text, rq->headers);
        field(&l, "inserted", pp ? pp->value : NULL);
    }
    const char *removeName = pblock_findval("remove", pb);
    if (removeName) {
        pb_param *pp = pblock_remove(removeName, rq->headers);
        field(&l, "removed", pp ? pp->value : NULL);
        param_free(pp);
        field(&l, "after-remove", pblock_findval(removeName, rq->headers));
    }
    emit(&l);
    return finish(pb, rq);
}
