/*
 * Turns curl's output and the agent's replies into values the tests can compare, and frees System
 * V shared memory and semaphores, which outlive the processes that made them.
 */
#include "ssl_fixture.h"

#include "http_client.h"
#include "store_layout.h"
#include "temp_home.h"

#include <cstdlib>
#include <sstream>
#include <sys/sem.h>
#include <sys/shm.h>

namespace qvssl_test {

CurlRun curl(const std::vector<std::string>& urls, const std::vector<std::string>& args) {
    // curl expands the backslash-n itself, so each transfer gives a line: "200 95" is read back as
    // status 200 and requestBytes 95.
    std::vector<std::string> argv = {"-k", "-w", "%{http_code} %{size_request}\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each -o covers one URL; with a single one, later bodies would mix into the output parsed
    // below.
    for (const std::string& u : urls) argv.insert(argv.end(), {"-o", "/dev/null", u});
    const qvtest::CurlResult result = qvtest::curl(argv);
    CurlRun run;
    run.exitCode = result.exitCode;
    run.errors = result.err;
    std::istringstream lines(result.out);
    Transfer t;
    while (lines >> t.status >> t.requestBytes) run.transfers.push_back(t);
    return run;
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
    // SHM_DEST marks a segment already deleted, which goes at its last detach.
    if (shmctl(shmid, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)) return;
    void* p = shmat(shmid, nullptr, SHM_RDONLY);
    if (p != reinterpret_cast<void*>(-1)) {
        const int structures = static_cast<int>((ds.shm_segsz - sizeof(ConfigArea)) / sizeof(ResultStruct));
        // The semaphore ids are read from the segment, so they go before it does.
        for (int i = 0; i < structures; ++i)
            if (storeResults(p)[i].semaphoreId >= 0) semctl(storeResults(p)[i].semaphoreId, 0, IPC_RMID);
        shmdt(p);
    }
    shmctl(shmid, IPC_RMID, nullptr);
}

}  // namespace qvssl_test
