#include "classify.h"
#include "config_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace qv;

namespace {

// The configuration copy every case classifies against (too big for a stack).
ConfigCopy copy;

using qvtest::makeConfig;

int indexedSite(const std::string& host, const char* defaultPort = nullptr) {
    RequestInfo info;
    reinitializeRequestInfo(&info);
    getMatchWebSiteDefaultPort(copy, host.data(), static_cast<int>(host.size()), &info, defaultPort);
    return info.site;
}

int plainSite(const std::string& host, const char* defaultPort = nullptr) {
    RequestInfo info;
    reinitializeRequestInfo(&info);
    getMatchWebSitePlain(copy, host.data(), static_cast<int>(host.size()), &info, defaultPort);
    return info.site;
}

// ---- host against one name -------------------------------------------------

struct HostCase {
    const char* name;
    const char* host;
    const char* defaultPort;  // null: ":80" and ":443" both stand for no port
    int expected;
};

const HostCase hostCases[] = {
    // A name without a port: the host in any case, with ":80" and ":443".
    {"www.acme.com", "www.acme.com", nullptr, 1},
    {"www.acme.com", "WWW.Acme.COM", nullptr, 1},
    {"www.acme.com", "www.acme.com:80", nullptr, 1},
    {"www.acme.com", "www.acme.com:443", nullptr, 1},
    {"www.acme.com", "www.acme.com:8080", nullptr, 0},
    {"www.acme.com", "www.acme.co", nullptr, 0},
    {"www.acme.com", "www.acme.comx", nullptr, 0},
    {"www.acme.com", "other.com", nullptr, 0},
    // A name with another port matches only that port.
    {"www.acme.com:8080", "www.acme.com:8080", nullptr, 1},
    {"www.acme.com:8080", "WWW.ACME.COM:8080", nullptr, 1},
    {"www.acme.com:8080", "www.acme.com", nullptr, 0},
    {"www.acme.com:8080", "www.acme.com:80", nullptr, 0},
    {"www.acme.com:8080", "www.acme.com:808", nullptr, 0},   // a port is compared whole
    // A name with ":80" or ":443" also matches the host without a port.
    {"www.acme.com:80", "www.acme.com", nullptr, 1},
    {"www.acme.com:443", "www.acme.com", nullptr, 1},
    {"www.acme.com:80", "www.acme.com:443", nullptr, 0},
    {"www.acme.com:80", "www.acme.com:8", nullptr, 0},
    {"www.acme.com", "www.acme.com:8", nullptr, 0},
    {"www.acme.com", "www.acme.com:", nullptr, 0},
    // The socket shim's default port: ":80" on plain connections, ":443" on SSL ones.
    {"alpha:80", "alpha", ":80", 1},
    {"alpha:80", "alpha", ":443", 0},
    {"alpha:443", "alpha", ":443", 1},
    {"alpha", "alpha:80", ":80", 1},
    {"alpha", "alpha:80", ":443", 0},
    {"alpha", "alpha:443", ":443", 1},
    {"alpha", "alpha", ":443", 1},
    {"alpha:8080", "alpha:8080", ":80", 1},
    {"alpha:8080", "alpha:8080", ":443", 1},
    {"alpha", "alpha:8080", ":80", 0},
    // Degenerate names and hosts.
    {"", "", nullptr, 1},
    {"", ":80", nullptr, 1},
    {"a", "", nullptr, 0},
    {"a:b:c", "a:b:c", nullptr, 1},
    {"a:b:c", "A:B:C", nullptr, 1},
};

TEST(HostMatch, EachNameRuleAgreesInAllThreeForms) {
    for (const HostCase& c : hostCases) {
        SCOPED_TRACE(std::string(c.name) + " vs " + c.host + " port " + (c.defaultPort ? c.defaultPort : "-"));
        const int n = static_cast<int>(std::strlen(c.host));
        EXPECT_EQ(doesHostSiteMatch(c.host, c.name, n, c.defaultPort), c.expected);
        ConfigArea config = makeConfig({{"unrelated.example", {}, {}}, {c.name, {}, {}}});
        installConfig(copy, config);
        const int site = c.expected && n > 0 ? 1 : -1;
        EXPECT_EQ(indexedSite(c.host, c.defaultPort), site);
        EXPECT_EQ(plainSite(c.host, c.defaultPort), site);
    }
}

TEST(HostMatch, FirstSiteWinsAndAliasesAreTriedInOrder) {
    ConfigArea config = makeConfig({
        {"shop.acme.com", {"acme.com:443", "store.acme.com"}, {}},
        {"acme.com", {"shop.acme.com:80"}, {}},
        {"www.acme.com:8080", {"static.acme.com", "ACME.com:8443"}, {}},
    });
    installConfig(copy, config);
    const struct {
        const char* host;
        int site;
    } cases[] = {
        {"shop.acme.com", 0},       // site 1's alias also matches: the lower site wins
        {"acme.com", 0},            // site 0's alias acme.com:443 accepts the bare host
        {"acme.com:443", 0},
        {"acme.com:80", 1},         // site 0's alias does not take ":80"
        {"store.acme.com:443", 0},
        {"Static.Acme.Com", 2},
        {"acme.com:8443", 2},
        {"www.acme.com:8080", 2},
        {"www.acme.com", -1},
        {"nobody.example", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(indexedSite(c.host), c.site);
        EXPECT_EQ(plainSite(c.host), c.site);
    }
}

// A host is looked up by a few of its words: one that differs from a
// configured name in a single byte, wherever that byte stands, is not that
// name; the name in upper case is.
TEST(HostMatch, OneByteAnywhereTellsHostsApartAndCaseDoesNot) {
    for (int length = 1; length <= 60; ++length) {
        std::string name;
        for (int i = 0; i < length; ++i) name += static_cast<char>('a' + (i * 7) % 26);
        installConfig(copy, makeConfig({{"unrelated.example", {}, {}}, {name, {}, {}}}));
        SCOPED_TRACE(name);
        for (int at = 0; at < length; ++at) {
            std::string other = name;
            other[at] = '0';
            EXPECT_EQ(indexedSite(other), -1) << "byte " << at;
            other[at] = static_cast<char>(name[at] - 32);  // the same letter in upper case
            EXPECT_EQ(indexedSite(other), 1) << "byte " << at;
        }
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(c - 32);
        EXPECT_EQ(indexedSite(upper), 1);
        EXPECT_EQ(indexedSite(name + ":80"), 1);
    }
}

TEST(HostMatch, EmptyHostOrNoSiteGivesNone) {
    installConfig(copy, makeConfig({}));
    EXPECT_EQ(indexedSite("www.acme.com"), -1);
    installConfig(copy, makeConfig({{"www.acme.com", {}, {}}}));
    EXPECT_EQ(indexedSite(""), -1);
    RequestInfo info;
    info.site = 7;
    getMatchWebSite(copy, nullptr, 3, &info);
    EXPECT_EQ(info.site, 7) << "an absent host leaves the record unchanged";
}

// ---- URI against one pattern -----------------------------------------------

struct PatternCase {
    const char* pattern;
    const char* uri;
    int expected;
};

const PatternCase patternCases[] = {
    {"/index.html", "/index.html", 1},
    {"/index.html", "/index.html?x=1", 0},
    {"/index.html", "/index.htm", 0},
    {"/abc.htm", "/abc.htm", 1},          // parts of at most 8 bytes, URIs of 8 and more
    {"/abc.htm", "/abc.html", 0},
    {"/abc.htm", "/abc.htmm", 0},         // same last byte: only the length tells
    {"/abc.htm", "/abc.ht", 0},
    {"/abcdefg*", "/abcdefg", 1},
    {"/abcdefg*", "/abcdefgh/i", 1},
    {"/abcdefg*", "/abcdefX/i", 0},
    {"/a*", "/a/b/c/d/e", 1},
    {"/index.html", "/INDEX.html", 0},
    {"/images/*", "/images/", 1},
    {"/images/*", "/images/a/b.png", 1},
    {"/images/*", "/image", 0},
    {"/images/*", "/x/images/a", 0},
    {"*.gif", "/a/b.gif", 1},
    {"*.gif", "/a.gif.gif", 0},           // only the first occurrence is tried
    {"*.gif", ".gif", 1},
    {"*.gif", "/a.gifx", 0},
    {"*", "/anything", 1},
    {"*", "", 1},
    {"/a*c", "/abc", 1},
    {"/a*c", "/ac", 1},
    {"/a*c", "/abcd", 0},
    {"/a*c", "/xabc", 0},
    {"*/cart/*", "/shop/cart/view", 1},
    {"*/cart/*", "/shop/carts", 0},
    {"/a**b", "/ab", 1},                  // two stars in a row: an empty part
    {"/shop/*/item*.jsp", "/shop/x/item12.jsp", 1},
    {"/shop/*/item*.jsp", "/shop/x/item12.jsp?a=.jsp", 0},
    {"/shop/*/item*.jsp", "/shop/item.jsp", 0},
    {"*a*b*", "xxaxxbxx", 1},
    {"*a*b*", "xxbxxaxx", 0},
    {"/%7Euser/*", "/%7Euser/page", 1},
    {"/~user/*", "/%7Euser/page", 0},     // compared in the encoded form
    {"/0123456789abcdef*", "/0123456789abcdef/more", 1},
    {"/0123456789abcdef*", "/0123456789abcdeX/more", 0},
    {"*0123456789abcdef.html", "/x/0123456789abcdef.html", 1},
    {"*0123456789abcdef.html", "/x/0123456789abcdeF.html", 0},
    // literals searched for by looking at a few pairs of the URI's bytes
    {"*/checkout/*", "/checkout/", 1},
    {"*/checkout/*", "/shop/checkout", 0},
    {"*/checkout/*", "/shop/checkout_x", 0},       // all but the last byte
    {"*/0123456789abcd/*", "/x/0123456789abcd/", 1},
    {"*/0123456789abcd/*", "/x/0123456789abcd_", 0},
    {"*aaaa*abcd*", "baaaaabcd", 1},      // the earlier of two places found at one look
    {"*aaaa*abcd*", "baaaabcd", 0},
    {"*/reports/*.pdf", "/a/reports/x.pdf", 1},
    {"*/reports/*.pdf", "/a/reports/x.pdf.pdf", 0},
    {"*/reports/*.pdf", "/x.pdf/reports/", 0},
    {"*/reports/*summary.pdf", "/a/reports/q3-summary.pdf", 1},
    {"*/reports/*summary.pdf", "/a/reports/q3-Summary.pdf", 0},  // the end's last 8 bytes alike, not its first
};

TEST(PatternMatch, SectionAndIndexedCategoryAgree) {
    for (const PatternCase& c : patternCases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.uri);
        CategorySection section;
        qvtest::setPattern(section, c.pattern);
        const int len = static_cast<int>(std::strlen(c.uri));
        EXPECT_EQ(matchSection(c.uri, len, &section), c.expected);
        if (len == 0) continue;  // an empty URI is never matched against categories
        installConfig(copy, makeConfig({{"h", {}, {{"c0", {"/never-matches-anything"}}, {"c1", {c.pattern}}}}}));
        RequestInfo info;
        reinitializeRequestInfo(&info);
        info.site = 0;
        matchCategory(copy, c.uri, len, &info);
        ASSERT_EQ(info.categoryCount, c.expected);
        if (c.expected) {
            EXPECT_EQ(info.categories[0], 1);
        }
    }
}

TEST(PatternMatch, StoredFormsOfStars) {
    CategorySection s;
    qvtest::setPattern(s, "*");
    EXPECT_EQ(s.partCount, 1);
    EXPECT_EQ(s.partLength[0], 0);
    EXPECT_EQ(s.leadingWildcard, 1);
    EXPECT_EQ(s.trailingWildcard, 1);
    // A section with no parts matches every URI.
    s.partCount = 0;
    EXPECT_EQ(matchSection("/x", 2, &s), 1);
}

// The categories the installed copy's first site gives a URI.
std::vector<int> categoriesOfFirstSite(const char* uri) {
    RequestInfo info;
    reinitializeRequestInfo(&info);
    info.site = 0;
    matchCategory(copy, uri, static_cast<int>(std::strlen(uri)), &info);
    return std::vector<int>(info.categories, info.categories + info.categoryCount);
}

struct UriCategories {
    const char* uri;
    std::vector<int> categories;  // of the first site, in order
};

void expectCategoriesOfFirstSite(std::initializer_list<UriCategories> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(categoriesOfFirstSite(c.uri), c.categories);
    }
}

