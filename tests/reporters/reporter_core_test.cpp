// The reporters' logic on real System V stores: the hand-over (each read
// consumes exactly what it read, under the structure's semaphore), the rows
// handed to Java, configuration pushes, pattern lists, the attachments a
// library made and their removal on behalf of the server, and every argument
// out of range.
#include "reporter_core.h"

#include "store_semaphore.h"
#include "temp_home.h"
#include "test_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qv::REPORTER_WAIT_MS;
using qv::storeSemSignal;
using qv::storeSemWait;

namespace {

// Addresses cross to Java as 64-bit integers. Going through uintptr_t makes the conversion to a
// pointer well defined for the platform's pointer width.
void* addressPointer(int64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// Arguments follow the order of the struct's fields, so counters(100) has 101 connections, 102
// requests, 103 bytes sent and 104 bytes received.
CounterBlock counters(int32_t base) {
    // Distinct figures per field, so a field read into the wrong element shows.
    return CounterBlock{base + 1, base + 2, base + 3, base + 4, base + 5,
                        base + 6, base + 7, base + 8, base + 9, base + 10};
}

// The row order handed to Java.
std::vector<double> row(const CounterBlock& b) {
    // This order differs from the struct's: aborted connections and errors come before the byte
    // counts. counters(100) becomes 101, 102, 106, 105, 103, 104, 107, 108, 109, 110. The tests
    // that index a row rely on it: 1 is requests, 4 bytes sent and 5 bytes received.
    return {double(b.connections), double(b.requests), double(b.abortedConnections), double(b.errors),
            double(b.bytesSent), double(b.bytesReceived), double(b.openConnections), double(b.status3xx),
            double(b.status4xx), double(b.status5xx)};
}

// Adds element by element, as the reporter adds structures. b must be at least as long as a.
std::vector<double> sumRows(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] + b[i];
    return r;
}

// The row starts out as -99, a value the expected figures don't contain, so an element that the
// call leaves unwritten shows up in the comparison.
std::vector<double> readTotals(TestStore& s, int structures) {
    std::vector<double> v(TOTALS_VALUES, -99.0);
    EXPECT_EQ(reportTotals(s.shmid(), s.address(), structures, v.data(), TOTALS_VALUES), 1);
    return v;
}

// lastSite is the last site of the agent's cycle. Tests pass it equal to site to make the read the
// closing one, which must still leave the flags raised.
std::vector<double> readSite(TestStore& s, int site, int lastSite) {
    std::vector<double> v(TOTALS_VALUES, -99.0);
    EXPECT_EQ(reportSite(s.shmid(), s.address(), s.structures(), site, lastSite, v.data(), TOTALS_VALUES), 1);
    return v;
}

// Rows in the form the reporter takes them: an array of pointers and an array of lengths. ptrs
// points into the vectors of data, so those must not be resized, and a copy of the object would
// still point into the original.
struct CategoryRows {
    explicit CategoryRows(int count, int length = CATEGORY_VALUES)
        : data(count, std::vector<double>(length, -99.0)), ptrs(count), lengths(count, length) {
        for (int c = 0; c < count; ++c) ptrs[c] = data[c].data();
    }
    // The number of rows is passed separately from categoryCount. Tests can so ask for more
    // categories than there are rows, or offer more rows than there are categories.
    int read(TestStore& s, int site, int categoryCount, int lastSite) {
        return reportCategories(s.shmid(), s.address(), s.structures(), site, categoryCount, lastSite, ptrs.data(),
                                lengths.data(), static_cast<int>(ptrs.size()));
    }
    std::vector<std::vector<double>> data;
    std::vector<double*> ptrs;
    std::vector<int> lengths;
};

const std::vector<double> ZEROS(TOTALS_VALUES, 0.0);
const CounterBlock ZERO_BLOCK = {};

// ---- hand-over ---------------------------------------------------------------

TEST(ReporterHandOver, NeverPublishedStoreReadsZerosEverywhere) {
    TestStore store(2);
    // No flag has been raised, yet the call succeeds and must overwrite the -99 filling with
    // zeros. Nothing new to report is not an error.
    EXPECT_EQ(readTotals(store, 2), ZEROS);
    EXPECT_EQ(readSite(store, 0, 0), ZEROS);
    CategoryRows rows(3);
    ASSERT_EQ(rows.read(store, 0, 3, 0), 1);
    for (const auto& r : rows.data) EXPECT_EQ(r, std::vector<double>(CATEGORY_VALUES, 0.0));
}

TEST(ReporterHandOver, TotalsSumFlaggedStructuresClearTheirFlagsAndReadOnce) {
    TestStore store(3);
    store.publishTotals(0, counters(100));
    store.result(1).totals = counters(5000);     // published earlier and already read: flag 0
    store.publishTotals(2, counters(200));

    // Structure 1 is left out because its flag is down, although it holds figures. The requests
    // come to 102 + 202 = 304; its 5002 would stand out at once.
    EXPECT_EQ(readTotals(store, 3), sumRows(row(counters(100)), row(counters(200))));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store.result(i).totalsUpdated, 0) << i;
    // The figures stay in the store, but a second read without a publication yields zeros.
    EXPECT_EQ(store.result(0).totals.requests, 102);
    EXPECT_EQ(readTotals(store, 3), ZEROS);
}

TEST(ReporterHandOver, ApacheStoreReportsBytesReceivedNotMeasured) {
    TestStore store(1);
    CounterBlock b = {};
    b.requests = 4;
    b.bytesReceived = NOT_MEASURED;
    store.publishTotals(0, b);
    const auto v = readTotals(store, 1);
    EXPECT_EQ(v[1], 4.0);
    // The marker arrives in Java as -5 and is not turned into 0, which would read as a measured
    // value.
    EXPECT_EQ(v[5], -5.0);
}

TEST(ReporterHandOver, SiteReadConsumesExactlyTheBlockItRead) {
    TestStore store(2);
    store.publishSite(0, 0, counters(10));
    store.publishSite(0, 2, counters(20));
    store.publishSite(1, 2, counters(30));

    // Structure 1 has its site flag raised as well, because of site 2, but its block for site 0 is
    // still zero and adds nothing.
    EXPECT_EQ(readSite(store, 0, 2), row(counters(10)));
    EXPECT_EQ(readSite(store, 0, 2), ZEROS) << "a second read without a publication";
    // Site 2 of both structures is untouched by the reads of site 0, and the
    // flags stay raised for the publishers.
    EXPECT_EQ(store.result(0).site[2].requests, 22);
    EXPECT_EQ(store.result(0).sitesUpdated, 1);
    EXPECT_EQ(store.result(1).sitesUpdated, 1);
    // The flag covers a structure's sites together, so clearing it after site 0 would have lost
    // these figures. Requests are 22 + 32 = 54. A site read marks its block as consumed by zeroing
    // it instead.
    EXPECT_EQ(readSite(store, 2, 2), sumRows(row(counters(20)), row(counters(30))));
    EXPECT_EQ(readSite(store, 2, 2), ZEROS);
    for (int i = 0; i < 2; ++i)
        for (const CounterBlock& b : store.result(i).site)
            EXPECT_EQ(std::memcmp(&b, &ZERO_BLOCK, sizeof b), 0) << "structure " << i;
}

TEST(ReporterHandOver, StructureWhoseFlagIsDownContributesNothingAndKeepsItsFigures) {
    TestStore store(2);
    store.result(0).site[1] = counters(10);            // read before: the flag went down
    store.result(0).category[1][0] = CategoryResult{7, 7, 0, 0, 0, 0, 0.5};
    // This raises the flag of structure 1 only, so one read meets a structure that counts and one
    // that doesn't.
    store.addSite(1, 1, counters(0));
    EXPECT_EQ(readSite(store, 1, 1), row(counters(0)));
    CategoryRows rows(1);
    ASSERT_EQ(rows.read(store, 1, 1, 1), 1);
    EXPECT_EQ(rows.data[0], std::vector<double>(CATEGORY_VALUES, 0.0));
    // A publisher that keeps to the flags zeroes them before it adds; the
    // reader leaves them alone.
    EXPECT_EQ(store.result(0).site[1].requests, 12);
    EXPECT_EQ(store.result(0).category[1][0].requests, 7);
}

