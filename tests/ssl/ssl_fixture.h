// What the bridges' end-to-end tests share: real HTTPS (and HTTP) clients,
// the figures as the agent reads them, and the removal of a store a server
// left behind.
#pragma once

#include "agent_figures.h"
#include "http_client.h"
#include "java_agent.h"

#include <string>
#include <vector>

namespace qvssl_test {

using namespace qvtest::columns;
using qvtest::Row;

// One transfer of a curl run.
struct Transfer {
    int status = 0;         // 0: no response
    long requestBytes = -1; // what curl sent for the request, as HTTP (decrypted)
};

struct CurlRun {
    int exitCode = -1;
    std::string errors;
    std::vector<Transfer> transfers;  // in the order of the URLs
};

// One curl run (-sS, bodies dropped; -k: the servers' certificates are
// throwaway ones) over the URLs, which reuses a connection the server keeps.
CurlRun curl(const std::vector<std::string>& urls, const std::vector<std::string>& args = {});

using qvtest::url;

// The agent's reading of one row ("totals", "site S L"); empty when it failed.
Row row(qvtest::JavaAgent& agent, const std::string& command);
// The category rows of "cats S N L".
std::vector<Row> rows(qvtest::JavaAgent& agent, const std::string& command);

// Deletes the store a server's info file names, with its semaphores, when it
// is still there (a server that failed to stop leaves it).
void removeStoreOf(const std::string& infoFile);

}  // namespace qvssl_test
