#include "adapter_log.h"
#include "engine.h"
#include "front_end.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv;

namespace {

class AdapterLog : public testing::Test {
protected:
    void SetUp() override {
        resetEngineForTests();
        logClock = qvtest::fixedClock;
        setAdapterLogPath("");
    }
    void TearDown() override {
        setAdapterLogPath("");
        resetEngineForTests();
    }
};

TEST_F(AdapterLog, CommonFormWritesTimeStampTwoBlanksAndMessage) {
    selectFrontEnd(apache1FrontEnd);
    printErrorMsg("Disabling Adapter since shared memory cannot be created ");
    printErrorMsgf("The apache module is %s:%d", "worker", 6);
    const std::string path = qvtest::agentHomeDir() + "/logs/web_log";
    EXPECT_EQ(qvtest::readFile(path),
              "05/03/2024 07:08:09  Disabling Adapter since shared memory cannot be created \n"
              "05/03/2024 07:08:09  The apache module is worker:6\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(AdapterLog, CommonFormWithoutLogDirectoryLosesMessageWithNotice) {
    selectFrontEnd(apache1FrontEnd);
    const std::string home = qvtest::makeTempDir("nologs");
    setenv("ORMELAN_AGENT_HOME", home.c_str(), 1);
    testing::internal::CaptureStderr();
    printErrorMsg("first");
    printErrorMsg("second");
    std::string err = testing::internal::GetCapturedStderr();
    setenv("ORMELAN_AGENT_HOME", qvtest::agentHomeDir().c_str(), 1);
    const std::string notice = "Log file " + home + "/logs/web_log could not be opened\n";
    EXPECT_EQ(err, notice + notice);
}

TEST_F(AdapterLog, PerServerFormCarriesPidAndStaysOnDeblog) {
    selectFrontEnd(apache2FrontEnd);
    const std::string path = qvtest::makeTempDir("deblog") + "/error_log.qv_web_log";
    setAdapterLogPath(path.c_str());
    printErrorMsg("Shared memory created successfully! 42");
    const std::string expected =
        "05/03/2024 07:08:09  pid: " + std::to_string(getpid()) + ", Shared memory created successfully! 42\n";
    EXPECT_EQ(qvtest::readFile(path), expected);
}

TEST_F(AdapterLog, PerServerFormFallsBackToTmpBeforeDeblogIsSet) {
    selectFrontEnd(apache2FrontEnd);
    const std::string fallback = "/tmp/web_log";
    struct stat st;
    bool ours = stat(fallback.c_str(), &st) != 0 || st.st_uid == geteuid();
    if (!ours) GTEST_SKIP() << "/tmp/web_log belongs to another user";
    const std::string before = qvtest::readFile(fallback);
    testing::internal::CaptureStderr();
    printErrorMsg("early message");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Log file could not be opened \n");
    const std::string after = qvtest::readFile(fallback);
    ASSERT_GT(after.size(), before.size());
    EXPECT_NE(after.substr(before.size()).find(", early message\n"), std::string::npos);

    // Once deblog is set, the next message goes there: the fallback was not
    // kept open. (Other test programs running meanwhile may add their own
    // lines to the shared fallback; none of ours may land there.)
    const std::string path = qvtest::makeTempDir("deblog") + "/log";
    setAdapterLogPath(path.c_str());
    printErrorMsg("later message");
    EXPECT_NE(qvtest::readFile(path).find(", later message\n"), std::string::npos);
    const std::string now = qvtest::readFile(fallback);
    ASSERT_GE(now.size(), after.size());
    EXPECT_EQ(now.compare(0, after.size(), after), 0);
    EXPECT_EQ(now.find("pid: " + std::to_string(getpid()) + ", later message", after.size()), std::string::npos);
}

TEST_F(AdapterLog, SymbolicLinkAtLogPathIsNotFollowed) {
    selectFrontEnd(apache2FrontEnd);
    const std::string dir = qvtest::makeTempDir("link");
    const std::string target = dir + "/target";
    ASSERT_TRUE(qvtest::writeFile(target, "precious\n"));
    const std::string path = dir + "/log";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    setAdapterLogPath(path.c_str());
    testing::internal::CaptureStderr();
    printErrorMsg("must not land in the target");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(qvtest::readFile(target), "precious\n");
}

}  // namespace
