// Payload blocks whose BAT entries point where no payload may lie: into the
// header area, the log, the metadata or the BAT region, or past the end of
// the file. Writes into them would overwrite the file's own structures (a
// block at or past the end would share its place with the next block that a
// write allocates), so an open for writing refuses such a file; an open for
// reading keeps it readable: reads return what the file holds there, or fail
// short past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/structures.h"
#include "io/bat.h"
#include "qvvhdx.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/vhdx_builder.h"

namespace {

using qvtest::kMiB;
using qvtest::VhdxBuilder;

class BatPlacesTest : public qvtest::TempDirTest {
protected:
    QvVhdxStatus Open(const VhdxBuilder& builder, bool read_only, QvVhdxDisk** disk) {
        const std::string path = File("disk.vhdx");
        EXPECT_TRUE(builder.WriteTo(path));
        QvVhdxOpenParams params{};
        params.size = sizeof params;
        params.read_only = read_only;
        params.log_sink = log.sink();
        *disk = nullptr;
        return QvVhdxOpen(path.c_str(), &params, disk);
    }

    // Every error line, for failure messages.
    std::string Errors() const {
        std::string text;
        for (const std::string& line : log.At(2)) text += line + "\n";
        return text;
    }
    bool Reported(const std::string& start) const {
        for (const std::string& line : log.At(2))
            if (line.rfind(start, 0) == 0) return true;
        return false;
    }

