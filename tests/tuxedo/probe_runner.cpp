/*
 * Starts one probe as a child process in a fresh temporary directory and gathers its exit status,
 * output and trace files into a ProbeRun. The static table supplies the facts the tests check
 * against and decides which builds exist; the build then picks the directory the program is
 * started from. Configuration reaches the child only through its environment, and results come
 * back only through files, read once the child has ended.
 */
#include "probe_runner.h"

#include "temp_home.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace tuxtest {

const char* buildName(Build build) { return build == NATIVE ? "native" : "workstation"; }

const std::vector<ProbeInfo>& allProbes() {
    // Static storage keeps the entries in place for the whole process, so callers may hold
    // pointers and references to them.
    static const std::vector<ProbeInfo> probes = {
        {"qvtuxservicew", "qvtuxservice", true, {"T_SERVER", "T_SVCGRP"}, "T_SVCGRP"},
        {"qvtuxsitew", "qvtuxsite", true, {"T_TLISTEN", "T_MACHINE"}, "T_MACHINE"},
        {"qvtuxserverw", "qvtuxserver", true, {"T_SERVER"}, "T_SERVER"},
        {"qvtuxprocsw", "qvtuxprocs", true, {"T_DOMAIN", "T_SERVER"}, "T_SERVER"},
        {"qvtuxbridgew", "qvtuxbridge", false, {"T_BRIDGE"}, ""},
        {"qvtuxtqueuew", "qvtuxtqueue", true, {"T_QUEUE"}, ""},
        {"qvtuxdomainw", "qvtuxdomain", false, {"T_DOMAIN"}, ""},
        {"qvtuxartimew", "qvtuxdomain", true, {"T_DOMAIN"}, ""},
    };
    return probes;
}

const ProbeInfo& probeInfo(const std::string& program) {
    for (const auto& p : allProbes())
        if (p.program == program) return p;
    // An unknown name ends the process, since there is no entry a reference could be bound to.
    std::abort();
}

std::vector<Build> buildsOf(const std::string& program) {
    if (probeInfo(program).workstationBuild) return {NATIVE, WORKSTATION};
    return {NATIVE};
}

ProbeRun runProbe(const std::string& probe, Build build, const RunOptions& options) {
    const std::string dir = qvtest::makeTempDir("tuxprobe");
    const std::string program = std::string(QV_TUX_BIN_DIR) + (build == WORKSTATION ? "/ws/" : "/") + probe;
    std::vector<std::string> env = {
        "TUX_STANDIN_TRACE=" + dir + "/trace",
        "TUX_STANDIN_INIT_TRACE=" + dir + "/init-trace",
    };
    // WRITTEN creates the file and names it, MISSING names a path where nothing was written, and
    // UNSET does neither.
    if (options.appFile == RunOptions::WRITTEN) qvtest::writeFile(dir + "/app.json", options.app);
    if (options.appFile != RunOptions::UNSET) env.push_back("TUX_STANDIN_APP=" + dir + "/app.json");
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    if (!options.clock.empty()) {
        env.push_back(std::string("LD_PRELOAD=") + QV_TUX_FAKE_CLOCK);
        env.push_back("QV_TEST_CLOCK=" + options.clock);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());

    // These pointers lead into the strings of env, so env must not change from here until the
    // spawn. The closing null marks the end of the list.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};

    const std::string outPath = dir + "/out";
    const std::string errPath = dir + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProbeRun run;
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // No child exists to wait for here, so status keeps its initial -1.
    if (rc != 0) {
        run.err = "cannot start " + program;
        return run;
    }
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; otherwise the files could be read
    // before the probe has finished.
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    // A child killed by signal 6 yields 134, apart from a plain exit with 1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = qvtest::readFile(outPath);
    run.err = qvtest::readFile(errPath);
    run.trace = qvtest::readFile(dir + "/trace");
    run.initTrace = qvtest::readFile(dir + "/init-trace");
    return run;
}

}  // namespace tuxtest
