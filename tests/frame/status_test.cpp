/*
 * Checks how Windows error numbers become status codes and how the status makers fill their
 * fields. The mapping is driven by two tables, one for exceptions and the fallback, one for plain
 * negation; the makers are then checked field by field, including the bytes behind the module
 * name.
 */
#include "frame/status.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct ErrorRow {
    uint32_t windows_error;
    int32_t code;
};

// Rows whose code is not the plain negation, and the fallback.
const ErrorRow kSpecialRows[] = {
    {0, 0},
    {3, -2},
    {126, -2},
    {21, -5023},
    {1314, -5},
    {64, -67},
    {183, -80},
    {193, -1392},
    {1385, -1380},
    {0x80090352u, static_cast<int32_t>(0x80090352u)},
    {31, -31},
    {99, -31},
    {1, -31},
    {1117, -31},
    {0x20000005u, -31},
    {0xFFFFFFFFu, -31},
};

// Rows that map to their own negation.
const uint32_t kIdentityRows[] = {2,    4,    5,    8,    13,   19,   23,   32,   34,   50,
                                  53,   67,   71,   80,   86,   87,   112,  121,  123,  170,
                                  234,  327,  1113, 1219, 1326, 1327, 1328, 1329, 1330, 1331,
                                  1380, 1392, 1396, 1450, 1630, 5023, 6000, 6001, 6002};

// Several errors may share one code: 3 and 126 both give -2. Unlisted numbers such as 99 fall back
// to -31, while 0x80090352 keeps its bit pattern, which is already negative as a signed value.
TEST(StatusFromWinError, SpecialRows) {
    for (const ErrorRow& row : kSpecialRows)
        EXPECT_EQ(qv::StatusFromWinError(row.windows_error), row.code) << row.windows_error;
}

TEST(StatusFromWinError, IdentityRows) {
    // The cast comes before the negation, so the expected value is computed as signed.
    for (uint32_t error : kIdentityRows)
        EXPECT_EQ(qv::StatusFromWinError(error), -static_cast<int32_t>(error)) << error;
}

TEST(StatusMakers, FailureCarriesModuleAndLineZeroPadded) {
    QvVhdxStatus status = qv::MakeFailure(-1392, "udstaligner", 321);
    EXPECT_EQ(status.code, -1392);
    EXPECT_EQ(status.system_error, 0u);
    EXPECT_EQ(status.has_system_error, 0u);
    EXPECT_EQ(status.line, 321);
    // The initializer fills the rest with zeros, so the comparison covers 11 letters and 7 zero
    // bytes. A string comparison would stop at the first zero and miss leftovers.
    char expected[18] = "udstaligner";
    EXPECT_EQ(std::memcmp(status.file, expected, sizeof expected), 0);
}

TEST(StatusMakers, SystemFailureMapsAndKeepsTheError) {
    QvVhdxStatus status = qv::MakeSystemFailure(3, "qvos_win", 7);
    EXPECT_EQ(status.code, -2);
    EXPECT_EQ(status.system_error, 3u);
    EXPECT_EQ(status.has_system_error, 1u);
    EXPECT_STREQ(status.file, "qvos_win");

    // Code and system error are passed separately here, so both are stored as given.
    QvVhdxStatus memory = qv::MakeFailureWithSystemError(-8, 8, "qvos_win", 9);
    EXPECT_EQ(memory.code, -8);
    EXPECT_EQ(memory.system_error, 8u);
    EXPECT_EQ(memory.has_system_error, 1u);
}

TEST(StatusMakers, MacroStampsThisModule) {
    QvVhdxStatus status = QV_FAIL(-87);
    EXPECT_EQ(status.code, -87);
    EXPECT_STREQ(status.file, "qvvhdx");
    // The macro stands three lines above this one; adding or removing a line between them breaks
    // the check.
    EXPECT_EQ(status.line, __LINE__ - 3);
}

TEST(StatusMakers, SuccessIsAllZero) {
    QvVhdxStatus status = qv::StatusOk();
    QvVhdxStatus zero{};
    // Compares the whole object bytewise, unused bytes of the module name included.
    EXPECT_EQ(std::memcmp(&status, &zero, sizeof status), 0);
    EXPECT_FALSE(qv::Failed(status));
}

}  // namespace