TEST(ReporterHandOver, CategoryReadConsumesExactlyTheEntriesItRead) {
    TestStore store(1);
    store.publishCategory(0, 1, 0, CategoryResult{100, 4, 1, 2, 3, 0, 1.5});
    store.publishCategory(0, 1, 1, CategoryResult{50, 2, 0, 0, 0, 0, 0.5});
    store.publishCategory(0, 2, 0, CategoryResult{9, 1, 0, 0, 0, 0, 0.25});
    store.result(0).category[1][0].padding = 0x5a5a;
    CategoryRows rows(1);
    // Arguments are site 1, one category, last site 3. With the second category and site 2 also
    // filled, the read has neighbours in both directions that it must leave alone.
    ASSERT_EQ(rows.read(store, 1, 1, 3), 1);
    // The order is requests, errors, aborted, bytes sent, average time, in flight. The average is
    // 1.5 / (4 - 1) = 0.5, since errors are not counted as answered.
    EXPECT_EQ(rows.data[0], (std::vector<double>{4, 1, 2, 100, 0.5, 3}));
    const CategoryResult& read = store.result(0).category[1][0];
    // OR-ing the integer fields gives 0 only if each of them is 0, so one check covers the five.
    EXPECT_EQ(read.requests | read.bytesSent | read.errors | read.abortedRequests | read.inFlight, 0);
    EXPECT_EQ(read.responseTimeSum, 0.0);
    EXPECT_EQ(read.padding, 0x5a5a) << "the padding word is never written";
    // Category 1 (beyond the count asked for) and site 2 stay for their reads.
    EXPECT_EQ(store.result(0).category[1][1].requests, 2);
    EXPECT_EQ(store.result(0).category[2][0].requests, 1);
    EXPECT_EQ(store.result(0).categoriesUpdated, 1);
    ASSERT_EQ(rows.read(store, 1, 1, 1), 1);
    EXPECT_EQ(rows.data[0], std::vector<double>(CATEGORY_VALUES, 0.0)) << "a second read without a publication";
    CategoryRows two(2);
    ASSERT_EQ(two.read(store, 1, 2, 2), 1);
    // The entry that the first read left alone comes now, with 0.5 / 2 = 0.25 as its average.
    // Category 0 was consumed before and contributes nothing.
    EXPECT_EQ(two.data[1], (std::vector<double>{2, 0, 0, 50, 0.25, 0}));
}

// The agent reads site 0, then site 1 as the last of its cycle, while the
// server publishes one request of site 0 (and of its category) before each
// read. Every request is read exactly once: a read never leaves the flag down
// for a publisher to zero what the other site's read has not taken yet.
TEST(ReporterHandOver, FiguresPublishedBetweenTheSiteReadsOfACycleAreReadExactlyOnce) {
    constexpr int CYCLES = 4;
    TestStore store(2);
    // One request of 100 bytes and half a second, the same in the site block and the category
    // entry, so both totals can be counted in whole requests.
    const CounterBlock one = {1, 1, 100, 0, 0, 0, 0, 0, 0, 0};
    const CategoryResult oneRequest = {100, 1, 0, 0, 0, 0, 0.5};
    auto publish = [&](int structure) {
        store.addSite(structure, 0, one);
        store.addCategory(structure, 0, 0, oneRequest);
    };
    double siteRequests = 0, categoryRequests = 0, categoryBytes = 0;
    auto readSiteAndCategories = [&](int site) {
        siteRequests += readSite(store, site, 1)[1];
        CategoryRows rows(1);
        ASSERT_EQ(rows.read(store, site, 1, 1), 1);
        categoryRequests += rows.data[0][0];
        categoryBytes += rows.data[0][3];
    };
    // The publication alternates between the structures, and one falls before each of the two
    // reads. The one before the read of site 1 belongs to site 0, so it has to survive that read
    // until the next cycle.
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        publish(cycle % 2);
        readSiteAndCategories(0);
        publish((cycle + 1) % 2);
        readSiteAndCategories(1);
    }
    // Another pass picks up the last publication, made after the final read of site 0. Four cycles
    // with two publications then give 8 requests and 800 bytes; a figure lost or read twice would
    // change that.
    readSiteAndCategories(0);
    readSiteAndCategories(1);
    EXPECT_EQ(siteRequests, 2 * CYCLES);
    EXPECT_EQ(categoryRequests, 2 * CYCLES);
    EXPECT_EQ(categoryBytes, 200.0 * CYCLES);
}

// One category entry and the average expected from it. The average is timeSum / (requests -
// errors), and 0 where the time or the divisor is not positive.
struct AverageCase {
    const char* name;
    double timeSum;
    int32_t requests;
    int32_t errors;
    double average;
};

TEST(ReporterHandOver, CategoryAverageIsTimePerAnsweredRequest) {
    const AverageCase cases[] = {
        {"three seconds over three answered", 3.0, 5, 2, 1.0},
        {"every request an error", 3.0, 5, 5, 0.0},
        {"no time", 0.0, 5, 0, 0.0},
        {"negative time", -2.0, 5, 0, 0.0},
        {"more errors than requests", 3.0, 1, 4, 0.0},
    };
    // A new store for each case keeps flags and figures of the previous one out of the sums. For
    // the first case the result is 3.0 / (5 - 2) = 1.0; for the last, 1 - 4 is negative and the
    // average must be 0.
    for (const auto& c : cases) {
        TestStore store(1);
        store.publishCategory(0, 0, 0, CategoryResult{0, c.requests, c.errors, 0, 0, 0, c.timeSum});
        CategoryRows rows(1);
        ASSERT_EQ(rows.read(store, 0, 1, 0), 1) << c.name;
        EXPECT_DOUBLE_EQ(rows.data[0][4], c.average) << c.name;
    }
}

TEST(ReporterHandOver, AverageIsTakenOverTheSumsOfAllStructures) {
    TestStore store(2);
    store.publishCategory(0, 0, 0, CategoryResult{0, 2, 0, 0, 0, 0, 1.0});
    store.publishCategory(1, 0, 0, CategoryResult{0, 4, 2, 0, 0, 0, 3.0});
    CategoryRows rows(1);
    ASSERT_EQ(rows.read(store, 0, 1, 0), 1);
    // Times, requests and errors are summed first and divided once: (1.0 + 3.0) / (6 - 2) = 1.0.
    // Adding up the averages of the structures, 0.5 and 1.5, would give 2.0.
    EXPECT_EQ(rows.data[0], (std::vector<double>{6, 2, 0, 0, 1.0, 0}));
}

TEST(ReporterHandOver, NegativeInFlightOfAStructureIsNotAdded) {
    TestStore store(3);
    store.publishCategory(0, 0, 0, CategoryResult{0, 0, 0, 1, 3, 0, 0.0});
    store.publishCategory(1, 0, 0, CategoryResult{0, 0, 0, 1, -2, 0, 0.0});
    store.publishCategory(2, 0, 0, CategoryResult{0, 0, 0, 1, 4, 0, 0.0});
    CategoryRows rows(1);
    ASSERT_EQ(rows.read(store, 0, 1, 0), 1);
    // 3 + 4 = 7, with the -2 of structure 1 left out. The rest of that structure still counts, as
    // the three aborted requests in the next line show.
    EXPECT_EQ(rows.data[0][5], 7.0);
    EXPECT_EQ(rows.data[0][2], 3.0);
}

TEST(ReporterHandOver, SumsDoNotWrapAt32Bits) {
    TestStore store(2);
    CounterBlock big = {};
    big.bytesSent = INT32_MAX;
    store.publishTotals(0, big);
    store.publishTotals(1, big);
    // The sum, 4294967294, doesn't fit a signed 32-bit integer. It has to be added in a wider type
    // before it goes into the row.
    EXPECT_EQ(readTotals(store, 2)[4], 2.0 * INT32_MAX);
}

// ---- the store semaphore during a read -------------------------------------

// A child process that takes structure 0's semaphore, tells the parent, and
// (if holdMs >= 0) publishes into it after holdMs and releases it.
pid_t holdSemaphore(TestStore& store, int holdMs) {
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    // The child inherits the attachment of the shared memory, so it works on the same store and
    // the same semaphore as the parent. The caller has to wait for the returned process.
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (!storeSemWait(store.result(0).semaphoreId, 5000)) _exit(1);
        // The byte is sent once the semaphore is held. The parent blocks on it, so the caller
        // can't start its read before the holder is in place.
        if (write(ready[1], "x", 1) != 1) _exit(1);
        // Holds the semaphore until a signal ends the process, for tests in which the reader must
        // give up.
        if (holdMs < 0) {
            pause();
            _exit(0);
        }
        usleep(holdMs * 1000);
        store.result(0).totals.requests += 7;
        store.result(0).totalsUpdated = 1;
        storeSemSignal(store.result(0).semaphoreId);
        _exit(0);
    }
    // If the child fails before it writes, read() below returns 0 instead of blocking, as no write
    // end remains open.
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    return pid;
}

