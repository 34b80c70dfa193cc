/* The module interface of the Apache HTTP Server 1.3 stand-in
 * (qv-apache13-host): the module record with its handler slots, the request,
 * connection and server records, and the few server functions a module calls.
 *
 * One header serves both flavours of 1.3 server:
 *   - the plain record ("AP13", API 19990320 minor 10), as the IBM-flavoured
 *     server takes it; its connection buffer refers to the socket through one
 *     more indirection;
 *   - the extended record ("EAPI", API 19990320 minor 7): the plain record
 *     followed by five more slots; its connection buffer holds the descriptor.
 * A module source written once selects its flavour at compile time by defining
 * AP13_EAPI (or not) and declares its record as
 *
 *     extern "C" AP13_MODULE_RECORD my_module = {
 *         AP13_STANDARD_STUFF("mod_my"),
 *         .init = onInit,
 *         ...every slot by name, in order...
 *         .post_read_request = nullptr,
 *         AP13_EXTENDED_STUFF
 *     };
 *
 * Functions declared here are defined by the server executable and resolved
 * when the server loads the module: a module links without them.
 */
#ifndef AP13_H
#define AP13_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- version stamps --------------------------------------------------- */

#define AP13_MODULE_MAGIC_MAJOR 19990320
#define AP13_PLAIN_MAGIC_MINOR 10
#define AP13_EAPI_MAGIC_MINOR 7

/* The magic cookie: the four characters of the flavour's name, first one in
 * the highest byte. */
#define AP13_PLAIN_MAGIC_COOKIE 0x41503133UL /* "AP13" */
#define AP13_EAPI_MAGIC_COOKIE 0x45415049UL  /* "EAPI" */

/* ---- handler results --------------------------------------------------- */

/* A request handler returns one of these or an HTTP status (300 and above),
 * which ends the request with that status. */
#define AP13_OK 0
#define AP13_DECLINED (-1)
#define AP13_DONE (-2)

/* ---- opaque server objects -------------------------------------------- */

/* Memory and cleanups that live as long as one server generation, one child,
 * one connection or one request. */
typedef struct pool pool;

/* A list of header names and values; names compared without regard to case. */
typedef struct table table;

typedef struct server_rec server_rec;
typedef struct conn_rec conn_rec;
typedef struct request_rec request_rec;
typedef struct buff_struct BUFF;
typedef struct command_rec command_rec; /* configuration directives: unused here */
typedef struct handler_rec handler_rec; /* content handlers: unused here */
typedef struct cmd_parms cmd_parms;     /* a directive being read: unused here */

/* ---- records ----------------------------------------------------------- */

struct server_rec {
    const char* error_fname; /* the error log, absolute */
    unsigned short port;     /* the main server's port */
};

/* What the connection buffer of a plain-record server refers to: an object
 * whose first int is the client socket's descriptor. */
typedef struct ap13_sock {
    int fd;
} ap13_sock;

/* The buffered client connection. Where the descriptor lives depends on the
 * server's flavour: an extended-API server keeps it in `fd`; a plain-record
 * server keeps, in the same pointer-sized place, `sock`, which refers to the
 * descriptor. Read the view of the server the module was built for. */
struct buff_struct {
    int flags; /* AP13_B_* */
    union {
        int fd;          /* extended-API server */
        ap13_sock* sock; /* plain-record server */
    };
};

#define AP13_B_TLS 0x1 /* the connection is encrypted; the buffer sees plain text */

struct conn_rec {
    struct pool* pool;   /* lives as long as the connection */
    server_rec* server;
    BUFF* client;        /* the client connection */
    char* remote_ip;     /* the client's address as text */
};

/* One request as the server handles it. A request that the server makes
 * itself while serving another has `main` set (a subrequest) or `prev` set
 * (an internal redirect, whose origin's `next` leads to it). The request read
 * from the client has neither. */
struct request_rec {
    struct pool* pool;       /* lives as long as the request */
    conn_rec* connection;
    server_rec* server;

    request_rec* next;       /* the request this one was redirected to */
    request_rec* prev;       /* the request this one was redirected from */
    request_rec* main;       /* the request this is a subrequest of */

    char* the_request;       /* the request line, without its line end */
    char* unparsed_uri;      /* the URI exactly as the request line gave it, query included */
    char* uri;               /* the path, %-decoded, without the query */

    int status;              /* the response's status */
    long bytes_sent;         /* response body bytes written */
    long clength;            /* the response body's length */

    table* headers_in;       /* request headers */
    table* headers_out;      /* response headers (Content-Length, Content-Type, ...) */
};

/* ---- the module record -------------------------------------------------- *
 *
 * When this server calls the slots (always in LoadModule order):
 *   init               in the server's parent, once per generation (at start
 *                      and after each graceful restart, which reloads the
 *                      module image first), with the generation's pool;
 *   child_init         in each child before it serves, with the child's pool;
 *   child_exit         in each child as it leaves (told to stop, or after
 *                      MaxRequestsPerChild requests), before its pool is cleared;
 *   post_read_request  once per request read from the client;
 *   translate_handler  for that request and for each request the server makes
 *                      while serving it (a directory's index is looked up by a
 *                      subrequest, then served by an internal redirect), until
 *                      a module does not decline;
 *   logger             once per request read from the client, after the
 *                      response, with that first request: its status,
 *                      bytes_sent, clength and headers_out are then those of
 *                      the response sent, and `next` leads to a redirect.
 * The other slots are never called.
 */

