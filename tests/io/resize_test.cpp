// QvVhdxResize and QvVhdxGetMinimumSize against an in-memory model of the
// disk: grown disks read their data and zeros past the old end, shrunk ones
// their data below the new end; the table grows in place or moves; fixed
// disks place their new blocks and give space back; children grow past
// their parents; bad input leaves the file as it was.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/disk.h"
#include "io/resize_fixture.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/temp_dir.h"

namespace {

using qvtest::DiskModel;
using qvtest::kResizeMiB;
constexpr uint64_t kMiB = kResizeMiB;
constexpr uint64_t kGiB = kMiB * 1024;

struct Piece {
    uint64_t offset;
    uint64_t length;
};

struct ResizeCase {
    const char* name;
    uint32_t type;
    uint32_t sector;
    uint32_t block_size;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    uint64_t new_size;
    uint32_t flags;
    bool table_moves;
};

class ResizeTest : public qvtest::TempDirTest {
protected:
    // A 16 MiB dynamic parent (1 MiB blocks) written whole, and a new child
    // of it (2 MiB blocks) at `child`; `model` is what the child reads.
    void MakeChildOfWrittenParent(const std::string& child, DiskModel* model) {
        const std::string parent = File("parent.vhdx");
        const QvVhdxCreateParams base = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, 16 * kMiB, 512, 1u << 20);
        ASSERT_EQ(QvVhdxCreate(parent.c_str(), &base).code, 0);
        model->size = 16 * kMiB;
        qvtest::WritePieces(parent, model, {{0, 16 * kMiB}}, 11);
        const QvVhdxCreateParams diff =
            qvtest::ResizeCreateParams(QVVHDX_DISK_DIFFERENCING, 16 * kMiB, 512, 2u << 20, parent.c_str());
        ASSERT_EQ(QvVhdxCreate(child.c_str(), &diff).code, 0);
    }

    // Facts of the file that a resize changes.
    struct FileFacts {
        uint64_t bat_offset = 0;
        uint64_t file_size = 0;
        uint8_t data_write_guid[16] = {};
    };
    FileFacts Facts(const std::string& path) {
        FileFacts facts;
        const QvVhdxOpenParams params = qvtest::ResizeOpenParams(true);
        QvVhdxDisk* disk = nullptr;
        EXPECT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
        if (!disk) return facts;
        QvVhdxInfo info{};
        info.size = sizeof info;
        EXPECT_EQ(QvVhdxGetInfo(disk, &info).code, 0);
        facts.bat_offset = info.bat_offset;
        facts.file_size = std::filesystem::file_size(qvtest::PathFromUtf8(path));
        std::memcpy(facts.data_write_guid, info.data_write_guid, 16);
        QvVhdxClose(disk);
        return facts;
    }
};

