// The store engine as a front end sees it. A front end is glue between its
// server's API and these calls; it keeps no engine state of its own.
//
//   selectFrontEnd(apache1FrontEnd);           // first, so that early messages
//                                              // go to the front end's log
//   ... discovery fills the listener tables and settings (discovery.h) ...
//   // server start, in the process that creates the store:
//   EngineStart start{.frontEnd = &apache1FrontEnd, .infoFile = path,
//                     .serverType = webServerType, .requestInterval = requestInterval};
//   if (!startEngine(start)) return;           // disabled; the reason is logged
//   // in each child (or worker) process:
//   startChild();
//   // each finished transaction, at once ...
//   measureTransaction({.host = h, .hostLength = n, .uri = u, .uriLength = m,
//                       .status = status, .bytes = length, .startTime = t});
//   // ... or in two steps, when the request has been read and when it is logged:
//   measureRequestRead(h, n, u, m);
//   measureRequestLogged(status, length);
//   // child exit: publishes what the child counted since its last publication
//   stopChild();
//   // server stop: removes the store (or lets go of a store that outlives
//   // its server), only in the creating process
//   stopEngine();
//   // ... or the end of a configuration generation that a reload in the
//   // same process follows: the store goes on into the next start
//   keepStoreForReload(&kept);                 // kept: in the server's memory
//   EngineStart next{..., .reload = true, .kept = &kept};
//
// The engine owns the process mutex that serialises counting, the
// configuration copy and publication among a process's threads, and decides
// when to publish (every requestInterval measured transactions). Lock order:
// the process mutex, then the store semaphore; the adapter log's mutex may be
// taken while either is held, never the reverse.
//
// Front ends that follow connections themselves (the socket shim) count with
// the events of counting.h into accumulators of their own, classify against
// configuration copies of their own (classify.h) and publish with
// writeResult (publish.h).
#pragma once

#include "front_end.h"
#include "store_layout.h"

#include <cstdint>

namespace qv {

// When a process publishes: after every `interval` counted events (the
// engine's transactions; the shim's write calls of a pre-forking process and
// the responses its SSL bridge hands over, on one shared count). Counts one
// more event; true, with the count started again, when a publication is due.
inline bool countTowardsPublication(int& count, int interval) {
    if (++count < interval) return false;
    count = 0;
    return true;
}

// A store kept across a reload of the server's configuration, as the
// server holds it for the next start in the same process: the image that
// kept it may be unloaded and loaded again meanwhile, so the record lives in
// memory the server owns. Plain data only.
struct KeptStore {
    int32_t shmid;                       // -1: none
    int32_t numStructures;
    int32_t creatorPid;                  // the process that kept it
};

// What a front end hands the engine at server start.
struct EngineStart {
    const FrontEnd* frontEnd = nullptr;  // this front end's variant of the engine
    const char* infoFile = nullptr;      // path of the store info file
    int serverType = 0;                  // webServerType, as discovery found it
    int numStructures = 1;               // result structures of the store
    int requestInterval = 5;             // publish after this many transactions
    // Ready-made "Listen=" text for the registration file; null: the listener
    // tables that discovery filled (server_info.h).
    const char* listenString = nullptr;
    // The server re-reads its configuration in a process that started the
    // engine before, as its own state says (a generation count, data it
    // retains across reloads); never a file's word. The store that this
    // process created and kept then goes on: same identifier, semaphores,
    // configuration and unread figures, both files written again; with
    // another number of structures, a new store takes its configuration and
    // unread figures over before it is removed. Only a live store of this
    // layout that this very process created is taken up, as the system
    // reports it; anything else makes the start a first one.
    bool reload = false;
    // What the server retained of the kept store; null: the store info file
    // names it.
    const KeptStore* kept = nullptr;
};

// One finished transaction.
struct Transaction {
    const char* host = nullptr;          // the request's host (need not be terminated)
    int hostLength = 0;
    const char* uri = nullptr;           // null or empty: no category is matched
    int uriLength = 0;                   // -1: uri is terminated, measured only when a site matched
    int status = 0;                      // the response status, after any override
    int32_t bytes = 0;                   // response bytes, never negative
    double startTime = 0.0;              // when the request began, in seconds since the epoch
};

// Chooses the front end whose log form and messages the engine uses.
void selectFrontEnd(const FrontEnd& frontEnd);

// Server start: creates the store and its files and turns measurement on in
// this process. 1 if created; 0 if measurement stays off (logged).
int startEngine(const EngineStart& start);

// Start of a child or worker process: takes the store's current
// configuration, so its first transactions count for their sites.
void startChild();

// Counts one finished transaction (site and categories matched against the
// configuration copy, the response time for a matched category measured
// from startTime) and publishes every requestInterval transactions. Returns
// the matched site, or -1 (none, or not measuring). The copy follows the
// store's configuration version before the match, so a push counts from
// the next transaction on (what was counted under the previous
// configuration is published first).
int measureTransaction(const Transaction& transaction);

// The two steps of a transaction, for one request at a time per process:
// when the request has been read (connection and request counted, site and
// categories matched, the copy followed as above; a URI of at most one byte
// matches no category) and when it is logged (status class, bytes, response
// time, publication every requestInterval logged transactions).
void measureRequestRead(const char* host, int hostLength, const char* uri, int uriLength);
void measureRequestLogged(int status, int32_t bytes);

// Child exit: publishes what is pending, waiting no longer than any
// publication does.
void stopChild();

// Server stop (or the end of a configuration generation whose image is
// unloaded), in the process that created the store: removes the store for a
// front end whose store does not outlive its server; otherwise only lets go
// of it, leaving segment, semaphores and files for the agent and for the
// next start, which deletes them. Either way this process measures no more.
// Elsewhere nothing.
void stopEngine();

// The end of a configuration generation that a reload in the same process
// follows (a graceful or a full restart), in the creating process: lets go
// of the store without removing it. Its semaphores, configuration, unread
// figures and both files stay, the children of the ending generation go on
// publishing into it, and the next start takes it up (EngineStart::reload).
// With kept, records it there. This process measures no more until that
// start. Elsewhere nothing.
void keepStoreForReload(KeptStore* kept);

// 1 while this process measures.
int isMeasuring();

// 1 in the process that created the live store.
int isCreator();

// The process mutex, for front ends that must hold it around calls of their
// own into the engine (and their fork handlers; a forked child, whose only
// thread held it through the fork, initialises it afresh).
void lockEngine();
void unlockEngine();
void reinitEngineLockInChild();

// For front ends that follow the store themselves (the socket shim):
// the structure this process publishes into, when the front end chooses it
// (out of range: none);
void setPublicationBucket(int bucket);
// the number of structures of the attached store (0: none);
int storeStructureCount();
// the attached store's configuration area, or null;
const ConfigArea* storeConfigArea();
// the master process id recorded in the store (MASTER_PID_NONE when none or
// no store), and recording it;
int32_t storeMasterPid();
void setStoreMasterPid(int32_t pid);
// 1 when every structure of the attached store still has its semaphore.
int storeSemaphoresPresent();

// Forgets everything: detaches the store without removing it and returns
// the engine to its state at load. Tests only.
void resetEngineForTests();

}  // namespace qv
