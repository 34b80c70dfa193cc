// Counting into the private accumulator and publishing it into a real store,
// read back through the reporter logic as the agent reads it.
#include "counting.h"
#include "engine.h"
#include "engine_state.h"
#include "publish.h"
#include "adapter_log.h"
#include "classify.h"
#include "front_end.h"
#include "reporter_core.h"
#include "server_info.h"
#include "store_create.h"
#include "store_semaphore.h"
#include "store_test_support.h"
#include "sys_ops.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace storetest;
using namespace qv;

namespace {

using Counters = std::array<double, TOTALS_VALUES>;
using CategoryRow = std::array<double, CATEGORY_VALUES>;

// Reader's order of the ten counters.
enum { C_CONN, C_REQ, C_ABORTED, C_ERR, C_SENT, C_RECEIVED, C_OPEN, C_3XX, C_4XX, C_5XX };
// and of a category row.
enum { K_REQ, K_ERR, K_ABORTED, K_SENT, K_AVERAGE, K_INFLIGHT };

// The two site pushes in start() must agree with these figures: readSites and readCategories size
// their buffers and name the last site of a reading cycle from them.
constexpr int SITES = 2;
constexpr int CATEGORIES[SITES] = {3, 2};

// One test process plays both sides of a store. As the server child it counts into
// engineState.results and publishes with writeResult; as the agent it pushes the configuration and
// reads through address. Tests can therefore compare the accumulator, the raw structure in
// engineState.shmPtr[0] and what a reader gets. Each test starts on its own store.
class Publication : public testing::Test {
protected:
    void SetUp() override {
        // engineState is global to the process, so what an earlier test left must go before
        // start() looks at storeAlive.
        resetEngineForTests();
        start(&apache2FrontEnd, WS_THREADED_APACHE);
    }

    void TearDown() override {
        // address is still 0 if start() failed before attaching; there is then nothing to detach.
        if (address > 0) reporterDetach(address);
        // start() also calls this method in the middle of a test. Resetting the address keeps the
        // next teardown from detaching the same attachment twice.
        address = 0;
        removeStore();
        setAdapterLogPath("");
        resetEngineForTests();
    }

    // A new store for the front end, configured by the agent with two sites.
    void start(const FrontEnd* fe, int kind) {
        // A test may call start() again to change the front end. The running store is then taken
        // down first, so pointers and references into it or into the accumulator must be fetched
        // anew afterwards.
        if (engineState.storeAlive) TearDown();
        selectFrontEnd(*fe);
        webServerType = kind;
        const std::string dir = qvtest::makeTempDir("publish");
        setAdapterLogPath((dir + "/web_log").c_str());
        const std::string infoFile = dir + "/error_log.qv";
        resetEndpointTables();
        const EngineStart engineStart{.frontEnd = fe, .infoFile = infoFile.c_str(), .serverType = kind};
        ASSERT_EQ(startEngine(engineStart), 1);
        // Attaches as the agent does. The reader calls below take this address together with the
        // segment id, while the publishing side goes through engineState.shmPtr.
        address = reporterCheckShmid(engineState.shmid);
        ASSERT_GT(address, 0);
        // Three patterns here and two below, matching CATEGORIES.
        pushSite(0, "www.a.test", {"/a/*", "/b/*", "*"});
        pushSite(1, "www.b.test", {"/x/*", "/y/*"});
        // As a child does at start-up.
        ASSERT_EQ(refreshConfigCopy(engineState.config, engineState.shmConfig), 1);
        // Stops here unless the private configuration copy has taken in both pushes; publication
        // works by that copy, not by the one in the store.
        ASSERT_EQ(engineState.config.area.siteCount, SITES);
        // Index of the structure that writeResult publishes into; the expectations below all look
        // at shmPtr[0].
        engineState.bucketNumber = 0;
        engineState.currentRequestCount = 0;
    }

    // Each pattern also serves as its category's name. siteCount is SITES in each push, so even
    // the first one announces both sites. A test can push a site again to leave a newer
    // configuration in the store.
    void pushSite(int site, const char* name, std::initializer_list<const char*> patterns) {
        std::vector<const char*> names, lists;
        for (const char* p : patterns) {
            names.push_back(p);
            lists.push_back(p);
        }
        SiteConfigPush push{};
        push.site = site;
        // push borrows these arrays, so the vectors have to outlive the pushSiteConfig call.
        push.categoryNames = names.data();
        push.categoryPatterns = lists.data();
        push.categoryCount = static_cast<int>(names.size());
        push.period = 60;
        push.siteName = name;
        push.siteCount = SITES;
        ASSERT_EQ(pushSiteConfig(engineState.shmid, address, push), 1);
    }

