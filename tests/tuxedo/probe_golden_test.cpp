// Golden output of each probe in each of its builds against small stand-in
// applications.
#include "probe_runner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using tuxtest::Build;

struct GoldenCase {
    std::string name;
    std::string probe;
    std::string app;
    std::string expected;
};

// n servers with ids 1..n of group 1, executables /bin/srv0 .. /bin/srv<n-1>.
std::string manyServers(int n) {
    std::string list;
    for (int k = 0; k < n; k++) {
        if (k) list += ",";
        list += R"({"6379": "/bin/srv)" + std::to_string(k) + R"(", "6275": 1, "6703": )" + std::to_string(k + 1) + "}";
    }
    return list;
}

std::string zeroServiceValues() { return "Ld_imposed;;0\nR;;Req_compltd_rate;;0\nReq_curr_qud;;0\n"; }

const std::string M99(99, 'M');
const std::string P98(98, 'p');

const std::vector<GoldenCase>& goldenCases() {
    static const std::vector<GoldenCase> cases = {
        // Joined by server id and group number together; an id or a group alone
        // does not join. States map as the table says; others give no line.
        {"service_join_states_values", "qvtuxservicew", R"({"classes": {
          "T_SERVER": [
            {"6700": "SITE1", "6379": "/apps/bin/simpserv", "6275": 1, "6703": 2},
            {"6700": "SITE1", "6379": "/opt/app/deep/er/bin/other", "6275": 2, "6703": 2},
            {"6700": "SITE1", "6379": "/apps/bin/shadow", "6275": 1, "6703": 2},
            {"6700": "SITE1", "6379": "bare", "6275": 3, "6703": 1},
            {"6700": "SITE1", "6379": "/apps/bin/elsewhere", "6275": 9, "6703": 3}],
          "T_SVCGRP": [
            {"6700": "SITE1", "6275": 1, "6703": 2, "6380": "TOUPPER", "6014": "ACTIVE", "6299": 50, "6333": 1234, "6336": 3},
            {"6700": "SITE2", "6275": 2, "6703": 2, "6380": "TOLOWER", "6014": "INACTIVE", "6299": -5, "6333": 0, "6336": 7},
            {"6700": "SITE1", "6275": 3, "6703": 1, "6380": "ECHO", "6014": "SUSPENDED", "6299": 1, "6333": 2, "6336": 3},
            {"6700": "SITE3", "6275": 1, "6703": 3, "6380": "ORPHAN", "6014": "PARTITIONED", "6299": 4, "6333": 5, "6336": 6},
            {"6700": "SITE1", "6275": 1, "6703": 2, "6380": "MOVING", "6014": "MIGRATING", "6299": 7, "6333": 8, "6336": 9},
            {"6700": "SITE1", "6275": 1, "6703": 2, "6380": "LOWER", "6014": "active", "6299": 10, "6333": 11, "6336": 12}]}})",
         "INFO;;SITE1:simpserv:TOUPPER\nSvc_state;;1\nLd_imposed;;50\nR;;Req_compltd_rate;;1234\nReq_curr_qud;;3\n"
         "INFO;;SITE2:other:TOLOWER\nSvc_state;;4\nLd_imposed;;-5\nR;;Req_compltd_rate;;0\nReq_curr_qud;;7\n"
         "INFO;;SITE1:bare:ECHO\nSvc_state;;2\nLd_imposed;;1\nR;;Req_compltd_rate;;2\nReq_curr_qud;;3\n"
         "INFO;;SITE3ORPHAN\nSvc_state;;3\nLd_imposed;;4\nR;;Req_compltd_rate;;5\nReq_curr_qud;;6\n"
         "INFO;;SITE1:simpserv:MOVING\nLd_imposed;;7\nR;;Req_compltd_rate;;8\nReq_curr_qud;;9\n"
         "INFO;;SITE1:simpserv:LOWER\nLd_imposed;;10\nR;;Req_compltd_rate;;11\nReq_curr_qud;;12\n"},

        {"service_empty_first_reply", "qvtuxservicew", R"({"classes": {"T_SERVER": [],
          "T_SVCGRP": [{"6700": "SITE1", "6275": 1, "6703": 2, "6380": "TOUPPER", "6014": "ACTIVE"}]}})",
         "INFO;;SITE1TOUPPER\nSvc_state;;1\n" + zeroServiceValues()},

        {"service_no_records", "qvtuxservicew", R"({"classes": {
          "T_SERVER": [{"6379": "/a/b", "6275": 1, "6703": 1}], "T_SVCGRP": []}})",
         ""},

        // Attributes missing from a record print as empty text and 0, also
        // after a record that had them.
        {"service_missing_attributes", "qvtuxservicew", R"({"classes": {
          "T_SERVER": [{"6379": "/a/b", "6275": 5, "6703": 5}],
          "T_SVCGRP": [{"6700": "SITE1", "6275": 5, "6703": 5, "6380": "FULL", "6014": "ACTIVE", "6299": 1, "6333": 2, "6336": 3},
                       {}]}})",
         "INFO;;SITE1:b:FULL\nSvc_state;;1\nLd_imposed;;1\nR;;Req_compltd_rate;;2\nReq_curr_qud;;3\n"
         "INFO;;\n" + zeroServiceValues()},

        // 99 characters fit a text buffer; a longer value reads as empty text.
        {"service_text_limits", "qvtuxservicew", R"({"classes": {
          "T_SERVER": [{"6379": "/)" + P98 + R"(", "6275": 1, "6703": 1},
                       {"6379": "/)" + std::string(99, 'q') + R"(", "6275": 1, "6703": 2}],
          "T_SVCGRP": [{"6700": ")" + M99 + R"(", "6275": 1, "6703": 1, "6380": "A"},
                       {"6700": "M", "6275": 1, "6703": 2, "6380": ")" + std::string(100, 'S') + R"("}]}})",
         "INFO;;" + M99 + ":" + P98 + ":A\n" + zeroServiceValues() + "INFO;;M::\n" + zeroServiceValues()},

        // The join table keeps the first 1000 servers; a service of the
        // 1001st finds no executable. The reply outgrows its first buffer.
        {"service_join_table_holds_1000", "qvtuxservicew", R"({"classes": {"T_SERVER": [)" + manyServers(1001) + R"(],
          "T_SVCGRP": [{"6700": "M", "6275": 1, "6703": 1000, "6380": "LAST"},
                       {"6700": "M", "6275": 1, "6703": 1001, "6380": "BEYOND"},
                       {"6700": "M", "6275": 1, "6703": 1, "6380": "FIRST"}]}})",
         "INFO;;M:srv999:LAST\n" + zeroServiceValues() + "INFO;;MBEYOND\n" + zeroServiceValues() +
             "INFO;;M:srv0:FIRST\n" + zeroServiceValues()},

        // Machine and listener states have tables of their own; the first
        // listener of a machine counts; a machine without one gets no line,
        // whatever the machine before it had.
        {"site_states_and_listeners", "qvtuxsitew", R"({"classes": {
          "T_TLISTEN": [{"6700": "SITE1", "6014": "ACTIVE"}, {"6700": "SITE2", "6014": "INACTIVE"},
                        {"6700": "SITE1", "6014": "INACTIVE"}, {"6700": "SITE4", "6014": "PENDING"},
                        {"6700": "site3", "6014": "ACTIVE"}],
          "T_MACHINE": [
            {"6700": "SITE1", "6014": "ACTIVE", "6235": 1, "6253": 2, "6236": 3, "6239": 4, "6245": 5,
             "6439": 6, "6440": 7, "6345": 8, "6346": 9, "6347": 10},
            {"6700": "SITE2", "6014": "INACTIVE", "6235": -1},
            {"6700": "SITE3", "6014": "PARTITIONED"},
            {"6700": "SITE4", "6014": "CLEANING"}]}})",
         "INFO;;SITE1\nSite_state;;1\nCurr_clts;;1\nCur_ws_clts;;2\nCurr_conv;;3\nCurr_gt;;4\nR;;Curr_load_rate;;5\n"
         "R;;Wk_completed_rate;;6\nR;;Wk_init_rate;;7\nR;;Tran_init_rate;;8\nR;;Tran_abt_rate;;9\nR;;Tran_cmt_rate;;10\n"
         "Tlisten_state;;1\n"
         "INFO;;SITE2\nSite_state;;3\nCurr_clts;;-1\nCur_ws_clts;;0\nCurr_conv;;0\nCurr_gt;;0\nR;;Curr_load_rate;;0\n"
         "R;;Wk_completed_rate;;0\nR;;Wk_init_rate;;0\nR;;Tran_init_rate;;0\nR;;Tran_abt_rate;;0\nR;;Tran_cmt_rate;;0\n"
         "Tlisten_state;;2\n"
         "INFO;;SITE3\nSite_state;;2\nCurr_clts;;0\nCur_ws_clts;;0\nCurr_conv;;0\nCurr_gt;;0\nR;;Curr_load_rate;;0\n"
         "R;;Wk_completed_rate;;0\nR;;Wk_init_rate;;0\nR;;Tran_init_rate;;0\nR;;Tran_abt_rate;;0\nR;;Tran_cmt_rate;;0\n"
         "INFO;;SITE4\nCurr_clts;;0\nCur_ws_clts;;0\nCurr_conv;;0\nCurr_gt;;0\nR;;Curr_load_rate;;0\n"
         "R;;Wk_completed_rate;;0\nR;;Wk_init_rate;;0\nR;;Tran_init_rate;;0\nR;;Tran_abt_rate;;0\nR;;Tran_cmt_rate;;0\n"},

        {"site_no_machines", "qvtuxsitew", R"({"classes": {"T_TLISTEN": [{"6700": "SITE1", "6014": "ACTIVE"}], "T_MACHINE": []}})",
         ""},
    };
    return cases;
}

struct GoldenParam {
    const GoldenCase* c;
    Build build;
};

std::vector<GoldenParam> goldenParams() {
    std::vector<GoldenParam> params;
    for (const auto& c : goldenCases())
        for (Build b : tuxtest::buildsOf(c.probe)) params.push_back({&c, b});
    return params;
}

// Names the case in test listings (and so in CTest's test names).
void PrintTo(const GoldenParam& p, std::ostream* os) { *os << p.c->name << "_" << tuxtest::buildName(p.build); }

class GoldenOutput : public testing::TestWithParam<GoldenParam> {};

TEST_P(GoldenOutput, PrintsExactlyTheBlocks) {
    const GoldenParam& p = GetParam();
    tuxtest::RunOptions options;
    options.app = p.c->app;
    options.env = {"USERNAME=monitor", "PASSWORD=secret"};
    tuxtest::ProbeRun run = tuxtest::runProbe(p.c->probe, p.build, options);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, p.c->expected);
}

INSTANTIATE_TEST_SUITE_P(Probes, GoldenOutput, testing::ValuesIn(goldenParams()));

}  // namespace
