// The buffer contract the probes rely on: nothing is written past a length
// given to Fget32, and missing occurrences leave the destination alone.
#include <atmi.h>
#include <fml32.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A field id is the type number times 2 to the 25th plus the field number: 5 is a string and 1 a
// long, so this one is 167778860.
const FLDID32 TEXT_FIELD = 5 * 33554432u + 6700;
const FLDID32 LONG_FIELD = 1 * 33554432u + 6275;

class StandinBuffer : public testing::Test {
protected:
    void SetUp() override {
        static char type[] = "FML32";
        // The 1024 bytes matter to the tests that check the buffer's size and fill it up.
        raw = tpalloc(type, nullptr, 1024);
        ASSERT_NE(raw, nullptr);
        buf = reinterpret_cast<FBFR32*>(raw);
    }
    void TearDown() override { tpfree(raw); }
    char* raw = nullptr;
    FBFR32* buf = nullptr;
};

TEST_F(StandinBuffer, FgetCopiesOnlyWhatFitsTheGivenLength) {
    char value[] = "SITE1";
    ASSERT_EQ(Fchg32(buf, TEXT_FIELD, 0, value, 0), 1);
    char dest[8];
    std::memset(dest, '#', sizeof dest);
    FLDLEN32 len = 5;  // one byte short of the terminator
    EXPECT_EQ(Fget32(buf, TEXT_FIELD, 0, dest, &len), -1);
    // A value that does not fit is refused whole, not cut: all eight marks survive.
    EXPECT_EQ(std::string(dest, sizeof dest), "########");
    len = 6;
    EXPECT_EQ(Fget32(buf, TEXT_FIELD, 0, dest, &len), 1);
    EXPECT_EQ(len, 6u);
    // The explicit length 8 keeps the terminator and the two untouched marks in the comparison;
    // without it the expected string would end at SITE1.
    EXPECT_EQ(std::string(dest, sizeof dest), std::string("SITE1\0##", 8));
}

TEST_F(StandinBuffer, MissingOccurrencesReadAsNothing) {
    long n = 42;
    // Only occurrence 1 is set in an empty buffer, so occurrence 0 has no value of its own and
    // must read as 0.
    ASSERT_EQ(Fchg32(buf, LONG_FIELD, 1, reinterpret_cast<char*>(&n), 0), 1);
    EXPECT_EQ(Fvall32(buf, LONG_FIELD, 1), 42);
    EXPECT_EQ(Fvall32(buf, LONG_FIELD, 0), 0);
    char dest[4] = "old";
    FLDLEN32 len = sizeof dest;
    EXPECT_EQ(Fget32(buf, TEXT_FIELD, 0, dest, &len), -1);
    EXPECT_STREQ(dest, "old");
}

TEST_F(StandinBuffer, ChangeReplacesAndInitEmpties) {
    long a = 1, b = 2;
    ASSERT_EQ(Fchg32(buf, LONG_FIELD, 0, reinterpret_cast<char*>(&a), 0), 1);
    ASSERT_EQ(Fchg32(buf, LONG_FIELD, 0, reinterpret_cast<char*>(&b), 0), 1);
    // Setting the same occurrence again overwrites it, so 2 is read and not the earlier 1.
    EXPECT_EQ(Fvall32(buf, LONG_FIELD, 0), 2);
    EXPECT_EQ(Fsizeof32(buf), 1024);
    ASSERT_EQ(Finit32(buf, static_cast<FLDLEN32>(Fsizeof32(buf))), 1);
    EXPECT_EQ(Fvall32(buf, LONG_FIELD, 0), 0);
}

// Each value takes 600 bytes with its terminator. One fits into 1024, but two would need at least
// 1200, so the second call must fail.
TEST_F(StandinBuffer, AFullBufferRefusesMoreFields) {
    char big[600];
    std::memset(big, 'x', sizeof big - 1);
    big[sizeof big - 1] = '\0';
    EXPECT_EQ(Fchg32(buf, TEXT_FIELD, 0, big, 0), 1);
    EXPECT_EQ(Fchg32(buf, TEXT_FIELD, 1, big, 0), -1);
}

}  // namespace
