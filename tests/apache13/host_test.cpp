// The Apache 1.3 stand-in server driven with curl: start and detach, static
// files, keep-alive, the response-header directive, the handler slots at their
// points and in their processes, the subrequest and redirect of a directory
// index, child recycling, graceful restart, stop, TLS, and the client
// descriptor as a module of each flavour finds it in the connection buffer.
//
// The probe module (probe_module.cpp) writes one line per handler call to
// logs/hooks.log; the I/O tracer (io_trace.cpp), preloaded into the server,
// writes one line per socket call on an accepted descriptor.

#include "ap13_fixture.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <thread>
#include <unistd.h>

namespace {

using qvap13::fetch;
using qvap13::fetchAll;
using qvap13::headerValue;
using qvap13::Host13;
using qvap13::Reply;
using qvap13::url;

// One handler call as the probe recorded it, with its place in the file.
struct Record {
    // Maps the text before a field's first equals sign to the text after it. If a key occurs twice
    // on one line, the later value replaces the earlier one.
    std::map<std::string, std::string> f;
    // Zero-based position in the whole log, counted before filtering by hook, so records from
    // separately filtered lists can still be compared to see which was written first.
    std::size_t line = 0;
    // A missing key yields a reference to one shared "(absent)" string. A failed expectation then
    // shows that the field was not there, and the lookup does not insert an empty entry as the
    // map's own operator would.
    const std::string& operator[](const std::string& key) const {
        static const std::string none = "(absent)";
        auto it = f.find(key);
        return it == f.end() ? none : it->second;
    }
    // Goes through atoi, so a missing or non-numeric field reads as 0. Where 0 is the expected
    // value, compare the text instead, so that "(absent)" cannot pass for it.
    int num(const std::string& key) const { return std::atoi((*this)[key].c_str()); }
};

// Reads and parses the log afresh on every call, which is what lets tests poll it from
// eventually(). An empty hook name returns the records of all hooks in file order.
std::vector<Record> hookRecords(const Host13& host, const std::string& hook = "") {
    std::vector<Record> out;
    std::istringstream lines(host.readFile("logs/hooks.log"));
    std::string line;
    for (std::size_t n = 0; std::getline(lines, line); ++n) {
        Record r;
        r.line = n;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) {
            // Splitting at the first equals sign keeps later ones in the value:
            // "unparsed=/hello.txt?a=1&b=%20x" becomes the key "unparsed" and the value
            // "/hello.txt?a=1&b=%20x". A field with no equals sign is dropped.
            const std::size_t eq = field.find('=');
            if (eq != std::string::npos) r.f[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (hook.empty() || r["hook"] == hook) out.push_back(r);
    }
    return out;
}

// Polls every 20 ms and gives false once the time is up. The condition is tested before the clock,
// so it runs at least once, and a success found on the last round still counts. The steady clock
// keeps the limit independent of changes to the system time.
bool eventually(const std::function<bool()>& condition, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Signal 0 delivers nothing and just asks whether the process can be signalled. A zombie still
// counts as alive, so false for an old child under a running parent means that the parent has
// reaped it too.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// The variant is the suffix of the built file: "eapi" selects tests/mod_probe_eapi.so. Besides the
// two flavours, the refusal test uses "wrong_major".
std::string probeModule(const std::string& variant) { return qvap13::buildPath("tests/mod_probe_" + variant + ".so"); }

// The sockets a process holds open ("socket:[inode]" links of its descriptors).
std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // A process whose descriptor directory cannot be opened yields an empty set, the same as one
    // without sockets. Callers that compare two sets should therefore first check that the set is
    // not empty.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[256];
            // readlink writes no terminating zero, so the string is built from the returned
            // length. The entries "." and ".." are not links, give -1 and are skipped.
            const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            // Searching backwards from position 0 can match just at the start, which makes this a
            // prefix test. The inode in the link text identifies the socket itself, so equal text
            // at two moments means the same socket, whatever its descriptor number.
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0)
                out.insert(std::string(target, static_cast<std::size_t>(n)));
        }
        closedir(d);
    }
    return out;
}

// Finds out by really connecting, so a server that does listen sees one more client. The tests use
// it after a stop or a refused start, where no connection should succeed.
bool listening(int port) { return qvtest::RawConnection(port).connected(); }

// A server root with a few documents; the probe module on demand.
class ServerTest : public ::testing::Test {
protected:
    // The sizes matter to later expectations: hello.txt has 6 bytes, page.html 512, the index page
    // 19 and empty.txt none. The noindex directory has no index.html on purpose, which gives the
    // 403 case.
    void SetUp() override {
        host.writeFile("htdocs/hello.txt", "hello\n");
        host.writeFile("htdocs/page.html", std::string(512, 'x'));
        host.writeFile("htdocs/empty.txt", "");
        host.writeFile("htdocs/dir/index.html", "<html>index</html>\n");
        host.writeFile("htdocs/noindex/other.txt", "other\n");
        host.writeFile("htdocs/flagged/ok.html", "flagged\n");
    }

    // Installs the module file as a side effect and returns the directive that loads it. A test
    // that writes a second configuration for a running server keeps the returned string instead of
    // calling this again.
    std::string loadProbe(const std::string& variant = "plain") {
        return "LoadModule probe_module " + host.installModule(probeModule(variant)) + "\n";
    }

    // ASSERT_TRUE returns from the function it stands in, so this helper has to be void. A failed
    // start is recorded as a fatal failure, but the calling test goes on with its next statement.
    void startWith(const std::string& config, const std::vector<std::string>& args = {}) {
        host.writeConfig(config);
        ASSERT_TRUE(host.start(args)) << host.lastError();
    }

    // GoogleTest builds a new fixture object for each test, and the tests rely on that when they
    // expect exact numbers of log records from their own server.
    Host13 host;
};

// Tests that run once per module flavour: "plain" (AP13) and "eapi".
class FlavourTest : public ServerTest, public ::testing::WithParamInterface<std::string> {};

// The parameter serves twice: as the suffix of the module file to load, and as the end of the
// module name expected in the init record.
INSTANTIATE_TEST_SUITE_P(Flavours, FlavourTest, ::testing::Values("plain", "eapi"));

