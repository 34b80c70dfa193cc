// Creating the measurement store at server start, deleting the one an earlier
// run left behind, publishing its identifier through the store info file and
// the server registration file, and removing it at server stop. Works on the
// engine's state (engine_state.h): the front end's description, the info
// file's path and the listener list are set there by the engine's start.
#pragma once

#include "engine_state.h"

namespace qv {

struct KeptStore;

// Creates the store: accumulator, segment, semaphores, files. 1 if created.
int createSharedMemory(int serverType);

// The start that follows a reload of the configuration in the same process
// (EngineStart::reload): takes up the store that this process kept, or
// carries its configuration and unread figures into a new store when the
// number of structures changed; a first start's creation when there is no
// such store. kept null: the store info file names it. 1 if a store is
// there afterwards. (store_reload.cpp)
int reloadSharedMemory(int serverType, const KeptStore* kept);

// Deletes the previous store named in the old info file, writes both files.
void doTheShmWork();

// Removes the store this image created: its semaphores, then, under the
// store lock, the removal mark, the segment and the registration file that
// was written. Callers decide who removes (see engine.h).
void removeStore();

// Attaches the store that another process of the server created, to publish
// into it (a worker process that is not the creator's child): numStructures
// structures, fewer when the segment holds fewer. The store stays the
// creator's: this image never removes it. 1 if attached, 0 if not (no such
// segment, not a store of this layout, or it cannot be attached).
int attachStore(int shmid, int numStructures);

// Detaches the store without removing it (a front end whose store outlives
// the server, or a process that is done with it).
void forgetStore();

// ---- shared by creation and reload -----------------------------------------

// What a store info file says; the file is outside input.
struct StoreInfo {
    bool hasId = false;
    long id = -1;                        // "Shmid="
    long structures = 0;                 // "Structures="
    char file[ENGINE_PATH_SIZE] = "";    // "File=": the registration file
};

// Reads the store info file (or its fallback) of the engine's state. 1 if
// one was read.
int readStoreInfo(StoreInfo* info);

// Reads the store info file at path. 1 if it was read.
int readStoreInfoFile(const char* path, StoreInfo* info);

// The objects of a new store without its files: the accumulator, the
// segment and its semaphores, the configuration copy empty. 1 if created;
// on failure nothing is left behind (logged).
int createStoreObjects(int serverType);

}  // namespace qv
