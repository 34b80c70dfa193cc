// Shared fixture of the discovery tests: a temporary server root per test, a
// clean environment, the adapter log read back message by message, and the
// endpoint tables as comparable values.
#pragma once

#include "discovery.h"
#include "front_end.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace dtest {

// The all-ones address: any address.
inline const std::string W = "255.255.255.255";

// One table entry: address as a dotted quad, address text, port, mark (-1 in
// the SSL table).
struct Entry {
    std::string address;
    std::string text;
    int port;
    int mark = -1;
    bool operator==(const Entry&) const = default;
};
void PrintTo(const Entry& e, std::ostream* os);

std::vector<Entry> httpEntries();
std::vector<Entry> sslEntries();

// Every message of the environment settings.
inline const char* const SETTINGS[] = {"WEB_SERVER", "WEB_SERVER_ROOT", "NUM_SEMAPHORES", "REQUEST_INTERVAL",
                                       "SSL_FACTOR"};

class DiscoveryTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a file under the server root (relative path, directories exist:
    // conf/, config/, logs/).
    void writeServerFile(const std::string& relative, const std::string& content);

    // The messages of the adapter log's lines, in order, each checked for the
    // fixed time stamp and two blanks. "{root}" in expected texts stands for
    // the server root.
    std::vector<std::string> logMessages();
    std::vector<std::string> withRoot(const std::vector<std::string>& messages) const;

    void setEnv(const char* name, const char* value);

    std::string root;  // the server root, without a trailing "/"
};

// Messages of the socket shim's completion.
std::string countsMessage(int http, int ssl, int ibm, int global);
std::string afterCheckMessage(int http, int ssl, int ibm, int global);

}  // namespace dtest
