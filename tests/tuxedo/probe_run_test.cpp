// What every probe does the same way: joining with its client name and the
// credentials of its environment, the requests it sends (the workstation
// flags field among them), and its failure paths.
#include "probe_runner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using tuxtest::Build;
using tuxtest::ProbeInfo;
using tuxtest::ProbeRun;
using tuxtest::RunOptions;

const char SECRET[] = "s3cr3t-Pw";

// One record in every class the probe asks for, so that any premature block
// would show on standard output.
std::string oneRecordApp(const ProbeInfo& p, const std::string& extra) {
    std::string app = R"({"classes": {)";
    for (std::size_t i = 0; i < p.classes.size(); i++) {
        if (i) app += ", ";
        app += "\"" + p.classes[i] + R"(": [{"6700": "SITE1", "6379": "/apps/bin/simpserv", "6014": "ACTIVE",
                 "6275": 1, "6703": 1, "6380": "SVC", "6260": "DOM", "6366": "Q1", "6310": 10, "6315": 10,
                 "6312": 10, "6316": 10}])";
    }
    app += "}";
    if (!extra.empty()) app += ", " + extra;
    return app + "}";
}

void expectNoSecret(const ProbeRun& run) {
    for (const std::string* text : {&run.out, &run.err, &run.trace, &run.initTrace})
        EXPECT_EQ(text->find(SECRET), std::string::npos) << *text;
}

struct ProbeBuild {
    const ProbeInfo* probe;
    Build build;
};

std::vector<ProbeBuild> probeBuilds() {
    std::vector<ProbeBuild> list;
    for (const auto& p : tuxtest::allProbes())
        for (Build b : tuxtest::buildsOf(p.program)) list.push_back({&p, b});
    return list;
}

// Parameters print as their names in test listings (and so in CTest's test names).
void PrintTo(const ProbeBuild& pb, std::ostream* os) { *os << pb.probe->program << "_" << tuxtest::buildName(pb.build); }

class EveryProbe : public testing::TestWithParam<ProbeBuild> {};

// The record carries the user, the probe's client name, flags 2 and no
// application data; the password reaches tpinit (the application admits
// only it) and is nowhere in the output. The workstation build sets the
// flags field on the request of the printed class only.
TEST_P(EveryProbe, JoinsWithItsClientNameAndCredentials) {
    const ProbeBuild& pb = GetParam();
    RunOptions options;
    options.app = oneRecordApp(*pb.probe, std::string(R"("users": {"monitor": ")") + SECRET + R"("})");
    options.env = {"USERNAME=monitor", std::string("PASSWORD=") + SECRET};
    ProbeRun run = tuxtest::runProbe(pb.probe->program, pb.build, options);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.initTrace, std::string("tpinit ") + tuxtest::buildName(pb.build) +
                                 " user=monitor client=" + pb.probe->clientName + " flags=2 datalen=0 data=0\n");
    std::string requests;
    for (const auto& c : pb.probe->classes)
        requests += ".TMIB " + c + (pb.build == tuxtest::WORKSTATION && c == pb.probe->flagsClass ? " 65536\n" : " -\n");
    EXPECT_EQ(run.trace, requests);
    expectNoSecret(run);
}

TEST_P(EveryProbe, JoinsWithEmptyCredentialsWhenTheyAreUnset) {
    const ProbeBuild& pb = GetParam();
    RunOptions options;
    options.app = oneRecordApp(*pb.probe, R"("users": {"": ""})");
    ProbeRun run = tuxtest::runProbe(pb.probe->program, pb.build, options);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.initTrace, std::string("tpinit ") + tuxtest::buildName(pb.build) +
                                 " user= client=" + pb.probe->clientName + " flags=2 datalen=0 data=0\n");
}

INSTANTIATE_TEST_SUITE_P(Probes, EveryProbe, testing::ValuesIn(probeBuilds()));

// A failure path: what the application does wrong and what the probe says.
struct Failure {
    std::string name;
    RunOptions::AppFile appFile;
    std::string fail;  // the application's "fail" object, or "": not valid JSON
    std::string users;  // the application's "users" object, or ""
    std::string expectedErr;
};

struct FailureParam {
    ProbeBuild pb;
    Failure failure;
};

