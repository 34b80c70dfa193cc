// The store semaphores: one System V set of one semaphore per ResultStruct,
// value 1 when free. Every wait and signal carries undo, so a process that
// dies holding a semaphore gives it back. The segment and the sets are
// writable by every local user, so no caller ever waits without bound.
#pragma once

namespace qv {

// Bound of a publication's wait on a request path.
constexpr int PUBLISH_WAIT_MS = 50;
// Bound of a reporter's wait, in all, for one call; a structure whose semaphore
// it does not obtain is left whole for the next read.
constexpr int REPORTER_WAIT_MS = 1000;

// Creates a private one-semaphore set with permissions 0777; its identifier or -1.
int storeSemCreate();
// Sets the semaphore to 1 (free) without undo, so the value does not depend on
// the creating process staying alive. Returns 1, or 0 on failure.
int storeSemSetFree(int semid);
// Takes the semaphore (wait, undo), giving up after timeoutMs. 1 if held, 0 if not.
int storeSemWait(int semid, int timeoutMs);
// Releases it (signal, undo). 1, or 0 on failure.
int storeSemSignal(int semid);
// 1 when the set still exists, else 0.
int storeSemExists(int semid);
// Deletes the set; 1, or 0 on failure.
int storeSemDelete(int semid);

}  // namespace qv
