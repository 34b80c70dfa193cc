/*
 * Looks at System V segments and semaphore sets through plain shmctl and semctl calls, so a test
 * sees what the system reports and not what the engine believes. Objects that need another creator
 * are made in a forked child, which sends the identifier back through a pipe because an exit
 * status is too narrow for it. System V objects outlive the process that made them, so the caller
 * has to remove each one.
 */
#include "store_test_support.h"

#include "temp_home.h"

#include <cstdlib>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace storetest {

namespace {

// semctl takes this union as its fourth argument, and glibc leaves its definition to the caller.
union SemArg {
    int val;
    struct semid_ds* buf;
};

}  // namespace

// Size 0 can stand for a missing segment because shmget refuses to create an empty one.
bool segmentExists(int id) { return segmentSize(id) != 0; }

std::size_t segmentSize(int id) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return 0;
    return ds.shm_segsz;
}

int segmentMode(int id) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return -1;
    return ds.shm_perm.mode & 0777;
}

bool semaphoreExists(int id) { return semaphoreCount(id) > 0; }

int semaphoreValue(int id) { return semctl(id, 0, GETVAL); }

int semaphoreCount(int id) {
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return -1;
    return static_cast<int>(ds.sem_nsems);
}

int makeSegment(std::size_t size) { return shmget(IPC_PRIVATE, size, IPC_CREAT | 0777); }

int inChild(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
    // inherited from the test. Only the low eight bits of the result survive: 256 would read as 0.
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace {

// Makes an object in a child process, as another user when foreign, and
// hands its identifier back through a pipe.
int idFromChild(const std::function<int()>& make, bool foreign) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    int status = inChild([&] {
        close(fds[0]);
        // The group goes first: after setuid the process no longer has the privilege to change it.
        if (foreign && (setgid(FOREIGN_UID) != 0 || setuid(FOREIGN_UID) != 0)) return 1;
        int id = make();
        return write(fds[1], &id, sizeof id) == sizeof id ? 0 : 1;
    });
    close(fds[1]);
    int id = -1;
    if (status != 0 || read(fds[0], &id, sizeof id) != sizeof id) id = -1;
    close(fds[0]);
    return id;
}

int foreignId(const std::function<int()>& make) { return idFromChild(make, true); }

}  // namespace

int makeForeignSegment(std::size_t size) {
    return foreignId([size] { return makeSegment(size); });
}

int makeSegmentInChild(std::size_t size) {
    return idFromChild([size] { return makeSegment(size); }, false);
}

int makeSemaphoreSet(int n, bool foreign) {
    auto make = [n] { return semget(IPC_PRIVATE, n, IPC_CREAT | 0777); };
    return foreign ? foreignId(make) : make();
}

void removeSegment(int id) { shmctl(id, IPC_RMID, nullptr); }
void removeSemaphoreSet(int id) { semctl(id, 0, IPC_RMID); }

void* attach(int id) {
    void* p = shmat(id, nullptr, 0);
    return p == reinterpret_cast<void*>(-1) ? nullptr : p;
}

std::string slurp(const std::string& path) { return qvtest::readFile(path); }

}  // namespace storetest
