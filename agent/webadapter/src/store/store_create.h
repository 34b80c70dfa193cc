// Creating the measurement store at server start, deleting the one an earlier
// run left behind, publishing its identifier through the store info file and
// the server registration file, and removing it at server stop.
#pragma once

#include "store_layout.h"

#include <sys/types.h>

extern int shmid;                   // the store's segment, or -1
extern ConfigArea* shmConfig;       // where it is attached, or null
extern ResultStruct* shmPtr;        // its first ResultStruct
extern int numStructures;
extern int iAmParent;               // 1 in the process that created the store
extern int sharedMemCreation;       // 1 once the store exists (set by the front end)
extern pid_t creatorPid;            // process that created the live store, or 0
extern char errShmFile[1024];       // path of the store info file (named by the front end)
extern const char* listenString;    // ready-made "Listen=" text, or null

// Creates the store: accumulator, segment, semaphores, files. 1 if created.
int createSharedMemory();

// Deletes the previous store named in the old info file, writes both files.
void doTheShmWork();

// Removes the store at exit: only in the process that created it.
void cleanup();