TEST_F(ServerTest, StartsDetachedWithPidFileAndStopsCleanly) {
    startWith(host.baseConfig(2) + loadProbe());
    const pid_t parent = host.pid();
    EXPECT_EQ(host.startStatus(), 0);
    // A process leads its session only when the session id equals its own pid, which is the state
    // setsid() leaves behind.
    EXPECT_EQ(getsid(parent), parent) << "the detached parent leads a session of its own";
    EXPECT_EQ(std::atoi(host.readFile("logs/httpd.pid").c_str()), parent);
    // The children may still be forking when start() returns, so their number is polled. The list
    // is saved before the stop, because afterwards their pids are needed to check that they are
    // gone.
    ASSERT_TRUE(eventually([&] { return host.children().size() == 2; })) << host.children().size();
    const std::vector<pid_t> children = host.children();

    const Reply r = fetch(url(host.port(), "/hello.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");

    ASSERT_TRUE(host.stop()) << host.lastError();
    EXPECT_EQ(host.exitStatus(), 0);
    EXPECT_EQ(host.readFile("logs/httpd.pid"), "") << "the pid file is removed";
    for (pid_t c : children) EXPECT_FALSE(alive(c)) << "child " << c;
    EXPECT_FALSE(listening(host.port()));
    EXPECT_NE(host.errorLog().find("[notice] stopped"), std::string::npos) << host.errorLog();
}

TEST_F(ServerTest, ReplacesAChildThatDies) {
    startWith(host.baseConfig(2) + loadProbe());
    ASSERT_TRUE(eventually([&] { return host.children().size() == 2; }));
    // SIGKILL cannot be caught, so this child leaves without running any handler and the parent
    // has to notice the death by itself.
    const pid_t victim = host.children().front();
    kill(victim, SIGKILL);
    ASSERT_TRUE(eventually([&] {
        // The count alone would prove nothing, since it can still be 2 before the parent has
        // noticed the death. The victim must also be missing from the list.
        const auto now = host.children();
        return now.size() == 2 && std::find(now.begin(), now.end(), victim) == now.end();
    }));
    // Two children from the start plus the replacement make three records. This is polled
    // separately because a new child can be listed before its handler has written its line.
    EXPECT_TRUE(eventually([&] { return hookRecords(host, "child_init").size() == 3; }));
    EXPECT_EQ(fetch(url(host.port(), "/hello.txt")).status, 200);
    EXPECT_NE(host.errorLog().find("exited abnormally"), std::string::npos);
}

TEST_F(ServerTest, ServesFilesAndErrors) {
    std::string big;
    // Counts "0,1,2," and so on up to the first length of at least 300000 bytes. Because the
    // content differs along its length, a lost, repeated or swapped block would show in the
    // comparison, which a run of one letter would hide.
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + ",";
    host.writeFile("htdocs/big.bin", big);
    startWith(host.baseConfig(1));

    // Request cases with the expected answer. The option --path-as-is stops curl from resolving
    // dot segments itself, so the server's own handling is tested: "/dir/../hello.txt" stays
    // inside the documents and gives 200, while "/../etc/passwd" climbs above them and gives 400.
    // The two "/dir" cases show that the redirect adds the slash and keeps the query.
    struct Case {
        const char* path;
        // Extra curl options. The loop also looks at the first one, to recognise the HEAD case by
        // "-I".
        std::vector<std::string> args;
        int status;
        std::string body;  // "*" for any
        const char* type;
        // An empty string expects no Location value, which holds for the cases that are not
        // redirects.
        const char* location;
    } cases[] = {
        {"/hello.txt", {}, 200, "hello\n", "text/plain", ""},
        {"/page.html", {}, 200, std::string(512, 'x'), "text/html", ""},
        {"/empty.txt", {}, 200, "", "text/plain", ""},
        {"/big.bin", {}, 200, big, "application/octet-stream", ""},
        {"/hello%2etxt", {}, 200, "hello\n", "text/plain", ""},
        {"/dir/../hello.txt", {"--path-as-is"}, 200, "hello\n", "text/plain", ""},
        {"//dir/./index.html", {"--path-as-is"}, 200, "<html>index</html>\n", "text/html", ""},
        {"/dir/", {}, 200, "<html>index</html>\n", "text/html", ""},
        {"/dir", {}, 301, "*", "text/html", "/dir/"},
        {"/dir?x=1", {}, 301, "*", "text/html", "/dir/?x=1"},
        {"/noindex/", {}, 403, "*", "text/html", ""},
        {"/missing.html", {}, 404, "*", "text/html", ""},
        {"/../etc/passwd", {"--path-as-is"}, 400, "*", "text/html", ""},
        {"/bad%zzescape", {}, 400, "*", "text/html", ""},
        {"/hello.txt", {"-X", "POST", "-d", "x=1"}, 501, "*", "text/html", ""},
        {"/hello.txt", {"-I"}, 200, "*", "text/plain", ""},  // curl writes the head where the body would go
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.args.empty() ? "" : " " + c.args.front()));
        const Reply r = fetch(url(host.port(), c.path), c.args);
        EXPECT_EQ(r.curlExit, 0);
        EXPECT_EQ(r.status, c.status);
        if (c.body != "*") {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(headerValue(r.head, "Content-Type"), c.type);
        EXPECT_EQ(headerValue(r.head, "Location"), c.location);
        // With -I, curl delivers the response head as the body, so the received size says nothing
        // about the file. The header must still announce the 6 bytes that a GET would send.
        const bool head = !c.args.empty() && c.args.front() == "-I";
        // Comparing with the bytes received also covers the generated error pages, whose length
        // the test does not know beforehand.
        EXPECT_EQ(headerValue(r.head, "Content-Length"), head ? "6" : std::to_string(r.body.size()));
        if (head) {
            EXPECT_EQ(r.body.find("hello"), std::string::npos) << "no body for HEAD";
        }
    }
}

