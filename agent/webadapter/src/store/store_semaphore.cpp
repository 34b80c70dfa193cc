/*
 * Turns System V semaphore calls, made through sysOps, into 1-or-0 answers; creation alone passes
 * on semget's identifier or -1. A new set has to go through storeSemSetFree before its first wait,
 * because creation gives it no value.
 */
#include "store_semaphore.h"

#include "sys_ops.h"

#include <cerrno>

namespace qv {

int storeSemCreate() {
    return sysOps.semget(IPC_PRIVATE, 1, IPC_CREAT | 0777);
}

int storeSemSetFree(int semid) {
    return sysOps.semctlSetval(semid, 1) == 0 ? 1 : 0;
}

int storeSemWait(int semid, int timeoutMs) {
    if (semid < 0) return 0;
    struct sembuf op = {0, -1, SEM_UNDO};
    // 1050 ms becomes 1 s and 50000000 ns.
    struct timespec bound = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    for (;;) {
        if (sysOps.semtimedop(semid, &op, 1, &bound) == 0) return 1;
        if (errno != EINTR) return 0;
    }
}

int storeSemSignal(int semid) {
    if (semid < 0) return 0;
    struct sembuf op = {0, 1, SEM_UNDO};
    for (;;) {
        if (sysOps.semtimedop(semid, &op, 1, nullptr) == 0) return 1;
        // An interrupted operation changed nothing, so repeating it cannot add 1 twice.
        if (errno != EINTR) return 0;
    }
}

int storeSemExists(int semid) {
    if (semid < 0) return 0;
    struct semid_ds ds;
    return sysOps.semctlStat(semid, &ds) == 0 ? 1 : 0;
}

int storeSemDelete(int semid) {
    if (semid < 0) return 0;
    return sysOps.semctlRmid(semid) == 0 ? 1 : 0;
}

}  // namespace qv
