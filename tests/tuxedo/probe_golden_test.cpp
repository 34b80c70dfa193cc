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
    std::string clock = "";  // readings of the fake clock, empty: the real clock
};

// n servers with ids 1..n of group 1, executables /bin/srv0 .. /bin/srv<n-1>.
std::string manyServers(int n) {
    std::string list;
    // The executable's number is one below the server id, so manyServers(2) ends with "/bin/srv1"
    // under "6703": 2. That is why the case that uses it expects srv999 for id 1000 and srv0 for
    // id 1.
    for (int k = 0; k < n; k++) {
        if (k) list += ",";
        list += R"({"6379": "/bin/srv)" + std::to_string(k) + R"(", "6275": 1, "6703": )" + std::to_string(k + 1) + "}";
    }
    // Only the list's elements: the case supplies the square brackets around them. For n of 0 the
    // text is empty, which makes an empty class there.
    return list;
}

// The value lines of a service whose record lacks "6299", "6333" and "6336", in the order they are
// printed. The INFO and Svc_state lines are left to the case, because the state line appears only
// for a state the probe knows.
std::string zeroServiceValues() { return "Ld_imposed;;0\nR;;Req_compltd_rate;;0\nReq_curr_qud;;0\n"; }

// The nine value lines of the server probe.
std::string serverValues(int conv, int activeConv, int req, int activeReq, int init, int abt, int cmt, int reqc,
                         int wrklc) {
    // The parameters stand in the order of the printed lines, so a call reads like the block it
    // expects. The first four lines are plain values and the last five carry the "R;;" prefix. The
    // first server case gives its nine attributes the values 1 to 9, so two attributes exchanged
    // in the output would show up as a difference.
    return "Total_conv;;" + std::to_string(conv) + "\nCurr_active_conv;;" + std::to_string(activeConv) +
           "\nTotal_req;;" + std::to_string(req) + "\nCurr_active_req;;" + std::to_string(activeReq) +
           "\nR;;Tran_init_rate;;" + std::to_string(init) + "\nR;;Tran_abt_rate;;" + std::to_string(abt) +
           "\nR;;Tran_cmt_rate;;" + std::to_string(cmt) + "\nR;;Totreqc_rate;;" + std::to_string(reqc) +
           "\nR;;Totwrklc_rate;;" + std::to_string(wrklc) + "\n";
}

// For a server record with none of the nine attributes. Such a record still gets its INFO line and
// all nine values as 0, as the "pending" server shows, which lacks only the Srv_state line.
std::string noServerValues() { return serverValues(0, 0, 0, 0, 0, 0, 0, 0, 0); }

// The longest text that still fits, used as a machine name. The same case has a service name of
// 100 characters, one too many, which is expected to read as empty.
const std::string M99(99, 'M');
// With the "/" before it this makes a path of 99 characters, which just fits, and the name after
// the slash is printed in full. The path with 99 q's is 100 long and reads as empty. Its server is
// still found by the join, so the expected line is "INFO;;M::" with both colons, while a service
// without any server gets no colon at all.
const std::string P98(98, 'p');