// CustomLog: one line per request read from the client, after the modules'
// loggers, in its format; the line of a directory index carries the status
// and bytes of the page finally sent, and a request without the header asked
// for gives "-".
TEST_F(ServerTest, WritesARequestLogLinePerRequest) {
    // The format pairs directives that differ in small ways. For the empty file %b prints "-"
    // where %B prints 0, "%%" gives a single percent sign, and the letter z, which has no meaning
    // here, gives "-".
    startWith(host.baseConfig(1) +
              "CustomLog logs/access_log \"%>s %s %b %B %{Host}i %{Content-Length}o %{X-None}o %U %% %z %r\"\n");
    EXPECT_EQ(fetch(url(host.port(), "/hello.txt"), {"-H", "Host: a.test"}).status, 200);
    EXPECT_EQ(fetch(url(host.port(), "/missing")).status, 404);
    // Passing "Host:" with no value makes curl leave the header out, so the log shows "-" for it.
    // HTTP/1.0 is used because 1.1 requires a Host header.
    EXPECT_EQ(fetch(url(host.port(), "/dir/"), {"-0", "-H", "Host:"}).status, 200);
    EXPECT_EQ(fetch(url(host.port(), "/empty.txt")).status, 200);
    // Fetches the missing page a second time to learn the size of the error page, which is why the
    // expected log ends with a second /missing line.
    const std::string notFound = std::to_string(fetch(url(host.port(), "/missing")).body.size());
    const std::string port = std::to_string(host.port());
    // The file is compared as a whole, so a surplus line would fail as well, for example one for
    // the index lookup behind /dir/. Where curl sets the Host header itself, the value is the
    // address with the port.
    EXPECT_EQ(host.readFile("logs/access_log"),
              "200 200 6 6 a.test 6 - /hello.txt % - GET /hello.txt HTTP/1.1\n"
              "404 404 " + notFound + " " + notFound + " 127.0.0.1:" + port + " " + notFound +
                  " - /missing % - GET /missing HTTP/1.1\n"
              "200 200 19 19 - 19 - /dir/ % - GET /dir/ HTTP/1.0\n"
              "200 200 - 0 127.0.0.1:" + port + " 0 - /empty.txt % - GET /empty.txt HTTP/1.1\n"
              "404 404 " + notFound + " " + notFound + " 127.0.0.1:" + port + " " + notFound +
                  " - /missing % - GET /missing HTTP/1.1\n");
}

