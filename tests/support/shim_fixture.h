// The shim's logic in the test process itself: a real listening socket
// starts it as a server's listen would (discovery from a server root in a
// temporary directory, the store created), and then the real calls for the
// connections are replaced by scripted ones (fake descriptors from
// FIRST_FAKE_FD on), so a test decides exactly what each accept, read and
// write returns. Figures are read straight from the store, read-only.
#pragma once

#include "store_layout.h"

#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvshimtest {

constexpr int FIRST_FAKE_FD = 1000;
constexpr int FAKE_FDS = 4096;

// What the scripted calls do on one fake descriptor. One thread uses a
// descriptor at a time.
struct FakeSocket {
    std::deque<std::string> reads;   // each read takes (the start of) the front piece; none left: EAGAIN
    std::string written;             // everything the write calls were given and took
    ssize_t writeResult = -2;        // -2: take everything; else what every write call returns
    int writeErrno = 0;              // errno of a write returning -1
    int peeks = 0;                   // recv calls with MSG_PEEK
};

FakeSocket& fake(int fd);

// The descriptor the next accept of this thread returns.
void nextAccept(int fd);

struct ShimStart {
    const char* mpm = "prefork";     // logs/.ormelan_info: prefork is WS_PREFORK, worker and event threaded
    int requestInterval = 1000;      // REQUEST_INTERVAL
    std::string extraConfig;         // appended to conf/httpd.conf
    bool ssl = false;                // the listener is an SSL one (its virtual host has SSLEngine on)
};

// Starts the shim in this process; false (with a test failure) if it did not.
bool startShim(const ShimStart& options);
// Stops the monitor, removes the store and forgets everything.
void stopShim();

// The listening socket the shim monitors.
int listener();

// A configuration in the store: site 0 named `site` (aliases, none or
// more) with categories, each one pattern; the version moves on. Then the
// process's copies are brought up to date as its next publication would.
void pushConfig(const std::string& site, const std::vector<std::string>& aliases,
                const std::vector<std::string>& patterns, int publishPeriod = 60, bool refresh = true);

// Adds site `index` (after site 0) named `name`, with categories each of one
// pattern, to the store's configuration; the version moves on and the
// process's copies are not refreshed.
void addSite(int index, const std::string& name, const std::vector<std::string>& patterns);

// The same into any store's configuration area (another process's store).
void writeConfig(ConfigArea* c, const std::string& site, const std::vector<std::string>& aliases,
                 const std::vector<std::string>& patterns, int publishPeriod);

// The store's figures: every structure added up.
ResultStruct storeSum();
// The same for any store's structures.
ResultStruct sumOf(const ResultStruct* structures, int count);

// One connection's life through the shim's calls.
int acceptFake(int fd);
ssize_t readFake(int fd);            // read on fd into a buffer of 64 KiB
ssize_t writeText(int fd, const std::string& bytes);

}  // namespace qvshimtest