TEST(ReporterSemaphore, ReadWaitsForAPublicationInProgress) {
    TestStore store(1);
    const pid_t holder = holdSemaphore(store, 300);
    // Read at once: only a reader that waits for the semaphore sees the publication.
    const auto v = readTotals(store, 1);
    // Before the holder publishes, the requests are 0 and the flag is down. A 7 proves that the
    // read waited through the 300 ms and then found the flag raised.
    EXPECT_EQ(v[1], 7.0);
    EXPECT_EQ(store.result(0).totalsUpdated, 0);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The value 1 means free: the holder and the reader have both given the semaphore back.
    EXPECT_EQ(semaphoreValue(store.result(0).semaphoreId), 1);
}

// Reading and consuming without the semaphore would race a publication in
// progress; so a structure whose semaphore stays taken is left whole, and its
// figures come with the first read that obtains it.
TEST(ReporterSemaphore, StructureWhoseSemaphoreIsNotObtainedIsLeftForTheNextRead) {
    TestStore store(4);
    const pid_t holder = holdSemaphore(store, -1);
    // Structures 0 to 2 name the held semaphore: one call still waits at most
    // its bound in all. Structure 3 has its own.
    store.result(1).semaphoreId = store.result(0).semaphoreId;
    store.result(2).semaphoreId = store.result(0).semaphoreId;
    // Structure 1 gets no figures. Structures 0 and 2 have something to lose if they are read
    // without the semaphore, and structure 3 shows that reading goes on after the ones that could
    // not be obtained.
    for (int i : {0, 2, 3}) {
        store.publishTotals(i, counters(100 * i));
        store.publishSite(i, 1, counters(100 * i));
        store.publishCategory(i, 1, 0, CategoryResult{10, i + 1, 0, 0, 0, 0, 0.0});
    }
    // Copies of the complete structures, for a byte comparison after the reads. It covers figures,
    // flags and the padding as well.
    const ResultStruct held0 = store.result(0), held2 = store.result(2);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readTotals(store, 4), row(counters(300)));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), REPORTER_WAIT_MS - 50);
    // Waiting separately for structures 0 and 2 would already take twice the bound, so this limit
    // shows that one bound covers the call. The 50 ms below it allow for timer inaccuracy.
    EXPECT_LT(waited.count(), 2 * REPORTER_WAIT_MS);
    EXPECT_EQ(readSite(store, 1, 1), row(counters(300)));
    CategoryRows rows(1);
    ASSERT_EQ(rows.read(store, 1, 1, 1), 1);
    // Category requests are i + 1, so structure 3 alone gives 4.
    EXPECT_EQ(rows.data[0][0], 4.0);
    EXPECT_EQ(std::memcmp(&store.result(0), &held0, sizeof held0), 0) << "nothing read, nothing cleared";
    EXPECT_EQ(std::memcmp(&store.result(2), &held2, sizeof held2), 0);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The holder's undo gave the semaphore back; the reader holds nothing.
    EXPECT_EQ(semaphoreValue(store.result(0).semaphoreId), 1);
    // With the semaphore free again the figures kept in structures 0 and 2 are delivered in one
    // read. Structure 3 was consumed before and adds nothing.
    EXPECT_EQ(readTotals(store, 4), sumRows(row(counters(0)), row(counters(200))));
    EXPECT_EQ(readSite(store, 1, 1), sumRows(row(counters(0)), row(counters(200))));
    ASSERT_EQ(rows.read(store, 1, 1, 1), 1);
    // Now 1 from structure 0 and 3 from structure 2, the same sum as before but from other
    // structures. The 20 bytes in the next line show that two entries were read.
    EXPECT_EQ(rows.data[0][0], 4.0);
    EXPECT_EQ(rows.data[0][3], 20.0);
    EXPECT_EQ(semaphoreValue(store.result(0).semaphoreId), 1);
    EXPECT_EQ(semaphoreValue(store.result(3).semaphoreId), 1);
}

// A publisher as the front ends publish: under the structure's semaphore,
// zero the part if its flag is down, raise the flag, add.
void publishOne(ResultStruct& r) {
    // This runs in a child, where a failed expectation would not reach the test. The exit status
    // carries the failure to the parent, which expects 0.
    if (!storeSemWait(r.semaphoreId, 5000)) _exit(3);
    // A totals read clears the flag but leaves the figures in place. Adding to them without
    // zeroing would report figures again that were already read.
    if (r.totalsUpdated == 0) {
        r.totals = CounterBlock{};
        r.totalsUpdated = 1;
    }
    r.totals.requests += 1;
    r.totals.bytesSent += 10;
    storeSemSignal(r.semaphoreId);
}

TEST(ReporterSemaphore, ReadsWhilePublishersAddLoseNothing) {
    constexpr int PUBLISHERS = 3;
    constexpr int PUBLICATIONS = 3000;
    TestStore store(2);
    std::vector<pid_t> pids;
    for (int p = 0; p < PUBLISHERS; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Each publisher alternates between the two structures, 1500 publications to each, so
            // the publishers compete with one another as well as with the reader.
            for (int n = 0; n < PUBLICATIONS; ++n) publishOne(store.result(n % 2));
            _exit(0);
        }
        pids.push_back(pid);
    }
    double requests = 0, bytes = 0;
    auto readOnce = [&] {
        const auto v = readTotals(store, 2);
        requests += v[1];
        bytes += v[4];
    };
    int running = PUBLISHERS;
    while (running > 0) {
        readOnce();
        int status = 0;
        // WNOHANG lets the loop go on reading while publishers run. It returns 0 when no child has
        // ended, so running counts down once for each that has.
        const pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            --running;
        }
    }
    // Figures published after the loop's last read are still in the store once the last publisher
    // has ended. With this read the sums must be exactly 3 x 3000 = 9000 requests and 90000 bytes.
    readOnce();
    EXPECT_EQ(requests, double(PUBLISHERS * PUBLICATIONS));
    EXPECT_EQ(bytes, 10.0 * PUBLISHERS * PUBLICATIONS);
}

TEST(ReporterSemaphore, StructureWithoutSemaphoreIsReadAsBefore) {
    TestStore store(1, /*semaphores=*/false);
    store.publishTotals(0, counters(1));
    // Without a semaphore there is nothing to wait for. The structure must still be read, not
    // treated like one whose semaphore could not be obtained.
    EXPECT_EQ(readTotals(store, 1), row(counters(1)));
}

// ---- removal on behalf of the server -----------------------------------------

using Read = int (*)(TestStore&, int64_t address);

const std::pair<const char*, Read> READERS[] = {
    {"totals", [](TestStore& s, int64_t a) {
         // The row is not initialised and not looked at. These readers are used for their return
         // value and for what they do to the attachment.
         double v[TOTALS_VALUES];
         return reportTotals(s.shmid(), a, s.structures(), v, TOTALS_VALUES);
     }},
    {"site", [](TestStore& s, int64_t a) {
         double v[TOTALS_VALUES];
         return reportSite(s.shmid(), a, s.structures(), 0, 0, v, TOTALS_VALUES);
     }},
    {"categories", [](TestStore& s, int64_t a) {
         double row[CATEGORY_VALUES];
         double* rows[] = {row};
         const int lengths[] = {CATEGORY_VALUES};
         return reportCategories(s.shmid(), a, s.structures(), 0, 1, 0, rows, lengths, 1);
     }},
};

