// The store inspector as an operator runs it: table and JSON forms, read-only,
// hostile texts, and the errors for segments that are missing or not a store.
#include "reporter_core.h"
#include "test_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "processes.h"
#include "temp_home.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Exit status and captured text of one run. The command redirects stderr into stdout, so out holds
// warnings and error messages beside the normal output and tests can compare the complete text.
struct ToolRun {
    int status;
    std::string out;
};

// Compared in full for bad arguments and as a prefix for --help. A blank or line break changed in
// the tool's usage text has to be changed here too.
const char USAGE[] =
    "usage: qvstore list [--json]\n"
    "       qvstore show [--json] [--watch SECONDS] [SERVER]\n"
    "       qvstore serve --listen ADDRESS:PORT [--interval SECONDS]\n"
    "       qvstore [--json] SHMID STRUCTURES\n";

ToolRun qvstore(const std::string& args) {
    // Only the tool's path is quoted. The arguments go in as they are, so that the shell splits
    // them into words and an empty string means no argument. A caller must itself quote what the
    // shell would expand, as the show tests do with '*:80'.
    const std::string command = std::string("'") + QVSTORE + "' " + args + " 2>&1";
    std::string out;
    const int code = qvtest::runCommand(command, &out);
    return {code, out};
}

// A store with one configured site of one category, and figures in both structures.
void configure(TestStore& store) {
    const char* names[] = {"checkout"};
    const char* patterns[] = {"/shop/*|*.gif|/a*b"};
    const char* aliases[] = {"example.com"};
    // Zeroing the struct leaves p.site at 0, so the push goes to the first site. The struct holds
    // pointers into the local arrays above, which live until the push has returned.
    SiteConfigPush p = {};
    p.categoryNames = names;
    p.categoryPatterns = patterns;
    p.categoryCount = 1;
    p.period = 60;
    p.siteName = "www.example.com";
    p.siteCount = 1;
    p.aliases = aliases;
    p.aliasCount = 1;
    // A push answers 1 for success. It stores a third of the period, so the 60 above becomes the
    // publishPeriod of 20 that the table and JSON tests expect.
    ASSERT_EQ(pushSiteConfig(store.shmid(), store.address(), p), 1);
    // A push sets the version from the clock. The fixed value has to go in after it, or the
    // expected output would differ from run to run.
    store.config().configVersion = 1700000000;
    // Structure 0 gets only totals, structure 1 only a site and a category, so output that mixes
    // up structures or flags shows. The running figures 1 to 20 do the same for columns.
    // NOT_MEASURED takes the place of the 4 and is printed as a plain -5.
    store.publishTotals(0, CounterBlock{1, 2, 3, NOT_MEASURED, 5, 6, 7, 8, 9, 10});
    store.publishSite(1, 0, CounterBlock{11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    store.publishCategory(1, 0, 0, CategoryResult{300, 4, 1, 0, 2, 0, 1.5});
}

TEST(QvStore, TableShowsConfigurationFlagsAndFigures) {
    TestStore store(2);
    configure(store);
    const ToolRun r = qvstore(std::to_string(store.shmid()) + " 2");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string sem0 = std::to_string(store.result(0).semaphoreId);
    const std::string sem1 = std::to_string(store.result(1).semaphoreId);
    // The segment and semaphore ids come from the kernel and are inserted at run time; the rest is
    // literal, column widths included. The size also follows from the structure count: one
    // structure makes 316112 bytes (the error test's 316128 less its 16 extra), and the second
    // adds 5256 to reach 321368.
    const std::string expected =
        "Store " + std::to_string(store.shmid()) + ": 321368 bytes, 2 structures\n"
        "Configuration\n"
        "  version        1700000000\n"
        "  publishPeriod  20\n"
        "  masterPid      -1\n"
        "  siteCount      1\n"
        "  site 0  www.example.com\n"
        "    alias 0  example.com\n"
        "    category 0  checkout\n"
        "      pattern 0  /shop/*\n"
        "      pattern 1  *.gif\n"
        "      pattern 2  /a*b\n"
        "Structure 0  semaphore " + sem0 + "  updated: totals 1, sites 0, categories 0\n"
        "                   conns        reqs        sent        recv      errors     aborted        open         3xx         4xx         5xx\n"
        "  totals               1           2           3          -5           5           6           7           8           9          10\n"
        "  site 0               0           0           0           0           0           0           0           0           0           0\n"
        "  category          sent        reqs      errors     aborted    inFlight        timeSum\n"
        "  0/0                  0           0           0           0           0       0.000000\n"
        "Structure 1  semaphore " + sem1 + "  updated: totals 0, sites 1, categories 1\n"
        "                   conns        reqs        sent        recv      errors     aborted        open         3xx         4xx         5xx\n"
        "  totals               0           0           0           0           0           0           0           0           0           0\n"
        "  site 0              11          12          13          14          15          16          17          18          19          20\n"
        "  category          sent        reqs      errors     aborted    inFlight        timeSum\n"
        "  0/0                300           4           1           0           2       1.500000\n";
    EXPECT_EQ(r.out, expected);
    // Read-only: no flag was cleared.
    EXPECT_EQ(store.result(0).totalsUpdated, 1);
    // Structure 1 had these two flags raised by configure(). A tool that consumed like a reporter
    // would have cleared what it read, and the agent would then miss those figures.
    EXPECT_EQ(store.result(1).sitesUpdated, 1);
    EXPECT_EQ(store.result(1).categoriesUpdated, 1);
}

TEST(QvStore, JsonCarriesTheSameFacts) {
    TestStore store(2);
    configure(store);
    const ToolRun r = qvstore("--json " + std::to_string(store.shmid()) + " 2");
    ASSERT_EQ(r.status, 0) << r.out;
    // Parsing first means key order and white space don't matter, unlike in the table test. The
    // ASSERT on the status above comes before it because an error text would make parse() throw.
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["shmid"], store.shmid());
    EXPECT_EQ(j["structures"], 2);
    EXPECT_EQ(j["config"]["configVersion"], 1700000000);
    EXPECT_EQ(j["config"]["publishPeriod"], 20);
    EXPECT_EQ(j["config"]["masterPid"], -1);
    const auto& site = j["config"]["sites"][0];
    EXPECT_EQ(site["name"], "www.example.com");
    EXPECT_EQ(site["aliases"], nlohmann::json::array({"example.com"}));
    EXPECT_EQ(site["categories"][0]["name"], "checkout");
    EXPECT_EQ(site["categories"][0]["patterns"], nlohmann::json::array({"/shop/*", "*.gif", "/a*b"}));
    const auto& s0 = j["results"][0];
    EXPECT_EQ(s0["semaphoreId"], store.result(0).semaphoreId);
    EXPECT_EQ(s0["totalsUpdated"], 1);
    // The marker for a figure that was not measured passes through as the number -5, not as null
    // or a missing key, so a consumer of the JSON has to know it.
    EXPECT_EQ(s0["totals"]["bytesReceived"], -5);
    EXPECT_EQ(s0["totals"]["status5xx"], 10);
    const auto& s1 = j["results"][1];
    EXPECT_EQ(s1["sitesUpdated"], 1);
    EXPECT_EQ(s1["sites"][0]["counters"]["connections"], 11);
    EXPECT_EQ(s1["sites"][0]["categories"][0]["requests"], 4);
    EXPECT_EQ(s1["sites"][0]["categories"][0]["responseTimeSum"], 1.5);
    EXPECT_EQ(store.result(0).totalsUpdated, 1);
}

TEST(QvStore, HostileTextsAndCountsStayInsideTheirFields) {
    TestStore store(1);
    ConfigArea& c = store.config();
    // The counts are written straight into shared memory, past what a push would store. The reader
    // has to bound them itself: 99 sites are shown as MAX_WEB_SITES, 1000 aliases as
    // MAX_SITE_ALIASES and -7 categories as none.
    c.siteCount = 99;
    c.aliasCount[0] = 1000;
    c.categoryCount[0] = -7;
    // An unterminated name with quotes, a backslash, an escape sequence and a byte that is not UTF-8.
    std::memset(c.siteName[0], 'x', HOST_NAME_WIDTH);
    // Exactly 12 bytes are copied, without the literal's terminator, so the x filling follows at
    // once and runs to the end of the field. They are five printable characters, four bytes of
    // escape sequence, a lone 0xff and a valid two-byte character.
    std::memcpy(c.siteName[0], "a\"b\\c\x1b[2J\xff\xc3\xa9", 12);
    c.category[1][0].sectionCount = 50;
    c.categoryCount[1] = 1;
    // Part count, part length and the missing terminators would each lead a trusting reader out of
    // the section into its neighbours. A normal exit and JSON that parses show that the tool
    // stopped at the field sizes.
    c.category[1][0].section[0].partCount = 99;
    c.category[1][0].section[0].partLength[0] = 5000;
    std::memset(c.category[1][0].section[0].part, 'p', sizeof c.category[1][0].section[0].part);
    c.configVersion = 1;

    const ToolRun json = qvstore("--json " + std::to_string(store.shmid()) + " 1");
    ASSERT_EQ(json.status, 0) << json.out;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["config"]["sites"].size(), static_cast<std::size_t>(MAX_WEB_SITES));
    const std::string name = j["config"]["sites"][0]["name"];
    // The lone 0xff turns into the three bytes of U+FFFD while the valid two-byte character stays,
    // so the 12 stored bytes come back as 14. The complete name grows by the same two bytes.
    EXPECT_EQ(name.substr(0, 14), "a\"b\\c\x1b[2J\xef\xbf\xbd\xc3\xa9");
    EXPECT_EQ(name.size(), HOST_NAME_WIDTH + 2u) << "unterminated: cut at its field, one byte became U+FFFD";
    EXPECT_EQ(j["config"]["sites"][0]["aliases"].size(), static_cast<std::size_t>(MAX_SITE_ALIASES));
    EXPECT_EQ(j["config"]["sites"][0]["categories"].size(), 0u);
    EXPECT_EQ(j["config"]["sites"][1]["categories"][0]["patterns"].size(), static_cast<std::size_t>(MAX_SECTIONS));

    const ToolRun table = qvstore(std::to_string(store.shmid()) + " 1");
    ASSERT_EQ(table.status, 0);
    // The table escapes bytes that could act on a terminal: ESC becomes \x1b and the lone 0xff
    // becomes \xff. The backslash itself becomes \x5c, so a stored backslash can't be mistaken for
    // the start of an escape. The quote and the valid UTF-8 character are printed as they are.
    EXPECT_NE(table.out.find("site 0  a\"b\\x5cc\\x1b[2J\\xff\xc3\xa9xxx"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
}

TEST(QvStore, MoreStructuresThanTheSegmentHoldsShowsWhatItHolds) {
    TestStore store(1);
    const ToolRun r = qvstore("--json " + std::to_string(store.shmid()) + " 40");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string warning = "qvstore: segment " + std::to_string(store.shmid()) + " holds only 1 structure\n";
    // The warning arrives in the same string as the JSON because the streams are merged. It is cut
    // off by its length before the rest is parsed. The status stays 0, as the one structure that
    // exists was shown.
    ASSERT_EQ(r.out.substr(0, warning.size()), warning);
    const auto j = nlohmann::json::parse(r.out.substr(warning.size()));
    EXPECT_EQ(j["structures"], 1);
    EXPECT_EQ(j["results"].size(), 1u);
}

TEST(QvStore, ErrorsForMissingSegmentsSegmentsThatAreNotStoresAndBadArguments) {
    int missing;
    {
        // The inner scope ends the segment's life before the tool runs, so the id is one the
        // kernel did hand out but that no longer names anything.
        RawSegment gone(storeSegmentSize(1));
        missing = gone.shmid();
    }
    ToolRun r = qvstore(std::to_string(missing) + " 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "qvstore: no shared memory segment " + std::to_string(missing) + "\n");

    // Large enough for one structure, yet 16 bytes too long. A store's size must match a whole
    // number of structures exactly, so 316112 + 16 = 316128 is refused by size alone.
    RawSegment other(storeSegmentSize(1) + 16);
    r = qvstore(std::to_string(other.shmid()) + " 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "qvstore: segment " + std::to_string(other.shmid()) + " is not a store (316128 bytes)\n");

    // Status 2 with the usage text means the arguments were not understood; status 1 above means
    // they were, but the store could not be read. The list includes an id too large for 32 bits, a
    // watch and a serve interval of 0, and options that lack their value.
    for (const char* args : {"", "1", "--json", "x 1", "1 -1", "1 2 3", "--yaml 1 1", "99999999999 1", "list --yaml",
                             "list x", "show --watch 0", "show --watch x", "show --watch", "show a b", "show --yaml",
                             "serve", "serve --listen", "serve --listen 127.0.0.1:0 --interval 0", "serve 1"}) {
        r = qvstore(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, USAGE) << args;
    }
}

TEST(QvStore, HelpTellsThatServeConsumesInPlaceOfTheAgent) {
    const ToolRun r = qvstore("--help");
    EXPECT_EQ(r.status, 0);
    // rfind() with position 0 can match only at the start, which makes this a starts-with check.
    // The help text may go on after the usage.
    EXPECT_EQ(r.out.rfind(USAGE, 0), 0u) << r.out;
    // Line breaks and indentation are part of the searched text here and in the next check, so
    // wrapping the help differently makes them fail.
    EXPECT_TRUE(r.out.find("It CONSUMES the stores'\n       figures, as the agent does") != std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find("alternative to the agent, never to be run on a store that the agent\n       also reads") !=
                std::string::npos)
        << r.out;
}

// ---- registered servers ---------------------------------------------------------

std::string registrationFile(long pid) { return qvtest::agentHomeDir() + "/config/webadapter." + std::to_string(pid); }

// A registration file in the test agent home, removed at the end.
class Registered {
public:
    // The file name is derived from the process id alone. Two objects for one id would share a
    // file, and the first to be destroyed would remove it for both.
    Registered(long pid, const std::string& text) : path_(registrationFile(pid)) {
        EXPECT_TRUE(qvtest::writeFile(path_, text));
    }
    ~Registered() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// listen may name several listeners separated by commas. The complete text serves as the server's
// name, and a single listener out of it can also be used to find the server.
std::string registration(const std::string& listen, int shmid, const char* type, int structures) {
    return "Listen=" + listen + "\nShmid=" + std::to_string(shmid) + "\nServer_Type=" + type +
           "\nStructures=" + std::to_string(structures) + "\n";
}

// The id of a process that has exited and been reaped.
pid_t deadPid() {
    const pid_t pid = fork();
    // _exit() leaves without running exit handlers or flushing the output buffers copied from the
    // parent, which would otherwise print the test's pending output twice.
    if (pid == 0) _exit(0);
    // Until it is waited for, an exited child remains a zombie whose process id still exists, and
    // a check by process id would take it for alive.
    waitpid(pid, nullptr, 0);
    return pid;
}

// A store-sized segment whose creating process is gone; removed at the end.
class OrphanSegment {
public:
    // The kernel records the process that calls shmget() as the creator, so a child has to make
    // the segment itself. The segment outlives that child, since System V segments stay until they
    // are removed. The id travels back through a pipe because the child's memory is separate.
    explicit OrphanSegment(int structures) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        creator_ = fork();
        if (creator_ == 0) {
            const int id = shmget(IPC_PRIVATE, storeSegmentSize(structures), IPC_CREAT | 0600);
            (void)!write(fds[1], &id, sizeof id);
            _exit(0);
        }
        // With the parent's write end closed, read() returns 0 if the child ends without writing,
        // and the check fails instead of blocking.
        close(fds[1]);
        EXPECT_EQ(read(fds[0], &shmid_, sizeof shmid_), static_cast<ssize_t>(sizeof shmid_));
        close(fds[0]);
        waitpid(creator_, nullptr, 0);
    }
    ~OrphanSegment() { shmctl(shmid_, IPC_RMID, nullptr); }
    int shmid() const { return shmid_; }
    pid_t creator() const { return creator_; }

private:
    int shmid_ = -1;
    pid_t creator_ = -1;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(QvStoreList, RegisteredServersAliveOrGoneAndStoresLeftBehind) {
    TestStore live(1);
    OrphanSegment orphan(2);
    RawSegment other(4096);
    const pid_t gone = deadPid();
    const pid_t gone2 = deadPid();
    const long me = getpid();
    Registered alive(me, registration("127.0.0.1:8080,127.0.0.1:8443", live.shmid(), "APACHE", 1));
    // A shim's store: registered by a process that exited once the master
    // ran, its master recorded in the store.
    OrphanSegment shim(1);
    {
        void* p = shmat(shim.shmid(), nullptr, 0);
        // The parent of the test process serves as the master: alive, but neither the test nor the
        // segment's creator. The listing can show this process id only if it takes it from the
        // store.
        static_cast<ConfigArea*>(p)->masterPid = static_cast<int32_t>(getppid());
        shmdt(p);
    }
    Registered started(shim.creator(), registration("127.0.0.1:9090", shim.shmid(), "APACHE", 1));
    Registered dead(gone, registration("*:80", orphan.shmid(), "NS_WEB", 2));
    // Three defects in one file: an escape sequence as listener, no Server_Type line and a
    // structure count that is no number. The expected row shows them as \x1b[2J, "?" and 0.
    Registered broken(gone2, "Listen=\x1b[2J\nShmid=" + std::to_string(other.shmid()) + "\nStructures=x\n");

    const ToolRun r = qvstore("list");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto line = [](long pid, const char* state, const char* type, const std::string& shmid, int structures,
                         const char* store, const std::string& listen) {
        char buf[512];
        snprintf(buf, sizeof buf, "  %-8ld %-6s %-8s %-10s %10d  %-11s %s\n", pid, state, type, shmid.c_str(),
                 structures, store, listen.c_str());
        return std::string(buf);
    };
    // The first member is the process id in the registration's file name, which decides the order
    // of the rows. The printed id can differ: the shim's row sorts by its creator but shows its
    // master. Sorting here is needed because process ids can wrap around.
    std::vector<std::pair<long, std::string>> rows = {
        {me, line(me, "alive", "APACHE", std::to_string(live.shmid()), 1, "live", "127.0.0.1:8080,127.0.0.1:8443")},
        {gone, line(gone, "gone", "NS_WEB", std::to_string(orphan.shmid()), 2, "live", "*:80")},
        {gone2, line(gone2, "gone", "?", std::to_string(other.shmid()), 0, "not a store", "\\x1b[2J")},
        {shim.creator(), line(getppid(), "alive", "APACHE", std::to_string(shim.shmid()), 1, "live", "127.0.0.1:9090")},
    };
    std::sort(rows.begin(), rows.end());
    std::string servers = "Servers registered in " + qvtest::agentHomeDir() + "/config\n" +
                          "  MASTER   STATE  TYPE     SHMID      STRUCTURES  STORE       LISTEN\n";
    for (const auto& row : rows) servers += row.second;
    EXPECT_EQ(r.out.substr(0, servers.size()), servers);
    // Other tests' stores may be left behind too; ours is there, named by its registration.
    const std::size_t left = r.out.find("Stores left behind by servers that are gone\n");
    ASSERT_NE(left, std::string::npos) << r.out;
    char row[256];
    // The orphan's creator and the process that registered it are two different dead processes.
    // The registration in this row can therefore be found only by its Shmid.
    snprintf(row, sizeof row, "  %-10d %10d  %-8ld %s\n", orphan.shmid(), 2, static_cast<long>(orphan.creator()),
             dead.path().c_str());
    EXPECT_TRUE(contains(r.out.substr(left), row)) << r.out;
    // The blanks around the id make it match a complete column, not digits inside a longer number.
    EXPECT_FALSE(contains(r.out.substr(left), "  " + std::to_string(live.shmid()) + " ")) << "its creator lives";
    EXPECT_FALSE(contains(r.out.substr(left), "  " + std::to_string(shim.shmid()) + " ")) << "its master lives";

    const ToolRun j = qvstore("list --json");
    ASSERT_EQ(j.status, 0) << j.out;
    const auto doc = nlohmann::json::parse(j.out);
    ASSERT_EQ(doc["servers"].size(), 4u);
    // Entries are recognised by process id, so their order in the array doesn't matter. With four
    // servers and three ids tested, the last branch is left for gone2. Its name comes back as the
    // raw escape sequence, which the table had to escape.
    for (const auto& s : doc["servers"]) {
        if (s["pid"] == shim.creator()) {
            EXPECT_EQ(s["masterPid"], getppid());
            EXPECT_EQ(s["alive"], true);
        } else if (s["pid"] == me) {
            EXPECT_EQ(s["alive"], true);
            EXPECT_EQ(s["name"], "127.0.0.1:8080,127.0.0.1:8443");
            EXPECT_EQ(s["listeners"], nlohmann::json::array({"127.0.0.1:8080", "127.0.0.1:8443"}));
            EXPECT_EQ(s["store"], "live");
            EXPECT_EQ(s["registration"], alive.path());
        } else if (s["pid"] == gone) {
            EXPECT_EQ(s["alive"], false);
            EXPECT_EQ(s["type"], "NS_WEB");
        } else {
            EXPECT_EQ(s["store"], "not a store");
            EXPECT_EQ(s["name"], "\x1b[2J");
        }
    }
    bool found = false;
    for (const auto& l : doc["leftBehind"])
        if (l["shmid"] == orphan.shmid()) {
            found = true;
            EXPECT_EQ(l["creatorPid"], orphan.creator());
            EXPECT_EQ(l["registration"], dead.path());
        }
    EXPECT_TRUE(found) << j.out;
}

TEST(QvStoreList, AnEmptyAgentHomeListsNone) {
    const ToolRun r = qvstore("list");
    ASSERT_EQ(r.status, 0) << r.out;
    // Stores left by other tests may follow and are cut off here. If there are none, find() gives
    // npos and substr() takes the complete output.
    EXPECT_EQ(r.out.substr(0, r.out.find("Stores left")),
              "Servers registered in " + qvtest::agentHomeDir() + "/config\n  (none)\n");
}

TEST(QvStoreShow, AServerByPidNameOrListenerReadWithoutConsuming) {
    TestStore store(2);
    configure(store);
    const long me = getpid();
    Registered reg(me, registration("127.0.0.1:8080,127.0.0.1:8443", store.shmid(), "APACHE", 2));
    // Read by segment id first, as the reference. The show runs below must repeat this text after
    // their heading, which would fail if any earlier run had cleared a flag.
    const ToolRun direct = qvstore(std::to_string(store.shmid()) + " 2");
    ASSERT_EQ(direct.status, 0);
    const std::string heading = "Server 127.0.0.1:8080,127.0.0.1:8443: APACHE, pid " + std::to_string(me) +
                                " (alive), registered in " + reg.path() + "\n";
    // The same server by process id, by its complete name, by one of its listeners, and by no
    // argument at all, which shows the registered servers, here just one.
    for (const std::string& server : {std::to_string(me), std::string("127.0.0.1:8080,127.0.0.1:8443"),
                                     std::string("127.0.0.1:8443"), std::string()}) {
        const ToolRun r = qvstore("show " + server);
        ASSERT_EQ(r.status, 0) << server << r.out;
        EXPECT_EQ(r.out, heading + direct.out) << server;
    }
    EXPECT_EQ(store.result(0).totalsUpdated, 1);
    EXPECT_EQ(store.result(1).sitesUpdated, 1);

    const ToolRun j = qvstore("show --json 127.0.0.1:8080");
    ASSERT_EQ(j.status, 0) << j.out;
    const auto doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["server"]["pid"], me);
    EXPECT_EQ(doc["server"]["type"], "APACHE");
    EXPECT_EQ(doc["shmid"], store.shmid());
    EXPECT_EQ(doc["results"][1]["sites"][0]["counters"]["requests"], 12);
    // Without SERVER: every registered server, as an array.
    const ToolRun all = qvstore("show --json");
    ASSERT_EQ(all.status, 0) << all.out;
    const auto list = nlohmann::json::parse(all.out);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["shmid"], store.shmid());
}

TEST(QvStoreShow, UnknownAmbiguousAndStorelessServersAreNamedAsSuch) {
    TestStore store(1);
    const long me = getpid();
    const pid_t gone = deadPid();
    Registered living(me, registration("*:80", store.shmid(), "APACHE", 1));
    // The same name as the living server, but with a segment id far from the one in use, so that
    // its store is expected to be missing.
    Registered dead(gone, registration("*:80", store.shmid() + 1000000, "APACHE", 1));

    ToolRun r = qvstore("show 10.9.9.9:1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "qvstore: no server 10.9.9.9:1 is registered in " + qvtest::agentHomeDir() + "/config\n");
    // Of two servers of one name, the living one.
    r = qvstore("show '*:80'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Store " + std::to_string(store.shmid()) + ":")) << r.out;
    // The gone one by its pid: its store is missing.
    r = qvstore("show " + std::to_string(gone));
    EXPECT_EQ(r.status, 1);
    // The heading is printed although the store is missing, so the operator sees which
    // registration led to the error.
    EXPECT_EQ(r.out, "Server *:80: APACHE, pid " + std::to_string(gone) + " (gone), registered in " + dead.path() +
                         "\n  store " + std::to_string(store.shmid() + 1000000) + ": no shared memory segment " +
                         std::to_string(store.shmid() + 1000000) + "\n");
    {
        // A second living server of the same name: the name no longer says which.
        Registered second(getppid(), registration("*:80", store.shmid(), "APACHE", 1));
        r = qvstore("show '*:80'");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "qvstore: *:80 names 2 servers; name one by its process id:")) << r.out;
    }
    r = qvstore("show --json " + std::to_string(gone));
    EXPECT_EQ(r.status, 1);
    // The complete output parses, so with --json the error is carried inside the document, next to
    // the server, and not as a separate line. The status is still 1.
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["server"]["pid"], gone);
    EXPECT_EQ(doc["error"], "no shared memory segment " + std::to_string(store.shmid() + 1000000));
}