TEST_F(ServerTest, AnswersMalformedRequestsWith400AndCarriesOn) {
    startWith(host.baseConfig(1));
    // A single header line of 20000 letters, well formed apart from its length, to go past what
    // the server accepts for a request head.
    const std::string longHead = "GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n";
    // These go out as raw bytes because curl would not produce them: a line that is no request, an
    // unsupported version, a target without a leading slash, a request line of four words, a
    // header without a colon, and the overlong head.
    for (const std::string& bytes : {std::string("GARBAGE\r\n\r\n"), std::string("GET /x HTTP/2.0\r\n\r\n"),
                                     std::string("GET nothing HTTP/1.1\r\n\r\n"),
                                     std::string("GET /a b HTTP/1.1\r\n\r\n"),
                                     std::string("GET / HTTP/1.1\r\nno colon here\r\n\r\n"), longHead}) {
        SCOPED_TRACE(bytes.substr(0, 40));
        EXPECT_EQ(qvap13::rawExchange(host.port(), bytes).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    }
    // An ordinary request afterwards shows that the server configured with one child still serves
    // after six bad ones.
    EXPECT_EQ(fetch(url(host.port(), "/hello.txt")).status, 200);
}

// The reply's connects value tells whether curl had to open a connection for that transfer: 1 for
// a new one, 0 when the previous one was reused.
TEST_F(ServerTest, KeepsConnectionsAliveAsTheProtocolAsks) {
    startWith(host.baseConfig(1));
    const std::vector<std::string> urls{url(host.port(), "/hello.txt"), url(host.port(), "/missing"),
                                        url(host.port(), "/page.html")};
    const std::vector<Reply> http11 = fetchAll(urls);
    EXPECT_EQ(http11[0].connects, 1);
    EXPECT_EQ(http11[1].connects, 0) << "HTTP/1.1 connections stay open, after a 404 too";
    EXPECT_EQ(http11[2].connects, 0);
    EXPECT_EQ(http11[1].status, 404);
    // The same client port for the first and the last transfer confirms the reuse independently of
    // curl's connection count.
    EXPECT_EQ(http11[2].localPort, http11[0].localPort);

    const std::vector<Reply> http10 = fetchAll({urls[0], urls[2]}, {"-0"});
    EXPECT_EQ(http10[0].connects, 1);
    EXPECT_EQ(http10[1].connects, 1) << "HTTP/1.0 closes unless asked to keep alive";
    EXPECT_EQ(headerValue(http10[0].head, "Connection"), "close");

    const std::vector<Reply> asked = fetchAll({urls[0], urls[2]}, {"-0", "-H", "Connection: keep-alive"});
    EXPECT_EQ(asked[1].connects, 0);
    EXPECT_EQ(headerValue(asked[0].head, "Connection"), "Keep-Alive");

    // Two requests in one write: both answered, then the asked-for close.
    const std::string both = qvap13::rawExchange(
        host.port(), "GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\nGET /page.html HTTP/1.1\r\nHost: a\r\n"
                     "Connection: close\r\n\r\n");
    // Must come before the substr below: with fewer than 512 bytes the unsigned subtraction would
    // wrap round and substr would throw instead of reporting a failed expectation.
    ASSERT_GE(both.size(), 512u);
    EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(both.find("hello\n"), std::string::npos);
    // Starting at offset 10 passes over the status line at offset 0, so a match here has to be the
    // second response.
    EXPECT_NE(both.find("HTTP/1.1 200 OK\r\n", 10), std::string::npos);
    // The page has to be the very end of the stream, which shows that the responses came in
    // request order with nothing sent after the second.
    EXPECT_EQ(both.substr(both.size() - 512), std::string(512, 'x'));

    // A request body is consumed, so the next request on the connection is read right.
    const std::vector<Reply> posted =
        fetchAll({urls[0], urls[2]}, {"-X", "POST", "-d", "field=value"});
    EXPECT_EQ(posted[0].status, 501);
    // If the 11 bytes of "field=value" stayed unread, they would run into the next request line
    // and spoil it. A second 501 on the reused connection shows that they were consumed.
    EXPECT_EQ(posted[1].status, 501);
    EXPECT_EQ(posted[1].connects, 0);
}

TEST_F(ServerTest, AddsConfiguredResponseHeadersByPathPrefix) {
    // Qv-Status is a plain header here and does not set the response status: the flagged page
    // still answers 200 and the missing one 404. The prefix "/" matches every path, so
    // X-Everywhere also reaches hello.txt.
    startWith(host.baseConfig(1) + loadProbe() +
              "QvResponseHeader /flagged Qv-Status 500\n"
              "QvResponseHeader / X-Everywhere \"a b\"\n");
    const Reply flagged = fetch(url(host.port(), "/flagged/ok.html"));
    const Reply missing = fetch(url(host.port(), "/flagged/missing.html"));
    const Reply plain = fetch(url(host.port(), "/hello.txt"));
    EXPECT_EQ(flagged.status, 200);
    EXPECT_EQ(headerValue(flagged.head, "Qv-Status"), "500");
    EXPECT_EQ(headerValue(missing.head, "Qv-Status"), "500");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(headerValue(plain.head, "Qv-Status"), "");
    EXPECT_EQ(headerValue(plain.head, "X-Everywhere"), "a b");

    // Modules find the header in the response's table, by any case.
    ASSERT_TRUE(eventually([&] { return hookRecords(host, "logger").size() == 3; }));
    // The client can have its reply before the logger has run, hence the wait above. With one
    // child and requests sent one after another, the records stand in request order.
    const auto logged = hookRecords(host, "logger");
    EXPECT_EQ(logged[0]["qv"], "500");
    EXPECT_EQ(logged[1]["qv"], "500");
    // "(null)" was written by the probe for a header that is not in the table. A field missing
    // from the record itself would read "(absent)", so the two cases stay distinct.
    EXPECT_EQ(logged[2]["qv"], "(null)");
}

TEST_F(ServerTest, IfDefineSectionsFollowTheDefinesAndVirtualHostsKeepTheirDirectives) {
    // One configuration serves both starts, and just the SSL define differs. The inner !OTHER
    // section is true both times, yet on the second start its header must vanish with the
    // enclosing section. The IfModule section is expected to be applied although no such module is
    // loaded, and the header of the virtual host on port 1 must not reach the main server.
    const std::string config = host.baseConfig(1) +
                               "MaxClients 150\nSSLEngine on\n"
                               "<IfDefine SSL>\nQvResponseHeader / X-Ssl yes\n<IfDefine !OTHER>\n"
                               "QvResponseHeader / X-Nested yes\n</IfDefine>\n</IfDefine>\n"
                               "<IfDefine !SSL>\nQvResponseHeader / X-No-Ssl yes\n</IfDefine>\n"
                               "<IfModule mod_anything.c>\nQvResponseHeader / X-Module yes\n</IfModule>\n"
                               "<VirtualHost 127.0.0.1:1>\nQvResponseHeader / X-Vhost yes\n</VirtualHost>\n";
    startWith(config, {"-D", "SSL"});
    Reply r = fetch(url(host.port(), "/hello.txt"));
    EXPECT_EQ(headerValue(r.head, "X-Ssl"), "yes");
    EXPECT_EQ(headerValue(r.head, "X-Nested"), "yes");
    EXPECT_EQ(headerValue(r.head, "X-No-Ssl"), "");
    EXPECT_EQ(headerValue(r.head, "X-Module"), "yes");
    EXPECT_EQ(headerValue(r.head, "X-Vhost"), "");
    ASSERT_TRUE(host.stop());

    // Starts again from the same file without "-D SSL", so the two outer sections swap roles.
    ASSERT_TRUE(host.start()) << host.lastError();
    r = fetch(url(host.port(), "/hello.txt"));
    EXPECT_EQ(headerValue(r.head, "X-Ssl"), "");
    EXPECT_EQ(headerValue(r.head, "X-Nested"), "");
    EXPECT_EQ(headerValue(r.head, "X-No-Ssl"), "yes");
}

TEST_P(FlavourTest, RunsEachHandlerAtItsPointAndInItsProcess) {
    startWith(host.baseConfig(2) + loadProbe(GetParam()));
    const pid_t parent = host.pid();
    const Reply first = fetch(url(host.port(), "/hello.txt?a=1&b=%20x"), {"-H", "X-Probe: seen"});
    const Reply missing = fetch(url(host.port(), "/missing.html"));
    const Reply refused = fetch(url(host.port(), "/probe/refused"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(refused.status, 503) << "a status from URI translation answers the request";
    // The stop comes before the log is read, so that the child_exit and cleanup records are there
    // too and the file no longer grows.
    ASSERT_TRUE(host.stop()) << host.lastError();

    const auto inits = hookRecords(host, "init");
    // One record although two children run: init belongs to the parent and is not repeated in the
    // processes it forks.
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].num("pid"), parent);
    EXPECT_EQ(inits[0]["inits"], "1");
    EXPECT_EQ(inits[0].num("port"), host.port());
    EXPECT_EQ(inits[0]["error_fname"], host.path("logs/error_log"));
    EXPECT_EQ(inits[0]["root"], host.root() + "/");
    EXPECT_EQ(inits[0]["name"], "mod_probe_" + GetParam());
    EXPECT_EQ(inits[0]["index"], "0");
    EXPECT_EQ(inits[0]["handle"], "1");

    const auto childInits = hookRecords(host, "child_init");
    const auto childExits = hookRecords(host, "child_exit");
    // Collecting pids in a set removes duplicates, so the size of 2 means two different processes
    // rather than one that wrote twice.
    std::set<int> children;
    for (const Record& r : childInits) {
        EXPECT_EQ(r.num("ppid"), parent);
        children.insert(r.num("pid"));
    }
    EXPECT_EQ(children.size(), 2u);
    std::set<int> exited;
    for (const Record& r : childExits) exited.insert(r.num("pid"));
    // The set comparison shows that the same processes left that had started, but would hide a
    // handler run twice. Together with the record count of 2 below it means once per child.
    EXPECT_EQ(exited, children) << "every child ran child_exit once";
    EXPECT_EQ(childExits.size(), 2u);

    // Per request, in one child: post_read_request, translation, logger.
    const auto all = hookRecords(host);
    // Keeps the three per-request hooks in file order and leaves out the process-level ones, which
    // may fall between them.
    std::vector<Record> perRequest;
    for (const Record& r : all)
        if (r["hook"] == "post_read" || r["hook"] == "translate" || r["hook"] == "logger") perRequest.push_back(r);
    // Three requests with three hooks each give nine records. This has to be an ASSERT, because
    // the code below indexes up to 8.
    ASSERT_EQ(perRequest.size(), 9u);
    // The index i takes 0, 3 and 6, for the found, the missing and the refused request. The
    // refused one is a full group too: a status returned from translation does not keep the logger
    // from running.
    for (std::size_t i = 0; i < 9; i += 3) {
        EXPECT_EQ(perRequest[i]["hook"], "post_read");
        EXPECT_EQ(perRequest[i + 1]["hook"], "translate");
        EXPECT_EQ(perRequest[i + 2]["hook"], "logger");
        EXPECT_TRUE(children.count(perRequest[i].num("pid")));
        EXPECT_EQ(perRequest[i + 1]["pid"], perRequest[i]["pid"]);
        EXPECT_EQ(perRequest[i + 2]["pid"], perRequest[i]["pid"]);
    }
    // Record 0 is written before the response exists, so it shows the request as it was parsed and
    // a byte count of 0. Record 2 is the same request after sending.
    const Record& read = perRequest[0];
    EXPECT_EQ(read["uri"], "/hello.txt");
    EXPECT_EQ(read["unparsed"], "/hello.txt?a=1&b=%20x");
    EXPECT_EQ(read["the_request"], "GET /hello.txt?a=1&b=%20x HTTP/1.1");
    EXPECT_EQ(read["probe"], "seen") << "request headers found without regard to case";
    EXPECT_EQ(read["remote"], "127.0.0.1");
    EXPECT_EQ(read["bytes"], "0");
    const Record& logged = perRequest[2];
    EXPECT_EQ(logged["status"], "200");
    EXPECT_EQ(logged["bytes"], "6");
    EXPECT_EQ(logged["clength"], "6");
    EXPECT_EQ(logged["length"], "6");
    // Joining the three flags checks them at once: "000" means no parent request, no previous one
    // and no next one. A missing field would put "(absent)" into the text and fail.
    EXPECT_EQ(logged["main"] + logged["prev"] + logged["next"], "000");
    // Index 5 is the logger of the second request (3 + 2), and index 8 below that of the third (6
    // + 2).
    EXPECT_EQ(perRequest[5]["status"], "404");
    EXPECT_EQ(perRequest[5]["bytes"], std::to_string(missing.body.size()));
    EXPECT_EQ(perRequest[8]["status"], "503");

    // Stop: children leave first (their pool cleanups after child_exit), then
    // the parent clears its own pool.
    const auto cleanups = hookRecords(host, "cleanup");
    // The children write their pool cleanups under another hook name, so this one record is the
    // parent's.
    ASSERT_EQ(cleanups.size(), 1u);
    EXPECT_EQ(cleanups[0].num("pid"), parent);
    // Comparing line numbers across processes works because they all write to the same log file.
    for (const Record& r : childExits) EXPECT_LT(r.line, cleanups[0].line);
    const auto childCleanups = hookRecords(host, "child_cleanup");
    ASSERT_EQ(childCleanups.size(), 2u);
    // Records are paired by pid, since the lines of the two children may be mixed. The order is
    // fixed just within one child: first its child_exit, then its pool cleanup.
    for (const Record& c : childCleanups)
        for (const Record& e : childExits)
            if (e["pid"] == c["pid"]) {
                EXPECT_LT(e.line, c.line);
            }
}

TEST_P(FlavourTest, DirectoryIndexGoesThroughASubrequestAndARedirect) {
    startWith(host.baseConfig(1) + loadProbe(GetParam()));
    const Reply r = fetch(url(host.port(), "/dir/?q=1"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>index</html>\n");
    // The single logger record appears once the whole chain has been answered, so by then the
    // translate records of its three steps are written as well.
    ASSERT_TRUE(eventually([&] { return hookRecords(host, "logger").size() == 1; }));

    // post_read runs for the request read from the client, but not again for the subrequest or the
    // redirect.
    EXPECT_EQ(hookRecords(host, "post_read").size(), 1u);
    const auto translated = hookRecords(host, "translate");
    // The loop below reads exactly three records, so any other number has to end the test here.
    ASSERT_EQ(translated.size(), 3u);
    struct Expected {
        const char* uri;
        const char* unparsed;
        // The main flag followed by the prev flag: "10" is a request with a parent, thus a
        // subrequest, and "01" one that follows an earlier request, thus a redirect.
        const char* mainPrev;
    } expected[] = {
        {"/dir/", "/dir/?q=1", "00"},                     // the request
        {"/dir/index.html", "/dir/index.html", "10"},     // the subrequest looking the index up
        {"/dir/index.html", "/dir/index.html?q=1", "01"}, // the redirect to it
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(translated[i]["uri"], expected[i].uri);
        EXPECT_EQ(translated[i]["unparsed"], expected[i].unparsed);
        EXPECT_EQ(translated[i]["main"] + translated[i]["prev"], expected[i].mainPrev);
        // The request line stays the client's own in all three steps, even where the URI has
        // become that of the index page. The query string passes to the redirect but not to the
        // subrequest.
        EXPECT_EQ(translated[i]["the_request"], "GET /dir/?q=1 HTTP/1.1");
    }
    const int firstOnly = static_cast<int>(std::count_if(translated.begin(), translated.end(), [](const Record& t) {
        return t["main"] == "0" && t["prev"] == "0";
    }));
    EXPECT_EQ(firstOnly, 1) << "a module counting requests without main and prev counts this one once";

    // Copied into a value because the vector returned by hookRecords is destroyed at the end of
    // this statement, and a reference into it would dangle.
    const Record logged = hookRecords(host, "logger")[0];
    EXPECT_EQ(logged["uri"], "/dir/");
    EXPECT_EQ(logged["main"] + logged["prev"] + logged["next"], "001") << "the first request, leading to the redirect";
    EXPECT_EQ(logged["status"], "200");
    // The record belongs to /dir/, yet it carries the 19 bytes of the index page, so the result of
    // the redirect is accounted to the request the client made.
    EXPECT_EQ(logged["bytes"], std::to_string(r.body.size()));
    EXPECT_EQ(logged["length"], std::to_string(r.body.size()));
}

TEST_F(ServerTest, ChildLeavesAfterMaxRequestsPerChild) {
    startWith(host.baseConfig(1) + "MaxRequestsPerChild 2\n" + loadProbe());
    // Each fetch is a separate curl run with its own connection. Six requests at two per child use
    // up exactly three children.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(fetch(url(host.port(), "/hello.txt")).status, 200);
    ASSERT_TRUE(eventually([&] { return hookRecords(host, "logger").size() == 6; }));

    std::map<int, int> servedBy;
    for (const Record& r : hookRecords(host, "logger")) ++servedBy[r.num("pid")];
    EXPECT_EQ(servedBy.size(), 3u);
    for (const auto& [pid, n] : servedBy) {
        EXPECT_EQ(n, 2) << "child " << pid;
        // The capture "pid = pid" makes a real variable of the structured binding, which a lambda
        // cannot capture directly before C++20. The wait is needed because child_exit comes after
        // the child's last response.
        EXPECT_TRUE(eventually([&, pid = pid] {
            for (const Record& e : hookRecords(host, "child_exit"))
                if (e.num("pid") == pid) return true;
            return false;
        })) << "child " << pid << " ran child_exit";
    }

    // On one connection: the second request is the child's last, so it closes.
    const std::vector<Reply> three = fetchAll(
        {url(host.port(), "/hello.txt"), url(host.port(), "/hello.txt"), url(host.port(), "/hello.txt")});
    // The six requests before this used up their children exactly, so this connection starts on a
    // child with a count of zero. Its second request reaches the limit of 2 and is answered with
    // "close", and the third needs a new connection to the next child.
    EXPECT_EQ(three[1].connects, 0);
    EXPECT_EQ(headerValue(three[1].head, "Connection"), "close");
    EXPECT_EQ(three[2].connects, 1);
    EXPECT_EQ(three[2].status, 200);
    // Leaving at the request limit is a normal exit and must not be logged like the killed child
    // in ReplacesAChildThatDies.
    EXPECT_EQ(host.errorLog().find("abnormally"), std::string::npos) << host.errorLog();
}

TEST_F(ServerTest, GracefulRestartReloadsTheModulesAndTheConfiguration) {
    // The module is installed once: rewriting a loaded image would pull it
    // from under the running server.
    const std::string probe = loadProbe();
    startWith(host.baseConfig(2) + probe + "QvResponseHeader / X-Generation one\n");
    const pid_t parent = host.pid();
    EXPECT_EQ(headerValue(fetch(url(host.port(), "/hello.txt")).head, "X-Generation"), "one");
    ASSERT_TRUE(eventually([&] { return host.children().size() == 2; }));
    const std::vector<pid_t> before = host.children();
    const std::set<std::string> listenersBefore = socketsOf(parent);
    // Rules out the empty set that socketsOf returns on failure, which would make the comparison
    // after the restart pass without meaning.
    ASSERT_EQ(listenersBefore.size(), 1u);

    // Changes the number of children from 2 to 3 and the header from "one" to "two", so both the
    // process pool and the response show which configuration is in force.
    host.writeConfig(host.baseConfig(3) + probe + "QvResponseHeader / X-Generation two\n");
    ASSERT_TRUE(host.gracefulRestart()) << host.lastError();
    EXPECT_EQ(host.pid(), parent);
    EXPECT_EQ(std::atoi(host.readFile("logs/httpd.pid").c_str()), parent);
    EXPECT_EQ(socketsOf(parent), listenersBefore) << "the listening socket is kept, not opened anew";
    // The parent is still running, so a child that had exited without being reaped would count as
    // alive here.
    for (pid_t c : before) EXPECT_FALSE(alive(c)) << "old child " << c;
    EXPECT_EQ(headerValue(fetch(url(host.port(), "/hello.txt")).head, "X-Generation"), "two")
        << "served on the kept listener with the new configuration";
    EXPECT_TRUE(eventually([&] { return host.children().size() == 3; }));

    const auto inits = hookRecords(host, "init");
    ASSERT_EQ(inits.size(), 2u);
    for (const Record& r : inits) {
        EXPECT_EQ(r.num("pid"), parent);
        // The probe counts its init calls within the loaded image. If the old image had stayed in
        // memory, the second record would read 2.
        EXPECT_EQ(r["inits"], "1") << "init runs in a freshly loaded image";
    }
    EXPECT_EQ(inits[0]["generation"], "0");
    EXPECT_EQ(inits[1]["generation"], "1") << "the server's generation tells the restart";
    const auto cleanups = hookRecords(host, "cleanup");
    // The server has not been stopped yet, so this one cleanup comes from the old generation.
    ASSERT_EQ(cleanups.size(), 1u);
    EXPECT_LT(cleanups[0].line, inits[1].line) << "the old generation's pool is cleared before the new init";
    // The new children are still running, so the child_exit records have to come from the two old
    // pids, and those children must have left before the parent cleared the old pool.
    for (const Record& e : hookRecords(host, "child_exit")) {
        EXPECT_TRUE(std::find(before.begin(), before.end(), e.num("pid")) != before.end());
        EXPECT_LT(e.line, cleanups[0].line);
    }
    EXPECT_EQ(hookRecords(host, "child_exit").size(), 2u);
    // Two children of the first generation plus three of the second make five.
    EXPECT_TRUE(eventually([&] { return hookRecords(host, "child_init").size() == 5; }));
}

TEST_F(ServerTest, RestartWithABrokenConfigurationStopsTheServer) {
    const std::string probe = loadProbe();
    startWith(host.baseConfig(1) + probe);
    // Adds the other flavour after the one already loaded, the same conflict that
    // RefusesModulesItCannotTake checks at a first start. Here it meets a server that is already
    // running.
    host.writeConfig(host.baseConfig(1) + probe + "LoadModule probe_module " + host.installModule(probeModule("eapi")) +
                     "\n");
    EXPECT_FALSE(host.gracefulRestart(5));
    ASSERT_TRUE(host.stop()) << host.lastError();
    // Status 1 tells this end apart from an ordinary stop, which gives 0 in the other tests.
    EXPECT_EQ(host.exitStatus(), 1);
    EXPECT_NE(host.errorLog().find("[error] restart failed, stopping: module record `probe_module'"), std::string::npos)
        << host.errorLog();
    EXPECT_EQ(host.readFile("logs/httpd.pid"), "");
    EXPECT_FALSE(listening(host.port()));
    // Even when the restart fails, the old child still leaves through its child_exit handler.
    EXPECT_EQ(hookRecords(host, "child_exit").size(), 1u);
}

TEST_F(ServerTest, StopLetsTheRequestInHandFinish) {
    // More than the loopback's socket buffers hold, so the child is still
    // writing when it is told to stop.
    const std::string big(32 << 20, 'b');
    host.writeFile("htdocs/big.bin", big);
    startWith(host.baseConfig(1) + loadProbe());
    // Written by the client thread and read here after join(), so the two threads do not touch it
    // at the same time.
    Reply slow;
    // Limited to 16 MiB per second, the 32 MiB take about two seconds, which leaves time for the
    // stop to arrive in the middle of the transfer.
    std::thread client([&] { slow = fetch(url(host.port(), "/big.bin"), {"--limit-rate", "16M"}); });
    // The translate record shows that the child has taken the request. Waiting for the logger
    // would be too late, as it runs after the body has been sent.
    ASSERT_TRUE(eventually([&] { return hookRecords(host, "translate").size() == 1; }));
    ASSERT_TRUE(host.stop()) << host.lastError();
    client.join();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body.size(), big.size());
    EXPECT_EQ(host.exitStatus(), 0);

    const auto logged = hookRecords(host, "logger");
    ASSERT_EQ(logged.size(), 1u);
    // The size, 32 << 20 or 33554432, fits an int, so reading it through num() loses nothing.
    EXPECT_EQ(logged[0].num("bytes"), static_cast<int>(big.size()));
    const auto exits = hookRecords(host, "child_exit");
    ASSERT_EQ(exits.size(), 1u);
    // The stop has to keep this order: the request is finished and logged, then the child leaves,
    // then the parent clears its pool.
    EXPECT_LT(logged[0].line, exits[0].line);
    EXPECT_LT(exits[0].line, hookRecords(host, "cleanup").at(0).line);
}

// The I/O trace of the server: one connection per "accept" line.
struct TracedConnection {
    // The process and descriptor together name a connection, but just for as long as it is open,
    // since the number can be given out again after a close.
    int pid = 0, fd = 0;
    // Numbers of traced calls, not bytes, split by the tracer's verdict on the data of each call.
    int textIo = 0, binaryIo = 0;
};

// An accept line has three words: call, pid and descriptor. The lines of other calls carry a byte
// count and a kind as well, so those two are read only after the accept case has been dealt with.
std::vector<TracedConnection> tracedConnections(const std::string& trace) {
    std::vector<TracedConnection> out;
    std::istringstream lines(trace);
    std::string call;
    int pid, fd;
    while (lines >> call >> pid >> fd) {
        if (call == "accept") {
            out.push_back({pid, fd});
            continue;
        }
        long bytes;
        std::string kind;
        lines >> bytes >> kind;
        // Searches from the newest connection back, because descriptor numbers are reused. After
        // "accept 100 7" has appeared twice, a later call by process 100 on descriptor 7 belongs
        // to the second. A call that matches no accept is left out.
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
            if (it->pid != pid || it->fd != fd) continue;
            (kind == "text" ? it->textIo : it->binaryIo)++;
            break;
        }
    }
    return out;
}

TEST_P(FlavourTest, ConnectionBufferLeadsToTheAcceptedDescriptorOnPlainAndTlsConnections) {
    const std::string tls = host.tlsConfig();
    ASSERT_FALSE(tls.empty()) << host.lastError();
    // The environment has to be set before the start, because the dynamic loader reads LD_PRELOAD
    // when the server program begins.
    host.setEnv("LD_PRELOAD", qvap13::buildPath("tests/libqv_ap13_iotrace.so"));
    host.setEnv("QV_IOTRACE", host.path("logs/io.trace"));
    startWith(host.baseConfig(2) + tls + loadProbe(GetParam()));

    const Reply plain = fetch(url(host.port(), "/hello.txt"));
    ASSERT_EQ(plain.status, 200);
    // Waiting for the first logger record before the second request fixes the order of the
    // records. With two children they could otherwise be written the other way round, and
    // logged[i] would not match connections[i].
    ASSERT_TRUE(eventually([&] { return hookRecords(host, "logger").size() == 1; }));
    const Reply secure = fetch(url(host.tlsPort(), "/hello.txt?over=tls", true), {"-k", "-H", "X-Probe: secret"});
    ASSERT_EQ(secure.status, 200) << secure.curlExit;
    EXPECT_EQ(secure.body, "hello\n");
    ASSERT_TRUE(eventually([&] { return hookRecords(host, "logger").size() == 2; }));
    ASSERT_TRUE(host.stop()) << host.lastError();

    const auto logged = hookRecords(host, "logger");
    const auto connections = tracedConnections(host.readFile("logs/io.trace"));
    ASSERT_EQ(connections.size(), 2u) << host.readFile("logs/io.trace");
    const Reply* replies[] = {&plain, &secure};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "plain" : "tls");
        // Three independent sources have to agree on the connection: the probe's view from inside
        // the module, the tracer's accept line, and the local port that curl reports.
        EXPECT_EQ(logged[i].num("pid"), connections[i].pid);
        EXPECT_EQ(logged[i].num("fd"), connections[i].fd) << "the descriptor the server accepted";
        EXPECT_EQ(logged[i].num("peer"), replies[i]->localPort) << "and it is the client's connection";
        EXPECT_EQ(logged[i]["tls"], i == 0 ? "0" : "1");
    }
    // Modules see the decrypted request; the wire carries only encrypted bytes,
    // through the same libc calls as plain connections.
    EXPECT_EQ(logged[1]["unparsed"], "/hello.txt?over=tls");
    EXPECT_EQ(logged[1]["probe"], "secret");
    EXPECT_EQ(logged[1]["bytes"], "6");
    // At least one read for the request and one write for the response. It is a lower bound
    // because the server may split either into more calls.
    EXPECT_GE(connections[0].textIo, 2) << "the plain request and response";
    EXPECT_EQ(connections[1].textIo, 0);
    EXPECT_GE(connections[1].binaryIo, 4) << "handshake and records in both directions";
}

