// QvVhdxCreate: the bytes of new fixed and dynamic disks, their reopening
// with QvVhdxOpen, QV_VHDX_FIXED, the failures before and after the file
// exists, and every OS call of the creation failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "create/create_fixture.h"
#include "create/layout.h"
#include "create/new_file_checks.h"
#include "frame/disk.h"
#include "io/bat.h"
#include "qvos_win/os.h"
#include "qvos_win/os_fault.h"
#include "qvvhdx.h"
#include "support/bat_entries.h"

namespace {

using qvtest::AllZero;
using qvtest::DiskPtr;
using qvtest::FileExists;
using qvtest::FileSizeOf;
using qvtest::FixedVariable;
using qvtest::kCreateGiB;
using qvtest::kCreateMiB;
using qvtest::kCreateTiB;
using qvtest::Load;
using qvtest::ReadRange;
using qvtest::StartsWith;

constexpr uint32_t kFixed = QVVHDX_DISK_FIXED;
constexpr uint32_t kDynamic = QVVHDX_DISK_DYNAMIC;
constexpr uint32_t kMiB32 = static_cast<uint32_t>(kCreateMiB);

class CreateDiskTest : public qvtest::CreateTest {
protected:
    // Creates the disk, expecting success.
    void Create(const std::string& path, const QvVhdxCreateParams& params) {
        QvVhdxStatus status = QvVhdxCreate(path.c_str(), &params);
        ASSERT_EQ(status.code, 0) << LastError();
    }