TEST(QvStoreShow, WatchShowsTheStoreAgainUntilStopped) {
    TestStore store(1);
    Registered reg(getpid(), registration("127.0.0.1:1", store.shmid(), "APACHE", 1));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The tool runs until it is signalled, so qvstore(), which waits for the end, can't be used.
    // Forking here gives the process id for kill() and a pipe that can be read meanwhile.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl(QVSTORE, "qvstore", "show", "--watch", "1", "127.0.0.1:1", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // The tool is silent between rounds. A blocking read would hold up the loop past its deadline;
    // this way read() returns -1 when nothing is there and nothing is appended.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    bool published = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each round shows what the store holds at that moment.
    auto countRounds = [&] {
        std::size_t n = 0;
        for (std::size_t at = out.find("Every 1s: "); at != std::string::npos; at = out.find("Every 1s: ", at + 1)) ++n;
        return n;
    };
    while (std::chrono::steady_clock::now() < until) {
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        // The figure is published after the first heading has been seen, so that an earlier and a
        // later round differ.
        if (!published && countRounds() >= 1) {
            store.publishTotals(0, CounterBlock{0, 4242, 0, 0, 0, 0, 0, 0, 0, 0});
            published = true;
        }
        // The third heading shows that the second round is complete. The figure is awaited as
        // well, in case it appears in a later round.
        if (countRounds() >= 3 && contains(out, "4242")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    EXPECT_GE(countRounds(), 3u) << out;
    // The text from the first heading up to the second is round one, printed before the
    // publication. Finding 4242 in it would mean that rounds are not separate readings.
    const std::size_t first = out.find("Every 1s: ");
    const std::size_t second = out.find("Every 1s: ", first + 1);
    EXPECT_FALSE(contains(out.substr(first, second - first), "4242")) << out;
    EXPECT_TRUE(contains(out, "  totals               0        4242")) << out;
    EXPECT_EQ(store.result(0).totalsUpdated, 1) << "read without consuming";
}

}  // namespace
