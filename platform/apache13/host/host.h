// The parts of the Apache 1.3 stand-in server and the one state they share.
//
// The server is a 1.3-style pre-forking server: the starting process reads
// conf/httpd.conf, loads the modules and opens the listeners, then detaches;
// the detached parent initialises the modules and keeps StartServers children,
// each serving one connection at a time.
#pragma once

#include "ap13.h"

#include <string>
#include <utility>
#include <vector>

namespace ap13host {

// ---- configuration (config.cpp) ----

struct ListenAt {
    std::string address;  // empty: any address
    int port = 0;
};

struct ModuleLine {
    std::string record;  // the record's symbol
    std::string path;    // absolute
};

struct TlsVirtualHost {
    int port = 0;
    std::string certificateFile{}, keyFile{};  // absolute
};

// QvResponseHeader: a header added to every answer for a path under prefix.
struct HeaderRule {
    std::string prefix, name, value;
};

// CustomLog: one line per request in a file, as the format says.
struct CustomLog {
    std::string path;    // absolute
    std::string format;
};

struct Config {
    std::string root;  // absolute, no trailing "/"
    int port = 80;     // Port; also the listener when no Listen line is given
    std::vector<ListenAt> listens;
    std::vector<ModuleLine> modules;
    std::vector<TlsVirtualHost> tls;
    std::vector<HeaderRule> headerRules;
    std::vector<CustomLog> customLogs;
    std::string documentRoot, errorLog, pidFile;  // absolute
    std::string user;
    int startServers = 5;
    int maxRequestsPerChild = 0;  // 0: unlimited
};

// Reads root/conf/httpd.conf. `defines` are the -D names that <IfDefine>
// tests. False with the reason in *error.
bool readConfig(const std::string& root, const std::vector<std::string>& defines, Config* config,
                std::string* error);

// ---- pools and tables (api.cpp) ----

pool* poolCreate();
// Runs the cleanups, newest first, then frees the pool and its memory.
void poolDestroy(pool* p);
// Zero-filled memory that lives as long as the pool.
void* poolAlloc(pool* p, std::size_t size);
char* poolStrdup(pool* p, const std::string& s);
// A table freed with the pool.
table* tableCreate(pool* p);
void tableAdd(table* t, const std::string& name, const std::string& value);
const std::vector<std::pair<std::string, std::string>>& tableEntries(const table* t);
// The root ap_server_root_relative resolves against.
void setServerRoot(const std::string& root);

// ---- modules (modules.cpp) ----

enum class Flavour { plain, eapi };
const char* flavourName(Flavour f);

struct LoadedModule {
    std::string record, path;
    void* handle = nullptr;
    module* rec = nullptr;
};

struct ModuleSet {
    Flavour flavour = Flavour::plain;  // of the first module loaded
    std::vector<LoadedModule> list;    // in load order
};

// Loads every LoadModule of the configuration, checking each record's
// version stamp and flavour. On failure nothing stays loaded.
bool loadModules(const Config& config, ModuleSet* set, std::string* error);
void unloadModules(ModuleSet* set);

// Every module's slot, in load order.
void runInit(const ModuleSet& set, server_rec* s, pool* p);
void runChildInit(const ModuleSet& set, server_rec* s, pool* p);
void runChildExit(const ModuleSet& set, server_rec* s, pool* p);
void runLogger(const ModuleSet& set, request_rec* r);
// Every module's post_read_request until one answers with an HTTP status;
// returns that status, or AP13_DECLINED.
int runPostReadRequest(const ModuleSet& set, request_rec* r);
// The modules' translate_handler until one does not decline; returns its
// result, or AP13_DECLINED.
int runTranslate(const ModuleSet& set, request_rec* r);

// ---- request logs (custom_log.cpp) ----

// One request's line of a CustomLog format, without its line end. The
// format's directives: %s and %>s (the status), %b (the bytes sent, "-" for
// none), %B (the bytes sent), %r (the request line), %U (the URI's path),
// %{NAME}i and %{NAME}o (a request and a response header, "-" when absent),
// %% (a percent sign); any other directive gives "-".
std::string formatLogLine(const std::string& format, const request_rec* r);
// Opens the configured request logs (appending); false with the reason.
bool openCustomLogs(std::string* error);
void closeCustomLogs();
// Appends the request's line to every request log, after the modules'
// loggers have run.
void writeCustomLogs(const request_rec* r);

// ---- TLS (tls.cpp) ----

struct TlsContext;
struct TlsSession;

TlsContext* tlsContextCreate(const TlsVirtualHost& vhost, std::string* error);
void tlsContextFree(TlsContext* ctx);
// Runs the server side of the handshake on an accepted socket; null (after an
// error-log line) when it fails.
TlsSession* tlsAccept(TlsContext* ctx, int fd);
// Bytes read (> 0), 0 at the end of the stream, -1 on error.
long tlsRead(TlsSession* s, void* buf, std::size_t len);
bool tlsWrite(TlsSession* s, const void* buf, std::size_t len);
// True when decrypted bytes wait that a read returns without touching the socket.
bool tlsPending(TlsSession* s);
// Sends the closing alert and frees the session; the socket stays open.
void tlsClose(TlsSession* s);

// ---- the server's state (main.cpp) ----

struct Listener {
    ListenAt at;
    int fd = -1;
    TlsContext* tls = nullptr;  // null: plain HTTP
};

struct HostState {
    Config config;
    std::vector<std::string> defines;
    ModuleSet modules;
    std::vector<Listener> listeners;
    pool* pconf = nullptr;  // one server generation
    std::vector<int> customLogFds;  // of host.config.customLogs, in order
    server_rec server{};
    int errorLogFd = -1;
};

extern HostState host;

// Writes "[date] [level] message" to the error log (standard error).
void hostLog(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Opens every listener of host.config that is not open yet, keeps those that
// are still configured and closes the others; makes the TLS contexts anew.
bool openListeners(std::string* error);
// Loads modules and opens listeners for host.config; sets up pconf and the
// server record.
bool beginGeneration(std::string* error);
// Clears pconf (running its cleanups), unloads modules and frees TLS contexts.
void endGeneration();

// ---- processes (process.cpp) ----

// The detached parent: runs generations until SIGTERM; returns the exit status.
int runParent();
// In a child: waits until fd is readable. False on timeout or when the child
// has been told to stop.
bool waitReadable(int fd, int timeoutMs);
bool stopRequested();

// ---- HTTP (request.cpp) ----

// Serves an accepted connection until it closes, keep-alive ends, the child
// is told to stop, or `budget` requests (0: no limit) have been served.
// Returns the number of requests served. Does not close fd.
int serveConnection(const Listener& listener, int fd, const char* remoteIp, int budget);

}  // namespace ap13host
