// The exporter's figures without its HTTP server: stores registered in the
// test agent home, consumed as the agent consumes them, running sums that
// only grow, stores that go and come, and the two text formats with labels
// taken from hostile stores.
#include "qvstore_export.h"
#include "reporter_core.h"
#include "test_store.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

using qvstore::ExpositionFormat;
using qvstore::Exporter;

namespace {

// Exporters built with this clock write 1700000000.5 in each _created sample, so
// BothFormatsWordForWord can compare whole texts. The half is exact in binary and prints without
// rounding.
double fixedTime() { return 1700000000.5; }
// A clock the test moves.
double clockNow = 0;
// The exporter gets this function, not a number, so a test can set clockNow between two
// consumptions and see which of them a series dates from.
double movableClock() { return clockNow; }

// Registered writes its files into the same directory that the tests hand to the Exporter; the two
// have to agree or no store is found.
std::string configDir() { return qvtest::agentHomeDir() + "/config"; }

// A server's registration file, present for as long as the object lives. The tests declare it
// after its TestStore and before the Exporter, so on leaving the test the exporter goes first,
// then the file, then the store it names.
class Registered {
public:
    // The pid goes into the file name only, not into the text. Two registrations alive at once
    // therefore need different pids, or the second would write over the first one's file.
    Registered(long pid, const std::string& listen, int shmid, int structures, const char* type = "APACHE")
        : path_(configDir() + "/webadapter." + std::to_string(pid)) {
        write(listen, shmid, structures, type);
    }
    ~Registered() { unlink(path_.c_str()); }
    // Also called on a live registration to make the same pid name another store, as after a
    // restart. The type falls back to APACHE unless it is given again. A failed write marks the
    // test failed but does not stop it.
    void write(const std::string& listen, int shmid, int structures, const char* type = "APACHE") {
        EXPECT_TRUE(qvtest::writeFile(path_, "Listen=" + listen + "\nShmid=" + std::to_string(shmid) +
                                                 "\nServer_Type=" + type + "\nStructures=" +
                                                 std::to_string(structures) + "\n"));
    }

private:
    // Fixed at construction, so a later write() reaches the same file and the destructor removes
    // just that one.
    std::string path_;
};

// The value of the sample that begins with this text ("name{labels}"), or
// NaN when there is none.
double sample(const std::string& text, const std::string& series) {
    // The newline ties the match to the start of a line and the blank to the end of the series, so
    // a name inside a longer name or in a HELP line is not taken. Labels are compared as text,
    // hence in the order the exporter writes them.
    const std::string key = "\n" + series + " ";
    // The text gets a newline in front as well, so that a sample on its very first line can be
    // found.
    const std::size_t at = ("\n" + text).find(key);
    // NaN equals nothing, itself included, so an EXPECT_EQ on an absent series fails, even where 0
    // is expected.
    if (at == std::string::npos) return std::nan("");
    // The position was found in the text with one newline put in front, hence the -1. For the text
    // "a{} 7" the key has 5 characters and is found at 0, so the number is read from offset 4, the
    // 7. strtod stops by itself at the end of the line.
    return std::strtod(text.c_str() + at + key.size() - 1, nullptr);
}

// Gives every site the same list of categories. The ASSERT leaves only this helper, not the
// calling test, though the test is still marked failed.
void configureSites(TestStore& store, const std::vector<std::string>& sites,
                    const std::vector<std::string>& categories) {
    // These hold pointers into the caller's strings, which outlive each push because the vectors
    // are parameters of the running call.
    std::vector<const char*> names, patterns;
    for (const auto& c : categories) {
        names.push_back(c.c_str());
        patterns.push_back("/x/*");
    }
    for (std::size_t s = 0; s < sites.size(); ++s) {
        // Zeroed first, so that fields not named below go in as 0 or null. Each push describes one
        // site but repeats the number of all sites.
        SiteConfigPush p = {};
        p.site = static_cast<int>(s);
        p.categoryNames = names.data();
        p.categoryPatterns = patterns.data();
        p.categoryCount = static_cast<int>(names.size());
        p.period = 60;
        p.siteName = sites[s].c_str();
        p.siteCount = static_cast<int>(sites.size());
        ASSERT_EQ(pushSiteConfig(store.shmid(), store.address(), p), 1);
    }
}

const std::string SERVER = "server=\"127.0.0.1:8080\"";

// Figures are spread over both structures of one store, because a running sum has to gather all
// structures and then grow across consumptions.
TEST(QvStoreExport, RunningSumsGrowByWhatEachConsumptionTakes) {
    TestStore store(2);
    configureSites(store, {"www.alpha.test", "www.beta.test"}, {"docs"});
    Registered reg(getpid(), "127.0.0.1:8080", store.shmid(), 2);
    Exporter exporter(configDir(), fixedTime);

    // The values stand in the order connections, requests, bytes sent, bytes received, errors,
    // aborted connections, open connections, 3xx, 4xx, 5xx. This order holds for all CounterBlock
    // literals below.
    store.publishTotals(0, CounterBlock{3, 5, 700, NOT_MEASURED, 1, 0, 0, 1, 1, 0});
    store.publishTotals(1, CounterBlock{2, 2, 300, NOT_MEASURED, 0, 0, 0, 0, 0, 0});
    store.addSite(0, 0, CounterBlock{1, 4, 400, NOT_MEASURED, 1, 0, 0, 0, 1, 0});
    store.addSite(1, 1, CounterBlock{1, 3, 600, NOT_MEASURED, 0, 0, 0, 1, 0, 0});
    // Here the order starts with bytes sent, requests, errors; the fifth value is the requests in
    // flight and the last the sum of response times in seconds.
    store.addCategory(1, 0, 0, CategoryResult{200, 3, 1, 0, 0, 0, 0.5});
    exporter.consume();
    std::string text = exporter.render(ExpositionFormat::PROMETHEUS_TEXT);
    // 5 requests from structure 0 and 2 from structure 1; the bytes below are 700 + 300. The sites
    // are counted apart from the totals, so their 4 and 3 need not come from the same
    // publications.
    EXPECT_EQ(sample(text, "ormelan_webadapter_requests_total{" + SERVER + "}"), 7) << text;
    EXPECT_EQ(sample(text, "ormelan_webadapter_sent_bytes_total{" + SERVER + "}"), 1000);
    EXPECT_EQ(sample(text, "ormelan_webadapter_site_requests_total{" + SERVER + ",site=\"www.alpha.test\"}"), 4);
    EXPECT_EQ(sample(text, "ormelan_webadapter_site_requests_total{" + SERVER + ",site=\"www.beta.test\"}"), 3);
    const std::string docs = SERVER + ",site=\"www.alpha.test\",category=\"docs\"";
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_requests_total{" + docs + "}"), 3);
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_response_seconds_sum{" + docs + "}"), 0.5);
    // The count covers only requests whose time is in the sum, those answered without error: 3
    // requests less 1 error.
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_response_seconds_count{" + docs + "}"), 2);
    // An Apache 2.x store counts no received bytes: no series for them.
    EXPECT_EQ(text.find("received_bytes"), std::string::npos) << text;
    // Consumed: the reporters' flags and figures say so.
    EXPECT_EQ(store.result(0).totalsUpdated, 0);
    EXPECT_EQ(store.result(1).category[0][0].requests, 0);

    // Nothing new: the sums stand. New figures: they grow by exactly those.
    exporter.consume();
    store.addSite(0, 0, CounterBlock{1, 6, 10, NOT_MEASURED, 0, 0, 0, 0, 0, 0});
    store.publishTotals(0, CounterBlock{1, 6, 10, NOT_MEASURED, 0, 0, 0, 0, 0, 0});
    store.addCategory(0, 0, 0, CategoryResult{10, 2, 0, 0, 0, 0, 0.25});
    exporter.consume();
    text = exporter.render(ExpositionFormat::PROMETHEUS_TEXT);
    // 7 + 6 requests in the totals and 4 + 6 for the site; the category's time grows from 0.5 by
    // 0.25 and its count from 2 by 2.
    EXPECT_EQ(sample(text, "ormelan_webadapter_requests_total{" + SERVER + "}"), 13);
    EXPECT_EQ(sample(text, "ormelan_webadapter_site_requests_total{" + SERVER + ",site=\"www.alpha.test\"}"), 10);
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_response_seconds_sum{" + docs + "}"), 0.75);
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_response_seconds_count{" + docs + "}"), 4);
}

TEST(QvStoreExport, NegativeFiguresAreNoCountsAndGaugesHoldTheLastPublication) {
    TestStore store(1);
    configureSites(store, {"www.alpha.test"}, {"docs"});
    // With this server type and received bytes that are measured, the received_bytes series is
    // there to be checked, unlike in the test above.
    Registered reg(getpid(), "127.0.0.1:8080", store.shmid(), 1, "NETSCAPE");
    Exporter exporter(configDir(), fixedTime);
    const std::string site = SERVER + ",site=\"www.alpha.test\"";
    const std::string docs = site + ",category=\"docs\"";

    store.publishTotals(0, CounterBlock{2, 2, 100, 50, 0, 0, 7, 0, 0, 0});
    store.addSite(0, 0, CounterBlock{2, 2, 100, 50, 0, 0, 5, 0, 0, 0});
    store.addCategory(0, 0, 0, CategoryResult{100, 2, 0, 0, 3, 0, 1.0});
    exporter.consume();
    // Written over: figures no count can be, and a time that is no time.
    store.publishTotals(0, CounterBlock{-9, 1, -5, 10, -1, 0, 2, 0, 0, 0});
    store.addSite(0, 0, CounterBlock{0, -4, 0, 0, 0, 0, 0, 0, 0, 0});
    store.addCategory(0, 0, 0, CategoryResult{0, 1, 3, 0, 0, 0, -2.0});
    exporter.consume();
    std::string text = exporter.render(ExpositionFormat::PROMETHEUS_TEXT);
    // Each field is judged by itself: -9 connections and -5 bytes add nothing, while 1 request and
    // 10 received bytes of the same block still count, giving 3 and 60.
    EXPECT_EQ(sample(text, "ormelan_webadapter_connections_total{" + SERVER + "}"), 2) << text;
    EXPECT_EQ(sample(text, "ormelan_webadapter_requests_total{" + SERVER + "}"), 3);
    EXPECT_EQ(sample(text, "ormelan_webadapter_sent_bytes_total{" + SERVER + "}"), 100);
    EXPECT_EQ(sample(text, "ormelan_webadapter_received_bytes_total{" + SERVER + "}"), 60);
    EXPECT_EQ(sample(text, "ormelan_webadapter_site_requests_total{" + site + "}"), 2);
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_requests_total{" + docs + "}"), 3);
    // The second publication has more errors than requests, 3 against 1. Both are counted as they
    // stand, but 1 - 3 answered requests is no count, so the response count stays at 2, and the
    // time of -2.0 leaves the sum at 1.0.
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_errors_total{" + docs + "}"), 3);
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_response_seconds_sum{" + docs + "}"), 1.0);
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_response_seconds_count{" + docs + "}"), 2);
    // Gauges: the totals were published again, so every gauge is the new
    // publication's (the site's and the category's 0).
    EXPECT_EQ(sample(text, "ormelan_webadapter_open_connections{" + SERVER + "}"), 2);
    EXPECT_EQ(sample(text, "ormelan_webadapter_site_open_connections{" + site + "}"), 0);

    // All counters are 0 here and only the gauges carry values: a publication without any new
    // request must still move them.
    store.publishTotals(0, CounterBlock{0, 0, 0, 0, 0, 0, 4, 0, 0, 0});
    store.addSite(0, 0, CounterBlock{0, 0, 0, 0, 0, 0, 3, 0, 0, 0});
    store.addCategory(0, 0, 0, CategoryResult{0, 0, 0, 0, 2, 0, 0.0});
    exporter.consume();
    // No publication since: the gauges keep what the processes last said.
    exporter.consume();
    text = exporter.render(ExpositionFormat::PROMETHEUS_TEXT);
    // A gauge is replaced, not added to: 4 rather than 2 + 4. The empty consumption just before
    // must not set it to 0 either.
    EXPECT_EQ(sample(text, "ormelan_webadapter_open_connections{" + SERVER + "}"), 4);
    EXPECT_EQ(sample(text, "ormelan_webadapter_site_open_connections{" + site + "}"), 3);
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_in_flight{" + docs + "}"), 2);
}

// Follows one registration through its life: a first store, a second one under the same server
// name, then the removal. A series belongs to the store, not to the server name, so a counter may
// start again only together with a new _created time.
TEST(QvStoreExport, AReplacedStoreStartsNewSeriesAndARemovedOneTakesItsSeriesAway) {
    auto first = std::make_unique<TestStore>(1);
    TestStore second(1);
    Registered reg(getpid(), "127.0.0.1:8080", first->shmid(), 1);
    clockNow = 1700000000.5;
    Exporter exporter(configDir(), movableClock);

    first->publishTotals(0, CounterBlock{0, 9, 0, 0, 0, 0, 0, 0, 0, 0});
    exporter.consume();
    // Counting the attachments shows whether the exporter holds the segment. The count has to fall
    // back to 2 once the registration names another store, or each server restart would leave a
    // mapping behind.
    EXPECT_EQ(mappingsOf(first->shmid()), 3) << "the test's two and the exporter's";
    std::string om = exporter.render(ExpositionFormat::OPENMETRICS);
    EXPECT_EQ(sample(om, "ormelan_webadapter_requests_total{" + SERVER + "}"), 9) << om;
    // The creation time is written only in OpenMetrics, which is why this test renders in that
    // format.
    EXPECT_EQ(sample(om, "ormelan_webadapter_requests_created{" + SERVER + "}"), 1700000000.5);

    // The server restarted: its registration names a new store.
    reg.write("127.0.0.1:8080", second.shmid(), 1);
    clockNow = 1700000100.25;
    second.publishTotals(0, CounterBlock{0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    exporter.consume();
    om = exporter.render(ExpositionFormat::OPENMETRICS);
    // 2, not 9 + 2: sums of the old store must not run on in the new one's series. The new
    // creation time tells a scraper that the drop is a reset.
    EXPECT_EQ(sample(om, "ormelan_webadapter_requests_total{" + SERVER + "}"), 2) << om;
    EXPECT_EQ(sample(om, "ormelan_webadapter_requests_created{" + SERVER + "}"), 1700000100.25);
    EXPECT_EQ(mappingsOf(first->shmid()), 2) << "the old store is let go";
    EXPECT_NE(om.find("shmid=\"" + std::to_string(second.shmid()) + "\""), std::string::npos);

    // The server removes its store at stop: the exporter finishes the
    // removal as the agent would, and the series go.
    second.config().configVersion = STORE_REMOVED;
    exporter.consume();
    EXPECT_EQ(exporter.storeCount(), 0);
    om = exporter.render(ExpositionFormat::OPENMETRICS);
    // With no store left, the metadata lines go too; only the end marker, which OpenMetrics
    // demands, remains.
    EXPECT_EQ(om, "# EOF\n");
    shmid_ds ds;
    // The test still has the segment attached, and Linux then only marks a removed segment until
    // the last detach. Either the id is already unknown or the mark is set. ds is read only when
    // the call has succeeded.
    EXPECT_TRUE(shmctl(second.shmid(), IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST));
}

// Builds both expected texts side by side and compares them whole, so the order of families, the
// metadata lines and the number format are all pinned. A change to the exporter's wording or order
// must be made here too.
TEST(QvStoreExport, BothFormatsWordForWord) {
    TestStore store(1);
    configureSites(store, {"www.alpha.test"}, {"docs"});
    Registered reg(getpid(), "127.0.0.1:8080", store.shmid(), 1);
    Exporter exporter(configDir(), fixedTime);
    // Nearly every field has a number of its own, so two fields swapped in the exporter would
    // show.
    store.publishTotals(0, CounterBlock{1, 2, 3, NOT_MEASURED, 4, 5, 6, 7, 8, 9});
    store.addSite(0, 0, CounterBlock{1, 2, 3, NOT_MEASURED, 4, 5, 6, 7, 8, 9});
    store.addCategory(0, 0, 0, CategoryResult{30, 2, 1, 0, 1, 0, 0.125});
    exporter.consume();

    const std::string pid = std::to_string(getpid());
    const std::string shmid = std::to_string(store.shmid());
    const std::string site = SERVER + ",site=\"www.alpha.test\"";
    const std::string cat = site + ",category=\"docs\"";
    std::string om =
        "# TYPE ormelan_webadapter_store info\n"
        "# HELP ormelan_webadapter_store The measurement store a server publishes into.\n"
        "ormelan_webadapter_store_info{" + SERVER + ",server_type=\"APACHE\",pid=\"" + pid + "\",shmid=\"" + shmid +
        "\"} 1\n";
    // The plain text format knows no info type: the same sample is declared as a gauge, under its
    // full name with _info, and HELP comes before TYPE.
    std::string text =
        "# HELP ormelan_webadapter_store_info The measurement store a server publishes into.\n"
        "# TYPE ormelan_webadapter_store_info gauge\n"
        "ormelan_webadapter_store_info{" + SERVER + ",server_type=\"APACHE\",pid=\"" + pid + "\",shmid=\"" + shmid +
        "\"} 1\n";
    // One expected family of the totals, which recurs for each site. The name lacks prefix and
    // _total; unit is null where no UNIT line is due.
    struct Family {
        const char* name;
        const char* unit;
        const char* help;
        bool counter;
        int value;
    };
    // Listed in the order of the exposition, not of CounterBlock: the gauge with value 6 comes
    // last. Received bytes are left out because the store marks them as not measured.
    const Family counters[] = {
        {"connections", nullptr, "Connections served (the Apache modules count one per request).", true, 1},
        {"requests", nullptr, "Requests served.", true, 2},
        {"sent_bytes", "bytes", "Response bytes sent.", true, 3},
        {"errors", nullptr, "Responses of status class 4xx or 5xx.", true, 4},
        {"aborted_connections", nullptr, "Connections closed before any response was written.", true, 5},
        {"responses_3xx", nullptr, "Responses of status class 3xx.", true, 7},
        {"responses_4xx", nullptr, "Responses of status class 4xx.", true, 8},
        {"responses_5xx", nullptr, "Responses of status class 5xx.", true, 9},
        {"open_connections", nullptr, "Connections open, as the server processes last published.", false, 6},
    };
    // Appends one family with a single sample to both texts. The calls must follow the exporter's
    // order. OpenMetrics names a counter's family without _total and only the sample with it; the
    // plain text format uses the _total name throughout. So requests gives "TYPE
    // ormelan_webadapter_requests" in the one and "TYPE ormelan_webadapter_requests_total" in the
    // other.
    auto add = [&](const std::string& name, const char* unit, const char* help, bool counter, const std::string& labels,
                   const std::string& value) {
        const std::string total = counter ? name + "_total" : name;
        om += "# TYPE " + name + (counter ? " counter\n" : " gauge\n");
        if (unit) om += "# UNIT " + name + " " + unit + "\n";
        om += "# HELP " + name + " " + help + "\n" + total + "{" + labels + "} " + value + "\n";
        // Gauges have no creation time, as they may fall at any moment without a reset.
        if (counter) om += name + "_created{" + labels + "} 1700000000.5\n";
        text += "# HELP " + total + " " + help + "\n# TYPE " + total + (counter ? " counter\n" : " gauge\n") + total +
                "{" + labels + "} " + value + "\n";
    };
    // All families of the store come before those of the site. With the loops the other way round,
    // the two levels would alternate and the comparison would fail.
    for (const char* level : {"", "site_"})
        for (const Family& f : counters)
            add(std::string("ormelan_webadapter_") + level + f.name, f.unit, f.help, f.counter,
                *level ? site : SERVER, std::to_string(f.value));
    add("ormelan_webadapter_category_requests", nullptr, "Requests of the URL category.", true, cat, "2");
    add("ormelan_webadapter_category_errors", nullptr,
        "Requests of the URL category answered with status class 4xx or 5xx.", true, cat, "1");
    add("ormelan_webadapter_category_aborted_requests", nullptr,
        "Requests of the URL category whose connection closed before a response.", true, cat, "0");
    add("ormelan_webadapter_category_sent_bytes", "bytes", "Response bytes of the URL category.", true, cat, "30");
    add("ormelan_webadapter_category_in_flight", nullptr,
        "Requests of the URL category in progress, as the server processes last published.", false, cat, "1");
    // The summary has two samples under one family, which add() cannot write, so it is spelled out
    // for each format. Its count is 2 requests less 1 error.
    const std::string time = "ormelan_webadapter_category_response_seconds";
    const std::string help = "Response time of the URL category's requests answered below status class 4xx.";
    om += "# TYPE " + time + " summary\n# UNIT " + time + " seconds\n# HELP " + time + " " + help + "\n" + time +
          "_sum{" + cat + "} 0.125\n" + time + "_count{" + cat + "} 1\n" + time + "_created{" + cat +
          "} 1700000000.5\n# EOF\n";
    // The plain text format gets no UNIT line, no _created sample and no end marker.
    text += "# HELP " + time + " " + help + "\n# TYPE " + time + " summary\n" + time + "_sum{" + cat + "} 0.125\n" +
            time + "_count{" + cat + "} 1\n";
    EXPECT_EQ(exporter.render(ExpositionFormat::OPENMETRICS), om);
    EXPECT_EQ(exporter.render(ExpositionFormat::PROMETHEUS_TEXT), text);
}

TEST(QvStoreExport, LabelsFromHostileNamesAreEscapedAndOneNameIsOneSeries) {
    TestStore store(1);
    // Quote, backslash, newline, a byte that is not UTF-8 and valid UTF-8.
    const std::string hostile = std::string("a\"b\\c\nd\xff") + "\xc3\xa9";
    // Two sites share a name, and so do the two categories of each site. Rendered one by one they
    // would repeat a series with identical labels, which a scraper may refuse.
    configureSites(store, {hostile, "twin", "twin"}, {"x", "x"});
    Registered reg(getpid(), "10.0.0.1:80,\"quoted\"", store.shmid(), 1);
    Exporter exporter(configDir(), fixedTime);
    store.addSite(0, 0, CounterBlock{0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    store.addSite(0, 1, CounterBlock{0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    store.addSite(0, 2, CounterBlock{0, 3, 0, 0, 0, 0, 0, 0, 0, 0});
    store.addCategory(0, 1, 0, CategoryResult{0, 4, 0, 0, 0, 0, 0.0});
    store.addCategory(0, 1, 1, CategoryResult{0, 5, 0, 0, 0, 0, 0.0});
    exporter.consume();
    const std::string text = exporter.render(ExpositionFormat::OPENMETRICS);
    const std::string server = "server=\"10.0.0.1:80,\\\"quoted\\\"\"";
    // Quote, backslash and newline come out as two-character escapes. The lone byte ff becomes the
    // replacement character U+FFFD (ef bf bd), while the valid c3 a9 after it passes unchanged.
    EXPECT_EQ(sample(text, "ormelan_webadapter_site_requests_total{" + server + ",site=\"a\\\"b\\\\c\\nd\xef\xbf\xbd\xc3\xa9\"}"),
              1)
        << text;
    // The sites of one name are added up, 2 + 3, and below the categories of one name within them,
    // 4 + 5.
    EXPECT_EQ(sample(text, "ormelan_webadapter_site_requests_total{" + server + ",site=\"twin\"}"), 5);
    EXPECT_EQ(sample(text, "ormelan_webadapter_category_requests_total{" + server + ",site=\"twin\",category=\"x\"}"),
              9);
    // Every line is metadata, a sample or the end; no raw newline inside a value.
    const std::regex line(R"((# (TYPE|HELP|UNIT) [^\n]*|[a-z_0-9]+\{[^\n]*\} [0-9.e+-]+|# EOF))");
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        const std::string one = text.substr(from, end - from);
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        from = end + 1;
    }
}

TEST(QvStoreExport, AStoreNamedByTwoRegistrationsIsConsumedOnce) {
    TestStore store(1);
    Registered living(getpid(), "127.0.0.1:8080", store.shmid(), 1);
    // The pid of a process that has ended. waitpid matters: an unreaped child would still exist as
    // a zombie. The child leaves by _exit so that it runs none of the test program's exit
    // handlers.
    const pid_t gone = [] {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        waitpid(pid, nullptr, 0);
        return pid;
    }();
    Registered stale(gone, "10.0.0.9:80", store.shmid(), 1);
    Exporter exporter(configDir(), fixedTime);
    store.publishTotals(0, CounterBlock{0, 6, 0, 0, 0, 0, 0, 0, 0, 0});
    exporter.consume();
    // The living process's registration wins and gives the label; the dead one's adds neither a
    // second store nor a series.
    EXPECT_EQ(exporter.storeCount(), 1);
    const std::string text = exporter.render(ExpositionFormat::PROMETHEUS_TEXT);
    EXPECT_EQ(sample(text, "ormelan_webadapter_requests_total{" + SERVER + "}"), 6) << text;
    EXPECT_EQ(text.find("10.0.0.9:80"), std::string::npos) << text;
}

TEST(QvStoreExport, TwoStoresOfOneNameAreTold) {
    TestStore a(1), b(1);
    // The parent's pid differs from our own and belongs to a running process, so neither
    // registration is set aside as stale.
    const pid_t other = getppid();
    Registered ra(getpid(), "*:80", a.shmid(), 1);
    Registered rb(other, "*:80", b.shmid(), 1);
    Exporter exporter(configDir(), fixedTime);
    a.publishTotals(0, CounterBlock{0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    b.publishTotals(0, CounterBlock{0, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    exporter.consume();
    const std::string text = exporter.render(ExpositionFormat::PROMETHEUS_TEXT);
    // When two stores share a Listen value, both labels get the pid, not just the second.
    // Otherwise the two would fall into one series.
    EXPECT_EQ(sample(text, "ormelan_webadapter_requests_total{server=\"*:80 pid " + std::to_string(getpid()) + "\"}"),
              1)
        << text;
    EXPECT_EQ(sample(text, "ormelan_webadapter_requests_total{server=\"*:80 pid " + std::to_string(other) + "\"}"), 2);
}

TEST(QvStoreExport, AStoreScribbledWithRandomBytesStillGivesAWellFormedExposition) {
    TestStore store(2);
    Registered reg(getpid(), "127.0.0.1:8080", store.shmid(), 2);
    Exporter exporter(configDir(), fixedTime);
    // A fixed seed gives the same bytes on every run, so a failing round can be repeated.
    std::mt19937 random(31);
    auto* bytes = reinterpret_cast<unsigned char*>(&store.config());
    for (int round = 0; round < 20; ++round) {
        // Taken before the bytes are overwritten. The ids are put back at the end of each round,
        // so the next round saves the real ones again and not random numbers.
        const int sem0 = store.result(0).semaphoreId, sem1 = store.result(1).semaphoreId;
        for (std::size_t i = 0; i < storeSegmentSize(2); ++i) bytes[i] = static_cast<unsigned char>(random());
        // The version is left alone so the store stays, and so are the
        // semaphores half of the time (a random one is simply not taken).
        store.config().configVersion = 1;
        // In even rounds the real semaphores can be taken, so random figures do reach the sums; in
        // odd rounds the exporter has to cope with random ids.
        if (round % 2 == 0) {
            store.result(0).semaphoreId = sem0;
            store.result(1).semaphoreId = sem1;
        }
        exporter.consume();
        ASSERT_EQ(exporter.storeCount(), 1);
        for (const auto format : {ExpositionFormat::OPENMETRICS, ExpositionFormat::PROMETHEUS_TEXT}) {
            const std::string text = exporter.render(format);
            // The sign is allowed in the pattern so that a negative value gets as far as the
            // comparison below and is reported with its number; nan and inf fail the match itself.
            const std::regex sampleLine(R"([a-z_0-9]+\{([^\n]*)\} (-?[0-9.e+]+))");
            std::size_t from = 0;
            while (from < text.size()) {
                const std::size_t end = text.find('\n', from);
                const std::string one = text.substr(from, end - from);
                from = end + 1;
                // Metadata and the end marker are passed over; only samples carry a value to
                // check.
                if (one.rfind("#", 0) == 0) continue;
                std::smatch m;
                ASSERT_TRUE(std::regex_match(one, m, sampleLine)) << one;
                EXPECT_GE(std::stod(m[2]), 0.0) << one;
            }
        }
        store.result(0).semaphoreId = sem0;
        store.result(1).semaphoreId = sem1;
    }
}

}  // namespace