    // The BAT entries of the file from its region at 3 MiB.
    std::vector<uint64_t> BatEntries(const std::string& path, uint64_t count) {
        std::string bytes = ReadRange(path, 3 * kCreateMiB, count * 8);
        std::vector<uint64_t> entries(count);
        for (uint64_t i = 0; i < count; ++i) entries[i] = Load<uint64_t>(bytes, i * 8);
        return entries;
    }
};

// ---- the bytes of new files ------------------------------------------------

TEST_F(CreateDiskTest, FixedDiskOfThreeMiBHasTwoPresentBlocksInAnEightMiBFile) {
    std::string path = File("fixed.vhdx");
    // Any block size: a fixed disk below 32 MiB gets 2 MiB blocks.
    Create(path, Params(kFixed, 0x10000000, 3 * kCreateMiB));
    EXPECT_EQ(FileSizeOf(path), 8 * kCreateMiB);

    qvtest::FrontGuids guids = qvtest::ExpectHeaderArea(
        ReadRange(path, 0, kCreateMiB), {"vhdxfile", 3 * kCreateMiB, kMiB32, kMiB32});
    EXPECT_TRUE(AllZero(ReadRange(path, kCreateMiB, kCreateMiB)));  // the log area
    qvtest::ExpectMetadataRegion(ReadRange(path, 2 * kCreateMiB, kCreateMiB),
                                 {0x200000, 1, 3 * kCreateMiB, 512, 512, 5}, guids);

    // Two entries of state 6 at 4 MiB and 6 MiB, zeros behind them.
    std::string bat = ReadRange(path, 3 * kCreateMiB, kCreateMiB);
    EXPECT_EQ(Load<uint64_t>(bat, 0), 4 * kCreateMiB + 6);
    EXPECT_EQ(Load<uint64_t>(bat, 8), 6 * kCreateMiB + 6);
    EXPECT_TRUE(AllZero(bat, 16));

    DiskPtr disk;
    ASSERT_EQ(Open(path, true, &disk).code, 0) << LastError();
    EXPECT_EQ(disk->header.SequenceNumber, 2u);  // the second header is current
    EXPECT_EQ(qvtest::GuidBytes(disk->header.DataWriteGuid), guids.data_write);
    EXPECT_EQ(disk->leave_blocks_allocated, 1u);
    EXPECT_EQ(disk->block_size, 0x200000u);
}

TEST_F(CreateDiskTest, DynamicDiskOfOneGiBIsFourMiBWithAnEmptyTable) {
    for (uint32_t physical : {512u, 4096u}) {
        SCOPED_TRACE(physical);
        std::string path = File("dynamic.vhdx");
        Create(path, Params(kDynamic, 0x2000000, kCreateGiB, 512, physical));
        EXPECT_EQ(FileSizeOf(path), 4 * kCreateMiB);
        qvtest::FrontGuids guids = qvtest::ExpectHeaderArea(
            ReadRange(path, 0, kCreateMiB), {"vhdxfile", 3 * kCreateMiB, kMiB32, kMiB32});
        EXPECT_TRUE(AllZero(ReadRange(path, kCreateMiB, kCreateMiB)));
        qvtest::ExpectMetadataRegion(ReadRange(path, 2 * kCreateMiB, kCreateMiB),
                                     {0x2000000, 0, kCreateGiB, 512, physical, 5}, guids);
        EXPECT_TRUE(AllZero(ReadRange(path, 3 * kCreateMiB, kCreateMiB)));
    }
}

TEST_F(CreateDiskTest, EachNewFileHasItsOwnIdentity) {
    std::string first = File("a.vhdx"), second = File("b.vhdx");
    Create(first, Params(kDynamic, 0x200000, 8 * kCreateMiB));
    Create(second, Params(kDynamic, 0x200000, 8 * kCreateMiB));
    for (uint64_t at : {uint64_t{0x10010}, uint64_t{0x10020}, 2 * kCreateMiB + 0x10018}) {
        SCOPED_TRACE(at);
        EXPECT_NE(ReadRange(first, at, 16), ReadRange(second, at, 16));
    }
}

TEST_F(CreateDiskTest, FixedDiskLeavesTheSectorBitmapSlotsEmpty) {
    // 2,560 blocks of 2 MiB with chunk ratio 2,048: entry 2,048 is the first
    // sector bitmap slot and block 2,048 moves to entry 2,049.
    std::string path = File("five.vhdx");
    Create(path, Params(kFixed, 0x200000, 5 * kCreateGiB));
    EXPECT_EQ(FileSizeOf(path), 4 * kCreateMiB + 5 * kCreateGiB);
    std::vector<uint64_t> entries = BatEntries(path, kCreateMiB / 8);
    const uint64_t first_block = 4 * kCreateMiB;
    EXPECT_EQ(entries[0], first_block + 6);
    EXPECT_EQ(entries[2047], first_block + 2047 * uint64_t{0x200000} + 6);
    EXPECT_EQ(entries[2048], 0u);
    EXPECT_EQ(entries[2049], first_block + 2048 * uint64_t{0x200000} + 6);
    EXPECT_EQ(entries[2560], first_block + 2559 * uint64_t{0x200000} + 6);  // the last block
    for (size_t i = 2561; i < entries.size(); ++i) ASSERT_EQ(entries[i], 0u) << i;
}

// A fixed table longer than the 1 MiB buffer is composed in two pieces,
// its indices and block offsets carried over from the first. Such a disk is
// 128 GiB, so the size change at the end is made to fail: the table is
// complete in the file by then, and the file ends behind it.
// The table of a fixed disk too large to create here, filled in pieces of
// any length: each piece carries on where the last one ended, with the
// sector bitmap slots at their places and nothing behind the last block.
TEST(FixedBatEntries, CarryOnAcrossPieces) {
    struct Case {
        uint32_t logical;
        uint64_t blocks;   // of 1 MiB
        uint64_t entries;  // blocks and sector bitmap slots
    };
    const Case cases[] = {
        {512, 131042, 131073},   // a 1 MiB piece ends just before the last block
        {4096, 131069, 131072},  // ... with the last block
        {4096, 131070, 131073},
    };
    for (const Case& c : cases) {
        const qv::CreateLayout layout = qv::ComputeCreateLayout(
            qv::NewFileKind::kStandard, kFixed, c.blocks * kCreateMiB, c.logical, 0x100000);
        ASSERT_EQ(layout.bat_entry_count, c.entries);
        const uint64_t ratio = (uint64_t{1} << 23) * c.logical / 0x100000;
        const uint64_t first_block = 3 * kCreateMiB + layout.bat_length;
        ASSERT_EQ(layout.payload_offset, first_block);
        const uint64_t all = layout.bat_length / 8;
        for (uint64_t piece : {uint64_t{131072}, uint64_t{1000}, all}) {
            SCOPED_TRACE(testing::Message() << c.logical << " " << c.blocks << " piece " << piece);
            std::vector<uint64_t> entries(all, 0xEEEEEEEEEEEEEEEEull);
            for (uint64_t first = 0; first < all; first += piece)
                qv::FillFixedBatEntries(layout, first, entries.data() + first,
                                        std::min(piece, all - first));
            uint64_t block = 0;
            for (uint64_t i = 0; i < entries.size(); ++i) {
                uint64_t expected = 0;
                if (i < c.entries && (i + 1) % (ratio + 1) != 0)
                    expected = first_block + block++ * kCreateMiB + 6;
                ASSERT_EQ(entries[i], expected) << "entry " << i;
            }
            EXPECT_EQ(block, c.blocks);
        }
    }
}

TEST_F(CreateDiskTest, LargestDynamicDiskHasAFiveHundredThirteenMiBTable) {
    std::string path = File("huge.vhdx");
    Create(path, Params(kDynamic, 0x100000, 64 * kCreateTiB));
    EXPECT_EQ(FileSizeOf(path), 516 * kCreateMiB);
    std::string table = ReadRange(path, 0x30000, 0x10000);
    EXPECT_EQ(Load<uint32_t>(table, 40), 513 * kMiB32);

    DiskPtr disk;
    ASSERT_EQ(Open(path, true, &disk).code, 0) << LastError();
    EXPECT_EQ(disk->virtual_disk_size, 64 * kCreateTiB);
    EXPECT_EQ(disk->bat_length, 513 * kMiB32);
    const std::vector<uint64_t> entries = qvtest::BatEntries(disk.get());
    EXPECT_EQ(std::find_if(entries.begin(), entries.end(), [](uint64_t entry) { return entry != 0; }),
              entries.end());
    std::vector<uint8_t> sector(512, 0xCC);
    ASSERT_EQ(QvVhdxRead(disk.get(), sector.data(), 64 * kCreateTiB - 512, 512).code, 0);
    EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));
}