    // Counts one transaction into the private accumulator. The tests call writeResult themselves
    // to bring it to the store, which lets them choose what falls into one publication.
    static void count(int site, std::initializer_list<int> categories, int statusClass, int32_t bytes,
                      double responseTime = 0.0, int32_t received = 0) {
        RequestInfo info;
        reinitializeRequestInfo(&info);
        info.site = site;
        for (int c : categories) info.categories[info.categoryCount++] = c;
        info.receivedBytes = received;
        countTransaction(*engineState.results, info, statusClass, bytes, responseTime);
    }

    // Reading consumes: a second call without a publication in between returns zeros. A failed
    // read is reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    Counters readTotals() const {
        Counters v{};
        EXPECT_EQ(reportTotals(engineState.shmid, address, engineState.numStructures, v.data(), TOTALS_VALUES), 1);
        return v;
    }
    // One reading cycle over both sites: blocks and categories.
    std::vector<Counters> readSites() const {
        std::vector<Counters> out(SITES);
        // Sites are read in ascending order, and each call also names SITES - 1 as the last site
        // of the cycle.
        for (int s = 0; s < SITES; ++s)
            EXPECT_EQ(reportSite(engineState.shmid, address, engineState.numStructures, s, SITES - 1, out[s].data(), TOTALS_VALUES), 1);
        return out;
    }
    std::vector<std::vector<CategoryRow>> readCategories() const {
        std::vector<std::vector<CategoryRow>> out(SITES);
        for (int s = 0; s < SITES; ++s) {
            // The rows get their final size before their addresses are taken; a later resize could
            // move them and leave the pointers in rows dangling.
            out[s].resize(CATEGORIES[s]);
            std::vector<double*> rows;
            std::vector<int> lengths;
            for (auto& r : out[s]) {
                rows.push_back(r.data());
                lengths.push_back(CATEGORY_VALUES);
            }
            EXPECT_EQ(reportCategories(engineState.shmid, address, engineState.numStructures, s, CATEGORIES[s], SITES - 1, rows.data(),
                                       lengths.data(), CATEGORIES[s]),
                      1);
        }
        return out;
    }

    // Builds an expected block in the order of the C_ constants. The aborted and open counters are
    // fixed at 0, so comparing with a block also checks that neither was published.
    static Counters block(double conn, double req, double err, double sent, double received, double s3, double s4,
                          double s5) {
        return {conn, req, 0, err, sent, received, 0, s3, s4, s5};
    }
    // Expected category row in the order of the K_ constants, with aborted requests fixed at 0.
    // average is in seconds and covers the requests that were timed, not those that ended in
    // error.
    static CategoryRow row(double req, double err, double sent, double average, double inFlight = 0) {
        return {req, err, 0, sent, average, inFlight};
    }

    // The agent's attachment to the current store, 0 while there is none.
    int64_t address = 0;
};

// What a read of consumed figures returns. Received bytes are 0 here too, not NOT_MEASURED, even
// with a front end that does not count them.
const Counters ZERO{};

TEST_F(Publication, TwoPublicationsWithoutAReadAddUpAndAReadAfterAReadYieldsZeros) {
    count(0, {0}, 2, 100, 0.5);
    count(0, {0, 2}, 3, 50, 1.5);
    writeResult(*engineState.results);
    count(1, {1}, 4, 10);
    // Belongs to site 1 but to no category, so the site will show two requests while its category
    // rows add up to one.
    count(1, {}, 5, 20);
    count(-1, {}, 2, 7);  // a host of no site
    writeResult(*engineState.results);

    // Bytes are 100 + 50 + 10 + 20 + 7 = 187, including the transaction without a site. The two
    // errors are the 4xx and the 5xx.
    EXPECT_EQ(readTotals(), block(5, 5, 2, 187, NOT_MEASURED, 1, 1, 1));
    const auto sites = readSites();
    EXPECT_EQ(sites[0], block(2, 2, 0, 150, NOT_MEASURED, 1, 0, 0));
    EXPECT_EQ(sites[1], block(2, 2, 2, 30, NOT_MEASURED, 0, 1, 1));
    const auto cats = readCategories();
    // The average is (0.5 + 1.5) / 2 = 1.0 over the two requests of this category; category 2
    // below saw just the second one, hence 1.5.
    EXPECT_EQ(cats[0][0], row(2, 0, 150, 1.0));
    EXPECT_EQ(cats[0][1], row(0, 0, 0, 0.0));
    EXPECT_EQ(cats[0][2], row(1, 0, 50, 1.5));
    EXPECT_EQ(cats[1][0], row(0, 0, 0, 0.0));
    // The single request here was a 4xx, which is not timed. No answered request is left to divide
    // by, and the average comes out as 0.
    EXPECT_EQ(cats[1][1], row(1, 1, 10, 0.0));

    // Consumed: the shared counters still hold them, a read yields nothing.
    EXPECT_EQ(engineState.shmPtr[0].totals.requests, 5);
    EXPECT_EQ(readTotals(), ZERO);
    EXPECT_EQ(readSites(), std::vector<Counters>(SITES, ZERO));
    EXPECT_EQ(readCategories()[0][0], row(0, 0, 0, 0.0));
}

