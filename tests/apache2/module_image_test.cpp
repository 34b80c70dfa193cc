// The module image as the server's loader sees it: its record, what it
// exports, and that unloading it really removes it from the process (the
// server unloads and reloads its modules between configuration passes; an
// image that stays keeps its globals from one pass to the next).
#include "httpd.h"
#include "ap_listen.h"
#include "http_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

// The two server data symbols the module refers to, so that this program can
// load it without a server.
extern "C" {
__attribute__((visibility("default"))) ap_listen_rec* ap_listeners = nullptr;
__attribute__((visibility("default"))) apr_status_t apr_pool_cleanup_null(void*) { return APR_SUCCESS; }
}

namespace {

const std::string modulePath = std::string(QV_BUILD_DIR) + "/lib/mod_qv22.so";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST(ApacheModuleImage, CarriesTheRecordOfTheHeadersItWasBuiltAgainst) {
    void* h = dlopen(modulePath.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto* record = static_cast<module*>(dlsym(h, "qv2_module"));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->version, MODULE_MAGIC_NUMBER_MAJOR);
    EXPECT_EQ(record->minor_version, MODULE_MAGIC_NUMBER_MINOR);
    EXPECT_EQ(record->magic, MODULE_MAGIC_COOKIE);
    EXPECT_STREQ(record->name, "mod_qv22");
    EXPECT_EQ(record->cmds, nullptr);
    EXPECT_EQ(record->create_dir_config, nullptr);
    EXPECT_EQ(record->create_server_config, nullptr);
    EXPECT_NE(record->register_hooks, nullptr);
    EXPECT_EQ(dlsym(h, "ormelan_register_hooks"), nullptr) << "only the record is exported";
    ASSERT_EQ(dlclose(h), 0);
}

TEST(ApacheModuleImage, UnloadsCompletely) {
    void* h = dlopen(modulePath.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    ASSERT_EQ(dlclose(h), 0);
    void* again = dlopen(modulePath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_EQ(again, nullptr) << "the image stayed loaded after its last close";
    if (again) dlclose(again);
}

TEST(ApacheModuleImage, ExportsOnlyItsRecordAndNothingPinsIt) {
    const std::string cmd = "readelf --dyn-syms -W " + modulePath;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> defined;
    int unique = 0;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (contains(l, " UNIQUE ")) ++unique;
        if ((contains(l, " GLOBAL ") || contains(l, " WEAK ")) && !contains(l, " UND ")) defined.push_back(l);
    }
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(unique, 0);
    ASSERT_EQ(defined.size(), 1u);
    EXPECT_TRUE(contains(defined[0], " qv2_module"));
}

}  // namespace
