// The NSAPI host's readers of its configuration files and of request heads.
#include "config.h"
#include "http.h"

#include <gtest/gtest.h>

namespace nsapihost {
namespace {

// Feeds literal texts straight to the host's parsers and checks the HostConfig or RequestHead they
// fill, with no server process and no files. The accepting configuration tests print the parser's
// error when it refuses, and check list sizes with ASSERT before indexing, because a short list
// would otherwise be read out of range. The refusals are one table run by a single parameterised
// test, which works because the three configuration parsers share a signature. Request heads have
// no error text, so a refused head is identified by printing its input.
TEST(NsapiConfig, ServerXmlListenersAndCertificates) {
    HostConfig c;
    std::string error;
    // The spellings vary on purpose: SECURITY="ON" in upper case, unquoted values, "true" beside
    // "on", and an ls3 element that is never closed. The port of the VS element must neither add a
    // fourth listener nor replace ls3's 443.
    ASSERT_TRUE(parseServerXml("<?xml version=\"1.0\"?>\n<SERVER>\n"
                               "  <LS id=\"ls1\" ip=\"any\" port=\"8080\" security=\"off\"/>\n"
                               "  <LS id=\"ls2\" ip=\"10.1.1.1\" port=\"8443\" SECURITY=\"ON\">\n"
                               "    <SSLPARAMS servercertnickname=\"web\" tls=\"true\"/>\n  </LS>\n"
                               "  <LS id=\"ls3\" port=443 security=true>\n"
                               "  <VS id=\"vs\" port=\"1\"/>\n</SERVER>\n",
                               c, error))
        << error;
    ASSERT_EQ(c.listeners.size(), 3u);
    EXPECT_EQ(c.listeners[0].ip, "any");
    EXPECT_EQ(c.listeners[0].port, 8080);
    EXPECT_FALSE(c.listeners[0].secure);
    EXPECT_EQ(c.listeners[1].ip, "10.1.1.1");
    EXPECT_TRUE(c.listeners[1].secure);
    EXPECT_EQ(c.listeners[1].certNickname, "web");
    EXPECT_EQ(c.listeners[2].port, 443);
    EXPECT_TRUE(c.listeners[2].secure);
    // ls3 has no SSLPARAMS child, so it gets the default nickname; "web" from ls2 must not carry
    // over.
    EXPECT_EQ(c.listeners[2].certNickname, "Server-Cert");
}

TEST(NsapiConfig, MagnusConfInitsAndLimits) {
    HostConfig c;
    std::string error;
    ASSERT_TRUE(parseMagnusConf("# comment\nServerName www\nMaxProcs 3\nrqthrottle 16\nKeepAliveTimeout 2\n"
                                "Init fn=\"load-modules\" shlib=\"/x/lib.so\" funcs=\"a,b\"\n"
                                "Init fn=\"a\" WEB_SERVER_ROOT=\"/srv/web root\"\n"
                                "  Init fn=b LateInit=\"yes\" path=/a=b\n",
                                c, error))
        << error;
    EXPECT_EQ(c.maxProcs, 3);
    // RqThrottle sets this field; the lower-case spelling in the text shows that directive names
    // match in any case.
    EXPECT_EQ(c.threadsPerWorker, 16);
    EXPECT_EQ(c.keepAliveTimeout, 2);
    ASSERT_EQ(c.inits.size(), 3u);
    EXPECT_EQ(*findParam(c.inits[0].params, "funcs"), "a,b");
    EXPECT_FALSE(c.inits[1].late);
    EXPECT_EQ(*findParam(c.inits[1].params, "WEB_SERVER_ROOT"), "/srv/web root");
    EXPECT_TRUE(c.inits[2].late);
    // Only the first "=" separates name from value, so path=/a=b keeps its second one.
    EXPECT_EQ(*findParam(c.inits[2].params, "path"), "/a=b");
    EXPECT_EQ(c.inits[2].line, 8);
}

TEST(NsapiConfig, ObjConfStagesAndResponseHeaders) {
    HostConfig c;
    std::string error;
    ASSERT_TRUE(parseObjConf("<Object name=\"default\">\n"
                             "AuthTrans fn=\"getRequest\"\n"
                             "NameTrans fn=\"document-root\" root=\"/docs\"\n"
                             "Service method=\"(GET|HEAD)\" fn=\"send-file\"\n"
                             "AddLog fn=\"onLog\"\n"
                             "QvResponseHeader /flagged Qv-Status 503\n"
                             "QvResponseHeader /bare content-length \"\"\n"
                             "</Object>\n",
                             c, error))
        << error;
    // Of the eight lines only the four with a stage name land here; the Object tags add nothing
    // and the QvResponseHeader lines go to their own list.
    ASSERT_EQ(c.stages.size(), 4u);
    EXPECT_EQ(c.stages[0].stage, AUTH_TRANS);
    EXPECT_EQ(c.stages[1].stage, NAME_TRANS);
    EXPECT_EQ(*findParam(c.stages[1].params, "root"), "/docs");
    EXPECT_EQ(c.stages[2].stage, SERVICE);
    EXPECT_EQ(*findParam(c.stages[2].params, "method"), "(GET|HEAD)");
    EXPECT_EQ(c.stages[3].stage, ADD_LOG);
    ASSERT_EQ(c.responseHeaders.size(), 2u);
    EXPECT_EQ(c.responseHeaders[0].prefix, "/flagged");
    EXPECT_EQ(c.responseHeaders[0].name, "Qv-Status");
    EXPECT_EQ(c.responseHeaders[0].value, "503");
    // A quoted empty value is a value; leaving the third word out is an error, as the
    // ResponseHeaderShort case shows.
    EXPECT_EQ(c.responseHeaders[1].value, "");
}

struct BadConfig {
    const char* name;
    bool (*parse)(std::string_view, HostConfig&, std::string&);
    const char* text;
    // The whole message, starting with the number of the offending line.
    const char* error;
};

// Googletest finds this by argument-dependent lookup, so it must stay in BadConfig's namespace;
// without it a failure would show the struct as raw bytes.
void PrintTo(const BadConfig& c, std::ostream* os) { *os << c.name; }

class NsapiBadConfig : public testing::TestWithParam<BadConfig> {};

TEST_P(NsapiBadConfig, RefusedWithLine) {
    HostConfig c;
    std::string error;
    EXPECT_FALSE(GetParam().parse(GetParam().text, c, error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NsapiBadConfig,
    testing::Values(
        BadConfig{"ListenerWithoutPort", parseServerXml, "<SERVER>\n<LS id=\"a\" ip=\"any\"/>\n",
                  "2: a listener needs a port between 1 and 65535"},
        BadConfig{"ListenerPortTooLarge", parseServerXml, "<LS port=\"70000\"/>\n",
                  "1: a listener needs a port between 1 and 65535"},
        BadConfig{"UnterminatedQuote", parseServerXml, "<LS port=\"80/>\n", "1: unterminated quotation"},
        BadConfig{"InitWithoutFn", parseMagnusConf, "Init shlib=\"x\"\n", "1: Init needs fn=\"NAME\""},
        BadConfig{"LoadModulesWithoutFuncs", parseMagnusConf, "Init fn=\"load-modules\" shlib=\"/x.so\"\n",
                  "1: load-modules needs shlib and funcs"},
        BadConfig{"MaxProcsZero", parseMagnusConf, "\nMaxProcs 0\n", "2: MaxProcs needs a number from 1 to 64"},
        BadConfig{"RqThrottleText", parseMagnusConf, "RqThrottle many\n",
                  "1: RqThrottle needs a number from 1 to 1024"},
        BadConfig{"StageWithoutFn", parseObjConf, "Service method=GET\n", "1: Service needs fn=\"NAME\""},
        BadConfig{"UnknownDirective", parseObjConf, "Output fn=x\n", "1: unknown directive Output"},
        BadConfig{"ResponseHeaderShort", parseObjConf, "QvResponseHeader /x Qv-Status\n",
                  "1: QvResponseHeader needs PATH-PREFIX NAME VALUE"}),
    [](const testing::TestParamInfo<BadConfig>& info) { return std::string(info.param.name); });

TEST(NsapiHttp, RequestHeadFields) {
    RequestHead h;
    ASSERT_TRUE(parseRequestHead("GET /a%20b/c.html?x=1&y HTTP/1.1\r\nHost: www.example.com:8080\r\n"
                                 "X-Mixed-Case:  spaced value \r\nHost: second\r\nEmpty:\r\n",
                                 h));
    EXPECT_EQ(h.requestLine, "GET /a%20b/c.html?x=1&y HTTP/1.1");
    EXPECT_EQ(h.method, "GET");
    // The path is cut at "?" and percent-decoded, %20 becoming a space, while requestLine above
    // keeps the text as it was sent.
    EXPECT_EQ(h.uri, "/a b/c.html");
    EXPECT_EQ(h.query, "x=1&y");
    EXPECT_EQ(h.protocol, "HTTP/1.1");
    // The repeated Host is stored as well, and the lookup below returns the first of the two.
    ASSERT_EQ(h.headers.size(), 4u);
    EXPECT_EQ(*headerValue(h, "host"), "www.example.com:8080");
    EXPECT_EQ(*headerValue(h, "x-mixed-case"), "spaced value");
    EXPECT_EQ(*headerValue(h, "empty"), "");
    // Lookups take the name in lower case only: "host" finds the header sent as "Host", but "Host"
    // finds nothing.
    EXPECT_EQ(headerValue(h, "Host"), nullptr);
}

TEST(NsapiHttp, MalformedHeadsRefused) {
    // The request line must be exactly three words, with a known protocol and a path that starts
    // with "/". %2e%2e is refused like a plain "..", so the check has to see the decoded path.
    // Incomplete or non-hexadecimal escapes, an encoded NUL, nameless headers and folded lines
    // fail too.
    for (const char* head : {"", "GET /\r\n", "GET / HTTP/1.1 extra\r\n", "GET / HTTP/2.0\r\n", "GET a HTTP/1.1\r\n",
                             "GET /../etc/passwd HTTP/1.1\r\n", "GET /a/%2e%2e/b HTTP/1.1\r\n",
                             "GET /a/.. HTTP/1.1\r\n", "GET /%zz HTTP/1.1\r\n", "GET /%4 HTTP/1.1\r\n",
                             "GET /%00 HTTP/1.1\r\n", "GET / HTTP/1.1\r\nno colon\r\n",
                             "GET / HTTP/1.1\r\n: empty name\r\n", "GET / HTTP/1.1\r\nA: b\r\n folded\r\n",
                             "G T / HTTP/1.1\r\n"}) {
        RequestHead h;
        EXPECT_FALSE(parseRequestHead(head, h)) << head;
    }
    RequestHead h;
    // The counterpart to the refusals: dots within a longer segment are fine, since only a segment
    // that is exactly ".." is refused. A bare newline as line end and a head without headers are
    // accepted as well.
    EXPECT_TRUE(parseRequestHead("GET /a..b/..c HTTP/1.0\n", h));
    EXPECT_EQ(h.uri, "/a..b/..c");
}

}  // namespace
}  // namespace nsapihost
