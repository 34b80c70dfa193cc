// The hand-over under load: server processes publish into the same
// structures while the agent cycles through the sites as it does (totals,
// then site 0 .. n-1 with their categories, the last named as such), until
// every publisher is done and once more. Whatever the interleaving, the sums
// read equal what was counted, exactly, for the totals, every site and every
// category. The publishers are the engine's own publication, and a small
// publisher that keeps to the flags word for word (zero a part whose flag is
// 0, raise the flag, add), as a front end built apart from this engine would.
#include "engine_publishers.h"
#include "engine_state.h"
#include "reporter_core.h"
#include "store_figures.h"
#include "store_semaphore.h"
#include "test_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qv::storeSemSignal;
using qv::storeSemWait;

namespace {

constexpr int SITES = 3;
constexpr int CATEGORIES = qvtest::SITE_CATEGORIES;  // per site
constexpr int PUBLISHERS = 4;
constexpr int TRANSACTIONS = 250000;    // per publisher: a million in all
constexpr double RESPONSE_TIME = 0.25;  // of every transaction; exact in binary

// Transaction i of publisher p: a varied but reproducible mix of sites (or
// none), status classes, sizes and matched categories.
struct Transaction {
    int site;          // -1: no site
    int statusClass;
    int32_t bytes;
    int categoryMask;  // bit c: matches category c of its site
};

Transaction transaction(int p, int i) {
    // Fields from separate bits of one hash, so they do not go in step.
    const uint32_t h = (static_cast<uint32_t>(i) * 2654435761u) ^ (static_cast<uint32_t>(p) * 40503u);
    return {static_cast<int>(h % (SITES + 1)) - 1, 2 + static_cast<int>((h >> 8) % 4),
            static_cast<int32_t>((h >> 12) % 1000), static_cast<int>((h >> 24) % (1 << CATEGORIES))};
}

// What the agent can check exactly: every count and byte sum.
struct Block {
    long long connections = 0, requests = 0, bytesSent = 0, errors = 0, s3 = 0, s4 = 0, s5 = 0;
    bool operator==(const Block&) const = default;
};
struct Category {
    long long requests = 0, errors = 0, bytesSent = 0;
    bool operator==(const Category&) const = default;
};
struct Figures {
    Block totals;
    Block site[SITES];
    Category category[SITES][CATEGORIES];
    bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Block& b) {
    return out << b.connections << "/" << b.requests << "/" << b.bytesSent << "/" << b.errors << "/" << b.s3 << "/"
               << b.s4 << "/" << b.s5;
}

std::ostream& operator<<(std::ostream& out, const Figures& f) {
    out << "totals " << f.totals;
    for (int s = 0; s < SITES; ++s) {
        out << "; site " << s << " " << f.site[s] << " categories";
        for (const Category& c : f.category[s]) out << " " << c.requests << "/" << c.errors << "/" << c.bytesSent;
    }
    return out;
}

void tally(Block& b, const Transaction& t) {
    ++b.connections;
    ++b.requests;
    b.bytesSent += t.bytes;
    b.errors += t.statusClass >= 4;
    b.s3 += t.statusClass == 3;
    b.s4 += t.statusClass == 4;
    b.s5 += t.statusClass == 5;
}

Figures expectedFigures() {
    Figures f;
    for (int p = 0; p < PUBLISHERS; ++p) {
        for (int i = 0; i < TRANSACTIONS; ++i) {
            const Transaction t = transaction(p, i);
            tally(f.totals, t);
            if (t.site < 0) continue;
            tally(f.site[t.site], t);
            for (int c = 0; c < CATEGORIES; ++c) {
                if (!(t.categoryMask & (1 << c))) continue;
                Category& k = f.category[t.site][c];
                ++k.requests;
                k.errors += t.statusClass >= 4;
                k.bytesSent += t.bytes;
            }
        }
    }
    return f;
}

// ---- the agent ---------------------------------------------------------------------

struct Agent {
    int shmid;
    int64_t address;
    int structures;
    Figures read;
    int cycles = 0;
    int cyclesThatFoundFigures = 0;

