// The Netscape reader of the socket shim: magnus.conf, iPlanet 6 recognition
// and the iPlanet 6 info file, driven through getWebServerInfo.
#include "discovery_fixture.h"

#include "engine.h"

#include <optional>
#include <string>
#include <vector>

namespace dtest {
namespace {

using namespace std::string_literals;

// These texts stand before CASES because namespace-scope objects of one source file are
// initialised in order of definition, and the table copies them.
const std::string V4 = "This is a Iplanet4.0";
const std::string V6 = "This is a Iplanet6.0 server";
const std::string SSL_SERVER = "This is an SSL NETSCAPE server";

// A case names only what differs from the defaults: a field left out means a missing file or an
// empty table, a limit of 1 and the plain Netscape kind.
struct NetscapeCase {
    const char* name;
    std::optional<std::string> magnus{};      // config/magnus.conf; none: missing
    bool serverXml = false;                   // config/server.xml present
    std::optional<std::string> info{};        // logs/.ormelan_info; none: missing
    std::vector<Entry> http{};
    std::vector<Entry> ssl{};
    int maxNumProcess = 1;
    int webServerType = WS_NETSCAPE;
    std::vector<std::string> log{};           // after "Web server is netscape" and the NUM_SEMAPHORES message
};

void PrintTo(const NetscapeCase& c, std::ostream* os) { *os << c.name; }

std::string infoLines(int first, int count) {
    std::string info;
    for (int p = first; p < first + count; ++p) info += "off#10.0.0.1:" + std::to_string(p) + "\n";
    return info;
}

// The entries expected from infoLines with the same arguments. InfoFileBadInput writes eleven
// lines but expects ten entries, as the table takes no more.
std::vector<Entry> infoEntries(int first, int count) {
    std::vector<Entry> out;
    for (int p = first; p < first + count; ++p) out.push_back({"10.0.0.1", "10.0.0.1", p});
    return out;
}

// In magnus.conf, keywords match in either case, the last Port and Address win, and a later
// "Security off" does not undo "on". With server.xml present the kind becomes iPlanet 6: listeners
// come from the info file, while MaxProcs still counts. There, the text before "#" means SSL if it
// is "on", "o" or empty; "onx", "on  " and "ON" give plain entries, and a line lacking "#" or ":"
// is skipped. In MagnusLongLinesAndGarbage the comment fills 1024 characters (1 + 1023), and the
// "Port 81" behind them is read as a line of its own.
const std::vector<NetscapeCase> CASES = {
    {.name = "PortWithoutAddress", .magnus = "Port 80\n", .http = {{W, "*", 80}},
     .log = {V4, "Netscape port is 80 "}},
    {.name = "SecurityOnMovesEntryToSsl", .magnus = "Port 80\nSecurity on\n", .ssl = {{W, "*", 80}},
     .log = {V4, "Netscape port is 80 ", SSL_SERVER}},
    {.name = "AddressAndLimit", .magnus = "# Port 1\n\nMaxProcs 4\n  address 10.1.1.1\nPORT\t8080\nSecurity off\n",
     .http = {{"10.1.1.1", "10.1.1.1", 8080}}, .maxNumProcess = 4,
     .log = {V4, "Netscape maxNumProcess =  4 ", "Netscape port is 8080 "}},
    {.name = "LaterLinesOverrideSecurityStays",
     .magnus = "Port 80\nSecurity ON\nAddress 1.1.1.1\nPort 81\nAddress 2.2.2.2\nSecurity off\n",
     .ssl = {{"2.2.2.2", "2.2.2.2", 81}}, .log = {V4, "Netscape port is 80 ", SSL_SERVER, "Netscape port is 81 "}},
    {.name = "NoPort", .magnus = "MaxProcs 8\nAddress 1.1.1.1\n", .maxNumProcess = 8,
     .log = {V4, "Netscape maxNumProcess =  8 ", "Could not find a port no for Netscape Server"}},
    {.name = "PortWithoutDigits", .magnus = "Port http\n", .http = {{W, "*", 0}}, .log = {V4, "Netscape port is 0 "}},
    {.name = "MissingMagnusConf", .serverXml = true, .info = "on#10.1.1.1:443\n",
     .log = {"Config  file {root}/config/magnus.conf cannot be opened "}},
    {.name = "Iplanet6TakesListenersFromInfoFile", .magnus = "Port 80\nSecurity on\nAddress 1.2.3.4\nMaxProcs 3\n",
     .serverXml = true, .info = "on#10.1.1.1:443\noff#10.1.1.1:80\n", .http = {{"10.1.1.1", "10.1.1.1", 80}},
     .ssl = {{"10.1.1.1", "10.1.1.1", 443}}, .maxNumProcess = 3, .webServerType = WS_IPLANET6,
     .log = {V6, "Netscape port is 80 ", SSL_SERVER, "Netscape maxNumProcess =  3 "}},
    {.name = "Iplanet6NeedsNoPort", .magnus = "MaxProcs 2\n", .serverXml = true, .info = "off#*:8080\n",
     .http = {{W, "*", 8080}}, .maxNumProcess = 2, .webServerType = WS_IPLANET6,
     .log = {V6, "Netscape maxNumProcess =  2 "}},
    {.name = "Iplanet6WithoutInfoFile", .magnus = "Port 80\n", .serverXml = true, .webServerType = WS_IPLANET6,
     .log = {V6, "Netscape port is 80 ", "File {root}/logs/.ormelan_info not found to read Ip and port "}},
    {.name = "InfoFileLineForms", .magnus = "", .serverXml = true,
     .info = "o#1.1.1.1:1\n#2.2.2.2:2\nonx#3.3.3.3:3\non  #4.4.4.4:4\noff 5.5.5.5:5\noff#6.6.6.6\n   \n\n"
             "  off#7.7.7.7:7\nON#8.8.8.8:8",
     .http = {{"3.3.3.3", "3.3.3.3", 3}, {"4.4.4.4", "4.4.4.4", 4}, {"7.7.7.7", "7.7.7.7", 7}, {"8.8.8.8", "8.8.8.8", 8}},
     .ssl = {{"1.1.1.1", "1.1.1.1", 1}, {"2.2.2.2", "2.2.2.2", 2}}, .webServerType = WS_IPLANET6, .log = {V6}},
    {.name = "InfoFileBadInput", .magnus = "", .serverXml = true,
     .info = "on#" + std::string(60, 'c') + ":443\n\0\0\n#\n\xff\xfe\n"s + infoLines(1, 11),
     .http = infoEntries(1, 10), .ssl = {{W, std::string(49, 'c'), 443}}, .webServerType = WS_IPLANET6, .log = {V6}},
    {.name = "MagnusLongLinesAndGarbage",
     .magnus = "#" + std::string(1023, 'x') + "Port 81\n\x80\x81\n\0Port 82\nAddress "s + std::string(70, 'a') +
               "\nSecurity",
     .http = {{W, std::string(49, 'a'), 81}}, .log = {V4, "Netscape port is 81 "}},
};

class NetscapeReader : public DiscoveryTest, public testing::WithParamInterface<NetscapeCase> {};

// Files are written only where the case holds a text, so an empty string makes an empty file while
// an unset optional leaves the file missing. The reader sees all of its input through the
// environment and the server root.
TEST_P(NetscapeReader, FillsTablesLimitKindAndLog) {
    const NetscapeCase& c = GetParam();
    if (c.magnus) writeServerFile("config/magnus.conf", *c.magnus);
    if (c.serverXml) writeServerFile("config/server.xml", "<SERVER>\n</SERVER>\n");
    if (c.info) writeServerFile("logs/.ormelan_info", *c.info);
    setEnv("WEB_SERVER", "netscape");
    setEnv("WEB_SERVER_ROOT", root.c_str());
    // The value 9 differs from the 5 expected below, so a reader that took this variable would be
    // noticed.
    setEnv("REQUEST_INTERVAL", "9");
    getWebServerInfo(0);

    // Both messages come before those of the reader in every case here, since NUM_SEMAPHORES is
    // left unset by SetUp.
    std::vector<std::string> expected = {"Web server is netscape", " cannot find NUM_SEMAPHORES env-varible"};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(httpEntries(), c.http);
    EXPECT_EQ(sslEntries(), c.ssl);
    EXPECT_EQ(maxNumProcess, c.maxNumProcess);
    EXPECT_EQ(webServerType, c.webServerType);
    // The value -1 means that NUM_SEMAPHORES was not found; the reader supplies no other default.
    EXPECT_EQ(numSemaphores, -1);
    // The Netscape servers publish from the monitor thread: REQUEST_INTERVAL is not read.
    EXPECT_EQ(requestInterval, 5);
    // The whole log is compared, so an extra, missing or reordered message fails the case.
    EXPECT_EQ(logMessages(), withRoot(expected));
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NetscapeReader, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<NetscapeCase>& info) { return std::string(info.param.name); });

// With NUM_SEMAPHORES set, its "cannot find" message drops out of the log. The server name in
// capitals selects the same reader and is logged as it was given.
TEST_F(DiscoveryTest, NetscapeReaderTakesNumSemaphores) {
    writeServerFile("config/magnus.conf", "Port 80\n");
    setEnv("WEB_SERVER", "NETSCAPE");
    setEnv("WEB_SERVER_ROOT", root.c_str());
    setEnv("NUM_SEMAPHORES", "6");
    getWebServerInfo(0);
    EXPECT_EQ(numSemaphores, 6);
    EXPECT_EQ(webServerType, WS_NETSCAPE);
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"Web server is NETSCAPE", V4, "Netscape port is 80 "}));
}

}  // namespace
}  // namespace dtest
