// The store across a reload of the server's configuration in the same
// process: the kept store taken up with its identifier, semaphores,
// configuration, figures and files; a store that is not this process's own
// never taken up; another number of structures carried into a new store.
// Real System V objects, the engine driven as a front end drives it.
#include "adapter_log.h"
#include "config_builder.h"
#include "counting.h"
#include "engine.h"
#include "engine_state.h"
#include "server_info.h"
#include "store_create.h"
#include "store_test_support.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

using namespace qv;
using namespace storetest;

namespace {

struct timeval fixedRequestClock() { return {1700000000, 0}; }

class StoreReload : public testing::Test {
protected:
    void SetUp() override {
        resetEngineForTests();
        resetEndpointTables();
        numHttpPort = 1;
        std::strcpy(ipAddressName[0], "127.0.0.1");
        httpPort[0] = 8080;
        logClock = qvtest::fixedClock;
        requestClock = fixedRequestClock;
        dir = qvtest::makeTempDir("reload");
        info = dir + "/error_log.qv";
        logPath = dir + "/web_log";
        setAdapterLogPath(logPath.c_str());
    }
    void TearDown() override {
        removeStore();
        for (int id : segments) removeSegment(id);
        for (int id : semaphoreSets) removeSemaphoreSet(id);
        setAdapterLogPath("");
        resetEngineForTests();
    }

    // Starts the engine as the Apache 2.x module does, publishing at every
    // transaction.
    int start(int structures, bool reload = false, const KeptStore* kept = nullptr) {
        const EngineStart s{.frontEnd = &apache2FrontEnd, .infoFile = info.c_str(), .serverType = WS_THREADED_APACHE,
                            .numStructures = structures, .requestInterval = 1, .reload = reload, .kept = kept};
        return startEngine(s);
    }

    // The agent's push: two sites, a category each.
    static ConfigArea pushed() {
        ConfigArea c = qvtest::makeConfig({{"www.a.test", {}, {{"pages", {"/p/*"}}}}, {"www.b.test", {}, {{"all", {"*"}}}}});
        c.configVersion = 1000;
        c.publishPeriod = 20;
        return c;
    }
    void push() {
        const ConfigArea c = pushed();
        std::memcpy(static_cast<void*>(engineState.shmConfig), &c, sizeof c);
    }

    // n transactions of the host, each published as it is counted.
    static void count(const char* host, int n, int status = 200) {
        for (int i = 0; i < n; ++i) {
            Transaction t;
            t.host = host;
            t.hostLength = static_cast<int>(std::strlen(host));
            t.uri = "/p/x";
            t.uriLength = 4;
            t.status = status;
            t.bytes = 100;
            t.startTime = 1699999999.0;
            measureTransaction(t);
        }
    }