    static void add(Block& b, const double* v) {
        b.connections += static_cast<long long>(v[0]);
        b.requests += static_cast<long long>(v[1]);
        b.errors += static_cast<long long>(v[3]);
        b.bytesSent += static_cast<long long>(v[4]);
        b.s3 += static_cast<long long>(v[7]);
        b.s4 += static_cast<long long>(v[8]);
        b.s5 += static_cast<long long>(v[9]);
    }

    // One reading cycle: the totals, then each site and its categories, the
    // last site named as the last of the cycle.
    void cycle() {
        const long long before = read.site[0].requests + read.site[SITES - 1].requests;
        double v[TOTALS_VALUES];
        ASSERT_EQ(reportTotals(shmid, address, structures, v, TOTALS_VALUES), 1);
        add(read.totals, v);
        for (int s = 0; s < SITES; ++s) {
            ASSERT_EQ(reportSite(shmid, address, structures, s, SITES - 1, v, TOTALS_VALUES), 1);
            add(read.site[s], v);
            double rows[CATEGORIES][CATEGORY_VALUES];
            double* rowPtr[CATEGORIES];
            int lengths[CATEGORIES];
            for (int c = 0; c < CATEGORIES; ++c) {
                rowPtr[c] = rows[c];
                lengths[c] = CATEGORY_VALUES;
            }
            ASSERT_EQ(reportCategories(shmid, address, structures, s, CATEGORIES, SITES - 1, rowPtr, lengths,
                                       CATEGORIES),
                      1);
            for (int c = 0; c < CATEGORIES; ++c) {
                Category& k = read.category[s][c];
                k.requests += static_cast<long long>(rows[c][0]);
                k.errors += static_cast<long long>(rows[c][1]);
                k.bytesSent += static_cast<long long>(rows[c][3]);
                if (rows[c][0] > rows[c][1]) {
                    ASSERT_EQ(rows[c][4], RESPONSE_TIME) << "site " << s << " category " << c;
                }
            }
        }
        ++cycles;
        if (read.site[0].requests + read.site[SITES - 1].requests != before) ++cyclesThatFoundFigures;
    }

    // Cycles until every publisher has exited, then once more.
    void readUntilDone(std::vector<pid_t> pids) { qvtest::readWhilePublishing(std::move(pids), [this] { cycle(); }); }
};

// Starts one process per publisher, each running body(p).
std::vector<pid_t> startPublishers(const std::function<int(int)>& body) {
    return qvtest::startPublishers(PUBLISHERS, body);
}

void expectEveryFigureReadOnce(const Agent& agent) {
    const Figures expected = expectedFigures();
    EXPECT_EQ(expected.totals.requests, static_cast<long long>(PUBLISHERS) * TRANSACTIONS);
    EXPECT_EQ(agent.read, expected);
    EXPECT_GT(agent.cyclesThatFoundFigures, 10) << "the reads did not overlap the publications";
}

// ---- the engine's publication ------------------------------------------------------

class EngineHandOver : public testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(engine.start("handover", SITES)); }
    void TearDown() override { engine.stop(); }

    qvtest::EngineWithSites engine;
};

TEST_F(EngineHandOver, AMillionTransactionsAreReadExactlyOnce) {
    Agent agent{engine.shmid(), engine.address(), qv::engineState.numStructures, {}};
    agent.readUntilDone(startPublishers([](int p) {
        for (int i = 0; i < TRANSACTIONS; ++i) {
            const Transaction t = transaction(p, i);
            qvtest::countThroughEngine(t.site, t.statusClass, t.bytes, t.categoryMask, RESPONSE_TIME);
        }
        return qvtest::flushEngine() ? 0 : 1;
    }));
    expectEveryFigureReadOnce(agent);
}