// Each block of expected output starts with an INFO line naming the object, followed by one line
// per value; a probe that finds no records prints nothing. State numbers belong to the probe and
// not to the word: INACTIVE is 4 for a service or a bridge, 3 for a machine, 2 for a listener and
// 8 for a server, and a queue in that state gets no state line. A new case therefore needs the
// numbers of its own probe.
const std::vector<GoldenCase>& goldenCases() {
    // In the first case, group 1 with id 2 appears twice in T_SERVER, as simpserv and as shadow;
    // simpserv is expected, so the first match wins. ORPHAN has group 1 and id 3, while elsewhere
    // has group 9 and id 3, so they do not join and the line is "SITE3ORPHAN". A path without a
    // slash is printed whole by the service probe ("bare"), although the server and procs probes
    // leave such a server out. Comparisons respect case: "active" gives no state line, and the
    // listener of "site3" does not count for SITE3.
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

        // Every state of the table, "INACTIVE" as 8; a state outside it gets
        // no line but the values; a path without "/" hides the server.
        {"server_states_values_and_skips", "qvtuxserverw", R"({"classes": {"T_SERVER": [
            {"6700": "SITE1", "6379": "/apps/bin/simpserv", "6014": "ACTIVE", "6337": 1, "6236": 2, "6341": 3,
             "6243": 4, "6345": 5, "6346": 6, "6347": 7, "6414": 8, "6419": 9},
            {"6700": "SITE1", "6379": "simpserv", "6014": "ACTIVE", "6337": 1},
            {"6700": "SITE2", "6379": "/a/inactive", "6014": "INACTIVE", "6337": -3},
            {"6700": "SITE2", "6379": "/a/migrating", "6014": "MIGRATING"},
            {"6700": "SITE2", "6379": "/a/cleaning", "6014": "CLEANING"},
            {"6700": "SITE2", "6379": "/a/restarting", "6014": "RESTARTING"},
            {"6700": "SITE2", "6379": "/a/suspended", "6014": "SUSPENDED"},
            {"6700": "SITE2", "6379": "/a/partitioned", "6014": "PARTITIONED"},
            {"6700": "SITE2", "6379": "/a/dead", "6014": "DEAD"},
            {"6700": "SITE2", "6379": "/a/b/c/pending", "6014": "PENDING"}]}})",
         "INFO;;SITE1:simpserv\nSrv_state;;1\n" + serverValues(1, 2, 3, 4, 5, 6, 7, 8, 9) +
             "INFO;;SITE2:inactive\nSrv_state;;8\n" + serverValues(-3, 0, 0, 0, 0, 0, 0, 0, 0) +
             "INFO;;SITE2:migrating\nSrv_state;;2\n" + noServerValues() +
             "INFO;;SITE2:cleaning\nSrv_state;;3\n" + noServerValues() +
             "INFO;;SITE2:restarting\nSrv_state;;4\n" + noServerValues() +
             "INFO;;SITE2:suspended\nSrv_state;;5\n" + noServerValues() +
             "INFO;;SITE2:partitioned\nSrv_state;;6\n" + noServerValues() +
             "INFO;;SITE2:dead\nSrv_state;;7\n" + noServerValues() + "INFO;;SITE2:pending\n" + noServerValues()},

        {"server_no_records", "qvtuxserverw", R"({"classes": {"T_SERVER": []}})", ""},

        // The last domain record names the domain; the same executable twice
        // differs in its pattern; a path without "/" hides the server.
        {"procs_patterns", "qvtuxprocsw", R"({"classes": {
          "T_DOMAIN": [{"6260": "first"}, {"6260": "simpapp"}],
          "T_SERVER": [{"6379": "/apps/bin/simpserv", "6275": 1, "6703": 1},
                       {"6379": "simpserv", "6275": 2, "6703": 2},
                       {"6379": "/apps/bin/simpserv", "6275": 2, "6703": 30}]}})",
         "INFO;;simpserv\nPattern;;-C dom=simpapp -g 1 -i 1\nINFO;;simpserv\nPattern;;-C dom=simpapp -g 2 -i 30\n"},

        {"procs_no_domain", "qvtuxprocsw", R"({"classes": {"T_DOMAIN": [],
          "T_SERVER": [{"6379": "/apps/bin/simpserv", "6275": 4, "6703": 7}]}})",
         "INFO;;simpserv\nPattern;;-C dom= -g 4 -i 7\n"},

        // Bytes become whole kilobytes in integers before the single-precision
        // conversion: 1023 is 0.00, 1535 is 1.00; a quotient past 2^24 keeps
        // single precision only.
        {"bridge_kilobytes_and_states", "qvtuxbridgew", R"({"classes": {"T_BRIDGE": [
            {"6700": "SITE1", "6014": "ACTIVE", "6357": 1023, "6375": 1535, "6358": 10, "6376": 20},
            {"6700": "SITE2", "6014": "INACTIVE", "6357": 2048, "6375": 1048577},
            {"6700": "SITE3", "6014": "PENDING", "6357": -1025, "6375": 17179870208},
            {"6700": "SITE4", "6014": "SUSPENDED"},
            {"6700": "SITE5", "6014": "DEAD", "6358": -1}]}})",
         "INFO;;SITE1\nBridge_state;;1\nR;;Byt_rcvd_rate;;0.00\nR;;Byt_sent_rate;;1.00\n"
         "R;;Msg_rcvd_rate;;10\nR;;Msg_sent_rate;;20\n"
         "INFO;;SITE2\nBridge_state;;4\nR;;Byt_rcvd_rate;;2.00\nR;;Byt_sent_rate;;1024.00\n"
         "R;;Msg_rcvd_rate;;0\nR;;Msg_sent_rate;;0\n"
         "INFO;;SITE3\nBridge_state;;3\nR;;Byt_rcvd_rate;;-1.00\nR;;Byt_sent_rate;;16777216.00\n"
         "R;;Msg_rcvd_rate;;0\nR;;Msg_sent_rate;;0\n"
         "INFO;;SITE4\nBridge_state;;2\nR;;Byt_rcvd_rate;;0.00\nR;;Byt_sent_rate;;0.00\n"
         "R;;Msg_rcvd_rate;;0\nR;;Msg_sent_rate;;0\n"
         "INFO;;SITE5\nR;;Byt_rcvd_rate;;0.00\nR;;Byt_sent_rate;;0.00\n"
         "R;;Msg_rcvd_rate;;-1\nR;;Msg_sent_rate;;0\n"},

        {"queue_states_and_values", "qvtuxtqueuew", R"({"classes": {"T_QUEUE": [
            {"6700": "SITE1", "6366": "00001.00001", "6014": "ACTIVE", "6378": 2, "6336": 3, "6441": 4},
            {"6700": "SITE1", "6366": "Q2", "6014": "MIGRATING"},
            {"6700": "SITE2", "6366": "Q3", "6014": "SUSPENDED"},
            {"6700": "SITE2", "6366": "Q4", "6014": "PARTITIONED"},
            {"6700": "SITE2", "6366": "Q5", "6014": "INACTIVE", "6378": 5, "6336": 6, "6441": 7}]}})",
         "INFO;;SITE1:00001.00001\nQ_state;;1\nSrv_cnt;;2\nReq_curr_qud;;3\nWkl_curr_qud;;4\n"
         "INFO;;SITE1:Q2\nQ_state;;2\nSrv_cnt;;0\nReq_curr_qud;;0\nWkl_curr_qud;;0\n"
         "INFO;;SITE2:Q3\nQ_state;;3\nSrv_cnt;;0\nReq_curr_qud;;0\nWkl_curr_qud;;0\n"
         "INFO;;SITE2:Q4\nQ_state;;4\nSrv_cnt;;0\nReq_curr_qud;;0\nWkl_curr_qud;;0\n"
         "INFO;;SITE2:Q5\nSrv_cnt;;5\nReq_curr_qud;;6\nWkl_curr_qud;;7\n"},

        // Each count against its own maximum, in single precision: 3 of 10
        // is 30.000002, 2 of 3 is 66.666672.
        {"domain_percentages", "qvtuxdomainw", R"({"classes": {"T_DOMAIN": [
            {"6260": "simpapp", "6241": 3, "6248": 7, "6242": 1, "6249": 2,
             "6310": 10, "6315": 50, "6312": 4, "6316": 3}]}})",
         "INFO;;simpapp\nCurr_macs;;3\nCurr_srvs;;7\nCurr_qs;;1\nCurr_svcs;;2\n"
         "Mac_pct_util;;30.000002\nSrv_pct_util;;14.000000\nQ_pct_util;;25.000000\nSvc_pct_util;;66.666672\n"},

        // A maximum of 0 leaves its percentage line out.
        {"domain_maximum_zero", "qvtuxdomainw", R"({"classes": {"T_DOMAIN": [
            {"6260": "simpapp", "6241": 2, "6248": 1, "6310": 0, "6315": 2, "6312": 0, "6316": 0}]}})",
         "INFO;;simpapp\nCurr_macs;;2\nCurr_srvs;;1\nCurr_qs;;0\nCurr_svcs;;0\nSrv_pct_util;;50.000000\n"},

        {"domain_no_records", "qvtuxdomainw", R"({"classes": {"T_DOMAIN": []}})", ""},

        // The reply is never read; the response time is the difference of the
        // whole-second clock readings around the call.
        {"artime_same_second", "qvtuxartimew", R"({"classes": {"T_DOMAIN": []}})",
         "Availability;;100\nResponse_time;;0\n", "1700000000"},
        {"artime_three_seconds", "qvtuxartimew", R"({"classes": {"T_DOMAIN": [{"6260": "simpapp"}]}})",
         "Availability;;100\nResponse_time;;3\n", "1700000000,1700000003"},
    };
    // The numbers of the later cases, worked through. For the bridge, 17179870208 / 1024 is
    // 16777217, one past 2^24, which single precision rounds to 16777216.00; -1025 / 1024 is cut
    // towards zero to -1. For the domain, the quotient is taken before the factor 100: 3 / 10 in
    // single precision is slightly above 0.3, which gives 30.000002, whereas 300 / 10 would print
    // 30.000000. For the response time, readings 1700000000 and 1700000003 give 3, and a single
    // reading is repeated and gives 0.
    return cases;
}

