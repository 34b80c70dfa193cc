// The pieces the discovery entry points are built from, each working on an
// open file so that the tests and the fuzz targets can drive them directly.
#pragma once

#include "config_text.h"
#include "discovery.h"

#include <cstdint>
#include <cstdio>

constexpr int MODULE_NAME_SIZE = 100;  // 99 characters and the terminator

// ---- Endpoint tables ----

// Appends an HTTP entry with the text cut to fit; the mark of the slot is left
// as it is. Returns its index, or -1 when the table is full.
int appendHttpEntry(uint32_t address, const char* text, int port);
int appendSslEntry(uint32_t address, const char* text, int port);

// Keeps the first of entries with equal address value and port, in each table.
void removeDuplicateEntries();

// Removes every HTTP entry whose address value and port equal an SSL entry's.
void removeHttpOverlappingSsl();

// IBM HTTP Server with SSL enabled at the top level: every HTTP entry not
// marked SSL_DISABLE_MARK moves to the end of the SSL table (those that find
// no room there are dropped: they carry SSL and must not be read as HTTP);
// the marked entries stay, moved to the front of the HTTP table.
void moveGlobalSslEntries();

// ---- Apache reader ----

// What tells the Apache reader of one front end from another.
struct ApacheReaderForm {
    bool readsConfigFile = true;              // false: the listeners come from the running server
    bool sslScanWhenFactorUnset = false;      // SSL scan mode when SSL_FACTOR is not set
    bool readsNumSemaphores = false;          // false: numSemaphores is 1
    bool logsMissingRequestInterval = false;  // false: an unset REQUEST_INTERVAL sets 5 silently
    bool recognisesSslEnable = false;         // SSLEnable/SSLDisable, and IBM HTTP Server's rules
    bool everyMaxClients = false;             // every MaxClients counts, in both models; the module's
                                              // section is looked for in both models too
    bool summaryMessages = false;             // the table counts are logged at completion
    const char* preforkMessage = "";          // logged for the process-per-connection model
};

extern const ApacheReaderForm apacheReaderForms[3];  // indexed by ApacheReaderVariant

// Working state of one scan of conf/httpd.conf.
struct ApacheScan {
    ApacheReaderVariant variant;
    const ApacheReaderForm* form;
    int isIBMHTTPserver;
    int sslScan;                        // 1: virtual hosts are read for SSL, SSL blocks are not skipped
    char moduleName[MODULE_NAME_SIZE];
    int threaded;                       // the module name is neither NONE nor prefork
    int port;                           // last Port, -1 until one is read
    int listenSeen;
    uint32_t bindAddress;               // 0 until a BindAddress is read
    char bindText[ADDRESS_TEXT_WIDTH];
    int inModule;                       // the MPM's <IfModule line was seen, its limit not yet
    int globalSSLEnable;
};

// SSL scan mode of a front end: SSL_FACTOR "start" (any case) turns it off,
// any other value on; IBM HTTP Server always scans.
int apacheSslScanMode(const ApacheReaderForm& form, int isIBMHTTPserver);

// The process-per-connection model: module name NONE or prefork (any case).
bool isPreforkModule(const char* moduleName);

// Reads the info file; the word of its last line is the module name (cut to
// 99 characters). Logs each line's name and length.
void readApacheModuleName(FILE* info, char* moduleName);

void startApacheScan(ApacheScan& scan, ApacheReaderVariant variant, int isIBMHTTPserver, int sslScan,
                     const char* moduleName);

// Reads conf/httpd.conf to its end: listeners, virtual hosts, limits.
void scanApacheConfig(FILE* conf, ApacheScan& scan);

// After the file: Port fallback and BindAddress, duplicates, overlap with SSL,
// IBM HTTP Server's global SSL; logs the counts (socket shim).
void completeApacheTables(const ApacheScan& scan);

// ---- Netscape and iPlanet readers ----

// Working state of one reading of config/magnus.conf.
struct NetscapeConf {
    int port = -1;
    int security = 0;
    int addressSeen = 0;
    uint32_t address = 0;
    char addressText[ADDRESS_TEXT_WIDTH] = "";
};

// Reads magnus.conf to its end; sets maxNumProcess from MaxProcs.
void readMagnusConf(FILE* magnus, NetscapeConf& conf);

// The one listener of a Netscape Enterprise or iPlanet 4 server.
void addNetscapeEntry(const NetscapeConf& conf);

// Lines mode#address:port of the iPlanet 6 info file into the tables.
void readIplanetInfo(FILE* info);

// Listener elements of server.xml into the tables.
void readServerXmlListeners(FILE* serverXml);
