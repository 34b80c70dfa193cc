// Creation and removal of the store on real System V objects, in the
// temporary agent home of the test process.
#include "counting.h"
#include "engine.h"
#include "engine_state.h"
#include "publish.h"
#include "adapter_log.h"
#include "classify.h"
#include "front_end.h"
#include "server_info.h"
#include "store_create.h"
#include "store_lock.h"
#include "store_semaphore.h"
#include "store_test_support.h"
#include "sys_ops.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace storetest;
using namespace qv;

namespace {

// The whole path is flattened into one name under /tmp/, with the leading slash turned into an
// underscore as well: "/srv/a/error_log.qv" gives "/tmp/_srv_a_error_log.qv". The tests work out
// the expected fallback here on their own, so the adapter's naming must match it character for
// character.
std::string fallbackOf(const std::string& path) {
    std::string f = path;
    std::replace(f.begin(), f.end(), '/', '_');
    return "/tmp/" + f;
}

// Uses lstat, so a symbolic link counts as existing even when its target is missing.
bool fileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Returns just the nine permission bits. A path that cannot be examined gives -1, which equals no
// real mode, so a comparison with an expected mode then fails.
int fileMode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class StoreCreation : public testing::Test {
protected:
    void SetUp() override {
        resetEngineForTests();
        home = qvtest::agentHomeDir();
        serverDir = qvtest::makeTempDir("server");
        frontEnd = &apache2FrontEnd;
        selectFrontEnd(*frontEnd);
        sysOps = libcSysOps;
        logClock = qvtest::fixedClock;
        std::snprintf(deblog, sizeof deblog, "%s/error_log.qv_web_log", serverDir.c_str());
        setAdapterLogPath(deblog);
        std::snprintf(infoFile, sizeof infoFile, "%s/error_log.qv", serverDir.c_str());
        listenString = nullptr;
        resetEndpointTables();
        numHttpPort = 2;
        std::strcpy(ipAddressName[0], "*");
        ipAddress[0] = ANY_ADDRESS;
        httpPort[0] = 80;
        std::strcpy(ipAddressName[1], "10.1.2.3");
        httpPort[1] = 443;
        sslNumHttpPort = 1;
        std::strcpy(sslIpAddressName[0], "10.1.2.3");
        sslHttpPort[0] = 8443;
        webServerType = WS_THREADED_APACHE;
    }

    // The libc calls come back first, because a test may have ended with failing replacements
    // installed and the removal needs the real ones. The store is removed before the engine is
    // reset, while engineState still holds its identifiers. System V objects outlive the process,
    // so the recorded ones are deleted explicitly.
    void TearDown() override {
        sysOps = libcSysOps;
        removeStore();
        setAdapterLogPath("");
        for (int id : segments) removeSegment(id);
        for (int id : semaphores) removeSemaphoreSet(id);
        for (const auto& f : tmpFiles) unlink(f.c_str());
        unlink(fallbackOf(registration()).c_str());
        unlink(fallbackOf(infoFile).c_str());
        resetEngineForTests();
    }

    // Starts the engine as a front end does: the store is created and
    // measurement is on, or nothing.
    int create() {
        // The fixture's fields are read at the moment of the call. A test that wants another info
        // file, listen text or server type changes the field first and then calls create(). The
        // result is 1 when the store exists and 0 when the start was refused or failed.
        const EngineStart start{
            .frontEnd = frontEnd,
            .infoFile = infoFile,
            .serverType = webServerType,
            .numStructures = 1,
            .requestInterval = 5,
            .listenString = listenString,
        };
        return startEngine(start);
    }

    // Selects another front end for the next creation.
    void use(const FrontEnd* fe) {
        // Both steps are needed: the member decides what create() passes and where log() looks,
        // while selectFrontEnd() sets the adapter's own choice.
        frontEnd = fe;
        selectFrontEnd(*fe);
    }

    // The default argument is evaluated at each call, so in a forked child it names the child's
    // file. A parent that looks for the file of a child has to pass that child's process id.
    std::string registration(pid_t pid = getpid()) const {
        return home + "/config/webadapter." + std::to_string(pid);
    }

    // Front ends with a log per server write to the path set in SetUp(). The others write to a log
    // below the agent home, so reading deblog for them would miss their messages.
    std::string logPath() const {
        return frontEnd->logForm == LOG_PER_SERVER ? std::string(deblog) : home + "/logs/web_log";
    }
    std::string log() const { return slurp(logPath()); }
    // The whole line a message makes in the log of the current front end.
    std::string line(const std::string& message, pid_t pid = getpid()) const {
        // The stamp is the text the fixed clock yields. The pid part appears just in the
        // per-server form, and the closing newline makes logged() reject a message that has
        // further text after it.
        std::string stamp = "05/03/2024 07:08:09  ";
        if (frontEnd->logForm == LOG_PER_SERVER) stamp += "pid: " + std::to_string(pid) + ", ";
        return stamp + message + "\n";
    }
    bool logged(const std::string& message) const { return log().find(line(message)) != std::string::npos; }
    // Searches for a fragment without stamp or line end. It suits checks that something was not
    // logged, where a whole line could differ in a detail and make the check pass for the wrong
    // reason.
    bool loggedPart(const std::string& text) const { return log().find(text) != std::string::npos; }

    // The assertion sits in a helper, so a failure marks the test as failed but returns from the
    // helper alone; the test body goes on.
    void writeInfo(const std::string& content) { ASSERT_TRUE(qvtest::writeFile(infoFile, content)); }

    // Built from the live engineState, so it has to be called while the store exists. After
    // removeStore() the identifier is -1, and a test must use one it saved beforehand.
    std::string expectedInfo() const {
        return "Shmid=" + std::to_string(engineState.shmid) + "\nFile=" + registration() + "\nStructures=1\n";
    }

    const FrontEnd* frontEnd = nullptr;
    char deblog[1024] = "";
    char infoFile[1024] = "";
    const char* listenString = nullptr;
    std::string home;
    std::string serverDir;
    // Identifiers that TearDown() deletes whatever the outcome of the test. Tests also enter
    // objects the adapter is expected to delete, so that a failed expectation does not leave them
    // in the system.
    std::vector<int> segments;
    std::vector<int> semaphores;
    std::vector<std::string> tmpFiles;
};

// ---- first start, for every front end ---------------------------------------

struct FirstStartCase {
    const char* name;
    const FrontEnd* frontEnd;
    int serverType;
    std::string createdMessage;     // %d replaced by the identifier
    bool noInfoNamesFallback;
    std::string noInfoMessage;      // %s: info path, then %f: its fallback
    std::string listen;
    std::string serverTypeText;
    int registrationMode;
};

// Replaces the first occurrence of the key and returns the text unchanged when there is none. That
// lets one expression serve message forms with and without a placeholder: filling "%d" into "
// shared memory successfully created" changes nothing.
std::string fill(std::string text, const std::string& key, const std::string& value) {
    auto at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
    return text;
}

TEST_F(StoreCreation, FirstStartLogsCreatesTheStoreAndWritesBothFilesForEveryFrontEnd) {
    const FirstStartCase cases[] = {
        {"apache2", &apache2FrontEnd, WS_THREADED_APACHE, "Shared memory created successfully! %d", true,
         "%s or %f files do not exist for shared mem check", "*:80,10.1.2.3:443,10.1.2.3:8443", "APACHE", 0777},
        {"apache1", &apache1FrontEnd, WS_PREFORK, " shared memory successfully created", false,
         "%s file not Exist for shared mem check", "*:80,10.1.2.3:443,10.1.2.3:8443", "APACHE", 0777},
        {"shim", &shimFrontEnd, WS_NETSCAPE, " shared memory successfully created", false,
         "%s file does not exist for shared mem check", "*:80,10.1.2.3:443,10.1.2.3:8443", "NETSCAPE", 0744},
        {"nsapi", &nsapiFrontEnd, WS_IPLANET6, "Shared memory created successfully! %d", false,
         "%s file does not exist for shared mem check", "*:80,10.1.2.3:443,10.1.2.3:8443", "NS_WEB", 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.frontEnd);
        webServerType = c.serverType;
        // Each row has to be a first start. The info file outlives removeStore(), so the one from
        // the previous row would suppress the "not exist" message if it stayed. The log is closed
        // before it is unlinked, since an open descriptor would go on writing to the deleted file.
        closeAdapterLog();
        unlink(logPath().c_str());
        unlink(infoFile);

        ASSERT_EQ(create(), 1);
        EXPECT_TRUE(logged(fill(c.createdMessage, "%d", std::to_string(engineState.shmid))));
        EXPECT_TRUE(logged(fill(fill(c.noInfoMessage, "%s", infoFile), "%f", fallbackOf(infoFile))));

        // The segment: size, permissions and the creation state of the format.
        EXPECT_EQ(segmentSize(engineState.shmid), CONFIG_AREA_SIZE + RESULT_STRUCT_SIZE);
        EXPECT_EQ(segmentMode(engineState.shmid), 0777);
        EXPECT_EQ(engineState.numStructures, 1);
        ASSERT_NE(engineState.shmConfig, nullptr);
        // The results must begin 310856 bytes after the start of the configuration area. The
        // offset is written as a number, not taken from a constant, so a layout change that moves
        // the constants along with it still fails here.
        EXPECT_EQ(static_cast<void*>(engineState.shmPtr), static_cast<void*>(reinterpret_cast<char*>(engineState.shmConfig) + 310856));
        EXPECT_EQ(engineState.shmConfig->configVersion, -1);
        EXPECT_EQ(engineState.shmConfig->publishPeriod, 60);
        EXPECT_EQ(engineState.shmConfig->masterPid, -1);
        const int sem = engineState.shmPtr[0].semaphoreId;
        // One semaphore with value 1 means the lock of the structure is free; with 0 the first
        // process to wait for it would block.
        EXPECT_EQ(semaphoreCount(sem), 1);
        EXPECT_EQ(semaphoreValue(sem), 1);
        // Everything else is zero.
        ConfigArea expected{};
        expected.configVersion = -1;
        expected.publishPeriod = 60;
        expected.masterPid = -1;
        // A byte comparison against a zeroed structure with three fields set: -1, 60 and -1. It
        // catches stray data in fields that no other expectation names.
        EXPECT_EQ(std::memcmp(engineState.shmConfig, &expected, sizeof expected), 0);
        ResultStruct expectedResult{};
        // The semaphore identifier is known only at run time, so it is copied into the expected
        // structure before the bytes are compared.
        expectedResult.semaphoreId = sem;
        EXPECT_EQ(std::memcmp(engineState.shmPtr, &expectedResult, sizeof expectedResult), 0);

        // The private copy and the accumulator.
        EXPECT_EQ(engineState.config.area.siteCount, 0);
        EXPECT_EQ(engineState.config.area.publishPeriod, 60);
        // The private copy starts at version 0 while the shared area starts at -1, so the two
        // differ right after creation even though their publish periods agree.
        EXPECT_EQ(engineState.config.area.configVersion, 0);
        EXPECT_EQ(isCreator(), 1);
        EXPECT_EQ(engineState.creatorPid, getpid());
        ASSERT_NE(engineState.results, nullptr);
        // A front end that does not count received bytes starts with the NOT_MEASURED mark, which
        // keeps "not known" apart from a true count of zero.
        EXPECT_EQ(engineState.results->totals.bytesReceived, frontEnd->countsBytesReceived ? 0 : NOT_MEASURED);

        // The two files, byte for byte.
        EXPECT_EQ(slurp(infoFile), expectedInfo());
        EXPECT_EQ(slurp(registration()), "Listen=" + c.listen + "\nShmid=" + std::to_string(engineState.shmid) +
                                             "\nServer_Type=" + c.serverTypeText + "\nStructures=1\n");
        EXPECT_EQ(fileMode(registration()), c.registrationMode);

        // Saved because removal sets engineState.shmid to -1, while the checks below still need
        // the old identifier, also for the info file that stays.
        const int id = engineState.shmid;
        removeStore();
        EXPECT_EQ(engineState.shmid, -1);
        EXPECT_FALSE(semaphoreExists(sem));
        EXPECT_FALSE(segmentExists(id));
        EXPECT_FALSE(fileExists(registration()));
        EXPECT_EQ(slurp(infoFile), "Shmid=" + std::to_string(id) + "\nFile=" + registration() + "\nStructures=1\n")
            << "the info file stays for the next start";
    }
}

TEST_F(StoreCreation, ListenLineComesFromListenStringOrSkipsUnsetEntriesWhereTheFrontEndDoes) {
    struct Case {
        const char* name;
        const FrontEnd* frontEnd;
        const char* listenText;
        // Selects a change to the tables: 1 exposes a third HTTP entry that was never filled, 2
        // clears the port of the one SSL entry, -1 leaves no listeners at all, and 0 changes
        // nothing.
        int extraUnsetEntry;
        std::string listen;
    } cases[] = {
        {"ready-made text", &apache2FrontEnd, "0.0.0.0:8080", 0, "0.0.0.0:8080\n"},
        {"ready-made text with its newline", &apache2FrontEnd, "0.0.0.0:8080\n", 0, "0.0.0.0:8080\n"},
        {"empty text: the tables", &apache2FrontEnd, "", 0, "*:80,10.1.2.3:443,10.1.2.3:8443\n"},
        {"unset entry written as it stands", &apache2FrontEnd, nullptr, 1, "*:80,10.1.2.3:443,:0,10.1.2.3:8443\n"},
        {"unset entry left out", &nsapiFrontEnd, nullptr, 1, "*:80,10.1.2.3:443,10.1.2.3:8443\n"},
        {"unset last entry leaves no comma", &nsapiFrontEnd, nullptr, 2, "*:80,10.1.2.3:443\n"},
        {"no listeners", &apache2FrontEnd, nullptr, -1, "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.frontEnd);
        listenString = c.listenText;
        // Raising the count to 3 brings in index 2, which has an empty name and port 0 after the
        // reset. The apache2 front end writes it as ":0" between the HTTP and SSL entries; the
        // nsapi front end skips it together with its comma.
        if (c.extraUnsetEntry == 1) numHttpPort = 3;
        if (c.extraUnsetEntry == 2) sslHttpPort[0] = 0;
        if (c.extraUnsetEntry == -1) numHttpPort = sslNumHttpPort = 0;
        ASSERT_EQ(create(), 1);
        const std::string content = slurp(registration());
        // Cuts the content just before "Shmid=", which leaves the listen line with its newline.
        // Text that already ends in a newline must therefore not gain a second one, and text
        // without one must receive it.
        EXPECT_EQ(content.substr(0, content.find("Shmid=")), "Listen=" + c.listen);
        removeStore();
        // Undoes the row's change to the tables, since SetUp() runs once for the test and not once
        // for each row.
        numHttpPort = 2;
        sslNumHttpPort = 1;
        sslHttpPort[0] = 8443;
    }
}

// ---- the store of an earlier run --------------------------------------------

TEST_F(StoreCreation, RestartAfterACrashDeletesTheOldSegmentSemaphoresAndRegistrationFile) {
    // The earlier run: a process that created its store and died without removal.
    int fds[2];
    // The child sends its identifiers through this pipe, because its engineState is a separate
    // copy that the parent cannot see.
    ASSERT_EQ(pipe(fds), 0);
    pid_t crashed = fork();
    if (crashed == 0) {
        close(fds[0]);
        // The values stay -1 if the creation in the child fails. The parent then still receives a
        // full message and fails at its existence checks.
        int ids[2] = {-1, -1};
        if (create() == 1) {
            ids[0] = engineState.shmid;
            ids[1] = engineState.shmPtr[0].semaphoreId;
        }
        (void)!write(fds[1], ids, sizeof ids);
        _exit(0);  // no removal: as if the server had crashed
    }
    // With the parent's write end closed, the read below returns end of file if the child dies
    // without writing. Otherwise it would wait forever.
    close(fds[1]);
    int old[2] = {-1, -1};
    ASSERT_EQ(read(fds[0], old, sizeof old), static_cast<ssize_t>(sizeof old));
    close(fds[0]);
    // The child can still be running after its message has arrived. Waiting for its end also ends
    // its attachment; a deleted segment lives on until the last process detaches, and the check
    // that it is gone could fail.
    waitpid(crashed, nullptr, 0);
    ASSERT_TRUE(segmentExists(old[0]));
    ASSERT_TRUE(semaphoreExists(old[1]));
    ASSERT_TRUE(fileExists(registration(crashed)));
    segments.push_back(old[0]);
    semaphores.push_back(old[1]);
    // The child was itself a first start and logged that the info files do not exist, in this same
    // file. Without a fresh log the check for "do not exist" below would find the child's line.
    closeAdapterLog();
    unlink(deblog);

    ASSERT_EQ(create(), 1);
    EXPECT_NE(engineState.shmid, old[0]);
    EXPECT_FALSE(segmentExists(old[0]));
    EXPECT_FALSE(semaphoreExists(old[1]));
    EXPECT_FALSE(fileExists(registration(crashed)));
    EXPECT_FALSE(loggedPart("do not exist"));
    EXPECT_FALSE(loggedPart("left in place"));
    EXPECT_EQ(slurp(infoFile), expectedInfo());
    EXPECT_TRUE(fileExists(registration()));
}

TEST_F(StoreCreation, InfoFileNamingAMissingSegmentIsHarmless) {
    // Creating a segment and deleting it at once yields an identifier the system really issued but
    // that no longer names anything.
    const int gone = makeSegment(storeSegmentSize(1));
    removeSegment(gone);
    const std::string oldRegistration = home + "/config/webadapter.999999";
    ASSERT_TRUE(qvtest::writeFile(oldRegistration, "Listen=\n"));
    // The blank after "File=" is deliberate: the old registration file must be found and deleted
    // in spite of it.
    writeInfo("Shmid=" + std::to_string(gone) + "\nFile= " + oldRegistration + "\nStructures=1\n");

    ASSERT_EQ(create(), 1);
    EXPECT_FALSE(fileExists(oldRegistration));
    EXPECT_FALSE(loggedPart("left in place"));
    EXPECT_EQ(slurp(infoFile), expectedInfo());
}

// Whatever an old info file names that is not a store of this adapter, of
// this user, stays as it is, with one line in the log.
TEST_F(StoreCreation, InfoFileNamingSomethingThatIsNotOurStoreLeavesItAlone) {
    struct Case {
        const char* name;
        std::size_t size;
        bool foreignSegment;
        // Compared with the segment size: a size for two structures with a recorded count of 1
        // does not match, while a size for three with a count of 3 does. With 0 the "Structures="
        // line is left out of the info file.
        int recordedStructures;
        bool segmentDeleted;
    } cases[] = {
        {"size of no store", 4096, false, 1, false},
        {"store size for another count", storeSegmentSize(2), false, 1, false},
        {"no structure count recorded", storeSegmentSize(1), false, 0, false},
        {"store of another user", storeSegmentSize(1), true, 1, false},
        {"our store with three structures", storeSegmentSize(3), false, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = c.foreignSegment ? makeForeignSegment(c.size) : makeSegment(c.size);
        ASSERT_GE(id, 0);
        segments.push_back(id);
        // Its structures name one real store semaphore and two sets that are not.
        const int storeSem = makeSemaphoreSet(1, false);
        const int pairSem = makeSemaphoreSet(2, false);
        const int foreignSem = makeSemaphoreSet(1, true);
        ASSERT_GE(storeSem, 0);
        ASSERT_GE(pairSem, 0);
        ASSERT_GE(foreignSem, 0);
        semaphores.insert(semaphores.end(), {storeSem, pairSem, foreignSem});
        // A semaphore identifier is written just where the segment has room for that structure.
        // The 4096-byte segment ends long before the first result, so a write there would run past
        // it. Only the row with three structures names all three sets.
        if (c.size >= storeSegmentSize(1)) {
            void* p = attach(id);
            ASSERT_NE(p, nullptr);
            storeResults(p)[0].semaphoreId = storeSem;
            if (c.size >= storeSegmentSize(2)) storeResults(p)[1].semaphoreId = pairSem;
            shmdt(p);
        }
        if (c.size >= storeSegmentSize(3)) {
            void* p = attach(id);
            storeResults(p)[2].semaphoreId = foreignSem;
            shmdt(p);
        }
        const std::string notRegistration = serverDir + "/precious";
        ASSERT_TRUE(qvtest::writeFile(notRegistration, "keep"));
        std::string info = "Shmid=" + std::to_string(id) + "\nFile=" + notRegistration + "\n";
        if (c.recordedStructures) info += "Structures=" + std::to_string(c.recordedStructures) + "\n";
        writeInfo(info);
        closeAdapterLog();
        unlink(deblog);

        ASSERT_EQ(create(), 1);
        EXPECT_EQ(segmentExists(id), !c.segmentDeleted);
        // The store semaphore shares the fate of its segment: if the segment is not accepted as a
        // store, nothing it names may be deleted.
        EXPECT_EQ(semaphoreExists(storeSem), !c.segmentDeleted);
        // These two sets must survive even when the store that names them is deleted. One has two
        // semaphores instead of one, the other belongs to another user.
        EXPECT_TRUE(semaphoreExists(pairSem));
        EXPECT_TRUE(semaphoreExists(foreignSem));
        if (c.segmentDeleted) {
            for (int other : {pairSem, foreignSem})
                EXPECT_TRUE(logged("semaphore set " + std::to_string(other) +
                                   " named by the old store is not a store semaphore; left in place"));
        } else {
            EXPECT_TRUE(logged("shared memory " + std::to_string(id) + " named in " + infoFile +
                               " is not a store of this adapter; left in place"));
        }
        EXPECT_EQ(slurp(notRegistration), "keep");
        EXPECT_TRUE(logged(notRegistration + " named in " + infoFile + " is not a registration file; left in place"));
        EXPECT_EQ(slurp(infoFile), expectedInfo());
        removeStore();
    }
}

TEST_F(StoreCreation, FallbackInfoFileOfAnotherUserIsNeitherBelievedNorWritten) {
    // The info file's directory does not exist, so only the /tmp/ fallback could serve.
    std::snprintf(infoFile, sizeof infoFile, "%s/missing/error_log.qv", serverDir.c_str());
    const std::string fallback = fallbackOf(infoFile);
    const int victim = makeSegment(storeSegmentSize(1));  // a live store of ours elsewhere
    segments.push_back(victim);
    ASSERT_TRUE(qvtest::writeFile(fallback, "Shmid=" + std::to_string(victim) + "\nStructures=1\n"));
    // Giving a file to another user needs privilege, so this test fails here when run by an
    // ordinary user.
    ASSERT_EQ(chown(fallback.c_str(), FOREIGN_UID, FOREIGN_UID), 0);
    tmpFiles.push_back(fallback);

    ASSERT_EQ(create(), 1);
    EXPECT_TRUE(segmentExists(victim));
    EXPECT_TRUE(logged(fallback + " belongs to another user; not read"));
    EXPECT_TRUE(logged(infoFile + std::string(" or ") + fallback + " files do not exist for shared mem check"));
    EXPECT_TRUE(logged(fallback + " belongs to another user or is not a regular file; not written"));
    EXPECT_TRUE(logged(infoFile + std::string(" and ") + fallback + " files cannot be created for writing"));
    // Unchanged content shows that the file was not truncated or rewritten, which the log line
    // alone would not prove.
    EXPECT_EQ(slurp(fallback), "Shmid=" + std::to_string(victim) + "\nStructures=1\n");
    // The registration file is still written.
    EXPECT_TRUE(fileExists(registration()));
}

TEST_F(StoreCreation, InfoFileFallsBackToTmpWhenItsDirectoryIsMissing) {
    std::snprintf(infoFile, sizeof infoFile, "%s/missing/error_log.qv", serverDir.c_str());
    const std::string fallback = fallbackOf(infoFile);
    tmpFiles.push_back(fallback);
    ASSERT_EQ(create(), 1);
    EXPECT_EQ(slurp(fallback), expectedInfo());

    // The next start reads the fallback and deletes this store through it.
    const int first = engineState.shmid;
    removeStore();
    // The first store is already removed, so it cannot show that the fallback is read. A new
    // segment of store size, named in the fallback, must be gone after the next start.
    const int lingering = makeSegment(storeSegmentSize(1));
    segments.push_back(lingering);
    ASSERT_TRUE(qvtest::writeFile(fallback, "Shmid=" + std::to_string(lingering) + "\nStructures=1\n"));
    ASSERT_EQ(create(), 1);
    EXPECT_NE(engineState.shmid, first);
    EXPECT_FALSE(segmentExists(lingering));
}

// ---- the registration file ----------------------------------------------------

TEST_F(StoreCreation, RegistrationFileFallsBackOrIsReportedButCreationSucceeds) {
    struct Case {
        const char* name;
        const FrontEnd* frontEnd;
        bool symlinkPlanted;       // else the config directory is missing
        bool fallbackForeign;      // the /tmp/ fallback exists and belongs to another user
        bool writtenAtFallback;
        std::string message;       // %s: the primary path
    } cases[] = {
        {"missing directory, fallback", &apache2FrontEnd, false, false, true, ""},
        {"planted link, fallback", &apache2FrontEnd, true, false, true, ""},
        {"fallback of another user", &apache2FrontEnd, false, true, false, "cannot open %s File "},
        {"no fallback: shim", &shimFrontEnd, false, false, false, "cannot open the file: %s"},
        {"no fallback: nsapi", &nsapiFrontEnd, true, false, false, "cannot open %s File "},
    };
    const std::string configDir = home + "/config";
    // The config directory is renamed to this path to make it missing, and renamed back at the end
    // of the row, which keeps its other contents.
    const std::string aside = home + "/config.aside";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.frontEnd);
        closeAdapterLog();
        unlink(infoFile);
        const std::string primary = registration();
        const std::string fallback = fallbackOf(primary);
        const std::string target = serverDir + "/target";
        unlink(fallback.c_str());
        ASSERT_TRUE(qvtest::writeFile(target, "untouched"));
        if (c.symlinkPlanted) {
            // The link sits at the path the adapter is about to write. The content of its target
            // is checked after creation: "untouched" means the adapter did not write through the
            // link.
            ASSERT_EQ(symlink(target.c_str(), primary.c_str()), 0);
        } else {
            ASSERT_EQ(rename(configDir.c_str(), aside.c_str()), 0);
        }
        if (c.fallbackForeign) {
            ASSERT_TRUE(qvtest::writeFile(fallback, "theirs"));
            ASSERT_EQ(chown(fallback.c_str(), FOREIGN_UID, FOREIGN_UID), 0);
        }

        ASSERT_EQ(create(), 1);
        // Holds for each row, with or without a link, since nothing else writes to the target.
        EXPECT_EQ(slurp(target), "untouched");
        if (c.writtenAtFallback) {
            EXPECT_EQ(slurp(fallback).substr(0, 7), "Listen=");
            EXPECT_EQ(fileMode(fallback), 0777);
        } else {
            EXPECT_TRUE(logged(fill(c.message, "%s", primary)));
            if (c.fallbackForeign) {
                EXPECT_EQ(slurp(fallback), "theirs");
            } else {
                EXPECT_FALSE(fileExists(fallback));
            }
        }
        // The info file names the primary path in any case.
        EXPECT_EQ(slurp(infoFile), expectedInfo());

        removeStore();
        EXPECT_FALSE(fileExists(fallback) && !c.fallbackForeign) << "removal deletes the fallback too";
        // The path has to be cleared for the next row: symlink() fails if the name exists, and the
        // directory must be back under its own name before it can be moved aside again.
        if (c.symlinkPlanted) unlink(primary.c_str());
        else ASSERT_EQ(rename(aside.c_str(), configDir.c_str()), 0);
        unlink(fallback.c_str());
    }
}

// ---- failures of creation -------------------------------------------------------

int lastSegment = -1;
int lastSemaphore = -1;
// Makes the real call and keeps the identifier. After a failed creation engineState.shmid is -1,
// so without this record the test could not ask whether the object was deleted. The record is
// global because sysOps takes plain functions, which carry no state.
int recordShmget(key_t key, std::size_t size, int flags) { return lastSegment = shmget(key, size, flags); }
int recordSemget(key_t key, int n, int flags) { return lastSemaphore = semget(key, n, flags); }
int failShmget(key_t, std::size_t, int) { errno = ENOSPC; return -1; }
// shmat() reports failure as the pointer value -1, not as null, so the replacement has to do the
// same to exercise the real error path.
void* failShmat(int, const void*, int) { errno = ENOMEM; return reinterpret_cast<void*>(-1); }
int failSemget(key_t, int, int) { errno = ENOSPC; return -1; }
int failSetval(int, int) { errno = EPERM; return -1; }

TEST_F(StoreCreation, EachFailureIsOneLogLineLeavesNothingBehindAndALaterCreationWorks) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, which is what allows them to convert to a plain function
        // pointer.
        void (*inject)();
        std::string message;
    } cases[] = {
        {"segment", [] { sysOps.shmget = failShmget; }, "shared memory cannot be created"},
        {"attach", [] { sysOps.shmat = failShmat; }, "Shared memory pointer is NULL in monitor thread!"},
        {"semaphore set", [] { sysOps.semget = failSemget; },
         " cannot create semaphores -- you may have reached the maximum no of semaphores allowed by the OS ...! "},
        {"semaphore value", [] { sysOps.semctlSetval = failSetval; }, "cannot unlock the semaphores "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sysOps = libcSysOps;
        sysOps.shmget = recordShmget;
        sysOps.semget = recordSemget;
        lastSegment = lastSemaphore = -1;
        // Runs after the recording functions are installed, because it may replace one of them. In
        // the "segment" row recordShmget is overridden and lastSegment stays -1; in the "semaphore
        // value" row both recorders stay, so both objects are checked.
        c.inject();
        EXPECT_EQ(create(), 0);
        EXPECT_TRUE(logged(c.message));
        EXPECT_EQ(engineState.shmid, -1);
        EXPECT_EQ(engineState.shmConfig, nullptr);
        // A value of -1 means no segment came into being in this row, so there is nothing to look
        // for.
        if (lastSegment >= 0) {
            EXPECT_FALSE(segmentExists(lastSegment));
        }
        if (lastSemaphore >= 0) {
            EXPECT_FALSE(semaphoreExists(lastSemaphore));
        }
        EXPECT_FALSE(fileExists(registration()));

        sysOps = libcSysOps;
        ASSERT_EQ(create(), 1) << "a failed creation is no reason to refuse the next";
        removeStore();
    }
}