// ---- a publisher that keeps to the flags word for word -------------------------------

constexpr int STRUCTURES = 3;       // publishers share them
constexpr int PUBLISH_EVERY = 7;    // transactions

void countBlock(CounterBlock& b, const Transaction& t) {
    ++b.connections;
    ++b.requests;
    b.bytesSent += t.bytes;
    b.errors += t.statusClass >= 4;
    b.status3xx += t.statusClass == 3;
    b.status4xx += t.statusClass == 4;
    b.status5xx += t.statusClass == 5;
}

// A private accumulator and its publication: for each part with new figures,
// under the structure's semaphore, if the part's flag is 0 zero the whole
// part and raise the flag, then add; afterwards start the accumulator afresh.
class LiteralPublisher {
public:
    explicit LiteralPublisher(ResultStruct& target) : target_(target) {}

    void count(const Transaction& t) {
        countBlock(pending_.totals, t);
        pending_.totalsUpdated = 1;
        if (t.site >= 0) {
            countBlock(pending_.site[t.site], t);
            pending_.sitesUpdated = 1;
            for (int c = 0; c < CATEGORIES; ++c) {
                if (!(t.categoryMask & (1 << c))) continue;
                CategoryResult& k = pending_.category[t.site][c];
                ++k.requests;
                k.bytesSent += t.bytes;
                if (t.statusClass >= 4) ++k.errors;
                else k.responseTimeSum += RESPONSE_TIME;
                pending_.categoriesUpdated = 1;
            }
        }
        if (++counted_ % PUBLISH_EVERY == 0) publish();
    }

    bool publish() {
        if (!storeSemWait(target_.semaphoreId, 5000)) return false;
        if (pending_.totalsUpdated) {
            if (target_.totalsUpdated == 0) {
                target_.totals = CounterBlock{};
                target_.totalsUpdated = 1;
            }
            qvtest::addBlock(target_.totals, pending_.totals);
        }
        if (pending_.sitesUpdated) {
            if (target_.sitesUpdated == 0) {
                for (CounterBlock& b : target_.site) b = CounterBlock{};
                target_.sitesUpdated = 1;
            }
            for (int s = 0; s < SITES; ++s) qvtest::addBlock(target_.site[s], pending_.site[s]);
        }
        if (pending_.categoriesUpdated) {
            if (target_.categoriesUpdated == 0) {
                for (auto& site : target_.category)
                    for (CategoryResult& k : site) {
                        k.bytesSent = k.requests = k.errors = k.abortedRequests = k.inFlight = 0;
                        k.responseTimeSum = 0.0;
                    }
                target_.categoriesUpdated = 1;
            }
            for (int s = 0; s < SITES; ++s)
                for (int c = 0; c < CATEGORIES; ++c)
                    qvtest::addCategoryFigures(target_.category[s][c], pending_.category[s][c]);
        }
        if (!storeSemSignal(target_.semaphoreId)) return false;
        std::memset(&pending_, 0, sizeof pending_);
        return true;
    }

private:
    ResultStruct& target_;
    ResultStruct pending_{};
    long counted_ = 0;
};

TEST(LiteralHandOver, AMillionTransactionsAreReadExactlyOnce) {
    TestStore store(STRUCTURES);
    Agent agent{store.shmid(), store.address(), STRUCTURES, {}};
    agent.readUntilDone(startPublishers([&store](int p) {
        LiteralPublisher publisher(store.result(p % STRUCTURES));
        for (int i = 0; i < TRANSACTIONS; ++i) publisher.count(transaction(p, i));
        return publisher.publish() ? 0 : 1;
    }));
    expectEveryFigureReadOnce(agent);
    for (int i = 0; i < STRUCTURES; ++i) EXPECT_EQ(semaphoreValue(store.result(i).semaphoreId), 1) << i;
}

}  // namespace
