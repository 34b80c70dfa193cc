// What distinguishes one front end of the adapter from another, as data. The
// store engine (log, creation and removal, accumulation, publication) is one
// body of code; each front end names its description when it starts the
// engine, and the engine reads its variant from there instead of being
// copied. Every field has the value most front ends want, so a description
// names only where it differs.
#pragma once

#include <sys/types.h>

namespace qv {

enum LogForm {
    LOG_COMMON,      // agent home's logs/web_log, no fallback
    LOG_PER_SERVER,  // a log named by the front end, fallback /tmp/web_log, pid on each line
};

struct FrontEnd {
    const char* name = "";                      // for our own diagnostics only
    // Server_Type= of the registration file; null: from webServerType
    // ("NETSCAPE" for the Netscape kinds, else "APACHE").
    const char* serverType = "APACHE";
    LogForm logForm = LOG_COMMON;
    bool logChmodOnlyWhenCreated = false;       // set the log's permissions only on a file this process created
    bool fallbackPaths = false;                 // files that cannot be opened at their path are tried under /tmp/
    bool countsBytesReceived = true;            // false: bytesReceived is published as NOT_MEASURED
    bool publishesNegativeInFlight = false;     // add a category's inFlight even when it is negative
    bool logsNegativeResponseTime = true;       // diffTime logs "Response Time < 0"
    bool deletesRegistrationOnlyWithFileLine = true;  // an old registration file is deleted only after a "File=" line
    bool listenSkipsUnsetEntries = false;       // "Listen=" leaves out entries with no address text or no port
    bool accumulatorForAnyServerType = false;   // the accumulator does not depend on the server kind
    // Categories keep an inFlight gauge between publications; without it, a
    // category entry or site that counted no request holds nothing.
    bool categoryGauges = false;
    bool removesStoreAtStop = true;             // false: the store outlives the server until its next start
    mode_t registrationMode = 0777;             // permissions of the registration file

    // Messages.
    const char* msgCreated = " shared memory successfully created";  // a %d takes the identifier
    const char* msgNoInfoFile = "%s file does not exist for shared mem check";  // (path[, fallback])
    const char* msgInfoNotWritten = "%s File cannot be created for writing";     // (path[, fallback])
    const char* msgSemaphoresNotCreated =
        " cannot create semaphores -- you may have reached the maximum no of semaphores allowed by the OS ...! ";
    const char* msgRegistrationNotOpened = "cannot open %s File ";              // (path)
    const char* msgAlreadyCreated = "Http Socket Already assigned";  // null: a creation is never refused
    const char* msgDisabled = "Disabling Adapter since shared memory cannot be created ";  // null: none
};

extern const FrontEnd apache2FrontEnd;  // Apache 2.x module
extern const FrontEnd apache1FrontEnd;  // Apache 1.3 module
extern const FrontEnd shimFrontEnd;     // socket shim
extern const FrontEnd nsapiFrontEnd;    // Sun ONE NSAPI plug-in

}  // namespace qv
