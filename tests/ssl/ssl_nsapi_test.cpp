// The NSAPI SSL bridge end to end: the NSAPI stand-in server as an iPlanet 6
// server (config/server.xml; its listeners for the shim in logs/.ormelan_info)
// with one worker, the socket shim preloaded, a TLS listener, curl as the
// client, and the figures read through the reporters in a real JVM. The
// worker's monitor thread publishes every second; each reading consumes what
// it read, so a test adds up its readings.
//
// A socket watcher is preloaded ahead of the shim and a helper plug-in
// writes a line into its file when the server logs a request: the bytes the
// server read on a connection before that line are what the shim had read
// when the bridge handed the request over. The recording plug-in of the
// NSAPI tests shows the bridge's "QV_FD" parameter between the stages.
#include "java_agent.h"
#include "nsapi_fixture.h"
#include "ssl_fixture.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qvssl_test;
using qvnsapi::NsapiServer;
using qvtest::JavaAgent;

namespace {

constexpr char SITE[] = "www.alpha.test";
constexpr char OTHER[] = "other.test";
constexpr char BRIDGE_LOG_LINE[] = "\nNsapi log started .. \n";

// A request the server logged on descriptor fd, and what the server had
// read on that connection since it was accepted.
struct Logged {
    int fd;
    long readBefore;
};

// The watcher's lines ("accept LISTENING NEW ...", "read FD RESULT ...")
// and the helper's ("logged FD"), in order.
std::vector<Logged> loggedRequests(const std::string& trace) {
    std::vector<Logged> out;
    std::map<long, long> read;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string call;
        long fd = 0, result = 0;
        if (!(f >> call >> fd)) continue;
        if (call == "logged") out.push_back({static_cast<int>(fd), read[fd]});
        else if (!(f >> result)) continue;
        else if (call == "accept") read[result] = 0;
        else if (call == "read" && result > 0) read[fd] += result;
    }
    return out;
}

// What the agent has read so far: every reading added up.
struct Figures {
    Row totals = Row(10, 0.0);
    Row site = Row(10, 0.0);
    std::vector<Row> cats = {Row(6, 0.0), Row(6, 0.0)};
};

void addTo(Row& sum, const Row& r) {
    for (std::size_t i = 0; i < sum.size() && i < r.size(); ++i) sum[i] += r[i];
}

