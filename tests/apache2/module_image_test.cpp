// The module image as the server's loader sees it: its record, what it
// exports, and that unloading it really removes it from the process (the
// server unloads and reloads its modules between configuration passes; an
// image that stays keeps its globals from one pass to the next).
#include "httpd.h"
#include "ap_listen.h"
#include "http_config.h"
#include "shared_object.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <set>
#include <string>

// The two server data symbols the module refers to, so that this program can
// load it without a server.
extern "C" {
__attribute__((visibility("default"))) ap_listen_rec* ap_listeners = nullptr;
__attribute__((visibility("default"))) apr_status_t apr_pool_cleanup_null(void*) { return APR_SUCCESS; }
}

namespace {

const std::string modulePath = std::string(QV_BUILD_DIR) + "/lib/mod_qv22.so";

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
    EXPECT_TRUE(qvtest::unloadsCompletely(modulePath)) << "the image stayed loaded after its last close";
}

TEST(ApacheModuleImage, ExportsOnlyItsRecordAndNothingPinsIt) {
    const qvtest::DynamicSymbols s = qvtest::dynamicSymbolsOf(modulePath);
    ASSERT_TRUE(s.read);
    EXPECT_EQ(s.unique, 0);
    EXPECT_EQ(s.definedNames(), std::set<std::string>{"qv2_module"});
}

}  // namespace
