// A real JVM loads the three reporter libraries through the agent's classes and
// calls every native method against a store this test made; the test compares
// what Java saw and what landed in the store.
#include "processes.h"
#include "temp_home.h"
#include "test_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/shm.h>
#include <vector>

namespace {

// Runs the driver; its standard output, and what the JVM wrote on standard
// error (exception descriptions, warnings) after a line "stderr:" when not empty.
std::string runJava(const std::string& args) {
    // Standard error goes to its own file, so JVM warnings cannot land between the driver's lines
    // and are appended after them.
    const std::string errors = qvtest::makeTempDir("jvm") + "/stderr";
    // The JVM checks every JNI call; its warnings land on standard error.
    const std::string command = std::string("'") + QV_JAVA + "' -Xcheck:jni -Xmx64m -Djava.library.path='" QV_LIBRARY_PATH
                                "' -cp '" QV_CLASS_PATH "' ReporterCheck " + args + " 2>'" + errors + "'";
    std::string text;
    const int code = qvtest::runCommand(command, &text);
    // The status becomes part of the text, so a crashed or failing JVM breaks the caller's
    // comparison and shows up in its output.
    if (code != 0) text += "exit status " + std::to_string(code) + "\n";
    const std::string err = qvtest::readFile(errors);
    if (!err.empty()) text += "stderr:\n" + err;
    return text;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines. Blank lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Three decimals on both sides turn a comparison of doubles into one of text: 0.25 becomes
// "0.250". The Java driver has to print its rows the same way.
std::string fixed(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// For example, label "site 0", result 1 and values 1 and -5 give "site 0 1 1.000 -5.000".
std::string row(const std::string& label, int rc, const std::vector<double>& values) {
    std::string out = label + " " + std::to_string(rc);
    for (double v : values) out += " " + fixed(v);
    return out;
}

// Each inner array gets its own brackets, so row boundaries are compared too: {{1, 2}, {3}} ends
// in " [1.000 2.000] [3.000]".
std::string rows(const std::string& label, int rc, const std::vector<std::vector<double>>& values) {
    std::string out = label + " " + std::to_string(rc);
    for (const auto& r : values) {
        out += " [";
        for (std::size_t i = 0; i < r.size(); ++i) out += (i ? " " : "") + fixed(r[i]);
        out += "]";
    }
    return out;
}

// What a second read returns: the first one consumed the figures, yet the call still succeeds with
// ten zeros.
const std::vector<double> ZEROS(10, 0.0);

TEST(ReporterJvm, EveryNativeMethodAgainstARealStore) {
    TestStore store(2);
    // Structure 0 as the Apache module publishes it, structure 1 with figures of its own.
    store.publishTotals(0, CounterBlock{1, 2, 300, NOT_MEASURED, 4, 0, 0, 5, 3, 1});
    // Totals are summed over both structures: connections 1 + 10 = 11, bytes sent 300 + 3000 =
    // 3300. NOT_MEASURED is added like any number, so bytes received come to -5 + 40 = 35.
    store.publishTotals(1, CounterBlock{10, 20, 3000, 40, 5, 6, 7, 8, 9, 10});
    store.publishSite(0, 0, CounterBlock{1, 1, 100, NOT_MEASURED, 0, 0, 0, 1, 0, 0});
    // Each site has figures in one structure only, so these rows show that a read picks out its
    // own site.
    store.publishSite(1, 1, CounterBlock{2, 3, 200, 50, 1, 1, 2, 0, 1, 0});
    store.publishCategory(0, 1, 0, CategoryResult{500, 5, 2, 1, 2, 0, 3.0});
    // With structure 0 this gives 6 requests, 2 errors and a time sum of 4.0, and the expected
    // average of 1.0 fits 4.0 / (6 - 2). The -4 in flight does not lower the other structure's 2.
    store.publishCategory(1, 1, 0, CategoryResult{100, 1, 0, 0, -4, 0, 1.0});
    // Present in structure 1 alone: 0.5 / (2 - 0) gives the average of 0.25.
    store.publishCategory(1, 1, 1, CategoryResult{70, 2, 0, 0, 1, 0, 0.5});
    int missing;
    {
        // The segment is removed at the end of this block, which leaves an id that was valid once
        // and now names nothing.
        RawSegment gone(storeSegmentSize(1));
        missing = gone.shmid();
    }

    const auto got = lines(runJava("read " + std::to_string(store.shmid()) + " 2 " + std::to_string(missing)));
    const std::vector<std::string> expected = {
        "attached true true true",
        "missing -1",
        "missing site -1",
        "missing cat -1",
        // connections, requests, aborted, errors, sent, received, open, 3xx, 4xx, 5xx
        row("totals", 1, {11, 22, 6, 9, 3300, 35, 7, 13, 12, 11}),
        row("totals again", 1, ZEROS),
        row("site 0", 1, {1, 1, 0, 0, 100, -5, 0, 1, 0, 0}),
        row("site 1", 1, {2, 3, 1, 1, 200, 50, 2, 0, 1, 0}),
        row("site 0 again", 1, ZEROS),
        // requests, errors, aborted, sent, average time, in flight
        rows("categories", 1, {{6, 2, 1, 600, 1.0, 2}, {2, 0, 0, 70, 0.25, 1}}),
        rows("categories again", 1, {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}),
        "totals null 0",
        row("totals short", 0, {0, 0, 0, 0, 0}),
        "site -1 0",
        "site 10 0",
        "site null 0",
        "categories null 0",
        "categories null row 0",
        rows("categories short rows", 0, {{-1, -1, -1}, {-1, -1, -1}}),
        rows("categories few rows", 0, {{-1, -1, -1, -1, -1, -1}}),
        "categories 20 1 0.0 -30.0",
        "wrong address 0",
        "push site 1",
        "push cat 1",
        "push nulls 1",
        "push short arrays 1",
        "push site 12 0",
        "push long name 0",
        "push wrong shmid 0",
        "push largest site 1",
        "push largest cat 1",
        "push total 1",
        "push total wrong shmid 0",
        "detach 3",
        "detach 0 1",
    };
    // The whole list is compared, so an extra line, such as a JNI warning after "stderr:", fails
    // the test as well.
    EXPECT_EQ(got, expected);

    // The JVM has exited by now; its pushes remain readable because this process keeps its own
    // attachment.
    const ConfigArea& c = store.config();
    EXPECT_EQ(c.siteCount, 6);
    EXPECT_EQ(c.publishPeriod, 3);
    EXPECT_GT(c.configVersion, 0);
    EXPECT_STREQ(c.siteName[0], "www.example.com");
    EXPECT_EQ(c.aliasCount[0], 2);
    EXPECT_STREQ(c.siteAlias[0][1], "shop.example.com");
    EXPECT_EQ(c.categoryCount[0], 2);
    EXPECT_STREQ(c.category[0][0].name, "checkout");
    EXPECT_EQ(c.category[0][0].sectionCount, 2);
    EXPECT_STREQ(c.category[0][0].section[1].part[0], "/pay/");
    EXPECT_EQ(c.category[0][1].section[0].leadingWildcard, 1);
    EXPECT_STREQ(c.siteName[1], "api.example.com:8080");
    EXPECT_EQ(c.aliasCount[1], 0);
    EXPECT_STREQ(c.category[1][0].section[0].part[0], "/api/");
    // A push with a null site name still stores its categories and aliases.
    EXPECT_STREQ(c.siteName[2], "");
    EXPECT_EQ(c.categoryCount[2], 2);
    EXPECT_EQ(c.category[2][1].sectionCount, 0);
    EXPECT_EQ(c.aliasCount[2], 1);
    EXPECT_EQ(c.categoryCount[3], 3);
    EXPECT_STREQ(c.category[3][0].name, "only");
    EXPECT_EQ(c.category[3][0].sectionCount, 2);
    // Short arrays keep the pushed count of 3, and the slots without an entry read as empty
    // strings.
    EXPECT_STREQ(c.category[3][2].name, "");
    EXPECT_EQ(c.aliasCount[3], 3);
    EXPECT_STREQ(c.siteAlias[3][0], "a.example.com");
    EXPECT_STREQ(c.siteAlias[3][2], "");
    // Site 4 holds nothing although siteCount is 6, so the count can take in sites without a
    // configuration.
    EXPECT_EQ(c.siteName[4][0], '\0');
    EXPECT_EQ(c.categoryCount[4], 0);
    EXPECT_STREQ(c.siteName[5], "big.example.com");
    EXPECT_EQ(c.categoryCount[5], 15);
    EXPECT_STREQ(c.category[5][14].name, "category14");
    EXPECT_EQ(c.category[5][14].sectionCount, 2);
    EXPECT_EQ(c.aliasCount[5], 6);
    EXPECT_STREQ(c.siteAlias[5][5], "a5.example.com");
}

// Marks the store as removed before Java touches it. The first read returns 0 and deletes it, a
// later lookup of the id gives -1, and the semaphore is gone.
TEST(ReporterJvm, StoreMarkedRemovedIsDeletedByTheFirstRead) {
    TestStore store(1);
    const int semid = store.result(0).semaphoreId;
    store.config().configVersion = STORE_REMOVED;
    const auto got = lines(runJava("removed " + std::to_string(store.shmid()) + " 1"));
    EXPECT_EQ(got, (std::vector<std::string>{"attached true", "categories 0", "checkShmid -1", "detach 1"}));
    EXPECT_FALSE(semaphoreExists(semid));
    struct shmid_ds ds;
    // A segment marked for removal lives on until its last detach, so it can still be queried
    // here, and SHM_DEST shows the mark.
    ASSERT_EQ(shmctl(store.shmid(), IPC_STAT, &ds), 0) << "still attached by this test";
    EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST);
}

}  // namespace
