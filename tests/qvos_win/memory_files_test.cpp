// The seam's files in memory and its power-cut journal: the OS layer's calls
// on memory paths behave as on real files, the library runs on them whole,
// and a cut rebuilds the files as the journal says a power cut could leave
// them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "qvos_win/file_ops.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/memory_volume.h"

namespace {

using qv::kInvalidHandle;
using qv::OsHandle;
using qv::OsOpenMode;

OsHandle Open(const std::string& path, OsOpenMode mode) {
    qv::OsPath native;
    if (!native.Assign(path.c_str())) return kInvalidHandle;
    return qv::OsOpenFile(native, mode);
}

OsHandle Create(const std::string& path) {
    qv::OsPath native;
    if (!native.Assign(path.c_str())) return kInvalidHandle;
    return qv::OsCreateFile(native, qv::OsCreateAccess::kReadWrite);
}

void WriteAt(OsHandle file, uint64_t offset, const std::vector<uint8_t>& bytes) {
    uint32_t done = 0;
    ASSERT_TRUE(qv::OsWriteAt(file, bytes.data(), static_cast<uint32_t>(bytes.size()), offset, &done));
    ASSERT_EQ(done, bytes.size());
}

class MemoryFilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(volume_.ok()); }
    void TearDown() override { qv::OsFaultDisarm(); }
    qvtest::MemoryVolume volume_;
};

TEST_F(MemoryFilesTest, CallsBehaveAsOnFiles) {
    const std::string path = volume_.File("a.bin");
    EXPECT_EQ(Open(path, OsOpenMode::kReadShared), kInvalidHandle);
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorFileNotFound);
    qv::OsPath native;
    ASSERT_TRUE(native.Assign(path.c_str()));
    EXPECT_FALSE(qv::OsPathExists(native));

    OsHandle file = Create(path);
    ASSERT_NE(file, kInvalidHandle);
    EXPECT_TRUE(qv::OsPathExists(native));
    WriteAt(file, 10, {1, 2, 3});
    uint64_t size = 0;
    ASSERT_TRUE(qv::OsGetFileSize(file, &size));
    EXPECT_EQ(size, 13u);
    // A read at the end comes back short; past it, with nothing.
    uint8_t buffer[8] = {};
    uint32_t done = 99;
    ASSERT_TRUE(qv::OsReadAt(file, buffer, 8, 9, &done));
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(buffer[1], 1);
    ASSERT_TRUE(qv::OsReadAt(file, buffer, 8, 100, &done));
    EXPECT_EQ(done, 0u);
    // The size call leaves the position at the new end, where OsWrite goes on.
    ASSERT_TRUE(qv::OsSetFileSize(file, 4096));
    ASSERT_TRUE(qv::OsWrite(file, "xy", 2, &done));
    EXPECT_EQ(volume_.Bytes(path).size(), 4098u);
    EXPECT_EQ(volume_.Bytes(path)[4097], 'y');
    EXPECT_EQ(volume_.Bytes(path)[20], 0);
    // The test's own access: the grown, unwritten part reads as zeros.
    uint8_t tail[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    uint64_t got = 0;
    ASSERT_TRUE(qv::OsMemoryFileRead(path.c_str(), 4092, tail, 8, &got));
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 6), (std::vector<uint8_t>{0, 0, 0, 0, 'x', 'y'}));
    ASSERT_TRUE(qv::OsMemoryFileWrite(path.c_str(), 2, "ab", 2));
    ASSERT_TRUE(qv::OsMemoryFileSize(path.c_str(), &size));
    EXPECT_EQ(size, 4098u);

    // Sharing as on real files, and a create of a held file keeps its bytes.
    EXPECT_EQ(Open(path, OsOpenMode::kReadShared), kInvalidHandle);
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorSharingViolation);
    EXPECT_EQ(Create(path), kInvalidHandle);
    EXPECT_EQ(volume_.Bytes(path).size(), 4098u);
    qv::OsCloseFile(file);
    OsHandle reader = Open(path, OsOpenMode::kReadShared);
    OsHandle second = Open(path, OsOpenMode::kReadSharedUnbuffered);
    ASSERT_NE(reader, kInvalidHandle);
    ASSERT_NE(second, kInvalidHandle);
    EXPECT_EQ(Open(path, OsOpenMode::kReadWriteExclusive), kInvalidHandle);
    // A read handle refuses writes; the same file has one identity.
    EXPECT_FALSE(qv::OsWriteAt(reader, "z", 1, 0, &done));
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorAccessDenied);
    qv::OsFileIdentity a{}, b{};
    ASSERT_TRUE(qv::OsGetFileIdentity(reader, &a));
    ASSERT_TRUE(qv::OsGetFileIdentity(second, &b));
    EXPECT_TRUE(a == b);
    // Unbuffered transfers must be aligned to 4096 in offset, length and
    // address.
    alignas(4096) static uint8_t unit[8192];
    EXPECT_FALSE(qv::OsReadAt(second, unit, 4096, 512, &done));
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorInvalidParameter);
    EXPECT_FALSE(qv::OsReadAt(second, unit + 512, 4096, 0, &done));
    EXPECT_FALSE(qv::OsReadAt(second, unit, 512, 0, &done));
    EXPECT_TRUE(qv::OsReadAt(second, unit, 4096, 0, &done));
    qv::OsCloseFile(reader);
    qv::OsCloseFile(second);
    // Once the handles are gone, a create empties the file.
    file = Create(path);
    ASSERT_NE(file, kInvalidHandle);
    EXPECT_TRUE(volume_.Bytes(path).empty());
    qv::OsCloseFile(file);
}