TEST(CategoryMatch, ListsEveryMatchingCategoryInOrder) {
    installConfig(copy, makeConfig({{"h",
                                   {},
                                   {
                                       {"images", {"/img/*"}},
                                       {"none", {}},
                                       {"java", {"*.jsp", "*.do"}},
                                       {"shop", {"/nothing", "/shop/*"}},
                                       {"api", {"/api/*"}},
                                       {"all shop", {"*/shop/*", "/shop/*"}},
                                   }}}));
    expectCategoriesOfFirstSite({
        {"/shop/cart.jsp", {2, 3, 5}},
        {"/img/a.gif", {0}},
        {"/x/shop/y", {5}},
        {"/nothing", {3}},
        {"/", {}},
    });
}

// A site whose every pattern is searched for through its pair sample: a
// category is listed once whichever of its sections matched, and an open
// "*A*B" section is decided by its end as a whole.
TEST(CategoryMatch, SampledSiteListsEachCategoryOnce) {
    installConfig(copy, makeConfig({{"h",
                                   {},
                                   {
                                       {"summaries", {"*/reports/*summary.pdf"}},
                                       {"reports", {"*/reports/*.pdf", "*/checkout/*"}},
                                       {"checkout", {"*/checkout/*"}},
                                       {"search", {"*search?q=*"}},
                                   }}}));
    ASSERT_EQ(copy.sites[0].route, SAMPLE_ROUTE);
    expectCategoriesOfFirstSite({
        {"/a/reports/q3-summary.pdf", {0, 1}},
        {"/a/reports/q3-Summary.pdf", {1}},  // the end's last 8 bytes alike, not its first
        {"/x/checkout/reports/a.pdf", {1, 2}},
        {"/site/search?q=shoes", {3}},
        {"/reports/a.pdf/x", {}},
    });
}