TEST_F(Publication, AReadBetweenTwoPublicationsLeavesOnlyTheSecond) {
    count(0, {0, 1}, 2, 100, 2.0);
    writeResult(*engineState.results);
    // All three parts are read, because totals, sites and categories are each marked as consumed
    // on their own.
    readTotals();
    readSites();
    readCategories();

    count(0, {1}, 4, 30);
    writeResult(*engineState.results);
    EXPECT_EQ(engineState.shmPtr[0].totals.requests, 1) << "the consumed part was zeroed before adding";
    EXPECT_EQ(readTotals(), block(1, 1, 1, 30, NOT_MEASURED, 0, 1, 0));
    EXPECT_EQ(readSites()[0], block(1, 1, 1, 30, NOT_MEASURED, 0, 1, 0));
    const auto cats = readCategories();
    // The second publication did not count into this category, yet its old figures are gone: a
    // consumed part is cleared as a whole, not just where new figures arrive.
    EXPECT_EQ(cats[0][0], row(0, 0, 0, 0.0));
    EXPECT_EQ(cats[0][1], row(1, 1, 30, 0.0));
}

TEST_F(Publication, OnlyDirtyPartsOfTheStoreChange) {
    // Unread site and category figures in the store; totals already read.
    count(0, {0}, 2, 100, 1.0);
    writeResult(*engineState.results);
    readTotals();
    // At this point the totals are consumed while sites and categories are still unread. The next
    // publication must treat the parts differently: replace the first, leave the other two alone.
    const ResultStruct before = engineState.shmPtr[0];
    ASSERT_EQ(before.sitesUpdated, 1);
    ASSERT_EQ(before.categoriesUpdated, 1);

    count(-1, {}, 3, 8);  // no host matched: totals only
    writeResult(*engineState.results);
    EXPECT_EQ(engineState.shmPtr[0].sitesUpdated, 1);
    EXPECT_EQ(engineState.shmPtr[0].categoriesUpdated, 1);
    EXPECT_EQ(std::memcmp(&engineState.shmPtr[0].site, &before.site, sizeof before.site), 0);
    EXPECT_EQ(std::memcmp(&engineState.shmPtr[0].category, &before.category, sizeof before.category), 0);
    // One request with 8 bytes: the 100 bytes read earlier were cleared before adding.
    EXPECT_EQ(readTotals(), block(1, 1, 0, 8, NOT_MEASURED, 1, 0, 0));

    // Consumed sites and categories stay as the reads left them.
    readSites();
    readCategories();
    // The same check with the flags the other way round: now sites and categories are consumed,
    // and a publication of totals alone must neither zero them nor mark them as updated.
    const ResultStruct consumed = engineState.shmPtr[0];
    count(-1, {}, 2, 1);
    writeResult(*engineState.results);
    EXPECT_EQ(engineState.shmPtr[0].sitesUpdated, consumed.sitesUpdated);
    EXPECT_EQ(engineState.shmPtr[0].categoriesUpdated, consumed.categoriesUpdated);
    EXPECT_EQ(std::memcmp(&engineState.shmPtr[0].site, &consumed.site, sizeof consumed.site), 0);
    EXPECT_EQ(std::memcmp(&engineState.shmPtr[0].category, &consumed.category, sizeof consumed.category), 0);
    EXPECT_EQ(readSites(), std::vector<Counters>(SITES, ZERO));
}

