// The store lock file across processes: exclusive creation, giving up on a
// fresh lock, taking over a stale one and only that one.
#include "store_lock.h"

#include "sys_ops.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using qv::LOCK_ATTEMPTS;
using qv::LOCK_STALE_SECONDS;
using qv::libcSysOps;
using qv::sysOps;
using qv::wa_lock;
using qv::wa_unlock;

namespace {

std::string lockPath() { return qvtest::agentHomeDir() + "/data/web_adapter_LOCK"; }

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The waits of wa_lock between its attempts, counted instead of slept.
struct CountedWaits {
    static inline std::atomic<int> waits{0};
    static unsigned sleep(unsigned) {
        ++waits;
        return 0;
    }
    CountedWaits() {
        waits = 0;
        sysOps.sleep = sleep;
    }
    ~CountedWaits() { sysOps.sleep = libcSysOps.sleep; }
    int count() const { return waits.load(); }
};

void makeOld(const std::string& path, int ageSeconds) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= ageSeconds;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// Counters shared by the processes of one test.
struct Shared {
    std::atomic<int> holders;
    std::atomic<int> mostHolders;
    std::atomic<int> taken;
};

TEST(StoreLock, TakersStartingTogetherHoldTheLockOneAtATime) {
    constexpr int TAKERS = 4;
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (shared) Shared{};
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t pids[TAKERS];
    for (pid_t& pid : pids) {
        pid = fork();
        if (pid == 0) {
            close(start[1]);
            char c;
            if (read(start[0], &c, 1) != 0) _exit(2);   // released together when the pipe closes
            if (!wa_lock()) _exit(1);
            const int now = ++shared->holders;
            int most = shared->mostHolders.load();
            while (now > most && !shared->mostHolders.compare_exchange_weak(most, now)) {
            }
            usleep(300 * 1000);
            --shared->holders;
            ++shared->taken;
            wa_unlock();
            _exit(0);
        }
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shared->taken.load(), TAKERS);
    EXPECT_EQ(shared->mostHolders.load(), 1);
    EXPECT_FALSE(exists(lockPath()));
    munmap(shared, sizeof(Shared));
}

TEST(StoreLock, FreshLockHeldByAnotherProcessMakesTheTakerGiveUp) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        if (!wa_lock()) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    CountedWaits waits;
    EXPECT_EQ(wa_lock(), 0);
    // Ten attempts one second apart.
    EXPECT_EQ(waits.count(), LOCK_ATTEMPTS - 1);
    EXPECT_TRUE(exists(lockPath())) << "the holder's lock is left alone";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    wa_unlock();
}

