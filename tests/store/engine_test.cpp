// The front-end interface of the engine on a real store: start, child start,
// the measurement of a transaction at once or in two steps with publication
// every requestInterval, child exit and server stop.
#include "adapter_log.h"
#include "config_builder.h"
#include "counting.h"
#include "engine.h"
#include "engine_state.h"
#include "server_info.h"
#include "store_create.h"
#include "store_semaphore.h"
#include "store_test_support.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/shm.h>
#include <unistd.h>

using namespace qv;
using namespace storetest;

namespace {

struct timeval clockNow = {1700000000, 0};
struct timeval fixedRequestClock() { return clockNow; }

class Engine : public testing::Test {
protected:
    void SetUp() override {
        resetEngineForTests();
        resetEndpointTables();
        logClock = qvtest::fixedClock;
        requestClock = fixedRequestClock;
        dir = qvtest::makeTempDir("engine");
        setAdapterLogPath((dir + "/web_log").c_str());
    }
    void TearDown() override {
        removeStore();
        setAdapterLogPath("");
        resetEngineForTests();
    }

    // Starts the engine for a front end and has the agent push one site with
    // two categories.
    void start(const FrontEnd& fe, int interval) {
        const std::string info = dir + "/info";
        const EngineStart s{.frontEnd = &fe, .infoFile = info.c_str(), .serverType = WS_PREFORK,
                            .requestInterval = interval};
        ASSERT_EQ(startEngine(s), 1);
        ASSERT_EQ(isMeasuring(), 1);
        ConfigArea config = qvtest::makeConfig({{"www.a.test", {"a.test"}, {{"pages", {"/p/*"}}, {"all", {"*"}}}}});
        config.configVersion = 1000;
        std::memcpy(engineState.shmConfig, &config, sizeof config);
    }

    const ResultStruct& store() const { return engineState.shmPtr[0]; }

    static Transaction get(const char* host, const char* uri, int status = 200, int32_t bytes = 100) {
        Transaction t;
        t.host = host;
        t.hostLength = host ? static_cast<int>(std::strlen(host)) : 0;
        t.uri = uri;
        t.uriLength = uri ? static_cast<int>(std::strlen(uri)) : 0;
        t.status = status;
        t.bytes = bytes;
        t.startTime = 1699999999.5;
        return t;
    }

