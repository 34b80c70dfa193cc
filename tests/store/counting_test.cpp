// The counting events on an explicit accumulator, each against the rules of
// the front ends that follow connections and requests: a table of event
// sequences and the figures they must leave, and the updated flags of the
// parts they changed (a part counted into but left unflagged is published
// late, or never).
#include "adapter_log.h"
#include "counting.h"
#include "engine.h"
#include "engine_state.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace qv;

namespace {

// The request clock, moved by the cases.
struct timeval clockNow = {1700000000, 250000};
// Returned by value, so a case changes the time by writing to clockNow between two counting calls.
// SetUp installs this function as requestClock.
struct timeval fixedRequestClock() { return clockNow; }

// Builds a request that starts at the current clockNow. The categories are appended without a
// bounds check, so a caller must pass no more than the array in RequestInfo holds. The cases pass
// -1 as the site for a request that belongs to none.
RequestInfo request(int site, std::vector<int> categories) {
    RequestInfo info;
    reinitializeRequestInfo(&info);
    info.site = site;
    info.startSeconds = static_cast<int32_t>(clockNow.tv_sec);
    info.startMicroseconds = static_cast<int32_t>(clockNow.tv_usec);
    for (int c : categories) info.categories[info.categoryCount++] = c;
    return info;
}

// One expected figure: a field of the accumulator and its value.
struct Figure {
    // Printed when the figure is wrong. The name "flags" is also a key: check() leaves a figure
    // with that name out of its sum.
    const char* name;
    // A function rather than a member pointer, so that figures from the totals, a site, a category
    // or the packed flags fit in one list.
    std::function<double(const ResultStruct&)> field;
    double value;
};

// The member pointer is captured by value, so the figure can be read long after this call has
// returned.
Figure totals(const char* name, int32_t CounterBlock::*field, double value) {
    return {name, [field](const ResultStruct& r) { return r.totals.*field; }, value};
}
Figure site(int s, const char* name, int32_t CounterBlock::*field, double value) {
    return {name, [s, field](const ResultStruct& r) { return r.site[s].*field; }, value};
}
Figure category(int s, int c, const char* name, int32_t CategoryResult::*field, double value) {
    return {name, [s, c, field](const ResultStruct& r) { return r.category[s][c].*field; }, value};
}
// Separate from category() because that one takes pointers to int32_t members, and this sum holds
// fractions of a second such as 1.5.
Figure responseTime(int s, int c, double value) {
    return {"responseTimeSum", [s, c](const ResultStruct& r) { return r.category[s][c].responseTimeSum; }, value};
}
// Packs the three updated flags into one decimal number, totals first: flags(1, 1, 0) expects 110.
// One comparison then covers all three, and the failing number shows which flag differs.
Figure flags(int totalsFlag, int sitesFlag, int categoriesFlag) {
    return {"flags", [](const ResultStruct& r) { return r.totalsUpdated * 100 + r.sitesUpdated * 10 + r.categoriesUpdated; },
            totalsFlag * 100.0 + sitesFlag * 10 + categoriesFlag};
}

// One row of the table: check() runs events on a zeroed accumulator with a copy of info, then
// compares the result with expected.
struct EventCase {
    const char* name;
    std::function<void(ResultStruct&, RequestInfo&)> events;
    RequestInfo info;
    std::vector<Figure> expected;   // every other counter of the accumulator stays 0
};

// Every counter of the accumulator, so the cases can say "and nothing else".
std::vector<std::pair<std::string, double>> allCounters(const ResultStruct& r) {
    std::vector<std::pair<std::string, double>> out;
    // Reads the block as ten consecutive int32_t values starting at connections, so that field
    // must stay first and the counters adjacent. A counter added after the tenth would stay out of
    // the sum unless the limit of the loop is raised.
    auto block = [&](const std::string& where, const CounterBlock& b) {
        const int32_t* v = &b.connections;
        for (int i = 0; i < 10; ++i) out.emplace_back(where + "." + std::to_string(i), v[i]);
    };
    block("totals", r.totals);
    for (int s = 0; s < MAX_WEB_SITES; ++s) block("site" + std::to_string(s), r.site[s]);
    for (int s = 0; s < MAX_WEB_SITES; ++s)
        for (int c = 0; c < MAX_CATEGORIES; ++c) {
            // These fields are listed by hand: a counter added to CategoryResult needs its own
            // line here, or a stray change to it goes unnoticed.
            const CategoryResult& k = r.category[s][c];
            const std::string where = "category" + std::to_string(s) + "." + std::to_string(c);
            out.emplace_back(where + ".bytesSent", k.bytesSent);
            out.emplace_back(where + ".requests", k.requests);
            out.emplace_back(where + ".errors", k.errors);
            out.emplace_back(where + ".abortedRequests", k.abortedRequests);
            out.emplace_back(where + ".inFlight", k.inFlight);
            out.emplace_back(where + ".responseTimeSum", k.responseTimeSum);
        }
    return out;
}

class CountingEvents : public testing::Test {
protected:
    void SetUp() override {
        resetEngineForTests();
        selectFrontEnd(shimFrontEnd);
        // Set here as well as in check(), because the case table calls request() before the first
        // check(), and a test before this one may have left the clock moved.
        clockNow = {1700000000, 250000};
        requestClock = fixedRequestClock;
        logClock = qvtest::fixedClock;
    }
    void TearDown() override { resetEngineForTests(); }