TEST_F(ServerTest, ServesPlainAndTlsListenersSideBySide) {
    const std::string tls = host.tlsConfig();
    ASSERT_FALSE(tls.empty()) << host.lastError();
    startWith(host.baseConfig(1) + tls);
    // The option -k makes curl accept the test certificate, which it has no way to verify.
    const std::vector<Reply> overTls = fetchAll(
        {url(host.tlsPort(), "/hello.txt", true), url(host.tlsPort(), "/page.html", true)}, {"-k"});
    EXPECT_EQ(overTls[0].body, "hello\n");
    EXPECT_EQ(overTls[1].body, std::string(512, 'x'));
    EXPECT_EQ(overTls[1].connects, 0) << "TLS connections are kept alive too";
    EXPECT_EQ(fetch(url(host.port(), "/hello.txt")).body, "hello\n");
    EXPECT_NE(fetch(url(host.tlsPort(), "/hello.txt")).status, 200) << "no plain HTTP on the TLS listener";
    EXPECT_NE(fetch(url(host.port(), "/hello.txt", true), {"-k"}).curlExit, 0) << "no TLS on the plain listener";
    // After a plain request to the TLS port and a handshake to the plain port, a normal TLS
    // request shows that the server still works.
    EXPECT_EQ(fetch(url(host.tlsPort(), "/hello.txt", true), {"-k"}).status, 200);
}

