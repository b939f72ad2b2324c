/*
 * Runs the create, write, resize and size-query helpers on files in a temporary directory and
 * checks the QvVhdxStatus each one returns. A system failure must carry a negative code together
 * with the system's own error number, while a write that merely comes up short carries a code
 * alone. Failures that are hard to provoke are armed in the OS layer's fault seam just before the
 * call they should hit.
 */
#include "qvos_win/file_ops.h"

#include <gtest/gtest.h>

#include <string>

#include "qvos_win/os_fault.h"
#include "support/temp_dir.h"

namespace {

class FileOpsTest : public qvtest::TempDirTest {
protected:
    // The fault plan belongs to no handle or test object, so one left armed by an early ASSERT
    // would reach the next test.
    void TearDown() override { qv::OsFaultDisarm(); }
};

// The code and the system error are passed separately because one is not always the other negated:
// error 3 arrives as code -2.
void ExpectSystemFailure(const QvVhdxStatus& status, int32_t code, uint32_t system_error) {
    EXPECT_EQ(status.code, code);
    EXPECT_EQ(status.system_error, system_error);
    EXPECT_EQ(status.has_system_error, 1u);
    EXPECT_STREQ(status.file, "qvos_win");
}

TEST_F(FileOpsTest, CreateWriteSizeAndQuery) {
    std::string path = File("made.vhdx");
    qvtest::WriteWholeFile(path, std::string(10000, 'o'));  // replaced, starts empty
    qv::FileHandle file;
    ASSERT_EQ(qv::CreateFileForWrite(path.c_str(), file.out()).code, 0);
    // Different letters make a second write that landed on top of the first, or out of order, show
    // up in the comparison below.
    std::string first(1 << 20, 'a'), second(1 << 20, 'b');
    ASSERT_EQ(qv::WriteFileExact(file.get(), first.data(), 1 << 20).code, 0);
    ASSERT_EQ(qv::WriteFileExact(file.get(), second.data(), 1 << 20).code, 0);
    ASSERT_EQ(qv::SetFileSize(file.get(), 5 << 20).code, 0);
    uint64_t size = 0;
    QvVhdxStatus status = qv::QueryFileSize(file.get(), &size);
    ASSERT_EQ(status.code, 0);
    EXPECT_EQ(status.file[0], '\0');
    EXPECT_EQ(size, 5u << 20);
    // Lets go of the exclusive handle first, so that the path can be read back.
    file = qv::FileHandle();
    std::string bytes = qvtest::ReadWholeFile(path);
    ASSERT_EQ(bytes.size(), 5u << 20);
    EXPECT_EQ(bytes.substr(0, 2 << 20), first + second);
    EXPECT_EQ(bytes.substr(2 << 20), std::string(3 << 20, '\0'));
}

TEST_F(FileOpsTest, MalformedPathIsOutOfMemoryAndLeavesTheHandle) {
    qv::OsHandle file = 12345;
    // E2 82 opens a three-byte UTF-8 sequence whose last byte is absent. The 12345 must survive,
    // which shows the out parameter is untouched on this failure.
    QvVhdxStatus status = qv::CreateFileForWrite("bad\xE2\x82", &file);
    ExpectSystemFailure(status, -8, 8);
    EXPECT_EQ(file, 12345);
}

TEST_F(FileOpsTest, MissingDirectoryIsNotFoundWithPathError) {
    qv::FileHandle file;
    QvVhdxStatus status = qv::CreateFileForWrite(File("missing/x.vhdx").c_str(), file.out());
    ExpectSystemFailure(status, -2, 3);
    EXPECT_EQ(file.get(), qv::kInvalidHandle);
}

TEST_F(FileOpsTest, FileHeldByAnotherOpenerIsASharingViolationAndKeepsItsBytes) {
    std::string path = File("held.vhdx");
    qv::FileHandle creator;
    ASSERT_EQ(qv::CreateFileForWrite(path.c_str(), creator.out()).code, 0);
    ASSERT_EQ(qv::WriteFileExact(creator.get(), "keep", 4).code, 0);
    qv::FileHandle second;
    ExpectSystemFailure(qv::CreateFileForWrite(path.c_str(), second.out()), -32, 32);
    creator = qv::FileHandle();
    EXPECT_EQ(qvtest::ReadWholeFile(path), "keep");
}

TEST_F(FileOpsTest, ShortWriteIsGeneralFailureWithoutSystemError) {
    qv::FileHandle file;
    ASSERT_EQ(qv::CreateFileForWrite(File("short.bin").c_str(), file.out()).code, 0);
    // The write reports success but moves fewer bytes than asked, so there is no system error to
    // pass on.
    qv::OsFaultArm({qv::OsCallKind::kWrite, 1, 0, true});
    QvVhdxStatus status = qv::WriteFileExact(file.get(), "0123456789", 10);
    EXPECT_EQ(status.code, -31);
    EXPECT_EQ(status.system_error, 0u);
    EXPECT_EQ(status.has_system_error, 0u);
    EXPECT_STREQ(status.file, "qvos_win");
}

TEST_F(FileOpsTest, SystemFailuresCarryTheirError) {
    qv::FileHandle file;
    ASSERT_EQ(qv::CreateFileForWrite(File("fail.bin").c_str(), file.out()).code, 0);
    qv::OsFaultArm({qv::OsCallKind::kWrite, 1, qv::kErrorDiskFull, false});
    ExpectSystemFailure(qv::WriteFileExact(file.get(), "x", 1), -112, 112);
    // Arming again replaces the plan and restarts its count, so 1 means the next call of that
    // kind.
    qv::OsFaultArm({qv::OsCallKind::kSetSize, 1, qv::kErrorDiskFull, false});
    ExpectSystemFailure(qv::SetFileSize(file.get(), 1 << 20), -112, 112);
    qv::OsFaultArm({qv::OsCallKind::kOpen, 1, qv::kErrorAccessDenied, false});
    qv::FileHandle other;
    ExpectSystemFailure(qv::CreateFileForWrite(File("other.bin").c_str(), other.out()), -5, 5);
}

// A size whose low 32 bits are all ones is no failure, and is reported exactly.
TEST_F(FileOpsTest, SizeWithAllOnesInTheLowHalf) {
    qv::FileHandle file;
    ASSERT_EQ(qv::CreateFileForWrite(File("big.bin").c_str(), file.out()).code, 0);
    ASSERT_EQ(qv::SetFileSize(file.get(), 0xFFFFFFFFu).code, 0);
    uint64_t size = 0;
    ASSERT_EQ(qv::QueryFileSize(file.get(), &size).code, 0);
    EXPECT_EQ(size, 0xFFFFFFFFu);
    ASSERT_EQ(qv::SetFileSize(file.get(), 0).code, 0);
}

}  // namespace
