// The store inspector as an operator runs it: table and JSON forms, read-only,
// hostile texts, and the errors for segments that are missing or not a store.
#include "reporter_core.h"
#include "test_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>

namespace {

struct ToolRun {
    int status;
    std::string out;
};

ToolRun qvstore(const std::string& args) {
    const std::string command = std::string("'") + QVSTORE + "' " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, {}};
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A store with one configured site of one category, and figures in both structures.
void configure(TestStore& store) {
    const char* names[] = {"checkout"};
    const char* patterns[] = {"/shop/*|*.gif|/a*b"};
    const char* aliases[] = {"example.com"};
    SiteConfigPush p = {};
    p.categoryNames = names;
    p.categoryPatterns = patterns;
    p.categoryCount = 1;
    p.period = 60;
    p.siteName = "www.example.com";
    p.siteCount = 1;
    p.aliases = aliases;
    p.aliasCount = 1;
    ASSERT_EQ(pushSiteConfig(store.shmid(), store.address(), p), 1);
    store.config().configVersion = 1700000000;
    store.publishTotals(0, CounterBlock{1, 2, 3, NOT_MEASURED, 5, 6, 7, 8, 9, 10});
    store.publishSite(1, 0, CounterBlock{11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    store.publishCategory(1, 0, 0, CategoryResult{300, 4, 1, 0, 2, 0, 1.5});
}

TEST(QvStore, TableShowsConfigurationFlagsAndFigures) {
    TestStore store(2);
    configure(store);
    const ToolRun r = qvstore(std::to_string(store.shmid()) + " 2");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string sem0 = std::to_string(store.result(0).semaphoreId);
    const std::string sem1 = std::to_string(store.result(1).semaphoreId);
    const std::string expected =
        "Store " + std::to_string(store.shmid()) + ": 321368 bytes, 2 structures\n"
        "Configuration\n"
        "  version        1700000000\n"
        "  publishPeriod  20\n"
        "  masterPid      -1\n"
        "  siteCount      1\n"
        "  site 0  www.example.com\n"
        "    alias 0  example.com\n"
        "    category 0  checkout\n"
        "      pattern 0  /shop/*\n"
        "      pattern 1  *.gif\n"
        "      pattern 2  /a*b\n"
        "Structure 0  semaphore " + sem0 + "  updated: totals 1, sites 0, categories 0\n"
        "                   conns        reqs        sent        recv      errors     aborted        open         3xx         4xx         5xx\n"
        "  totals               1           2           3          -5           5           6           7           8           9          10\n"
        "  site 0               0           0           0           0           0           0           0           0           0           0\n"
        "  category          sent        reqs      errors     aborted    inFlight        timeSum\n"
        "  0/0                  0           0           0           0           0       0.000000\n"
        "Structure 1  semaphore " + sem1 + "  updated: totals 0, sites 1, categories 1\n"
        "                   conns        reqs        sent        recv      errors     aborted        open         3xx         4xx         5xx\n"
        "  totals               0           0           0           0           0           0           0           0           0           0\n"
        "  site 0              11          12          13          14          15          16          17          18          19          20\n"
        "  category          sent        reqs      errors     aborted    inFlight        timeSum\n"
        "  0/0                300           4           1           0           2       1.500000\n";
    EXPECT_EQ(r.out, expected);
    // Read-only: no flag was cleared.
    EXPECT_EQ(store.result(0).totalsUpdated, 1);
    EXPECT_EQ(store.result(1).sitesUpdated, 1);
    EXPECT_EQ(store.result(1).categoriesUpdated, 1);
}

TEST(QvStore, JsonCarriesTheSameFacts) {
    TestStore store(2);
    configure(store);
    const ToolRun r = qvstore("--json " + std::to_string(store.shmid()) + " 2");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["shmid"], store.shmid());
    EXPECT_EQ(j["structures"], 2);
    EXPECT_EQ(j["config"]["configVersion"], 1700000000);
    EXPECT_EQ(j["config"]["publishPeriod"], 20);
    EXPECT_EQ(j["config"]["masterPid"], -1);
    const auto& site = j["config"]["sites"][0];
    EXPECT_EQ(site["name"], "www.example.com");
    EXPECT_EQ(site["aliases"], nlohmann::json::array({"example.com"}));
    EXPECT_EQ(site["categories"][0]["name"], "checkout");
    EXPECT_EQ(site["categories"][0]["patterns"], nlohmann::json::array({"/shop/*", "*.gif", "/a*b"}));
    const auto& s0 = j["results"][0];
    EXPECT_EQ(s0["semaphoreId"], store.result(0).semaphoreId);
    EXPECT_EQ(s0["totalsUpdated"], 1);
    EXPECT_EQ(s0["totals"]["bytesReceived"], -5);
    EXPECT_EQ(s0["totals"]["status5xx"], 10);
    const auto& s1 = j["results"][1];
    EXPECT_EQ(s1["sitesUpdated"], 1);
    EXPECT_EQ(s1["sites"][0]["counters"]["connections"], 11);
    EXPECT_EQ(s1["sites"][0]["categories"][0]["requests"], 4);
    EXPECT_EQ(s1["sites"][0]["categories"][0]["responseTimeSum"], 1.5);
    EXPECT_EQ(store.result(0).totalsUpdated, 1);
}

TEST(QvStore, HostileTextsAndCountsStayInsideTheirFields) {
    TestStore store(1);
    ConfigArea& c = store.config();
    c.siteCount = 99;
    c.aliasCount[0] = 1000;
    c.categoryCount[0] = -7;
    // An unterminated name with quotes, a backslash, an escape sequence and a byte that is not UTF-8.
    std::memset(c.siteName[0], 'x', HOST_NAME_WIDTH);
    std::memcpy(c.siteName[0], "a\"b\\c\x1b[2J\xff\xc3\xa9", 12);
    c.category[1][0].sectionCount = 50;
    c.categoryCount[1] = 1;
    c.category[1][0].section[0].partCount = 99;
    c.category[1][0].section[0].partLength[0] = 5000;
    std::memset(c.category[1][0].section[0].part, 'p', sizeof c.category[1][0].section[0].part);
    c.configVersion = 1;

    const ToolRun json = qvstore("--json " + std::to_string(store.shmid()) + " 1");
    ASSERT_EQ(json.status, 0) << json.out;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["config"]["sites"].size(), static_cast<std::size_t>(MAX_WEB_SITES));
    const std::string name = j["config"]["sites"][0]["name"];
    EXPECT_EQ(name.substr(0, 14), "a\"b\\c\x1b[2J\xef\xbf\xbd\xc3\xa9");
    EXPECT_EQ(name.size(), HOST_NAME_WIDTH + 2u) << "unterminated: cut at its field, one byte became U+FFFD";
    EXPECT_EQ(j["config"]["sites"][0]["aliases"].size(), static_cast<std::size_t>(MAX_SITE_ALIASES));
    EXPECT_EQ(j["config"]["sites"][0]["categories"].size(), 0u);
    EXPECT_EQ(j["config"]["sites"][1]["categories"][0]["patterns"].size(), static_cast<std::size_t>(MAX_SECTIONS));

    const ToolRun table = qvstore(std::to_string(store.shmid()) + " 1");
    ASSERT_EQ(table.status, 0);
    EXPECT_NE(table.out.find("site 0  a\"b\\x5cc\\x1b[2J\\xff\xc3\xa9xxx"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
}

TEST(QvStore, MoreStructuresThanTheSegmentHoldsShowsWhatItHolds) {
    TestStore store(1);
    const ToolRun r = qvstore("--json " + std::to_string(store.shmid()) + " 40");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string warning = "qvstore: segment " + std::to_string(store.shmid()) + " holds only 1 structure\n";
    ASSERT_EQ(r.out.substr(0, warning.size()), warning);
    const auto j = nlohmann::json::parse(r.out.substr(warning.size()));
    EXPECT_EQ(j["structures"], 1);
    EXPECT_EQ(j["results"].size(), 1u);
}

TEST(QvStore, ErrorsForMissingSegmentsSegmentsThatAreNotStoresAndBadArguments) {
    int missing;
    {
        RawSegment gone(storeSegmentSize(1));
        missing = gone.shmid();
    }
    ToolRun r = qvstore(std::to_string(missing) + " 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "qvstore: no shared memory segment " + std::to_string(missing) + "\n");

    RawSegment other(storeSegmentSize(1) + 16);
    r = qvstore(std::to_string(other.shmid()) + " 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "qvstore: segment " + std::to_string(other.shmid()) + " is not a store (316128 bytes)\n");

    for (const char* args : {"", "1", "--json", "x 1", "1 -1", "1 2 3", "--yaml 1 1", "99999999999 1"}) {
        r = qvstore(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "usage: qvstore [--json] SHMID STRUCTURES\n") << args;
    }
}

}  // namespace
