// The SSL bridges as a loader sees them: what each image exports, that the
// shim's symbols stay undefined in it (bound to the preloaded shim, never to
// copies of its own, never through a library the image names), that it
// cannot be loaded without the shim, the module record of both Apache 1.3
// builds, and the NSAPI bridge's log.
//
// The declarations the bridges compile against are checked against the
// shim's own here: a mismatch does not compile.
#include "ap13.h"
#include "nsapi.h"
#include "pblock.h"
#include "processes.h"
#include "shared_object.h"
#include "shim_exports.h"
#include "temp_home.h"

// The shim's definitions of what it exports.
#include "calls.h"
#include "discovery.h"
#include "server_info.h"
#include "shim_state.h"
#include "stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

static_assert(std::is_same_v<decltype(::GETINDEX), decltype(qvshim::shimGetIndex)>);
static_assert(std::is_same_v<decltype(::updateRequestResults), decltype(qvshim::updateRequestResults)>);
static_assert(std::is_same_v<decltype(::updateResponseResults), decltype(qvshim::updateResponseResults)>);
static_assert(std::is_same_v<decltype(::writeResult), decltype(qvshim::writeResult)>);

namespace {

std::string libPath(const std::string& file) { return std::string(QV_BUILD_DIR) + "/lib/" + file; }

std::string runText(const std::string& cmd) {
    std::string out;
    qvtest::runCommand(cmd, &out);
    return out;
}

const std::set<std::string> shimExports = {
    "ormelanShimEnabled", "ormelanSslBridged", "typeOfSocket",  "webServerType",       "GETINDEX",        "updateRequestResults",
    "updateResponseResults", "seenWriteOnce", "currentRequestCount", "requestInterval", "writeResult"};

struct Image {
    const char* file;
    std::set<std::string> exports;     // everything the image defines globally
    std::set<std::string> fromShim;    // the shim's symbols it binds to
    std::set<std::string> fromServer;  // the server's symbols it binds to
    const char* shim;                  // the shim build of its servers
};

const Image images[] = {
    {"lib_qv_ssl.so",
     {"openLogFile", "getRequest", "getResponse"},
     {"ormelanShimEnabled", "ormelanSslBridged", "typeOfSocket", "webServerType", "GETINDEX",
      "updateRequestResults", "updateResponseResults", "seenWriteOnce"},
     {"__nsapi30_table"},
     "libnes_qv_wa.so"},
    {"mod_ormelan.so", {"ormelan_module"}, shimExports, {"ap_table_get"}, "libapache_qv_wa.so"},
    {"mod_ibm_ormelan.so", {"ormelan_module"}, shimExports, {"ap_table_get"}, "libapache_qv_wa.so"},
};

void PrintTo(const Image& i, std::ostream* os) { *os << i.file; }

class BridgeImage : public testing::TestWithParam<Image> {};

TEST_P(BridgeImage, BindsToTheShimByNameAndExportsOnlyItsEntryPoints) {
    const Image& img = GetParam();
    const qvtest::DynamicSymbols s = qvtest::dynamicSymbolsOf(libPath(img.file));
    EXPECT_EQ(s.definedNames(), img.exports);
    std::set<std::string> expectedUndefined = img.fromShim;
    expectedUndefined.insert(img.fromServer.begin(), img.fromServer.end());
    EXPECT_EQ(s.undefined, expectedUndefined) << "the shim's and the server's symbols, and nothing else unversioned";
    for (const std::string& lib : s.needed) {
        EXPECT_EQ(lib.find("qv_wa"), std::string::npos) << img.file << " names the shim " << lib;
        EXPECT_TRUE(lib.rfind("libc.so", 0) == 0) << img.file << " needs " << lib;
    }
}

// The symbols the loader cannot bind when it loads the image into a fresh
// process (ldd -r), with the library preloaded ("" for none).
std::set<std::string> unboundAtLoad(const std::string& image, const std::string& preload) {
    const std::string env = preload.empty() ? "" : "LD_PRELOAD=" + preload + " ";
    std::istringstream out(runText(env + "ldd -r " + image + " 2>&1"));
    std::set<std::string> unbound;
    std::string line;
    constexpr char tag[] = "undefined symbol: ";
    while (std::getline(out, line)) {
        const std::size_t at = line.find(tag);
        if (at == std::string::npos) continue;
        const std::size_t from = at + sizeof tag - 1;
        unbound.insert(line.substr(from, line.find_first_of(" \t", from) - from));
    }
    return unbound;
}

TEST_P(BridgeImage, LoadsOnlyWhereTheShimIsPreloaded) {
    const Image& img = GetParam();
    std::set<std::string> withoutShim = img.fromShim;
    withoutShim.insert(img.fromServer.begin(), img.fromServer.end());
    EXPECT_EQ(unboundAtLoad(libPath(img.file), ""), withoutShim);
    EXPECT_EQ(unboundAtLoad(libPath(img.file), libPath(img.shim)), img.fromServer)
        << "the preloaded shim binds every symbol of its that the bridge uses";
}

INSTANTIATE_TEST_SUITE_P(Images, BridgeImage, testing::ValuesIn(images),
                         [](const testing::TestParamInfo<Image>& info) {
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

// The shim, loaded as a server would have it preloaded; its symbols come
// after the test program's own, so the program's I/O stays libc's.
void* loadShim() {
    static void* shim = dlopen(libPath("libapache_qv_wa.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    return shim;
}

struct Record {
    const char* file;
    int minor;
    unsigned long magic;
    bool extended;
};

class OrmelanRecord : public testing::TestWithParam<Record> {};

TEST_P(OrmelanRecord, FillsTheInitialiserTranslationAndLoggerSlotsOfItsFlavour) {
    const Record& rec = GetParam();
    ASSERT_NE(loadShim(), nullptr) << dlerror();
    void* h = dlopen(libPath(rec.file).c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    const auto* m = static_cast<const module*>(dlsym(h, "ormelan_module"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->version, AP13_MODULE_MAGIC_MAJOR);
    EXPECT_EQ(m->minor_version, rec.minor);
    EXPECT_EQ(m->magic, rec.magic);
    EXPECT_EQ(m->module_index, -1);
    EXPECT_STREQ(m->name, "mod_ormelan.cpp") << "the record is named after its source file";
    EXPECT_NE(m->init, nullptr);
    EXPECT_NE(m->translate_handler, nullptr);
    EXPECT_NE(m->logger, nullptr);
    for (const void* slot : {reinterpret_cast<const void*>(m->create_dir_config),
                             reinterpret_cast<const void*>(m->merge_dir_config),
                             reinterpret_cast<const void*>(m->create_server_config),
                             reinterpret_cast<const void*>(m->merge_server_config),
                             static_cast<const void*>(m->cmds), static_cast<const void*>(m->handlers),
                             reinterpret_cast<const void*>(m->check_user_id),
                             reinterpret_cast<const void*>(m->auth_checker),
                             reinterpret_cast<const void*>(m->access_checker),
                             reinterpret_cast<const void*>(m->type_checker),
                             reinterpret_cast<const void*>(m->fixer_upper),
                             reinterpret_cast<const void*>(m->header_parser),
                             reinterpret_cast<const void*>(m->child_init),
                             reinterpret_cast<const void*>(m->child_exit),
                             reinterpret_cast<const void*>(m->post_read_request)})
        EXPECT_EQ(slot, nullptr);
    if (rec.extended) {
        const auto* e = reinterpret_cast<const eapi_module*>(m);
        EXPECT_EQ(e->add_module, nullptr);
        EXPECT_EQ(e->remove_module, nullptr);
        EXPECT_EQ(e->rewrite_command, nullptr);
        EXPECT_EQ(e->new_connection, nullptr);
        EXPECT_EQ(e->close_connection, nullptr);
    }
    // The hooks decline whatever they are given while the shim is off.
    request_rec r{};
    EXPECT_EQ(m->translate_handler(&r), AP13_DECLINED);
    EXPECT_EQ(m->logger(&r), AP13_DECLINED);
    dlclose(h);
}

INSTANTIATE_TEST_SUITE_P(Builds, OrmelanRecord,
                         testing::Values(Record{"mod_ibm_ormelan.so", AP13_PLAIN_MAGIC_MINOR, AP13_PLAIN_MAGIC_COOKIE, false},
                                         Record{"mod_ormelan.so", AP13_EAPI_MAGIC_MINOR, AP13_EAPI_MAGIC_COOKIE, true}),
                         [](const testing::TestParamInfo<Record>& info) {
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

using NsapiFunction = int (*)(pblock*, Session*, Request*);

// What a call wrote on standard output.
template <typename F>
std::string stdoutOf(F call) {
    std::fflush(stdout);
    const std::string file = qvtest::makeTempDir("stdout") + "/out";
    const int saved = dup(1);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    call();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return qvtest::readFile(file);
}

TEST(NsapiBridge, OpensItsLogOnceUnderTheAgentHomeAndCarriesOnWithoutIt) {
    ASSERT_NE(loadShim(), nullptr) << dlerror();
    const std::string home = qvtest::agentHomeDir();
    void* h = dlopen(libPath("lib_qv_ssl.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto openLogFile = reinterpret_cast<NsapiFunction>(dlsym(h, "openLogFile"));
    auto getRequest = reinterpret_cast<NsapiFunction>(dlsym(h, "getRequest"));
    auto getResponse = reinterpret_cast<NsapiFunction>(dlsym(h, "getResponse"));
    ASSERT_TRUE(openLogFile && getRequest && getResponse);

    // An agent home without logs/: the message on standard output, and on.
    setenv("ORMELAN_AGENT_HOME", (home + "/missing").c_str(), 1);
    int result = -9;
    EXPECT_EQ(stdoutOf([&] { result = openLogFile(nullptr, nullptr, nullptr); }), "File Cannot be Opened \n");
    EXPECT_EQ(result, REQ_PROCEED);

    setenv("ORMELAN_AGENT_HOME", home.c_str(), 1);
    EXPECT_EQ(openLogFile(nullptr, nullptr, nullptr), REQ_PROCEED);
    EXPECT_EQ(openLogFile(nullptr, nullptr, nullptr), REQ_PROCEED);
    EXPECT_EQ(qvtest::readFile(home + "/logs/nsapi_log"), "\nNsapi log started .. \n") << "one stream, one line";

    // While the shim is off nothing is inserted, and a request's leftover
    // descriptor parameter goes all the same.
    Request rq{};
    rq.reqpb = nsapihost::pblockFromParams({{"clf-request", "GET / HTTP/1.1"}});
    rq.headers = nsapihost::pblockFromParams({{"host", "www.alpha.test"}, {"QV_FD", "5"}, {"QV_FD", "6"}});
    rq.srvhdrs = nsapihost::pblockCreate();
    EXPECT_EQ(getRequest(nullptr, nullptr, &rq), REQ_PROCEED);
    EXPECT_EQ(rq.headers->count, 3);
    EXPECT_EQ(getResponse(nullptr, nullptr, &rq), REQ_PROCEED);
    EXPECT_EQ(rq.headers->count, 1);
    EXPECT_EQ(nsapihost::pblockFindval("QV_FD", rq.headers), nullptr);
    EXPECT_EQ(getResponse(nullptr, nullptr, &rq), REQ_PROCEED) << "nothing to remove";
    for (pblock* pb : {rq.reqpb, rq.headers, rq.srvhdrs}) nsapihost::pblockFree(pb);
    dlclose(h);
}

}  // namespace