TEST_F(Publication, AfterPublishingTheAccumulatorIsCleanButKeepsItsGauges) {
    count(0, {0}, 5, 100);
    count(1, {1}, 2, 10, 0.25);
    // Gauges describe a present state rather than a sum, so publishing must not reset them as it
    // does the counters.
    engineState.results->totals.openConnections = 4;
    engineState.results->site[0].openConnections = 2;
    engineState.results->category[0][0].inFlight = 3;
    writeResult(*engineState.results);

    ResultStruct expected{};
    // Cleared totals carry NOT_MEASURED under a front end that does not count received bytes,
    // whereas cleared site blocks hold a plain 0.
    expected.totals.bytesReceived = NOT_MEASURED;
    expected.totals.openConnections = 4;
    expected.site[0].openConnections = 2;
    expected.category[0][0].inFlight = 3;
    // Comparing the whole structure bytewise also covers the three updated flags, which have to be
    // back at 0, and sites and categories this test never used.
    EXPECT_EQ(std::memcmp(engineState.results, &expected, sizeof expected), 0);

    // Gauges of the accumulator: openConnections is not published, inFlight is.
    EXPECT_EQ(readTotals()[C_OPEN], 0);
    EXPECT_EQ(readSites()[0][C_OPEN], 0);
    EXPECT_EQ(readCategories()[0][0], row(1, 1, 100, 0.0, 3));
}

TEST_F(Publication, APublicationThatCannotTakeTheSemaphoreKeepsTheFiguresAndTheConfiguration) {
    count(0, {0}, 2, 100, 1.0);
    // Site 1 shrinks from two categories to one. The private copy keeps saying 2 until a
    // publication succeeds, which makes categoryCount[1] show whether a refresh took place.
    pushSite(1, "www.b.test", {"/x/*"});  // a newer configuration waits in the store
    const ResultStruct accumulated = *engineState.results;
    const ResultStruct stored = engineState.shmPtr[0];
    const int sem = engineState.shmPtr[0].semaphoreId;

    // Held by a process that then dies: its undo frees the semaphore.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // The child reports the outcome either way, so a failed wait ends the test at the
        // assertion on 'y' instead of leaving the parent blocked in read.
        char c = storeSemWait(sem, 1000) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char got = 0;
    // Blocks until the child has answered, so the publication below is certain to meet a held
    // semaphore.
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    ASSERT_EQ(got, 'y');
    writeResult(*engineState.results);  // gives up after its short bound
    EXPECT_EQ(std::memcmp(engineState.results, &accumulated, sizeof accumulated), 0);
    EXPECT_EQ(std::memcmp(&engineState.shmPtr[0], &stored, sizeof stored), 0);
    EXPECT_EQ(engineState.config.area.categoryCount[1], 2) << "no refresh without a publication";

    kill(holder, SIGKILL);
    // Waiting for the child matters beyond reaping it: once waitpid returns, the process has
    // exited and its semaphore undo has been applied, so the next publication can take the
    // semaphore.
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // The figures kept from the failed attempt go out now, once: the read below shows a single
    // request with 100 bytes.
    writeResult(*engineState.results);
    EXPECT_EQ(readTotals(), block(1, 1, 0, 100, NOT_MEASURED, 0, 0, 0));
    EXPECT_EQ(engineState.config.area.categoryCount[1], 1) << "refreshed after the publication";

    // Semaphores deleted (the store is being removed): nothing is published.
    count(0, {0}, 2, 5);
    const ResultStruct pending = *engineState.results;
    storeSemDelete(sem);
    writeResult(*engineState.results);
    EXPECT_EQ(std::memcmp(engineState.results, &pending, sizeof pending), 0);
    // The totals were read above, so a flag still at 0 shows that nothing has been published
    // since. The request left in the store is the one already read.
    EXPECT_EQ(engineState.shmPtr[0].totalsUpdated, 0);
    EXPECT_EQ(engineState.shmPtr[0].totals.requests, 1);
}

