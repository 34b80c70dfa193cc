/*
 * Supplies the system calls behind the sysOps table, one plain function per entry. Each has the
 * exact signature of its field, which the variadic semctl could not offer, so that call is split
 * by command. The table in use starts as a copy of the constant one, which stays intact for
 * restoring.
 */
#include "sys_ops.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace qv {

namespace {

int libcShmget(key_t key, std::size_t size, int flags) { return ::shmget(key, size, flags); }
void* libcShmat(int shmid, const void* addr, int flags) { return ::shmat(shmid, addr, flags); }
int libcShmdt(const void* addr) { return ::shmdt(addr); }
int libcShmctl(int shmid, int cmd, struct shmid_ds* buf) { return ::shmctl(shmid, cmd, buf); }
int libcSemget(key_t key, int nsems, int flags) { return ::semget(key, nsems, flags); }

int libcSemctlStat(int semid, struct semid_ds* buf) {
    // semctl takes its fourth argument as a union that the caller defines; the command decides
    // which member is read, buf for IPC_STAT and val for SETVAL.
    union { int val; struct semid_ds* buf; } arg;
    arg.buf = buf;
    return ::semctl(semid, 0, IPC_STAT, arg);
}

int libcSemctlSetval(int semid, int value) {
    union { int val; struct semid_ds* buf; } arg;
    arg.val = value;
    return ::semctl(semid, 0, SETVAL, arg);
}

int libcSemctlRmid(int semid) { return ::semctl(semid, 0, IPC_RMID); }

int libcSemtimedop(int semid, struct sembuf* ops, std::size_t nops, const struct timespec* timeout) {
#if defined(__linux__) || defined(__sun)
    return ::semtimedop(semid, ops, nops, timeout);
#else
    // No timed form on this system: poll without blocking until the bound.
    if (!timeout) return ::semop(semid, ops, nops);
    // Counts the sleeps requested, not clock time. A bound of 50 ms allows 50 sleeps of 1 ms and
    // so 51 attempts; a bound of zero still gets one.
    long waitedNs = 0;
    const long limitNs = timeout->tv_sec * 1000000000L + timeout->tv_nsec;
    for (;;) {
        for (std::size_t i = 0; i < nops; ++i) ops[i].sem_flg |= IPC_NOWAIT;
        int rc = ::semop(semid, ops, nops);
        for (std::size_t i = 0; i < nops; ++i) ops[i].sem_flg &= ~IPC_NOWAIT;
        // errno is still semop's, as the loop above touches only flags. Just a busy semaphore is
        // polled again; EINTR goes back to the caller.
        if (rc == 0 || errno != EAGAIN) return rc;
        if (waitedNs >= limitNs) return -1;
        struct timespec step = {0, 1000000};
        nanosleep(&step, nullptr);
        waitedNs += 1000000;
    }
#endif
}

int libcRename(const char* from, const char* to) { return ::rename(from, to); }
int libcLink(const char* from, const char* to) { return ::link(from, to); }
int libcUnlink(const char* path) { return ::unlink(path); }
unsigned libcSleep(unsigned seconds) { return ::sleep(seconds); }

}  // namespace

// Filled by position, so the order must be that of the fields in SysOps. rename and link have the
// same type: swapping them would compile unnoticed.
const SysOps libcSysOps = {
    libcShmget, libcShmat, libcShmdt, libcShmctl, libcSemget,
    libcSemctlStat, libcSemctlSetval, libcSemctlRmid, libcSemtimedop,
    libcRename, libcLink, libcUnlink, libcSleep,
};

SysOps sysOps = libcSysOps;

}  // namespace qv