TEST(ReporterRemoval, FirstReadOfAMarkedStoreDeletesItAndLetsGoOfIt) {
    for (const auto& [name, read] : READERS) {
        // The read destroys the store, so each reader needs a new one.
        TestStore store(2);
        const int sem0 = store.result(0).semaphoreId, sem1 = store.result(1).semaphoreId;
        const int shmid = store.shmid();
        store.publishTotals(0, counters(1));
        store.config().configVersion = STORE_REMOVED;
        ASSERT_EQ(mappingsOf(shmid), 2) << name << ": the test's attachment and the reporter's";
        // The mark in configVersion makes the read finish the removal itself: semaphores, segment
        // and its own attachment. The result 0 tells the caller that no figures were delivered.
        EXPECT_EQ(read(store, store.address()), 0) << name;
        EXPECT_FALSE(semaphoreExists(sem0)) << name;
        EXPECT_FALSE(semaphoreExists(sem1)) << name;
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(shmid, IPC_STAT, &ds), 0) << name << ": still held by the test";
        // A segment marked for deletion exists until its last attachment is gone. The test's own
        // attachment keeps it, which is why IPC_STAT still works and the mark can be seen.
        EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST) << name;
        EXPECT_EQ(mappingsOf(shmid), 1) << name << ": the reporter's attachment is gone";
        EXPECT_EQ(segmentMappedAt(store.address()), -1) << name;
        EXPECT_EQ(reporterCheckShmid(shmid), -1) << name;
        EXPECT_EQ(read(store, store.address()), 0) << name << ": a later read touches nothing";
    }
}

// The server stops: it deletes the semaphores, marks the store and marks the
// segment for deletion, all before the agent's next read. That read lets go
// of the store (every attachment of it this library made) and touches
// nothing else: the semaphore identifiers may name another store's sets by
// now.
TEST(ReporterRemoval, ReadOfAStoreTheServerRemovedDetachesItOnce) {
    struct Case {
        const char* name;
        bool marked;
    };
    for (const Case c : {Case{"marked and deleted", true}, Case{"deleted without the mark", false}}) {
        for (const auto& [name, read] : READERS) {
            SCOPED_TRACE(std::string(c.name) + ", " + name);
            TestStore store(1);
            const int shmid = store.shmid();
            // A second attachment of the same segment by the library, at another address. With the
            // test's own that makes three.
            const int64_t second = reporterCheckShmid(shmid);
            ASSERT_NE(second, -1);
            ASSERT_EQ(mappingsOf(shmid), 3);
            const int sem = store.result(0).semaphoreId;
            // In the case without the mark, the segment's deletion state alone has to tell the
            // read that the store is gone.
            if (c.marked) store.config().configVersion = STORE_REMOVED;
            ASSERT_EQ(shmctl(shmid, IPC_RMID, nullptr), 0);

            // A read through one address has to let go of the other as well. The semaphore stays,
            // unlike in the previous test, where the segment was not yet marked for deletion.
            EXPECT_EQ(read(store, store.address()), 0);
            EXPECT_EQ(mappingsOf(shmid), 1) << "both of the reporter's attachments are gone";
            EXPECT_TRUE(semaphoreExists(sem));
            // The Java side still holds both addresses: harmless.
            EXPECT_EQ(read(store, second), 0);
            // Detaching an address that has already been let go of counts as success and does
            // nothing, so a caller needs no bookkeeping of its own.
            EXPECT_EQ(reporterDetach(store.address()), 1);
            EXPECT_EQ(reporterDetach(second), 1);
            EXPECT_EQ(mappingsOf(shmid), 1);
            EXPECT_EQ(store.config().siteCount, 0) << "the test's own view still reads";
        }
    }
}

TEST(ReporterRemoval, OnlySemaphoresTheCreatorMadeAreDeleted) {
    TestStore store(3);
    // Structure 1 names a set of two semaphores, structure 2 one of another creator.
    const int pair = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    ASSERT_GE(pair, 0);
    store.result(1).semaphoreId = pair;
    int foreign = -1;
    // Only root can change to another user id, so this part is left out otherwise. foreign then
    // stays -1 and is not checked below.
    if (geteuid() == 0) {
        int fd[2];
        ASSERT_EQ(pipe(fd), 0);
        // The creator of a semaphore set is fixed when it is made, so a child takes on the other
        // user id first and then creates the set. The set outlives the child.
        const pid_t child = fork();
        if (child == 0) {
            if (setuid(65534) != 0) _exit(1);
            const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0666);
            if (write(fd[1], &id, sizeof id) != sizeof id) _exit(1);
            _exit(0);
        }
        ASSERT_EQ(read(fd[0], &foreign, sizeof foreign), static_cast<ssize_t>(sizeof foreign));
        waitpid(child, nullptr, 0);
        close(fd[0]);
        close(fd[1]);
        ASSERT_GE(foreign, 0);
        store.result(2).semaphoreId = foreign;
    }
    const int own = store.result(0).semaphoreId;
    store.config().configVersion = STORE_REMOVED;
    double v[TOTALS_VALUES];
    EXPECT_EQ(reportTotals(store.shmid(), store.address(), 3, v, TOTALS_VALUES), 0);
    EXPECT_FALSE(semaphoreExists(own));
    EXPECT_TRUE(semaphoreExists(pair));
    // A semaphore set stays in the system until it is removed. The read must leave this one alone,
    // so the test has to delete it.
    semctl(pair, 0, IPC_RMID);
    if (foreign >= 0) {
        EXPECT_TRUE(semaphoreExists(foreign));
        semctl(foreign, 0, IPC_RMID);
    }
}

// An address let go of may be mapped again at once (the server's next store,
// or anything else): neither a call with it nor its detach touches that.
TEST(ReporterRemoval, AddressLetGoOfIsNeverUsedOrDetachedAgain) {
    TestStore old(1), next(1);
    // Saved before the read, since the point of the test is what happens to this number after the
    // library has let go of it.
    const int64_t address = old.address();
    old.config().configVersion = STORE_REMOVED;
    double v[TOTALS_VALUES];
    ASSERT_EQ(reportTotals(old.shmid(), address, 1, v, TOTALS_VALUES), 0);
    ASSERT_EQ(segmentMappedAt(address), -1);

    // Another store lands where the old one was.
    void* there = shmat(next.shmid(), addressPointer(address), 0);
    // With an explicit address shmat() either maps there or fails, so the reuse that could happen
    // by chance is brought about on purpose.
    ASSERT_EQ(there, addressPointer(address));
    next.publishTotals(0, counters(1));
    SiteConfigPush push = {};
    push.siteCount = 1;
    // Both ids are tried: the one the address used to belong to and the one it belongs to now.
    // With the second, address and segment do match, and the library must refuse it still because
    // it didn't make this attachment.
    for (const int shmid : {old.shmid(), next.shmid()}) {
        EXPECT_EQ(reportTotals(shmid, address, 1, v, TOTALS_VALUES), 0) << shmid;
        EXPECT_EQ(reportSite(shmid, address, 1, 0, 0, v, TOTALS_VALUES), 0) << shmid;
        EXPECT_EQ(pushPublishPeriod(shmid, address, 60), 0) << shmid;
        EXPECT_EQ(pushSiteConfig(shmid, address, push), 0) << shmid;
    }
    EXPECT_EQ(reporterDetach(address), 1);
    // The detach returned 1, yet the mapping is there: the return value does not mean that
    // something was unmapped.
    EXPECT_EQ(segmentMappedAt(address), next.shmid()) << "still mapped";
    EXPECT_EQ(next.result(0).totalsUpdated, 1);
    EXPECT_EQ(next.config().siteCount, 0);
    EXPECT_EQ(next.config().publishPeriod, DEFAULT_PUBLISH_PERIOD);
    shmdt(there);
}

// Only what this library attached, for the shmid it was attached for: the
// test's own attachment of a store, or the reporter's attachment of another
// store named with this one's shmid, is refused and never written through.
TEST(ReporterRemoval, AddressThisLibraryDidNotAttachForTheShmidIsRefused) {
    TestStore store(1), other(1);
    store.publishTotals(0, counters(1));
    store.publishSite(0, 0, counters(1));
    other.publishTotals(0, counters(2));
    // A valid address of the right store, but attached by the test and not by the library.
    const int64_t own = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&store.config()));
    double v[TOTALS_VALUES];
    SiteConfigPush push = {};
    push.siteName = "www.example.com";
    push.siteCount = 1;
    // The second and third cases use addresses that the library did attach, but with the id of the
    // other store. Knowing the address is not enough; the pair has to match.
    for (const auto& [label, shmid, address] :
         {std::tuple{"test's own attachment", store.shmid(), own},
          std::tuple{"another store's attachment", store.shmid(), other.address()},
          std::tuple{"this attachment, another shmid", other.shmid(), store.address()}}) {
        EXPECT_EQ(reportTotals(shmid, address, 1, v, TOTALS_VALUES), 0) << label;
        EXPECT_EQ(reportSite(shmid, address, 1, 0, 0, v, TOTALS_VALUES), 0) << label;
        EXPECT_EQ(pushPublishPeriod(shmid, address, 60), 0) << label;
        EXPECT_EQ(pushSiteConfig(shmid, address, push), 0) << label;
    }
    EXPECT_EQ(reporterDetach(own), 1);
    EXPECT_EQ(segmentMappedAt(own), store.shmid());
    // The flags and figures published above are intact, so the refused reads consumed nothing. The
    // loop below checks the same for the refused pushes.
    EXPECT_EQ(store.result(0).totalsUpdated, 1);
    EXPECT_EQ(store.result(0).site[0].requests, counters(1).requests);
    EXPECT_EQ(other.result(0).totalsUpdated, 1);
    for (TestStore* s : {&store, &other}) {
        EXPECT_EQ(s->config().siteCount, 0);
        EXPECT_EQ(s->config().publishPeriod, DEFAULT_PUBLISH_PERIOD);
    }
}