TEST(CategoryMatch, NoSiteOrEmptyUriGivesNone) {
    installConfig(copy, makeConfig({{"h", {}, {{"all", {"*"}}}}}));
    RequestInfo info;
    reinitializeRequestInfo(&info);
    info.site = -1;
    info.categoryCount = 3;
    matchCategory(copy, "/x", 2, &info);
    EXPECT_EQ(info.categoryCount, 0);
    info.site = 0;
    matchCategory(copy, "/x", 0, &info);
    EXPECT_EQ(info.categoryCount, 0);
    info.site = 5;  // beyond the configured sites
    matchCategory(copy, "/x", 2, &info);
    EXPECT_EQ(info.categoryCount, 0);
}

// The caller's text may be the server's own read buffer: nothing is ever
// written into it, and nothing past its length is read.
TEST(CategoryMatch, CallersTextIsNeitherWrittenNorOverread) {
    installConfig(copy, makeConfig({{"www.acme.com", {}, {{"c", {"*.gif", "/shop/*", "*a*b*c*"}}}}}));
    const long page = sysconf(_SC_PAGESIZE);
    char* mem = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(munmap(mem + page, page), 0);  // the byte after the text is unmapped
    const char uri[] = "/shop/b.gif";
    const int len = sizeof uri - 1;
    char* text = mem + page - len;
    std::memcpy(text, uri, len);
    ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);  // and the text read-only

    RequestInfo info;
    reinitializeRequestInfo(&info);
    getMatchWebSite(copy, "www.acme.com", 12, &info);
    ASSERT_EQ(info.site, 0);
    matchCategory(copy, text, len, &info);
    EXPECT_EQ(info.categoryCount, 1);
    matchCategoryPlain(copy, text, len, &info);
    EXPECT_EQ(info.categoryCount, 1);
    const char host[] = "WWW.ACME.COM:443";
    char* hostText = mem + page - (sizeof host - 1);
    ASSERT_EQ(mprotect(mem, page, PROT_READ | PROT_WRITE), 0);
    std::memcpy(hostText, host, sizeof host - 1);
    ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);
    getMatchWebSite(copy, hostText, sizeof host - 1, &info);
    EXPECT_EQ(info.site, 0);
    munmap(mem, page);
}