    std::string dir;
};

TEST_F(Engine, ATransactionIsCountedAtOnceAndPublishedEveryRequestInterval) {
    for (int interval : {1, 3}) {
        SCOPED_TRACE(interval);
        start(apache2FrontEnd, interval);
        startChild();
        for (int i = 1; i < interval; ++i) EXPECT_EQ(measureTransaction(get("www.a.test", "/p/x")), 0);
        EXPECT_EQ(store().totalsUpdated, 0) << "nothing published before the interval";
        EXPECT_EQ(measureTransaction(get("A.TEST:80", "/p/x", 404, 7)), 0);
        EXPECT_EQ(store().totals.requests, interval);
        EXPECT_EQ(store().totals.status4xx, 1);
        EXPECT_EQ(store().totals.bytesReceived, NOT_MEASURED);
        EXPECT_EQ(store().site[0].requests, interval);
        EXPECT_EQ(store().category[0][0].requests, interval);
        EXPECT_EQ(store().category[0][1].requests, interval);
        // The 200s were timed from their start, half a second ago; the 404 not.
        EXPECT_DOUBLE_EQ(store().category[0][0].responseTimeSum, 0.5 * (interval - 1));
        EXPECT_EQ(engineState.currentRequestCount, 0);
        removeStore();
        resetEngineForTests();
    }
}

// Every process classifies with the configuration the store holds when the
// transaction is measured: a push counts from the next transaction on, in
// either form of measurement, whether or not the process has published
// since.
TEST_F(Engine, APushCountsFromTheNextTransactionInEitherForm) {
    for (const FrontEnd* fe : {&apache2FrontEnd, &apache1FrontEnd}) {
        SCOPED_TRACE(fe->name);
        start(*fe, 5);
        const bool twoSteps = fe == &apache1FrontEnd;
        auto measure = [twoSteps](const char* host) {
            if (!twoSteps) return measureTransaction(get(host, "/p/x"));
            measureRequestRead(host, host ? static_cast<int>(std::strlen(host)) : 0, "/p/x", 4);
            const int site = engineState.requestInfo.site;
            measureRequestLogged(200, 10);
            return site;
        };
        // No child start, no publication: the store's configuration is taken
        // by the first transaction itself.
        EXPECT_EQ(measure("www.a.test"), 0);
        EXPECT_EQ(measure("other.test"), -1);
        EXPECT_EQ(store().totalsUpdated, 0) << "nothing published";

        // The agent renames the site.
        ConfigArea next = qvtest::makeConfig({{"www.b.test", {}, {{"pages", {"/p/*"}}}}});
        next.configVersion = 1001;
        std::memcpy(static_cast<void*>(engineState.shmConfig), &next, sizeof next);
        EXPECT_EQ(measure("www.b.test"), 0);
        EXPECT_EQ(measure("www.a.test"), -1);
        EXPECT_EQ(engineState.results->site[0].requests, 1) << "counted under the new configuration";
        EXPECT_EQ(engineState.results->totals.requests, 2);
        EXPECT_EQ(store().site[0].requests, 1) << "the first one published under the configuration it counted in";
        EXPECT_EQ(store().totals.requests, 2);
        removeStore();
        resetEngineForTests();
    }
}

// Site and category figures that the accumulator holds were counted under
// the copy's configuration: they are published under it before the copy
// changes (here the push drops the site they belong to), and while that
// publication cannot be made the copy stays and the next transaction tries
// again.
TEST_F(Engine, FiguresOfThePreviousConfigurationArePublishedUnderItBeforeTheCopyChanges) {
    start(apache2FrontEnd, 10);
    ConfigArea two = qvtest::makeConfig({{"www.a.test", {}, {{"all", {"*"}}}}, {"www.b.test", {}, {{"all", {"*"}}}}});
    two.configVersion = 2000;
    std::memcpy(static_cast<void*>(engineState.shmConfig), &two, sizeof two);
    EXPECT_EQ(measureTransaction(get("www.b.test", "/x")), 1);
    EXPECT_EQ(measureTransaction(get("www.b.test", "/y")), 1);

    ConfigArea one = qvtest::makeConfig({{"www.a.test", {}, {{"all", {"*"}}}}});
    one.configVersion = 2001;
    std::memcpy(static_cast<void*>(engineState.shmConfig), &one, sizeof one);
    const int sem = store().semaphoreId;
    ASSERT_EQ(storeSemWait(sem, 1000), 1);  // another process publishing
    EXPECT_EQ(measureTransaction(get("www.b.test", "/z")), 1) << "still the previous configuration";
    EXPECT_EQ(engineState.config.area.configVersion, 2000);
    EXPECT_EQ(store().sitesUpdated, 0);
    ASSERT_EQ(storeSemSignal(sem), 1);

    EXPECT_EQ(measureTransaction(get("www.b.test", "/w")), -1);
    EXPECT_EQ(engineState.config.area.configVersion, 2001);
    EXPECT_EQ(store().site[1].requests, 3);
    EXPECT_EQ(store().category[1][0].requests, 3);
    EXPECT_EQ(store().totals.requests, 3);
    EXPECT_EQ(engineState.currentRequestCount, 1) << "the interval starts again at the publication";
    EXPECT_EQ(engineState.results->site[1].requests, 0);
    EXPECT_EQ(engineState.results->totals.requests, 1);
}

TEST_F(Engine, TwoStepsCountTheReadRequestAndThenItsResponse) {
    start(apache1FrontEnd, 5);
    startChild();
    measureRequestRead("www.a.test", 10, "/p/page.html", 12);
    const ResultStruct& acc = *engineState.results;
    EXPECT_EQ(acc.totals.connections, 1);
    EXPECT_EQ(acc.totals.requests, 1);
    EXPECT_EQ(acc.totals.openConnections, 1);
    EXPECT_EQ(acc.site[0].openConnections, 1);
    EXPECT_EQ(acc.category[0][0].inFlight, 1);
    EXPECT_EQ(acc.totals.status5xx, 0);
    clockNow.tv_sec += 2;
    measureRequestLogged(503, 64);
    EXPECT_EQ(acc.totals.status5xx, 1);
    EXPECT_EQ(acc.totals.errors, 1);
    EXPECT_EQ(acc.totals.bytesSent, 64);
    EXPECT_EQ(acc.totals.openConnections, 0);
    EXPECT_EQ(acc.site[0].openConnections, 0);
    EXPECT_EQ(acc.category[0][0].inFlight, 0);
    EXPECT_EQ(acc.category[0][0].errors, 1);
    EXPECT_EQ(acc.category[0][0].responseTimeSum, 0.0) << "an error adds no time";

    // "/" is in no category, a request without a host in no site.
    measureRequestRead("www.a.test", 10, "/", 1);
    measureRequestLogged(200, 10);
    measureRequestRead(nullptr, 0, "/p/x", 4);
    measureRequestLogged(200, 10);
    EXPECT_EQ(acc.totals.requests, 3);
    EXPECT_EQ(acc.site[0].requests, 2);
    EXPECT_EQ(acc.category[0][1].requests, 1);
    EXPECT_EQ(acc.totals.bytesReceived, 0) << "this front end counts received bytes";

    measureRequestRead("www.a.test", 10, "/p/y", 4);
    measureRequestLogged(200, 1);
    measureRequestRead("www.a.test", 10, "/p/z", 4);
    EXPECT_EQ(store().totalsUpdated, 0);
    measureRequestLogged(200, 1);
    EXPECT_EQ(store().totals.requests, 5) << "the fifth logged transaction publishes";
    EXPECT_EQ(store().totals.bytesReceived, 0);
}

TEST_F(Engine, ChildExitPublishesWhatIsPendingOnlyInTheProcessThatCountedIt) {
    start(apache2FrontEnd, 5);
    startChild();
    measureTransaction(get("www.a.test", "/p/x"));
    measureTransaction(get("www.a.test", "/q"));
    EXPECT_EQ(store().totalsUpdated, 0);
    // A process forked to run another program inherits the figures but must
    // not publish them.
    EXPECT_EQ(inChild([] {
                  stopChild();
                  return 0;
              }),
              0);
    EXPECT_EQ(store().totalsUpdated, 0);
    stopChild();
    EXPECT_EQ(store().totals.requests, 2);
    EXPECT_EQ(store().site[0].requests, 2);
    EXPECT_EQ(store().category[0][0].requests, 1);
    stopChild();
    EXPECT_EQ(store().totals.requests, 2) << "published once";
}

TEST_F(Engine, StopRemovesTheStoreOnlyInTheCreatorOfAFrontEndThatRemovesIt) {
    start(apache2FrontEnd, 5);
    const int id = engineState.shmid;
    EXPECT_EQ(isCreator(), 1);
    EXPECT_EQ(inChild([] { return isCreator() == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(inChild([] {
                  stopEngine();
                  return 0;
              }),
              0);
    EXPECT_TRUE(segmentExists(id));
    stopEngine();
    EXPECT_FALSE(segmentExists(id));
    EXPECT_EQ(isCreator(), 0);

    resetEngineForTests();
    start(apache1FrontEnd, 5);
    const int kept = engineState.shmid;
    stopEngine();
    EXPECT_TRUE(segmentExists(kept)) << "this front end's store outlives its server";
    void* left = attach(kept);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(static_cast<ConfigArea*>(left)->configVersion, 1000) << "not marked removed";
    const int sem = storeResults(left)[0].semaphoreId;
    shmdt(left);
    removeSemaphoreSet(sem);
    removeSegment(kept);
}

TEST_F(Engine, NothingIsCountedBeforeAStart) {
    EXPECT_EQ(isMeasuring(), 0);
    EXPECT_EQ(measureTransaction(get("www.a.test", "/p/x")), -1);
    measureRequestRead("www.a.test", 10, "/p/x", 4);
    measureRequestLogged(200, 1);
    stopChild();
    stopEngine();
    EXPECT_EQ(engineState.results, nullptr);
}

}  // namespace
