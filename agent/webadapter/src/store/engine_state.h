// The engine's process state, in one place. A server may unload and reload a
// front end's image between its configuration passes, so the state is one
// plain struct without constructors or destructors, all zero at load; a
// child inherits its parent's state at fork. Only the engine's own files
// write it; front ends read it through the questions of engine.h.
#pragma once

#include "classify.h"
#include "front_end.h"
#include "store_layout.h"

#include <sys/types.h>

namespace qv {

constexpr int ENGINE_PATH_SIZE = 1024;

struct EngineState {
    const FrontEnd* frontEnd;        // this image's front end; null: not chosen yet
    int measuring;                   // 1 while this process counts and publishes

    // The store this image created.
    int storeAlive;                  // 1 from creation until its removal began
    int shmid;                       // meaningful while storeAlive
    ConfigArea* shmConfig;           // where it is attached, or null
    ResultStruct* shmPtr;            // its first ResultStruct, or null
    int numStructures;
    pid_t creatorPid;                // the process that created it
    int* ownSemaphores;              // the semaphore sets this image created (removal deletes only these)
    int ownSemaphoreCount;
    char infoFile[ENGINE_PATH_SIZE];          // the store info file
    char registrationFile[ENGINE_PATH_SIZE];  // the registration file written, or empty
    const char* listenString;        // ready-made "Listen=" text, or null

    // Counting and publication.
    ResultStruct* results;           // the process's accumulator; null until allocated
    pid_t countingPid;               // the process whose figures the accumulator holds
    RequestInfo requestInfo;         // a two-step front end's request between its read and its log
    int bucketNumber;                // structure of the store this process publishes into
    int requestInterval;             // publish after this many transactions
    int currentRequestCount;         // transactions counted since the last publication
    ConfigCopy config;               // the process's configuration copy
};

extern EngineState engineState;

// The front end the engine serves; the Apache 2.x module's until one is chosen.
inline const FrontEnd& engineFrontEnd() { return engineState.frontEnd ? *engineState.frontEnd : apache2FrontEnd; }

}  // namespace qv