// ---- refreshing the copy -----------------------------------------------------

class ConfigRefresh : public testing::Test {
protected:
    void SetUp() override {
        ConfigArea empty = makeConfig({});
        empty.configVersion = 0;
        installConfig(copy, empty);
    }
};

TEST_F(ConfigRefresh, CopiesOnlyWhenTheVersionGrew) {
    ConfigArea store = makeConfig({{"a.com", {}, {}}});
    store.configVersion = CONFIG_NONE;
    EXPECT_EQ(refreshConfigCopy(copy, &store), 0);
    store.configVersion = STORE_REMOVED;
    EXPECT_EQ(refreshConfigCopy(copy, &store), 0);
    EXPECT_EQ(copy.area.siteCount, 0);

    store.configVersion = 1000;
    EXPECT_EQ(refreshConfigCopy(copy, &store), 1);
    EXPECT_EQ(indexedSite("a.com"), 0);

    // A second push in the same second is not seen by a copy that holds the first.
    qvtest::setSite(store, 0, {"b.com", {}, {}});
    EXPECT_EQ(refreshConfigCopy(copy, &store), 0);
    EXPECT_EQ(indexedSite("b.com"), -1);
    store.configVersion = 1001;
    EXPECT_EQ(refreshConfigCopy(copy, &store), 1);
    EXPECT_EQ(indexedSite("b.com"), 0);
    EXPECT_EQ(indexedSite("a.com"), -1);
}

