#include "ssl_fixture.h"

#include "store_layout.h"
#include "temp_home.h"

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvssl_test {

CurlRun curl(const std::vector<std::string>& urls, const std::vector<std::string>& args) {
    static const std::string dir = qvtest::makeTempDir("curl");
    static int serial = 0;
    const std::string out = dir + "/" + std::to_string(++serial) + ".out";
    const std::string err = dir + "/" + std::to_string(serial) + ".err";
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--noproxy", "*", "--max-time", "30",
                                     "-w", "%{http_code} %{size_request}\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const std::string& u : urls) {
        argv.insert(argv.end(), {"-o", "/dev/null", u});
    }
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CurlRun run;
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", &actions, nullptr, cargs.data(), environ) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.errors = qvtest::readFile(err);
    std::istringstream lines(qvtest::readFile(out));
    Transfer t;
    while (lines >> t.status >> t.requestBytes) run.transfers.push_back(t);
    return run;
}

std::string url(int port, const std::string& path, bool tls) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

Row row(qvtest::JavaAgent& agent, const std::string& command) {
    const auto v = agent.values(command);
    return v.size() == 1 ? v[0] : Row{};
}

std::vector<Row> rows(qvtest::JavaAgent& agent, const std::string& command) { return agent.values(command); }

void removeStoreOf(const std::string& infoFile) {
    const std::string text = qvtest::readFile(infoFile);
    const std::size_t at = text.find("Shmid=");
    if (at == std::string::npos) return;
    const int shmid = std::atoi(text.c_str() + at + 6);
    shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)) return;
    void* p = shmat(shmid, nullptr, SHM_RDONLY);
    if (p != reinterpret_cast<void*>(-1)) {
        const int structures = static_cast<int>((ds.shm_segsz - sizeof(ConfigArea)) / sizeof(ResultStruct));
        for (int i = 0; i < structures; ++i)
            if (storeResults(p)[i].semaphoreId >= 0) semctl(storeResults(p)[i].semaphoreId, 0, IPC_RMID);
        shmdt(p);
    }
    shmctl(shmid, IPC_RMID, nullptr);
}

}  // namespace qvssl_test