    std::string registration() const {
        return qvtest::agentHomeDir() + "/config/webadapter." + std::to_string(getpid());
    }
    std::string log() const { return slurp(logPath); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    int timesLogged(const std::string& text) const {
        int n = 0;
        const std::string all = log();
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    std::string dir, info, logPath;
    std::vector<int> segments, semaphoreSets;
};

// A graceful restart: the configuration pass that follows takes up the store
// the ending one kept, whether the server retained the record or the store
// info file names the store. Same identifier and semaphore, the pushed
// configuration in the creating process's copy before any transaction (the
// children it forks count for their sites from their first request), the
// figures no reader has taken yet still there, both files written again
// with the same identifier; a stop afterwards still removes everything.
TEST_F(StoreReload, TheNextPassTakesUpTheKeptStoreWithItsConfigurationFiguresAndFiles) {
    for (bool retained : {true, false}) {
        SCOPED_TRACE(retained ? "record retained by the server" : "named by the store info file");
        ASSERT_EQ(start(1), 1);
        push();
        count("www.b.test", 3);
        count("other.test", 1, 404);
        const int id = engineState.shmid;
        const int sem = engineState.shmPtr[0].semaphoreId;
        const std::string infoText = slurp(info);
        const std::string registrationText = slurp(registration());
        ASSERT_EQ(infoText, "Shmid=" + std::to_string(id) + "\nFile=" + registration() + "\nStructures=1\n");

        KeptStore kept{.shmid = -1, .numStructures = 0, .creatorPid = 0};
        keepStoreForReload(&kept);
        EXPECT_EQ(kept.shmid, id);
        EXPECT_EQ(kept.numStructures, 1);
        EXPECT_EQ(kept.creatorPid, getpid());
        EXPECT_EQ(isMeasuring(), 0);
        EXPECT_EQ(engineState.shmConfig, nullptr) << "let go of until the next pass";
        EXPECT_TRUE(segmentExists(id));
        EXPECT_EQ(semaphoreValue(sem), 1);
        // What a reload of the image leaves of the engine: nothing.
        resetEngineForTests();

        ASSERT_EQ(start(1, true, retained ? &kept : nullptr), 1);
        EXPECT_EQ(engineState.shmid, id);
        EXPECT_EQ(engineState.shmPtr[0].semaphoreId, sem);
        EXPECT_EQ(engineState.config.area.configVersion, 1000) << "the copy holds the store's configuration";
        EXPECT_EQ(engineState.config.area.siteCount, 2);
        const ResultStruct& r = engineState.shmPtr[0];
        EXPECT_EQ(r.totalsUpdated, 1);
        EXPECT_EQ(r.totals.requests, 4);
        EXPECT_EQ(r.totals.status4xx, 1);
        EXPECT_EQ(r.site[1].requests, 3);
        EXPECT_EQ(r.category[1][0].requests, 3);
        EXPECT_EQ(slurp(info), infoText);
        EXPECT_EQ(slurp(registration()), registrationText);
        EXPECT_TRUE(logged("shared memory " + std::to_string(id) + " kept for the reloaded configuration"));
        EXPECT_EQ(timesLogged("Shared memory created successfully!"), 1);

        count("www.a.test", 2);
        EXPECT_EQ(r.site[0].requests, 2) << "the kept store goes on counting";
        EXPECT_EQ(r.totals.requests, 6);

        stopEngine();
        EXPECT_FALSE(segmentExists(id));
        EXPECT_FALSE(semaphoreExists(sem));
        EXPECT_EQ(access(registration().c_str(), F_OK), -1);
        resetEngineForTests();
        unlink(logPath.c_str());
        closeAdapterLog();
    }
}

// Only a live store of this layout that this very process created, as the
// system reports it, is taken up; anything else, whatever the record or the
// info file says, makes the start a first one: a new store, and the store
// the info file names deleted as an old one where it is a store of ours.
TEST_F(StoreReload, AStoreThatIsNotThisProcesssOwnIsNeverTakenUp) {
    struct Case {
        const char* name;
        // Spoils the kept store (its identifier as the info file and the
        // record give it, its attached address) or the start.
        std::function<void(int& id, void* store, KeptStore& kept, bool& reload)> spoil;
        bool keptSegmentLeft, keptSemaphoreLeft;  // what of the kept store the start leaves alone
    };
    const Case cases[] = {
        {"a record kept by another process", [](int&, void*, KeptStore& k, bool&) { k.creatorPid += 1; }, false, false},
        {"a first start, not a reload", [](int&, void*, KeptStore&, bool& reload) { reload = false; }, false, false},
        {"another size than recorded", [](int&, void*, KeptStore& k, bool&) { k.numStructures = 2; }, false, false},
        {"marked removed",
         [](int&, void* s, KeptStore&, bool&) { static_cast<ConfigArea*>(s)->configVersion = STORE_REMOVED; }, false,
         false},
        {"marked for deletion", [](int& id, void*, KeptStore&, bool&) { shmctl(id, IPC_RMID, nullptr); }, false, true},
        {"made by another process of this user",
         [this](int& id, void*, KeptStore& k, bool&) {
             id = makeSegmentInChild(storeSegmentSize(1));
             ASSERT_GE(id, 0);
             k.shmid = id;
             ASSERT_TRUE(qvtest::writeFile(info, "Shmid=" + std::to_string(id) + "\nStructures=1\n"));
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(1), 1);
        push();
        count("www.a.test", 2);
        const int keptId = engineState.shmid;
        const int keptSem = engineState.shmPtr[0].semaphoreId;
        void* watcher = attach(keptId);  // as a reporter holds it
        ASSERT_NE(watcher, nullptr);
        KeptStore kept{};
        keepStoreForReload(&kept);
        int id = keptId;
        bool reload = true;
        c.spoil(id, watcher, kept, reload);

        ASSERT_EQ(start(1, reload, &kept), 1);
        EXPECT_NE(engineState.shmid, id);
        EXPECT_NE(engineState.shmid, keptId);
        EXPECT_EQ(engineState.config.area.configVersion, 0) << "a first start's copy is empty";
        EXPECT_EQ(engineState.shmConfig->configVersion, CONFIG_NONE);
        EXPECT_EQ(engineState.shmPtr[0].totalsUpdated, 0);
        EXPECT_FALSE(logged("kept for the reloaded configuration"));
        struct shmid_ds ds;
        EXPECT_FALSE(shmctl(id, IPC_STAT, &ds) == 0 && !(ds.shm_perm.mode & SHM_DEST)) << "the store the info file named";
        shmdt(watcher);
        if (c.keptSegmentLeft) removeSegment(keptId);
        if (c.keptSemaphoreLeft) removeSemaphoreSet(keptSem);
        removeStore();
        resetEngineForTests();
        unlink(logPath.c_str());
        closeAdapterLog();
    }
}

// The word of a kept store that names a structure's semaphore is writable by
// every local user: a set that is not one of ours is neither used nor
// deleted, and the structure gets a new one.
TEST_F(StoreReload, AKeptStoreWhoseSemaphoreWordWasOverwrittenGetsANewSemaphore) {
    ASSERT_EQ(start(1), 1);
    push();
    count("www.a.test", 1);
    const int id = engineState.shmid;
    const int ownSem = engineState.shmPtr[0].semaphoreId;
    semaphoreSets.push_back(ownSem);
    KeptStore kept{};
    keepStoreForReload(&kept);
    const int foreign = makeSemaphoreSet(1, true);
    ASSERT_GE(foreign, 0);
    semaphoreSets.push_back(foreign);
    void* p = attach(id);
    ASSERT_NE(p, nullptr);
    storeResults(p)[0].semaphoreId = foreign;
    shmdt(p);

    ASSERT_EQ(start(1, true, &kept), 1);
    EXPECT_EQ(engineState.shmid, id);
    const int fresh = engineState.shmPtr[0].semaphoreId;
    EXPECT_NE(fresh, foreign);
    EXPECT_NE(fresh, ownSem);
    EXPECT_EQ(semaphoreValue(fresh), 1);
    count("www.a.test", 1);
    EXPECT_EQ(engineState.shmPtr[0].site[0].requests, 2) << "published under the new semaphore";
    stopEngine();
    EXPECT_FALSE(semaphoreExists(fresh));
    EXPECT_TRUE(semaphoreExists(foreign)) << "not ours: left alone";
}

// Another number of structures at the reload: a new store takes over the
// configuration (version included) and the figures no reader has taken yet,
// structure i into structure i modulo the new number; a part that a reader
// took is not carried again. The kept store is marked removed and deleted
// with its semaphores; the files name the new store.
TEST_F(StoreReload, AnotherNumberOfStructuresCarriesConfigurationAndUnreadFiguresIntoANewStore) {
    struct Case {
        int before, after;
    };
    for (const Case c : {Case{1, 3}, Case{2, 1}}) {
        SCOPED_TRACE(std::to_string(c.before) + " to " + std::to_string(c.after) + " structures");
        ASSERT_EQ(start(c.before), 1);
        push();
        const int oldId = engineState.shmid;
        std::vector<int> oldSems;
        for (int i = 0; i < c.before; ++i) {
            oldSems.push_back(engineState.shmPtr[i].semaphoreId);
            setPublicationBucket(i);
            count("www.a.test", 1 + i);
            count("www.b.test", 2);
        }
        // A reader took the totals of structure 0.
        engineState.shmPtr[0].totalsUpdated = 0;
        ConfigArea oldConfig;
        std::memcpy(&oldConfig, engineState.shmConfig, sizeof oldConfig);
        void* watcher = attach(oldId);
        ASSERT_NE(watcher, nullptr);
        KeptStore kept{};
        keepStoreForReload(&kept);

        ASSERT_EQ(start(c.after, true, &kept), 1);
        const int newId = engineState.shmid;
        EXPECT_NE(newId, oldId);
        EXPECT_EQ(std::memcmp(engineState.shmConfig, &oldConfig, sizeof oldConfig), 0) << "the configuration whole";
        EXPECT_EQ(engineState.config.area.configVersion, 1000);
        EXPECT_EQ(static_cast<ConfigArea*>(watcher)->configVersion, STORE_REMOVED);
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(oldId, IPC_STAT, &ds), 0);
        EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST);
        for (int sem : oldSems) EXPECT_FALSE(semaphoreExists(sem));

        // Every old structure lands in structure i % after.
        int siteA[3] = {}, siteB[3] = {}, totals[3] = {};
        for (int i = 0; i < c.before; ++i) {
            siteA[i % c.after] += 1 + i;
            siteB[i % c.after] += 2;
            if (i > 0) totals[i % c.after] += 3 + i;
        }
        for (int i = 0; i < c.after; ++i) {
            SCOPED_TRACE("structure " + std::to_string(i));
            const ResultStruct& r = engineState.shmPtr[i];
            EXPECT_EQ(r.site[0].requests, siteA[i]);
            EXPECT_EQ(r.site[1].requests, siteB[i]);
            EXPECT_EQ(r.category[0][0].requests, siteA[i]);
            EXPECT_EQ(r.category[1][0].requests, siteB[i]);
            EXPECT_EQ(r.sitesUpdated, siteA[i] ? 1 : 0);
            EXPECT_EQ(r.categoriesUpdated, siteA[i] ? 1 : 0);
            EXPECT_EQ(r.totals.requests, totals[i]) << "the totals a reader took are not carried";
            EXPECT_EQ(r.totalsUpdated, totals[i] ? 1 : 0);
            EXPECT_EQ(r.totals.bytesReceived, totals[i] ? NOT_MEASURED : 0);
            EXPECT_EQ(semaphoreValue(r.semaphoreId), 1);
        }
        EXPECT_EQ(slurp(info), "Shmid=" + std::to_string(newId) + "\nFile=" + registration() +
                                   "\nStructures=" + std::to_string(c.after) + "\n");
        EXPECT_NE(slurp(registration()).find("Shmid=" + std::to_string(newId) + "\n"), std::string::npos);
        EXPECT_TRUE(logged("shared memory " + std::to_string(oldId) + " carried over into " + std::to_string(newId)));
        shmdt(watcher);
        EXPECT_FALSE(segmentExists(oldId));
        removeStore();
        resetEngineForTests();
        unlink(logPath.c_str());
        closeAdapterLog();
    }
}

}  // namespace