// ---- reopening and data ------------------------------------------------------

struct GeometryCase {
    uint32_t disk_type;
    uint32_t block_size;
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
};

const GeometryCase kGeometries[] = {
    {kFixed, 0x100000, 40 * kCreateMiB, 512, 512},
    {kFixed, 0x200000, 8 * kCreateMiB, 4096, 4096},
    {kFixed, 0x2000000, 72 * kCreateMiB + 4096, 512, 4096},  // partial last block
    {kFixed, 0x10000000, 256 * kCreateMiB + 8192, 4096, 4096},
    {kDynamic, 0x100000, 3 * kCreateMiB, 4096, 4096},
    {kDynamic, 0x200000, 64 * kCreateMiB, 512, 512},
    {kDynamic, 0x2000000, 3 * kCreateGiB + 512, 512, 4096},
    {kDynamic, 0x10000000, 300 * kCreateMiB, 4096, 4096},
};

TEST_F(CreateDiskTest, NewDisksReopenWithTheirGeometryAndKeepWrittenData) {
    for (const GeometryCase& g : kGeometries) {
        SCOPED_TRACE(testing::Message() << "type " << g.disk_type << " block " << g.block_size
                                        << " size " << g.virtual_disk_size << " sectors "
                                        << g.logical_sector_size << "/" << g.physical_sector_size);
        std::string path = File("disk.vhdx");
        Create(path, Params(g.disk_type, g.block_size, g.virtual_disk_size, g.logical_sector_size,
                            g.physical_sector_size));
        const bool fixed = g.disk_type == kFixed;
        qv::CreateLayout expected = qv::ComputeCreateLayout(
            qv::NewFileKind::kStandard, g.disk_type, g.virtual_disk_size, g.logical_sector_size,
            g.block_size);
        EXPECT_EQ(FileSizeOf(path), expected.file_size);

        const uint32_t sector = g.logical_sector_size;
        // Three places: the first sector, two sectors across the first block
        // boundary, the last sector.
        const uint64_t places[] = {0, g.block_size - sector, g.virtual_disk_size - sector};
        const uint64_t lengths[] = {sector, 2 * uint64_t{sector}, sector};
        {
            DiskPtr disk;
            ASSERT_EQ(Open(path, false, &disk).code, 0) << LastError();
            EXPECT_EQ(disk->virtual_disk_size, g.virtual_disk_size);
            EXPECT_EQ(disk->block_size, g.block_size);
            EXPECT_EQ(disk->logical_sector_size, g.logical_sector_size);
            EXPECT_EQ(disk->physical_sector_size, g.physical_sector_size);
            EXPECT_EQ(disk->chunk_ratio, expected.chunk_ratio);
            EXPECT_EQ(disk->leave_blocks_allocated, fixed ? 1u : 0u);
            QvVhdxSizes sizes;
            ASSERT_EQ(QvVhdxGetSize(disk.get(), &sizes).code, 0);
            EXPECT_EQ(sizes.sector_count * sizes.sector_size, g.virtual_disk_size);
            for (size_t i = 0; i < 3; ++i) {
                std::vector<uint8_t> bytes(lengths[i], 0xCC);
                ASSERT_EQ(QvVhdxRead(disk.get(), bytes.data(), places[i], lengths[i]).code, 0);
                EXPECT_EQ(bytes, std::vector<uint8_t>(lengths[i], 0)) << "before writing, " << i;
                std::vector<uint8_t> pattern(lengths[i], static_cast<uint8_t>(0xA1 + i));
                ASSERT_EQ(QvVhdxWrite(disk.get(), pattern.data(), places[i], lengths[i]).code, 0)
                    << LastError();
            }
            QvVhdxClose(disk.release());
        }
        // A fixed disk is written in place; its file keeps its length.
        if (fixed) {
            EXPECT_EQ(FileSizeOf(path), expected.file_size);
        }

        DiskPtr disk;
        ASSERT_EQ(Open(path, true, &disk).code, 0) << LastError();
        for (size_t i = 0; i < 3; ++i) {
            std::vector<uint8_t> bytes(lengths[i]);
            ASSERT_EQ(QvVhdxRead(disk.get(), bytes.data(), places[i], lengths[i]).code, 0);
            EXPECT_EQ(bytes, std::vector<uint8_t>(lengths[i], static_cast<uint8_t>(0xA1 + i)))
                << "after reopening, " << i;
        }
        std::vector<uint8_t> between(sector, 0xCC);
        ASSERT_EQ(QvVhdxRead(disk.get(), between.data(), places[0] + 4 * sector, sector).code, 0);
        EXPECT_EQ(between, std::vector<uint8_t>(sector, 0));
    }
}