    // Runs a case on a zeroed accumulator: the named figures hold their
    // values and the sum of every other counter is what they leave.
    void check(const EventCase& c) {
        SCOPED_TRACE(c.name);
        // Undoes the clock steps of the cases before. The 503 case counts no request head and so
        // relies on the start stored by request(): without this line its clock would stand 4.5
        // seconds after that start instead of 1.
        clockNow = {1700000000, 250000};
        ResultStruct acc{};
        // The events take a reference they may write through, while the case itself is const.
        RequestInfo info = c.info;
        c.events(acc, info);
        for (const Figure& f : c.expected) EXPECT_DOUBLE_EQ(f.field(acc), f.value) << f.name;
        double all = 0;
        // Absolute values are summed so that a stray +1 and a stray -1 cannot cancel out.
        for (const auto& [name, value] : allCounters(acc)) all += value < 0 ? -value : value;
        double named = 0;
        // The flags figure is skipped because its packed number is no counter and allCounters()
        // does not return the flags.
        for (const Figure& f : c.expected)
            if (std::strcmp(f.name, "flags") != 0) named += f.value < 0 ? -f.value : f.value;
        // Once the named figures hold, a nonzero counter that is not named makes the first sum
        // larger than the second. A case must therefore name a counter only once, as a duplicate
        // would be added twice to the second sum.
        EXPECT_DOUBLE_EQ(all, named) << "a counter the case does not name changed";
    }
};

using CB = CounterBlock;
using CR = CategoryResult;

TEST_F(CountingEvents, EachEventCountsWhatItsRuleSays) {
    // The request() calls in the table run now, at the clock value from SetUp, which is the value
    // check() restores before each case.
    const EventCase cases[] = {
        {"connection opened",
         [](ResultStruct& a, RequestInfo&) { countConnectionOpened(a); },
         request(-1, {}),
         {totals("connections", &CB::connections, 1), totals("open", &CB::openConnections, 1), flags(1, 0, 0)}},
        {"first request of a connection for a site and two categories",
         [](ResultStruct& a, RequestInfo& i) { countRequestHead(a, i, true); },
         request(2, {1, 4}),
         {totals("requests", &CB::requests, 1), site(2, "connections", &CB::connections, 1),
          site(2, "open", &CB::openConnections, 1), site(2, "requests", &CB::requests, 1),
          category(2, 1, "requests", &CR::requests, 1), category(2, 1, "inFlight", &CR::inFlight, 1),
          category(2, 4, "requests", &CR::requests, 1), category(2, 4, "inFlight", &CR::inFlight, 1),
          flags(1, 1, 1)}},
        {"a later request of the connection",
         [](ResultStruct& a, RequestInfo& i) { countRequestHead(a, i, false); },
         request(0, {}),
         {totals("requests", &CB::requests, 1), site(0, "requests", &CB::requests, 1), flags(1, 1, 0)}},
        {"a request of no site counts in the totals only",
         [](ResultStruct& a, RequestInfo& i) { countRequestHead(a, i, true); },
         request(-1, {3}),
         {totals("requests", &CB::requests, 1), flags(1, 0, 0)}},
        {"request bytes go to the totals and the request's site",
         [](ResultStruct& a, RequestInfo& i) { countBytesReceived(a, i, 300); },
         request(1, {0}),
         {totals("received", &CB::bytesReceived, 300), site(1, "received", &CB::bytesReceived, 300), flags(1, 1, 0)}},
        {"response bytes go to the totals, the site and each listed category",
         [](ResultStruct& a, RequestInfo& i) { countBytesSent(a, i, 512); },
         request(3, {2, 5}),
         {totals("sent", &CB::bytesSent, 512), site(3, "sent", &CB::bytesSent, 512),
          category(3, 2, "sent", &CR::bytesSent, 512), category(3, 5, "sent", &CR::bytesSent, 512), flags(1, 1, 1)}},
        {"a 404 is an error; its category is no longer in flight and gets no time",
         [](ResultStruct& a, RequestInfo& i) {
             // Raises inFlight to 1, so that the 0 expected at the end shows the response lowering
             // it. The connection is not closed here, which is why the open figures stay at 1.
             countRequestHead(a, i, true);
             // Two seconds pass so that the expected time of 0.0 comes from the error rule and not
             // from a clock that stood still.
             clockNow.tv_sec += 2;
             // The third argument is the class of the status, its first digit, and not the status
             // itself: 4 stands for 404.
             countResponse(a, i, 4, LOWER_IN_FLIGHT_ABOVE_ZERO);
         },
         request(0, {1}),
         {totals("requests", &CB::requests, 1), totals("4xx", &CB::status4xx, 1), totals("errors", &CB::errors, 1),
          site(0, "connections", &CB::connections, 1), site(0, "open", &CB::openConnections, 1),
          site(0, "requests", &CB::requests, 1), site(0, "4xx", &CB::status4xx, 1), site(0, "errors", &CB::errors, 1),
          category(0, 1, "requests", &CR::requests, 1), category(0, 1, "errors", &CR::errors, 1),
          category(0, 1, "inFlight", &CR::inFlight, 0), responseTime(0, 1, 0.0), flags(1, 1, 1)}},
        {"a 304 adds its response time, measured from the request's start",
         [](ResultStruct& a, RequestInfo& i) {
             // With false the request is not the first of its connection, so the case names no
             // connection figure for the site.
             countRequestHead(a, i, false);
             clockNow.tv_sec += 1;
             // 250000 plus 500000 microseconds stays below a million, so no carry into the seconds
             // is needed and the elapsed time is 1.5 seconds.
             clockNow.tv_usec += 500000;
             countResponse(a, i, 3, LOWER_IN_FLIGHT_ABOVE_ZERO);
         },
         request(1, {0}),
         {totals("requests", &CB::requests, 1), totals("3xx", &CB::status3xx, 1), site(1, "requests", &CB::requests, 1),
          site(1, "3xx", &CB::status3xx, 1), category(1, 0, "requests", &CR::requests, 1),
          category(1, 0, "inFlight", &CR::inFlight, 0), responseTime(1, 0, 1.5), flags(1, 1, 1)}},
        {"a 503 counts in class 5; 200 and class 0 in no class but with time",
         [](ResultStruct& a, RequestInfo& i) {
             // All three responses are measured from the same start, one second earlier. Class 5
             // adds an error and no time, classes 2 and 0 add 1.0 each, which gives the 2.0
             // expected. No request head raised inFlight, so it must stay at 0.
             clockNow.tv_sec += 1;
             countResponse(a, i, 5, LOWER_IN_FLIGHT_ABOVE_ZERO);
             countResponse(a, i, 2, LOWER_IN_FLIGHT_ABOVE_ZERO);
             countResponse(a, i, 0, LOWER_IN_FLIGHT_ABOVE_ZERO);
         },
         request(4, {7}),
         {totals("5xx", &CB::status5xx, 1), totals("errors", &CB::errors, 1), site(4, "5xx", &CB::status5xx, 1),
          site(4, "errors", &CB::errors, 1), category(4, 7, "errors", &CR::errors, 1),
          responseTime(4, 7, 2.0), flags(1, 1, 1)}},
        {"inFlight is lowered below 0 only where the rule says always",
         [](ResultStruct& a, RequestInfo& i) {
             // Class 6 adds to no status counter and no error, and the clock has not moved, so the
             // change of inFlight is the one figure left to see. It goes from 0 to -1.
             countResponse(a, i, 6, LOWER_IN_FLIGHT_ALWAYS);
             // A second request for the same site but another category, so that both rules can be
             // compared in one accumulator: category 8 ends at -1, category 9 at 0.
             RequestInfo other = request(5, {9});
             countResponse(a, other, 6, LOWER_IN_FLIGHT_ABOVE_ZERO);
         },
         request(5, {8}),
         {category(5, 8, "inFlight", &CR::inFlight, -1), category(5, 9, "inFlight", &CR::inFlight, 0), flags(1, 1, 1)}},
        {"a connection closed before anything was written is aborted for totals, site and categories",
         [](ResultStruct& a, RequestInfo& i) {
             countConnectionOpened(a);
             countRequestHead(a, i, true);
             // Takes back the open connection of totals and site and the inFlight of both
             // categories. None of these is named in the figures, so the sum in check() is what
             // proves they returned to 0.
             countConnectionClosed(a, i, true);
         },
         request(6, {0, 2}),
         {totals("connections", &CB::connections, 1), totals("requests", &CB::requests, 1),
          totals("aborted", &CB::abortedConnections, 1), site(6, "connections", &CB::connections, 1),
          site(6, "requests", &CB::requests, 1), site(6, "aborted", &CB::abortedConnections, 1),
          category(6, 0, "requests", &CR::requests, 1), category(6, 0, "aborted", &CR::abortedRequests, 1),
          category(6, 2, "requests", &CR::requests, 1), category(6, 2, "aborted", &CR::abortedRequests, 1),
          flags(1, 1, 1)}},
        {"a connection closed after its response only lowers the open connections",
         [](ResultStruct& a, RequestInfo& i) {
             countConnectionOpened(a);
             countRequestHead(a, i, true);
             // The response comes before the close, as in a completed request. The false passed to
             // the close then leaves the aborted counters at 0.
             countResponse(a, i, 2, LOWER_IN_FLIGHT_ABOVE_ZERO);
             countConnectionClosed(a, i, false);
         },
         request(7, {}),
         {totals("connections", &CB::connections, 1), totals("requests", &CB::requests, 1),
          site(7, "connections", &CB::connections, 1), site(7, "requests", &CB::requests, 1), flags(1, 1, 0)}},
        {"aborted without a site: totals only",
         [](ResultStruct& a, RequestInfo& i) { countConnectionClosed(a, i, true); },
         request(-1, {}),
         {totals("open", &CB::openConnections, -1), totals("aborted", &CB::abortedConnections, 1), flags(1, 0, 0)}},
        {"bytes the totals counted before, charged to the site once it is known",
         [](ResultStruct& a, RequestInfo& i) { countSiteBytesReceived(a, i, 70); },
         request(2, {}),
         {site(2, "received", &CB::bytesReceived, 70), flags(0, 1, 0)}},
        {"marking sets all three flags and counts nothing",
         [](ResultStruct& a, RequestInfo&) { markAccumulator(a); },
         request(-1, {}),
         {flags(1, 1, 1)}},
        {"category numbers outside the layout are passed over",
         [](ResultStruct& a, RequestInfo& i) { countBytesSent(a, i, 9); },
         request(0, {-1, MAX_CATEGORIES, 3}),
         {totals("sent", &CB::bytesSent, 9), site(0, "sent", &CB::bytesSent, 9),
          category(0, 3, "sent", &CR::bytesSent, 9), flags(1, 1, 1)}},
    };
    // The cases do not depend on their order, since check() gives each one a fresh accumulator and
    // resets the clock.
    for (const EventCase& c : cases) check(c);
}

TEST_F(CountingEvents, RequestHeadRecordsTheStartOnlyWhenACategoryMatched) {
    ResultStruct acc{};
    RequestInfo withCategory = request(0, {1});
    RequestInfo withoutCategory = request(0, {});
    // request() has already stored the clock's seconds, so a different value is needed to show
    // that the call leaves the start alone when no category matched.
    withoutCategory.startSeconds = 7;
    countRequestHead(acc, withCategory, true);
    countRequestHead(acc, withoutCategory, true);
    EXPECT_EQ(withCategory.startSeconds, 1700000000);
    EXPECT_EQ(withCategory.startMicroseconds, 250000);
    EXPECT_EQ(withoutCategory.startSeconds, 7);
}

TEST_F(CountingEvents, ANegativeResponseTimeCountsAsZero) {
    ResultStruct acc{};
    RequestInfo info = request(0, {0});
    countRequestHead(acc, info, true);
    // Sets the clock back to five seconds before the start of the request, as a corrected system
    // time could. The elapsed time would be -5, and adding it would lower the sum.
    clockNow.tv_sec -= 5;
    // Class 2 is used because it is a class that adds its time; an error class would leave the sum
    // at 0 whatever the clock said.
    countResponse(acc, info, 2, LOWER_IN_FLIGHT_ABOVE_ZERO);
    EXPECT_EQ(acc.category[0][0].responseTimeSum, 0.0);
}

}  // namespace