TEST_F(StoreCreation, AccumulatorOnlyForTheServerKindsThatHaveOne) {
    // Any accumulator already there is freed and cleared first, so that the null check after
    // create() speaks about this call. Freeing a null pointer does nothing.
    std::free(engineState.results);
    engineState.results = nullptr;
    webServerType = WS_NETSCAPE;
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(engineState.results, nullptr);
    EXPECT_EQ(engineState.measuring, 0);
    EXPECT_EQ(engineState.shmid, -1);

    use(&nsapiFrontEnd);  // this front end's accumulator takes no server kind
    webServerType = WS_IPLANET6;
    EXPECT_EQ(create(), 1);
    EXPECT_NE(engineState.results, nullptr);
}

// ---- generations and the creating process ----------------------------------------

TEST_F(StoreCreation, SecondCreationIsRefusedWhileTheStoreLivesAndIsANewGenerationAfterRemoval) {
    ASSERT_EQ(create(), 1);
    const int first = engineState.shmid;
    const int firstSem = engineState.shmPtr[0].semaphoreId;
    // This attachment keeps the segment alive after its deletion, so the test can read what a
    // reporter would see once the store has been removed.
    void* watcher = attach(first);  // as a reporter would hold it
    ASSERT_NE(watcher, nullptr);

    EXPECT_EQ(create(), 0);
    EXPECT_TRUE(logged("Http Socket Already assigned"));
    EXPECT_EQ(engineState.shmid, first);
    // Still -1: the refused creation neither marked the running store nor set it up again.
    EXPECT_EQ(static_cast<ConfigArea*>(watcher)->configVersion, -1);

    removeStore();
    // The mark is the sign by which a process that is still attached learns that the store is
    // gone, since its own mapping stays readable.
    EXPECT_EQ(static_cast<ConfigArea*>(watcher)->configVersion, STORE_REMOVED);
    EXPECT_FALSE(semaphoreExists(firstSem));
    EXPECT_FALSE(fileExists(registration()));
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(first, IPC_STAT, &ds), 0) << "freed only when the last user detaches";
    EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST);

    // The removed store's semaphore identifier may by now name another set.
    const int reused = makeSemaphoreSet(1, false);
    semaphores.push_back(reused);
    // The info file still names the first segment, which the watcher keeps alive. The next start
    // can therefore reach this structure, and must not delete the set named in it, because that
    // store was already removed.
    storeResults(watcher)[0].semaphoreId = reused;

    // The log so far holds the refusal of the second creation, so it has to go before the check
    // that "Already assigned" is absent.
    closeAdapterLog();
    unlink(deblog);
    ASSERT_EQ(create(), 1);
    EXPECT_NE(engineState.shmid, first);
    EXPECT_TRUE(semaphoreExists(reused));
    EXPECT_TRUE(logged("Shared memory created successfully! " + std::to_string(engineState.shmid)));
    EXPECT_FALSE(loggedPart("Already assigned"));
    EXPECT_EQ(slurp(infoFile), expectedInfo());
    EXPECT_EQ(semaphoreValue(engineState.shmPtr[0].semaphoreId), 1);
    // The last detach lets the system free the segment, which had been marked for deletion since
    // removeStore().
    shmdt(watcher);
    EXPECT_FALSE(segmentExists(first));
}

