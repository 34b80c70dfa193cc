// The store lock file: serialises the two writers of the store's version word,
// a reporter's configuration push and the creator's removal marking, across
// processes that share nothing but the file system. Held while the file
// (agent home's data/web_adapter_LOCK) exists.
#pragma once

namespace qv {

constexpr int LOCK_ATTEMPTS = 10;          // one second apart
// The lock is held only for a few writes; a lock file older than this was
// left behind by a process killed while holding it and is taken over.
constexpr int LOCK_STALE_SECONDS = 60;

// 1 when the lock is now held by the caller, 0 when it was not obtained
// within LOCK_ATTEMPTS attempts, or at once when the lock file cannot be
// created for any other reason than that it exists.
int wa_lock();
// Releases the lock by deleting the file; does not check who holds it.
void wa_unlock();

}  // namespace qv