TEST_F(MemoryFilesTest, FaultPlanAppliesToMemoryCalls) {
    const std::string path = volume_.File("a.bin");
    OsHandle file = Create(path);
    ASSERT_NE(file, kInvalidHandle);
    qv::OsFaultArm({qv::OsCallKind::kWrite, 2, qv::kErrorDiskFull});
    uint32_t done = 0;
    EXPECT_TRUE(qv::OsWriteAt(file, "ab", 2, 0, &done));
    EXPECT_FALSE(qv::OsWriteAt(file, "cd", 2, 2, &done));
    EXPECT_EQ(qv::OsGetLastError(), qv::kErrorDiskFull);
    EXPECT_TRUE(qv::OsFaultFired());
    qv::OsFaultArm({qv::OsCallKind::kWrite, 1, 0, true});
    EXPECT_TRUE(qv::OsWriteAt(file, "efgh", 4, 2, &done));
    EXPECT_EQ(done, 2u);
    qv::OsFaultDisarm();
    EXPECT_EQ(volume_.Bytes(path), (std::vector<uint8_t>{'a', 'b', 'e', 'f'}));
    qv::OsCloseFile(file);
}

QvVhdxCreateParams Params(uint32_t type, const char* parent = nullptr) {
    QvVhdxCreateParams params{};
    params.size = sizeof params;
    params.disk_type = type;
    params.virtual_disk_size = 8ull << 20;
    params.block_size = 1u << 20;
    params.logical_sector_size = 512;
    params.physical_sector_size = 4096;
    params.parent_path = parent;
    return params;
}

// The library creates, writes and reopens disks on memory files, a child
// finding its parent there by the paths its locator names.
TEST_F(MemoryFilesTest, LibraryRunsOnMemoryFiles) {
    const std::string parent = volume_.File("parent.vhdx");
    const std::string child = volume_.File("child.vhdx");
    QvVhdxCreateParams params = Params(QVVHDX_DISK_DYNAMIC);
    ASSERT_EQ(QvVhdxCreate(parent.c_str(), &params).code, 0);
    QvVhdxOpenParams open{};
    open.size = sizeof open;
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(parent.c_str(), &open, &disk).code, 0);
    std::vector<uint8_t> data(4096, 0xA5);
    ASSERT_EQ(QvVhdxWrite(disk, data.data(), 3 << 20, data.size()).code, 0);
    QvVhdxClose(disk);

    params = Params(QVVHDX_DISK_DIFFERENCING, parent.c_str());
    ASSERT_EQ(QvVhdxCreate(child.c_str(), &params).code, 0);
    open.read_only = 1;
    ASSERT_EQ(QvVhdxOpen(child.c_str(), &open, &disk).code, 0);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(QvVhdxRead(disk, back.data(), 3 << 20, back.size()).code, 0);
    EXPECT_EQ(back, data);
    // The parent is held open for reading: a writer is kept out.
    QvVhdxDisk* writer = nullptr;
    open.read_only = 0;
    EXPECT_EQ(QvVhdxOpen(parent.c_str(), &open, &writer).code, -32);
    QvVhdxClose(disk);
}

// ---- the journal ------------------------------------------------------------

// A file's bytes as a text, to be kept in sets.
using Image = std::string;

Image ImageOf(const std::vector<uint8_t>& bytes) { return Image(bytes.begin(), bytes.end()); }
Image ImageOf(std::initializer_list<uint8_t> bytes) { return Image(bytes.begin(), bytes.end()); }