// Runs the same steps under four front ends. They differ in whether received bytes are counted,
// whether a negative gauge is stored as 0 or as it is, and whether a category's gauge is published
// when its site counted nothing.
TEST_F(Publication, ReceivedBytesAndNegativeGaugesAsTheFrontEndPublishesThem) {
    struct Case {
        const FrontEnd* frontEnd;
        int kind;
        double received;         // what a read shows for 7 received bytes
        int32_t storedInFlight;  // store's inFlight after publishing -2
        int32_t idleGauge;       // store's inFlight of a category whose site counted nothing
    } cases[] = {
        {&apache2FrontEnd, WS_THREADED_APACHE, NOT_MEASURED, 0, 0},
        {&apache1FrontEnd, WS_PREFORK, 7, 0, 4},
        {&nsapiFrontEnd, WS_IPLANET6, 7, 0, 0},
        {&shimFrontEnd, WS_PREFORK, 7, -2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frontEnd->name);
        // Replaces the store of the previous round, or the one from SetUp in the first.
        start(c.frontEnd, c.kind);
        count(0, {0}, 2, 10, 0.0, 7);
        engineState.results->category[0][0].inFlight = -2;
        // A request in progress in a front end with category gauges.
        engineState.results->category[1][1].inFlight = 4;
        writeResult(*engineState.results);
        EXPECT_EQ(engineState.shmPtr[0].category[0][0].inFlight, c.storedInFlight);
        EXPECT_EQ(engineState.shmPtr[0].category[1][1].inFlight, c.idleGauge);
        writeResult(*engineState.results);  // nothing new: the gauge alone is not published again
        count(0, {1}, 2, 1);
        writeResult(*engineState.results);  // the gauge is published with every publication of the categories
        // Three calls but two publications of the gauge: with an idle gauge of 4 the unread store
        // goes from 4 to 4 + 4 = 8. Had the middle call published as well, it would be 12.
        EXPECT_EQ(engineState.shmPtr[0].category[1][1].inFlight, 2 * c.idleGauge);
        EXPECT_EQ(readTotals()[C_RECEIVED], c.received);
        EXPECT_EQ(readSites()[0][C_RECEIVED], c.received);
        // The cleared accumulator begins its next round with a countable 0 or with the marker,
        // depending on the front end.
        EXPECT_EQ(engineState.results->totals.bytesReceived, c.frontEnd->countsBytesReceived ? 0 : NOT_MEASURED);
    }
}

// A front end with one request at a time (the socket shim's prefork
// process) names the sites that may hold figures without having counted a
// request since the last publication: the site of its request in progress,
// and those the last publication left with a category gauge, which it
// says. Any other site is neither read nor zeroed.
TEST_F(Publication, WithCarriedSitesOnlyTheSitesThatCountedARequestOrAreCarriedAreVisited) {
    start(&shimFrontEnd, WS_PREFORK);
    // Taken after start(), which replaces the store and the accumulator that SetUp made.
    ResultStruct& acc = *engineState.results;
    const ResultStruct& store = engineState.shmPtr[0];
    RequestInfo request;
    reinitializeRequestInfo(&request);
    request.site = 1;
    request.categories[request.categoryCount++] = 1;
    countRequestHead(acc, request, true);
    acc.site[0].bytesSent = 5;  // what the front end says is not there

    // A bit mask used in both directions, bit s standing for site s. Going in, it names sites to
    // visit besides those that counted a request; coming out, it names those left with a category
    // in flight. The same variable thus feeds the next call.
    uint32_t carried = 0;
    PublishOptions options;
    options.carriedSites = &carried;
    ASSERT_EQ(writeResult(acc, options), 1);
    EXPECT_EQ(store.site[1].requests, 1);
    EXPECT_EQ(store.category[1][1].inFlight, 1);
    EXPECT_EQ(carried, 1U << 1) << "site 1 is left with a category in flight";
    EXPECT_EQ(store.site[0].bytesSent, 0) << "site 0 neither counted a request nor is carried";
    EXPECT_EQ(acc.site[0].bytesSent, 5);

    // The request's response, after the publication: its site counts no
    // request in this round, and is visited as carried.
    countBytesSent(acc, request, 70);
    countResponse(acc, request, 2, LOWER_IN_FLIGHT_ABOVE_ZERO);
    // carried still holds 1 << 1 from the first call, and that alone makes site 1 visited: without
    // it the 70 bytes would stay in the accumulator, as the 5 bytes of site 0 do.
    ASSERT_EQ(writeResult(acc, options), 1);
    EXPECT_EQ(store.site[1].bytesSent, 70);
    EXPECT_EQ(store.category[1][1].bytesSent, 70);
    EXPECT_EQ(acc.site[1].bytesSent, 0);
    EXPECT_EQ(acc.category[1][1].bytesSent, 0);
    EXPECT_EQ(carried, 0U) << "no gauge left; the request in progress is the front end's to add";
    EXPECT_EQ(acc.site[0].bytesSent, 5);
}