// A store is writable by every local user: whatever it holds, the copy is
// made safe before anything classifies against it.
TEST_F(ConfigRefresh, CorruptStoreIsClampedAndTerminated) {
    ConfigArea store;
    std::memset(&store, 0x7F, sizeof store);  // every count huge, no text terminated
    store.configVersion = 5;
    ASSERT_EQ(refreshConfigCopy(copy, &store), 1);
    EXPECT_EQ(copy.area.siteCount, MAX_WEB_SITES);
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        EXPECT_EQ(copy.area.categoryCount[s], MAX_CATEGORIES);
        EXPECT_EQ(copy.area.aliasCount[s], MAX_SITE_ALIASES);
        EXPECT_EQ(std::strlen(copy.area.siteName[s]), HOST_NAME_WIDTH - 1u);
        const CategorySection& sec = copy.area.category[s][14].section[5];
        EXPECT_EQ(sec.partCount, MAX_SECTION_PARTS);
        EXPECT_EQ(sec.partLength[5], PATTERN_PART_WIDTH - 1);
        EXPECT_EQ(copy.area.category[s][14].sectionCount, MAX_SECTIONS);
    }
    std::string longHost(HOST_NAME_WIDTH - 1, 0x7F);
    EXPECT_EQ(indexedSite(longHost), 0);
    EXPECT_EQ(plainSite(longHost), 0);
    RequestInfo info;
    reinitializeRequestInfo(&info);
    info.site = 9;
    std::string uri(300, 0x7F);
    matchCategory(copy, uri.data(), static_cast<int>(uri.size()), &info);
    EXPECT_EQ(info.categoryCount, MAX_CATEGORIES);

    std::memset(&store, 0xFF, sizeof store);  // every count negative
    store.configVersion = 6;
    ASSERT_EQ(refreshConfigCopy(copy, &store), 1);
    EXPECT_EQ(copy.area.siteCount, 0);
    EXPECT_EQ(copy.area.category[3][2].section[1].partLength[4], 0);
    EXPECT_EQ(indexedSite("x"), -1);
}

// ---- the index against the plain walk ----------------------------------------

// Random configurations over a small alphabet (so that names, ports and
// patterns collide often), random hosts and URIs: the index must answer
// exactly as the plain walk. The long form builds URIs of up to several
// hundred bytes from the configured patterns' own pieces, so that long
// literals, late first occurrences and positions past the scan's cap are met.
struct DifferentialScale {
    const char* name;
    int hostLength, patternLength, fillerLength;
    bool uriFromPieces;
    int minCategoriesFound;   // so that the comparison is known to mean something
    int categories, patterns; // per site and per category: at most
    int leastCategories, leastPatterns;  // and at least
    bool longLiterals = false;  // patterns of literals of mostly 4 to 9 bytes, stars around and between
};

class Differential : public testing::TestWithParam<DifferentialScale> {};