TEST_F(CreateDiskTest, CreatingReplacesAnExistingFile) {
    std::string path = File("old.vhdx");
    qvtest::WriteWholeFile(path, std::string(6 * kCreateMiB + 17, 'x'));
    Create(path, Params(kDynamic, 0x200000, 64 * kCreateMiB));
    EXPECT_EQ(FileSizeOf(path), 4 * kCreateMiB);
    DiskPtr disk;
    EXPECT_EQ(Open(path, true, &disk).code, 0) << LastError();
}

// ---- QV_VHDX_FIXED -------------------------------------------------------

TEST_F(CreateDiskTest, FixedVariableDecidesAtEachCall) {
    struct Case {
        std::optional<std::string> value;
        uint32_t requested;
        bool fixed;
    };
    const Case cases[] = {
        {"yes", kDynamic, true},      {"YES", kDynamic, true},       {"Yes", kDynamic, true},
        {"no", kDynamic, false},      {"yes ", kDynamic, false},     {"true", kDynamic, false},
        {std::nullopt, kDynamic, false}, {"no", kFixed, true},       {std::nullopt, kFixed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.value ? "'" + *c.value + "'" : "unset") << " type "
                                        << c.requested);
        FixedVariable variable(c.value);
        std::string path = File("env.vhdx");
        Create(path, Params(c.requested, 0x200000, 64 * kCreateMiB));
        EXPECT_EQ(FileSizeOf(path), (c.fixed ? 68 : 4) * kCreateMiB);
        EXPECT_EQ(Load<uint32_t>(ReadRange(path, 2 * kCreateMiB + 0x10004, 4), 0),
                  c.fixed ? 1u : 0u);
        EXPECT_EQ(BatEntries(path, 1)[0], c.fixed ? 4 * kCreateMiB + 6 : 0u);
    }
}

