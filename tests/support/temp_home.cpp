/*
 * Gives a test process its temporary directories, its agent home, whole-file helpers and a fixed
 * time. Each directory made is noted in one list, which an exit handler walks to remove them.
 */
#include "temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

namespace {

std::vector<std::string>& tempDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

// Runs at exit(). A forked child inherits the handler, so it should leave through _exit or exec,
// or it removes its parent's directories.
void removeTempDirs() {
    for (const auto& d : tempDirs()) {
        std::string cmd = "rm -rf '" + d + "'";
        if (std::system(cmd.c_str()) != 0) {
            // nothing more to do: a leftover directory under /tmp is harmless
        }
    }
}

}  // namespace

std::string makeTempDir(const char* tag) {
    static bool registered = false;
    if (!registered) {
        tempDirs();  // constructed before the handler is registered, so it outlives it
        std::atexit(removeTempDirs);
        registered = true;
    }
    std::string templ = std::string("/tmp/qvtest-") + tag + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp replaces the X's in place, hence the writable, terminated copy.
    if (!mkdtemp(buf.data())) std::abort();
    std::string dir(buf.data());
    tempDirs().push_back(dir);
    return dir;
}

const std::string& agentHomeDir() {
    // The initializer runs once, at the first call, so code that reads ORMELAN_AGENT_HOME must
    // come after that.
    static const std::string home = [] {
        std::string h = makeTempDir("home");
        for (const char* sub : {"/config", "/data", "/logs"}) mkdir((h + sub).c_str(), 0777);
        setenv("ORMELAN_AGENT_HOME", h.c_str(), 1);
        return h;
    }();
    return home;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    return static_cast<bool>(out);
}

time_t fixedClock() {
    struct tm t = {};
    // Years count from 1900 and months from 0: 124 is 2024 and 2 is March.
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    // Lets mktime work out whether daylight saving time applies.
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace qvtest
