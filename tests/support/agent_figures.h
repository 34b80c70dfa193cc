// What a front end should have counted for the transactions a test sent, and
// the test of the agent's reading of it: the totals, every site and every
// category, as the reporters return them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvtest {

using Row = std::vector<double>;

// The columns of a totals or site row, and of a category row.
namespace columns {
enum { CONNECTIONS, REQUESTS, ABORTED, ERRORS, BYTES_SENT, BYTES_RECEIVED, OPEN, S3XX, S4XX, S5XX };
enum { CAT_REQUESTS, CAT_ERRORS, CAT_ABORTED, CAT_BYTES, CAT_AVG_TIME, CAT_IN_FLIGHT };
}  // namespace columns

// The figures of a totals or site row.
struct ExpectedBlock {
    double requests = 0, bytes = 0, errors = 0, s3 = 0, s4 = 0, s5 = 0;

    // One transaction of the status class (2 to 5) and length.
    void add(int statusClass, double length);
    // connections, requests, aborted, errors, bytesSent, bytesReceived,
    // open, 3xx, 4xx, 5xx: every transaction on a connection of its own,
    // none aborted or open.
    Row row(double bytesReceived = 0) const;
};

// The figures of a category row.
struct ExpectedCategory {
    double requests = 0, errors = 0, bytes = 0, timed = 0;  // timed: answered, not errors

    void add(int statusClass, double length);
    // requests, errors, aborted, bytesSent: the counters of a category row.
    Row counters() const { return {requests, errors, 0, bytes}; }
};

// The totals, and the sites with their categories.
struct ExpectedFigures {
    ExpectedBlock totals;
    std::vector<ExpectedBlock> sites;
    std::vector<std::vector<ExpectedCategory>> categories;

    // The number of categories of each site.
    explicit ExpectedFigures(const std::vector<int>& categoriesPerSite);
    // One transaction: in the totals and, unless site is -1, in the site
    // and the categories it matches.
    void count(int statusClass, double length, int site, const std::vector<int>& matched);
};

// The agent's reading commands for the figures, in the order of its cycle:
// "totals", then "site S L" and "cats S N L" of each site (L the last site).
std::vector<std::string> cycleCommands(const ExpectedFigures& figures);

// How a front end reports what it does not measure.
struct ReadingRules {
    double bytesReceived = 0;      // the bytesReceived of every row
    double timeBelow = 5.0;        // a category's average response time is below this
    bool timeMayBeZero = false;    // and above 0, or at least 0
};

// Reads the cycle's commands through `read` and expects the figures: a category with answered requests has an
// average time within the rules, one without has none; nothing aborted,
// nothing in flight.
void expectAgentReads(const std::function<std::vector<Row>(const std::string&)>& read,
                      const ExpectedFigures& expected, const ReadingRules& rules);

}  // namespace qvtest