TEST_F(CreateDiskTest, FixedVariableMakesTheOneGiBDynamicRequestFixed) {
    FixedVariable variable(std::string("YES"));
    std::string path = File("yes.vhdx");
    Create(path, Params(kDynamic, 0x2000000, kCreateGiB));
    EXPECT_EQ(FileSizeOf(path), 1028 * kCreateMiB);
    std::vector<uint64_t> entries = BatEntries(path, kCreateMiB / 8);
    for (uint64_t i = 0; i < 32; ++i)
        EXPECT_EQ(entries[i], 4 * kCreateMiB + i * 0x2000000 + 6) << i;
    for (size_t i = 32; i < entries.size(); ++i) ASSERT_EQ(entries[i], 0u) << i;
    EXPECT_EQ(Load<uint32_t>(ReadRange(path, 2 * kCreateMiB + 0x10000, 8), 4), 1u);
}

// Records of 48 and 56 bytes, in heap memory of exactly that size, through
// both creation calls: nothing past byte 48 is read (the sanitizer build
// sees any such read), a sink half present in bytes 48 to 55 is not used,
// and the disks are made all the same.
TEST_F(CreateDiskTest, ShortRecordsCreateWithoutASink) {
    std::vector<uint8_t> item(248, 0x42);
    const uint32_t item_length = 248;
    std::memcpy(item.data() + 172, &item_length, 4);
    for (size_t bytes : {size_t{48}, size_t{56}}) {
        SCOPED_TRACE(bytes);
        QvVhdxCreateParams model = Params(kDynamic, 0x200000, 64 * kCreateMiB);
        model.size = bytes;
        std::unique_ptr<uint8_t[]> memory(new uint8_t[bytes]);
        std::memcpy(memory.get(), &model, bytes);  // 56: the callback, not its context
        auto* record = reinterpret_cast<QvVhdxCreateParams*>(memory.get());
        log.Clear();

        std::string path = File("short.vhdx");
        ASSERT_EQ(QvVhdxCreate(path.c_str(), record).code, 0);
        EXPECT_EQ(FileSizeOf(path), 4 * kCreateMiB);
        record->virtual_disk_size = 0x2FFFFF;  // refused, and told to nobody
        EXPECT_EQ(QvVhdxCreate(File("small.vhdx").c_str(), record).code, -87);
        EXPECT_EQ(QvVhdxCreate("", record).code, -87);

        record->disk_type = kFixed;
        record->virtual_disk_size = 64 * kCreateMiB;
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(QvVhdxCreateEx(File("ex.vhdx").c_str(), record, item.data(), &disk).code, 0);
        EXPECT_EQ(disk->log_sink.callback, nullptr);
        EXPECT_EQ(disk->log_sink.context, nullptr);
        QvVhdxClose(disk);
        EXPECT_EQ(QvVhdxCreateEx(File("ex.vhdx").c_str(), record, nullptr, &disk).code, -87);
        EXPECT_TRUE(log.lines().empty());
    }
}

// ---- failures --------------------------------------------------------------

struct RefusalCase {
    const char* name;
    QvVhdxCreateParams params;
    bool null_record;
    const char* path;  // nullptr: a null path; otherwise a name in the test directory
    int32_t code;
    const char* message;  // the only error line starts with it; nullptr: no message
};

TEST_F(CreateDiskTest, RefusalsBeforeTheFileExistsCreateNothing) {
    QvVhdxLogSink sink = log.sink();
    auto params = [&](uint32_t type, uint32_t block, uint64_t size, uint32_t logical = 512,
                      uint32_t physical = 512) {
        return qvtest::CreateParams(type, block, size, logical, physical, sink);
    };
    QvVhdxCreateParams bad_type = params(1, 0x200000, 64 * kCreateMiB);
    const RefusalCase cases[] = {
        {"null record", {}, true, "d.vhdx", -87, nullptr},
        {"invalid record before the path", bad_type, false, "", -87, "Invalid disk type"},
        {"null path", params(kDynamic, 0x200000, 64 * kCreateMiB), false, nullptr, -87,
         "Disk path is empty"},
        {"empty path before geometry", params(kDynamic, 0, 1), false, "", -87,
         "Disk path is empty"},
        {"too small", params(kDynamic, 0x200000, 0x2FFFFF), false, "d.vhdx", -87,
         "Minimum Virtual Disk Size:  3 MiB == 0x0000000000300000 bytes."},
        {"too large", params(kFixed, 0x200000, 0x400000000001), false, "d.vhdx", -87,
         "Maximum Virtual Disk Size: 64 TiB == 0x0000400000000000 bytes."},
        {"logical 1024", params(kDynamic, 0x200000, 64 * kCreateMiB, 1024, 4096), false, "d.vhdx",
         -87, "Logical sector size should be 512 or 4096 bytes"},
        {"physical 8192", params(kDynamic, 0x200000, 64 * kCreateMiB, 4096, 8192), false,
         "d.vhdx", -87, "Physical sector size should be 512 or 4096 bytes"},
        {"logical above physical", params(kDynamic, 0x200000, 64 * kCreateMiB, 4096, 512), false,
         "d.vhdx", -87, "Physical sector size should be greater or equal to logical sector size"},
        {"no whole number of sectors", params(kDynamic, 0x200000, 0x300000 + 100), false, "d.vhdx", -87,
         "The virtual disk size 3145828 is not a whole number of logical sectors of 512 bytes"},
        {"dynamic block 0", params(kDynamic, 0, 64 * kCreateMiB), false, "d.vhdx", -87,
         "Block size should be a power of two from 1 MiB to 256 MiB"},
        {"fixed 32 MiB, block 3 MiB", params(kFixed, 0x300000, 32 * kCreateMiB), false, "d.vhdx",
         -87, "Block size should be a power of two from 1 MiB to 256 MiB"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        std::string path = c.path ? File(c.path) : std::string();
        const char* path_argument = c.path ? (*c.path ? path.c_str() : "") : nullptr;
        QvVhdxStatus status = QvVhdxCreate(path_argument, c.null_record ? nullptr : &c.params);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.has_system_error, 0u);
        EXPECT_STREQ(status.file, "qvvhdx");
        if (c.message) {
            ASSERT_EQ(log.At(2).size(), 1u);
            EXPECT_TRUE(StartsWith(LastError(), std::string(c.message) + " : ")) << LastError();
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        if (c.path && *c.path) {
            EXPECT_FALSE(FileExists(path));
        }
    }
}

TEST_F(CreateDiskTest, WorkBufferFailureCountsAfterTheRecordAndThePath) {
    QvVhdxCreateParams good = Params(kDynamic, 0x200000, 64 * kCreateMiB);
    QvVhdxCreateParams bad = Params(7, 0x200000, 64 * kCreateMiB);
    std::string path = File("d.vhdx");
    struct Case {
        const QvVhdxCreateParams* params;
        const char* path;
        int32_t code;
        size_t messages;
    };
    const Case cases[] = {{&bad, path.c_str(), -87, 1}, {&good, "", -87, 1}, {&good, path.c_str(), -8, 0}};
    for (const Case& c : cases) {
        log.Clear();
        qv::OsFaultArm({qv::OsCallKind::kAllocate, 1, qv::kErrorNotEnoughMemory, false});
        QvVhdxStatus status = QvVhdxCreate(c.path, c.params);
        qv::OsFaultDisarm();
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.has_system_error, 0u);
        EXPECT_EQ(log.lines().size(), c.messages);
        EXPECT_FALSE(FileExists(path));
    }
}

TEST_F(CreateDiskTest, FileHeldByAnotherOpenerIsNeitherReplacedNorChanged) {
    std::string path = File("held.vhdx");
    Create(path, Params(kDynamic, 0x200000, 64 * kCreateMiB));
    const std::string before = ReadRange(path, 0, 8 * kCreateMiB);
    DiskPtr holder;
    ASSERT_EQ(Open(path, true, &holder).code, 0) << LastError();
    log.Clear();
    QvVhdxCreateParams params = Params(kFixed, 0x200000, 16 * kCreateMiB);
    QvVhdxStatus status = QvVhdxCreate(path.c_str(), &params);
    EXPECT_EQ(status.code, -32);
    EXPECT_EQ(status.system_error, 32u);
    EXPECT_STREQ(status.file, "qvos_win");
    EXPECT_TRUE(StartsWith(LastError(), "Cannot create the disk's file : ")) << LastError();
    holder.reset();
    EXPECT_EQ(ReadRange(path, 0, 8 * kCreateMiB), before);
}

TEST_F(CreateDiskTest, MissingDirectoryIsNotFound) {
    std::string path = File("no such directory/d.vhdx");
    QvVhdxCreateParams params = Params(kDynamic, 0x200000, 64 * kCreateMiB);
    QvVhdxStatus status = QvVhdxCreate(path.c_str(), &params);
    EXPECT_EQ(status.code, -2);
    EXPECT_EQ(status.system_error, 3u);
    EXPECT_TRUE(StartsWith(LastError(), "Cannot create the disk's file : ")) << LastError();
}

