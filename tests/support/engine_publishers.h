// Publication under load: the engine of this process with a real store and
// sites pushed as the agent pushes them, server processes forked from it that
// count and publish, and a reader that goes on until they are done.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace qvtest {

// Categories of every pushed site: "a" (/a/*), "b" (/b/*) and "c" (*).
constexpr int SITE_CATEGORIES = 3;

// The engine started as an Apache 2 threaded server's (REQUEST_INTERVAL 5),
// its store, info file and adapter log in a temporary directory, and `sites`
// sites (www.a.test, www.b.test, ...) pushed through the reporters, the
// engine's configuration copy refreshed. Start with ASSERT_NO_FATAL_FAILURE:
// a step that fails is a fatal failure. stop() removes the store.
class EngineWithSites {
public:
    void start(const char* tag, int sites);
    void stop();

    int shmid() const { return shmid_; }
    int64_t address() const { return address_; }  // the reporters' attachment

private:
    int shmid_ = -1;
    int64_t address_ = -1;
};

// Counts one transaction through the engine (site -1: none; bit c of the
// mask: category c of the site) and publishes when the engine's interval is
// reached.
void countThroughEngine(int site, int statusClass, int32_t bytes, int categoryMask, double responseTime);

// Publishes what the engine still holds. A publication gives up while
// another process holds the semaphore (the figures stay), so it is tried
// again; false when the figures are still there in the end.
bool flushEngine();

// Starts n processes, process p running body(p) and exiting with what it
// returns.
std::vector<pid_t> startPublishers(int n, const std::function<int(int)>& body);

// Calls read until every publisher has exited (each should exit 0), then
// once more. A fatal failure in read ends the reading; publishers left are
// killed.
void readWhilePublishing(std::vector<pid_t> publishers, const std::function<void()>& read);

}  // namespace qvtest
