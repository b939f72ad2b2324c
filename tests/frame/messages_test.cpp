/*
 * Exercises message formatting, log delivery and status reporting by comparing whole strings. Text
 * from the formatter passes through one owning helper, and delivered lines are read back from a
 * recorder whose sink is handed to the call under test. Tests that count or fail allocations arm
 * the OS layer's fault seam around a single call and disarm it before they check anything.
 * Expected system wording is fetched from the same OS layer at run time, so no platform text is
 * written into the tests.
 */
#include "frame/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/status.h"
#include "qvos_win/os_fault.h"
#include "support/log_recorder.h"

namespace {

using Recorder = qvtest::LogRecorder;

// Takes ownership of the text and copies it out before the owner goes away. A null becomes
// "<null>", so a failed format shows up as a mismatch in the comparison instead of a crash.
std::string Take(char* text) {
    qv::HeapText owner(text);
    return owner ? std::string(owner.get()) : std::string("<null>");
}

// Gives an empty string when the system has no text for the error. Callers assert that it is not
// empty first, so a missing text can't make a shortened message look right.
std::string SystemText(uint32_t error) {
    char* text = qv::OsSystemErrorText(error);
    return text ? Take(text) : std::string();
}

// Counts the allocations one call makes, through the OS layer's seam.
template <typename F>
uint64_t Allocations(F&& call) {
    qv::OsFaultArm({qv::OsCallKind::kAllocate, 0, 0, false});
    call();
    // The count is read while the seam is still armed, right after the call, so nothing else adds
    // to it.
    uint64_t count = qv::OsFaultCalls(qv::OsCallKind::kAllocate);
    qv::OsFaultDisarm();
    return count;
}

TEST(FormatAlloc, MicrosoftSixtyFourBitPrefixReadsTheSame) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The shifts run left to right: 5 << 40 is 5 TiB in bytes, and >> 20 turns that into 5242880
    // MiB. The "%%I64u" row guards the escape: after a doubled percent sign, I64 is plain text and
    // must stay as it is.
    const Case cases[] = {
        {Take(qv::FormatAlloc("%I64u", UINT64_MAX)), "18446744073709551615"},
        {Take(qv::FormatAlloc("0x%016I64X", uint64_t{0x1234ABCD})), "0x000000001234ABCD"},
        {Take(qv::FormatAlloc("%I64d", INT64_MIN)), "-9223372036854775808"},
        {Take(qv::FormatAlloc("(~%I64u MiB) %s %u", uint64_t{5} << 40 >> 20, "x", 7u)),
         "(~5242880 MiB) x 7"},
        {Take(qv::FormatAlloc("100%% I64 %%I64u")), "100% I64 %I64u"},
        {Take(qv::FormatAlloc("%-8I64x|", uint64_t{255})), "ff      |"},
        {Take(qv::FormatAlloc("%c%c%c%c", 'l', 'o', 'g', 'e')), "loge"},
        {Take(qv::FormatAlloc("%s", "")), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(FormatAlloc, DoublesFromOneHundredTwentyEightBytes) {
    // With the terminating zero, 127 characters fill 128 bytes exactly and one allocation is
    // enough; 128 characters need 129 bytes and force a second.
    std::string fits(127, 'a');
    std::string needs_second(128, 'b');
    std::string text;
    EXPECT_EQ(Allocations([&] { text = Take(qv::FormatAlloc("%s", fits.c_str())); }), 1u);
    EXPECT_EQ(text, fits);
    EXPECT_EQ(Allocations([&] { text = Take(qv::FormatAlloc("%s", needs_second.c_str())); }), 2u);
    EXPECT_EQ(text, needs_second);
    // The brackets on both sides show that neither end is lost when the text far outgrows the
    // first buffer.
    std::string long_text(100000, 'c');
    EXPECT_EQ(Take(qv::FormatAlloc("<%s>", long_text.c_str())), "<" + long_text + ">");
}

TEST(FormatAlloc, AllocationFailureGivesNull) {
    qv::OsFaultArm({qv::OsCallKind::kAllocate, 1, 8, false});
    char* text = qv::FormatAlloc("%s", "x");
    qv::OsFaultDisarm();
    EXPECT_EQ(text, nullptr);
}

TEST(LogMessage, DeliversAtTheLevelAndIgnoresMissingCallbacks) {
    Recorder recorder;
    QvVhdxLogSink sink = recorder.sink();
    qv::LogMessage(&sink, 1, "Cannot identify storage alignment, will be using %uKib", 4u);
    qv::LogMessage(nullptr, 0, "nothing");
    // The context is set but the callback is null, so this takes a different path from the null
    // sink above. The single recorded line proves that neither call delivered.
    QvVhdxLogSink no_callback{nullptr, &recorder};
    qv::LogMessage(&no_callback, 0, "nothing");
    ASSERT_EQ(recorder.lines().size(), 1u);
    EXPECT_EQ(recorder.lines()[0].level, 1u);
    EXPECT_EQ(recorder.lines()[0].text, "Cannot identify storage alignment, will be using 4Kib");
}

TEST(ReportStatus, FailureOfTheLibraryJoinsTheTextOfErrorZero) {
    Recorder recorder;
    QvVhdxLogSink sink = recorder.sink();
    // No system error is given, so the number in the message is 0; the library's own code, -1392,
    // does not appear in it.
    QvVhdxStatus status = QV_FAIL(-1392);
    qv::ReportStatus(&sink, &status, "Invalid header signature");
    ASSERT_EQ(recorder.lines().size(), 1u);
    EXPECT_EQ(recorder.lines()[0].level, 2u);
    std::string system = SystemText(0);
    ASSERT_FALSE(system.empty());
    EXPECT_EQ(recorder.lines()[0].text, "Invalid header signature : error 0 : " + system);
    EXPECT_EQ(status.code, -1392);  // reporting never changes the status
}

TEST(ReportStatus, SystemFailureJoinsItsErrorNumberAndText) {
    Recorder recorder;
    QvVhdxLogSink sink = recorder.sink();
    QvVhdxStatus status = QV_FAIL_SYSTEM(2);
    // The arguments are expanded first and the system part is appended to the finished text.
    qv::ReportStatus(&sink, &status, "Cannot open disk's file in %s mode", "read-only");
    ASSERT_EQ(recorder.lines().size(), 1u);
    std::string system = SystemText(2);
    ASSERT_FALSE(system.empty());
    EXPECT_EQ(recorder.lines()[0].text,
              "Cannot open disk's file in read-only mode : error 2 : " + system);
    EXPECT_EQ(status.code, -2);
    EXPECT_EQ(status.system_error, 2u);
    EXPECT_EQ(status.has_system_error, 1u);
}

TEST(ReportStatus, ErrorWithoutSystemTextIsItsNumber) {
    QvVhdxStatus status = QV_FAIL(-31);
    // The number is set by hand to one the system has no text for. 0x0FFFFFFF prints as 268435455,
    // and the message ends there without a further separator.
    status.system_error = 0x0FFFFFFF;
    EXPECT_EQ(Take(qv::SystemErrorText(&status)), "error 268435455");
    Recorder recorder;
    QvVhdxLogSink sink = recorder.sink();
    qv::ReportStatus(&sink, &status, "Write to the file failed");
    ASSERT_EQ(recorder.lines().size(), 1u);
    EXPECT_EQ(recorder.lines()[0].text, "Write to the file failed : error 268435455");
}

TEST(ReportStatus, SuccessIsInformationWithoutSystemPart) {
    Recorder recorder;
    QvVhdxLogSink sink = recorder.sink();
    // The system error is 0 here as well, yet no "error 0" is joined: the suffix depends on the
    // status being a failure.
    QvVhdxStatus status = qv::StatusOk();
    qv::ReportStatus(&sink, &status, "done %d", 1);
    ASSERT_EQ(recorder.lines().size(), 1u);
    EXPECT_EQ(recorder.lines()[0].level, 0u);
    EXPECT_EQ(recorder.lines()[0].text, "done 1");
}

TEST(ReportStatus, NullSinkOrCallbackDeliversNothing) {
    // The status is a real failure, so only the missing receiver can explain the silence.
    QvVhdxStatus status = QV_FAIL(-87);
    qv::ReportStatus(nullptr, &status, "Invalid open disk parameters");
    Recorder recorder;
    QvVhdxLogSink no_callback{nullptr, &recorder};
    qv::ReportStatus(&no_callback, &status, "Invalid open disk parameters");
    EXPECT_TRUE(recorder.lines().empty());
}

TEST(ReportStatus, DropsTheMessageWhenMemoryRunsOut) {
    Recorder recorder;
    QvVhdxLogSink sink = recorder.sink();
    QvVhdxStatus status = QV_FAIL(-87);
    // The first allocation is the text itself; later ones build the system
    // part, whose loss shortens the message instead of dropping it.
    qv::OsFaultArm({qv::OsCallKind::kAllocate, 1, 8, false});
    qv::ReportStatus(&sink, &status, "Bad parameter");
    qv::OsFaultDisarm();
    EXPECT_TRUE(recorder.lines().empty());
}

TEST(AssertPrint, WritesTheLineToStandardError) {
    testing::internal::CaptureStderr();
    // The newline comes from the format itself; the exact comparison shows that nothing is added.
    qv::AssertPrint("ASSERT: %s!\n", "Zero alignment");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ASSERT: Zero alignment!\n");
}

}  // namespace
