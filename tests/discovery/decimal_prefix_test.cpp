#include "config_text.h"

#include <gtest/gtest.h>

namespace {

// Header values are outside input: numbers read as the server's own atoi
// would, but never beyond the 32-bit range.
TEST(DecimalPrefix, ReadsTheLeadingNumberWithinRange) {
    struct Case {
        const char* text;
        int32_t expected;
    };
    const Case cases[] = {
        {"500", 500},
        {"  404 Not Found", 404},
        {"+302", 302},
        {"-17", -17},
        {"", 0},
        {"abc", 0},
        {"12abc", 12},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"0500", 500},
        {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(decimalPrefix(c.text), c.expected) << (c.text ? c.text : "(null)");
}

}  // namespace