// The agent's threads attach, read, push and detach at once, while one of
// them finds the store removed: every attachment is made, used and let go of
// exactly once.
TEST(ReporterRemoval, CallsFromSeveralThreadsKeepTheAttachmentsStraight) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 200;
    TestStore store(1);
    store.publishTotals(0, counters(0));
    // Threads count failures in an atomic and the main thread checks the number after joining
    // them. A count other than 0 means some step of a round failed.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < ROUNDS; ++n) {
                // Each round makes an attachment of its own, so detaching it must not disturb
                // another thread that is using the same segment through another address. No site
                // was published, but the read still returns 1.
                const int64_t a = reporterCheckShmid(store.shmid());
                double v[TOTALS_VALUES];
                if (a == -1 || reportSite(store.shmid(), a, 1, 0, 0, v, TOTALS_VALUES) != 1 ||
                    pushPublishPeriod(store.shmid(), a, 30) != 1 || reporterDetach(a) != 1)
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mappingsOf(store.shmid()), 2) << "only the test's and the fixture's reporter attachment";

    // Now every thread holds an attachment and reads while the store is removed.
    std::vector<int64_t> held(THREADS);
    // Attached before the store is marked as removed, one address for each thread, so that no
    // thread depends on attaching afterwards.
    for (auto& a : held) a = reporterCheckShmid(store.shmid());
    store.config().configVersion = STORE_REMOVED;
    threads.clear();
    std::atomic<int> zeros{0};
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads run. The threads
        // write only to the shared atomic and detach their own address.
        threads.emplace_back([&, t] {
            double v[TOTALS_VALUES];
            for (int n = 0; n < 50; ++n) zeros += reportTotals(store.shmid(), held[t], 1, v, TOTALS_VALUES) == 0;
            reporterDetach(held[t]);
        });
    }
    for (auto& t : threads) t.join();
    // Whichever thread comes first carries out the removal; the others find their addresses
    // already let go of. The result is 0 in all 200 calls, and the detach that follows has nothing
    // left to do.
    EXPECT_EQ(zeros.load(), THREADS * 50);
    EXPECT_EQ(mappingsOf(store.shmid()), 1) << "the test's own attachment only";
}

// ---- the segment and the structure count -------------------------------------

TEST(ReporterSegment, StructureCountBeyondTheSegmentReadsOnlyWhatItHolds) {
    // A page that faults follows the segment, so a read past its end would crash.
    TestStore store(2, /*semaphores=*/true, /*guarded=*/true);
    store.publishTotals(0, counters(1));
    store.publishTotals(1, counters(2));
    store.publishSite(1, 0, counters(3));
    // 1000 is cut to the two structures that the segment's size allows, and the read succeeds with
    // their sums. INT_MAX below also tries a count whose size in bytes would overflow 32 bits.
    EXPECT_EQ(readTotals(store, 1000), sumRows(row(counters(1)), row(counters(2))));
    double v[TOTALS_VALUES];
    EXPECT_EQ(reportSite(store.shmid(), store.address(), INT_MAX, 0, 0, v, TOTALS_VALUES), 1);
    EXPECT_EQ(v[1], 5.0);
    store.config().configVersion = STORE_REMOVED;
    const int sem1 = store.result(1).semaphoreId;
    // The removal goes by the same bounded count. It still reaches the semaphore of the last
    // structure and stops there.
    EXPECT_EQ(reportTotals(store.shmid(), store.address(), 1000, v, TOTALS_VALUES), 0);
    EXPECT_FALSE(semaphoreExists(sem1));
}

TEST(ReporterSegment, StructureCountBelowOneReadsNothing) {
    TestStore store(1);
    store.publishTotals(0, counters(1));
    // A count below one is answered like an empty store, with success and zeros, and not refused
    // like a bad address. The flag checked below shows that nothing was consumed.
    for (int structures : {0, -1, INT_MIN}) EXPECT_EQ(readTotals(store, structures), ZEROS) << structures;
    EXPECT_EQ(store.result(0).totalsUpdated, 1);
}

TEST(ReporterSegment, SegmentThatIsNotAStoreIsRefusedAndNeverWritten) {
    // Too small for a configuration, a configuration without structures, one structure with 100
    // bytes left over, and two structures short by 8 bytes. None of them is the exact size of a
    // store.
    for (std::size_t size : {std::size_t{4096}, CONFIG_AREA_SIZE, storeSegmentSize(1) + 100, storeSegmentSize(2) - 8}) {
        RawSegment seg(size);
        std::memset(seg.bytes(), 0, size);
        EXPECT_EQ(reporterCheckShmid(seg.shmid()), -1) << size;
        double v[TOTALS_VALUES];
        if (size >= storeSegmentSize(1)) {
            // Only segments with room for a first structure can hold this flag. It gives the read
            // something to consume, and it is taken back afterwards so that the scan for zeros
            // below stays simple.
            storeResults(seg.bytes())->totalsUpdated = 1;
            EXPECT_EQ(reportTotals(seg.shmid(), seg.address(), 1, v, TOTALS_VALUES), 0) << size;
            EXPECT_EQ(storeResults(seg.bytes())->totalsUpdated, 1) << size;
            storeResults(seg.bytes())->totalsUpdated = 0;
        }
        EXPECT_EQ(pushPublishPeriod(seg.shmid(), seg.address(), 60), 0) << size;
        SiteConfigPush push = {};
        push.siteName = "www.example.com";
        push.siteCount = 1;
        EXPECT_EQ(pushSiteConfig(seg.shmid(), seg.address(), push), 0) << size;
        bool untouched = true;
        // The segment was filled with zeros, so a single byte written by the refused pushes would
        // show, wherever it landed.
        for (std::size_t i = 0; i < size; ++i) untouched = untouched && seg.bytes()[i] == 0;
        EXPECT_TRUE(untouched) << size;
    }
}

TEST(ReporterSegment, MissingSegmentOrAddressIsRefused) {
    TestStore store(1);
    store.publishTotals(0, counters(1));
    double v[TOTALS_VALUES];
    EXPECT_EQ(reporterCheckShmid(-1), -1);
    int gone;
    {
        RawSegment seg(storeSegmentSize(1));
        gone = seg.shmid();
    }
    EXPECT_EQ(reporterCheckShmid(gone), -1);
    // An address the library did attach, combined with the id of a deleted segment. The id must be
    // checked too, not just the address.
    EXPECT_EQ(reportTotals(gone, store.address(), 1, v, TOTALS_VALUES), 0);
    EXPECT_EQ(reportTotals(store.shmid(), 0, 1, v, TOTALS_VALUES), 0);
    EXPECT_EQ(reportTotals(store.shmid(), -1, 1, v, TOTALS_VALUES), 0);
    EXPECT_EQ(pushPublishPeriod(store.shmid(), 0, 60), 0);
    EXPECT_EQ(store.result(0).totalsUpdated, 1);
    EXPECT_EQ(store.config().publishPeriod, DEFAULT_PUBLISH_PERIOD);
}

