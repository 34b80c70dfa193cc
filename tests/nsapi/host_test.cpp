// The NSAPI stand-in server with the recording plug-in, driven by curl:
// start and stop, the processes and threads that functions run in, the
// request records and the function table, answers, workers and TLS.
#include "nsapi_fixture.h"

#include "temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qvnsapi {
namespace {

// The length is repeated as "1000" in the expected content-length values below, so the two have to
// change together.
const std::string PAGE(1000, 'p');

// Each test gets its own fixture object, hence its own server directory and ports. A test
// describes the server in a Setup, starts it, sends requests with curl, and then judges what
// happened mainly from the lines the plug-in left in the record file.
class NsapiHost : public testing::Test {
protected:
    struct Setup {
        int maxProcs = 1;
        // Written as RqThrottle. The tests count on it as the number of serving threads in each
        // worker, not in the whole server.
        int threads = 4;
        // Appended straight after the RqThrottle line, so every directive in it needs its own
        // newline at the end.
        std::string extraMagnus{};
        std::string extraObj{};   // lines before the Service line
        std::string pathCheck{};  // parameters of the recording PathCheck line
        bool tls = false;
    };

    // Writes the configuration and documents without starting anything, so that the start failure
    // tests can spoil single files in between. It returns void because the ASSERT macros leave the
    // enclosing function with a plain return.
    void configure(const Setup& s) {
        port = freePort();
        std::vector<std::string> listeners = {listenerXml(port)};
        if (s.tls) {
            ASSERT_TRUE(server.makeCertificate("test-cert"));
            tlsPort = freePort();
            listeners.push_back(listenerXml(tlsPort, true, "test-cert"));
        }
        // The load-modules line comes ahead of the two Init lines that name functions of that
        // library. The first of these is a plain Init and runs in the parent, the second carries
        // LateInit and runs in every worker.
        const std::string magnus = "# the recording plug-in\n"
                                   "Init fn=\"load-modules\" shlib=\"" + recordPlugin() +
                                   "\" funcs=\"qvRecordInit,qvRecordLateInit,qvRecord\"\n"
                                   "Init fn=\"qvRecordInit\" record=\"" + recordFile() +
                                   "\" WEB_SERVER_ROOT=\"" + server.root() + "\"\n"
                                   "Init fn=\"qvRecordLateInit\" LateInit=\"yes\" note=\"late one\"\n"
                                   "MaxProcs " + std::to_string(s.maxProcs) + "\n"
                                   "RqThrottle " + std::to_string(s.threads) + "\n" + s.extraMagnus;
        // AuthTrans, PathCheck and AddLog each leave a record of the request, at the start, in the
        // middle and at the end of its stages. AddLog asks for the removal of qv_test_fd in every
        // test, but finds it only where the PathCheck parameters inserted it.
        const std::string obj = "<Object name=\"default\">\n"
                                "AuthTrans fn=\"qvRecord\" stage=\"AuthTrans\" headers=\"host,x-req,absent\"\n"
                                "NameTrans fn=\"document-root\" root=\"" + server.docs() + "\"\n"
                                "PathCheck fn=\"qvRecord\" stage=\"PathCheck\" headers=\"x-req\" " + s.pathCheck +
                                "\n" + s.extraObj +
                                "Service method=\"(GET|HEAD|POST)\" type=\"*~magnus-internal/*\" fn=\"send-file\"\n"
                                "AddLog fn=\"qvRecord\" stage=\"AddLog\" headers=\"x-req,qv_test_fd\" "
                                "srvhdrs=\"content-length,content-type,Qv-Status\" remove=\"qv_test_fd\"\n"
                                "</Object>\n";
        server.writeConfig(serverXml(listeners), magnus, obj);
        server.writeFile("docs/index.html", "<html>index</html>\n");
        server.writeFile("docs/page.html", PAGE);
        // The sizes of these small files matter: "dir index" with its newline makes the expected
        // length of 10, and "flagged" with its newline the expected length of 8.
        server.writeFile("docs/dir/index.html", "dir index\n");
        server.writeFile("docs/flagged/a.txt", "flagged\n");
        server.writeFile("docs/bare/a.txt", "no length\n");
    }