TEST_F(ServerTest, RefusesModulesItCannotTake) {
    // The first two cases load both flavours in either order: the module loaded first decides
    // which kind the server runs, and the message names the second as the refused one.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> loads;  // record, module variant ("" for a missing file)
        std::string message;
    } cases[] = {
        {"plain, then eapi",
         {{"probe_module", "plain"}, {"probe_module", "eapi"}},
         "is an EAPI module; this server runs AP13 modules: refused"},
        {"eapi, then plain",
         {{"probe_module", "eapi"}, {"probe_module", "plain"}},
         "is an AP13 module; this server runs EAPI modules: refused"},
        {"wrong major version", {{"probe_module", "wrong_major"}}, "has API version 19990321.10"},
        {"not a module record", {{"probe_not_a_record", "plain"}}, "no known magic cookie"},
        {"no such record", {{"nothing_module", "plain"}}, "no module record `nothing_module'"},
        {"no such file", {{"probe_module", ""}}, "cannot load"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server root, so that no module, pid file or log of an earlier case
        // can affect the checks.
        Host13 h;
        std::string config = h.baseConfig(1);
        for (const auto& [record, variant] : c.loads)
            config += "LoadModule " + record + " " +
                      (variant.empty() ? "modules/none.so" : h.installModule(probeModule(variant))) + "\n";
        h.writeConfig(config);
        EXPECT_FALSE(h.start());
        // A refused start has to be visible to whoever ran the command: status 1 and the reason in
        // the start output, with neither a pid file nor a listener left behind.
        EXPECT_EQ(h.startStatus(), 1);
        EXPECT_NE(h.startOutput().find(c.message), std::string::npos) << h.startOutput();
        EXPECT_EQ(h.readFile("logs/httpd.pid"), "");
        EXPECT_FALSE(listening(h.port()));
    }
}

