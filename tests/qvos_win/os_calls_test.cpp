// The OS layer as a table of calls: a table put in front sees every call
// the library makes and hands it on; the platform's own table is the system
// alone, with nothing of the tests' wrapper in it.
#include "qvos_win/os_calls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/memory_volume.h"
#include "support/temp_dir.h"

namespace {

// A table in front of the one in force that counts the files opened and
// created and the writes, as a program's own table would.
struct Counts {
    int opens = 0;
    int creates = 0;
    int writes = 0;
};

Counts g_counts;
const qv::OsCalls* g_next = nullptr;

qv::OsHandle CountedOpen(const qv::OsPath& path, qv::OsOpenMode mode) {
    ++g_counts.opens;
    return g_next->open_file(path, mode);
}

qv::OsHandle CountedCreate(const qv::OsPath& path, qv::OsCreateAccess access) {
    ++g_counts.creates;
    return g_next->create_file(path, access);
}

bool CountedWriteAt(qv::OsHandle file, const void* buffer, uint32_t length, uint64_t offset,
                    uint32_t* done) {
    ++g_counts.writes;
    return g_next->write_at(file, buffer, length, offset, done);
}

// Puts the counting table in front for the scope and the one it replaced
// back afterwards.
class CountingCalls {
public:
    CountingCalls() {
        g_counts = Counts{};
        table_ = qv::OsCurrentCalls();
        table_.open_file = CountedOpen;
        table_.create_file = CountedCreate;
        table_.write_at = CountedWriteAt;
        g_next = &qv::OsCurrentCalls();
        replaced_ = qv::OsInstallCalls(&table_);
    }
    ~CountingCalls() { qv::OsInstallCalls(replaced_); }
    CountingCalls(const CountingCalls&) = delete;
    CountingCalls& operator=(const CountingCalls&) = delete;

    const qv::OsCalls* replaced() const { return replaced_; }
    const qv::OsCalls* table() const { return &table_; }

private:
    qv::OsCalls table_;
    const qv::OsCalls* replaced_ = nullptr;
};

QvVhdxCreateParams DynamicDisk() {
    QvVhdxCreateParams params{};
    params.size = sizeof params;
    params.disk_type = QVVHDX_DISK_DYNAMIC;
    params.block_size = 1u << 20;
    params.virtual_disk_size = 64ull << 20;
    params.logical_sector_size = 512;
    params.physical_sector_size = 4096;
    return params;
}

QvVhdxOpenParams ReadWrite() {
    QvVhdxOpenParams params{};
    params.size = sizeof params;
    return params;
}

class OsCallsTest : public qvtest::TempDirTest {};

TEST_F(OsCallsTest, ATableInFrontSeesTheLibrarysCallsAndStepsAsideAgain) {
    const std::string path = File("counted.vhdx");
    const qv::OsCalls* before = &qv::OsCurrentCalls();
    {
        CountingCalls counting;
        EXPECT_EQ(counting.replaced(), before);
        EXPECT_EQ(&qv::OsCurrentCalls(), counting.table());

        const QvVhdxCreateParams create = DynamicDisk();
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        const QvVhdxOpenParams open = ReadWrite();
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &open, &disk).code, 0);
        std::string sector(512, 'w');
        EXPECT_EQ(QvVhdxWrite(disk, sector.data(), 0, 512).code, 0);
        QvVhdxClose(disk);

        EXPECT_EQ(g_counts.creates, 1);
        EXPECT_GE(g_counts.opens, 1);
        EXPECT_GE(g_counts.writes, 1);
    }
    EXPECT_EQ(&qv::OsCurrentCalls(), before);
    const Counts after = g_counts;
    const QvVhdxOpenParams open = ReadWrite();
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &open, &disk).code, 0);
    QvVhdxClose(disk);
    EXPECT_EQ(g_counts.opens, after.opens);
}

TEST(OsCalls, NullPutsThePlatformsTableBack) {
    const qv::OsCalls* before = &qv::OsCurrentCalls();
    qv::OsInstallCalls(nullptr);
    EXPECT_EQ(&qv::OsCurrentCalls(), &qv::OsPlatformCalls());
    qv::OsInstallCalls(before);
    EXPECT_EQ(&qv::OsCurrentCalls(), before);
}

// The wrapper's memory files and fault plan stand in front of the platform's
// table and are no part of it: the platform's calls neither know a memory
// file nor fail as the plan says.
TEST(OsCalls, ThePlatformsTableHoldsNoneOfTheTestsWrapper) {
    qvtest::MemoryVolume volume;
    ASSERT_TRUE(volume.ok());
    const std::string path = volume.File("in-memory.bin");
    ASSERT_TRUE(volume.Store(path, std::vector<uint8_t>(4096, 'm')));
    EXPECT_NE(&qv::OsCurrentCalls(), &qv::OsPlatformCalls());

    qv::OsPath native;
    ASSERT_TRUE(native.Assign(path.c_str()));
    EXPECT_TRUE(qv::OsPathExists(native));
    EXPECT_FALSE(qv::OsPlatformCalls().path_exists(native));
    const qv::OsHandle file = qv::OsPlatformCalls().open_file(native, qv::OsOpenMode::kReadShared);
    EXPECT_EQ(file, qv::kInvalidHandle);
    qv::OsPlatformCalls().close_file(file);

    qv::OsFaultArm({qv::OsCallKind::kAllocate, 1, 0, false, 1000});
    void* memory = qv::OsPlatformCalls().heap_alloc(16);
    EXPECT_NE(memory, nullptr);
    std::free(memory);
    EXPECT_EQ(qv::OsHeapAlloc(16), nullptr);
    qv::OsFaultDisarm();
}

}  // namespace