    void startWith(const Setup& s) {
        configure(s);
        ASSERT_TRUE(server.start()) << server.lastError();
    }

    std::string recordFile() const { return server.path("record.log"); }
    // Reads the file afresh on each call, so the result is a snapshot. Tests take it after
    // awaitCalls, once the lines they need are there.
    std::vector<Record> records() const { return readRecords(recordFile()); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string tlsUrl(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(tlsPort) + path;
    }
    // Waits until the record file holds that many lines of the call.
    bool awaitCalls(const std::string& call, std::size_t count) const {
        // At least, not exactly, that many lines. Polling is needed because the plug-in writes its
        // line in another process, and curl may have returned before the line is there.
        return eventually([&] { return recordsWhere(records(), "call", call).size() >= count; });
    }

    NsapiServer server;
    int port = 0;
    // Stays 0 unless the Setup asks for TLS, so tlsUrl has a usable port only then.
    int tlsPort = 0;
};

TEST_F(NsapiHost, StartsDetachedAndStopsOnSigterm) {
    startWith({.maxProcs = 2});
    const pid_t parent = server.pid();
    EXPECT_EQ(std::atoi(qvtest::readFile(server.path("logs/pid")).c_str()), parent);
    // A session of its own, detached from the starting process.
    EXPECT_EQ(getsid(parent), parent);
    // Its starting process is gone: it was handed to this process, the
    // nearest subreaper.
    EXPECT_EQ(parentOf(parent), getpid());
    // The workers are polled for rather than expected at once, since start() only establishes that
    // the parent is alive.
    ASSERT_TRUE(eventually([&] { return server.workers().size() == 2; }));
    EXPECT_EQ(curl({url("/index.html")}).out, "<html>index</html>\n");

    // Collected before the stop: afterwards the server object has forgotten its parent's pid and
    // workers() would return an empty list.
    const std::vector<pid_t> workers = server.workers();
    ASSERT_TRUE(server.stop()) << server.lastError();
    EXPECT_NE(access(server.path("logs/pid").c_str(), F_OK), 0);
    // Signal 0 delivers nothing and only asks whether the process exists. stop() has already
    // reaped the processes, so not even a zombie can answer here.
    EXPECT_NE(kill(parent, 0), 0);
    for (pid_t w : workers) EXPECT_NE(kill(w, 0), 0);
    EXPECT_NE(curl({url("/index.html")}).exitCode, 0);
}

TEST_F(NsapiHost, InitFunctionsRunOnceInTheParentAndOncePerWorker) {
    startWith({.maxProcs = 3});
    ASSERT_TRUE(awaitCalls("late-init", 3));
    const std::vector<Record> all = records();
    // One line from the parent's init and three from late-init, one for each worker.
    ASSERT_GE(all.size(), 4u);
    // The first line in the file has to be the parent's: Init functions run there before there are
    // workers to write a line.
    const Record& init = all.front();
    EXPECT_EQ(init.get("call"), "init");
    EXPECT_EQ(init.get("pid"), std::to_string(server.pid()));
    EXPECT_EQ(init.get("null-session"), "1");
    EXPECT_EQ(init.get("p.fn"), "qvRecordInit");
    EXPECT_EQ(init.get("p.WEB_SERVER_ROOT"), server.root());
    EXPECT_EQ(recordsWhere(all, "call", "init").size(), 1u);

    // The set folds repeated pids together, so a size of 3 means three different processes, not
    // one worker that initialised itself three times.
    std::set<std::string> workerPids;
    for (const Record& r : recordsWhere(all, "call", "late-init")) {
        EXPECT_EQ(r.get("ppid"), std::to_string(server.pid()));
        EXPECT_EQ(r.get("p.note"), "late one");
        EXPECT_EQ(r.get("p.LateInit"), "yes");
        EXPECT_EQ(r.get("null-session"), "1");
        workerPids.insert(r.get("pid"));
    }
    EXPECT_EQ(workerPids.size(), 3u);
    // The pids in the records have to be exactly the parent's present children. That also rules
    // out a worker that initialised itself, died and was replaced unnoticed.
    std::set<std::string> live;
    for (pid_t w : server.workers()) live.insert(std::to_string(w));
    EXPECT_EQ(live, workerPids);
}

TEST_F(NsapiHost, AWorkerThatDiesIsReplacedAndInitialisedAgain) {
    startWith({.maxProcs = 2});
    ASSERT_TRUE(awaitCalls("late-init", 2));
    ASSERT_EQ(server.workers().size(), 2u);
    const pid_t victim = server.workers().front();
    // SIGKILL cannot be caught, so the worker gets no chance to leave in an orderly way or to tell
    // the parent.
    kill(victim, SIGKILL);
    // Two lines came from the first workers, so the third can only be the replacement's. The init
    // count below stays at 1: the parent does not start over to replace a worker.
    ASSERT_TRUE(awaitCalls("late-init", 3));
    ASSERT_TRUE(eventually([&] { return server.workers().size() == 2; }));
    const std::vector<pid_t> now = server.workers();
    EXPECT_EQ(std::find(now.begin(), now.end(), victim), now.end());
    EXPECT_EQ(recordsWhere(records(), "call", "init").size(), 1u);
    EXPECT_EQ(curl({url("/index.html")}).exitCode, 0);
}

// One request and what both sides should see of it: the client gets the status and body, the
// plug-in the status and logged length. The name becomes the end of the test's name, so it may
// hold only letters, digits and underscores.
struct Answer {
    const char* name;
    std::vector<std::string> curlArgs;  // before the URL
    std::string path;
    int status;
    std::string body;
    std::string contentLength;  // "content-length" of srvhdrs at AddLog; "-" none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

class NsapiAnswers : public NsapiHost, public testing::WithParamInterface<Answer> {};

TEST_P(NsapiAnswers, StatusBodyAndLoggedFields) {
    startWith({});
    const Answer& a = GetParam();
    std::vector<std::string> args = a.curlArgs;
    // The -w text follows the body on the same output, so one comparison covers both: for "/dir/"
    // the output is "dir index", its newline, another newline, then 200. The X-Req header is there
    // to be found again in the AddLog record.
    args.insert(args.end(), {"--path-as-is", "-H", "X-Req: one", "-o", "-", "-w", "\n%{http_code}", url(a.path)});
    const CurlResult r = curl(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, a.body + "\n" + std::to_string(a.status));
    ASSERT_TRUE(awaitCalls("AddLog", 1));
    const Record log = firstWhere(records(), "call", "AddLog");
    EXPECT_EQ(log.get("status"), std::to_string(a.status));
    EXPECT_EQ(log.get("srv.content-length"), a.contentLength);
    EXPECT_EQ(log.get("hdr.x-req"), "one");
}

// Compared byte for byte as the body of the Missing case, whose expected content-length is taken
// from its size.
const std::string ERROR_404 = "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";

// PostDiscardsBody sends 3000 bytes to a plain file and expects the same 19 bytes that a GET would
// bring, so the request body must not leak into the answer or disturb it.
INSTANTIATE_TEST_SUITE_P(
    Cases, NsapiAnswers,
    testing::Values(Answer{"File", {}, "/page.html", 200, PAGE, "1000"},
                    Answer{"DirectoryIndex", {}, "/dir/", 200, "dir index\n", "10"},
                    Answer{"PostDiscardsBody", {"--data-binary", std::string(3000, 'b')}, "/index.html", 200,
                           "<html>index</html>\n", "19"},
                    Answer{"Missing", {}, "/missing.html", 404, ERROR_404, std::to_string(ERROR_404.size())}),
    [](const testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

TEST_F(NsapiHost, HeadHasTheFilesLengthAndType) {
    startWith({});
    // With -I curl sends HEAD and prints the headers. No body travels, so the 1000 has to come
    // from the file and not from bytes sent, and the plug-in sees the same number at AddLog.
    const CurlResult r = curl({"-I", url("/page.html")});
    EXPECT_NE(r.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("content-length: 1000\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("content-type: text/html\r\n"), std::string::npos) << r.out;
    ASSERT_TRUE(awaitCalls("AddLog", 1));
    const Record log = firstWhere(records(), "call", "AddLog");
    EXPECT_EQ(log.get("method"), "HEAD");
    EXPECT_EQ(log.get("status"), "200");
    EXPECT_EQ(log.get("srv.content-length"), "1000");
}

TEST_F(NsapiHost, UnreadableRequestsGetAnErrorAndNoStage) {
    startWith({});
    // The path climbs above the document root. Without --path-as-is curl would resolve the dots
    // itself and the server would never see them.
    const CurlResult r = curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", url("/a/../../etc/passwd")});
    EXPECT_EQ(r.out, "400");
    // A good request serves as a marker. Once its AddLog line is there, a single AuthTrans line
    // shows that the refused request before it reached no stage.
    EXPECT_EQ(curl({"-w", "%{http_code}", "-o", "/dev/null", url("/index.html")}).out, "200");
    ASSERT_TRUE(awaitCalls("AddLog", 1));
    EXPECT_EQ(recordsWhere(records(), "call", "AuthTrans").size(), 1u);
}

TEST_F(NsapiHost, RequestRecordsCarryTheRequest) {
    startWith({});
    // The two clock readings bracket the request. The recorded start is in whole seconds too, so
    // it may equal either bound, and both comparisons below include equality.
    const time_t before = time(nullptr);
    ASSERT_EQ(curl({"-o", "/dev/null", "-H", "X-Req: fields", "-H", "Host: www.example.com",
                    url("/index.html?a=1&b")}).exitCode, 0);
    const time_t after = time(nullptr);
    ASSERT_TRUE(awaitCalls("AddLog", 1));
    const std::vector<Record> all = records();
    const Record auth = firstWhere(all, "call", "AuthTrans");
    const Record log = firstWhere(all, "call", "AddLog");
    // The first and the last stage have to agree on the request line and its parts: the URI ends
    // before the question mark, and the query is what follows it, undecoded.
    for (const Record& r : {auth, log}) {
        EXPECT_EQ(r.get("clf"), "GET /index.html?a=1&b HTTP/1.1");
        EXPECT_EQ(r.get("method"), "GET");
        EXPECT_EQ(r.get("uri"), "/index.html");
        EXPECT_EQ(r.get("query"), "a=1&b");
        EXPECT_EQ(r.get("protocol"), "HTTP/1.1");
        EXPECT_EQ(r.get("ip"), "127.0.0.1");
        const long start = std::atol(r.get("start").c_str());
        EXPECT_GE(start, before);
        EXPECT_LE(start, after);
    }
    // Header names are looked up in lower case; an absent one reads as null.
    EXPECT_EQ(auth.get("hdr.host"), "www.example.com");
    EXPECT_EQ(auth.get("hdr.x-req"), "fields");
    // The recorder writes "-" for a null value, whereas Record::get returns an empty string for a
    // field that was not recorded at all. Expecting "-" therefore also proves that the lookup was
    // made.
    EXPECT_EQ(auth.get("hdr.absent"), "-");
    // The status is chosen by the Service stage; the path by NameTrans.
    EXPECT_EQ(auth.get("status"), "0");
    EXPECT_EQ(auth.get("path"), "-");
    EXPECT_EQ(log.get("status"), "200");
    EXPECT_EQ(log.get("path"), server.docs() + "/index.html");
    EXPECT_EQ(log.get("srv.content-type"), "text/html");
    // Directive parameters reach the function.
    EXPECT_EQ(log.get("p.fn"), "qvRecord");
    EXPECT_EQ(log.get("p.srvhdrs"), "content-length,content-type,Qv-Status");
}

TEST_F(NsapiHost, FunctionTableInsertsLooksUpAndRemoves) {
    startWith({.pathCheck = "insert=\"qv_test_fd\""});
    ASSERT_EQ(curl({"-o", "/dev/null", url("/index.html")}).exitCode, 0);
    ASSERT_TRUE(awaitCalls("AddLog", 1));
    const std::vector<Record> all = records();
    const Record check = firstWhere(all, "call", "PathCheck");
    const Record log = firstWhere(all, "call", "AddLog");
    const std::string fd = check.get("fd");
    // Above 2 excludes the standard streams. It also catches a missing or "-" field, which atoi
    // turns into 0.
    EXPECT_GT(std::atoi(fd.c_str()), 2);
    // util_itoa of the socket's descriptor, inserted into the request headers
    // at PathCheck, is found there by request_header at AddLog, and removed.
    EXPECT_EQ(check.get("inserted"), fd);
    EXPECT_EQ(log.get("fd"), fd);
    EXPECT_EQ(log.get("hdr.qv_test_fd"), fd);
    // The removal gives back the very value that was inserted, and a second lookup in the same
    // AddLog call no longer finds it.
    EXPECT_EQ(log.get("removed"), fd);
    EXPECT_EQ(log.get("after-remove"), "-");
}

TEST_F(NsapiHost, RemovingAnAbsentParameterIsHarmless) {
    startWith({});
    ASSERT_EQ(curl({"-o", "/dev/null", url("/index.html")}).exitCode, 0);
    ASSERT_TRUE(awaitCalls("AddLog", 1));
    const Record log = firstWhere(records(), "call", "AddLog");
    // The AddLog line asks for the removal as always, but nothing was inserted at PathCheck this
    // time. The request still has to end normally with its 200.
    EXPECT_EQ(log.get("removed"), "-");
    EXPECT_EQ(log.get("status"), "200");
}

TEST_F(NsapiHost, KeepAliveServesSeveralRequestsOnOneConnectionAndThread) {
    startWith({});
    // One curl process fetches the three URLs in turn, and each -o belongs to one of them.
    // num_connects is the number of new connections a transfer needed, so "1 0 0" means that the
    // second and third reused the first, the 404 included.
    const CurlResult r = curl({"-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ",
                               url("/index.html"), url("/page.html"), url("/missing")});
    EXPECT_EQ(r.out, "1 0 0 ");
    ASSERT_TRUE(awaitCalls("AddLog", 3));
    const std::vector<Record> logs = recordsWhere(records(), "call", "AddLog");
    // Checked with ASSERT because the elements are indexed below.
    ASSERT_EQ(logs.size(), 3u);
    for (const Record& l : logs) {
        EXPECT_EQ(l.get("fd"), logs[0].get("fd"));
        EXPECT_EQ(l.get("tid"), logs[0].get("tid"));
    }
    EXPECT_EQ(logs[2].get("status"), "404");
    // HTTP/1.0 keeps the connection only when asked to.
    EXPECT_EQ(curl({"-0", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ", url("/index.html"),
                    url("/index.html")}).out,
              "1 1 ");
    EXPECT_EQ(curl({"-0", "-H", "Connection: keep-alive", "-o", "/dev/null", "-o", "/dev/null", "-w",
                    "%{num_connects} ", url("/index.html"), url("/index.html")}).out,
              "1 0 ");
}

TEST_F(NsapiHost, StagesAndLoggingRunOnTheServingThread) {
    // The delay holds every request in PathCheck for 300 ms. Without it one thread might finish
    // them one after another, and the check on the number of threads would prove nothing.
    startWith({.threads = 4, .pathCheck = "delay-ms=\"300\""});
    std::vector<std::vector<std::string>> runs;
    // The labels r0 to r3 tie the records of one request together, since lines of requests that
    // overlap may be mixed in the file.
    for (int i = 0; i < 4; ++i) runs.push_back({"-o", "/dev/null", "-H", "X-Req: r" + std::to_string(i), url("/page.html")});
    for (const CurlResult& r : curlConcurrently(runs)) EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(awaitCalls("AddLog", 4));
    const std::vector<Record> all = records();
    std::set<std::string> threads;
    for (int i = 0; i < 4; ++i) {
        const std::string req = "r" + std::to_string(i);
        // Filtered first by stage and then by label. Each stage must have run once for each
        // request, and front() below needs the list not to be empty.
        const std::vector<Record> auth = recordsWhere(recordsWhere(all, "call", "AuthTrans"), "hdr.x-req", req);
        const std::vector<Record> check = recordsWhere(recordsWhere(all, "call", "PathCheck"), "hdr.x-req", req);
        const std::vector<Record> log = recordsWhere(recordsWhere(all, "call", "AddLog"), "hdr.x-req", req);
        ASSERT_EQ(auth.size(), 1u);
        ASSERT_EQ(check.size(), 1u);
        ASSERT_EQ(log.size(), 1u);
        for (const Record* r : {&check.front(), &log.front()}) {
            EXPECT_EQ(r->get("pid"), auth.front().get("pid"));
            EXPECT_EQ(r->get("tid"), auth.front().get("tid"));
        }
        // On Linux the first thread of a process has a thread id equal to the pid, so a difference
        // shows that a request is served by another thread than the main one.
        EXPECT_NE(auth.front().get("tid"), auth.front().get("pid"));
        threads.insert(auth.front().get("tid"));
    }
    // The requests overlapped (each waits in PathCheck), so threads shared them.
    EXPECT_GE(threads.size(), 2u);
}

TEST_F(NsapiHost, SeveralWorkersServeAtOnce) {
    startWith({.maxProcs = 2, .threads = 1, .pathCheck = "delay-ms=\"500\""});
    // Both workers must be up before the requests go out. Otherwise the first to be ready could
    // serve both, one after the other, and the pids would be equal.
    ASSERT_TRUE(awaitCalls("late-init", 2));
    const auto results = curlConcurrently({{"-o", "/dev/null", url("/index.html")}, {"-o", "/dev/null", url("/index.html")}});
    for (const CurlResult& r : results) EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(awaitCalls("AddLog", 2));
    const std::vector<Record> logs = recordsWhere(records(), "call", "AddLog");
    // One thread per worker, each busy for half a second: both workers served.
    EXPECT_NE(logs[0].get("pid"), logs[1].get("pid"));
}

TEST_F(NsapiHost, ResponseHeaderRulesReachClientAndPlugins) {
    // One rule adds a header to answers under /flagged, the other gives content-length an empty
    // value under /bare, which takes that header out of the answer.
    startWith({.extraObj = "QvResponseHeader /flagged Qv-Status 503\nQvResponseHeader /bare content-length \"\"\n"});
    const CurlResult flagged = curl({"-i", "-H", "X-Req: flagged", url("/flagged/a.txt")});
    EXPECT_NE(flagged.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << flagged.out;
    // Written as configured: the exact case is what a byte-stream reader finds.
    EXPECT_NE(flagged.out.find("\r\nQv-Status: 503\r\n"), std::string::npos) << flagged.out;
    EXPECT_NE(flagged.out.find("content-length: 8\r\n"), std::string::npos) << flagged.out;

    // Without a length the answer ends with the connection.
    const CurlResult bare = curl({"-i", "-H", "X-Req: bare", "-w", "%{num_connects}", url("/bare/a.txt"),
                                  url("/bare/a.txt")});
    EXPECT_EQ(bare.out.find("content-length"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("Connection: close\r\n\r\nno length\n1"), std::string::npos) << bare.out;
    // Different first and last positions mean that the text occurs twice, so the second transfer
    // had to connect again as well.
    EXPECT_NE(bare.out.find("no length\n1"), bare.out.rfind("no length\n1")) << "a second connection was needed";

    // One flagged request and two bare ones.
    ASSERT_TRUE(awaitCalls("AddLog", 3));
    const std::vector<Record> logs = recordsWhere(records(), "call", "AddLog");
    const Record f = firstWhere(logs, "hdr.x-req", "flagged");
    EXPECT_EQ(f.get("srv.Qv-Status"), "503");
    // The configured header is only a header: the request's own status, which the client also saw,
    // stays 200.
    EXPECT_EQ(f.get("status"), "200");
    const Record b = firstWhere(logs, "hdr.x-req", "bare");
    EXPECT_EQ(b.get("srv.content-length"), "-");
    EXPECT_EQ(b.get("srv.Qv-Status"), "-");
}

TEST_F(NsapiHost, AStageThatAbortsEndsTheRequestWithItsStatus) {
    // The abort comes before the Service stage, so no file is sent and the status set by the
    // function is the answer. AddLog still runs and sees the same 403.
    startWith({.extraObj = "ObjectType fn=\"qvRecord\" stage=\"ObjectType\" result=\"abort\" set-status=\"403\"\n"});
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url("/index.html")}).out, "403");
    ASSERT_TRUE(awaitCalls("AddLog", 1));
    EXPECT_EQ(firstWhere(records(), "call", "AddLog").get("status"), "403");
}

TEST_F(NsapiHost, TlsRequestsAreDecryptedForPluginsOnly) {
    // Set before the start, because start() hands this environment to the starting process, and
    // the library has to be loaded with the program.
    server.env["LD_PRELOAD"] = ioWatchLibrary();
    server.env["QV_IO_WATCH"] = server.path("io.log");
    startWith({.tls = true});
    // The certificate is self-signed, so curl has to be told with -k not to verify it.
    const CurlResult secure = curl({"-k", "-H", "X-Req: secure", "-H", "Host: secure.example.com", tlsUrl("/page.html")});
    ASSERT_EQ(secure.exitCode, 0) << secure.err << server.errors();
    EXPECT_EQ(secure.out, PAGE);
    const CurlResult plain = curl({"-H", "X-Req: plain", url("/index.html")});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    ASSERT_TRUE(awaitCalls("AddLog", 2));

    const std::vector<Record> logs = recordsWhere(records(), "call", "AddLog");
    const Record s = firstWhere(logs, "hdr.x-req", "secure");
    EXPECT_EQ(s.get("clf"), "GET /page.html HTTP/1.1");
    EXPECT_EQ(s.get("status"), "200");
    EXPECT_EQ(s.get("srv.content-length"), "1000");
    const Record auth = firstWhere(recordsWhere(records(), "call", "AuthTrans"), "hdr.x-req", "secure");
    EXPECT_EQ(auth.get("hdr.host"), "secure.example.com");

    // What libc's socket calls carried: the plain exchange in clear text, the
    // secure one only encrypted, on the descriptor the plug-in was given.
    const std::string io = qvtest::readFile(server.path("io.log"));
    const std::string plainFd = firstWhere(logs, "hdr.x-req", "plain").get("fd");
    const std::string secureFd = s.get("fd");
    EXPECT_NE(io.find("read " + plainFd + " "), std::string::npos) << io;
    EXPECT_NE(io.find(" GET /index.html HTTP/1.1"), std::string::npos) << io;
    EXPECT_NE(io.find(" HTTP/1.1 200 OK"), std::string::npos) << io;
    EXPECT_NE(io.find("read " + secureFd + " "), std::string::npos) << io;
    EXPECT_NE(io.find("write " + secureFd + " "), std::string::npos) << io;
    // The search covers the whole log, whatever the descriptor. Only the TLS request asks for
    // /page.html, so a match could come from nowhere but the secure exchange.
    EXPECT_EQ(io.find("GET /page.html"), std::string::npos) << io;
    EXPECT_NE(io.find("close " + secureFd + " "), std::string::npos) << io;
}

TEST_F(NsapiHost, StopLetsTheRequestInHandFinish) {
    startWith({.pathCheck = "delay-ms=\"1500\""});
    std::vector<CurlResult> results;
    // Curl blocks until the answer is complete, so it runs on a thread of its own while this one
    // stops the server. The results are read only after the join.
    std::thread client([&] { results = curlConcurrently({{"-w", " %{http_code}", url("/index.html")}}); });
    // An AuthTrans line means that the request has been taken up and is about to wait 1.5 seconds
    // in PathCheck, so the SIGTERM arrives in the middle of it.
    ASSERT_TRUE(awaitCalls("AuthTrans", 1));
    EXPECT_TRUE(server.stop()) << server.lastError();
    client.join();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].out, "<html>index</html>\n 200");
    // The request was not just answered but also logged before its worker went.
    EXPECT_EQ(recordsWhere(records(), "call", "AddLog").size(), 1u);
}

// One way to spoil a configuration that otherwise works, and the message it should lead to. The
// extra lines and the two flags can be combined, though each case uses one.
struct StartFailure {
    const char* name;
    std::string magnusExtra;  // appended to a working magnus.conf
    std::string objExtra;     // appended to a working obj.conf
    std::string expected;     // in what the starting process printed, or in logs/errors
    bool listenerBusy = false;
    bool badCertificate = false;
};

void PrintTo(const StartFailure& f, std::ostream* os) { *os << f.name; }

class NsapiStartFailure : public NsapiHost, public testing::WithParamInterface<StartFailure> {};

TEST_P(NsapiStartFailure, StartFailsAndNothingRuns) {
    const StartFailure& f = GetParam();
    // The TLS listener is configured only for the certificate case, so the others cannot fail for
    // a reason connected with certificates.
    configure({.extraMagnus = f.magnusExtra, .tls = f.badCertificate});
    // Appended to the finished file and so after the end of the default object, unlike extraObj,
    // which goes inside it ahead of the Service line.
    server.writeFile("config/obj.conf", qvtest::readFile(server.path("config/obj.conf")) + f.objExtra);
    // Has to follow configure(), which has just made a valid certificate under this name.
    if (f.badCertificate) server.writeFile("config/test-cert.pem", "not a certificate\n");
    int busy = -1;
    // The test takes the listener's address and port itself and keeps listening, so the server's
    // own bind has to fail. The socket stays open until the checks are done.
    if (f.listenerBusy) {
        busy = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(busy, 1), 0);
    }
    EXPECT_FALSE(server.start());
    // Exactly 1, the exit status for a start that was refused.
    EXPECT_EQ(server.startStatus(), 1);
    EXPECT_NE((server.startOutput() + server.errors()).find(f.expected), std::string::npos)
        << server.startOutput() << server.errors();
    EXPECT_NE(access(server.path("logs/pid").c_str(), F_OK), 0);
    // No worker got as far as its late initialisation. Together with the absent pid file this
    // shows that the failure came before the server went into service.
    EXPECT_TRUE(recordsWhere(records(), "call", "late-init").empty());
    if (busy >= 0) close(busy);
}

// LibraryLacksFunction names a function that exists ahead of the missing one, so the whole list
// has to be checked. InitAborts adds a second qvRecordInit call after the working one, so only the
// abort result can make it fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, NsapiStartFailure,
    testing::Values(
        StartFailure{"UnknownFunction", "", "AddLog fn=\"noSuchFunction\"\n", "no function named noSuchFunction"},
        StartFailure{"MissingLibrary", "Init fn=\"load-modules\" shlib=\"/nonexistent/lib.so\" funcs=\"x\"\n", "",
                     "/nonexistent/lib.so"},
        StartFailure{"LibraryLacksFunction",
                     "Init fn=\"load-modules\" shlib=\"" + recordPlugin() + "\" funcs=\"qvRecord,notThere\"\n", "",
                     "has no function notThere"},
        StartFailure{"InitAborts", "Init fn=\"qvRecordInit\" result=\"abort\"\n", "",
                     "initialisation function qvRecordInit failed"},
        StartFailure{"ListenerBusy", "", "", "Address already in use", true},
        StartFailure{"BadCertificate", "", "", "test-cert.pem", false, true}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvnsapi
