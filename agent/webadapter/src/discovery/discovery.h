// Discovery of the web server's configuration: the listener tables
// (server_info.h), the process model and limit, and the adapter's settings
// from the environment. Runs once per process.
//
// Configuration files are outside input: they are read line by line into
// fixed buffers, nothing is stored past a table or a text, and a line that
// makes no sense is passed over. Excess is ignored or cut as follows:
// - an entry beyond the 10 of a table is ignored;
// - an address text of 50 characters or more is cut to its first 49;
// - a module name of 100 characters or more is cut to its first 99;
// - a line longer than the reading buffer continues as a further line;
// - a number too large for an int reads as INT_MAX.
//
// Callers serialise: discovery runs at start-up, from the server's
// configuration phase or under the socket shim's process mutex.
#pragma once

#include "server_info.h"

#include <cstdio>

extern int maxNumProcess;        // largest number of server processes (initial 1)
extern int requestInterval;      // a process publishes after this many transactions (initial 5)
extern int numSemaphores;        // result structures the socket shim asks for (-1: not set)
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
// from the first one (Apache 2.x module). A null list does nothing.
void getApachePorts(const ListenerAddress* listeners, int count);

// Apache 2.x module: once per process, with the root the module found (null
// or empty: WEB_SERVER_ROOT, else nothing is done) and the server's listeners.
void getWebServerInfoApache2(const char* webserverRoot, const ListenerAddress* listeners, int count);

// Apache 1.3 module: once per process, with the root the module found.
void getWebServerInfoApache1(const char* webserverRoot);

// Socket shim: once per process, everything from the environment.
void getWebServerInfo(int unused);

// Sun ONE NSAPI plug-in: the listener elements of config/server.xml under
// webserverHome (the completed root, ending in "/"). Empties the tables first,
// so a repeated initialisation reads the file afresh.
void getWebServerInfoNsapi(const char* webserverHome);

// The Apache reader of one front end, with rootDir set: the settings from the
// environment, the process model from logs/.ormelan_info and the listeners
// from conf/httpd.conf (READER_APACHE2: from the running server's listeners).
// isIBMHTTPserver is 1 for IBM HTTP Server (socket shim only).
void getApacheConfigInfo(ApacheReaderVariant variant, int isIBMHTTPserver,
                         const ListenerAddress* listeners = nullptr, int count = 0);

// Reads the virtual-host block whose opening line `line` holds (a buffer of at
// least 1025 bytes, reused for the block's lines) up to its end line or the end
// of the file, and records its SSL declarations (socket shim: also SSLDisable).
void getSSLWebSites(FILE* conf, char* line, ApacheReaderVariant variant);

// Appends an entry to the SSL table; "*" and "_default_" are any address.
void addSSLIpAddress(int port, const char* addressText);

// Appends an entry with its mark to the HTTP table.
void addIpAddress(int port, const char* addressText, int mark);

// Consumes the lines of the conditional block whose opening line was just
// read, nested blocks included, up to its end line or the end of the file.
void ignoreSSLdirectives(FILE* conf);

// Socket shim, WEB_SERVER "netscape": config/magnus.conf, and the listeners of
// an iPlanet 6 server (recognised by config/server.xml) from its info file.
void getNetscapeConfigInfo();

// Socket shim, iPlanet 6: the listeners of logs/.ormelan_info.
void getIplanet6Listeners();

// Tests only: forgets that discovery ran and restores every result to its
// value at load (tables empty, maxNumProcess 1, numSemaphores -1, rootDir
// null, hostPort empty, webServerType WS_PREFORK, requestInterval 5).
void resetDiscoveryForTests();
