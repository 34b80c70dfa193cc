// The NSAPI plug-in's listener reader of config/server.xml.
#include "discovery_fixture.h"
#include "engine.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace dtest {
namespace {

using namespace std::string_literals;

// A case without log texts expects a silent run, as the whole log is compared with this list.
struct XmlCase {
    const char* name;
    std::optional<std::string> xml{};  // config/server.xml; none: missing
    std::vector<Entry> http{};
    std::vector<Entry> ssl{};
    std::vector<std::string> log{};
};

void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.name; }

// The lines carry no security attribute, so the listeners belong in the plain table; ip="any" is
// expected there as W with the text "*".
std::string listenerLines(int first, int count) {
    std::string xml;
    for (int p = first; p < first + count; ++p) xml += "  <LS id=\"ls\" port=\"" + std::to_string(p) + "\" ip=\"any\"/>\n";
    return xml;
}

// Pairs with listenerLines: EleventhListenerIgnored writes ports 9001 to 9011 and expects only
// 9001 to 9010, since the table holds ten.
std::vector<Entry> anyEntries(int first, int count) {
    std::vector<Entry> out;
    for (int p = first; p < first + count; ++p) out.push_back({W, "*", p});
    return out;
}

const std::vector<XmlCase> CASES = {
    {.name = "SslAndPlainListeners",
     .xml = "<SERVER>\n  <LS id=\"ls1\" port=\"443\" security=\"true\" ip=\"any\" acceptorthreads=\"1\"/>\n"
            "  <LS id=\"ls2\" port=\"80\" security=\"false\" ip=\"any\"/>\n</SERVER>\n",
     .http = {{W, "*", 80}}, .ssl = {{W, "*", 443}}},
    {.name = "ServerNameWhenNoIp",
     .xml = "<LS id=\"ls1\" port=\"8080\" servername=\"www.example.com\" security=\"off\">\n",
     .http = {{W, "www.example.com", 8080}}},
    {.name = "AddressForms",
     .xml = "<LS ip=\"0.0.0.0\" port=\"81\"/>\n<LS ip=\"10.1.1.1\" port=\"82\" SECURITY=\"ON\"/>\n"
            "<LS PORT=\"83\" IP=\"10.1.1.2\" Security=\"yes\" servername=\"x\"/>\n<LS ip=\"Any\" port=\"85\"/>\n"
            "<LS\tport=86\tip=10.1.1.3\tsecurity=true\n",
     .http = {{W, "*", 81}, {W, "Any", 85}},
     .ssl = {{"10.1.1.1", "10.1.1.1", 82}, {"10.1.1.2", "10.1.1.2", 83}, {"10.1.1.3", "10.1.1.3", 86}}},
    {.name = "NoIpNoServerName", .xml = "<LS id=\"ls1\" port=\"86\">\n", .http = {{W, "*", 86}}},
    {.name = "AttributesOnFollowingLinesUnseen", .xml = "<LS id=\"ls1\"\n    port=\"87\" security=\"true\"/>\n",
     .http = {{W, "*", 0}}},
    {.name = "OtherElementsIgnored",
     .xml = "<SERVER port=\"1\">\n<VS id=\"vs1\" port=\"99\" ip=\"1.2.3.4\"/>\n<!-- port=\"2\" -->\n"},
    {.name = "MissingFile", .log = {"{root}//config/server.xml is not found. Exiting !!!"}},
    {.name = "EleventhListenerIgnored", .xml = listenerLines(9001, 11), .http = anyEntries(9001, 10)},
    {.name = "LongIpCut", .xml = "<LS port=\"88\" ip=\"" + std::string(60, 'd') + "\"/>\n",
     .http = {{W, std::string(49, 'd'), 88}}},
    {.name = "LongLineContinues", .xml = "<!--" + std::string(507, 'x') + " <LS port=\"89\"/>\n",
     .http = {{W, "*", 89}}},
    {.name = "GarbageAndNoFinalNewline",
     .xml = "\xff\xfe<LS\0 port=\"1\"\n\x80\x81\x82\n<LS port=\"90\" security"s,
     .http = {{W, "*", 0}, {W, "*", 90}}},
};

class NsapiListeners : public DiscoveryTest, public testing::WithParamInterface<XmlCase> {};

TEST_P(NsapiListeners, FillsTablesAndLog) {
    const XmlCase& c = GetParam();
    // Replaces the shim front end that SetUp selected.
    qv::selectFrontEnd(qv::nsapiFrontEnd);
    if (c.xml) writeServerFile("config/server.xml", *c.xml);
    // The root is passed with its slash here, which is why the MissingFile message shows
    // "{root}//config".
    getWebServerInfoNsapi((root + "/").c_str());
    EXPECT_EQ(httpEntries(), c.http);
    EXPECT_EQ(sslEntries(), c.ssl);
    EXPECT_EQ(logMessages(), withRoot(c.log));
}

INSTANTIATE_TEST_SUITE_P(Cases, NsapiListeners, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<XmlCase>& info) { return std::string(info.param.name); });

// Unlike the shim's entry point, this one does its work on each call and must empty the tables
// first: two runs over the same file leave one entry per table, not two.
TEST_F(DiscoveryTest, NsapiRepeatedInitialisationReadsAfresh) {
    qv::selectFrontEnd(qv::nsapiFrontEnd);
    writeServerFile("config/server.xml", "<LS port=\"80\"/>\n<LS port=\"443\" security=\"on\"/>\n");
    const std::string home = root + "/";
    getWebServerInfoNsapi(home.c_str());
    getWebServerInfoNsapi(home.c_str());
    EXPECT_EQ(httpEntries(), (std::vector<Entry>{{W, "*", 80}}));
    EXPECT_EQ(sslEntries(), (std::vector<Entry>{{W, "*", 443}}));

    // A later initialisation without the file leaves the tables empty.
    ASSERT_EQ(unlink((root + "/config/server.xml").c_str()), 0);
    // The failed read must not keep the listeners of the run before, so emptying the tables cannot
    // depend on the file being there.
    getWebServerInfoNsapi(home.c_str());
    EXPECT_TRUE(httpEntries().empty());
    EXPECT_TRUE(sslEntries().empty());
}

}  // namespace
}  // namespace dtest
