// The one seam through which the store code creates, attaches and locks
// System V objects, renames and removes the store lock file and waits for it. Production
// code calls the libc functions through this table; a test replaces an entry
// to inject a failure (or a race), and restores it.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>

namespace qv {

struct SysOps {
    int (*shmget)(key_t key, std::size_t size, int flags);
    void* (*shmat)(int shmid, const void* addr, int flags);
    int (*shmdt)(const void* addr);
    int (*shmctl)(int shmid, int cmd, struct shmid_ds* buf);
    int (*semget)(key_t key, int nsems, int flags);
    int (*semctlStat)(int semid, struct semid_ds* buf);
    int (*semctlSetval)(int semid, int value);
    int (*semctlRmid)(int semid);
    // A semaphore operation that gives up after timeout (null: wait without bound).
    int (*semtimedop)(int semid, struct sembuf* ops, std::size_t nops, const struct timespec* timeout);
    // The store lock file's renames and removals.
    int (*rename)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
    int (*unlink)(const char* path);
    // The store lock's wait between two attempts.
    unsigned (*sleep)(unsigned seconds);
};

extern SysOps sysOps;

// The libc table, for restoring after a test changed sysOps.
extern const SysOps libcSysOps;

}  // namespace qv