TEST_F(Publication, SitesAndCategoriesBeyondTheConfigurationAreNeitherPublishedNorTouched) {
    count(0, {0}, 2, 1);
    // Two sites are configured, with three and two categories, so site 5, category 7 of site 0 and
    // category 2 of site 1 all lie outside.
    engineState.results->site[5].requests = 9;          // figures no configured site owns
    engineState.results->category[0][7].requests = 9;
    engineState.results->category[1][2].requests = 9;
    // Nothing has been published yet, so sitesUpdated is 0 and the part counts as consumed. The 4
    // is cleared, and the accumulator's 9 is not added: the result is 0.
    engineState.shmPtr[0].site[5].requests = 4;         // left by someone in the store
    writeResult(*engineState.results);
    EXPECT_EQ(engineState.shmPtr[0].site[5].requests, 0) << "a consumed part is zeroed whole";
    EXPECT_EQ(engineState.shmPtr[0].category[0][7].requests, 0);
    EXPECT_EQ(engineState.shmPtr[0].category[1][2].requests, 0);
    EXPECT_EQ(engineState.shmPtr[0].site[0].requests, 1);
}

TEST_F(Publication, CountersWrapLikeTheirThirtyTwoBitFields) {
    // Each amount fits its field in the accumulator. The overflow arises in the store, when the
    // second publication adds to the first.
    count(0, {0}, 2, INT32_MAX);
    writeResult(*engineState.results);
    count(0, {0}, 2, 10);
    writeResult(*engineState.results);
    // INT32_MAX + 10 exceeds the range by 10; the first step past the maximum lands on INT32_MIN,
    // the other nine give INT32_MIN + 9.
    EXPECT_EQ(engineState.shmPtr[0].totals.bytesSent, INT32_MIN + 9);
    EXPECT_EQ(engineState.shmPtr[0].site[0].bytesSent, INT32_MIN + 9);
    EXPECT_EQ(engineState.shmPtr[0].category[0][0].bytesSent, INT32_MIN + 9);
}

TEST_F(Publication, NothingHappensWithoutAStoreOrOutsideItsStructures) {
    count(0, {0}, 2, 1);
    const ResultStruct pending = *engineState.results;
    // One index below the store's structures and two beyond them. Each attempt must leave the
    // figures in the accumulator, ready for a later publication.
    for (int bucket : {-1, 1, 7}) {
        engineState.bucketNumber = bucket;
        writeResult(*engineState.results);
        EXPECT_EQ(std::memcmp(engineState.results, &pending, sizeof pending), 0);
    }
    engineState.bucketNumber = 0;
    ResultStruct* store = engineState.shmPtr;
    engineState.shmPtr = nullptr;
    writeResult(*engineState.results);
    EXPECT_EQ(std::memcmp(engineState.results, &pending, sizeof pending), 0);
    // Restored before teardown, which has a store to remove.
    engineState.shmPtr = store;
    // Looks at the structure itself after all four attempts, since an unchanged accumulator alone
    // would not show that the store was left alone.
    EXPECT_EQ(store[0].totalsUpdated, 0);
}

// ---- counting, zeroing, response time -------------------------------------------

class Accumulator : public testing::Test {
protected:
    void SetUp() override {
        resetEngineForTests();
        selectFrontEnd(apache2FrontEnd);
        ASSERT_EQ(createResultStruct(WS_PREFORK), 1);
    }
    void TearDown() override { resetEngineForTests(); }
};

// Classes 4 and 5 are errors and are not timed. Class 6 is the odd one: it is no error, yet its
// response time is left out as well. Class 0 is timed like a success.
TEST_F(Accumulator, CountsEachTransactionByStatusClassIntoTotalsSiteAndCategories) {
    struct Case {
        int statusClass;
        int s3, s4, s5, errors;
        bool timed;
    } cases[] = {
        {1, 0, 0, 0, 0, true}, {2, 0, 0, 0, 0, true}, {3, 1, 0, 0, 0, true},
        {4, 0, 1, 0, 1, false}, {5, 0, 0, 1, 1, false}, {6, 0, 0, 0, 0, false}, {0, 0, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusClass);
        // A full reset for each case, so that the expectations can be absolute values.
        reinitializeResult(engineState.results, 1, PART_ALL);
        engineState.currentRequestCount = 0;
        RequestInfo info;
        reinitializeRequestInfo(&info);
        info.site = 3;
        info.categoryCount = 2;
        info.categories[0] = 4;
        info.categories[1] = 14;
        countTransaction(*engineState.results, info, c.statusClass, 120, 0.75);
        for (const CounterBlock* b : {&engineState.results->totals, &engineState.results->site[3]}) {
            EXPECT_EQ(b->connections, 1);
            EXPECT_EQ(b->requests, 1);
            EXPECT_EQ(b->bytesSent, 120);
            // Counting puts the marker into the site block too, which holds 0 after a reset.
            EXPECT_EQ(b->bytesReceived, NOT_MEASURED);
            EXPECT_EQ(b->status3xx, c.s3);
            EXPECT_EQ(b->status4xx, c.s4);
            EXPECT_EQ(b->status5xx, c.s5);
            EXPECT_EQ(b->errors, c.errors);
            EXPECT_EQ(b->openConnections, 0);
        }
        for (int k : {4, 14}) {
            const CategoryResult& r = engineState.results->category[3][k];
            EXPECT_EQ(r.requests, 1);
            EXPECT_EQ(r.bytesSent, 120);
            EXPECT_EQ(r.errors, c.errors);
            EXPECT_EQ(r.responseTimeSum, c.timed ? 0.75 : 0.0);
        }
        EXPECT_EQ(engineState.results->category[3][5].requests, 0);
        EXPECT_EQ(engineState.results->totalsUpdated, 1);
        EXPECT_EQ(engineState.results->sitesUpdated, 1);
        EXPECT_EQ(engineState.results->categoriesUpdated, 1);
    }
}