std::vector<FailureParam> failureParams() {
    const std::vector<Failure> common = {
        {"tpalloc_tpinit", RunOptions::WRITTEN, R"({"tpalloc:TPINIT": 12})", "",
         "ERROR: tpalloc failed (TPESYSTEM - internal system error)\n"},
        {"tpinit", RunOptions::WRITTEN, R"({"tpinit": 6})", "", "ERROR: tpinit failed (TPENOENT - no entry found)\n"},
        {"tpinit_wrong_password", RunOptions::WRITTEN, "{}", R"({"monitor": "other"})",
         "ERROR: tpinit failed (TPEPERM - permission denied)\n"},
        {"tpinit_unknown_user", RunOptions::WRITTEN, "{}", std::string(R"({"admin": ")") + SECRET + "\"}",
         "ERROR: tpinit failed (TPEPERM - permission denied)\n"},
        {"tpinit_no_application", RunOptions::UNSET, "{}", "",
         "ERROR: tpinit failed (TPESYSTEM - internal system error: TUX_STANDIN_APP names no application file)\n"},
        {"tpinit_unreadable_application", RunOptions::MISSING, "{}", "",
         "ERROR: tpinit failed (TPESYSTEM - internal system error: "
         "the application file named by TUX_STANDIN_APP cannot be read)\n"},
        {"tpinit_invalid_application", RunOptions::WRITTEN, "", "",
         "ERROR: tpinit failed (TPESYSTEM - internal system error: "
         "the application file named by TUX_STANDIN_APP is not valid)\n"},
        {"send_buffer", RunOptions::WRITTEN, R"({"tpalloc:FML32:1": 7})", "", "Error allocating send buffer\n"},
        {"receive_buffer", RunOptions::WRITTEN, R"({"tpalloc:FML32:2": 7})", "", "Error allocating receive buffer\n"},
    };
    std::vector<FailureParam> params;
    for (const ProbeBuild& pb : probeBuilds()) {
        for (const Failure& f : common) params.push_back({pb, f});
        for (const auto& c : pb.probe->classes)
            params.push_back({pb, {"tpcall_" + c, RunOptions::WRITTEN, "{\"" + c + "\": 13}", "", "Tperrno = 13\n"}});
    }
    return params;
}

void PrintTo(const FailureParam& p, std::ostream* os) {
    PrintTo(p.pb, os);
    *os << "_" << p.failure.name;
}

class FailurePath : public testing::TestWithParam<FailureParam> {};

// Exit status 1, the exact message on standard error, nothing on standard
// output, every buffer freed and the application left (the stand-in reports
// leftovers on standard error).
TEST_P(FailurePath, ExitsWithOneAndOnlyItsMessage) {
    const FailureParam& p = GetParam();
    RunOptions options;
    options.appFile = p.failure.appFile;
    std::string extra = "\"fail\": " + p.failure.fail;
    if (!p.failure.users.empty()) extra += ", \"users\": " + p.failure.users;
    options.app = p.failure.fail.empty() ? "{\"classes\": {" : oneRecordApp(*p.pb.probe, extra);
    options.env = {"USERNAME=monitor", std::string("PASSWORD=") + SECRET};
    ProbeRun run = tuxtest::runProbe(p.pb.probe->program, p.pb.build, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, p.failure.expectedErr);
    EXPECT_EQ(run.out, "");
    expectNoSecret(run);
}

INSTANTIATE_TEST_SUITE_P(Probes, FailurePath, testing::ValuesIn(failureParams()));

// The record's name fields hold 31 characters: longer credentials reach
// tpinit cut to that length.
TEST(Credentials, LongValuesAreCutToTheRecordFields) {
    const std::string user31(31, 'u');
    const std::string password31(31, 'p');
    RunOptions options;
    options.app = R"({"users": {")" + user31 + R"(": ")" + password31 +
                  R"("}, "classes": {"T_SERVER": [], "T_SVCGRP": []}})";
    options.env = {"USERNAME=" + user31 + "TAIL", "PASSWORD=" + password31 + "TAIL"};
    ProbeRun run = tuxtest::runProbe("qvtuxservicew", tuxtest::NATIVE, options);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.initTrace, "tpinit native user=" + user31 + " client=qvtuxservice flags=2 datalen=0 data=0\n");
}

}  // namespace