// The message of the write that fails as the n-th (from 1): the metadata
// region, a fixed disk's table, the header area, and its first sector again
// with the signature.
std::string WriteStepMessage(uint64_t nth, bool fixed) {
    if (nth == 1) return "Cannot write metadata area";
    if (fixed && nth == 2) return "Cannot write BAT block";
    return "Cannot write headers area";
}

// Whether a file opens at all; a creation cut short before its header area
// was durable must leave one that does not.
bool Opens(const std::string& path) {
    QvVhdxOpenParams params;
    std::memset(&params, 0, sizeof params);
    params.size = sizeof params;
    params.read_only = 1;
    QvVhdxDisk* disk = nullptr;
    QvVhdxStatus status = QvVhdxOpen(path.c_str(), &params, &disk);
    QvVhdxClose(disk);
    return status.code == 0;
}

// A new disk costs one size change that reserves the whole file, one write
// per area that holds anything (the metadata region, a fixed disk's table,
// the header area), the identifier's sector once more to seal it, and two
// barriers; the reserved zeros are never written.
TEST_F(CreateDiskTest, CreationReservesOnceAndWritesEachAreaOnce) {
    struct Case {
        const char* name;
        uint32_t disk_type;
        uint64_t size;
        uint64_t writes;
    };
    const Case cases[] = {{"fixed 1 GiB", kFixed, kCreateGiB, 4},
                          {"dynamic 64 GiB", kDynamic, 64 * kCreateGiB, 3}};
    FixedVariable variable(std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File("counted.vhdx");
        QvVhdxCreateParams params = Params(c.disk_type, 0x2000000, c.size);
        qv::OsFaultArm(qv::OsFaultPlan{});
        ASSERT_EQ(QvVhdxCreate(path.c_str(), &params).code, 0) << LastError();
        EXPECT_EQ(qv::OsFaultCalls(qv::OsCallKind::kSetSize), 1u);
        EXPECT_EQ(qv::OsFaultCalls(qv::OsCallKind::kWrite), c.writes);
        // Two barriers of the file, and one of its folder's entry.
        EXPECT_EQ(qv::OsFaultCalls(qv::OsCallKind::kFlush), 3u);
        EXPECT_EQ(qv::OsFaultCalls(qv::OsCallKind::kQuerySize), 0u);
        qv::OsFaultDisarm();
        EXPECT_TRUE(Opens(path));
    }
}

