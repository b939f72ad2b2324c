// The numbers of a new file's layout: BAT sizes by disk type, the places of
// the regions for either creation call, and the length of the file.
#include <gtest/gtest.h>

#include "create/layout.h"
#include "qvvhdx.h"

namespace {

using qv::NewFileKind;

// The 64-bit operand makes every product in the table 64-bit; a plain int would overflow at 5 GiB,
// and could not be shifted by 40.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

// One call of ComputeCreateLayout: the first fields after the name are its arguments, the rest the
// expected results. Rows fill the fields by position, and neighbours of the same type can be
// swapped without a compile error, so keep the order.
struct LayoutCase {
    const char* name;
    NewFileKind kind;
    uint32_t disk_type;
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t block_size;
    // Payload blocks covered by one sector bitmap block: 2^23 sectors times the sector size, over
    // the block size. With 512-byte sectors and 2 MiB blocks that is 4 GiB / 2 MiB = 2048.
    uint32_t chunk_ratio;
    uint64_t block_count;
    // Without a parent, a bitmap entry stands only between full chunks: 2560 blocks at ratio 2048
    // give 2560 + 2559 / 2048 = 2561. A differencing disk has whole chunks, each with its bitmap
    // entry: 5120 blocks round up to 3 chunks of 2049.
    uint64_t bat_entry_count;
    // Eight bytes per entry, rounded up to whole MiB: 278527 entries take 2228216 bytes, hence 3
    // MiB.
    uint64_t bat_length;
    uint64_t bat_offset;
    // Only a standard fixed disk counts its blocks here: for 3 MiB, the payload starts at 4 MiB
    // and two 2 MiB blocks end at 8 MiB. Other rows end where the BAT does.
    uint64_t file_size;
};

const LayoutCase kCases[] = {
    {"fixed 3 MiB", NewFileKind::kStandard, QVVHDX_DISK_FIXED, 3 * kMiB, 512, 2 * kMiB, 2048, 2,
     2, kMiB, 3 * kMiB, 8 * kMiB},
    {"dynamic 1 GiB, 32 MiB blocks", NewFileKind::kStandard, QVVHDX_DISK_DYNAMIC, kGiB, 512,
     32 * kMiB, 128, 32, 32, kMiB, 3 * kMiB, 4 * kMiB},
    {"fixed 1 GiB, 32 MiB blocks", NewFileKind::kStandard, QVVHDX_DISK_FIXED, kGiB, 512,
     32 * kMiB, 128, 32, 32, kMiB, 3 * kMiB, 1028 * kMiB},
    {"fixed 5 GiB, 2 MiB blocks", NewFileKind::kStandard, QVVHDX_DISK_FIXED, 5 * kGiB, 512,
     2 * kMiB, 2048, 2560, 2561, kMiB, 3 * kMiB, 4 * kMiB + 5 * kGiB},
    // A partial last block is a whole block in the file.
    {"fixed, partial last block", NewFileKind::kStandard, QVVHDX_DISK_FIXED, 40 * kMiB + 512,
     512, 8 * kMiB, 512, 6, 6, kMiB, 3 * kMiB, 4 * kMiB + 48 * kMiB},
    {"differencing 10 GiB", NewFileKind::kStandard, QVVHDX_DISK_DIFFERENCING, 10 * kGiB, 512,
     2 * kMiB, 2048, 5120, 3 * 2049, kMiB, 3 * kMiB, 4 * kMiB},
    {"differencing 64 TiB", NewFileKind::kStandard, QVVHDX_DISK_DIFFERENCING, 64 * kTiB, 512,
     2 * kMiB, 2048, 33554432, 33570816, 257 * kMiB, 3 * kMiB, 260 * kMiB},
    {"dynamic 64 TiB, 1 MiB blocks", NewFileKind::kStandard, QVVHDX_DISK_DYNAMIC, 64 * kTiB, 512,
     static_cast<uint32_t>(kMiB), 4096, 67108864, 67125247, 513 * kMiB, 3 * kMiB, 516 * kMiB},
    {"dynamic 64 TiB, 4096-byte sectors", NewFileKind::kStandard, QVVHDX_DISK_DYNAMIC, 64 * kTiB,
     4096, static_cast<uint32_t>(kMiB), 32768, 67108864, 67108864 + 2047, 513 * kMiB, 3 * kMiB,
     516 * kMiB},
    {"dynamic 64 TiB, 256 MiB blocks", NewFileKind::kStandard, QVVHDX_DISK_DYNAMIC, 64 * kTiB,
     512, 256 * kMiB, 16, 262144, 262144 + 16383, 3 * kMiB, 3 * kMiB, 6 * kMiB},
    // 131,072 entries fill 1 MiB exactly: no rounding up; one entry more
    // takes a second MiB.
    {"BAT of exactly 1 MiB", NewFileKind::kStandard, QVVHDX_DISK_DYNAMIC, 131041 * kMiB, 512,
     static_cast<uint32_t>(kMiB), 4096, 131041, 131072, kMiB, 3 * kMiB, 4 * kMiB},
    {"BAT one entry over 1 MiB", NewFileKind::kStandard, QVVHDX_DISK_DYNAMIC, 131042 * kMiB, 512,
     static_cast<uint32_t>(kMiB), 4096, 131042, 131073, 2 * kMiB, 3 * kMiB, 5 * kMiB},
    // The plugin disk: 2 MiB of metadata, the BAT at 4 MiB, no block yet.
    {"plugin 1 GiB, 32 MiB blocks", NewFileKind::kPlugin, QVVHDX_DISK_FIXED, kGiB, 512,
     32 * kMiB, 128, 32, 32, kMiB, 4 * kMiB, 5 * kMiB},
    {"plugin 3 MiB", NewFileKind::kPlugin, QVVHDX_DISK_FIXED, 3 * kMiB, 512, 2 * kMiB, 2048, 2, 2,
     kMiB, 4 * kMiB, 5 * kMiB},
};

TEST(CreateLayoutTest, NumbersOfTheLayout) {
    for (const LayoutCase& c : kCases) {
        // The checks below do not stop the loop, so a failure needs the row's name to be traced.
        SCOPED_TRACE(c.name);
        qv::CreateLayout layout = qv::ComputeCreateLayout(
            c.kind, c.disk_type, c.virtual_disk_size, c.logical_sector_size, c.block_size);
        const bool plugin = c.kind == NewFileKind::kPlugin;
        EXPECT_EQ(layout.block_size, c.block_size);
        EXPECT_EQ(layout.chunk_ratio, c.chunk_ratio);
        EXPECT_EQ(layout.block_count, c.block_count);
        EXPECT_EQ(layout.bat_entry_count, c.bat_entry_count);
        EXPECT_EQ(layout.bat_length, c.bat_length);
        // The same for both kinds: the 1 MiB header area and the 1 MiB log come first.
        EXPECT_EQ(layout.metadata_offset, 2 * kMiB);
        EXPECT_EQ(layout.metadata_length, plugin ? 2 * kMiB : kMiB);
        EXPECT_EQ(layout.bat_offset, c.bat_offset);
        // Derived, not listed in the table: payload follows the BAT without a gap, even when no
        // block is allocated yet.
        EXPECT_EQ(layout.payload_offset, c.bat_offset + c.bat_length);
        EXPECT_EQ(layout.file_size, c.file_size);
    }
}

}  // namespace
