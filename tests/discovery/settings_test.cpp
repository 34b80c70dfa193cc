// The adapter settings and the discovery entry points of the socket shim and
// the Apache modules: environment, root, server kind, once per process.
#include "discovery_fixture.h"

#include "engine.h"
#include "adapter_log.h"
#include "temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace dtest {
namespace {

// These messages appear whenever a test gives an Apache reader a root without the info file or
// without httpd.conf. The "{root}" in them is filled in by withRoot.
const std::string NO_INFO = "The file {root}/logs/.ormelan_info cannot be read ";
const std::string V13 = "This is apache server version 1.3.x";
// Logged in place of V13 when the Apache 1 front end is selected.
const std::string V13_A1 = "This is apache server version 1.3.x(or apache2.0 with prefork module";
const std::string NO_CONF = "Could not open Apache config file!";

using Messages = std::vector<std::string>;

// WEB_SERVER is needed before anything else: although the root and a readable httpd.conf are
// given, the call logs one error and leaves the root, the tables and the semaphore count as they
// were.
TEST_F(DiscoveryTest, ShimWithoutWebServerDoesNothing) {
    setEnv("WEB_SERVER_ROOT", root.c_str());
    writeServerFile("conf/httpd.conf", "Listen 80\n");
    getWebServerInfo(0);
    EXPECT_EQ(logMessages(), Messages{"Error: Environment variable WEB_SERVER not defined"});
    EXPECT_EQ(rootDir, nullptr);
    EXPECT_TRUE(httpEntries().empty());
    EXPECT_EQ(numSemaphores, -1);
}

// An empty WEB_SERVER_ROOT counts as an unset one. The server kind is handled before the root, so
// its messages still appear, but the numeric settings are not reached: the log holds no message
// about NUM_SEMAPHORES.
TEST_F(DiscoveryTest, ShimWithoutRootDoesNothing) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        // Each round needs its own reset, because discovery runs once per process, and a fresh
        // log, because the messages of the first round would otherwise be read again.
        resetDiscoveryForTests();
        qv::closeAdapterLog();
        unlink((qvtest::agentHomeDir() + "/logs/web_log").c_str());
        setEnv("WEB_SERVER", "apache");
        setEnv("WEB_SERVER_ROOT", value);
        getWebServerInfo(0);
        EXPECT_EQ(logMessages(), (Messages{"Web server is apache", "Apache WebServerType = 0 ",
                                           "Error: Environment variable WEB_SERVER_ROOT not defined"}));
        EXPECT_EQ(rootDir, nullptr);
        EXPECT_EQ(numSemaphores, -1);
    }
}

struct WebServerCase {
    const char* name;
    const char* value;
    int webServerType;
    Messages log;
};

void PrintTo(const WebServerCase& c, std::ostream* os) { *os << c.name; }

class WebServerSetting : public DiscoveryTest, public testing::WithParamInterface<WebServerCase> {};

// The root holds no configuration files, so the messages about what could not be opened show which
// reader was chosen.
TEST_P(WebServerSetting, SelectsReaderAndKind) {
    const WebServerCase& c = GetParam();
    webServerType = WS_IPLANET6;  // whatever was there before
    setEnv("WEB_SERVER", c.value);
    setEnv("WEB_SERVER_ROOT", root.c_str());
    // Both numbers are set only to keep their "cannot find" messages out of the expected logs.
    setEnv("NUM_SEMAPHORES", "2");
    setEnv("REQUEST_INTERVAL", "3");
    getWebServerInfo(0);
    EXPECT_EQ(webServerType, c.webServerType);
    EXPECT_EQ(logMessages(), withRoot(c.log));
}

// Server names match in either case and are logged as given. An unknown name such as "lighttpd" is
// read as Apache, without the message that tells the kind.
INSTANTIATE_TEST_SUITE_P(
    Values, WebServerSetting,
    testing::Values(
        WebServerCase{"ApacheInCapitals", "APACHE", WS_PREFORK,
                      {"Web server is APACHE", "Apache WebServerType = 0 ", NO_INFO, V13, NO_CONF}},
        WebServerCase{"IbmApache", "ibm_apache", WS_PREFORK,
                      {"Web server is ibm_apache", "This is an IBM HTTP Server ", NO_INFO, V13, NO_CONF}},
        WebServerCase{"UnknownIsApacheWithoutKindMessage", "lighttpd", WS_PREFORK,
                      {"Web server is lighttpd", NO_INFO, V13, NO_CONF}},
        WebServerCase{"Netscape", "NetScape", WS_NETSCAPE,
                      {"Web server is NetScape", "Config  file {root}/config/magnus.conf cannot be opened "}}),
    [](const testing::TestParamInfo<WebServerCase>& info) { return std::string(info.param.name); });

