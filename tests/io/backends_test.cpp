// The plain file back-ends of a disk handle over a real file: each outcome
// gives its record and its message, or none, as a caller up the chain sees it.
#include "io/backends.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t kFileBytes = 1 << 20;
// 2^63 is one more than the largest signed 64-bit value, so taken as a signed file position it
// would be negative.
constexpr uint64_t kBeyondPositions = uint64_t{1} << 63;

class BackEndsTest : public qvtest::TempDirTest {
protected:
    // The fault plan is not held by the fixture, so it is dropped here too, and a test that ends
    // early cannot pass it on to the next.
    void TearDown() override { qv::OsFaultDisarm(); }

    // A handle on a 1 MiB file of 'f' bytes, with no aligner.
    qv::DiskOwner Disk(qv::OsOpenMode mode) {
        path_ = File("plain.bin");
        // Rewriting the same path on each call keeps one case from seeing the bytes an earlier one
        // wrote.
        qvtest::WriteWholeFile(path_, std::string(kFileBytes, 'f'));
        qv::OsPath native;
        EXPECT_TRUE(native.Assign(path_.c_str()));
        qv::DiskOwner disk(qv::AllocateDisk());
        disk->file = qv::OsOpenFile(native, mode);
        // The ASSERT_ macros need a function that returns void, so a failed open is only recorded
        // here and the handle is still returned.
        EXPECT_NE(disk->file, qv::kInvalidHandle);
        disk->read_fn = qv::ReadFileAt;
        disk->write_fn = qv::WriteFileAt;
        disk->log_sink = log.sink();
        return disk;
    }

    std::string path_;
    qvtest::LogRecorder log;
};

struct BackEndCase {
    const char* name;
    bool write;
    qv::OsOpenMode mode;
    uint64_t offset;
    uint64_t length;
    bool short_write;  // the system completes the write with half the bytes
    // Not simply the negated system error: a refused write gives -5 with 5, but a failed seek
    // gives -31 with 131.
    int32_t code;
    uint32_t system_error;
    // Tells a failure the system gave no error for from one it did: the short write has 0 here,
    // though its message still ends in "error 0".
    uint32_t has_system_error;
    const char* file;
    const char* message;  // the one level-2 line starts with it; null: no line
};

constexpr qv::OsOpenMode kRead = qv::OsOpenMode::kReadShared;
constexpr qv::OsOpenMode kReadWrite = qv::OsOpenMode::kReadWriteExclusive;

// Both reads past the end expect -23 and no line: one starts inside the file and ends 4096 bytes
// behind it, the other starts at 2 MiB.
const BackEndCase kCases[] = {
    {"whole file read", false, kRead, 0, kFileBytes, false, 0, 0, 0, "", nullptr},
    {"read reaching past the end", false, kRead, 4096, kFileBytes, false, -23, 0, 0, "qvvhdx",
     nullptr},
    {"read behind the end", false, kRead, 2 * kFileBytes, 512, false, -23, 0, 0, "qvvhdx",
     nullptr},
    {"read at an offset no file position reaches", false, kRead, kBeyondPositions, 512, false,
     -31, 131, 1, "qvos_win", "Seek failed : error 131"},
    {"write in place", true, kReadWrite, 4096, 4096, false, 0, 0, 0, "", nullptr},
    {"write on a read-only handle", true, kRead, 0, 512, false, -5, 5, 1, "qvos_win",
     "Write to the file failed : error 5"},
    {"write the system completes short", true, kReadWrite, 0, 4096, true, -31, 0, 0, "qvos_win",
     "Write to the file failed : error 0"},
    {"write at an offset no file position reaches", true, kReadWrite, kBeyondPositions + 4096,
     512, false, -31, 131, 1, "qvos_win", "Seek failed : error 131"},
};

TEST_F(BackEndsTest, EachOutcomeGivesItsRecordAndMessage) {
    for (const BackEndCase& c : kCases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        qv::DiskOwner disk = Disk(c.mode);
        ASSERT_TRUE(disk);
        std::vector<uint8_t> buffer(c.length, 'w');
        // Armed only after Disk() has written the file, so that the first write counted is the one
        // under test.
        if (c.short_write) qv::OsFaultArm({qv::OsCallKind::kWrite, 1, 0, true});
        QvVhdxStatus status = c.write ? disk->write_fn(disk.get(), buffer.data(), c.offset, c.length)
                                      : disk->read_fn(disk.get(), buffer.data(), c.offset, c.length);
        qv::OsFaultDisarm();
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.system_error, c.system_error);
        EXPECT_EQ(status.has_system_error, c.has_system_error);
        EXPECT_STREQ(status.file, c.file);
        std::vector<std::string> errors = log.At(2);
        if (c.message == nullptr) {
            EXPECT_TRUE(errors.empty());
        } else {
            // Stops the test before errors[0] is read from an empty list.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << errors[0];
        }
        // The handle must go first, since the file is opened again by its path below and by the
        // next case.
        disk.reset();
        // Only the sound write changes the file, and only where it wrote.
        std::string expected(kFileBytes, 'f');
        if (c.write && c.code == 0) expected.replace(c.offset, c.length, c.length, 'w');
        // The short write fails, yet its first half stays in the file: 2048 of the 4096 bytes,
        // from offset 0.
        if (c.short_write) expected.replace(c.offset, c.length / 2, c.length / 2, 'w');
        EXPECT_EQ(qvtest::ReadWholeFile(path_), expected);
    }
}

}  // namespace