// A case together with one build of its probe, the unit that becomes a test. The pointer refers
// into the static vector of goldenCases(), which is never changed after it is built, so it stays
// valid for the whole run and copying a parameter does not copy the long texts.
struct GoldenParam {
    const GoldenCase* c;
    Build build;
};

// Pairs every case with every build that buildsOf lists for its probe, with the builds of one case
// next to each other. The loop variable must stay a reference: the address of a copy would dangle
// once its pass of the loop ended.
std::vector<GoldenParam> goldenParams() {
    std::vector<GoldenParam> params;
    for (const auto& c : goldenCases())
        for (Build b : tuxtest::buildsOf(c.probe)) params.push_back({&c, b});
    return params;
}

// Names the case in test listings (and so in CTest's test names).
void PrintTo(const GoldenParam& p, std::ostream* os) { *os << p.c->name << "_" << tuxtest::buildName(p.build); }

// Holds no state of its own; it only gives TEST_P its parameter type. Each test runs the probe
// anew, so cases do not depend on the order they run in.
class GoldenOutput : public testing::TestWithParam<GoldenParam> {};

// Runs one build of the probe against the case's application and compares everything it leaves
// behind. All builds of a probe are held to the same expected text, so a difference between builds
// shows as a failure of one of them.
TEST_P(GoldenOutput, PrintsExactlyTheBlocks) {
    const GoldenParam& p = GetParam();
    tuxtest::RunOptions options;
    options.app = p.c->app;
    options.env = {"USERNAME=monitor", "PASSWORD=secret"};
    options.clock = p.c->clock;
    tuxtest::ProbeRun run = tuxtest::runProbe(p.c->probe, p.build, options);
    // These are EXPECT and not ASSERT checks, so a failing run reports its error output, its
    // status and its standard output together.
    EXPECT_EQ(run.err, "");
    // Also holds for the cases with no records: empty output with status 0 is the correct result
    // there, not an error.
    EXPECT_EQ(run.status, 0);
    // An exact comparison, so the order of blocks and lines and the final newline count as well as
    // the values.
    EXPECT_EQ(run.out, p.c->expected);
}

// No name generator is given, so GoogleTest numbers the tests by their place in goldenParams(),
// from /0 on. A case added in the middle shifts the numbers after it; the text from PrintTo is
// what identifies a case in listings. The list is read when the tests are registered, before any
// of them runs.
INSTANTIATE_TEST_SUITE_P(Probes, GoldenOutput, testing::ValuesIn(goldenParams()));

}  // namespace