TEST_F(ResizeTest, GrownAndShrunkDisksReadAsTheModel) {
    const ResizeCase cases[] = {
        {"dynamic grow, table in place", QVVHDX_DISK_DYNAMIC, 512, 1u << 20, 64 * kMiB,
         {{0, 65536}, {63 * kMiB + 512 * 5, kMiB - 512 * 5}}, 96 * kMiB + 3 * 512, 0, false},
        {"dynamic grow, table moved", QVVHDX_DISK_DYNAMIC, 512, 1u << 20, 64 * kMiB,
         {{4096, 8192}, {40 * kMiB, 3 * kMiB}}, 130 * kGiB, 0, true},
        {"dynamic grow, 4096-byte sectors, off a block boundary", QVVHDX_DISK_DYNAMIC, 4096, 2u << 20,
         20 * kMiB + 4096, {{0, 8192}, {20 * kMiB - 4096, 8192}}, 50 * kMiB, 0, false},
        {"fixed grow", QVVHDX_DISK_FIXED, 512, 1u << 20, 16 * kMiB + 1024,
         {{kMiB, 4096}, {16 * kMiB, 1024}}, 40 * kMiB + 512, 0, false},
        {"fixed grow, 4096-byte sectors", QVVHDX_DISK_FIXED, 4096, 2u << 20, 8 * kMiB,
         {{0, 4096}, {7 * kMiB, kMiB}}, 17 * kMiB + 4096, 0, false},
        {"dynamic shrink below the data's end", QVVHDX_DISK_DYNAMIC, 512, 1u << 20, 64 * kMiB,
         {{0, kMiB}, {10 * kMiB + 512, 4096}}, 20 * kMiB + 1024, 0, false},
        {"dynamic shrink over data, loss allowed", QVVHDX_DISK_DYNAMIC, 512, 1u << 20, 64 * kMiB,
         {{0, kMiB}, {19 * kMiB, 4 * kMiB}, {50 * kMiB, kMiB}}, 20 * kMiB + 1536,
         QVVHDX_RESIZE_ALLOW_DATA_LOSS, false},
        {"dynamic shrink, 4096-byte sectors", QVVHDX_DISK_DYNAMIC, 4096, 32u << 20, 256 * kMiB,
         {{0, 65536}, {100 * kMiB, kMiB}}, 101 * kMiB + 4096, 0, false},
        {"fixed shrink", QVVHDX_DISK_FIXED, 512, 1u << 20, 40 * kMiB,
         {{0, 4096}, {15 * kMiB, kMiB}}, 16 * kMiB, 0, false},
    };
    for (const ResizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File("disk.vhdx");
        std::filesystem::remove(qvtest::PathFromUtf8(path));
        const QvVhdxCreateParams create = qvtest::ResizeCreateParams(c.type, c.size, c.sector, c.block_size);
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        DiskModel model;
        model.size = c.size;
        qvtest::WritePieces(path, &model, c.pieces, 7);
        const FileFacts before = Facts(path);

        ASSERT_EQ(qvtest::ResizeFile(path, c.new_size, c.flags).code, 0);
        model.Resize(c.new_size);
        EXPECT_EQ(qvtest::CompareWithModel(path, model), "");
        const FileFacts after = Facts(path);
        EXPECT_NE(std::memcmp(before.data_write_guid, after.data_write_guid, 16), 0) << "a new identity";
        EXPECT_EQ(after.bat_offset != before.bat_offset, c.table_moves);
        if (c.new_size < c.size) {
            EXPECT_LE(after.file_size, before.file_size);
            if (c.type == QVVHDX_DISK_FIXED) {
                EXPECT_LT(after.file_size, before.file_size) << "a fixed disk's file shrinks with it";
            }
        }
        // A read-write open checks every block's place; writes past the old
        // end land and read back.
        const uint64_t last = c.new_size - c.sector;
        qvtest::WritePieces(path, &model, {{last, c.sector}, {c.new_size / 2 / c.sector * c.sector, c.sector}}, 99);
        EXPECT_EQ(qvtest::CompareWithModel(path, model), "");
    }
}

