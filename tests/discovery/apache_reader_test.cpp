// The Apache reader of the socket shim and the Apache 1.3 module, driven
// through their entry points with small httpd.conf and info-file fixtures.
#include "discovery_fixture.h"

#include "engine.h"
#include "config_text.h"

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace dtest {
namespace {

using namespace std::string_literals;

// The {root} mark stays in the text here. The whole expected list goes through withRoot just
// before it is compared with the log. The comparison is of complete strings, so the trailing space
// counts.
const std::string NO_INFO = "The file {root}/logs/.ormelan_info cannot be read ";
const std::string V13 = "This is apache server version 1.3.x";
// Apache1 cases expect this text where shim cases expect V13. The V2 text is the same for both
// variants.
const std::string V13_A1 = "This is apache server version 1.3.x(or apache2.0 with prefork module";
const std::string V2 = "This is apache server version 2.x";
const std::string NO_CONF = "Could not open Apache config file!";
// Shim cases expect this after the logged section line, as in "<IfModule worker.c>" and then
// GOT_ENTRY. Apache1 cases expect TYPE_INSTALLED before that line instead, and also in the prefork
// model, where the shim logs no section at all.
const std::string GOT_ENTRY = "Got the module entry here ..";
const std::string TYPE_INSTALLED = "Type of module installed  ..";
// Expected between the two count messages when a top-level SSLEnable takes effect for ibm_apache.
// In IbmGlobalSslEnable the counts go from 3 http and 0 ssl to 1 and 2: both Listen ports move
// over and the SSLDisable host stays. A later top-level SSLDisable, or the worker model, leaves
// the message out and the tables as they were. With ten ssl entries already present, the http
// listener still goes but the ssl count stays at 10.
const std::string IBM_GLOBAL = "This is IBM HTTP Server GlobalSSLEnabled ..";

// Both messages get the same counts, so this fits only cases where nothing moves between the
// tables from one message to the other. The last two arguments are zero for every plain apache
// case, even with SSLEnable in the file; the ibm_apache cases need other values and spell their
// messages out.
std::vector<std::string> shimSummary(int http, int ssl) {
    return {countsMessage(http, ssl, 0, 0), afterCheckMessage(http, ssl, 0, 0)};
}

// The first vector is taken by value and extended, so the caller's own vector is left alone. Order
// is kept, first a and then b, which matters because the results are compared element by element.
template <typename T>
std::vector<T> join(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The range runs from first up to but not including first + count: listens(8001, 11) ends with
// "Listen 8011". That is one line more than the ten entries EleventhListenIgnored expects to be
// kept.
std::string listens(int first, int count) {
    std::string conf;
    for (int p = first; p < first + count; ++p) conf += "Listen " + std::to_string(p) + "\n";
    return conf;
}

// Builds the entries expected for a run of ports without an address, in file order, so it pairs
// with listens or sslHosts over the same range. For example, anyEntries(443, 3) stands for ports
// 443, 444 and 445.
std::vector<Entry> anyEntries(int first, int count) {
    std::vector<Entry> out;
    for (int p = first; p < first + count; ++p) out.push_back({W, "*", p});
    return out;
}

// Virtual hosts *:port, each with the given directive inside.
std::string sslHosts(int first, int count, const char* directive) {
    std::string conf;
    for (int p = first; p < first + count; ++p)
        conf += "<VirtualHost *:" + std::to_string(p) + ">\n" + directive + "\n</VirtualHost>\n";
    return conf;
}

// One configuration with the state and log it must lead to. Cases name only the fields that differ
// from the defaults. Designated initializers must follow the declaration order, so moving a field
// here means reordering it in each case that sets it.
struct ApacheCase {
    const char* name;
    ApacheReaderVariant variant = READER_SHIM;
    const char* webServer = "apache";       // WEB_SERVER of the socket shim
    // The two variants treat this in opposite ways. Shim cases read SSL hosts and SSL blocks once
    // a value is set, even "anything", and not when it is unset. Apache1 cases read them when it
    // is unset and stop doing so for "start" or "START".
    const char* sslFactor = nullptr;        // SSL_FACTOR; null: unset
    std::optional<std::string> info{};        // logs/.ormelan_info; none: missing
    std::optional<std::string> conf{};        // conf/httpd.conf; none: missing
    // Compared in order with the table contents, so entries must be listed as the reader leaves
    // them.
    std::vector<Entry> http{};
    std::vector<Entry> ssl{};
    // The value expected when no limit line applies, as with MaxClients 80 under the event module.
    // A limit line without digits is different: "MaxClients many" gives 0.
    int maxNumProcess = 1;
    int webServerType = WS_PREFORK;
    std::vector<std::string> log{};         // after the entry point's own messages
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ApacheCase. A failure then shows the case name instead of a dump of the object.
void PrintTo(const ApacheCase& c, std::ostream* os) { *os << c.name; }

// The three values show which line was used. The shim in the worker model waits for the worker
// section and takes the first MaxClients after it, 300. Where every MaxClients line counts, the
// last one wins, 500.
const std::string WORKER_CONF =
    "MaxClients 150\n<IfModule worker.c>\nStartServers 2\nMaxClients 300\n</IfModule>\nMaxClients 500\n";
// The inner block has its own end line, so a skip that stopped at the first </IfDefine> would
// wrongly pick up port 445. Ports 80 and 81 are expected in every case, because only the plain SSL
// condition is ever skipped.
const std::string SSL_BLOCKS =
    "<IfDefine SSL>\nListen 443\n<IfDefine OTHER>\nListen 444\n</IfDefine>\nListen 445\n</IfDefine>\n"
    "<IfDefine !SSL>\nListen 80\n</IfDefine>\n<IfDefine OTHER>\nListen 81\n</IfDefine>\n";
// Listen 443 overlaps the SSL host, so with the SSL scan only the ssl entry remains. Port 9999 and
// the limit of 5 reveal whether the host's lines were read as ordinary ones: without the scan both
// show up in the results, with it neither does.
const std::string DEFAULT_SSL_HOST =
    "Listen 443\n<VirtualHost _default_:443>\n  SSLEngine on\n  Listen 9999\n  MaxClients 5\n</VirtualHost>\n";
// With the SSL scan the shim puts the first host in the ssl table and the second in the http
// table, marked with SSL_DISABLE_MARK. Apache1 cases expect port 80 alone. The top-level SSLEnable
// leaves port 80 in the http table for a plain apache server.
const std::string SSL_ENABLE_HOSTS =
    "SSLEnable\nListen 80\n<VirtualHost 10.1.1.2:443>\nSSLEnable\n</VirtualHost>\n"
    "<VirtualHost 10.1.1.3:8080>\nSSLDisable\n</VirtualHost>\n";

const std::vector<ApacheCase> CASES = {
    // Listeners, Port and BindAddress.
    {.name = "ListenPortOnly", .conf = "Listen 8080\n", .http = {{W, "*", 8080}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "ListenPortOnlyApache1", .variant = READER_APACHE1, .conf = "Listen 8080\n", .http = {{W, "*", 8080}},
     .log = {NO_INFO, V13_A1}},
    {.name = "ListenAddressAndPort", .conf = "Listen 10.1.1.1:8080\n", .http = {{"10.1.1.1", "10.1.1.1", 8080}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "PortWithBindAddress", .conf = "Port 80\nBindAddress 10.1.1.1\n",
     .http = {{"10.1.1.1", "10.1.1.1", 80}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "PortWithBindAddressAny", .conf = "BindAddress *\nPort 80\n", .http = {{W, "*", 80}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "LastPortWins", .conf = "Port 80\nPort 81\n", .http = {{W, "*", 81}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "ListenDisablesPortAndBindAddress", .conf = "Port 80\nBindAddress 10.1.1.1\nListen 8080\n",
     .http = {{W, "*", 8080}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "PortAndMaxClientsWithoutDigits", .conf = "Port http\nMaxClients many\n", .maxNumProcess = 0,
     .log = join<std::string>({NO_INFO, V13}, shimSummary(0, 0))},
    {.name = "ListenWithoutDigits", .conf = "Listen http\n", .http = {{W, "*", 0}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "HostNameListen", .conf = "Listen www.example.com:8000\n", .http = {{W, "www.example.com", 8000}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "Ipv6ListenKeepsItsPort", .conf = "Listen [::]:8080\n", .http = {{W, "[", 8080}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "DuplicatesByAddressValueAndPort",
     .conf = "Listen 80\nListen 80\nListen www.example.com:80\nListen 10.1.1.1:80\nListen 0.0.0.0:80\n",
     .http = {{W, "*", 80}, {"10.1.1.1", "10.1.1.1", 80}, {"0.0.0.0", "0.0.0.0", 80}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(3, 0))},
    {.name = "CommentsBlanksAndCase",
     .conf = "  # Listen 1\n\n \t \nlisten 81\nLISTEN\t10.0.0.1:82\n\tmaxclients 7\nListenBacklog 511\n",
     .http = {{W, "*", 81}, {"10.0.0.1", "10.0.0.1", 82}}, .maxNumProcess = 7,
     .log = join<std::string>({NO_INFO, V13}, shimSummary(2, 0))},

    // Virtual hosts read for SSL.
    {.name = "SslVirtualHostRemovesHttpOverlap", .sslFactor = "on", .conf = DEFAULT_SSL_HOST,
     .ssl = {{W, "_default_", 443}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(0, 1))},
    {.name = "SslVirtualHostRemovesHttpOverlapApache1", .variant = READER_APACHE1, .conf = DEFAULT_SSL_HOST,
     .ssl = {{W, "_default_", 443}}, .log = {NO_INFO, V13_A1}},
    {.name = "ShimReadsNoVirtualHostWithoutSslFactor", .conf = DEFAULT_SSL_HOST,
     .http = {{W, "*", 443}, {W, "*", 9999}}, .maxNumProcess = 5, .log = join<std::string>({NO_INFO, V13}, shimSummary(2, 0))},
    {.name = "SslFactorStartStopsApache1Scan", .variant = READER_APACHE1, .sslFactor = "START",
     .conf = DEFAULT_SSL_HOST, .http = {{W, "*", 443}, {W, "*", 9999}}, .maxNumProcess = 5,
     .log = {NO_INFO, V13_A1}},
    {.name = "VirtualHostAddressForms", .sslFactor = "yes",
     .conf = "<VirtualHost 10.1.1.1>\nSSLEngine on\n</VirtualHost>\n"
             "<VirtualHost *:*>\nSSLEngine ON\n</VirtualHost>\n"
             "<VirtualHost 10.1.1.2:443>\nSSLEngine off\n</VirtualHost>\n"
             "<VirtualHost 10.1.1.3 10.1.1.4:445>\nSSLEngine on\n</VirtualHost>\n"
             "<VirtualHost 10.1.1.5: 8443>\n\n# SSLEngine on\nSSLEngine on\n</VirtualHost>\n",
     .ssl = {{"10.1.1.1", "10.1.1.1", -1}, {W, "*", -1}, {"10.1.1.3", "10.1.1.3 10.1.1.4", 445},
             {"10.1.1.5", "10.1.1.5", 8443}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(0, 4))},
    {.name = "SslEnableAndDisableInVirtualHosts", .sslFactor = "on", .conf = SSL_ENABLE_HOSTS,
     .http = {{W, "*", 80}, {"10.1.1.3", "10.1.1.3", 8080, SSL_DISABLE_MARK}}, .ssl = {{"10.1.1.2", "10.1.1.2", 443}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(2, 1))},
    {.name = "Apache1KnowsNoSslEnable", .variant = READER_APACHE1, .conf = SSL_ENABLE_HOSTS,
     .http = {{W, "*", 80}}, .log = {NO_INFO, V13_A1}},

    // Conditional blocks on SSL.
    {.name = "SslBlockSkippedWithoutSslScan", .conf = SSL_BLOCKS, .http = {{W, "*", 80}, {W, "*", 81}},
     .log = join<std::string>({NO_INFO, V13}, shimSummary(2, 0))},
    {.name = "SslBlockReadWithSslScan", .sslFactor = "anything", .conf = SSL_BLOCKS,
     .http = join<Entry>(anyEntries(443, 3), {{W, "*", 80}, {W, "*", 81}}),
     .log = join<std::string>({NO_INFO, V13}, shimSummary(5, 0))},
    {.name = "SslBlockReadByApache1", .variant = READER_APACHE1, .conf = SSL_BLOCKS,
     .http = join<Entry>(anyEntries(443, 3), {{W, "*", 80}, {W, "*", 81}}), .log = {NO_INFO, V13_A1}},
    {.name = "SslBlockSkippedByApache1WithStart", .variant = READER_APACHE1, .sslFactor = "start", .conf = SSL_BLOCKS,
     .http = {{W, "*", 80}, {W, "*", 81}}, .log = {NO_INFO, V13_A1}},
    {.name = "SslConditionNeedsTextAfterIt", .conf = "<IfDefine SSL\nListen 443\n</IfDefine>\n",
     .http = {{W, "*", 443}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},

    // Process model and limit.
    {.name = "WorkerSectionLimit", .info = "worker\n", .conf = WORKER_CONF, .maxNumProcess = 300,
     .webServerType = WS_THREADED_APACHE,
     .log = join<std::string>({"The apache module is worker:6", V2, "<IfModule worker.c>", GOT_ENTRY}, shimSummary(0, 0))},
    {.name = "WorkerEveryMaxClientsApache1", .variant = READER_APACHE1, .info = "worker\n", .conf = WORKER_CONF,
     .maxNumProcess = 500, .webServerType = WS_THREADED_APACHE,
     .log = {"The apache module is worker:6", V2, TYPE_INSTALLED, "<IfModule worker.c>"}},
    {.name = "PreforkEveryMaxClients", .info = "  Prefork \n", .conf = WORKER_CONF, .maxNumProcess = 500,
     .log = join<std::string>({"The apache module is Prefork:7", V13}, shimSummary(0, 0))},
    {.name = "NoInfoFileEveryMaxClients", .conf = WORKER_CONF, .maxNumProcess = 500,
     .log = join<std::string>({NO_INFO, V13}, shimSummary(0, 0))},
    {.name = "LastInfoLineDecides", .info = "worker\nprefork\n", .conf = WORKER_CONF, .maxNumProcess = 500,
     .log = join<std::string>({"The apache module is worker:6", "The apache module is prefork:7", V13}, shimSummary(0, 0))},
    {.name = "EmptyLastInfoLineIsThreaded", .info = "worker\n\n", .conf = WORKER_CONF,
     .webServerType = WS_THREADED_APACHE,
     .log = join<std::string>({"The apache module is worker:6", "The apache module is :0", V2, "<IfModule worker.c>", GOT_ENTRY},
                 shimSummary(0, 0))},
    {.name = "ModuleNameAsSubstring", .info = "worker\n",
     .conf = "<IfModule mpm_worker_module>\n    MaxClients 64\n</IfModule>\n", .maxNumProcess = 64,
     .webServerType = WS_THREADED_APACHE,
     .log = join<std::string>({"The apache module is worker:6", V2, "<IfModule mpm_worker_module>", GOT_ENTRY}, shimSummary(0, 0))},
    {.name = "SectionEndDoesNotEndSearch", .info = "worker\n",
     .conf = "<IfModule worker.c>\n</IfModule>\nMaxClients 42\n", .maxNumProcess = 42,
     .webServerType = WS_THREADED_APACHE,
     .log = join<std::string>({"The apache module is worker:6", V2, "<IfModule worker.c>", GOT_ENTRY}, shimSummary(0, 0))},
    {.name = "OtherThreadedModuleTakesNoLimit", .info = "event\n",
     .conf = "<IfModule event.c>\nMaxClients 80\n</IfModule>\n", .webServerType = WS_THREADED_APACHE,
     .log = join<std::string>({"The apache module is event:5", V2, "<IfModule event.c>", GOT_ENTRY}, shimSummary(0, 0))},
    {.name = "PerchildNumServers", .info = "perchild\n",
     .conf = "NumServers 3\n<IfModule perchild.c>\nMaxClients 9\nNumServers 8\n</IfModule>\nNumServers 9\n",
     .maxNumProcess = 8, .webServerType = WS_THREADED_APACHE,
     .log = join<std::string>({"The apache module is perchild:8", V2, "<IfModule perchild.c>", GOT_ENTRY}, shimSummary(0, 0))},
    {.name = "PerchildNumServersApache1", .variant = READER_APACHE1, .info = "perchild\n",
     .conf = "NumServers 3\n<IfModule perchild.c>\nMaxClients 9\nNumServers 8\n</IfModule>\nNumServers 9\n",
     .maxNumProcess = 8, .webServerType = WS_THREADED_APACHE,
     .log = {"The apache module is perchild:8", V2, TYPE_INSTALLED, "<IfModule perchild.c>"}},
    {.name = "Apache1ModuleEntryInPreforkModel", .variant = READER_APACHE1, .info = "prefork\n",
     .conf = "<IfModule prefork.c>\nMaxClients 150\n</IfModule>\n", .maxNumProcess = 150,
     .log = {"The apache module is prefork:7", V13_A1, TYPE_INSTALLED, "<IfModule prefork.c>"}},

    // IBM HTTP Server.
    {.name = "IbmGlobalSslEnable", .webServer = "ibm_apache",
     .conf = "SSLEnable\nListen 80\nListen 443\n<VirtualHost 10.1.1.1:80>\nSSLDisable\n</VirtualHost>\n",
     .http = {{"10.1.1.1", "10.1.1.1", 80, SSL_DISABLE_MARK}}, .ssl = {{W, "*", 80}, {W, "*", 443}},
     .log = {NO_INFO, V13, countsMessage(3, 0, 1, 1), IBM_GLOBAL, afterCheckMessage(1, 2, 1, 1)}},
    {.name = "IbmSslDisableAtTopLevel", .webServer = "IBM_Apache", .conf = "SSLEnable\nSSLDisable\nListen 80\n",
     .http = {{W, "*", 80}}, .log = {NO_INFO, V13, countsMessage(1, 0, 1, 0), afterCheckMessage(1, 0, 1, 0)}},
    {.name = "IbmThreadedModelHasNoGlobalSsl", .webServer = "ibm_apache", .info = "worker\n",
     .conf = "SSLEnable\nListen 80\n", .http = {{W, "*", 80}}, .webServerType = WS_THREADED_APACHE,
     .log = {"The apache module is worker:6", V2, countsMessage(1, 0, 1, 0), afterCheckMessage(1, 0, 1, 0)}},

    // Missing files.
    {.name = "MissingConfigFile", .info = "prefork\n",
     .log = {"The apache module is prefork:7", V13, NO_CONF}},
    {.name = "MissingConfigFileApache1", .variant = READER_APACHE1, .log = {NO_INFO, V13_A1, NO_CONF}},

    // Bad input: nothing past a table or a text, the rest of the file is read.
    {.name = "EleventhListenIgnored", .conf = listens(8001, 11), .http = anyEntries(8001, 10),
     .log = join<std::string>({NO_INFO, V13}, shimSummary(10, 0))},
    {.name = "EleventhSslEntryIgnored", .sslFactor = "on", .conf = sslHosts(9001, 11, "SSLEngine on"),
     .ssl = anyEntries(9001, 10), .log = join<std::string>({NO_INFO, V13}, shimSummary(0, 10))},
    {.name = "LongAddressTextCut", .conf = "Listen " + std::string(60, 'a') + ":80\nListen 81\n",
     .http = {{W, std::string(49, 'a'), 80}, {W, "*", 81}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(2, 0))},
    {.name = "LongVirtualHostAddressCut", .sslFactor = "on",
     .conf = "<VirtualHost " + std::string(60, 'b') + ":443>\nSSLEngine on\n</VirtualHost>\n",
     .ssl = {{W, std::string(49, 'b'), 443}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(0, 1))},
    {.name = "LongLineContinuesAsFurtherLine",
     .conf = "#" + std::string(1023, 'x') + "Listen 82\nServerName " + std::string(2000, 'y') + "\nListen 83\n",
     .http = {{W, "*", 82}, {W, "*", 83}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(2, 0))},
    {.name = "LongLineInVirtualHostReadInShorterPieces", .sslFactor = "on",
     .conf = "<VirtualHost *:443>\n#" + std::string(1022, 'x') + "SSLEngine on\n</VirtualHost>\n",
     .ssl = {{W, "*", 443}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(0, 1))},
    {.name = "LongLineInSslBlockReadInShorterPieces",
     .conf = "<IfDefine SSL>\n#" + std::string(1022, 'x') + "</IfDefine>\nListen 443\n</IfDefine>\nListen 80\n",
     .http = {{W, "*", 443}, {W, "*", 80}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(2, 0))},
    {.name = "BinaryGarbageAndNoFinalNewline",
     .conf = "\x80\xff\x01garbage\0 Listen 1\nListen 81\n\xfe\xfe\xfe\n\0\0\0\n<VirtualHost\n\x7f\nListen 82"s,
     .http = {{W, "*", 81}, {W, "*", 82}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(2, 0))},
    {.name = "UnterminatedVirtualHost", .sslFactor = "on", .conf = "Listen 80\n<VirtualHost *:443>\nSSLEngine on\nListen 81\n",
     .http = {{W, "*", 80}}, .ssl = {{W, "*", 443}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 1))},
    {.name = "UnterminatedSslBlockSkipsRest", .conf = "Listen 80\n<IfDefine SSL>\nListen 443\n<IfDefine SSL>\n",
     .http = {{W, "*", 80}}, .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "LongModuleNameCut", .info = std::string(150, 'm') + "\n", .conf = "Listen 80\n",
     .http = {{W, "*", 80}}, .webServerType = WS_THREADED_APACHE,
     .log = join<std::string>({"The apache module is " + std::string(99, 'm') + ":99", V2}, shimSummary(1, 0))},
    {.name = "HugeNumbersSaturate", .conf = "MaxClients 99999999999999999999\nListen 123456789012\n",
     .http = {{W, "*", INT_MAX}}, .maxNumProcess = INT_MAX, .log = join<std::string>({NO_INFO, V13}, shimSummary(1, 0))},
    {.name = "IbmGlobalSslWithFullSslTable", .webServer = "ibm_apache",
     .conf = sslHosts(9001, 10, "SSLEnable") + "SSLEnable\nListen 80\n", .ssl = anyEntries(9001, 10),
     .log = {NO_INFO, V13, countsMessage(1, 10, 1, 1), IBM_GLOBAL, afterCheckMessage(0, 10, 1, 1)}},
};

// DiscoveryTest already brings in the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class ApacheReader : public DiscoveryTest, public testing::WithParamInterface<ApacheCase> {};

// Files and environment must be in place before the entry point runs, because it reads them during
// that one call. The results are then taken from the global tables, counters and log it leaves
// behind.
TEST_P(ApacheReader, FillsTablesLimitModelAndLog) {
    const ApacheCase& c = GetParam();
    // A case without a value writes no file at all, which is not the same input as an empty file.
    if (c.info) writeServerFile("logs/.ormelan_info", *c.info);
    if (c.conf) writeServerFile("conf/httpd.conf", *c.conf);
    // Called for null as well, so that a value inherited from the shell running the tests does not
    // decide whether SSL hosts are read. Both variants depend on it.
    setEnv("SSL_FACTOR", c.sslFactor);
    std::vector<std::string> expected;
    if (c.variant == READER_SHIM) {
        setEnv("WEB_SERVER", c.webServer);
        setEnv("WEB_SERVER_ROOT", root.c_str());
        // Neither this value nor the request interval is compared with anything below.
        setEnv("NUM_SEMAPHORES", "4");
        setEnv("REQUEST_INTERVAL", "7");
        getWebServerInfo(0);
        // The log repeats the server name as it was given, so "IBM_Apache" keeps its capitals
        // here, while the choice of the next message ignores case.
        expected.push_back("Web server is "s + c.webServer);
        if (equalsNoCase(c.webServer, "ibm_apache"))
            expected.push_back("This is an IBM HTTP Server ");
        else
            expected.push_back("Apache WebServerType = 0 ");
    } else {
        qv::selectFrontEnd(qv::apache1FrontEnd);
        // This entry point gets the server root as an argument, where the shim branch passes it
        // through WEB_SERVER_ROOT.
        getWebServerInfoApache1(root.c_str());
    }
    // For an Apache1 case the list is still empty at this point, so the case's own log is the
    // whole expected log.
    expected = join(expected, c.log);

    // These checks do not stop at the first failure, so one run shows every table, value and
    // message that differs.
    EXPECT_EQ(httpEntries(), c.http);
    EXPECT_EQ(sslEntries(), c.ssl);
    EXPECT_EQ(maxNumProcess, c.maxNumProcess);
    EXPECT_EQ(webServerType, c.webServerType);
    // The full log is compared, so an extra, missing or reordered message fails the case too.
    EXPECT_EQ(logMessages(), withRoot(expected));
    // Slots past the counts hold nothing.
    for (int i = numHttpPort; i < MAX_ENDPOINTS; ++i) {
        // Catches entries that were taken out of the count but not cleared. In IbmGlobalSslEnable
        // the http count drops from 3 to 1, so the slots after the first must be blank again.
        EXPECT_EQ(ipAddressName[i][0], '\0');
        // Blanking the address alone is not enough: the flag of an unused slot has to be -1.
        EXPECT_EQ(ibmPortFlag[i], -1);
    }
    // Only the address text is checked on the ssl side. When the count has reached MAX_ENDPOINTS
    // there is no slot left to check.
    for (int i = sslNumHttpPort; i < MAX_ENDPOINTS; ++i) EXPECT_EQ(sslIpAddressName[i][0], '\0');
}

// The case name becomes the end of the test name, as in
// Cases/ApacheReader.FillsTablesLimitModelAndLog/ListenPortOnly, and can be used in a filter.
// GoogleTest accepts only letters, digits and underscores there, and each name must be unique
// within CASES.
INSTANTIATE_TEST_SUITE_P(Cases, ApacheReader, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<ApacheCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dtest