class PowerCutTest : public MemoryFilesTest {
protected:
    // The file's bytes in every landing of the cut.
    std::set<Image> Images(uint64_t cut, const std::string& path) {
        std::set<Image> images;
        const uint32_t landings = qv::OsPowerCutLandings(cut);
        for (uint32_t landing = 0; landing < landings; ++landing) {
            EXPECT_TRUE(qv::OsPowerCutApply(cut, landing));
            images.insert(ImageOf(volume_.Bytes(path)));
        }
        return images;
    }
};

TEST_F(PowerCutTest, PendingWritesLandInAnySubsetAndAFlushMakesThemDurable) {
    const std::string path = volume_.File("f.bin");
    ASSERT_TRUE(volume_.Store(path, {9, 9, 9, 9}));
    ASSERT_TRUE(qv::OsPowerCutStart());
    OsHandle file = Open(path, OsOpenMode::kReadWriteExclusive);
    ASSERT_NE(file, kInvalidHandle);
    WriteAt(file, 0, {1});            // event 0
    WriteAt(file, 1, {2});            // event 1
    ASSERT_TRUE(qv::OsFlushFile(file));  // event 2
    WriteAt(file, 2, {3});            // event 3
    ASSERT_TRUE(qv::OsSetFileSize(file, 2));  // event 4
    qv::OsCloseFile(file);
    ASSERT_TRUE(qv::OsPowerCutStop());
    ASSERT_EQ(qv::OsPowerCutEvents(), 5u);

    EXPECT_EQ(Images(0, path), (std::set<Image>{ImageOf({9, 9, 9, 9})}));
    EXPECT_EQ(Images(2, path), (std::set<Image>{ImageOf({9, 9, 9, 9}), ImageOf({1, 9, 9, 9}),
                                                ImageOf({9, 2, 9, 9}), ImageOf({1, 2, 9, 9})}));
    EXPECT_EQ(qv::OsPowerCutBarriers(3), 1u);
    EXPECT_EQ(qv::OsPowerCutPending(3), 0u);
    EXPECT_EQ(Images(3, path), (std::set<Image>{ImageOf({1, 2, 9, 9})}));
    // The cut of a size change lands with or without the write before it.
    EXPECT_EQ(qv::OsPowerCutPending(5), 2u);
    EXPECT_EQ(Images(5, path),
              (std::set<Image>{ImageOf({1, 2, 9, 9}), ImageOf({1, 2, 3, 9}), ImageOf({1, 2})}));
}

TEST_F(PowerCutTest, TheLastPendingWriteTearsAtSectorBoundaries) {
    const std::string path = volume_.File("f.bin");
    ASSERT_TRUE(volume_.Store(path, std::vector<uint8_t>(2048, 0)));
    ASSERT_TRUE(qv::OsPowerCutStart());
    OsHandle file = Open(path, OsOpenMode::kReadWriteExclusive);
    WriteAt(file, 256, std::vector<uint8_t>(1536, 7));  // sectors 0 (half) to 3 (half)
    qv::OsCloseFile(file);
    ASSERT_TRUE(qv::OsPowerCutStop());
    std::set<uint64_t> landed;  // bytes of the write that landed
    for (const Image& image : Images(1, path)) {
        uint64_t sevens = 0;
        for (uint8_t byte : image) sevens += byte == 7;
        landed.insert(sevens);
        // Whatever landed is a front part of the write ending on a boundary.
        for (size_t i = 256; i < 256 + sevens; ++i) ASSERT_EQ(image[i], 7);
        EXPECT_TRUE(sevens == 0 || sevens == 1536 || (256 + sevens) % 512 == 0) << sevens;
    }
    EXPECT_EQ(landed, (std::set<uint64_t>{0, 256, 768, 1280, 1536}));
}

