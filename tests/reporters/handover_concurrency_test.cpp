// The hand-over under load: server processes publish into the same
// structures while the agent cycles through the sites as it does (totals,
// then site 0 .. n-1 with their categories, the last named as such), until
// every publisher is done and once more. Whatever the interleaving, the sums
// read equal what was counted, exactly, for the totals, every site and every
// category. The publishers are the engine's own publication, and a small
// publisher that keeps to the flags word for word (zero a part whose flag is
// 0, raise the flag, add), as a front end built apart from this engine would.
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
#include "temp_home.h"
#include "test_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qv::storeSemSignal;
using qv::storeSemWait;

namespace {

constexpr int SITES = 3;
constexpr int CATEGORIES = 3;           // per site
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
    void readUntilDone(std::vector<pid_t> pids) {
        while (!pids.empty()) {
            cycle();
            if (testing::Test::HasFatalFailure()) break;
            for (auto it = pids.begin(); it != pids.end();) {
                int status = 0;
                if (waitpid(*it, &status, WNOHANG) == *it) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a publisher could not publish all";
                    it = pids.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        cycle();
    }
};

// Starts one process per publisher, each running body(p).
template <typename Body>
std::vector<pid_t> startPublishers(Body body) {
    std::vector<pid_t> pids;
    for (int p = 0; p < PUBLISHERS; ++p) {
        const pid_t pid = fork();
        if (pid == 0) _exit(body(p));
        pids.push_back(pid);
    }
    return pids;
}

void expectEveryFigureReadOnce(const Agent& agent) {
    const Figures expected = expectedFigures();
    EXPECT_EQ(expected.totals.requests, static_cast<long long>(PUBLISHERS) * TRANSACTIONS);
    EXPECT_EQ(agent.read, expected);
    EXPECT_GT(agent.cyclesThatFoundFigures, 10) << "the reads did not overlap the publications";
}

// ---- the engine's publication ------------------------------------------------------

// Counts one transaction through the engine and publishes when the engine's
// interval is reached.
void countThroughEngine(const Transaction& t) {
    qv::EngineState& e = qv::engineState;
    qv::RequestInfo info;
    qv::reinitializeRequestInfo(&info);
    info.site = t.site;
    for (int c = 0; c < CATEGORIES; ++c)
        if (t.categoryMask & (1 << c)) info.categories[info.categoryCount++] = c;
    qv::countTransaction(*e.results, info, t.statusClass, t.bytes, RESPONSE_TIME);
    if (++e.currentRequestCount >= e.requestInterval) {
        qv::writeResult(*e.results);
        e.currentRequestCount = 0;
    }
}

// Publishes what is left at the end. A publication gives up while the
// semaphore is busy (the figures stay), so it is tried again.
bool flushThroughEngine() {
    const ResultStruct& acc = *qv::engineState.results;
    auto dirty = [&] { return acc.totalsUpdated || acc.sitesUpdated || acc.categoriesUpdated; };
    for (int attempt = 0; attempt < 20000 && dirty(); ++attempt) {
        qv::writeResult(*qv::engineState.results);
        if (dirty()) usleep(1000);
    }
    return !dirty();
}

class EngineHandOver : public testing::Test {
protected:
    void SetUp() override {
        qv::resetEngineForTests();
        webServerType = WS_THREADED_APACHE;
        const std::string dir = qvtest::makeTempDir("handover");
        qv::setAdapterLogPath((dir + "/web_log").c_str());
        const std::string infoFile = dir + "/error_log.qv";
        resetEndpointTables();
        const qv::EngineStart start{.frontEnd = &qv::apache2FrontEnd, .infoFile = infoFile.c_str(),
                                    .serverType = WS_THREADED_APACHE, .requestInterval = 5};
        ASSERT_EQ(qv::startEngine(start), 1);
        shmid = qv::engineState.shmid;
        address = reporterCheckShmid(shmid);
        ASSERT_NE(address, -1);
        const char* names[CATEGORIES] = {"a", "b", "c"};
        const char* patterns[CATEGORIES] = {"/a/*", "/b/*", "*"};
        const char* hosts[SITES] = {"www.a.test", "www.b.test", "www.c.test"};
        for (int s = 0; s < SITES; ++s) {
            SiteConfigPush push{};
            push.site = s;
            push.categoryNames = names;
            push.categoryPatterns = patterns;
            push.categoryCount = CATEGORIES;
            push.period = 60;
            push.siteName = hosts[s];
            push.siteCount = SITES;
            ASSERT_EQ(pushSiteConfig(shmid, address, push), 1);
        }
        ASSERT_EQ(qv::refreshConfigCopy(qv::engineState.config, qv::engineState.shmConfig), 1);
    }

    void TearDown() override {
        reporterDetach(address);
        qv::removeStore();
        qv::setAdapterLogPath("");
        qv::resetEngineForTests();
    }

    int shmid = -1;
    int64_t address = -1;
};

TEST_F(EngineHandOver, AMillionTransactionsAreReadExactlyOnce) {
    Agent agent{shmid, address, qv::engineState.numStructures, {}};
    agent.readUntilDone(startPublishers([](int p) {
        for (int i = 0; i < TRANSACTIONS; ++i) countThroughEngine(transaction(p, i));
        return flushThroughEngine() ? 0 : 1;
    }));
    expectEveryFigureReadOnce(agent);
}

// ---- a publisher that keeps to the flags word for word -------------------------------

constexpr int STRUCTURES = 3;       // publishers share them
constexpr int PUBLISH_EVERY = 7;    // transactions

void addBlock(CounterBlock& to, const CounterBlock& from) {
    to.connections += from.connections;
    to.requests += from.requests;
    to.bytesSent += from.bytesSent;
    to.bytesReceived += from.bytesReceived;
    to.errors += from.errors;
    to.abortedConnections += from.abortedConnections;
    to.openConnections += from.openConnections;
    to.status3xx += from.status3xx;
    to.status4xx += from.status4xx;
    to.status5xx += from.status5xx;
}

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
            addBlock(target_.totals, pending_.totals);
        }
        if (pending_.sitesUpdated) {
            if (target_.sitesUpdated == 0) {
                for (CounterBlock& b : target_.site) b = CounterBlock{};
                target_.sitesUpdated = 1;
            }
            for (int s = 0; s < SITES; ++s) addBlock(target_.site[s], pending_.site[s]);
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
            for (int s = 0; s < SITES; ++s) {
                for (int c = 0; c < CATEGORIES; ++c) {
                    CategoryResult& to = target_.category[s][c];
                    const CategoryResult& from = pending_.category[s][c];
                    to.requests += from.requests;
                    to.bytesSent += from.bytesSent;
                    to.errors += from.errors;
                    to.abortedRequests += from.abortedRequests;
                    to.inFlight += from.inFlight;
                    to.responseTimeSum += from.responseTimeSum;
                }
            }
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