class SslNsapi : public testing::Test {
protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << "adapter log:\n" << qvtest::readFile(qvtest::agentHomeDir() + "/logs/web_log")
                      << "server errors:\n" << server.errors();
        EXPECT_TRUE(server.stop()) << server.lastError();
        // The store of an iPlanet 6 server stays after it stops, as the
        // process that made it has gone; the next start would delete it.
        removeStoreOf(server.path("logs/.ormelan"));
    }

    bool start(bool withShim = true) {
        plainPort = qvnsapi::freePort();
        do tlsPort = qvnsapi::freePort();
        while (tlsPort == plainPort);
        if (!server.makeCertificate()) return false;
        server.writeFile("docs/docs/page.html", std::string(512, 'p'));
        server.writeFile("docs/override/page.html", "override\n");
        server.writeFile("docs/lower/page.html", "lower\n");
        const std::string records = server.path("logs/records");
        server.writeConfig(
            qvnsapi::serverXml({qvnsapi::listenerXml(plainPort), qvnsapi::listenerXml(tlsPort, true)}),
            "MaxProcs 1\n"
            "Init fn=\"load-modules\" shlib=\"" + qvnsapi::buildPath("lib/lib_qv_ssl.so") +
                "\" funcs=\"openLogFile,getRequest,getResponse\"\n"
                "Init fn=\"load-modules\" shlib=\"" + qvnsapi::buildPath("tests/qvssl_test_plugin.so") +
                "\" funcs=\"qvSslAnswer,qvSslMark,qvSslSwap\"\n"
                "Init fn=\"load-modules\" shlib=\"" + qvnsapi::recordPlugin() + "\" funcs=\"qvRecordInit,qvRecord\"\n"
                "Init fn=\"qvRecordInit\" record=\"" + records + "\"\n"
                "Init fn=\"openLogFile\"\n",
            "NameTrans fn=\"document-root\" root=\"" + server.docs() + "\"\n"
            "PathCheck fn=\"getRequest\"\n"
            "ObjectType fn=\"qvRecord\" stage=\"objecttype\" headers=\"QV_FD\"\n"
            "Service fn=\"qvSslAnswer\"\n"
            "Service fn=\"send-file\"\n"
            "AddLog fn=\"qvSslSwap\"\n"
            "AddLog fn=\"getResponse\"\n"
            "AddLog fn=\"qvRecord\" stage=\"addlog\" headers=\"QV_FD\"\n"
            "AddLog fn=\"qvSslMark\" file=\"" + trace() + "\"\n"
            "QvResponseHeader /override/ Qv-Status 503\n"
            "QvResponseHeader /lower/ qv-status 404\n");
        // The listeners of an iPlanet 6 server as the shim reads them.
        server.writeFile("logs/.ormelan_info", "off#127.0.0.1:" + std::to_string(plainPort) + "\non#127.0.0.1:" +
                                                   std::to_string(tlsPort) + "\n");
        server.env["ORMELAN_AGENT_HOME"] = qvtest::agentHomeDir();
        server.env["WEB_SERVER"] = "netscape";
        server.env["WEB_SERVER_ROOT"] = server.root();
        server.env["QV_IO_WATCH"] = trace();
        if (withShim)
            server.env["LD_PRELOAD"] =
                qvnsapi::ioWatchLibrary() + " " + qvnsapi::buildPath("lib/libnes_qv_wa.so");
        return server.start();
    }

    std::string trace() const { return server.path("logs/io.trace"); }

    // The agent with a publication period of a second and site 0 pushed
    // (categories docs and pages), and the worker's monitor running: it
    // starts with the worker's first connection, a plain one, whose
    // figures are read away.
    bool attachAndConfigure() {
        if (agent().command("info " + server.path("logs/.ormelan")).rfind("ok ", 0) != 0) return false;
        if (agent().command("period 1") != "ok 1") return false;
        if (agent().command("push 0 1 www.alpha.test - docs=/docs/*;pages=*.html") != "ok") return false;
        if (curl({url(plainPort, "/docs/page.html", false)}, {"-H", std::string("Host: ") + OTHER}).exitCode != 0)
            return false;
        Figures warm;
        return readUntil(warm, [](const Figures& f) { return f.totals[REQUESTS] >= 1; });
    }

    // Reads the figures into f until the condition holds, then once more
    // after two more periods, so that anything counted beyond it shows.
    bool readUntil(Figures& f, const std::function<bool(const Figures&)>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool held = false;
        while (!held && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            read(f);
            held = done(f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        read(f);
        return held;
    }

    void read(Figures& f) {
        addTo(f.totals, row(agent(), "totals"));
        addTo(f.site, row(agent(), "site 0 0"));
        const std::vector<Row> cats = rows(agent(), "cats 0 2 0");
        for (std::size_t i = 0; i < f.cats.size() && i < cats.size(); ++i) addTo(f.cats[i], cats[i]);
    }

    JavaAgent& agent() {
        if (!agent_) agent_ = std::make_unique<JavaAgent>();
        return *agent_;
    }

    static std::vector<std::string> hostHeader(const char* name) { return {"-H", std::string("Host: ") + name}; }

    NsapiServer server;
    int plainPort = 0;
    int tlsPort = 0;
    std::unique_ptr<JavaAgent> agent_;
};

TEST_F(SslNsapi, SslRequestCountsForItsSiteWithTheEncryptedBytesRead) {
    ASSERT_TRUE(start()) << server.lastError();
    ASSERT_TRUE(attachAndConfigure());

    const CurlRun run = curl({url(tlsPort, "/docs/page.html", true)}, hostHeader(SITE));
    ASSERT_EQ(run.transfers.size(), 1u) << run.errors;
    EXPECT_EQ(run.transfers[0].status, 200);
    Figures f;
    EXPECT_TRUE(readUntil(f, [](const Figures& f) { return f.site[REQUESTS] >= 1; }));

    const std::vector<Logged> logged = loggedRequests(qvtest::readFile(trace()));
    ASSERT_EQ(logged.size(), 2u) << "the warm-up and the SSL request";
    const long encrypted = logged.back().readBefore;
    EXPECT_GT(encrypted, run.transfers[0].requestBytes) << "a TLS handshake and record around the request";

    EXPECT_EQ(f.site[CONNECTIONS], 1);
    EXPECT_EQ(f.site[REQUESTS], 1);
    EXPECT_EQ(f.site[BYTES_RECEIVED], encrypted) << "every byte the shim read on the connection up to the request";
    EXPECT_GT(f.site[BYTES_SENT], 512);
    EXPECT_EQ(f.site[ERRORS], 0);
    EXPECT_EQ(f.site[ABORTED], 0);
    EXPECT_EQ(f.totals[CONNECTIONS], 1);
    EXPECT_EQ(f.totals[REQUESTS], 1) << "the shim counts no requests of its own on an SSL connection";
    EXPECT_GE(f.totals[BYTES_RECEIVED], encrypted);
    EXPECT_EQ(f.totals[ABORTED], 0);
    for (const Row& c : f.cats) {
        EXPECT_EQ(c[CAT_REQUESTS], 1);
        EXPECT_EQ(c[CAT_IN_FLIGHT], 0);
    }

    // The descriptor rides in the request's headers from the request stage
    // to the bridge's logging function, which takes it out again; a plain
    // request never carries it.
    const auto records = qvnsapi::readRecords(server.path("logs/records"));
    const auto typed = qvnsapi::recordsWhere(records, "call", "objecttype");
    const auto logs = qvnsapi::recordsWhere(records, "call", "addlog");
    ASSERT_EQ(typed.size(), 2u);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(typed[0].get("hdr.QV_FD"), "-") << "the plain warm-up";
    EXPECT_EQ(typed[1].get("hdr.QV_FD"), std::to_string(logged.back().fd));
    EXPECT_EQ(logs[1].get("hdr.QV_FD"), "-");

    // Its own log holds the line of each opening and nothing else.
    const std::string bridgeLog = qvtest::readFile(qvtest::agentHomeDir() + "/logs/nsapi_log");
    ASSERT_FALSE(bridgeLog.empty());
    std::string rest = bridgeLog;
    while (rest.rfind(BRIDGE_LOG_LINE, 0) == 0) rest.erase(0, sizeof BRIDGE_LOG_LINE - 1);
    EXPECT_EQ(rest, "") << bridgeLog;
}

TEST_F(SslNsapi, ServerErrorCountsAsClassFiveAndTheConnectionAsAnswered) {
    ASSERT_TRUE(start()) << server.lastError();
    ASSERT_TRUE(attachAndConfigure());

    const CurlRun run = curl({url(tlsPort, "/status/500", true)}, hostHeader(SITE));
    ASSERT_EQ(run.transfers.size(), 1u) << run.errors;
    EXPECT_EQ(run.transfers[0].status, 500);
    Figures f;
    // The close follows the response; the wait covers its publication.
    EXPECT_TRUE(readUntil(f, [](const Figures& f) { return f.totals[S5XX] >= 1; }));
    EXPECT_EQ(f.totals[S5XX], 1);
    EXPECT_EQ(f.totals[ERRORS], 1);
    EXPECT_EQ(f.totals[ABORTED], 0) << "the bridge marked the connection as answered";
    EXPECT_EQ(f.site[REQUESTS], 1);
    EXPECT_EQ(f.site[S5XX], 1);
    EXPECT_EQ(f.site[ERRORS], 1);
    EXPECT_EQ(f.site[ABORTED], 0);
}

TEST_F(SslNsapi, PlainRequestIsCountedByTheShimAloneOnce) {
    ASSERT_TRUE(start()) << server.lastError();
    ASSERT_TRUE(attachAndConfigure());

    const CurlRun run = curl({url(plainPort, "/docs/page.html", false)}, hostHeader(SITE));
    ASSERT_EQ(run.transfers.size(), 1u) << run.errors;
    EXPECT_EQ(run.transfers[0].status, 200);
    Figures f;
    EXPECT_TRUE(readUntil(f, [](const Figures& f) { return f.site[REQUESTS] >= 1; }));
    EXPECT_EQ(f.site[CONNECTIONS], 1);
    EXPECT_EQ(f.site[REQUESTS], 1);
    EXPECT_EQ(f.site[BYTES_RECEIVED], run.transfers[0].requestBytes) << "the plain request as it was sent";
    EXPECT_EQ(f.cats[0][CAT_REQUESTS], 1);
    EXPECT_EQ(f.cats[0][CAT_IN_FLIGHT], 0);
    const auto records = qvnsapi::readRecords(server.path("logs/records"));
    const auto typed = qvnsapi::recordsWhere(records, "call", "objecttype");
    ASSERT_EQ(typed.size(), 2u);
    for (const auto& r : typed) EXPECT_EQ(r.get("hdr.QV_FD"), "-") << "no descriptor for a plain request";
}

TEST_F(SslNsapi, StatusOverrideComesFromTheResponseNotFromTheClient) {
    ASSERT_TRUE(start()) << server.lastError();
    ASSERT_TRUE(attachAndConfigure());

    // A client's "Qv-Status" request header names no response status.
    CurlRun run = curl({url(tlsPort, "/docs/page.html", true)}, {"-H", std::string("Host: ") + SITE, "-H", "Qv-Status: 503"});
    ASSERT_EQ(run.transfers.size(), 1u) << run.errors;
    EXPECT_EQ(run.transfers[0].status, 200);
    Figures f;
    EXPECT_TRUE(readUntil(f, [](const Figures& f) { return f.site[REQUESTS] >= 1; }));
    EXPECT_EQ(f.site[S5XX], 0);
    EXPECT_EQ(f.site[ERRORS], 0);

    // The response's own override counts, whatever the case of its name.
    run = curl({url(tlsPort, "/override/page.html", true), url(tlsPort, "/lower/page.html", true)}, hostHeader(SITE));
    ASSERT_EQ(run.transfers.size(), 2u) << run.errors;
    Figures g;
    EXPECT_TRUE(readUntil(g, [](const Figures& f) { return f.site[REQUESTS] >= 2; }));
    EXPECT_EQ(g.site[REQUESTS], 2);
    EXPECT_EQ(g.site[S5XX], 1) << "Qv-Status: 503 on a 200";
    EXPECT_EQ(g.site[S4XX], 1) << "qv-status: 404 on a 200";
    EXPECT_EQ(g.site[ERRORS], 2);
}

// The descriptor the bridge finds in the request data must still be the
// session's own: another plug-in (here qvSslSwap) may have made it name
// another SSL connection, whose request waits for its own response and must
// not take this one's status.
TEST_F(SslNsapi, ResponseIsNotHandedOverForAnotherSessionsDescriptor) {
    ASSERT_TRUE(start()) << server.lastError();
    ASSERT_TRUE(attachAndConfigure());

    auto accepts = [&] {
        std::vector<int> out;
        std::istringstream lines(qvtest::readFile(trace()));
        std::string call;
        long listening = 0, fd = 0;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            if (f >> call >> listening >> fd && call == "accept" && fd >= 0) out.push_back(static_cast<int>(fd));
        }
        return out;
    };
    // Another SSL connection whose request is handed over and still being
    // served (a second and a half) while this one's is answered.
    const std::size_t acceptedBefore = accepts().size();
    CurlRun slow;
    std::thread other([&] { slow = curl({url(tlsPort, "/slow/1500", true)}, hostHeader(SITE)); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (accepts().size() <= acceptedBefore && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool accepted = accepts().size() > acceptedBefore;
    const int otherFd = accepted ? accepts().back() : -1;
    CurlRun run;
    if (accepted) {
        // Its request has been handed over once the stage after the bridge's shows its descriptor.
        auto handedOver = [&] {
            for (const auto& r : qvnsapi::recordsWhere(qvnsapi::readRecords(server.path("logs/records")), "call", "objecttype"))
                if (r.get("hdr.QV_FD") == std::to_string(otherFd)) return true;
            return false;
        };
        while (!handedOver() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        run = curl({url(tlsPort, "/status/500", true)},
                   {"-H", std::string("Host: ") + SITE, "-H", "qv-swap-fd: " + std::to_string(otherFd)});
    }
    other.join();
    ASSERT_TRUE(accepted) << "the server accepted the other connection";
    ASSERT_EQ(run.transfers.size(), 1u) << run.errors;
    EXPECT_EQ(run.transfers[0].status, 500);
    ASSERT_EQ(slow.transfers.size(), 1u) << slow.errors;
    EXPECT_EQ(slow.transfers[0].status, 404);
    Figures f;
    EXPECT_TRUE(readUntil(f, [](const Figures& f) { return f.site[REQUESTS] >= 1 && f.totals[ABORTED] >= 1; }));
    EXPECT_EQ(f.totals[S5XX], 0) << "no response was handed over for a descriptor that is not the session's";
    EXPECT_EQ(f.site[S5XX], 0);
    EXPECT_EQ(f.site[S4XX], 1) << "the other connection's request is answered by its own response";
    EXPECT_EQ(f.site[REQUESTS], 1) << "the swapped request was never answered through the bridge";
    EXPECT_EQ(f.site[ABORTED], 1);
}

TEST_F(SslNsapi, ServerCannotLoadTheBridgeWithoutTheShim) {
    EXPECT_FALSE(start(false));
    EXPECT_NE(server.startOutput().find("undefined symbol"), std::string::npos)
        << server.startOutput() << server.errors();
}

}  // namespace