// A flush of one file makes nothing of another durable; the landings of many
// pending writes stay few, always hold none and all, and each one is the
// same in every call.
TEST_F(PowerCutTest, FilesAreJournalledTogetherAndLandingsAreBounded) {
    const std::string a = volume_.File("a.bin");
    const std::string b = volume_.File("b.bin");
    ASSERT_TRUE(qv::OsPowerCutStart());
    OsHandle fa = Create(a);
    OsHandle fb = Create(b);
    ASSERT_EQ(qv::FlushFileEntry(a.c_str()).code, 0);
    ASSERT_EQ(qv::FlushFileEntry(b.c_str()).code, 0);
    constexpr int kWrites = 12;
    for (int i = 0; i < kWrites; ++i) WriteAt(i % 2 ? fb : fa, static_cast<uint64_t>(i), {uint8_t(i + 1)});
    ASSERT_TRUE(qv::OsFlushFile(fa));
    qv::OsCloseFile(fa);
    qv::OsCloseFile(fb);
    ASSERT_TRUE(qv::OsPowerCutStop());
    const uint64_t end = qv::OsPowerCutEvents();
    EXPECT_EQ(qv::OsPowerCutPending(end), kWrites / 2u);
    for (uint32_t landing = 0; landing < qv::OsPowerCutLandings(end); ++landing) {
        ASSERT_TRUE(qv::OsPowerCutApply(end, landing));
        const std::vector<uint8_t> image = volume_.Bytes(a);
        ASSERT_EQ(image.size(), kWrites - 1u);
        for (int i = 0; i < kWrites; i += 2) EXPECT_EQ(image[i], i + 1);
    }
    const uint64_t before_flush = end - 1;
    const uint32_t landings = qv::OsPowerCutLandings(before_flush);
    EXPECT_LE(landings, 3u * kWrites + 8u);
    std::set<Image> seen;
    for (uint32_t landing = 0; landing < landings; ++landing) {
        ASSERT_TRUE(qv::OsPowerCutApply(before_flush, landing));
        std::vector<uint8_t> both = volume_.Bytes(a);
        const std::vector<uint8_t> second = volume_.Bytes(b);
        both.insert(both.end(), second.begin(), second.end());
        ASSERT_TRUE(qv::OsPowerCutApply(before_flush, landing));
        std::vector<uint8_t> again = volume_.Bytes(a);
        again.insert(again.end(), second.begin(), second.end());
        EXPECT_EQ(again, both);
        seen.insert(ImageOf(both));
    }
    EXPECT_TRUE(seen.count(Image()));  // nothing landed
    EXPECT_FALSE(qv::OsPowerCutApply(before_flush, landings));
    EXPECT_FALSE(qv::OsPowerCutApply(end + 1, 0));
}

// A file made while recording is there after a cut only once its directory
// entry is durable: flushing its data is not enough. A file that existed
// before is always there, and a create makes a vanished file again.
TEST_F(PowerCutTest, ANewFileOutlivesACutOnlyOnceItsEntryIsFlushed) {
    const std::string old_file = volume_.File("old.bin");
    const std::string new_file = volume_.File("new.bin");
    ASSERT_TRUE(volume_.Store(old_file, {5}));
    ASSERT_TRUE(qv::OsPowerCutStart());
    OsHandle created = Create(new_file);
    WriteAt(created, 0, {1, 2});
    ASSERT_TRUE(qv::OsFlushFile(created));           // data durable, entry not
    ASSERT_EQ(qv::FlushFileEntry(new_file.c_str()).code, 0);
    qv::OsCloseFile(created);
    ASSERT_TRUE(qv::OsPowerCutStop());
    const uint64_t data_flushed = qv::OsPowerCutEvents() - 1;  // before the entry's barrier
    auto exists = [](const std::string& path) {
        qv::OsPath native;
        return native.Assign(path.c_str()) && qv::OsPathExists(native);
    };
    EXPECT_EQ(qv::OsPowerCutPending(data_flushed), 1u);
    std::set<bool> there;
    for (uint32_t landing = 0; landing < qv::OsPowerCutLandings(data_flushed); ++landing) {
        ASSERT_TRUE(qv::OsPowerCutApply(data_flushed, landing));
        EXPECT_TRUE(exists(old_file));
        there.insert(exists(new_file));
        if (!exists(new_file)) {
            EXPECT_EQ(Open(new_file, OsOpenMode::kReadShared), kInvalidHandle);
        }
    }
    EXPECT_EQ(there, (std::set<bool>{false, true}));
    EXPECT_EQ(qv::OsPowerCutPending(data_flushed + 1), 0u);
    EXPECT_EQ(Images(data_flushed + 1, new_file), (std::set<Image>{ImageOf({1, 2})}));
    EXPECT_TRUE(exists(new_file));

    // Gone in the landing that drops its entry, and made again by a create.
    ASSERT_TRUE(qv::OsPowerCutApply(data_flushed, 0));
    ASSERT_FALSE(exists(new_file));
    OsHandle again = Create(new_file);
    ASSERT_NE(again, kInvalidHandle);
    qv::OsCloseFile(again);
    EXPECT_TRUE(exists(new_file));
}

}  // namespace
