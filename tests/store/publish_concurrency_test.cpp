// Several server processes publish into one structure of a real store while
// the agent keeps reading and clearing it: nothing counted is lost or counted
// twice, and a process killed while it holds the structure's semaphore
// blocks nobody.
#include "engine_publishers.h"
#include "engine_state.h"
#include "reporter_core.h"
#include "store_semaphore.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qv::storeSemWait;

namespace {

constexpr int CATEGORY_COUNT = qvtest::SITE_CATEGORIES;
constexpr int PUBLISHERS = 4;
constexpr int TRANSACTIONS = 100000;  // per publisher

// The figures the agent can check exactly: counts and bytes.
struct Figures {
    long long requests = 0, connections = 0, errors = 0, bytesSent = 0, s3 = 0, s4 = 0, s5 = 0;
    long long siteRequests = 0, siteErrors = 0, siteBytes = 0;
    long long catRequests[CATEGORY_COUNT] = {}, catErrors[CATEGORY_COUNT] = {}, catBytes[CATEGORY_COUNT] = {};

    bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
    out << "requests " << f.requests << " connections " << f.connections << " errors " << f.errors << " bytes "
        << f.bytesSent << " 3xx/4xx/5xx " << f.s3 << "/" << f.s4 << "/" << f.s5 << " site " << f.siteRequests << "/"
        << f.siteErrors << "/" << f.siteBytes << " categories";
    for (int c = 0; c < CATEGORY_COUNT; ++c) out << " " << f.catRequests[c] << "/" << f.catErrors[c] << "/" << f.catBytes[c];
    return out;
}

// Transaction i of publisher p: a varied but reproducible mix.
struct Transaction {
    int site;
    int statusClass;
    int32_t bytes;
    int categoryMask;
};

Transaction transaction(int p, int i) {
    return {i % 4 == 3 ? -1 : 0, 2 + (i * 7 + p) % 4, (i * 13 + p) % 1000, (i + p) % 8};
}

void tally(Figures& f, const Transaction& t) {
    const bool error = t.statusClass >= 4;
    ++f.requests;
    ++f.connections;
    f.errors += error;
    f.bytesSent += t.bytes;
    f.s3 += t.statusClass == 3;
    f.s4 += t.statusClass == 4;
    f.s5 += t.statusClass == 5;
    if (t.site != 0) return;
    ++f.siteRequests;
    f.siteErrors += error;
    f.siteBytes += t.bytes;
    for (int c = 0; c < CATEGORY_COUNT; ++c) {
        if (!(t.categoryMask & (1 << c))) continue;
        ++f.catRequests[c];
        f.catErrors[c] += error;
        f.catBytes[c] += t.bytes;
    }
}

// The life of one server process: count, publish every requestInterval
// transactions, publish the rest.
int runPublisher(int p, int count) {
    for (int i = 0; i < count; ++i) {
        const Transaction t = transaction(p, i);
        qvtest::countThroughEngine(t.site, t.statusClass, t.bytes, t.categoryMask, 1.0);
    }
    return qvtest::flushEngine() ? 0 : 1;
}

class ConcurrentPublication : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(engine.start("concurrent", 1));
        address = engine.address();
    }

    void TearDown() override { engine.stop(); }

    // One reading of the agent: totals, the site (the last of its cycle) and
    // its categories, each read and cleared in one call.
    void readInto(Figures& f) const {
        double v[TOTALS_VALUES];
        ASSERT_EQ(reportTotals(qv::engineState.shmid, address, qv::engineState.numStructures, v, TOTALS_VALUES), 1);
        f.connections += static_cast<long long>(v[0]);
        f.requests += static_cast<long long>(v[1]);
        f.errors += static_cast<long long>(v[3]);
        f.bytesSent += static_cast<long long>(v[4]);
        f.s3 += static_cast<long long>(v[7]);
        f.s4 += static_cast<long long>(v[8]);
        f.s5 += static_cast<long long>(v[9]);
        ASSERT_EQ(reportSite(qv::engineState.shmid, address, qv::engineState.numStructures, 0, 0, v, TOTALS_VALUES), 1);
        f.siteRequests += static_cast<long long>(v[1]);
        f.siteErrors += static_cast<long long>(v[3]);
        f.siteBytes += static_cast<long long>(v[4]);
        double rows[CATEGORY_COUNT][CATEGORY_VALUES];
        double* rowPtr[CATEGORY_COUNT] = {rows[0], rows[1], rows[2]};
        int lengths[CATEGORY_COUNT] = {CATEGORY_VALUES, CATEGORY_VALUES, CATEGORY_VALUES};
        ASSERT_EQ(reportCategories(qv::engineState.shmid, address, qv::engineState.numStructures, 0, CATEGORY_COUNT, 0, rowPtr, lengths, CATEGORY_COUNT),
                  1);
        for (int c = 0; c < CATEGORY_COUNT; ++c) {
            f.catRequests[c] += static_cast<long long>(rows[c][0]);
            f.catErrors[c] += static_cast<long long>(rows[c][1]);
            f.catBytes[c] += static_cast<long long>(rows[c][3]);
            // Every answered request took one second.
            if (rows[c][0] > rows[c][1]) {
                EXPECT_DOUBLE_EQ(rows[c][4], 1.0);
            }
        }
    }

    std::vector<pid_t> startPublishers(Figures& expected) {
        for (int p = 0; p < PUBLISHERS; ++p)
            for (int i = 0; i < TRANSACTIONS; ++i) tally(expected, transaction(p, i));
        return qvtest::startPublishers(PUBLISHERS, [](int p) { return runPublisher(p, TRANSACTIONS); });
    }

    // Reads until every publisher has exited, then once more.
    void readUntilDone(std::vector<pid_t> pids, Figures& read) {
        qvtest::readWhilePublishing(std::move(pids), [&] {
            const long long before = read.requests;
            readInto(read);
            if (read.requests != before) ++readsWhilePublishing;
        });
    }

    qvtest::EngineWithSites engine;
    int64_t address = 0;
    int readsWhilePublishing = 0;  // reads that found figures while publishers ran
};

TEST_F(ConcurrentPublication, EverythingCountedIsReadExactlyOnce) {
    Figures expected, read;
    readUntilDone(startPublishers(expected), read);
    EXPECT_EQ(read, expected);
    EXPECT_EQ(expected.requests, PUBLISHERS * TRANSACTIONS);
    EXPECT_GT(readsWhilePublishing, 10) << "the reads did not overlap the publications";
}

TEST_F(ConcurrentPublication, APublisherKilledWhileHoldingTheSemaphoreBlocksNobody) {
    constexpr int VICTIM_TRANSACTIONS = 3000;
    Figures expected, got;
    for (int i = 0; i < VICTIM_TRANSACTIONS; ++i) tally(expected, transaction(PUBLISHERS, i));

    // The victim publishes its share, then is stopped dead inside a publication.
    int holding[2];
    ASSERT_EQ(pipe(holding), 0);
    pid_t victim = fork();
    if (victim == 0) {
        if (runPublisher(PUBLISHERS, VICTIM_TRANSACTIONS) != 0) _exit(1);
        while (!storeSemWait(qv::engineState.shmPtr[0].semaphoreId, 1000)) {
        }
        (void)!write(holding[1], "h", 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(holding[0], &c, 1), 1);

    std::vector<pid_t> pids = startPublishers(expected);
    usleep(200000);  // the others meet the held semaphore meanwhile
    kill(victim, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(victim, &status, 0), victim);
    EXPECT_TRUE(WIFSIGNALED(status));
    close(holding[0]);
    close(holding[1]);

    readUntilDone(pids, got);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(semctl(qv::engineState.shmPtr[0].semaphoreId, 0, GETVAL), 1) << "every hold was given back";
}

}  // namespace