TEST_P(Differential, IndexAgreesWithPlainWalk) {
    const DifferentialScale scale = GetParam();
    std::mt19937 rng(20261216);
    const char hostAlphabet[] = "aAb.:8043";
    const char uriAlphabet[] = "/ab.*c";
    auto pick = [&](const char* alphabet, int maxLen) {
        std::string s;
        int len = static_cast<int>(rng() % (maxLen + 1));
        for (int i = 0; i < len; ++i) s += alphabet[rng() % std::strlen(alphabet)];
        return s;
    };
    int sitesFound = 0, categoriesFound = 0, longUris = 0, sampledSites = 0, sampleRouteSites = 0;
    int manyLiteralSites = 0, fewLiteralSites = 0, searchThenEndSections = 0;
    for (int round = 0; round < 300; ++round) {
        ConfigArea c = makeConfig({});
        c.siteCount = 1 + rng() % MAX_WEB_SITES;
        std::vector<std::string> names, pieces;
        for (int s = 0; s < c.siteCount; ++s) {
            qvtest::SiteSetup setup{pick(hostAlphabet, scale.hostLength), {}, {}};
            names.push_back(setup.name);
            for (int a = rng() % 4; a > 0; --a) {
                setup.aliases.push_back(pick(hostAlphabet, scale.hostLength));
                names.push_back(setup.aliases.back());
            }
            auto between = [&](int least, int most) { return least + static_cast<int>(rng() % (most - least + 1)); };
            for (int k = between(scale.leastCategories, scale.categories); k > 0; --k) {
                qvtest::CategorySetup cat{"c", {}};
                for (int p = between(scale.leastPatterns, scale.patterns); p > 0; --p) {
                    if (scale.longLiterals) {
                        // Searched for anywhere, mostly; now and then a short
                        // literal or one that starts or ends the URI.
                        auto literal = [&] {
                            std::string l = pick("/ab.c", 9);
                            while (l.size() < 4 && rng() % 8) l += "ab/."[rng() % 4];
                            return l;
                        };
                        std::string pattern = rng() % 5 ? "*" : "";
                        for (int parts = 1 + rng() % 3; parts > 0; --parts) pattern += literal() + "*";
                        if (rng() % 4 == 0) pattern.pop_back();
                        cat.patterns.push_back(pattern);
                    } else {
                        cat.patterns.push_back(pick(uriAlphabet, scale.patternLength));
                    }
                    std::string piece;
                    for (char ch : cat.patterns.back() + "*") {
                        if (ch != '*') {
                            piece += ch;
                        } else if (!piece.empty()) {
                            pieces.push_back(piece);
                            piece.clear();
                        }
                    }
                }
                setup.categories.push_back(cat);
            }
            qvtest::setSite(c, s, setup);
        }
        installConfig(copy, c);
        for (int s = 0; s < c.siteCount; ++s) {
            sampledSites += copy.sites[s].route != WIDE_ROUTE && copy.sites[s].small.sample.covered;
            sampleRouteSites += copy.sites[s].route == SAMPLE_ROUTE;
            if (copy.sites[s].route == SAMPLE_ROUTE)
                (copy.sites[s].small.sample.literals > OPEN_TABLE_LITERALS ? manyLiteralSites : fewLiteralSites)++;
            for (const CompiledSection& section : copy.sites[s].section)
                searchThenEndSections += section.source && section.searchThenEnd;
        }
        for (int probe = 0; probe < 200; ++probe) {
            std::string host = pick(hostAlphabet, scale.hostLength + 2);
            if (rng() % 2) host = names[rng() % names.size()] + (rng() % 2 ? ":80" : "");
            for (const char* port : {static_cast<const char*>(nullptr), ":80", ":443"})
                ASSERT_EQ(indexedSite(host, port), plainSite(host, port)) << host;
            sitesFound += plainSite(host) >= 0;
            std::string uri = pick(uriAlphabet, scale.fillerLength);
            if (scale.uriFromPieces)
                for (int k = rng() % 7; k > 0 && !pieces.empty(); --k)
                    uri += pieces[rng() % pieces.size()] + pick(uriAlphabet, scale.fillerLength);
            RequestInfo fast, plain;
            reinitializeRequestInfo(&fast);
            reinitializeRequestInfo(&plain);
            fast.site = plain.site = static_cast<int>(rng() % c.siteCount);
            matchCategory(copy, uri.data(), static_cast<int>(uri.size()), &fast);
            matchCategoryPlain(copy, uri.data(), static_cast<int>(uri.size()), &plain);
            ASSERT_EQ(std::vector<int>(fast.categories, fast.categories + fast.categoryCount),
                      std::vector<int>(plain.categories, plain.categories + plain.categoryCount))
                << "uri " << uri;
            categoriesFound += plain.categoryCount > 0;
            longUris += uri.size() > 300;
        }
    }
    // The comparison means something only if both sides often find something.
    EXPECT_GT(sitesFound, 3000);
    EXPECT_GT(categoriesFound, scale.minCategoriesFound);
    if (scale.fillerLength >= 50) {
        EXPECT_GT(longUris, 1000);
    }
    if (scale.longLiterals) {
        EXPECT_GT(sampledSites, 1000);
        EXPECT_GT(sampleRouteSites, 100);  // sites whose every pattern goes through the sample
        // Sample-route sites of few literals and of many (their open GENERAL
        // sections found in two ways), and patterns "*A*B".
        EXPECT_GT(fewLiteralSites, 100);
        EXPECT_GT(manyLiteralSites, 10);
        EXPECT_GT(searchThenEndSections, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, Differential,
                         testing::Values(DifferentialScale{"short", 7, 12, 16, false, 3000, 5, 3, 0, 0},
                                         DifferentialScale{"long", 40, 60, 70, true, 500, 5, 3, 0, 0},
                                         // sites of (mostly) more than 64 patterns
                                         DifferentialScale{"wide", 7, 12, 16, true, 3000, 15, 6, 12, 5},
                                         // literals long enough to be sampled, at several places of a URI
                                         DifferentialScale{"sampled", 7, 12, 12, true, 3000, 5, 3, 1, 1, true}),
                         [](const testing::TestParamInfo<DifferentialScale>& info) { return info.param.name; });

}  // namespace

namespace {

// A front end that classifies on several threads keeps two copies and
// refreshes only the one no thread reads: nothing ties classification to
// one copy, and refreshing one leaves the other as it was.
TEST(ConfigCopies, EachCopyClassifiesWithItsOwnConfigurationWhateverTheOtherTakes) {
    static ConfigCopy first, second;
    ConfigArea a = makeConfig({{"a.test", {}, {{"x", {"/x/*"}}}}});
    ConfigArea b = makeConfig({{"b.test", {}, {{"y", {"/y/*"}}, {"x", {"/x/*"}}}}});
    a.configVersion = 10;
    b.configVersion = 20;
    ASSERT_EQ(refreshConfigCopy(first, &a), 1);
    ASSERT_EQ(refreshConfigCopy(second, &b), 1);
    auto classify = [](const ConfigCopy& c, const char* host, const char* uri) {
        RequestInfo info;
        reinitializeRequestInfo(&info);
        getMatchWebSite(c, host, static_cast<int>(std::strlen(host)), &info);
        matchCategory(c, uri, static_cast<int>(std::strlen(uri)), &info);
        return std::make_pair(info.site, info.categoryCount ? info.categories[0] : -1);
    };
    EXPECT_EQ(classify(first, "a.test", "/x/1"), std::make_pair(0, 0));
    EXPECT_EQ(classify(first, "b.test", "/x/1"), std::make_pair(-1, -1));
    EXPECT_EQ(classify(second, "b.test", "/x/1"), std::make_pair(0, 1));
    // The second copy takes a newer configuration; the first is untouched.
    ConfigArea c = makeConfig({{"c.test", {}, {}}});
    c.configVersion = 30;
    ASSERT_EQ(refreshConfigCopy(second, &c), 1);
    EXPECT_EQ(classify(second, "b.test", "/x/1"), std::make_pair(-1, -1));
    EXPECT_EQ(classify(first, "a.test", "/x/1"), std::make_pair(0, 0));
    EXPECT_EQ(first.area.configVersion, 10);
}

// matchSection is public: a section as the store holds it, with counts and
// lengths that no writer should have stored, is matched within its fields.
TEST(PatternMatch, RawSectionsWithLengthsBeyondTheirFieldsStayInside) {
    CategorySection s{};
    s.partCount = 100;
    s.leadingWildcard = 1;
    for (auto& len : s.partLength) len = 1 << 20;
    EXPECT_EQ(matchSection("/x", 2, &s), 0);
    s.partCount = 1;
    s.partLength[0] = -5;
    s.leadingWildcard = 0;
    s.trailingWildcard = 0;
    EXPECT_EQ(matchSection("", 0, &s), 1) << "a negative length is an empty part";
}

}  // namespace