// A slash is added only if the given root lacks one, so both spellings lead to the same rootDir.
// Paths can then be built by appending to it.
TEST_F(DiscoveryTest, RootDirEndsInOneSlash) {
    for (const std::string& given : {root, root + "/"}) {
        resetDiscoveryForTests();
        setEnv("WEB_SERVER", "apache");
        setEnv("WEB_SERVER_ROOT", given.c_str());
        getWebServerInfo(0);
        ASSERT_NE(rootDir, nullptr);
        EXPECT_EQ(std::string(rootDir), root + "/");
    }
    // The Apache 1 entry point follows the same rule, but needs a reset first, as discovery has
    // already run in this process.
    resetDiscoveryForTests();
    getWebServerInfoApache1(root.c_str());
    ASSERT_NE(rootDir, nullptr);
    EXPECT_EQ(std::string(rootDir), root + "/");
}

// A null value means that the variable is unset, which differs from text without digits: unset
// keeps -1 and 5, while "x" and "abc" read as 0.
struct NumericCase {
    const char* name;
    const char* numSemaphoresValue;
    const char* requestIntervalValue;
    int numSemaphores;
    int requestInterval;
    Messages settingsLog;
};

void PrintTo(const NumericCase& c, std::ostream* os) { *os << c.name; }

class NumericSettings : public DiscoveryTest, public testing::WithParamInterface<NumericCase> {};