// The handle that resized goes on: reads, writes into new and old blocks,
// and a second resize, then the file reads as the model.
TEST_F(ResizeTest, TheHandleGoesOnAfterAResize) {
    const struct {
        const char* name;
        uint32_t type;
        uint64_t size;
        uint64_t first;
        uint64_t second;
    } cases[] = {
        {"dynamic, table moved, then shrunk", QVVHDX_DISK_DYNAMIC, 64 * kMiB, 130 * kGiB, 96 * kMiB},
        {"fixed, grown twice", QVVHDX_DISK_FIXED, 8 * kMiB, 12 * kMiB, 20 * kMiB},
        {"dynamic, shrunk then grown", QVVHDX_DISK_DYNAMIC, 64 * kMiB, 10 * kMiB, 30 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File("going-on.vhdx");
        std::filesystem::remove(qvtest::PathFromUtf8(path));
        const QvVhdxCreateParams create = qvtest::ResizeCreateParams(c.type, c.size, 512, 1u << 20);
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        DiskModel model;
        model.size = c.size;
        qvtest::WritePieces(path, &model, {{0, 65536}, {5 * kMiB, kMiB}}, 1);
        const QvVhdxOpenParams params = qvtest::ResizeOpenParams(false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
        uint32_t seed = 40;
        for (const uint64_t size : {c.first, c.second}) {
            QvVhdxResizeParams resize{sizeof resize, size, QVVHDX_RESIZE_ALLOW_DATA_LOSS, 0};
            ASSERT_EQ(QvVhdxResize(disk, &resize).code, 0);
            model.Resize(size);
            for (const uint64_t at : {uint64_t{4096}, size - 8192, size / 3 / 512 * 512}) {
                std::vector<uint8_t> data = qvtest::ResizePattern(8192, seed++);
                ASSERT_EQ(QvVhdxWrite(disk, data.data(), at, data.size()).code, 0);
                model.Write(at, data);
                std::vector<uint8_t> back(8192);
                ASSERT_EQ(QvVhdxRead(disk, back.data(), at, back.size()).code, 0);
                EXPECT_TRUE(back == data);
            }
        }
        ASSERT_EQ(QvVhdxFlush(disk).code, 0);
        QvVhdxClose(disk);
        EXPECT_EQ(qvtest::CompareWithModel(path, model), "");
    }
}

// Bytes past a shrunk end never come back: a grow after a shrink reads zeros.
TEST_F(ResizeTest, AShrinkThenAGrowReadsZerosPastTheShrunkEnd) {
    for (uint32_t type : {QVVHDX_DISK_DYNAMIC, QVVHDX_DISK_FIXED}) {
        SCOPED_TRACE(type);
        const std::string path = File("again.vhdx");
        std::filesystem::remove(qvtest::PathFromUtf8(path));
        const QvVhdxCreateParams create = qvtest::ResizeCreateParams(type, 8 * kMiB, 512, 1u << 20);
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        DiskModel model;
        model.size = 8 * kMiB;
        qvtest::WritePieces(path, &model, {{0, 8 * kMiB}}, 3);
        ASSERT_EQ(qvtest::ResizeFile(path, 3 * kMiB + 512 * 7, QVVHDX_RESIZE_ALLOW_DATA_LOSS).code, 0);
        model.Resize(3 * kMiB + 512 * 7);
        EXPECT_EQ(qvtest::CompareWithModel(path, model), "");
        ASSERT_EQ(qvtest::ResizeFile(path, 8 * kMiB).code, 0);
        model.Resize(8 * kMiB);
        EXPECT_EQ(qvtest::CompareWithModel(path, model), "");
    }
}

// A shrink that cuts a block the file holds but never filled (its pages
// were not written, so the file system holds none) leaves those pages
// unwritten: the file takes no more room than before, and a grow still
// reads zeros there.
TEST_F(ResizeTest, AShrinkIntoASparseBlockKeepsItSparse) {
#ifdef _WIN32
    GTEST_SKIP() << "new blocks are reserved whole on Windows";
#else
    const std::string path = File("sparse.vhdx");
    const QvVhdxCreateParams create = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, 64 * kMiB, 512, 32u << 20);
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    DiskModel model;
    model.size = 64 * kMiB;
    qvtest::WritePieces(path, &model, {{0, 4096}, {33 * kMiB, 4096}}, 5);
    const auto allocated = [&] {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        return static_cast<uint64_t>(info.st_blocks) * 512;
    };
    const uint64_t before = allocated();
    ASSERT_EQ(qvtest::ResizeFile(path, 33 * kMiB + 8192).code, 0);
    model.Resize(33 * kMiB + 8192);
    EXPECT_EQ(qvtest::CompareWithModel(path, model), "");
    // The size item's log entry is all that is added.
    EXPECT_LE(allocated(), before + kMiB);
    ASSERT_EQ(qvtest::ResizeFile(path, 64 * kMiB).code, 0);
    model.Resize(64 * kMiB);
    EXPECT_EQ(qvtest::CompareWithModel(path, model), "");
#endif
}

// A child grows past its parent: its parent's data below, zeros behind,
// and writes past the parent's end land in the child; then it shrinks.
TEST_F(ResizeTest, AGrownChildReadsZerosPastItsParentsEnd) {
    const std::string child = File("child.vhdx");
    DiskModel model;
    ASSERT_NO_FATAL_FAILURE(MakeChildOfWrittenParent(child, &model));
    qvtest::WritePieces(child, &model, {{kMiB + 512, 4096}}, 21);

    ASSERT_EQ(qvtest::ResizeFile(child, 40 * kMiB + 512).code, 0);
    model.Resize(40 * kMiB + 512);
    EXPECT_EQ(qvtest::CompareWithModel(child, model), "");
    qvtest::WritePieces(child, &model, {{16 * kMiB - 1024, 4096}, {30 * kMiB, 8192}}, 31);
    EXPECT_EQ(qvtest::CompareWithModel(child, model), "");

    // The parent is untouched, and a shrink of the child keeps what lies below.
    ASSERT_EQ(qvtest::ResizeFile(child, 5 * kMiB, QVVHDX_RESIZE_ALLOW_DATA_LOSS).code, 0);
    model.Resize(5 * kMiB);
    EXPECT_EQ(qvtest::CompareWithModel(child, model), "");
}

// A child shrunk into one of its blocks and grown again reads zeros past
// the shrunk end, not its parent's data there: its last block's part past
// that end was the child's to drop, whatever the block's state.
TEST_F(ResizeTest, AShrunkChildGrownAgainReadsZerosPastTheShrunkEnd) {
    const std::string child = File("child.vhdx");
    DiskModel model;
    ASSERT_NO_FATAL_FAILURE(MakeChildOfWrittenParent(child, &model));
    // Block 4 (8 to 10 MiB) partially present, block 2 (4 to 6 MiB) not.
    qvtest::WritePieces(child, &model, {{kMiB + 512, 4096}, {8 * kMiB + 4096, 4096}}, 21);
    for (uint64_t size : {9 * kMiB + 1024, 5 * kMiB + 512}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(qvtest::ResizeFile(child, size, QVVHDX_RESIZE_ALLOW_DATA_LOSS).code, 0);
        model.Resize(size);
        EXPECT_EQ(qvtest::CompareWithModel(child, model), "");
        ASSERT_EQ(qvtest::ResizeFile(child, 16 * kMiB).code, 0);
        model.Resize(16 * kMiB);
        EXPECT_EQ(qvtest::CompareWithModel(child, model), "");
    }
}

// Every refusal leaves the file byte for byte as it was.
TEST_F(ResizeTest, BadInputIsRefusedWithTheFileAsItWas) {
    const std::string path = File("bad.vhdx");
    const QvVhdxCreateParams create = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, 64 * kMiB, 4096, 1u << 20);
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    DiskModel model;
    model.size = 64 * kMiB;
    qvtest::WritePieces(path, &model, {{0, 4096}, {40 * kMiB, 4096}}, 5);
    const std::string before = qvtest::ReadWholeFile(path);
    const struct {
        const char* what;
        uint64_t size;
        uint32_t flags;
        int32_t code;
    } cases[] = {
        {"not a sector multiple", 32 * kMiB + 512, 0, QVVHDX_E_INVALID_PARAMETER},
        {"zero", 0, 0, QVVHDX_E_INVALID_PARAMETER},
        {"past 64 TiB", (uint64_t{64} << 40) + 4096, 0, QVVHDX_E_INVALID_PARAMETER},
        {"a shrink over data", 32 * kMiB, 0, QVVHDX_E_INVALID_PARAMETER},
        {"unknown flags", 32 * kMiB, 0x10, QVVHDX_E_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qvtest::ResizeFile(path, c.size, c.flags).code, c.code) << c.what;
        EXPECT_TRUE(qvtest::ReadWholeFile(path) == before) << c.what;
    }
    // A read-only handle, and a record too short.
    const QvVhdxOpenParams read_only = qvtest::ResizeOpenParams(true);
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &read_only, &disk).code, 0);
    QvVhdxResizeParams resize{sizeof resize, 128 * kMiB, 0, 0};
    EXPECT_EQ(QvVhdxResize(disk, &resize).code, QVVHDX_E_ACCESS_DENIED);
    resize.size = 8;
    EXPECT_EQ(QvVhdxResize(disk, &resize).code, QVVHDX_E_INVALID_PARAMETER);
    EXPECT_EQ(QvVhdxResize(disk, nullptr).code, QVVHDX_E_INVALID_PARAMETER);
    EXPECT_EQ(QvVhdxResize(nullptr, &resize).code, QVVHDX_E_INVALID_PARAMETER);
    QvVhdxClose(disk);
    EXPECT_TRUE(qvtest::ReadWholeFile(path) == before);
}

