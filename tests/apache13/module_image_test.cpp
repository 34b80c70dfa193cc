// The two builds of the 1.3 module as a server's loader sees them: the record
// of each flavour with its version stamp, its name and its five filled slots,
// nothing exported but the record, and an image that really goes when it is
// unloaded (the server reloads it at every graceful restart; an image that
// stayed would keep its store and globals from one generation to the next).
#include "ap13.h"
#include "shared_object.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <ostream>
#include <set>
#include <string>

namespace {

struct Build {
    const char* stem;
    int minor;
    unsigned long magic;
    bool extended;
};

const Build builds[] = {
    {"mod_ibm_qv1", AP13_PLAIN_MAGIC_MINOR, AP13_PLAIN_MAGIC_COOKIE, false},
    {"mod_qv1", AP13_EAPI_MAGIC_MINOR, AP13_EAPI_MAGIC_COOKIE, true},
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.stem; }

std::string modulePath(const Build& b) { return std::string(QV_BUILD_DIR) + "/lib/" + b.stem + ".so"; }

class ModuleImage : public testing::TestWithParam<Build> {};

TEST_P(ModuleImage, CarriesTheRecordOfItsFlavourWithOnlyItsFiveSlotsFilled) {
    const Build& b = GetParam();
    // The server functions the module calls are bound lazily: none runs here.
    void* h = dlopen(modulePath(b).c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    const auto* m = static_cast<const module*>(dlsym(h, "qv1_module"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->version, 19990320);
    EXPECT_EQ(m->minor_version, b.minor);
    EXPECT_EQ(m->magic, b.magic);
    EXPECT_STREQ(m->name, b.stem);
    EXPECT_EQ(m->module_index, -1);

    EXPECT_NE(m->init, nullptr);
    EXPECT_NE(m->logger, nullptr);
    EXPECT_NE(m->child_init, nullptr);
    EXPECT_NE(m->child_exit, nullptr);
    EXPECT_NE(m->post_read_request, nullptr);
    EXPECT_EQ(m->create_dir_config, nullptr);
    EXPECT_EQ(m->merge_dir_config, nullptr);
    EXPECT_EQ(m->create_server_config, nullptr);
    EXPECT_EQ(m->merge_server_config, nullptr);
    EXPECT_EQ(m->cmds, nullptr);
    EXPECT_EQ(m->handlers, nullptr);
    EXPECT_EQ(m->translate_handler, nullptr);
    EXPECT_EQ(m->check_user_id, nullptr);
    EXPECT_EQ(m->auth_checker, nullptr);
    EXPECT_EQ(m->access_checker, nullptr);
    EXPECT_EQ(m->type_checker, nullptr);
    EXPECT_EQ(m->fixer_upper, nullptr);
    EXPECT_EQ(m->header_parser, nullptr);
    if (b.extended) {
        const auto* e = reinterpret_cast<const eapi_module*>(m);
        EXPECT_EQ(e->add_module, nullptr);
        EXPECT_EQ(e->remove_module, nullptr);
        EXPECT_EQ(e->rewrite_command, nullptr);
        EXPECT_EQ(e->new_connection, nullptr);
        EXPECT_EQ(e->close_connection, nullptr);
    }
    EXPECT_EQ(dlsym(h, "onServerInit1"), nullptr) << "only the record is exported";
    ASSERT_EQ(dlclose(h), 0);
}

TEST_P(ModuleImage, ExportsOnlyItsRecordOfItsFlavoursSizeAndUnloadsCompletely) {
    const Build& b = GetParam();
    const qvtest::DynamicSymbols s = qvtest::dynamicSymbolsOf(modulePath(b));
    ASSERT_TRUE(s.read);
    EXPECT_EQ(s.unique, 0) << "a unique symbol would pin the image";
    ASSERT_EQ(s.definedNames(), std::set<std::string>{"qv1_module"});
    EXPECT_EQ(s.defined.at("qv1_module").type, "OBJECT");
    EXPECT_EQ(s.defined.at("qv1_module").size, b.extended ? sizeof(eapi_module) : sizeof(module));

    EXPECT_TRUE(qvtest::unloadsCompletely(modulePath(b))) << "the image stayed loaded after its last close";
}

INSTANTIATE_TEST_SUITE_P(Builds, ModuleImage, testing::ValuesIn(builds),
                         [](const testing::TestParamInfo<Build>& info) { return std::string(info.param.stem); });

}  // namespace
