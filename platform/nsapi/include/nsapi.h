/* The server-application-function interface of the NSAPI web server, as far
 * as the plug-ins use it. This is the build-and-test stand-in: a plug-in
 * written against it reaches every server service through the function table
 * `__nsapi30_table`, which the loading server exports as a data symbol, so
 * the plug-in is linked with that symbol left undefined. */
#ifndef QV_STANDIN_NSAPI_H
#define QV_STANDIN_NSAPI_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a plug-in's entry points for export from an image built with hidden
 * symbols. */
#define NSAPI_PUBLIC __attribute__((visibility("default")))

/* Results of a server application function. */
#define REQ_PROCEED 0   /* done; the stage goes on as its kind says */
#define REQ_ABORTED -1  /* failure: the request ends with an error answer */
#define REQ_NOACTION -2 /* nothing done: the server carries on as if not called */

/* One named value of a parameter block. Name and value are NUL-terminated
 * and belong to the parameter. */
typedef struct pb_param {
    char *name;
    char *value;
} pb_param;

typedef struct pb_entry {
    pb_param *param;
    struct pb_entry *next;
} pb_entry;

/* An ordered list of named values. Lookups compare names exactly; the
 * server's own names (request headers among them) are in lower case. */
typedef struct pblock {
    int count;
    pb_entry *head;
} pblock;

/* The client socket object of a session; opaque to plug-ins. */
typedef struct qv_netfd *SYS_NETFD;

typedef struct Session {
    pblock *client; /* "ip": the client's address in dotted form */
    SYS_NETFD csd;  /* the client socket */
} Session;

typedef struct Request {
    pblock *vars;    /* server working values, "path" among them */
    pblock *reqpb;   /* "clf-request", "method", "uri", "protocol", "query" */
    pblock *headers; /* request headers, names in lower case */
    pblock *srvhdrs; /* response headers, written in this order */
    short status_num; /* numeric response status; 0 until one is chosen */
    time_t req_start; /* when the request's first byte arrived */
} Request;

/* Every server application function: its directive's parameters, the
 * session and the request (both null for initialisation functions). */
typedef int nsapi_function(pblock *pb, Session *sn, Request *rq);

/* The server's services. Strings handed in are copied; strings handed out
 * belong to their block. */
typedef struct nsapi_dispatch {
    /* The value of the first parameter of that name, or null. */
    char *(*f_pblock_findval)(const char *name, const pblock *pb);
    /* Appends a copy of name and value; the new parameter, or null. */
    pb_param *(*f_pblock_nvinsert)(const char *name, const char *value, pblock *pb);
    /* Unlinks the first parameter of that name and hands it to the caller,
     * who frees it with param_free; null when there is none. */
    pb_param *(*f_pblock_remove)(const char *name, pblock *pb);
    void (*f_param_free)(pb_param *pp);
    /* Sets *value to the request header's value, or to null when the
     * request has none; REQ_PROCEED, or REQ_ABORTED for missing arguments.
     * The name is given in lower case. */
    int (*f_request_header)(const char *name, char **value, Session *sn, Request *rq);
    /* Writes the decimal form of i and a NUL into a (12 bytes suffice);
     * returns the number of digits and sign written. */
    int (*f_util_itoa)(int i, char *a);
    /* The operating-system descriptor behind a client socket, or -1. */
    int (*f_net_native_handle)(SYS_NETFD sd);
} nsapi_dispatch;

extern const nsapi_dispatch __nsapi30_table;

#define pblock_findval(name, pb) (__nsapi30_table.f_pblock_findval((name), (pb)))
#define pblock_nvinsert(name, value, pb) (__nsapi30_table.f_pblock_nvinsert((name), (value), (pb)))
#define pblock_remove(name, pb) (__nsapi30_table.f_pblock_remove((name), (pb)))
#define param_free(pp) (__nsapi30_table.f_param_free((pp)))
#define request_header(name, value, sn, rq) (__nsapi30_table.f_request_header((name), (value), (sn), (rq)))
#define util_itoa(i, a) (__nsapi30_table.f_util_itoa((i), (a)))
#define net_native_handle(sd) (__nsapi30_table.f_net_native_handle((sd)))

#ifdef __cplusplus
}
#endif

#endif