TEST(ReporterSegment, CheckShmidAttachesAndDetachLetsGoOfItOnce) {
    TestStore store(1);
    store.config().publishPeriod = 42;
    const int64_t address = reporterCheckShmid(store.shmid());
    ASSERT_NE(address, -1);
    // The value set through the test's attachment is read through the returned address, which
    // shows that it points to the start of the same store.
    EXPECT_EQ(reinterpret_cast<ConfigArea*>(static_cast<uintptr_t>(address))->publishPeriod, 42);
    EXPECT_EQ(segmentMappedAt(address), store.shmid());
    EXPECT_EQ(reporterDetach(address), 1);
    EXPECT_EQ(segmentMappedAt(address), -1);
    // Mapped again by someone else: a second detach of the address leaves it.
    void* again = shmat(store.shmid(), addressPointer(address), 0);
    ASSERT_EQ(again, addressPointer(address));
    EXPECT_EQ(reporterDetach(address), 1);
    EXPECT_EQ(segmentMappedAt(address), store.shmid());
    shmdt(again);
    // 0 and -1, the value that stands for a failed attach, can be passed without harm. A caller
    // may detach whatever reporterCheckShmid() gave it.
    EXPECT_EQ(reporterDetach(0), 1);
    EXPECT_EQ(reporterDetach(-1), 1);
}

TEST(ReporterSegment, SegmentMarkedForDeletionIsNotAttached) {
    TestStore store(1);
    ASSERT_EQ(shmctl(store.shmid(), IPC_RMID, nullptr), 0);
    // Linux still allows attaching a segment that is marked for deletion, so the refusal is the
    // library's own. The count of two, the test's and the fixture's, shows that no attachment was
    // left over from the attempt.
    EXPECT_EQ(reporterCheckShmid(store.shmid()), -1);
    EXPECT_EQ(mappingsOf(store.shmid()), 2);
}

// ---- arguments out of range ---------------------------------------------------