TEST_F(ServerTest, ConfigurationErrorsStopTheStart) {
    // Holds a port so that the server's own Listen on it must fail. SOCK_CLOEXEC keeps the started
    // servers from inheriting the descriptor.
    const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address was zeroed, so the port is 0 and the kernel picks a free one. getsockname then
    // fills in the real number.
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string busyPort = std::to_string(ntohs(a.sin_port));

    struct Case {
        std::string extra;
        std::string message;
    } cases[] = {
        {"Listen abc\n", "line 6: Listen needs [address:]port"},
        {"Listen 127.0.0.1:70000\n", "line 6: Listen needs [address:]port"},
        {"Port\n", ""},  // a word without argument is ignored
        {"QvResponseHeader /x X-Only-Name\n", "line 6: QvResponseHeader needs a path prefix, a name and a value"},
        {"LoadModule probe_module\n", "line 6: LoadModule needs a record name and a file"},
        {"</IfDefine>\n", "line 6: </IfDefine> without an opening section"},
        {"<VirtualHost 127.0.0.1:9>\nSSLEngine on\n</VirtualHost>\n",
         "line 8: SSLEngine on without SSLCertificateFile and SSLCertificateKeyFile"},
        {"<VirtualHost 127.0.0.1:" + std::to_string(host.tlsPort()) +
             ">\nSSLEngine on\nSSLCertificateFile conf/none.crt\nSSLCertificateKeyFile conf/none.key\n"
             "</VirtualHost>\nListen 127.0.0.1:" + std::to_string(host.tlsPort()) + "\n",
         "cannot use the certificate " + host.path("conf/none.crt")},
        {"Listen 127.0.0.1:" + busyPort + "\n", "cannot listen on 127.0.0.1:" + busyPort + ": Address already in use"},
        {"ErrorLog nodir/error_log\n", "cannot open the error log " + host.path("nodir/error_log")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        host.writeConfig(host.baseConfig(1) + c.extra);
        const bool started = host.start();
        // An empty message marks the case that must start. It is stopped again at once, because
        // the next case starts the same host with the same ports.
        if (c.message.empty()) {
            EXPECT_TRUE(started) << host.lastError();
            EXPECT_TRUE(host.stop());
            continue;
        }
        EXPECT_FALSE(started);
        EXPECT_EQ(host.startStatus(), 1);
        EXPECT_NE(host.startOutput().find(c.message), std::string::npos) << host.startOutput();
    }
    close(busy);

    // Runs last because it deletes the configuration file that the loop rewrites for each case.
    unlink(host.path("conf/httpd.conf").c_str());
    EXPECT_FALSE(host.start());
    EXPECT_NE(host.startOutput().find("cannot read " + host.path("conf/httpd.conf")), std::string::npos);
}

TEST_F(ServerTest, ChildrenRunAsTheConfiguredUserWhenStartedAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Copied at once, since getpwnam returns a pointer to storage that a later lookup may
    // overwrite.
    const uid_t uid = nobody->pw_uid;
    // The children give up root before they write their records, so the directory and the log must
    // be open to other users. The log is created here because the parent's init record comes
    // first, and a file first created by root might not be writable for them.
    chmod(host.path("logs").c_str(), 0777);
    host.writeFile("logs/hooks.log", "");
    chmod(host.path("logs/hooks.log").c_str(), 0666);
    startWith(host.baseConfig(1) + "User nobody\n" + loadProbe());
    EXPECT_EQ(fetch(url(host.port(), "/hello.txt")).status, 200);
    ASSERT_TRUE(host.stop()) << host.lastError();
    // Compared as text, because num() would turn a missing field into 0 and let it pass for root.
    EXPECT_EQ(hookRecords(host, "init").at(0)["uid"], "0");
    // Covers a child from its first handler to its last, so the change of user has to come before
    // child_init and still hold at child_exit.
    for (const char* hook : {"child_init", "post_read", "logger", "child_exit"})
        EXPECT_EQ(hookRecords(host, hook).at(0).num("uid"), static_cast<int>(uid)) << hook;
}

}  // namespace
