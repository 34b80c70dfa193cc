#include "store_lock.h"

#include "agent_home.h"
#include "sys_ops.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

const char LOCK_FILE[] = "data/web_adapter_LOCK";
const char BREAK_FILE[] = "data/web_adapter_LOCK.break";
// Where a breaker moves the lock file it is about to remove.
const char STALE_FILE[] = "data/web_adapter_LOCK.stale";

bool olderThanBound(const struct stat& st) {
    return time(nullptr) - st.st_mtime > LOCK_STALE_SECONDS;
}

// The same file, unchanged since it was looked at: a lock made afresh in its
// place, even on a reused inode, has another modification time.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

int tryCreate(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    (void)fchmod(fd, 0666);  // the server and the agent may run as different users
    close(fd);
    return 1;
}

// Removes a lock file that has outlived the bound. Breakers serialise on a
// second exclusive file and look again under it, so two of them never remove
// a lock that one of them has just taken; lock holders never need it. A
// holder's release and another taker's fresh lock can still fall between that
// look and the removal, so the lock file is first renamed away, which takes
// whatever file stands there at that instant, and only the file judged stale
// is removed; a fresh one is linked back, never over a lock made meanwhile.
void breakStaleLock(const char* lockPath) {
    char breakPath[1024];
    char stalePath[1024];
    if (!agentPath(breakPath, sizeof breakPath, BREAK_FILE)) return;
    if (!agentPath(stalePath, sizeof stalePath, STALE_FILE)) return;
    if (!tryCreate(breakPath)) {
        struct stat st;
        // A breaker killed between its two steps leaves the break file behind.
        if (stat(breakPath, &st) == 0 && olderThanBound(st)) sysOps.unlink(breakPath);
        return;
    }
    struct stat judged;
    if (stat(lockPath, &judged) == 0 && olderThanBound(judged) && sysOps.rename(lockPath, stalePath) == 0) {
        struct stat moved;
        const bool stale = stat(stalePath, &moved) == 0 && sameFile(moved, judged);
        if (!stale) (void)sysOps.link(stalePath, lockPath);
        sysOps.unlink(stalePath);
    }
    sysOps.unlink(breakPath);
}

}  // namespace

int wa_lock() {
    char path[1024];
    if (!agentPath(path, sizeof path, LOCK_FILE)) return 0;
    for (int attempt = 1;; ++attempt) {
        if (tryCreate(path)) return 1;
        // Only a lock held by someone else is worth waiting for: a missing
        // or unwritable data directory fails every attempt alike.
        if (errno != EEXIST) return 0;
        struct stat st;
        if (stat(path, &st) == 0 && olderThanBound(st)) {
            breakStaleLock(path);
            if (tryCreate(path)) return 1;
        }
        if (attempt >= LOCK_ATTEMPTS) return 0;
        sysOps.sleep(1);
    }
}

void wa_unlock() {
    char path[1024];
    if (agentPath(path, sizeof path, LOCK_FILE)) sysOps.unlink(path);
}

}  // namespace qv
