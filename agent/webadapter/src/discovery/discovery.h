// Discovery of the web server's configuration: the listener tables
// (server_info.h), the process model and limit, and the adapter's settings
// from the environment. Runs once per process.
#pragma once

#include "server_info.h"

extern int maxNumProcess;        // largest number of server processes (initial 1)
extern int numSemaphores;        // result structures the socket shim asks for
extern char* rootDir;            // the server root, always ending in "/"; null until set
extern char hostPort[1024];      // "%s_%d" of the first listener of a running Apache 2.x server

// One listener of a running server: its bound address as text and its port.
struct ListenerAddress {
    const char* address;
    int port;
};

// The reader variants, one per front end that serves Apache.
enum ApacheReaderVariant {
    READER_SHIM,
    READER_APACHE1,
    READER_APACHE2,
};

// Fills the HTTP table from the running server's listeners and sets hostPort
// from the first one (Apache 2.x module).
void getApachePorts(const ListenerAddress* listeners, int count);

// Apache 2.x module: once per process, with the root the module found (null
// or empty: WEB_SERVER_ROOT, else nothing is done) and the server's listeners.
void getWebServerInfoApache2(const char* webserverRoot, const ListenerAddress* listeners, int count);

// Apache 1.3 module: once per process, with the root the module found.
void getWebServerInfoApache1(const char* webserverRoot);

// Socket shim: once per process, everything from the environment.
void getWebServerInfo(int unused);