TEST_F(Accumulator, WithoutASiteOnlyTheTotalsCountAndCategoriesNeedASite) {
    RequestInfo info;
    reinitializeRequestInfo(&info);
    info.categoryCount = 1;  // categories of no site are not counted
    info.categories[0] = 0;
    // One value below the range, the first one past it and one far beyond: all three count towards
    // the totals and nothing else.
    for (int site : {-1, MAX_WEB_SITES, 1000}) {
        info.site = site;
        countTransaction(*engineState.results, info, 2, 5, 1.0);
    }
    EXPECT_EQ(engineState.results->totals.requests, 3);
    EXPECT_EQ(engineState.results->totalsUpdated, 1);
    EXPECT_EQ(engineState.results->sitesUpdated, 0);
    EXPECT_EQ(engineState.results->categoriesUpdated, 0);
    EXPECT_EQ(engineState.results->category[0][0].requests, 0);

    // A site with no category leaves the categories clean; bad numbers are skipped.
    info.site = 0;
    info.categoryCount = 0;
    countTransaction(*engineState.results, info, 2, 5, 1.0);
    EXPECT_EQ(engineState.results->categoriesUpdated, 0);
    info.categoryCount = 3;
    // The invalid numbers come first on purpose: category 1 is counted only if they are skipped
    // one by one rather than ending the loop.
    info.categories[0] = -1;
    info.categories[1] = MAX_CATEGORIES;
    info.categories[2] = 1;
    countTransaction(*engineState.results, info, 2, 5, 1.0);
    EXPECT_EQ(engineState.results->category[0][1].requests, 1);
}

TEST_F(Accumulator, ZeroingClearsItsPartGaugesOnlyWhenFullAndNeverThePadding) {
    struct Case {
        int part;
        bool totals, sites, categories;
    } cases[] = {
        {PART_CATEGORIES, false, false, true},
        {PART_TOTALS, true, false, false},
        {PART_ALL, true, true, true},
        {PART_SITES, false, true, false},
    };
    for (const auto& c : cases) {
        for (int full : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "part " << c.part << " full " << full);
            ResultStruct r;
            // A nonzero pattern in each byte makes an untouched field distinguishable from a
            // cleared one, padding included. An int32_t filled this way reads 0x11111111; the
            // doubles get a legible 2.5 instead.
            std::memset(&r, 0x11, sizeof r);
            for (auto& site : r.category)
                for (auto& cat : site) cat.responseTimeSum = 2.5;
            const ResultStruct before = r;
            reinitializeResult(&r, full, c.part);

            const int32_t filler = before.totals.requests;
            // The rule under test: a field is cleared if its part was asked for, except that a
            // gauge also needs full. For PART_SITES with full 0, connections becomes 0 while
            // openConnections keeps the filler.
            auto kept = [&](bool zeroed, int32_t value, bool gauge) {
                return (zeroed && (full || !gauge)) ? 0 : value;
            };
            EXPECT_EQ(r.totals.requests, kept(c.totals, filler, false));
            EXPECT_EQ(r.totals.status5xx, kept(c.totals, filler, false));
            // Clearing the totals sets the marker regardless of full, because apache2FrontEnd does
            // not count received bytes. Site blocks get 0 instead, as checked below.
            EXPECT_EQ(r.totals.bytesReceived, c.totals ? NOT_MEASURED : filler);
            EXPECT_EQ(r.totals.openConnections, kept(c.totals, filler, true));
            EXPECT_EQ(r.totalsUpdated, c.totals ? 0 : filler);
            for (const CounterBlock& b : r.site) {
                EXPECT_EQ(b.connections, kept(c.sites, filler, false));
                EXPECT_EQ(b.bytesReceived, kept(c.sites, filler, false));
                EXPECT_EQ(b.openConnections, kept(c.sites, filler, true));
            }
            EXPECT_EQ(r.sitesUpdated, c.sites ? 0 : filler);
            for (auto& site : r.category) {
                for (const CategoryResult& k : site) {
                    EXPECT_EQ(k.abortedRequests, kept(c.categories, filler, false));
                    EXPECT_EQ(k.responseTimeSum, c.categories ? 0.0 : 2.5);
                    EXPECT_EQ(k.inFlight, kept(c.categories, filler, true));
                    EXPECT_EQ(k.padding, filler);
                }
            }
            EXPECT_EQ(r.categoriesUpdated, c.categories ? 0 : filler);
            // Survives even PART_ALL with full set. The structures in the store are of this same
            // type, and losing the id there would cut publishers off from the semaphore.
            EXPECT_EQ(r.semaphoreId, filler);
        }
    }
    reinitializeResult(nullptr, 1, PART_ALL);  // nothing to do
}

