// Runs a built probe program against a stand-in application and collects
// everything it left behind.
#pragma once

#include <string>
#include <vector>

namespace tuxtest {

enum Build { NATIVE, WORKSTATION };

const char* buildName(Build build);

// What every probe program asks of the application.
struct ProbeInfo {
    std::string program;
    std::string clientName;
    bool workstationBuild;             // also built as a workstation client
    std::vector<std::string> classes;  // the classes it asks for, in order
    std::string flagsClass;            // the class whose request carries the workstation flags field, or ""
};

const std::vector<ProbeInfo>& allProbes();
const ProbeInfo& probeInfo(const std::string& program);

// The builds a probe program exists in.
std::vector<Build> buildsOf(const std::string& program);

struct ProbeRun {
    int status = -1;        // exit status; 128 + signal number when killed
    std::string out;        // standard output
    std::string err;        // standard error
    std::string trace;      // one line per tpcall: service, class, flags field
    std::string initTrace;  // one line per tpinit
};

struct RunOptions {
    enum AppFile { WRITTEN, UNSET, MISSING };
    AppFile appFile = WRITTEN;         // UNSET: no TUX_STANDIN_APP; MISSING: it names no file
    std::string app = "{}";            // the application file's text
    std::vector<std::string> env;      // more "NAME=value" entries (USERNAME, PASSWORD, ...)
    std::string clock;                 // readings of the fake clock ("1000,1003"), empty: the real clock
};

// Runs build/bin[/ws]/<probe> with a clean environment: only the stand-in's
// variables, the sanitizer options of this process and the given entries.
ProbeRun runProbe(const std::string& probe, Build build, const RunOptions& options);

}  // namespace tuxtest
