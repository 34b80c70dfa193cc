// The server services as plug-ins reach them: through the macros of the
// plug-in header, that is through the function table.
#include "connection.h"
#include "nsapi.h"
#include "pblock.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace nsapihost {
namespace {

// The names of a block in order.
std::string names(const pblock* pb) {
    std::string out;
    for (const pb_entry* e = pb->head; e; e = e->next) out += std::string(e->param->name) + ";";
    return out;
}

TEST(NsapiFunctionTable, ParameterBlockOperations) {
    // Three pairs give a count of 3, and the block keeps them in the order given, which the name
    // lists below rely on.
    pblock* pb = pblockFromParams({{"fn", "onLog"}, {"a", "1"}, {"b", "2"}});
    ASSERT_NE(pb, nullptr);
    EXPECT_STREQ(pblock_findval("fn", pb), "onLog");
    EXPECT_EQ(pblock_findval("FN", pb), nullptr) << "names compare exactly";
    EXPECT_EQ(pblock_findval("absent", pb), nullptr);

    // A name already present is neither replaced nor refused: the new entry goes to the tail, the
    // count rises from 3 to 4, and lookup still stops at the older one.
    pb_param* inserted = pblock_nvinsert("a", "second", pb);
    ASSERT_NE(inserted, nullptr);
    EXPECT_STREQ(inserted->value, "second");
    EXPECT_EQ(pb->count, 4);
    EXPECT_EQ(names(pb), "fn;a;b;a;");
    EXPECT_STREQ(pblock_findval("a", pb), "1") << "the first of two";

    // Removal takes out the first match only and hands the parameter to the caller, who releases
    // it with param_free. The later "a" then becomes the one that lookup finds.
    pb_param* removed = pblock_remove("a", pb);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed->value, "1");
    EXPECT_EQ(names(pb), "fn;b;a;");
    EXPECT_STREQ(pblock_findval("a", pb), "second");
    param_free(removed);

    EXPECT_EQ(pblock_remove("absent", pb), nullptr);
    param_free(nullptr);
    // Four entries less the one removed: the failed removal of "absent" changed nothing.
    EXPECT_EQ(pb->count, 3);
    EXPECT_EQ(pblock_findval(nullptr, pb), nullptr);
    EXPECT_EQ(pblock_findval("a", nullptr), nullptr);
    EXPECT_EQ(pblock_nvinsert("x", nullptr, pb), nullptr);
    pblockFree(pb);
}

TEST(NsapiFunctionTable, RequestHeaderLookup) {
    qv_netfd conn;
    conn.fd = 7;
    Session sn{.client = pblockCreate(), .csd = &conn};
    Request rq{};
    rq.headers = pblockFromParams({{"host", "www.example.com"}, {"qv-status", "503"}});
    char* value = nullptr;
    EXPECT_EQ(request_header("host", &value, &sn, &rq), REQ_PROCEED);
    EXPECT_STREQ(value, "www.example.com");
    EXPECT_EQ(request_header("qv-status", &value, &sn, &rq), REQ_PROCEED);
    EXPECT_STREQ(value, "503");
    // The stale pointer tells "set to null" from "left alone". An absent header still answers
    // REQ_PROCEED, so a caller has to test the value, not just the return code.
    value = const_cast<char*>("stale");
    EXPECT_EQ(request_header("content-length", &value, &sn, &rq), REQ_PROCEED);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(request_header("host", nullptr, &sn, &rq), REQ_ABORTED);
    EXPECT_EQ(request_header("host", &value, &sn, nullptr), REQ_ABORTED);
    EXPECT_EQ(net_native_handle(sn.csd), 7);
    EXPECT_EQ(net_native_handle(nullptr), -1);
    pblockFree(rq.headers);
    pblockFree(sn.client);
}

TEST(NsapiFunctionTable, DecimalFormatting) {
    struct Case {
        int value;
        const char* text;
    } const cases[] = {{0, "0"}, {42, "42"}, {-1, "-1"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const Case& c : cases) {
        // Twelve bytes is the exact worst case: INT_MIN prints as 11 characters, plus the
        // terminating zero.
        char buf[12];
        // The result is the length without the terminator, for example 2 for -1.
        EXPECT_EQ(util_itoa(c.value, buf), static_cast<int>(std::string(c.text).size()));
        EXPECT_STREQ(buf, c.text);
    }
}

}  // namespace
}  // namespace nsapihost