TEST_F(Accumulator, ReceivedBytesZeroWhereTheFrontEndCountsThem) {
    selectFrontEnd(apache1FrontEnd);
    // SetUp prepared the accumulator under another front end, so it has to be reset after the
    // switch for the received bytes to start at 0.
    reinitializeResult(engineState.results, 1, PART_ALL);
    EXPECT_EQ(engineState.results->totals.bytesReceived, 0);
    RequestInfo info;
    reinitializeRequestInfo(&info);
    info.site = 0;
    info.receivedBytes = 40;
    countTransaction(*engineState.results, info, 2, 1, 0.0);
    EXPECT_EQ(engineState.results->totals.bytesReceived, 40);
    EXPECT_EQ(engineState.results->site[0].bytesReceived, 40);
}

// A negative difference is returned as 0 under both front ends; whether it is also logged depends
// on logsNegativeResponseTime. The first case borrows across the second: 3.1 - 1.9 = 1.2. The last
// crosses the 32-bit limit, where INT32_MIN - INT32_MAX wraps to 1.
TEST(DiffTime, SecondsBetweenTwoClockReadingsAndZeroWhenNegative) {
    const std::string log = qvtest::makeTempDir("difftime") + "/web_log";
    struct Case {
        int32_t s0, us0, s1, us1;
        double expected;
        bool negative;
    } cases[] = {
        {1, 900000, 3, 100000, 1.2, false},
        {5, 0, 5, 0, 0.0, false},
        {2, 900000, 3, 100000, 0.2, false},
        {1700000000, 999999, 1700000001, 0, 0.000001, false},
        {3, 100000, 1, 900000, 0.0, true},
        {10, 500000, 10, 400000, 0.0, true},
        {INT32_MAX, 0, INT32_MIN, 0, 1.0, false},  // differences wrap as 32-bit values
    };
    for (const FrontEnd* fe : {&apache2FrontEnd, &apache1FrontEnd}) {
        selectFrontEnd(*fe);
        setAdapterLogPath(log.c_str());
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << fe->name << " " << c.s0 << "." << c.us0 << " to " << c.s1 << "." << c.us1);
            unlink(log.c_str());
            // Without closing, a log still open from the previous case would go on receiving
            // messages in the file just unlinked, and readFile would not see them.
            closeAdapterLog();
            EXPECT_NEAR(diffTime(c.s0, c.us0, c.s1, c.us1), c.expected, 1e-9);
            const bool logs = c.negative && fe->logsNegativeResponseTime;
            // The front end's log form decides where a message ends up: in the log set above or in
            // the one under the agent's home directory.
            const std::string written = fe->logForm == LOG_PER_SERVER
                                            ? qvtest::readFile(log)
                                            : qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log");
            EXPECT_EQ(written.find("Response Time < 0\n") != std::string::npos, logs);
            // Cleared here so that a message from this case cannot be mistaken for one of the
            // next.
            unlink((qvtest::agentHomeDir() + "/logs/web_log").c_str());
        }
    }
    setAdapterLogPath("");
    resetEngineForTests();
}

}  // namespace
