/*
 * Checks the adapter's error log from outside: messages go in through printErrorMsg or
 * printErrorMsgf, and the files or stderr they reach are read back. The selected front end decides
 * the form of a line and where it goes, either logs/web_log under the agent's home or a path given
 * to setAdapterLogPath. Clock, path, environment and descriptors belong to the whole process, so
 * the fixture resets the engine and path around each test, and a test selects its front end before
 * it prints.
 */
#include "adapter_log.h"
#include "engine.h"
#include "front_end.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace qv;

namespace {

// The descriptor of this process open on the file, or -1.
int descriptorOf(const std::string& path) {
    // The links under /proc/self/fd name resolved absolute paths, so the wanted path is resolved
    // too; otherwise a symbolic link in a parent directory would prevent a match.
    char wanted[PATH_MAX];
    if (!realpath(path.c_str(), wanted)) return -1;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink adds no terminator, hence the byte held back. It fails for a number that is not
        // open, and the scan moves on.
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strcmp(target, wanted) == 0) return fd;
    }
    return -1;
}

class AdapterLog : public testing::Test {
protected:
    void SetUp() override {
        resetEngineForTests();
        // A fixed time lets whole lines be compared, stamp included.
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
    // Comparing the whole file works only if nothing was logged to it earlier; a test that shares
    // it must look at the growth alone.
    EXPECT_EQ(qvtest::readFile(path),
              "05/03/2024 07:08:09  Disabling Adapter since shared memory cannot be created \n"
              "05/03/2024 07:08:09  The apache module is worker:6\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mode must not depend on the umask: under 022, a plain create with 0777 would leave 0755.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(AdapterLog, CommonFormWithoutLogDirectoryLosesMessageWithNotice) {
    selectFrontEnd(apache1FrontEnd);
    const std::string home = qvtest::makeTempDir("nologs");
    // This home has no logs directory, so opening the file fails.
    setenv("ORMELAN_AGENT_HOME", home.c_str(), 1);
    testing::internal::CaptureStderr();
    printErrorMsg("first");
    printErrorMsg("second");
    std::string err = testing::internal::GetCapturedStderr();
    setenv("ORMELAN_AGENT_HOME", qvtest::agentHomeDir().c_str(), 1);
    const std::string notice = "Log file " + home + "/logs/web_log could not be opened\n";
    // The notice comes once per message: a failed open is tried again, not remembered.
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
    // A missing file counts as ours, since this process can then create it.
    bool ours = stat(fallback.c_str(), &st) != 0 || st.st_uid == geteuid();
    if (!ours) GTEST_SKIP() << "/tmp/web_log belongs to another user";
    const std::string before = qvtest::readFile(fallback);
    testing::internal::CaptureStderr();
    printErrorMsg("early message");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Log file could not be opened \n");
    const std::string after = qvtest::readFile(fallback);
    // substr throws if its start lies past the end, so the growth is asserted first.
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
    // The pid tells this process's lines from those of other test programs.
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
    // Ends the capture and drops the text; only the target's content matters here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(qvtest::readFile(target), "precious\n");
}

// A process that closes descriptors it did not open (a daemon at start-up)
// frees the log's number, and the next connection may get it: a line must
// reach the log file, never what now stands on that number.
TEST_F(AdapterLog, LineNeverGoesToADescriptorThatIsNoLongerTheLog) {
    for (const FrontEnd* fe : {&apache1FrontEnd, &apache2FrontEnd}) {
        SCOPED_TRACE(fe->name);
        selectFrontEnd(*fe);
        const std::string path = fe->logForm == LOG_PER_SERVER ? qvtest::makeTempDir("deblog") + "/log"
                                                               : qvtest::agentHomeDir() + "/logs/web_log";
        if (fe->logForm == LOG_PER_SERVER) setAdapterLogPath(path.c_str());
        // The common file may hold lines from earlier tests, so only text past this size is
        // examined.
        const std::size_t before = qvtest::readFile(path).size();
        printErrorMsg("first line");
        // Close the log's descriptor behind the log's back and let a
        // "connection" (a pipe's writing end) take its number.
        const int logNumber = descriptorOf(path);
        ASSERT_GE(logNumber, 0) << "the log keeps its descriptor open";
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        // dup2 closes the log's descriptor and puts the pipe on its number in one step.
        ASSERT_EQ(dup2(pipeEnds[1], logNumber), logNumber);
        close(pipeEnds[1]);
        // No other writing end may stay open, or the read below would block instead of returning 0
        // at end of file.
        pipeEnds[1] = logNumber;
        printErrorMsg("second line");
        close(pipeEnds[1]);
        char got[256];
        const ssize_t n = read(pipeEnds[0], got, sizeof got);
        close(pipeEnds[0]);
        EXPECT_EQ(n, 0) << "nothing written to the connection on the log's old number";
        const std::string log = qvtest::readFile(path).substr(before);
        EXPECT_NE(log.find("first line"), std::string::npos) << log;
        EXPECT_NE(log.find("second line"), std::string::npos) << "the log was opened again: " << log;
        setAdapterLogPath("");
    }
}

}  // namespace