typedef struct module_struct module;

/* The slots every 1.3 record starts with, in the server's order. The server
 * fills module_index, dynamic_load_handle and next when it loads the module,
 * so the record must be writable. */
#define AP13_MODULE_SLOTS                                                   \
    int version;              /* AP13_MODULE_MAGIC_MAJOR */                 \
    int minor_version;        /* the flavour's minor */                     \
    int module_index;         /* set by the server */                       \
    const char* name;         /* the module file's stem */                  \
    void* dynamic_load_handle; /* set by the server */                      \
    struct module_struct* next; /* set by the server */                     \
    unsigned long magic;      /* the flavour's cookie */                    \
    void (*init)(server_rec*, pool*);                                       \
    void* (*create_dir_config)(pool*, char* dir);                           \
    void* (*merge_dir_config)(pool*, void* base, void* add);                \
    void* (*create_server_config)(pool*, server_rec*);                      \
    void* (*merge_server_config)(pool*, void* base, void* add);             \
    const command_rec* cmds;                                                \
    const handler_rec* handlers;                                            \
    int (*translate_handler)(request_rec*);                                 \
    int (*check_user_id)(request_rec*);                                     \
    int (*auth_checker)(request_rec*);                                      \
    int (*access_checker)(request_rec*);                                    \
    int (*type_checker)(request_rec*);                                      \
    int (*fixer_upper)(request_rec*);                                       \
    int (*logger)(request_rec*);                                            \
    int (*header_parser)(request_rec*);                                     \
    void (*child_init)(server_rec*, pool*);                                 \
    void (*child_exit)(server_rec*, pool*);                                 \
    int (*post_read_request)(request_rec*);

/* The plain record. */
struct module_struct {
    AP13_MODULE_SLOTS
};

/* The extended record: the plain slots, then five that this server never
 * calls (modules leave them empty). */
typedef struct eapi_module {
    AP13_MODULE_SLOTS
    void (*add_module)(module*);
    void (*remove_module)(module*);
    char* (*rewrite_command)(cmd_parms*, void* config, const char* line);
    void (*new_connection)(conn_rec*);
    void (*close_connection)(conn_rec*);
} eapi_module;

/* The leading fields of a record, as designated initialisers (valid C99 and
 * C++20); the handler slots follow in order. */
#define AP13_PLAIN_STANDARD_STUFF(stem)                                         \
    .version = AP13_MODULE_MAGIC_MAJOR, .minor_version = AP13_PLAIN_MAGIC_MINOR, \
    .module_index = -1, .name = (stem), .dynamic_load_handle = 0, .next = 0,   \
    .magic = AP13_PLAIN_MAGIC_COOKIE
#define AP13_EAPI_STANDARD_STUFF(stem)                                         \
    .version = AP13_MODULE_MAGIC_MAJOR, .minor_version = AP13_EAPI_MAGIC_MINOR, \
    .module_index = -1, .name = (stem), .dynamic_load_handle = 0, .next = 0,  \
    .magic = AP13_EAPI_MAGIC_COOKIE

/* The record type and stamps of the flavour this module is compiled for.
 * AP13_EXTENDED_STUFF ends the initialiser after post_read_request: the empty
 * extended slots, or nothing for the plain record. */
#ifdef AP13_EAPI
#define AP13_MODULE_RECORD eapi_module
#define AP13_STANDARD_STUFF(stem) AP13_EAPI_STANDARD_STUFF(stem)
#define AP13_EXTENDED_STUFF                                                   \
    .add_module = 0, .remove_module = 0, .rewrite_command = 0, .new_connection = 0, \
    .close_connection = 0
#else
#define AP13_MODULE_RECORD module
#define AP13_STANDARD_STUFF(stem) AP13_PLAIN_STANDARD_STUFF(stem)
#define AP13_EXTENDED_STUFF
#endif

/* ---- server state ------------------------------------------------------ */

/* The server's generation: 0 from the start, one more at each restart
 * (graceful or not). The parent sets it before it runs the init slots, and
 * children inherit it. */
extern volatile int ap_my_generation;

/* ---- server functions --------------------------------------------------- */

/* The value of the first entry named `key` (without regard to case), or null
 * when there is none. The value lives as long as the table. */
const char* ap_table_get(const table* t, const char* key);

/* `file` made absolute against the server root (-d), allocated in `p`; an
 * absolute `file` is returned as a copy. The empty path gives the root itself
 * followed by "/". */
char* ap_server_root_relative(pool* p, const char* file);

/* Runs plain_cleanup(data) when `p` is cleared: at the end of a request, a
 * connection, a child (after the child_exit handlers) or a server generation
 * (on stop and on restart, before the module is unloaded). child_cleanup is
 * accepted for compatibility and never called: this server starts no other
 * programs. */
void ap_register_cleanup(pool* p, void* data, void (*plain_cleanup)(void*),
                         void (*child_cleanup)(void*));

#ifdef __cplusplus
}
#endif

#endif /* AP13_H */
