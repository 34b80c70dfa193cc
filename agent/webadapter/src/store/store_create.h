// Creating the measurement store at server start, deleting the one an earlier
// run left behind, publishing its identifier through the store info file and
// the server registration file, and removing it at server stop. Works on the
// engine's state (engine_state.h): the front end's description, the info
// file's path and the listener list are set there by the engine's start.
#pragma once

namespace qv {

// Creates the store: accumulator, segment, semaphores, files. 1 if created.
int createSharedMemory(int serverType);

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

}  // namespace qv
