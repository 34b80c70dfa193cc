/*
 * Runs the counting engine against a real store for tests that publish from several processes.
 * Starting it creates the store, attaches the reporters by shmid and pushes the sites through that
 * attachment; the engine's own configuration copy is refreshed last, once the pushes are in.
 * Processes forked afterwards inherit this state, count and publish, while the parent keeps
 * reading. Figures short of a full interval need a final flush to go out.
 */
#include "engine_publishers.h"

#include "adapter_log.h"
#include "classify.h"
#include "counting.h"
#include "engine.h"
#include "engine_state.h"
#include "front_end.h"
#include "publish.h"
#include "reporter_core.h"
#include "server_info.h"
#include "store_create.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

void EngineWithSites::start(const char* tag, int sites) {
    qv::resetEngineForTests();
    qv::selectFrontEnd(qv::apache2FrontEnd);
    webServerType = WS_THREADED_APACHE;
    const std::string dir = makeTempDir(tag);
    qv::setAdapterLogPath((dir + "/web_log").c_str());
    const std::string infoFile = dir + "/error_log.qv";
    resetEndpointTables();
    const qv::EngineStart start{.frontEnd = &qv::apache2FrontEnd, .infoFile = infoFile.c_str(),
                                .serverType = WS_THREADED_APACHE, .requestInterval = 5};
    ASSERT_EQ(qv::startEngine(start), 1);
    shmid_ = qv::engineState.shmid;
    address_ = reporterCheckShmid(shmid_);
    ASSERT_GT(address_, 0);
    const char* names[SITE_CATEGORIES] = {"a", "b", "c"};
    const char* patterns[SITE_CATEGORIES] = {"/a/*", "/b/*", "*"};
    for (int s = 0; s < sites; ++s) {
        const std::string host = std::string("www.") + static_cast<char>('a' + s) + ".test";
        SiteConfigPush push{};
        push.site = s;
        push.categoryNames = names;
        push.categoryPatterns = patterns;
        push.categoryCount = SITE_CATEGORIES;
        push.period = 60;
        push.siteName = host.c_str();
        push.siteCount = sites;
        ASSERT_EQ(pushSiteConfig(shmid_, address_, push), 1) << host;
    }
    ASSERT_EQ(qv::refreshConfigCopy(qv::engineState.config, qv::engineState.shmConfig), 1);
}

void EngineWithSites::stop() {
    reporterDetach(address_);
    qv::removeStore();
    qv::setAdapterLogPath("");
    qv::resetEngineForTests();
}

void countThroughEngine(int site, int statusClass, int32_t bytes, int categoryMask, double responseTime) {
    qv::EngineState& e = qv::engineState;
    qv::RequestInfo info;
    qv::reinitializeRequestInfo(&info);
    info.site = site;
    // Turns the mask into a list of indexes: mask 5 (binary 101) gives categories 0 and 2 and a
    // categoryCount of 2.
    for (int c = 0; c < SITE_CATEGORIES; ++c)
        if (categoryMask & (1 << c)) info.categories[info.categoryCount++] = c;
    qv::countTransaction(*e.results, info, statusClass, bytes, responseTime);
    // With an interval of 5, four calls only count and the fifth publishes. The counter restarts
    // even if that publication gave up, so the next try comes five calls later.
    if (++e.currentRequestCount >= e.requestInterval) {
        qv::writeResult(*e.results);
        e.currentRequestCount = 0;
    }
}

bool flushEngine() {
    const ResultStruct& acc = *qv::engineState.results;
    auto dirty = [&] { return acc.totalsUpdated || acc.sitesUpdated || acc.categoriesUpdated; };
    // At most 20000 tries with a pause of 1 ms after each failed one, so 20 seconds or more before
    // giving up. With nothing pending the loop is skipped and the result is true.
    for (int attempt = 0; attempt < 20000 && dirty(); ++attempt) {
        qv::writeResult(*qv::engineState.results);
        if (dirty()) usleep(1000);
    }
    return !dirty();
}

std::vector<pid_t> startPublishers(int n, const std::function<int(int)>& body) {
    std::vector<pid_t> pids;
    for (int p = 0; p < n; ++p) {
        const pid_t pid = fork();
        // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
        // copied from the test process.
        if (pid == 0) _exit(body(p));
        pids.push_back(pid);
    }
    return pids;
}

void readWhilePublishing(std::vector<pid_t> publishers, const std::function<void()>& read) {
    while (!publishers.empty()) {
        read();
        if (testing::Test::HasFatalFailure()) break;
        for (auto it = publishers.begin(); it != publishers.end();) {
            int status = 0;
            if (waitpid(*it, &status, WNOHANG) == *it) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a publisher could not publish all";
                it = publishers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Entries are left here only after a fatal failure; waitpid after the kill reaps them, so no
    // zombie stays.
    for (pid_t pid : publishers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // After a normal end no publisher runs any more, so this read sees the final figures.
    read();
}

}  // namespace qvtest
