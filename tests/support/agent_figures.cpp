/*
 * Keeps the figures a test expects and compares them with the rows an agent reads. Each served
 * transaction goes through ExpectedFigures::count, which adds it to the totals, its site and the
 * categories it matched. Afterwards expectAgentReads issues the commands of cycleCommands through
 * the given reader and checks the answers.
 */
#include "agent_figures.h"

#include <gtest/gtest.h>

namespace qvtest {

void ExpectedBlock::add(int statusClass, double length) {
    requests += 1;
    bytes += length;
    if (statusClass == 3) s3 += 1;
    if (statusClass == 4) s4 += 1, errors += 1;
    if (statusClass == 5) s5 += 1, errors += 1;
}

Row ExpectedBlock::row(double bytesReceived) const {
    return {requests, requests, 0, errors, bytes, bytesReceived, 0, s3, s4, s5};
}

void ExpectedCategory::add(int statusClass, double length) {
    requests += 1;
    bytes += length;
    // Errors are left out of timed, so a category that saw only errors is expected to show an
    // average time of exactly 0.
    if (statusClass >= 4) errors += 1;
    else timed += 1;
}

ExpectedFigures::ExpectedFigures(const std::vector<int>& categoriesPerSite)
    : sites(categoriesPerSite.size()) {
    for (int n : categoriesPerSite) categories.emplace_back(n);
}

void ExpectedFigures::count(int statusClass, double length, int site, const std::vector<int>& matched) {
    totals.add(statusClass, length);
    // A negative site means that no configured site matched: the transaction counts in the totals
    // alone.
    if (site < 0) return;
    sites.at(site).add(statusClass, length);
    for (int k : matched) categories.at(site).at(k).add(statusClass, length);
}

std::vector<std::string> cycleCommands(const ExpectedFigures& figures) {
    // Without sites the subtraction wraps around, but the loop that uses the result then does not
    // run.
    const std::string last = std::to_string(figures.sites.size() - 1);
    std::vector<std::string> commands = {"totals"};
    for (std::size_t s = 0; s < figures.sites.size(); ++s) {
        commands.push_back("site " + std::to_string(s) + " " + last);
        commands.push_back("cats " + std::to_string(s) + " " + std::to_string(figures.categories[s].size()) + " " + last);
    }
    return commands;
}

// The list alternates site and category commands, while the reading takes all sites first and then
// all categories. With two sites, the indexes read are 0, 1, 3, 2, 4. A failed ASSERT ends only
// this function, and the calling test goes on.
void expectAgentReads(const std::function<std::vector<Row>(const std::string&)>& read,
                      const ExpectedFigures& expected, const ReadingRules& rules) {
    const std::vector<std::string> commands = cycleCommands(expected);
    const auto t = read(commands[0]);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], expected.totals.row(rules.bytesReceived));
    for (std::size_t s = 0; s < expected.sites.size(); ++s) {
        const auto v = read(commands[1 + 2 * s]);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0], expected.sites[s].row(rules.bytesReceived)) << "site " << s;
    }
    for (std::size_t s = 0; s < expected.sites.size(); ++s) {
        const std::size_t count = expected.categories[s].size();
        const auto rows = read(commands[2 + 2 * s]);
        // Stops here on a wrong number of rows, as the loop below indexes rows by category.
        ASSERT_EQ(rows.size(), count);
        for (std::size_t k = 0; k < count; ++k) {
            SCOPED_TRACE("site " + std::to_string(s) + " category " + std::to_string(k));
            const ExpectedCategory& f = expected.categories[s][k];
            ASSERT_EQ(rows[k].size(), 6u);
            EXPECT_EQ(rows[k][columns::CAT_REQUESTS], f.requests);
            EXPECT_EQ(rows[k][columns::CAT_ERRORS], f.errors);
            EXPECT_EQ(rows[k][columns::CAT_ABORTED], 0);
            EXPECT_EQ(rows[k][columns::CAT_BYTES], f.bytes);
            if (f.timed > 0) {
                if (rules.timeMayBeZero) {
                    EXPECT_GE(rows[k][columns::CAT_AVG_TIME], 0.0);
                } else {
                    EXPECT_GT(rows[k][columns::CAT_AVG_TIME], 0.0);
                }
                EXPECT_LT(rows[k][columns::CAT_AVG_TIME], rules.timeBelow);
            } else {
                EXPECT_EQ(rows[k][columns::CAT_AVG_TIME], 0.0) << "errors add no time";
            }
            EXPECT_EQ(rows[k][columns::CAT_IN_FLIGHT], 0);
        }
    }
}

}  // namespace qvtest