TEST(StoreLock, LockOlderThanTheBoundIsTakenAtOnce) {
    ASSERT_TRUE(qvtest::writeFile(lockPath(), ""));
    makeOld(lockPath(), LOCK_STALE_SECONDS + 30);
    CountedWaits waits;
    EXPECT_EQ(wa_lock(), 1);
    EXPECT_EQ(waits.count(), 0) << "taken without waiting";
    struct stat st;
    ASSERT_EQ(stat(lockPath().c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, time(nullptr) - 5) << "the lock is now ours, freshly made";
    EXPECT_FALSE(exists(qvtest::agentHomeDir() + "/data/web_adapter_LOCK.stale"));
    wa_unlock();
    EXPECT_FALSE(exists(lockPath()));
}

// The race of a take-over: between the breaker's look at the stale lock and
// its removal, the stale lock's holder releases it and another taker makes a
// fresh one. The seam runs that interleaving right before the breaker's
// removal step, whichever call (rename or unlink) that step uses.
struct TakeOverRace {
    static inline std::atomic<bool> raced{false};
    // Kept open, so the fresh lock's inode cannot be reused by another file.
    static inline std::atomic<int> freshFd{-1};

    static void raceOnce(const char* path) {
        if (path != lockPath() || raced.exchange(true)) return;
        // The holder releases; another taker's lock takes its place.
        ::unlink(path);
        freshFd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    }
    // The fresh lock is what stands at the lock file's path.
    static bool freshLockInPlace() {
        struct stat fresh, there;
        return freshFd >= 0 && fstat(freshFd, &fresh) == 0 && stat(lockPath().c_str(), &there) == 0 &&
               fresh.st_ino == there.st_ino && fresh.st_dev == there.st_dev;
    }
    static int rename(const char* from, const char* to) {
        raceOnce(from);
        return libcSysOps.rename(from, to);
    }
    static int unlink(const char* path) {
        raceOnce(path);
        return libcSysOps.unlink(path);
    }
};

TEST(StoreLock, TakeOverNeverRemovesALockMadeAfterTheStaleOneWasJudged) {
    ASSERT_TRUE(qvtest::writeFile(lockPath(), ""));
    makeOld(lockPath(), LOCK_STALE_SECONDS + 30);
    TakeOverRace::raced = false;
    sysOps.rename = TakeOverRace::rename;
    sysOps.unlink = TakeOverRace::unlink;
    std::atomic<int> taken{-1};
    std::thread taker([&] { taken = wa_lock(); });
    while (!TakeOverRace::raced) usleep(1000);
    usleep(300 * 1000);   // the breaker is done with its few calls by now
    const bool inPlace = TakeOverRace::freshLockInPlace();
    EXPECT_TRUE(inPlace) << "the fresh lock was removed";
    EXPECT_EQ(taken.load(), -1) << "the taker believes it holds the lock while the fresh holder does too";
    // The fresh lock's holder releases it: the taker gets it within a second.
    if (inPlace) ::unlink(lockPath().c_str());
    taker.join();
    sysOps = libcSysOps;
    close(TakeOverRace::freshFd);
    EXPECT_EQ(taken.load(), 1);
    EXPECT_FALSE(exists(qvtest::agentHomeDir() + "/data/web_adapter_LOCK.stale"));
    EXPECT_FALSE(exists(qvtest::agentHomeDir() + "/data/web_adapter_LOCK.break"));
    wa_unlock();
}

TEST(StoreLock, BreakerKilledHalfwayDoesNotBlockTheTakeOver) {
    const std::string breakFile = qvtest::agentHomeDir() + "/data/web_adapter_LOCK.break";
    ASSERT_TRUE(qvtest::writeFile(lockPath(), ""));
    ASSERT_TRUE(qvtest::writeFile(breakFile, ""));
    makeOld(lockPath(), LOCK_STALE_SECONDS + 30);
    makeOld(breakFile, LOCK_STALE_SECONDS + 30);
    CountedWaits waits;
    EXPECT_EQ(wa_lock(), 1);
    EXPECT_LE(waits.count(), 2) << "the left-over break file holds up at most an attempt or two";
    EXPECT_FALSE(exists(breakFile));
    wa_unlock();
}

TEST(StoreLock, UnlockReleasesForTheNextTaker) {
    ASSERT_EQ(wa_lock(), 1);
    EXPECT_TRUE(exists(lockPath()));
    wa_unlock();
    EXPECT_FALSE(exists(lockPath()));
    CountedWaits waits;
    EXPECT_EQ(wa_lock(), 1);
    EXPECT_EQ(waits.count(), 0);
    wa_unlock();
}

// Waiting cannot make a missing data directory appear: the taker gives up at
// once instead of holding up a server's start or stop for ten seconds.
TEST(StoreLock, MissingDataDirectoryFailsAtOnce) {
    const std::string home = qvtest::makeTempDir("nodata");
    setenv("ORMELAN_AGENT_HOME", home.c_str(), 1);
    CountedWaits waits;
    const int taken = wa_lock();
    setenv("ORMELAN_AGENT_HOME", qvtest::agentHomeDir().c_str(), 1);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(waits.count(), 0);
}

}  // namespace