TEST(ReporterBadInput, ReadsWithSiteOutOfRangeOrShortArraysAreRefusedAndConsumeNothing) {
    TestStore store(1);
    store.publishTotals(0, counters(1));
    store.publishSite(0, 0, counters(2));
    store.publishCategory(0, 0, 0, CategoryResult{1, 1, 0, 0, 0, 0, 0.5});
    // One row is shared by the refused calls below and compared once at the end. Any of them
    // writing even one element would replace a -99.
    std::vector<double> v(TOTALS_VALUES, -99.0);
    const int id = store.shmid();
    const int64_t a = store.address();

    EXPECT_EQ(reportTotals(id, a, 1, nullptr, TOTALS_VALUES), 0);
    EXPECT_EQ(reportTotals(id, a, 1, v.data(), TOTALS_VALUES - 1), 0);
    EXPECT_EQ(reportSite(id, a, 1, -1, -1, v.data(), TOTALS_VALUES), 0);
    EXPECT_EQ(reportSite(id, a, 1, MAX_WEB_SITES, MAX_WEB_SITES, v.data(), TOTALS_VALUES), 0);
    // Room for three values is refused outright, not filled as far as it goes.
    EXPECT_EQ(reportSite(id, a, 1, 0, 0, v.data(), 3), 0);
    EXPECT_EQ(reportSite(id, a, 1, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(v, std::vector<double>(TOTALS_VALUES, -99.0));

    CategoryRows rows(2);
    EXPECT_EQ(rows.read(store, -1, 1, -1), 0);
    EXPECT_EQ(rows.read(store, 10, 1, 10), 0);
    EXPECT_EQ(rows.read(store, 0, -1, 0), 0);
    // Two rows are offered for three categories. The reporter compares the two numbers before it
    // touches a row.
    EXPECT_EQ(rows.read(store, 0, 3, 0), 0) << "fewer rows than categories";
    rows.lengths[1] = CATEGORY_VALUES - 1;
    EXPECT_EQ(rows.read(store, 0, 2, 0), 0) << "a short row";
    rows.lengths[1] = CATEGORY_VALUES;
    rows.ptrs[1] = nullptr;
    EXPECT_EQ(rows.read(store, 0, 2, 0), 0) << "a null row";
    EXPECT_EQ(reportCategories(id, a, 1, 0, 1, 0, nullptr, nullptr, 0), 0);
    // Row 0 was valid in the calls that failed because of row 1. It is still unwritten, so the
    // rows are checked before the first one is filled.
    EXPECT_EQ(rows.data[0], std::vector<double>(CATEGORY_VALUES, -99.0));

    EXPECT_EQ(store.result(0).totalsUpdated, 1);
    EXPECT_EQ(store.result(0).sitesUpdated, 1);
    EXPECT_EQ(store.result(0).categoriesUpdated, 1);
}

TEST(ReporterBadInput, CategoryReadBeyondTheLimitFillsTheExistingCategoriesOnly) {
    TestStore store(1);
    // Category c gets c + 1 requests, so each row can be matched to its category and none is
    // expected to be 0.
    for (int c = 0; c < MAX_CATEGORIES; ++c) store.publishCategory(0, 3, c, CategoryResult{0, c + 1, 0, 0, 0, 0, 0});
    CategoryRows rows(20);
    ASSERT_EQ(rows.read(store, 3, 20, 3), 1);
    for (int c = 0; c < MAX_CATEGORIES; ++c) EXPECT_EQ(rows.data[c][0], c + 1.0) << c;
    // Rows beyond the existing categories keep their filling. The caller gets 1 all the same and
    // has to know how many rows are meaningful.
    for (int c = MAX_CATEGORIES; c < 20; ++c) EXPECT_EQ(rows.data[c], std::vector<double>(CATEGORY_VALUES, -99.0));
    // Zero categories reads nothing and consumes nothing.
    store.publishCategory(0, 3, 0, CategoryResult{0, 1, 0, 0, 0, 0, 0});
    // Null arrays are accepted here because no category is asked for. With a count of one the same
    // null arrays are refused, as the previous test shows.
    EXPECT_EQ(reportCategories(store.shmid(), store.address(), 1, 3, 0, 3, nullptr, nullptr, 0), 1);
    EXPECT_EQ(store.result(0).categoriesUpdated, 1);
    EXPECT_EQ(store.result(0).category[3][0].requests, 1);
}

// ---- configuration pushes -----------------------------------------------------

class ReporterPush : public testing::Test {
protected:
    TestStore store{1};

    int push(const SiteConfigPush& p) { return pushSiteConfig(store.shmid(), store.address(), p); }

    static SiteConfigPush sample() {
        // Static, because the returned struct carries pointers to these arrays. Locals would be
        // gone when the caller pushes.
        static const char* names[] = {"checkout", "images"};
        static const char* patterns[] = {"/shop/cart* | /shop/pay*", "*.gif|*.png"};
        static const char* aliases[] = {"example.com", "www.example.com:8080"};
        SiteConfigPush p = {};
        // Site 1 and not 0, so a push that ignores the site number would write into fields that
        // are expected to stay empty.
        p.site = 1;
        p.categoryNames = names;
        p.categoryPatterns = patterns;
        p.categoryCount = 2;
        p.period = 60;
        p.siteName = "www.example.com";
        p.siteCount = 2;
        p.aliases = aliases;
        p.aliasCount = 2;
        return p;
    }
};

TEST_F(ReporterPush, SiteConfigurationLandsInTheSiteFields) {
    const time_t before = time(nullptr);
    ASSERT_EQ(push(sample()), 1);
    const ConfigArea& c = store.config();
    EXPECT_EQ(c.publishPeriod, 20);
    EXPECT_EQ(c.siteCount, 2);
    EXPECT_EQ(c.categoryCount[1], 2);
    EXPECT_EQ(c.aliasCount[1], 2);
    EXPECT_STREQ(c.siteName[1], "www.example.com");
    EXPECT_STREQ(c.siteAlias[1][0], "example.com");
    EXPECT_STREQ(c.siteAlias[1][1], "www.example.com:8080");
    EXPECT_STREQ(c.category[1][0].name, "checkout");
    EXPECT_EQ(c.category[1][0].sectionCount, 2);
    // The second pattern of "/shop/cart* | /shop/pay*". The blanks around the bar belong to the
    // separator, and the star is kept as a flag instead of as text.
    EXPECT_STREQ(c.category[1][0].section[1].part[0], "/shop/pay");
    EXPECT_EQ(c.category[1][0].section[1].trailingWildcard, 1);
    EXPECT_EQ(c.category[1][1].sectionCount, 2);
    EXPECT_STREQ(c.category[1][1].section[0].part[0], ".gif");
    EXPECT_EQ(c.category[1][1].section[0].leadingWildcard, 1);
    // The version is taken from the clock, so it lies between the time before the push and now,
    // with one second to spare.
    EXPECT_GE(c.configVersion, before);
    EXPECT_LE(c.configVersion, time(nullptr) + 1);
    // Nothing of site 0 was touched.
    EXPECT_EQ(c.categoryCount[0], 0);
    EXPECT_EQ(c.siteName[0][0], '\0');
}

TEST_F(ReporterPush, CategoriesAndAliasesBeyondTheCountsKeepEarlierPushes) {
    ASSERT_EQ(push(sample()), 1);
    SiteConfigPush p = sample();
    p.categoryCount = 1;
    p.aliasCount = 1;
    ASSERT_EQ(push(p), 1);
    EXPECT_EQ(store.config().categoryCount[1], 1);
    EXPECT_EQ(store.config().aliasCount[1], 1);
    // A push writes as many entries as it brings and leaves the rest as they were. Readers must go
    // by the counts, since old names can stand behind them.
    EXPECT_STREQ(store.config().category[1][1].name, "images");
    EXPECT_STREQ(store.config().siteAlias[1][1], "www.example.com:8080");
}

TEST_F(ReporterPush, PushesWithinOneSecondEachMoveTheVersionForward) {
    int32_t last = store.config().configVersion;
    for (int i = 0; i < 5; ++i) {
        // Odd rounds push a site, even rounds a period, as both kinds have to move the version.
        // Five pushes take far less than a second, so the clock alone would repeat a value.
        ASSERT_EQ(i % 2 ? push(sample()) : pushPublishPeriod(store.shmid(), store.address(), 30), 1);
        EXPECT_GT(store.config().configVersion, last) << i;
        last = store.config().configVersion;
    }
    // A version ahead of the clock still grows; the largest version stays.
    store.config().configVersion = static_cast<int32_t>(time(nullptr) + 1000);
    // If the stored version is not behind the clock, the new one is the old plus one: 1000 seconds
    // ahead becomes 1001.
    ASSERT_EQ(push(sample()), 1);
    EXPECT_EQ(store.config().configVersion, static_cast<int32_t>(time(nullptr) + 1001));
    store.config().configVersion = INT32_MAX;
    // Adding one here would overflow to a negative number. The version stays at its maximum and
    // the push still succeeds.
    ASSERT_EQ(push(sample()), 1);
    EXPECT_EQ(store.config().configVersion, INT32_MAX);
}

TEST_F(ReporterPush, NoPushMovesTheVersionAwayFromRemoved) {
    store.config().configVersion = STORE_REMOVED;
    EXPECT_EQ(push(sample()), 1);
    EXPECT_EQ(pushPublishPeriod(store.shmid(), store.address(), 30), 1);
    // The mark of a removed store lives in the version field, so a push that set a new version
    // would bring the store back to life for its readers. The fields themselves are written, as 30
    // / 3 = 10 below shows.
    EXPECT_EQ(store.config().configVersion, STORE_REMOVED);
    EXPECT_EQ(store.config().publishPeriod, 10);
}

TEST_F(ReporterPush, PublishPeriodIsAThirdOfThePeriodAndAtLeastOne) {
    // The division drops the remainder, so 100 gives 33 and 2 would give 0. Results below 1,
    // including those from negative periods, are raised to 1.
    const std::pair<int, int> cases[] = {{60, 20}, {2, 1}, {3, 1}, {100, 33}, {0, 1}, {-9, 1}, {INT_MIN, 1}, {INT_MAX, INT_MAX / 3}};
    for (const auto& [period, expected] : cases) {
        ASSERT_EQ(pushPublishPeriod(store.shmid(), store.address(), period), 1);
        EXPECT_EQ(store.config().publishPeriod, expected) << period;
        SiteConfigPush p = sample();
        p.period = period;
        // Reset in between, because the first push has already stored the expected value and would
        // hide a site push that doesn't write it.
        store.config().publishPeriod = 0;
        ASSERT_EQ(push(p), 1);
        EXPECT_EQ(store.config().publishPeriod, expected) << period;
    }
}

TEST_F(ReporterPush, WithoutTheLockTheConfigurationIsWrittenButNotTheVersion) {
    const std::string lock = qvtest::agentHomeDir() + "/data/web_adapter_LOCK";
    // An existing lock file counts as a lock held by someone else. The push tries for a while and
    // then goes on without it.
    ASSERT_TRUE(qvtest::writeFile(lock, ""));
    store.config().configVersion = 12345;
    EXPECT_EQ(push(sample()), 1);   // gives up on the lock after its attempts
    // Removed before the checks, so a failed one can't leave the lock behind to slow down later
    // pushes.
    unlink(lock.c_str());
    // The version is what the lock protects. Without the lock it keeps its old value although name
    // and count are new, and the push still reports 1.
    EXPECT_EQ(store.config().configVersion, 12345);
    EXPECT_STREQ(store.config().siteName[1], "www.example.com");
    EXPECT_EQ(store.config().siteCount, 2);
}

TEST_F(ReporterPush, CountsAndSitesOutOfRange) {
    struct Case {
        const char* name;
        // Changes one thing in a valid sample, so a refusal can come only from that change.
        void (*change)(SiteConfigPush&);
        int result;
    };
    const Case refused[] = {
        {"site -1", [](SiteConfigPush& p) { p.site = -1; }, 0},
        {"site 10", [](SiteConfigPush& p) { p.site = MAX_WEB_SITES; }, 0},
        {"negative categories", [](SiteConfigPush& p) { p.categoryCount = -1; }, 0},
        {"negative aliases", [](SiteConfigPush& p) { p.aliasCount = -3; }, 0},
        {"negative sites", [](SiteConfigPush& p) { p.siteCount = -1; }, 0},
        {"site name over its field", [](SiteConfigPush& p) {
             // As long as the field itself, which leaves no room for the terminator. It is static
             // because the struct keeps just the pointer after this function returns.
             static const std::string longName(HOST_NAME_WIDTH, 'h');
             p.siteName = longName.c_str();
         }, 0},
        {"alias over its field", [](SiteConfigPush& p) {
             static const std::string longName(HOST_NAME_WIDTH + 50, 'a');
             // The first alias is valid, so the check has to look at each alias in the count and
             // not stop at the first.
             static const char* aliases[] = {"ok.example.com", longName.c_str()};
             p.aliases = aliases;
         }, 0},
    };
    for (const auto& c : refused) {
        SiteConfigPush p = sample();
        c.change(p);
        EXPECT_EQ(push(p), c.result) << c.name;
        // The refusal comes before anything is written. Version, counts and names are as in a new
        // store, so a reader can't meet half of a push.
        EXPECT_EQ(store.config().configVersion, CONFIG_NONE) << c.name;
        EXPECT_EQ(store.config().siteCount, 0) << c.name;
        EXPECT_EQ(store.config().publishPeriod, DEFAULT_PUBLISH_PERIOD) << c.name;
        EXPECT_EQ(store.config().siteName[1][0], '\0') << c.name;
    }
}

TEST_F(ReporterPush, ExcessBeyondTheLimitsIsDroppedAndTheCountsSaySo) {
    // These vectors own the texts, and the pointer vectors below are filled after they are
    // complete. Taking c_str() while they still grow would leave pointers to strings that have
    // moved.
    std::vector<std::string> names, patterns, aliases;
    for (int i = 0; i < 20; ++i) {
        names.push_back("category" + std::to_string(i));
        patterns.push_back("/c" + std::to_string(i) + "/*");
        aliases.push_back("alias" + std::to_string(i) + ".example.com");
    }
    std::vector<const char*> n, pt, al;
    for (int i = 0; i < 20; ++i) {
        n.push_back(names[i].c_str());
        pt.push_back(patterns[i].c_str());
        al.push_back(aliases[i].c_str());
    }
    SiteConfigPush p = sample();
    // The last site, so a write beyond its entries would land outside the site arrays instead of
    // in another site.
    p.site = MAX_WEB_SITES - 1;
    p.categoryNames = n.data();
    p.categoryPatterns = pt.data();
    p.categoryCount = 20;
    p.aliases = al.data();
    p.aliasCount = 9;
    p.siteCount = 12;
    // One character shorter than the field, which is the longest name that fits with its
    // terminator. The refused case above is one character longer.
    const std::string longest(HOST_NAME_WIDTH - 1, 's');
    p.siteName = longest.c_str();
    ASSERT_EQ(push(p), 1);
    const ConfigArea& c = store.config();
    EXPECT_EQ(c.categoryCount[9], MAX_CATEGORIES);
    EXPECT_EQ(c.aliasCount[9], MAX_SITE_ALIASES);
    EXPECT_EQ(c.siteCount, MAX_WEB_SITES);
    // Index 14 is the last category that is kept. The first ones of the list stay and the end is
    // dropped, the same as with the aliases.
    EXPECT_STREQ(c.category[9][14].name, "category14");
    EXPECT_STREQ(c.siteAlias[9][5], "alias5.example.com");
    EXPECT_EQ(std::string(c.siteName[9]), longest);
    EXPECT_EQ(c.masterPid, MASTER_PID_NONE) << "the field after the site aliases";
}

TEST_F(ReporterPush, LongCategoryNameIsCutToItsField) {
    const std::string longName(200, 'n');
    const char* names[] = {longName.c_str()};
    const char* patterns[] = {"/a"};
    SiteConfigPush p = sample();
    p.categoryNames = names;
    p.categoryPatterns = patterns;
    p.categoryCount = 1;
    ASSERT_EQ(push(p), 1);
    // A category name that is too long is cut and the push succeeds, unlike a site name or alias,
    // which has the push refused. One byte of the field goes to the terminator.
    EXPECT_EQ(std::string(store.config().category[1][0].name), longName.substr(0, CATEGORY_NAME_WIDTH - 1));
    EXPECT_EQ(store.config().category[1][0].sectionCount, 1);
}

TEST_F(ReporterPush, NullTextsAndArraysAreEmptyTexts) {
    // Filled first, so that the empty texts expected below must have been written over the earlier
    // ones.
    ASSERT_EQ(push(sample()), 1);
    SiteConfigPush p = sample();
    const char* names[] = {nullptr, "images"};
    const char* patterns[] = {"/a", nullptr};
    p.categoryNames = names;
    p.categoryPatterns = patterns;
    p.siteName = nullptr;
    p.aliases = nullptr;
    ASSERT_EQ(push(p), 1);
    const ConfigArea& c = store.config();
    EXPECT_STREQ(c.category[1][0].name, "");
    EXPECT_EQ(c.category[1][0].sectionCount, 1);
    EXPECT_EQ(c.category[1][1].sectionCount, 0);
    EXPECT_STREQ(c.siteName[1], "");
    EXPECT_STREQ(c.siteAlias[1][0], "");
    // The count still says 2 although the alias array was null. Both aliases are now stored as
    // empty texts.
    EXPECT_EQ(c.aliasCount[1], 2);

    p.categoryNames = nullptr;
    p.categoryPatterns = nullptr;
    ASSERT_EQ(push(p), 1);
    // A null pattern array stands for empty lists, so the section stored a moment ago must be
    // gone. The push still returns 1 with a category count of 2.
    EXPECT_EQ(c.category[1][0].sectionCount, 0);
}

// ---- pattern lists ------------------------------------------------------------

// A section as "N:" + parts joined by "|", "<" before them for a leading and
// ">" after them for a trailing wildcard.
std::string describe(const CategorySection& s) {
    std::string out = std::to_string(s.partCount) + ":";
    if (s.leadingWildcard) out += "<";
    for (int j = 0; j < s.partCount && j < MAX_SECTION_PARTS; ++j) {
        if (j) out += "|";
        const std::string part(s.part[j], s.partLength[j]);
        // The stored length and the terminator have to agree, since one reader may use the length
        // and another the terminator.
        EXPECT_EQ(strlen(s.part[j]), static_cast<std::size_t>(s.partLength[j]));
        out += part;
    }
    if (s.trailingWildcard) out += ">";
    return out;
}

struct PatternListCase {
    const char* name;
    std::string text;
    // One description per expected section, in the order of the list and in the form that
    // describe() produces.
    std::vector<std::string> sections;
};

TEST(ReporterPatternList, TextBecomesSections) {
    // The longest part that fits with its terminator, and the first length that doesn't.
    const std::string part47(PATTERN_PART_WIDTH - 1, 'p');
    const std::string part48(PATTERN_PART_WIDTH, 'p');
    // Blanks around one bar form a single separator, while a second bar adds an empty pattern. A
    // newline separates patterns, but directly after another separator it ends the list. A star at
    // either end becomes a flag; stars inside split the pattern into parts. A pattern with too
    // many or too long parts keeps its place as "1:", so the sections after it don't move up.
    const PatternListCase cases[] = {
        {"empty text", "", {}},
        {"newline first", "\n/a", {}},
        {"one pattern", "/a", {"1:/a"}},
        {"bars", "/a|/b|/c", {"1:/a", "1:/b", "1:/c"}},
        {"bars and blanks", "/a/* | /b/* | /c/*", {"1:/a/>", "1:/b/>", "1:/c/>"}},
        {"white space", "/a /b\t/c\r/d\v/e\f/f", {"1:/a", "1:/b", "1:/c", "1:/d", "1:/e", "1:/f"}},
        {"two bars give an empty pattern", "/a||/b", {"1:/a", "1:", "1:/b"}},
        {"two bars among blanks", "/a | | /b", {"1:/a", "1:", "1:/b"}},
        {"leading bar", "|/a", {"1:", "1:/a"}},
        {"trailing bar", "/a|", {"1:/a"}},
        {"newline after a bar ends the list", "/a|\n/b", {"1:/a"}},
        {"newline after a blank ends the list", "/a \n/b", {"1:/a"}},
        {"newline as separator", "/a\n/b", {"1:/a", "1:/b"}},
        {"blank line ends the list", "/a\n\n/b", {"1:/a"}},
        {"surrounding blanks", "   /a   ", {"1:/a"}},
        {"control characters separate", "\x01/a\x7f/b\x1b", {"1:/a", "1:/b"}},
        {"lone star", "*", {"1:<>"}},
        {"two stars", "**", {"1:<>"}},
        {"suffix", "*.gif", {"1:<.gif"}},
        {"prefix", "/shop/*", {"1:/shop/>"}},
        {"inner stars", "/a*b*c", {"3:/a|b|c"}},
        {"adjacent inner stars", "/a**b", {"3:/a||b"}},
        {"both ends", "*/x/*", {"1:</x/>"}},
        {"six parts", "a*b*c*d*e*f", {"6:a|b|c|d|e|f"}},
        {"seven parts match nothing", "a*b*c*d*e*f*g|/ok", {"1:", "1:/ok"}},
        {"longest part", part47, {"1:" + part47}},
        {"part over its field matches nothing", "*" + part48 + "*", {"1:"}},
        {"seven patterns keep six", "/1|/2|/3|/4|/5|/6|/7", {"1:/1", "1:/2", "1:/3", "1:/4", "1:/5", "1:/6"}},
        {"bytes above ASCII are pattern text", "/caf\xc3\xa9/*", {"1:/caf\xc3\xa9/>"}},
    };
    for (const auto& c : cases) {
        SiteCategory category;
        std::memset(&category, 0x5a, sizeof category);   // stale bytes of an earlier push
        storePatternList(c.text.c_str(), &category);
        // The loop below takes its range from the expected sections, so the case ends here if the
        // counts differ. Going on could read sections that still hold the stale bytes.
        ASSERT_EQ(category.sectionCount, static_cast<int>(c.sections.size())) << c.name;
        for (std::size_t k = 0; k < c.sections.size(); ++k)
            EXPECT_EQ(describe(category.section[k]), c.sections[k]) << c.name << ", section " << k;
    }
}

TEST(ReporterPatternList, NullTextStoresNoSection) {
    SiteCategory category = {};
    // An old count, so the test sees that a null text resets it and is not simply ignored.
    category.sectionCount = 4;
    storePatternList(nullptr, &category);
    EXPECT_EQ(category.sectionCount, 0);
}

TEST(ReporterPatternList, PatternIsTakenByLengthWithoutATerminator) {
    CategorySection section;
    // Eight characters are "/abc*def". The bar and what follows lie beyond the length and must not
    // be read, so the caller can point into the middle of a longer list.
    storePattern("/abc*def|rest", 8, &section);
    EXPECT_EQ(describe(section), "2:/abc|def");
    // The section still holds the two parts of the call before. A null text, whatever length comes
    // with it, has to replace them with one empty part, and so does a negative length below.
    storePattern(nullptr, 5, &section);
    EXPECT_EQ(describe(section), "1:");
    storePattern("/a", -4, &section);
    EXPECT_EQ(describe(section), "1:");
}

}  // namespace