// Each open, write, size change, barrier and allocation of the creation
// fails in turn (N = 1, 2, ... until no fault fires): the call fails with
// the step's status and message, the file is left closed, with its whole
// size reserved once that step passed, and without a header area that any
// open would take unless the header area was already durable; a new
// creation on the same path succeeds.
TEST_F(CreateDiskTest, EveryFailingCallEndsTheCreationAndClosesTheFile) {
    struct Request {
        uint32_t disk_type;
        uint32_t block_size;
        uint64_t size;
        uint64_t bat_length;
    };
    const Request requests[] = {{kFixed, 0x200000, 64 * kCreateMiB, kCreateMiB},
                                {kDynamic, 0x100000, 131042 * kCreateMiB, 2 * kCreateMiB}};
    struct Fault {
        qv::OsCallKind kind;
        bool short_transfer;
    };
    const Fault faults[] = {{qv::OsCallKind::kAllocate, false},
                            {qv::OsCallKind::kOpen, false},
                            {qv::OsCallKind::kWrite, false},
                            {qv::OsCallKind::kWrite, true},
                            {qv::OsCallKind::kQuerySize, false},
                            {qv::OsCallKind::kSetSize, false},
                            {qv::OsCallKind::kFlush, false}};
    FixedVariable variable(std::nullopt);
    const std::string path = File("fault.vhdx");
    for (const Request& request : requests) {
        const bool fixed = request.disk_type == kFixed;
        const QvVhdxCreateParams params = Params(request.disk_type, request.block_size, request.size);
        const uint64_t complete_size = fixed ? 4 * kCreateMiB + request.size : 3 * kCreateMiB + request.bat_length;
        for (const Fault& fault : faults) {
            uint64_t failures = 0;
            for (uint64_t nth = 1;; ++nth) {
                SCOPED_TRACE(testing::Message() << "type " << request.disk_type << " kind "
                                                << static_cast<int>(fault.kind) << " short "
                                                << fault.short_transfer << " call " << nth);
                std::filesystem::remove(qvtest::PathFromUtf8(path));
                log.Clear();
                qv::OsFaultArm({fault.kind, nth, qv::kErrorAccessDenied, fault.short_transfer});
                QvVhdxStatus status = QvVhdxCreate(path.c_str(), &params);
                const bool fired = qv::OsFaultFired();
                qv::OsFaultDisarm();
                if (!fired) {
                    ASSERT_EQ(status.code, 0) << LastError();
                    EXPECT_EQ(FileSizeOf(path), complete_size);
                    EXPECT_TRUE(Opens(path));
                    break;
                }
                ASSERT_LT(nth, 64u) << "the sweep does not end";
                // An allocation of the environment read may fail harmlessly.
                if (status.code == 0 && fault.kind == qv::OsCallKind::kAllocate) {
                    EXPECT_EQ(FileSizeOf(path), complete_size);
                    continue;
                }
                ++failures;
                ASSERT_NE(status.code, 0);
                bool header_durable = false;
                switch (fault.kind) {
                    case qv::OsCallKind::kAllocate:
                        EXPECT_EQ(status.code, -8);
                        if (FileExists(path)) {
                            EXPECT_EQ(FileSizeOf(path), complete_size);
                        }
                        break;
                    case qv::OsCallKind::kOpen:
                        EXPECT_EQ(status.code, -5);
                        EXPECT_TRUE(StartsWith(LastError(), "Cannot create the disk's file : "))
                            << LastError();
                        EXPECT_FALSE(FileExists(path));
                        break;
                    case qv::OsCallKind::kWrite:
                        EXPECT_EQ(status.code, fault.short_transfer ? -31 : -5);
                        EXPECT_TRUE(StartsWith(LastError(), WriteStepMessage(nth, fixed) + " : "))
                            << LastError();
                        EXPECT_EQ(FileSizeOf(path), complete_size);
                        // Half of the sealing sector still carries the
                        // signature, behind a durable rest: a whole disk.
                        header_durable = fault.short_transfer && nth == (fixed ? 4u : 3u);
                        break;
                    case qv::OsCallKind::kFlush:
                        // The barrier before the header area, the one behind
                        // it, and the one of the folder's entry for the file.
                        EXPECT_EQ(status.code, -5);
                        EXPECT_STREQ(status.file, "qvos_win");
                        EXPECT_TRUE(StartsWith(LastError(), nth == 3
                                                                ? "Cannot flush the folder of the disk's file : "
                                                                : "Cannot flush the disk's file : "))
                            << LastError();
                        EXPECT_EQ(FileSizeOf(path), complete_size);
                        header_durable = nth >= 2;
                        break;
                    default:
                        EXPECT_EQ(fault.kind, qv::OsCallKind::kSetSize);
                        EXPECT_EQ(status.code, -5);
                        EXPECT_TRUE(StartsWith(LastError(),
                                               "Cannot set new size of the disk's file : "))
                            << LastError();
                        break;
                }
                // Only a header area written whole is ever taken by an open.
                if (FileExists(path) && !header_durable) {
                    EXPECT_FALSE(Opens(path));
                }
                // The failed call closed the file: a new creation may take it.
                QvVhdxStatus again = QvVhdxCreate(path.c_str(), &params);
                EXPECT_EQ(again.code, 0) << LastError();
            }
            const uint64_t expected_failures =
                fault.kind == qv::OsCallKind::kOpen      ? 1
                : fault.kind == qv::OsCallKind::kSetSize ? 1
                : fault.kind == qv::OsCallKind::kFlush   ? 3
                : fault.kind == qv::OsCallKind::kWrite   ? (fixed ? 4 : 3)
                                                         : 0;
            if (fault.kind != qv::OsCallKind::kAllocate) {
                EXPECT_EQ(failures, expected_failures)
                    << "kind " << static_cast<int>(fault.kind) << " type " << request.disk_type;
            } else {
                EXPECT_GE(failures, 2u);  // the work buffer and the path's copy at least
            }
        }
    }
}

}  // namespace