// Values are read as a decimal prefix, then held to the range from 0 to 2147483647: " 7" gives 7,
// "3rd" gives 3 and "-4" gives 0. The value 4294967297 is 2^32 + 1 and must give 2147483647, not
// wrap round to 1.
TEST_P(NumericSettings, ShimReadsDecimalPrefix) {
    const NumericCase& c = GetParam();
    setEnv("WEB_SERVER", "apache");
    setEnv("WEB_SERVER_ROOT", root.c_str());
    setEnv("NUM_SEMAPHORES", c.numSemaphoresValue);
    setEnv("REQUEST_INTERVAL", c.requestIntervalValue);
    getWebServerInfo(0);
    EXPECT_EQ(numSemaphores, c.numSemaphores);
    EXPECT_EQ(requestInterval, c.requestInterval);
    // The order matters: the server kind is logged first, then the settings, then what the reader
    // finds.
    Messages expected = {"Web server is apache", "Apache WebServerType = 0 "};
    expected.insert(expected.end(), c.settingsLog.begin(), c.settingsLog.end());
    expected.insert(expected.end(), {NO_INFO, V13, NO_CONF});
    EXPECT_EQ(logMessages(), withRoot(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Values, NumericSettings,
    testing::Values(
        NumericCase{"Unset", nullptr, nullptr, -1, 5,
                    {" cannot find NUM_SEMAPHORES env-varible", "cannot find REQUEST_INTERVAL env-var"}},
        NumericCase{"Decimal", "6", "12", 6, 12, {}},
        NumericCase{"TextWithoutDigits", "x", "abc", 0, 0, {}},
        NumericCase{"DecimalPrefix", " 7", "3rd", 7, 3, {}},
        NumericCase{"NegativeReadsAsZero", "-1", "-4", 0, 0, {}},
        NumericCase{"TooLargeSaturates", "99999999999999", "4294967297", 2147483647, 2147483647, {}}),
    [](const testing::TestParamInfo<NumericCase>& info) { return std::string(info.param.name); });

// Only the first call counts. Each input is changed before the later calls, so a setting that was
// read again would show up in one of the checks.
TEST_F(DiscoveryTest, ShimRunsOncePerProcess) {
    writeServerFile("conf/httpd.conf", "Listen 80\n");
    setEnv("WEB_SERVER", "apache");
    setEnv("WEB_SERVER_ROOT", root.c_str());
    setEnv("NUM_SEMAPHORES", "3");
    setEnv("REQUEST_INTERVAL", "9");
    getWebServerInfo(0);
    const Messages firstLog = logMessages();
    // Copied as text, so the later comparison is of contents and does not depend on where rootDir
    // points by then.
    const std::string firstRoot = rootDir;

    const std::string other = qvtest::makeTempDir("other");
    mkdir((other + "/conf").c_str(), 0777);
    ASSERT_TRUE(qvtest::writeFile(other + "/conf/httpd.conf", "Listen 81\nListen 82\n"));
    setEnv("WEB_SERVER", "netscape");
    setEnv("WEB_SERVER_ROOT", other.c_str());
    setEnv("NUM_SEMAPHORES", "8");
    setEnv("REQUEST_INTERVAL", "1");
    getWebServerInfo(0);
    // The guard is shared between entry points: after the shim has run, the Apache 1 call does
    // nothing either.
    getWebServerInfoApache1(other.c_str());

    EXPECT_EQ(httpEntries(), (std::vector<Entry>{{W, "*", 80}}));
    EXPECT_EQ(numSemaphores, 3);
    EXPECT_EQ(requestInterval, 9);
    EXPECT_EQ(webServerType, WS_PREFORK);
    EXPECT_EQ(std::string(rootDir), firstRoot);
    // The later calls must also be silent. Reading the log leaves the file in place, so it can be
    // read twice.
    EXPECT_EQ(logMessages(), firstLog);
}

// The Apache 1 module sets one semaphore whatever NUM_SEMAPHORES says, and replaces the earlier
// server kind by WS_PREFORK. An unset REQUEST_INTERVAL gives 5 without the message that the shim
// would log.
TEST_F(DiscoveryTest, Apache1Settings) {
    qv::selectFrontEnd(qv::apache1FrontEnd);
    webServerType = WS_THREADED_APACHE;
    setEnv("NUM_SEMAPHORES", "8");
    getWebServerInfoApache1(root.c_str());
    EXPECT_EQ(numSemaphores, 1);
    EXPECT_EQ(requestInterval, 5);
    EXPECT_EQ(webServerType, WS_PREFORK);
    EXPECT_EQ(logMessages(), withRoot({NO_INFO, V13_A1, NO_CONF}));

    resetDiscoveryForTests();
    setEnv("REQUEST_INTERVAL", "20");
    getWebServerInfoApache1(root.c_str());
    EXPECT_EQ(requestInterval, 20);
}

// The two roots differ in their port, so the table tells which one was read: 80 for the root
// passed in, 81 for the one in WEB_SERVER_ROOT.
TEST_F(DiscoveryTest, Apache1RootFromModuleElseEnvironment) {
    qv::selectFrontEnd(qv::apache1FrontEnd);
    const std::string other = qvtest::makeTempDir("other");
    mkdir((other + "/conf").c_str(), 0777);
    writeServerFile("conf/httpd.conf", "Listen 80\n");
    ASSERT_TRUE(qvtest::writeFile(other + "/conf/httpd.conf", "Listen 81\n"));
    setEnv("WEB_SERVER_ROOT", other.c_str());

    // The argument wins over the environment, which names the other root.
    getWebServerInfoApache1(root.c_str());
    EXPECT_EQ(httpEntries(), (std::vector<Entry>{{W, "*", 80}}));
    getWebServerInfoApache1(other.c_str());  // once per process
    EXPECT_EQ(httpEntries(), (std::vector<Entry>{{W, "*", 80}}));

    // Null and the empty string both fall back to WEB_SERVER_ROOT. The reset in each round is
    // needed, or the table would still come from an earlier call.
    for (const char* given : {static_cast<const char*>(nullptr), ""}) {
        resetDiscoveryForTests();
        getWebServerInfoApache1(given);
        EXPECT_EQ(httpEntries(), (std::vector<Entry>{{W, "*", 81}}));
    }
}

// With neither an argument nor WEB_SERVER_ROOT the modules give up without a message, where the
// shim logs an error.
TEST_F(DiscoveryTest, ModuleWithoutAnyRootDoesNothingSilently) {
    qv::selectFrontEnd(qv::apache1FrontEnd);
    webServerType = WS_THREADED_APACHE;
    getWebServerInfoApache1(nullptr);
    EXPECT_EQ(webServerType, WS_PREFORK);  // set before the root is looked for
    EXPECT_EQ(rootDir, nullptr);
    // The fixed count of 1 is set only once a root is known.
    EXPECT_EQ(numSemaphores, -1);

    resetDiscoveryForTests();
    const ListenerAddress listeners[] = {{"0.0.0.0", 80}};
    // The empty root stops this call before it looks at the listeners, so neither the table nor
    // hostPort is filled.
    getWebServerInfoApache2("", listeners, 1);
    EXPECT_EQ(webServerType, WS_PREFORK);
    EXPECT_TRUE(httpEntries().empty());
    EXPECT_EQ(std::string(hostPort), "");
    EXPECT_TRUE(logMessages().empty());
}

// The files hold values that would change the result if they were used: another port, an SSL host
// and "prefork". The listeners passed in decide the table instead, the kind is WS_THREADED_APACHE,
// and NUM_SEMAPHORES does not replace the count of 1.
TEST_F(DiscoveryTest, Apache2TakesRunningListenersNotTheFile) {
    writeServerFile("conf/httpd.conf", "Listen 9999\n<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n");
    writeServerFile("logs/.ormelan_info", "prefork\n");
    setEnv("NUM_SEMAPHORES", "8");
    setEnv("SSL_FACTOR", "on");
    const ListenerAddress listeners[] = {{"0.0.0.0", 80}, {"10.1.1.1", 8443}, {"::", 443}, {"fe80::1", 81}};
    getWebServerInfoApache2(root.c_str(), listeners, 4);
    EXPECT_EQ(httpEntries(), (std::vector<Entry>{{"0.0.0.0", "*", 80},
                                                 {"10.1.1.1", "10.1.1.1", 8443},
                                                 {W, "*", 443},
                                                 {W, "fe80::1", 81}}));
    EXPECT_TRUE(sslEntries().empty());
    // Built from the first listener's table text and port, joined by an underscore.
    EXPECT_EQ(std::string(hostPort), "*_80");
    EXPECT_EQ(webServerType, WS_THREADED_APACHE);
    EXPECT_EQ(numSemaphores, 1);
    EXPECT_EQ(requestInterval, 5);
    EXPECT_EQ(maxNumProcess, 1);
    EXPECT_TRUE(logMessages().empty());

    // Once per process.
    const ListenerAddress later[] = {{"10.9.9.9", 90}};
    getWebServerInfoApache2(root.c_str(), later, 1);
    EXPECT_EQ(httpEntries().size(), 4u);
    EXPECT_EQ(std::string(hostPort), "*_80");
}

// A null root falls back to WEB_SERVER_ROOT here as well; without it the call would stop before
// reading REQUEST_INTERVAL.
TEST_F(DiscoveryTest, Apache2RequestIntervalFromEnvironment) {
    setEnv("WEB_SERVER_ROOT", root.c_str());
    setEnv("REQUEST_INTERVAL", "2");
    const ListenerAddress listeners[] = {{"10.1.1.1", 8080}};
    getWebServerInfoApache2(nullptr, listeners, 1);
    EXPECT_EQ(requestInterval, 2);
    EXPECT_EQ(std::string(hostPort), "10.1.1.1_8080");
}

TEST_F(DiscoveryTest, ApachePortsKeepsWithinTable) {
    // A null list adds nothing, even with a count above zero.
    getApachePorts(nullptr, 3);
    EXPECT_TRUE(httpEntries().empty());
    EXPECT_EQ(std::string(hostPort), "");

    std::vector<std::string> texts;
    std::vector<ListenerAddress> listeners;
    texts.push_back(std::string(60, '1'));  // no dotted quad: any address, text cut
    for (int i = 1; i < 12; ++i) texts.push_back("10.0.0." + std::to_string(i));
    // The pointers are taken only after texts has its final size, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (int i = 0; i < 12; ++i) listeners.push_back({texts[i].c_str(), 8000 + i});
    // With this entry the list has 13 listeners, of which the table takes the first ten, ports
    // 8000 to 8009.
    listeners.push_back({nullptr, 9000});
    getApachePorts(listeners.data(), static_cast<int>(listeners.size()));

    std::vector<Entry> expected = {{W, std::string(49, '1'), 8000}};
    for (int i = 1; i < 10; ++i) expected.push_back({texts[i], texts[i], 8000 + i});
    EXPECT_EQ(httpEntries(), expected);
    // The host part is cut to 49 characters, just like the text in the table.
    EXPECT_EQ(std::string(hostPort), std::string(49, '1') + "_8000");
}

}  // namespace
}  // namespace dtest

namespace dtest {
namespace {

// A FIFO (or device) in place of a configuration file would stall the
// server's start-up or never end: only regular files are read.
TEST_F(DiscoveryTest, OnlyRegularFilesAreRead) {
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
    // that did not check the file type could hang in this test.
    ASSERT_EQ(mkfifo((root + "/conf/httpd.conf").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((root + "/logs/.ormelan_info").c_str(), 0600), 0);
    setEnv("WEB_SERVER", "apache");
    setEnv("WEB_SERVER_ROOT", root.c_str());
    setEnv("NUM_SEMAPHORES", "1");
    setEnv("REQUEST_INTERVAL", "5");
    getWebServerInfo(0);
    // The same messages as for missing files: to the caller, a file that is not regular cannot be
    // read.
    EXPECT_EQ(logMessages(), withRoot({"Web server is apache", "Apache WebServerType = 0 ", NO_INFO, V13, NO_CONF}));
    EXPECT_TRUE(httpEntries().empty());
}

}  // namespace
}  // namespace dtest