// The file system is full: the room for a fixed disk's new blocks, or for
// a moved table, cannot be had. The file stays as it was.
TEST_F(ResizeTest, AFullFileSystemLeavesTheFileAsItWas) {
    const struct {
        const char* what;
        uint32_t type;
        uint64_t size;
        uint64_t new_size;
    } cases[] = {
        {"fixed grow", QVVHDX_DISK_FIXED, 8 * kMiB, 64 * kMiB},
        {"dynamic grow with a moved table", QVVHDX_DISK_DYNAMIC, 8 * kMiB, 200 * kGiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = File("full.vhdx");
        std::filesystem::remove(qvtest::PathFromUtf8(path));
        const QvVhdxCreateParams create = qvtest::ResizeCreateParams(c.type, c.size, 512, 1u << 20);
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        DiskModel model;
        model.size = c.size;
        qvtest::WritePieces(path, &model, {{0, 4096}}, 5);
        const std::string before = qvtest::ReadWholeFile(path);
        const QvVhdxOpenParams params = qvtest::ResizeOpenParams(false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
        QvVhdxResizeParams resize{sizeof resize, c.new_size, 0, 0};
        qv::OsFaultArm({qv::OsCallKind::kSetSize, 1, 112, false, 1});  // ERROR_DISK_FULL
        const QvVhdxStatus status = QvVhdxResize(disk, &resize);
        qv::OsFaultDisarm();
        EXPECT_EQ(status.code, -112);
        QvVhdxClose(disk);
        EXPECT_TRUE(qvtest::ReadWholeFile(path) == before);
        EXPECT_EQ(qvtest::CompareWithModel(path, model), "");
    }
}

// ---- the smallest safe size ---------------------------------------------------

void PutU32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) { std::memcpy(bytes->data() + at, &value, 4); }
void PutU64(std::vector<uint8_t>* bytes, size_t at, uint64_t value) { std::memcpy(bytes->data() + at, &value, 8); }

// An MBR whose partition `slot` has the type and the sector range.
std::vector<uint8_t> Mbr(uint8_t type, uint32_t start, uint32_t count) {
    std::vector<uint8_t> sector(512, 0);
    sector[446 + 4] = type;
    PutU32(&sector, 446 + 8, start);
    PutU32(&sector, 446 + 12, count);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// A protective MBR, a GPT header at sector 1 with its backup at `alternate`
// and an entry array at sector 2 holding one partition [first, last].
std::vector<uint8_t> Gpt(uint64_t disk_sectors, uint64_t alternate, uint64_t first, uint64_t last) {
    std::vector<uint8_t> bytes(34 * 512, 0);
    const std::vector<uint8_t> mbr = Mbr(0xEE, 1, static_cast<uint32_t>(disk_sectors - 1));
    std::copy(mbr.begin(), mbr.end(), bytes.begin());
    std::memcpy(bytes.data() + 512, "EFI PART", 8);
    PutU64(&bytes, 512 + 32, alternate);
    PutU64(&bytes, 512 + 72, 2);
    PutU32(&bytes, 512 + 80, 128);
    PutU32(&bytes, 512 + 84, 128);
    uint8_t* entry = bytes.data() + 1024;
    std::memset(entry, 0xA5, 16);  // a partition type
    std::memcpy(entry + 32, &first, 8);
    std::memcpy(entry + 40, &last, 8);
    return bytes;
}

TEST_F(ResizeTest, TheSmallestSafeSizeFollowsPartitionsOrTheLastData) {
    constexpr uint64_t kSize = 64 * kMiB;
    const std::vector<uint8_t> backup(512, 0x5A);
    const struct {
        const char* what;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
        uint64_t minimum;
        uint32_t partitioning;
    } cases[] = {
        {"empty", {}, 0, QVVHDX_PARTITIONS_NONE},
        {"data without a table", {{0, std::vector<uint8_t>(4096, 1)}, {30 * kMiB + 1024, std::vector<uint8_t>(512, 9)}},
         30 * kMiB + 1536, QVVHDX_PARTITIONS_NONE},
        {"an MBR partition", {{0, Mbr(0x83, 2048, 20480)}}, (2048 + 20480) * 512, QVVHDX_PARTITIONS_MBR},
        {"a GPT partition, backup at the end", {{0, Gpt(kSize / 512, kSize / 512 - 1, 2048, 40959)}, {kSize - 512, backup}},
         40960 * 512, QVVHDX_PARTITIONS_GPT},
        {"a file system's boot sector is no MBR",
         {{0, [] { auto s = Mbr(0x83, 2048, 20480); std::memcpy(s.data() + 3, "NTFS    ", 8); return s; }()},
          {20 * kMiB, std::vector<uint8_t>(512, 3)}},
         20 * kMiB + 512, QVVHDX_PARTITIONS_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = File("minimum.vhdx");
        std::filesystem::remove(qvtest::PathFromUtf8(path));
        const QvVhdxCreateParams create = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, kSize, 512, 1u << 20);
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
        const QvVhdxOpenParams params = qvtest::ResizeOpenParams(false);
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
        for (const auto& write : c.writes) {
            std::vector<uint8_t> bytes = write.second;
            ASSERT_EQ(QvVhdxWrite(disk, bytes.data(), write.first, bytes.size()).code, 0);
        }
        QvVhdxMinimumSize minimum{};
        minimum.size = sizeof minimum;
        ASSERT_EQ(QvVhdxGetMinimumSize(disk, &minimum).code, 0);
        EXPECT_EQ(minimum.minimum_size, c.minimum);
        EXPECT_EQ(minimum.partitioning, c.partitioning);
        EXPECT_EQ(minimum.gpt_backup_misplaced, 0);
        if (c.minimum != 0) {
            // Exactly the smallest size is accepted, a sector less is not.
            QvVhdxResizeParams resize{sizeof resize, c.minimum - 512, 0, 0};
            EXPECT_EQ(QvVhdxResize(disk, &resize).code, QVVHDX_E_INVALID_PARAMETER);
            resize.new_virtual_disk_size = c.minimum;
            EXPECT_EQ(QvVhdxResize(disk, &resize).code, 0);
        }
        QvVhdxClose(disk);
    }
}

// A GPT header whose entry array would be larger than the disk is no GPT:
// the disk is judged by its data, and the query does not fail.
TEST_F(ResizeTest, AGptWhoseEntriesOutgrowTheDiskIsNoGpt) {
    constexpr uint64_t kSize = 8 * kMiB;
    const std::string path = File("huge-array.vhdx");
    const QvVhdxCreateParams create = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, kSize, 512, 1u << 20);
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    const QvVhdxOpenParams params = qvtest::ResizeOpenParams(false);
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
    std::vector<uint8_t> gpt = Gpt(kSize / 512, kSize / 512 - 1, 2048, 4095);
    PutU32(&gpt, 512 + 80, 16384);  // 16384 entries of 4096 bytes: 64 MiB
    PutU32(&gpt, 512 + 84, 4096);
    ASSERT_EQ(QvVhdxWrite(disk, gpt.data(), 0, gpt.size()).code, 0);
    QvVhdxMinimumSize minimum{};
    minimum.size = sizeof minimum;
    ASSERT_EQ(QvVhdxGetMinimumSize(disk, &minimum).code, 0);
    EXPECT_EQ(minimum.partitioning, QVVHDX_PARTITIONS_NONE);
    EXPECT_EQ(minimum.minimum_size, 3 * 512u);
    QvVhdxClose(disk);
}

TEST_F(ResizeTest, AGrownGptDiskSaysItsBackupHeaderIsNotAtTheEnd) {
    constexpr uint64_t kSize = 32 * kMiB;
    const std::string path = File("gpt.vhdx");
    const QvVhdxCreateParams create = qvtest::ResizeCreateParams(QVVHDX_DISK_DYNAMIC, kSize, 512, 1u << 20);
    ASSERT_EQ(QvVhdxCreate(path.c_str(), &create).code, 0);
    const QvVhdxOpenParams params = qvtest::ResizeOpenParams(false);
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(QvVhdxOpen(path.c_str(), &params, &disk).code, 0);
    std::vector<uint8_t> gpt = Gpt(kSize / 512, kSize / 512 - 1, 2048, 4095);
    ASSERT_EQ(QvVhdxWrite(disk, gpt.data(), 0, gpt.size()).code, 0);
    QvVhdxResizeParams resize{sizeof resize, 2 * kSize, 0, 0};
    ASSERT_EQ(QvVhdxResize(disk, &resize).code, 0);
    QvVhdxMinimumSize minimum{};
    minimum.size = sizeof minimum;
    ASSERT_EQ(QvVhdxGetMinimumSize(disk, &minimum).code, 0);
    EXPECT_EQ(minimum.partitioning, QVVHDX_PARTITIONS_GPT);
    EXPECT_EQ(minimum.gpt_backup_misplaced, 1);
    EXPECT_EQ(minimum.minimum_size, 4096u * 512);
    minimum.size = 8;
    EXPECT_EQ(QvVhdxGetMinimumSize(disk, &minimum).code, QVVHDX_E_INVALID_PARAMETER);
    QvVhdxClose(disk);
}

}  // namespace
