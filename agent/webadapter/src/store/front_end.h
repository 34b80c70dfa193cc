// What distinguishes one front end of the adapter from another, as data. The
// store engine (log, creation and removal, accumulation, publication) is one
// body of code; each front end hands it one of these descriptions at load and
// the engine reads its variant from there instead of being copied.
#pragma once

#include <sys/types.h>

enum LogForm {
    LOG_COMMON,      // agent home's logs/web_log, no fallback
    LOG_PER_SERVER,  // deblog (named by the front end), fallback /tmp/web_log, pid on each line
};

struct FrontEnd {
    const char* name;                 // for our own diagnostics only
    const char* serverType;           // Server_Type= of the registration file; null: from webServerType
                                      // ("NETSCAPE" for the Netscape kinds, else "APACHE")
    LogForm logForm;
    bool logChmodOnlyWhenCreated;     // set the log's permissions only on a file this process created
    bool fallbackPaths;               // files that cannot be opened at their path are tried under /tmp/
    bool countsBytesReceived;         // false: bytesReceived is published as NOT_MEASURED
    bool publishesNegativeInFlight;   // add a category's inFlight even when it is negative
    bool logsNegativeResponseTime;    // diffTime logs "Response Time < 0"
    bool deletesRegistrationOnlyWithFileLine;  // an old registration file is deleted only after a "File=" line
    const char* msgCreated;           // logged once the segment exists; a %d takes its identifier
    const char* msgNoInfoFile;        // old info file missing: (path) or, with fallbackPaths, (path, fallback)
    const char* msgInfoNotWritten;    // info file cannot be written: same arguments
    mode_t registrationMode;          // permissions of the registration file
    const char* msgSemaphoresNotCreated;   // a store semaphore set cannot be created
    const char* msgRegistrationNotOpened;  // registration file cannot be written: (path)
    bool listenSkipsUnsetEntries;     // "Listen=" leaves out entries with no address text or no port
    bool accumulatorForAnyServerType; // the accumulator does not depend on the server kind
    bool categoryGauges;              // categories keep an inFlight gauge between publications; without
                                      // it, a category entry or site that counted no request holds nothing
};

extern const FrontEnd apache2FrontEnd;  // Apache 2.x module
extern const FrontEnd apache1FrontEnd;  // Apache 1.3 module
extern const FrontEnd shimFrontEnd;     // socket shim
extern const FrontEnd nsapiFrontEnd;    // Sun ONE NSAPI plug-in

// The description of the front end this image belongs to. A front end sets it
// once, before it calls anything else of the engine.
extern const FrontEnd* frontEnd;