    qvtest::LogRecorder log;
};

struct PlaceCase {
    const char* name;
    uint32_t state;
    uint64_t file_offset;  // of payload block 1; kAtEnd: the file's end
    uint32_t block_size;
};

constexpr uint64_t kAtEnd = ~uint64_t{0};

// The default builder file: header area, log at 1 MiB, metadata at 2 MiB,
// BAT at 3 MiB, payload from 4 MiB.
const PlaceCase kRefused[] = {
    {"header area", qv::kPayloadBlockFullyPresent, 0, 1 * kMiB},
    {"log region", qv::kPayloadBlockFullyPresent, 1 * kMiB, 1 * kMiB},
    {"metadata region", qv::kPayloadBlockFullyPresent, 2 * kMiB, 1 * kMiB},
    {"BAT region", qv::kPayloadBlockFullyPresent, 3 * kMiB, 1 * kMiB},
    {"partial block in the BAT region", qv::kPayloadBlockPartiallyPresent, 3 * kMiB, 1 * kMiB},
    {"2 MiB block reaching into the BAT", qv::kPayloadBlockFullyPresent, 2 * kMiB, 2 * kMiB},
    {"at the end of the file", qv::kPayloadBlockFullyPresent, kAtEnd, 1 * kMiB},
    {"far past the end", qv::kPayloadBlockFullyPresent, uint64_t{1} << 44, 1 * kMiB},
};

VhdxBuilder BuilderWith(const PlaceCase& c) {
    VhdxBuilder builder;
    builder.geometry().block_size = c.block_size;
    builder.geometry().virtual_disk_size = 8 * uint64_t{c.block_size};
    builder.AllocateBlock(0, 0x5A);  // one block where it belongs
    // The file ends behind block 0.
    const uint64_t end = builder.PayloadStart() + c.block_size;
    builder.SetBatEntry(1, c.state, c.file_offset == kAtEnd ? end : c.file_offset);
    return builder;
}

TEST_F(BatPlacesTest, BlocksOutsideThePayloadAreaRefuseAnOpenForWriting) {
    for (const PlaceCase& c : kRefused) {
        SCOPED_TRACE(c.name);
        log.Clear();
        QvVhdxDisk* disk = nullptr;
        const QvVhdxStatus status = Open(BuilderWith(c), false, &disk);
        EXPECT_EQ(status.code, QVVHDX_E_FILE_CORRUPT);
        EXPECT_EQ(disk, nullptr);
        EXPECT_TRUE(Reported("BAT entry points outside the payload area")) << Errors();
        QvVhdxClose(disk);
    }
}

TEST_F(BatPlacesTest, BlocksOutsideThePayloadAreaStayReadableReadOnly) {
    for (const PlaceCase& c : kRefused) {
        SCOPED_TRACE(c.name);
        QvVhdxDisk* disk = nullptr;
        VhdxBuilder builder = BuilderWith(c);
        ASSERT_EQ(Open(builder, true, &disk).code, 0) << Errors();
        if (c.state != qv::kPayloadBlockFullyPresent) {  // the engine has its own rules
            QvVhdxClose(disk);
            continue;
        }
        const std::vector<uint8_t> file = builder.Build();
        std::vector<uint8_t> sector(512);
        const QvVhdxStatus status = QvVhdxRead(disk, sector.data(), c.block_size, sector.size());
        const uint64_t place = c.file_offset == kAtEnd ? file.size() : c.file_offset;
        if (place + sector.size() <= file.size()) {
            EXPECT_EQ(status.code, 0);
            EXPECT_TRUE(std::equal(sector.begin(), sector.end(),
                                   file.begin() + static_cast<std::ptrdiff_t>(place)));
        } else if (place == file.size()) {
            EXPECT_EQ(status.code, QVVHDX_E_SHORT_READ);
        } else {
            // Past what files may hold, the system's own refusal will do.
            EXPECT_NE(status.code, 0);
        }
        QvVhdxClose(disk);
    }
}

// A last block that holds only part of the virtual disk needs only that part
// in the file (files of other writers end there).
TEST_F(BatPlacesTest, PartialLastBlockNeedsOnlyItsVirtualPartInTheFile) {
    for (uint64_t file_mib : {9, 8}) {
        SCOPED_TRACE(file_mib);
        VhdxBuilder builder;
        builder.geometry().block_size = 2 * kMiB;
        builder.geometry().virtual_disk_size = 5 * kMiB;
        builder.geometry().leave_blocks_allocated = true;
        for (uint64_t block = 0; block < 3; ++block) builder.AllocateBlock(block, 0x30 + block);
        ASSERT_EQ(builder.BlockFileOffset(2), 8 * kMiB);
        builder.file_size() = file_mib * kMiB;
        QvVhdxDisk* disk = nullptr;
        const QvVhdxStatus status = Open(builder, false, &disk);
        EXPECT_EQ(status.code, file_mib == 9 ? 0 : QVVHDX_E_FILE_CORRUPT) << Errors();
        QvVhdxClose(disk);
    }
}

// States that carry no place are not looked at, nor are blocks beyond the
// virtual disk's last one.
TEST_F(BatPlacesTest, EntriesWithoutAPlaceKeepTheirOffsetUnread) {
    for (uint32_t state : {qv::kPayloadBlockNotPresent, qv::kPayloadBlockUndefined,
                           qv::kPayloadBlockZero, qv::kPayloadBlockUnmapped}) {
        SCOPED_TRACE(state);
        VhdxBuilder builder = BuilderWith({"", state, 0, 1 * kMiB});
        QvVhdxDisk* disk = nullptr;
        ASSERT_EQ(Open(builder, false, &disk).code, 0) << Errors();
        std::vector<uint8_t> sector(512, 0xEE);
        ASSERT_EQ(QvVhdxRead(disk, sector.data(), kMiB, sector.size()).code, 0);
        EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));
        QvVhdxClose(disk);
    }
}

// A block that ends exactly at the end of the file is in place; a write that
// allocates goes behind it and leaves its bytes alone.
TEST_F(BatPlacesTest, LastBlockEndingAtTheFileEndIsKeptApartFromNewBlocks) {
    VhdxBuilder builder;
    builder.AllocateBlock(0, 0x5A);
    builder.AllocateBlock(1, 0x6B);
    QvVhdxDisk* disk = nullptr;
    ASSERT_EQ(Open(builder, false, &disk).code, 0) << Errors();
    std::vector<uint8_t> ones(kMiB, 0x01);
    ASSERT_EQ(QvVhdxWrite(disk, ones.data(), 2 * kMiB, ones.size()).code, 0);
    std::vector<uint8_t> block(kMiB);
    ASSERT_EQ(QvVhdxRead(disk, block.data(), kMiB, block.size()).code, 0);
    EXPECT_EQ(block, std::vector<uint8_t>(kMiB, 0x6B));
    QvVhdxClose(disk);
}

}  // namespace