TEST_F(StoreCreation, RemovalActsOnlyInTheCreatingProcess) {
    ASSERT_EQ(create(), 1);
    const int id = engineState.shmid;
    const int sem = engineState.shmPtr[0].semaphoreId;

    // A forked helper inherits the engine and runs the same exit cleanups.
    EXPECT_EQ(inChild([] {
                  stopEngine();
                  return isCreator() == 0 ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(segmentExists(id));
    EXPECT_EQ(engineState.shmConfig->configVersion, -1);
    EXPECT_EQ(semaphoreValue(sem), 1);
    EXPECT_TRUE(fileExists(registration()));

    // Measurement disabled in the creator: nothing either.
    engineState.measuring = 0;
    stopEngine();
    EXPECT_TRUE(segmentExists(id));

    engineState.measuring = 1;
    stopEngine();
    EXPECT_FALSE(segmentExists(id));
    EXPECT_FALSE(semaphoreExists(sem));
    EXPECT_FALSE(fileExists(registration()));
}

// Front ends whose store outlives its server: their stop leaves the segment,
// its semaphores and both files in place, and the creator lets go of the
// segment, so that once the next start has deleted it the system frees it.
TEST_F(StoreCreation, StopOfAFrontEndThatKeepsItsStoreOnlyDetachesIt) {
    for (const FrontEnd* fe : {&apache1FrontEnd, &nsapiFrontEnd}) {
        SCOPED_TRACE(fe->name);
        use(fe);
        webServerType = WS_PREFORK;
        ASSERT_EQ(create(), 1);
        const int id = engineState.shmid;
        const int sem = engineState.shmPtr[0].semaphoreId;
        // Recorded because the stop is expected to leave both objects behind; TearDown() clears
        // them if the second creation does not.
        segments.push_back(id);
        semaphores.push_back(sem);

        stopEngine();
        EXPECT_EQ(isMeasuring(), 0);
        EXPECT_EQ(isCreator(), 0);
        EXPECT_EQ(engineState.shmConfig, nullptr);
        shmid_ds ds{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0) << "the segment stays";
        EXPECT_EQ(ds.shm_nattch, 0u) << "nobody is attached any more";
        EXPECT_EQ(semaphoreValue(sem), 1);
        EXPECT_TRUE(fileExists(registration()));
        void* p = attach(id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(static_cast<ConfigArea*>(p)->configVersion, -1) << "not marked removed";
        // Detached again before the next creation; otherwise this test's own attachment would keep
        // the deleted segment in existence.
        shmdt(p);

        // The next start deletes it through the info file.
        ASSERT_EQ(create(), 1);
        EXPECT_FALSE(segmentExists(id));
        EXPECT_FALSE(semaphoreExists(sem));
        // Calls removeStore() directly, since stopEngine() would only detach the store for these
        // front ends.
        removeStore();
    }
}

TEST_F(StoreCreation, RemovalWhileAnotherProcessHoldsTheLockLeavesTheStore) {
    ASSERT_EQ(create(), 1);
    const int id = engineState.shmid;
    const int sem = engineState.shmPtr[0].semaphoreId;
    segments.push_back(id);

    // Two pipes order the processes: the child reports on the first that it has the lock, and
    // waits on the second until the parent has finished its stop. Without the report the stop
    // could run before the lock is taken.
    int hold[2], release[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        char c = wa_lock() ? 'y' : 'n';
        (void)!write(hold[1], &c, 1);
        (void)!read(release[0], &c, 1);
        wa_unlock();
        _exit(0);
    }
    char got = 0;
    ASSERT_EQ(read(hold[0], &got, 1), 1);
    ASSERT_EQ(got, 'y');

    stopEngine();  // gives up after its attempts
    EXPECT_EQ(write(release[1], "x", 1), 1);
    // The holder inherited an attachment to the segment through fork(). It has to end before the
    // next creation, or the old segment would still exist after its deletion.
    waitpid(holder, nullptr, 0);

    EXPECT_TRUE(segmentExists(id));
    void* p = attach(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<ConfigArea*>(p)->configVersion, -1) << "not marked removed";
    shmdt(p);
    EXPECT_TRUE(fileExists(registration()));
    // The semaphore set is deleted even though the lock was not obtained; the segment and both
    // files are what stays.
    EXPECT_FALSE(semaphoreExists(sem));
    EXPECT_EQ(slurp(infoFile), "Shmid=" + std::to_string(id) + "\nFile=" + registration() + "\nStructures=1\n");

    // This image is done with that store: the next creation is a new
    // generation and deletes the one left behind.
    ASSERT_EQ(create(), 1);
    EXPECT_FALSE(segmentExists(id));
    // Both generations belong to the same process and so share one registration path. The old file
    // has to be deleted before the new one is written, or the file would be missing here.
    EXPECT_TRUE(fileExists(registration()));
    for (int fd : {hold[0], hold[1], release[0], release[1]}) close(fd);
}

}  // namespace
