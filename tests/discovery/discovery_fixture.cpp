/*
 * Gives a discovery test a clean start and turns what discovery leaves behind into values that are
 * easy to compare. SetUp resets the engine and discovery state, clears the settings and the old
 * log, and makes a new server root; a test then writes files, sets variables and runs an entry
 * point. Results come back in two ways: the global endpoint tables as lists of Entry, and the log
 * file as messages without their time stamps. The fixed clock chosen in SetUp is what lets
 * logMessages check those stamps.
 */
#include "discovery_fixture.h"

#include "engine.h"
#include "adapter_log.h"
#include "temp_home.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace dtest {

namespace {

const std::string STAMP = "05/03/2024 07:08:09  ";

std::string logPath() { return qvtest::agentHomeDir() + "/logs/web_log"; }

std::string dottedQuad(uint32_t address) {
    char text[INET_ADDRSTRLEN];
    struct in_addr in;
    in.s_addr = address;
    return inet_ntop(AF_INET, &in, text, sizeof text) ? text : "?";
}

}  // namespace

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << e.address << ", \"" << e.text << "\", " << e.port << ", mark " << e.mark << "}";
}

std::vector<Entry> httpEntries() {
    std::vector<Entry> out;
    for (int i = 0; i < numHttpPort; ++i)
        out.push_back({dottedQuad(ipAddress[i]), ipAddressName[i], httpPort[i], ibmPortFlag[i]});
    return out;
}

std::vector<Entry> sslEntries() {
    std::vector<Entry> out;
    for (int i = 0; i < sslNumHttpPort; ++i) out.push_back({dottedQuad(sslIpAddress[i]), sslIpAddressName[i], sslHttpPort[i]});
    return out;
}

void DiscoveryTest::SetUp() {
    qv::resetEngineForTests();
    qv::selectFrontEnd(qv::shimFrontEnd);
    qv::logClock = qvtest::fixedClock;
    // Closed before the unlink, since a handle still open would go on writing to the removed file.
    qv::closeAdapterLog();
    unlink(logPath().c_str());
    for (const char* name : SETTINGS) unsetenv(name);
    resetDiscoveryForTests();
    root = qvtest::makeTempDir("root");
    for (const char* sub : {"/conf", "/config", "/logs"}) mkdir((root + sub).c_str(), 0777);
}

void DiscoveryTest::TearDown() {
    qv::closeAdapterLog();
    for (const char* name : SETTINGS) unsetenv(name);
    resetDiscoveryForTests();
    qv::resetEngineForTests();
}

void DiscoveryTest::writeServerFile(const std::string& relative, const std::string& content) {
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(qvtest::writeFile(root + "/" + relative, content)) << relative;
}

void DiscoveryTest::setEnv(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

std::vector<std::string> DiscoveryTest::logMessages() {
    qv::closeAdapterLog();
    const std::string text = qvtest::readFile(logPath());
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "log ends without a newline";
        // The rest of the text then counts as the last message, and start moves past the end,
        // which stops the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.substr(0, STAMP.size()), STAMP) << line;
        messages.push_back(line.size() >= STAMP.size() ? line.substr(STAMP.size()) : line);
        start = end + 1;
    }
    return messages;
}

std::vector<std::string> DiscoveryTest::withRoot(const std::vector<std::string>& messages) const {
    std::vector<std::string> out;
    for (std::string m : messages) {
        // The search begins again after each replacement, so root must not contain the placeholder
        // itself; 6 is the placeholder's length.
        for (std::size_t at; (at = m.find("{root}")) != std::string::npos;) m.replace(at, 6, root);
        out.push_back(m);
    }
    return out;
}

std::string countsMessage(int http, int ssl, int ibm, int global) {
    return "numHttpPort = " + std::to_string(http) + "  sslNumHttpPort = " + std::to_string(ssl) +
           " isIBMHTTPserver = " + std::to_string(ibm) + " \t\t\tglobalSSLEnable = " + std::to_string(global) + " ";
}

std::string afterCheckMessage(int http, int ssl, int ibm, int global) {
    return "After check numHttpPort = " + std::to_string(http) + "  sslNumHttpPort = " + std::to_string(ssl) +
           " \t\t isIBMHTTPserver = " + std::to_string(ibm) + " globalSSLEnable = " + std::to_string(global) + " ";
}

}  // namespace dtest
