/*
 * Drives the metadata stage over regions composed in memory and checks the status it returns, the
 * disk fields it fills, the lines it logs and the reads it issues. A test fills a MetadataRegion,
 * copies it into the harness's file with Install and then calls Load, which runs LoadMetadata
 * alone, or Run, which runs the open's step around it. A table of cases covers what is accepted
 * and refused; single tests cover stored values, reads, the dump and injected failures. The last
 * group calls ReadMetadataItem directly on one cache. Install copies to the disk's
 * metadata_offset, so it has to come before a test moves that offset.
 */
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/status.h"
#include "metadata/metadata_fixture.h"
#include "qvos_win/os_fault.h"

namespace qv::test {
namespace {

// Expected codes are spelled out as numbers, so a changed value in the library shows up here as a
// failing test.
constexpr int32_t kCorrupt = -1392;
constexpr int32_t kNotSupported = -50;

// Each text is a report of a failure: the message, then the system part.
void ExpectReports(const std::vector<std::string>& errors, const std::vector<std::string>& messages) {
    // The size check guards the indexing of `messages` below. ASSERT_EQ leaves just this helper,
    // so the calling test goes on after a mismatch.
    ASSERT_EQ(errors.size(), messages.size()) << ::testing::PrintToString(errors);
    // rfind with position 0 is a prefix test: the message must match in full up to " : error ",
    // while the system's text behind it may differ between machines.
    for (size_t i = 0; i < errors.size(); ++i)
        EXPECT_EQ(errors[i].rfind(messages[i] + " : error ", 0), 0u) << errors[i];
}

// A failure the stage found itself: the main module, no system error.
void ExpectOwnFailure(const QvVhdxStatus& status, int32_t code) {
    // The line number only has to be set, so edits that move code inside the library don't break
    // these tests.
    EXPECT_EQ(status.code, code);
    EXPECT_STREQ(status.file, "qvvhdx");
    EXPECT_EQ(status.system_error, 0u);
    EXPECT_EQ(status.has_system_error, 0u);
    EXPECT_NE(status.line, 0u);
}

// Entry indices of AddStandardItems.
enum : uint32_t { kFp = 0, kVds = 1, kLss = 2, kPss = 3, kId = 4 };

// Turns entry `index` into an unknown entry without data, which the stage
// ignores: the item it held is then missing.
void Drop(MetadataRegion& region, uint32_t index) {
    // The entry count and the item's bytes stay as they were. Zero offset with zero length passes
    // the placement check and the flags lack kIsRequired, so the unknown identifier is skipped
    // instead of refused.
    region.PutEntry(index, kUnknownId, 0, 0, 0);
}

// One region and its expected outcome. `code` is 0 for an accepted table. A refusal with empty
// `reports` must also satisfy ExpectOwnFailure; with reports given, just the code and the message
// prefixes are compared.
struct TableCase {
    const char* name;
    // Receives a region that holds the signature and an entry count of 0. A plain function pointer
    // suffices because the lambdas in the table capture nothing.
    void (*build)(MetadataRegion& region);
    int32_t code;
    // Failure reports of the stage, in order (none for what it finds itself).
    std::vector<std::string> reports;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of a dump of the struct's bytes.
void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

// The other fields keep the defaults of Geometry: a 10 GiB disk, which is a whole number of
// 512-byte and of 4096-byte sectors, so a case built with either differs just in what it sets.
Geometry WithBlock(uint32_t block_size, uint32_t sector_size = 512) {
    Geometry geometry;
    geometry.block_size = block_size;
    geometry.logical_sector_size = sector_size;
    return geometry;
}

// Most refused cases start from the standard items and then break one rule, so the expected code
// can be traced to that rule. Where two rules are broken at once, the case pins down which check
// runs first.
const TableCase kTableCases[] = {
    // ---- accepted -------------------------------------------------------
    {"standard_items", [](MetadataRegion& r) { AddStandardItems(r); }, 0, {}},
    {"without_virtual_disk_id", [](MetadataRegion& r) { AddStandardItems(r, {}, false); }, 0, {}},
    {"unknown_entry_without_data_ignored",
     [](MetadataRegion& r) {
         // Added first, so the standard items move to indices 1 to 5. Their position in the table
         // must not matter.
         r.AddEntry(kUnknownId, 0, 0, kIsUser | kIsVirtualDisk);
         AddStandardItems(r);
     },
     0, {}},
    {"unknown_entry_with_data_not_read",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // It starts at the same offset as the file parameters, so overlapping items are accepted
         // too. It ends at 0x110000, well inside the 2 MiB region, and its length is exactly the
         // allowed 1 MiB.
         r.AddEntry(kUnknownId, kItemsOffset, 0x100000);  // the largest item
     },
     0, {}},
    {"entry_count_2047",
     [](MetadataRegion& r) {
         // 2047 entries fill the table exactly: 32 bytes of header plus 2047 * 32 bytes of entries
         // are 65536 bytes, the full 64 KiB.
         AddStandardItems(r);
         while (r.entry_count() < 2047) r.AddEntry(kUnknownId, 0, 0);
     },
     0, {}},
    {"user_entries_1024",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Sets the user flag on the five standard entries in place. Entry i starts at 32 + 32 * i
         // and its flags lie 24 bytes in.
         for (uint32_t i = 0; i < 5; ++i) {
             uint32_t flags;
             std::memcpy(&flags, &r.bytes()[32 + 32 * i + 24], 4);
             // OR keeps the required and virtual-disk bits, so the items differ from the standard
             // ones just in the added bit.
             flags |= kIsUser;
             std::memcpy(&r.bytes()[32 + 32 * i + 24], &flags, 4);
         }
         // 1019 more user entries bring the count to the limit of 1024, known and unknown ones
         // together.
         for (int i = 0; i < 1024 - 5; ++i) r.AddEntry(kUnknownId, 0, 0, kIsUser);
     },
     0, {}},
    {"file_parameters_of_16_bytes",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         std::vector<uint8_t> item = FileParametersBytes(32 * kMiBytes, 0);
         // Item lengths are minimums here: 16 bytes are accepted where 8 are needed, and the rest
         // is ignored.
         item.resize(16, 0xFF);  // the tail would be a bad block size
         r.Put(kItemsOffset + 512, item);
         r.PutEntry(kFp, kFileParametersId, kItemsOffset + 512, 16, kIsRequired);
     },
     0, {}},
    {"item_ending_at_region_end",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         r.Put(kRegionLength - 4, BytesOf(uint32_t{4096}));
         // Offset plus length equals the region length, the last place that is allowed. The flags
         // are 0, so a known item is also accepted without its required bit.
         r.PutEntry(kPss, kPhysicalSectorSizeId, kRegionLength - 4, 4, 0);
     },
     0, {}},
    {"block_size_1_MiB",
     [](MetadataRegion& r) { AddStandardItems(r, WithBlock(1 * kMiBytes)); }, 0, {}},
    {"block_size_256_MiB",
     [](MetadataRegion& r) { AddStandardItems(r, WithBlock(256 * kMiBytes)); }, 0, {}},
    {"plugin_item",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         std::vector<uint8_t> item(248, 0);
         std::vector<uint8_t> total = BytesOf(uint32_t{248});
         // The 32-bit value at byte 172 has to equal the item's length, 248. The mismatch case
         // further down writes 249 there and is refused.
         std::memcpy(&item[172], total.data(), 4);
         r.AddItem(kPluginId, kItemsOffset + 4096, item);
     },
     0, {}},

    // ---- the table ---------------------------------------------------------
    {"signature",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Changes the last of the eight signature bytes from 'a' to 'A', so a comparison that
         // stops early or ignores case would let it through.
         r.bytes()[7] = 'A';
     },
     kCorrupt, {}},
    {"entry_count_0", [](MetadataRegion&) {}, kCorrupt, {}},
    {"entry_count_2048",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Only the count changes; no further entries are written. With 2048 entries the table
         // would need 32 + 2048 * 32 = 65568 bytes, 32 more than its 64 KiB.
         r.SetEntryCount(2048);
     },
     kCorrupt, {}},

    // ---- placement, before the look-up -------------------------------------
    {"offset_0_with_length",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Offset and length must be both zero or both non-zero. The rule holds for unknown
         // entries too, even when they are not required.
         r.AddEntry(kUnknownId, 0, 8);
     },
     kCorrupt, {}},
    {"length_0_with_offset",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         r.AddEntry(kUnknownId, kItemsOffset + 4096, 0);
     },
     kCorrupt, {}},
    {"length_above_1_MiB",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // One byte above the limit. The item would end at 0x110001, still inside the region, so
         // the length limit alone refuses it.
         r.AddEntry(kUnknownId, kItemsOffset, 0x100001);
     },
     kCorrupt, {}},
    {"unknown_entry_inside_table",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Offsets count from the start of the region, so 4096 lies among the entries of the 64
         // KiB table.
         r.AddEntry(kUnknownId, 4096, 8);
     },
     kCorrupt, {}},
    {"offset_just_below_items",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Offset 0xFFFF is the table's last byte, the closest place below the items that must be
         // refused.
         r.AddEntry(kUnknownId, kItemsOffset - 1, 1);
     },
     kCorrupt, {}},
    {"required_unknown_misplaced",  // placement first: not -50
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Looking up the identifier first would give kNotSupported for a required unknown entry,
         // so kCorrupt shows that placement is checked earlier.
         r.AddEntry(kUnknownId, 4096, 8, kIsRequired);
     },
     kCorrupt, {}},
    {"item_one_byte_past_region_end",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // The end would be 0x200001, one byte past the region's 0x200000. No bytes are put there,
         // as Put would write past the region's vector.
         r.PutEntry(kPss, kPhysicalSectorSizeId, kRegionLength - 3, 4, 0);
     },
     kCorrupt, {}},
    {"item_far_past_region_end",  // offset + length does not wrap in 32 bits
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // The true end is 0x1000FFF00. Cut to 32 bits it would be 0xFFF00, which lies inside the
         // region, so a 32-bit sum would accept this entry. The length is at its allowed maximum
         // and cannot be the reason for the refusal.
         r.AddEntry(kUnknownId, 0xFFFFFF00u, 0x100000);
     },
     kCorrupt, {}},

    // ---- user entries ------------------------------------------------------
    {"user_entries_1025_unknown",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         for (int i = 0; i < 1025; ++i) r.AddEntry(kUnknownId, 0, 0, kIsUser);
     },
     kCorrupt, {}},
    {"user_entries_1025_with_a_known_one",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Makes the standard identifier entry a user entry, so the 1024 unknown ones below bring
         // the count to 1025. A count that skipped known items would stop at 1024 and pass.
         r.PutEntry(kId, kVirtualDiskIdId, kItemsOffset + 24, 16, kIsUser);
         for (int i = 0; i < 1024; ++i) r.AddEntry(kUnknownId, 0, 0, kIsUser);
     },
     kCorrupt, {}},
    {"user_count_before_look_up",  // the 1025th is also required: not -50
     [](MetadataRegion& r) {
         AddStandardItems(r);
         for (int i = 0; i < 1024; ++i) r.AddEntry(kUnknownId, 0, 0, kIsUser);
         // The 1024 user entries before it are within the limit. This one breaks two rules, and
         // the code tells which is checked first.
         r.AddEntry(kUnknownId, 0, 0, kIsUser | kIsRequired);
     },
     kCorrupt, {}},

    // ---- the look-up -------------------------------------------------------
    {"unknown_required",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Without data its placement is valid, so the look-up is reached and refuses it as
         // something the library doesn't support, not as damage.
         r.AddEntry(kUnknownId, 0, 0, kIsRequired);
     },
     kNotSupported, {}},
    {"file_parameters_twice",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Identical contents don't excuse a duplicate: a known item may appear once.
         r.AddEntry(kFileParametersId, kItemsOffset, 8, kIsRequired);  // the same bytes
     },
     kCorrupt, {}},
    {"known_item_without_data",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // Zero offset and zero length are valid for an unknown entry and pass the placement
         // check, but a known item needs at least its minimum length.
         r.PutEntry(kFp, kFileParametersId, 0, 0, kIsRequired);
     },
     kCorrupt, {}},
    {"file_parameters_7_bytes",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // One byte below the minimum of 8. This case and the short items after it are refused by
         // the length in the entry, before an item handler runs, which is why no report is
         // expected.
         r.PutEntry(kFp, kFileParametersId, kItemsOffset, 7, 0);
     },
     kCorrupt, {}},
    {"virtual_disk_size_7_bytes",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         r.PutEntry(kVds, kVirtualDiskSizeId, kItemsOffset + 8, 7, 0);
     },
     kCorrupt, {}},
    {"logical_sector_size_3_bytes",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         r.PutEntry(kLss, kLogicalSectorSizeId, kItemsOffset + 16, 3, 0);
     },
     kCorrupt, {}},
    {"physical_sector_size_3_bytes",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         r.PutEntry(kPss, kPhysicalSectorSizeId, kItemsOffset + 20, 3, 0);
     },
     kCorrupt, {}},
    {"virtual_disk_id_15_bytes",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         r.PutEntry(kId, kVirtualDiskIdId, kItemsOffset + 24, 15, 0);
     },
     kCorrupt, {}},
    {"parent_locator_19_bytes",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         // No locator bytes are written. A locator of 20 bytes gets as far as its handler, as
         // parent_locator_of_another_type shows by the report it expects.
         r.AddEntry(kParentLocatorId, kItemsOffset + 512, 19);
     },
     kCorrupt, {}},
    {"plugin_item_247_bytes",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         r.AddEntry(kPluginId, kItemsOffset + 4096, 247);
     },
     kCorrupt, {}},

    // ---- handlers ------------------------------------------------------------
    {"plugin_item_length_mismatch",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         std::vector<uint8_t> item(248, 0);
         // The item is long enough to reach its handler, which finds 249 against an entry length
         // of 248. Unlike a failed length check, a handler's failure is logged before it is
         // returned.
         std::vector<uint8_t> total = BytesOf(uint32_t{249});
         std::memcpy(&item[172], total.data(), 4);
         r.AddItem(kPluginId, kItemsOffset + 4096, item);
     },
     kCorrupt, {"Failed to parse metadata entry"}},
    {"parent_locator_of_another_type",
     [](MetadataRegion& r) {
         Geometry geometry;
         geometry.file_flags = 2;  // HasParent
         AddStandardItems(r, geometry);
         // 20 bytes pass the length check, so the refusal comes from the handler and carries its
         // report. kNotSupported sets a locator of an unsupported type apart from a damaged one.
         r.AddItem(kParentLocatorId, kItemsOffset + 512, std::vector<uint8_t>(20, 0));
     },
     kNotSupported, {"Failed to parse metadata entry"}},

    // ---- what must be there --------------------------------------------------
    {"file_parameters_missing",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         Drop(r, kFp);
     },
     kCorrupt, {}},
    {"virtual_disk_size_missing",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         Drop(r, kVds);
     },
     kCorrupt, {}},
    {"logical_sector_size_missing",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         Drop(r, kLss);
     },
     kCorrupt, {}},
    {"physical_sector_size_missing",
     [](MetadataRegion& r) {
         AddStandardItems(r);
         Drop(r, kPss);
     },
     kCorrupt, {}},
    {"has_parent_without_locator",
     [](MetadataRegion& r) {
         Geometry geometry;
         geometry.file_flags = 2;
         // The flag promises a parent, but no entry describes it. This can be decided only after
         // the whole table has been walked, since the locator may come at any index.
         AddStandardItems(r, geometry);
     },
     kCorrupt, {}},

    // ---- geometry the block arithmetic cannot use ----------------------------
    {"block_size_0", [](MetadataRegion& r) { AddStandardItems(r, WithBlock(0)); }, kCorrupt, {}},
    {"block_size_512_KiB",
     [](MetadataRegion& r) { AddStandardItems(r, WithBlock(512 * 1024)); }, kCorrupt, {}},
    {"block_size_3_MiB",
     [](MetadataRegion& r) { AddStandardItems(r, WithBlock(3 * kMiBytes)); }, kCorrupt, {}},
    {"block_size_512_MiB",
     [](MetadataRegion& r) { AddStandardItems(r, WithBlock(512 * kMiBytes)); }, kCorrupt, {}},
    {"block_size_2_GiB",
     [](MetadataRegion& r) { AddStandardItems(r, WithBlock(0x80000000u)); }, kCorrupt, {}},
    {"sector_size_0",
     [](MetadataRegion& r) { AddStandardItems(r, WithBlock(32 * kMiBytes, 0)); }, kCorrupt, {}},
    {"sector_size_520",
     [](MetadataRegion& r) { AddStandardItems(r, WithBlock(32 * kMiBytes, 520)); }, kCorrupt, {}},
    {"chunk_ratio_0",  // 2^23 one-byte sectors are fewer than a 256 MiB block
     [](MetadataRegion& r) { AddStandardItems(r, WithBlock(256 * kMiBytes, 1)); }, kCorrupt, {}},
    // Its last sector could be neither written nor read whole.
    {"size_not_whole_sectors",
     [](MetadataRegion& r) {
         Geometry geometry;
         // 65535 is 127 whole sectors of 512 bytes and 511 bytes more.
         geometry.virtual_disk_size = 65535;
         AddStandardItems(r, geometry);
     },
     kCorrupt, {"The virtual disk size 65535 is not a whole number of logical sectors of 512 bytes"}},
    {"size_of_512_byte_sectors_with_4096_byte_sectors",
     [](MetadataRegion& r) {
         Geometry geometry = WithBlock(32 * kMiBytes, 4096);
         // 8389120 bytes are 16385 sectors of 512 bytes but 2048 sectors of 4096 bytes with 512
         // left over, so the check must use the disk's own logical sector size.
         geometry.virtual_disk_size = 8 * kMiBytes + 512;
         AddStandardItems(r, geometry);
     },
     kCorrupt, {"The virtual disk size 8389120 is not a whole number of logical sectors of 4096 bytes"}},
};

class LoadMetadataTable : public ::testing::TestWithParam<TableCase> {};

// Each case gets a fresh region and harness, so neither log lines nor disk fields carry over from
// one case to the next.
TEST_P(LoadMetadataTable, OutcomeAndReports) {
    const TableCase& c = GetParam();
    MetadataRegion region;
    c.build(region);
    MetadataHarness harness;
    harness.Install(region);

    QvVhdxStatus status = harness.Load();

    if (c.code == 0) {
        EXPECT_EQ(status.code, 0);
        // The harness is built without the dump, so an accepted table must not log at all.
        EXPECT_TRUE(harness.log().lines().empty());
        return;
    }
    EXPECT_EQ(status.code, c.code);
    if (c.reports.empty()) ExpectOwnFailure(status, c.code);
    ExpectReports(harness.log().Errors(), c.reports);
}

// GoogleTest builds the test names from these strings, so a new case needs a unique name made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LoadMetadataTable, ::testing::ValuesIn(kTableCases),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- what an accepted table stores ---------------------------------------------

TEST(LoadMetadata, StoresTheGeometry) {
    // The values below differ from the defaults, and the two sector sizes are swapped against
    // them, so a field left unset or stored in the other's place is caught.
    Geometry geometry;
    geometry.block_size = 2 * kMiBytes;
    geometry.file_flags = 1;  // LeaveBlocksAllocated
    // Needs more than 32 bits, which exposes a truncated store, and is a multiple of 4096, as the
    // logical sector size below demands.
    geometry.virtual_disk_size = 0x123456789000ull;
    geometry.logical_sector_size = 4096;
    geometry.physical_sector_size = 512;
    MetadataRegion region;
    AddStandardItems(region, geometry);
    MetadataHarness harness;
    harness.Install(region);

    ASSERT_EQ(harness.Load().code, 0);

    const QvVhdxDisk& disk = harness.disk();
    EXPECT_EQ(disk.block_size, 2 * kMiBytes);
    EXPECT_EQ(disk.leave_blocks_allocated, 1);
    EXPECT_EQ(disk.virtual_disk_size, 0x123456789000ull);
    EXPECT_EQ(disk.logical_sector_size, 4096u);
    EXPECT_EQ(disk.physical_sector_size, 512u);
    // 2^23 sectors of 4096 bytes are 2^35 bytes; divided by a block of 2^21 bytes that gives 2^14
    // = 16384.
    EXPECT_EQ(disk.chunk_ratio, 16384u);
    EXPECT_EQ(harness.context().has_parent, 0);
    EXPECT_EQ(disk.parent, nullptr);
}

TEST(LoadMetadata, SixteenByteFileParametersUseTheirFirstEightBytes) {
    MetadataRegion region;
    AddStandardItems(region);
    // Block size and flag differ from the standard item, whose bytes still lie at kItemsOffset, so
    // the checks below tell which of the two was used and that the 0xFF tail had no effect.
    std::vector<uint8_t> item = FileParametersBytes(4 * kMiBytes, 1);
    item.resize(16, 0xFF);
    region.Put(kItemsOffset + 512, item);
    region.PutEntry(kFp, kFileParametersId, kItemsOffset + 512, 16, kIsRequired);
    MetadataHarness harness;
    harness.Install(region);

    ASSERT_EQ(harness.Load().code, 0);
    EXPECT_EQ(harness.disk().block_size, 4 * kMiBytes);
    EXPECT_EQ(harness.disk().leave_blocks_allocated, 1);
    EXPECT_EQ(harness.context().has_parent, 0);
}

TEST(LoadMetadata, ReadsAnItemEndingAtTheRegionEnd) {
    MetadataRegion region;
    AddStandardItems(region);
    // 0xABCD is no power of two: the physical sector size is stored as found, without the checks
    // that the logical one gets.
    region.Put(kRegionLength - 4, BytesOf(uint32_t{0xABCD}));
    region.PutEntry(kPss, kPhysicalSectorSizeId, kRegionLength - 4, 4, 0);
    MetadataHarness harness;
    harness.Install(region);

    ASSERT_EQ(harness.Load().code, 0);
    EXPECT_EQ(harness.disk().physical_sector_size, 0xABCDu);
}

TEST(LoadMetadata, ChunkRatioOfTheGeometry) {
    struct Case {
        uint32_t sector_size;
        uint32_t block_size;
        uint32_t chunk_ratio;
        const char* dump_line;
    };
    // The ratio is 2^23 * sector size / block size. For the first row: 2^32 / 2^25 = 128, which is
    // 0x80 in the dump. The second row: 2^35 / 2^20 = 32768, or 0x8000.
    const Case cases[] = {
        {512, 32 * kMiBytes, 128, "ChunkRatio:           0x00000080"},
        {4096, 1 * kMiBytes, 32768, "ChunkRatio:           0x00008000"},
        {512, 256 * kMiBytes, 16, "ChunkRatio:           0x00000010"},
        {512, 2 * kMiBytes, 2048, "ChunkRatio:           0x00000800"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dump_line);
        MetadataRegion region;
        AddStandardItems(region, WithBlock(c.block_size, c.sector_size));
        MetadataHarness harness(/*dump=*/true);
        harness.Install(region);
        ASSERT_EQ(harness.Load().code, 0);
        EXPECT_EQ(harness.disk().chunk_ratio, c.chunk_ratio);
        ASSERT_FALSE(harness.log().lines().empty());
        // The ratio comes last in the dump because it needs both the block size and the sector
        // size, which are complete only after the last entry.
        EXPECT_EQ(harness.log().lines().back(), (LogLine{0, c.dump_line}));
    }
}

// ---- reads ------------------------------------------------------------------------

TEST(LoadMetadata, OneTableReadAndOneSectorForTheAdjacentSmallItems) {
    MetadataRegion region;
    AddStandardItems(region);
    MetadataHarness harness;
    harness.Install(region);

    ASSERT_EQ(harness.Load().code, 0);
    // The five items take 40 bytes from kItemsOffset, all in one sector, so the first item's read
    // fills the cache and the other four are served from it. The list is compared exactly, so an
    // extra read fails the test.
    EXPECT_EQ(harness.file().transfers(),
              (std::vector<Transfer>{ReadOf(kRegionOffset, 0x10000),
                                     ReadOf(kRegionOffset + 0x10000, 512)}));
}

TEST(LoadMetadata, ItemsInOtherSectorsAreReadWidenedToWholeSectors) {
    MetadataRegion region;
    AddStandardItems(region, {}, false);
    // Straddles a sector boundary: two sectors.
    region.AddItem(kVirtualDiskIdId, kItemsOffset + 1020, std::vector<uint8_t>(16, 1));
    MetadataHarness harness;
    harness.Install(region);

    ASSERT_EQ(harness.Load().code, 0);
    // The identifier covers bytes 1020 to 1035 behind kItemsOffset. Widened to whole sectors that
    // is 512 to 1535, one read of 1024 bytes, none of which the cached first sector could serve.
    EXPECT_EQ(harness.file().transfers(),
              (std::vector<Transfer>{ReadOf(kRegionOffset, 0x10000),
                                     ReadOf(kRegionOffset + 0x10000, 512),
                                     ReadOf(kRegionOffset + 0x10000 + 512, 1024)}));
}

TEST(LoadMetadata, TableReadFailureIsReportedAndPassedOn) {
    MetadataRegion region;
    AddStandardItems(region);
    MetadataHarness harness;
    harness.Install(region);
    // The values are arbitrary but recognisable: the byte-wise comparison below proves that the
    // status reaches the caller unchanged, down to its file and line.
    QvVhdxStatus injected = MakeSystemFailure(5, "qvos_win", 77);
    harness.file().FailNth(TransferKind::kRead, 1, injected);

    QvVhdxStatus status = harness.Load();

    EXPECT_EQ(std::memcmp(&status, &injected, sizeof status), 0);
    ExpectReports(harness.log().Errors(), {"Failed to read metadata region header"});
}

TEST(LoadMetadata, ItemReadFailureIsReportedAndPassedOn) {
    MetadataRegion region;
    AddStandardItems(region);
    MetadataHarness harness;
    harness.Install(region);
    QvVhdxStatus injected = MakeFailure(-23, "qvvhdx", 12);
    // Read 1 is the table, so read 2 is the first item.
    harness.file().FailNth(TransferKind::kRead, 2, injected);

    QvVhdxStatus status = harness.Load();

    EXPECT_EQ(std::memcmp(&status, &injected, sizeof status), 0);
    ExpectReports(harness.log().Errors(), {"Failed to read metadata entry"});
    EXPECT_EQ(harness.file().reads(), 2u);  // the stage stops at once
}

TEST(LoadMetadata, CacheThatCannotGrowFailsTheItemRead) {
    MetadataRegion region;
    AddStandardItems(region);
    MetadataHarness harness;
    harness.Install(region);

    // Load passes its table in a std::vector, so the allocation that fails here is the cache's
    // first buffer. Through Run, the same arming hits the table buffer instead.
    OsFaultArm({OsCallKind::kAllocate, 1, 8, false});
    QvVhdxStatus status = harness.Load();
    // Disarmed before the checks, so that nothing after the call under test can meet the fault.
    OsFaultDisarm();

    ExpectOwnFailure(status, -8);
    ExpectReports(harness.log().Errors(), {"Failed to read metadata entry"});
}

// ---- the dump ---------------------------------------------------------------------

TEST(RunMetadataStage, DumpsEveryEntryAndItsItem) {
    MetadataRegion region;
    Geometry geometry;
    geometry.file_flags = 1;
    AddStandardItems(region, geometry, false);
    region.AddEntry(kUnknownId, 0, 0, kIsUser);
    MetadataHarness harness(/*dump=*/true);
    harness.Install(region);

    ASSERT_EQ(harness.Run().code, 0);

    // The offsets are shown as stored in the entry, relative to the region, not as places in the
    // file. The unknown entry prints its header and the blank line but no item lines. The first
    // two lines come from the open's step, the rest from the stage; here both log to the same
    // recorder.
    const std::vector<std::string> expected = {
        "",
        "====METADATA",
        "Entry {CAA16737-FA36-4D43-B3B6-33F0AA44E76B}",
        "Offset:        0x00010000",
        "Length:        0x00000008",
        "IsUser:        No",
        "IsVirtualDisk: No",
        "IsRequired:    Yes",
        "",
        "BlockSize:            0x02000000 (~32 MiB)",
        "LeaveBlocksAllocated: Yes",
        "HasParent:            No",
        "Entry {2FA54224-CD1B-4876-B211-5DBED83BF4B8}",
        "Offset:        0x00010008",
        "Length:        0x00000008",
        "IsUser:        No",
        "IsVirtualDisk: Yes",
        "IsRequired:    Yes",
        "",
        "VirtualDiskSize:      0x0000000280000000 (~10240 MiB)",
        "Entry {8141BF1D-A96F-4709-BA47-F233A8FAAB5F}",
        "Offset:        0x00010010",
        "Length:        0x00000004",
        "IsUser:        No",
        "IsVirtualDisk: Yes",
        "IsRequired:    Yes",
        "",
        "LogicalSectorSize:    0x00000200",
        "Entry {CDA348C7-445D-4471-9CC9-E9885251C556}",
        "Offset:        0x00010014",
        "Length:        0x00000004",
        "IsUser:        No",
        "IsVirtualDisk: Yes",
        "IsRequired:    Yes",
        "",
        "PhysicalSectorSize:   0x00001000",
        "Entry {01234567-89AB-CDEF-0123-456789ABCDEF}",
        "Offset:        0x00000000",
        "Length:        0x00000000",
        "IsUser:        Yes",
        "IsVirtualDisk: No",
        "IsRequired:    No",
        "",
        "ChunkRatio:           0x00000080",
    };
    EXPECT_EQ(harness.log().Texts(), expected);
    // Dump lines have a level of their own, so a sink can tell them from errors.
    for (const LogLine& line : harness.log().lines()) EXPECT_EQ(line.level, 0u) << line.text;
}

TEST(LoadMetadata, DumpsAnEntryBeforeCheckingIt) {
    MetadataRegion region;
    // A known item without data, the table's single entry. It is refused, yet its seven header
    // lines are already logged, so a dump shows the entry that caused the failure.
    region.AddEntry(kFileParametersId, 0, 0, 0);
    MetadataHarness harness(/*dump=*/true);
    harness.Install(region);

    ExpectOwnFailure(harness.Load(), kCorrupt);
    EXPECT_EQ(harness.log().Texts(),
              (std::vector<std::string>{"Entry {CAA16737-FA36-4D43-B3B6-33F0AA44E76B}",
                                        "Offset:        0x00000000", "Length:        0x00000000",
                                        "IsUser:        No", "IsVirtualDisk: No",
                                        "IsRequired:    No", ""}));
}

TEST(LoadMetadata, HasParentFlagIsDumpedAndKept) {
    MetadataRegion region;
    Geometry geometry;
    geometry.file_flags = 3;
    AddStandardItems(region, geometry);
    MetadataHarness harness(/*dump=*/true);
    harness.Install(region);

    // The flag is stored while the file parameters are handled, so it is set in the context even
    // though the load then fails.
    ExpectOwnFailure(harness.Load(), kCorrupt);  // no parent locator
    EXPECT_EQ(harness.context().has_parent, 1);
    std::vector<std::string> texts = harness.log().Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "HasParent:            Yes"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "LeaveBlocksAllocated: Yes"), texts.end());
    // Refused before the chunk ratio.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "ChunkRatio:           0x00000080"),
              texts.end());
}

// ---- the open's step ----------------------------------------------------------------

TEST(RunMetadataStage, RefusesAMisplacedRegion) {
    struct Case {
        const char* name;
        uint64_t offset;
        uint32_t length;
    };
    // Each row breaks the placement in its own way. 0xFFFF is one byte less than the table needs;
    // the third row lies inside the file and fails by its alignment alone. In the last row,
    // 0xFFFFFFFFFFF00000 + 0x100000 wraps to 0 in 64 bits, so comparing a plain sum with the file
    // size would accept it.
    const Case cases[] = {
        {"shorter than the table", kRegionOffset, 0xFFFF},
        {"past the file end", kRegionOffset, static_cast<uint32_t>(kFileSize - kRegionOffset + 512)},
        {"offset off a MiB boundary", kRegionOffset + 0x10000, 0x10000},
        {"offset past the file end", kFileSize, 0x10000},
        {"offset + length wraps", ~uint64_t{0} << 20, 0x100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetadataHarness harness;
        MetadataRegion region;
        AddStandardItems(region);
        // Has to run while the harness's own offset is still set: Install copies to
        // metadata_offset, and several offsets below would take that copy outside the image.
        harness.Install(region);
        harness.disk().metadata_offset = c.offset;
        harness.disk().metadata_length = c.length;

        ExpectOwnFailure(harness.Run(), kCorrupt);
        ExpectReports(harness.log().Errors(), {"Cannot load metadata entries"});
        // The place is checked before the first read, so a bad offset never reaches the back-end.
        EXPECT_TRUE(harness.file().transfers().empty());
    }
}

TEST(RunMetadataStage, AcceptsARegionEndingAtTheFileEnd) {
    // Keeps the test honest if the constants change: it is about a region whose end equals the
    // file size, which must still be accepted.
    static_assert(kRegionOffset + kRegionLength == kFileSize);
    MetadataHarness harness;
    MetadataRegion region;
    AddStandardItems(region);
    harness.Install(region);
    EXPECT_EQ(harness.Run().code, 0);
    EXPECT_TRUE(harness.log().lines().empty());
}

TEST(RunMetadataStage, TableBufferAllocationFailure) {
    MetadataHarness harness;
    MetadataRegion region;
    AddStandardItems(region);
    harness.Install(region);

    // Run allocates the table buffer itself, before it reads, so this first allocation fails with
    // no transfer made and just the open's step reports it.
    OsFaultArm({OsCallKind::kAllocate, 1, 8, false});
    QvVhdxStatus status = harness.Run();
    OsFaultDisarm();

    ExpectOwnFailure(status, -8);
    ExpectReports(harness.log().Errors(), {"Cannot load metadata entries"});
    EXPECT_TRUE(harness.file().transfers().empty());
}

// The stage reports to the disk's sink, the open's step to the open's own.
TEST(RunMetadataStage, ReportsTheStageFailureAfterTheStagesOwnReport) {
    MetadataHarness harness(/*dump=*/true);
    LogRecorder open_log;
    // Replaces the sink in the open's parameters only. The disk keeps the harness's recorder,
    // which separates the two sources of messages.
    harness.params().log_sink = open_log.sink();
    MetadataRegion region;
    AddStandardItems(region);
    harness.Install(region);
    harness.file().FailNth(TransferKind::kRead, 2, MakeFailure(-23, "qvvhdx", 1));

    EXPECT_EQ(harness.Run().code, -23);

    ExpectReports(harness.log().Errors(), {"Failed to read metadata entry"});
    ExpectReports(open_log.Errors(), {"Cannot load metadata entries"});
    // Guards the two index accesses below. The heading is in the open's log because the open's
    // step writes it before it calls the stage.
    ASSERT_GE(open_log.lines().size(), 2u);
    EXPECT_EQ(open_log.lines()[0], (LogLine{0, ""}));
    EXPECT_EQ(open_log.lines()[1], (LogLine{0, "====METADATA"}));
}

TEST(RunMetadataStage, SucceedsSilentlyWithoutTheDump) {
    MetadataHarness harness;
    MetadataRegion region;
    AddStandardItems(region);
    harness.Install(region);
    EXPECT_EQ(harness.Run().code, 0);
    EXPECT_TRUE(harness.log().lines().empty());
    // 2^32 bytes divided by the default block of 2^25 bytes. A silent success alone would not show
    // that the stage did its work.
    EXPECT_EQ(harness.disk().chunk_ratio, 128u);
}

// ---- the read cache ---------------------------------------------------------------

class MetadataReadCacheTest : public ::testing::Test {
protected:
    // The order of these members matters: `cache` is initialised from `owner`, so it must follow
    // it. The tests read at plain file offsets and need no region installed.
    MetadataHarness harness;
    MetadataReadCacheOwner owner;
    MetadataReadCache* cache = owner.get();

    // A miss goes through the disk's read_fn, so the harness's file records it; a hit leaves no
    // trace there.
    QvVhdxStatus Read(uint64_t offset, uint64_t length) {
        return ReadMetadataItem(&harness.disk(), cache, offset, length);
    }
    // The file's bytes at the offset against what the cache serves for it.
    void ExpectServes(uint64_t offset, uint64_t length) {
        // These two checks keep the comparison inside the span held. The buffer starts at
        // cache->offset, so with a span from 0x10000 the byte for 0x10005 is at buffer + 5.
        ASSERT_LE(cache->offset, offset);
        ASSERT_LE(offset + length, cache->offset + cache->length);
        EXPECT_EQ(std::memcmp(cache->buffer + (offset - cache->offset),
                              harness.file().image().data() + offset, length),
                  0);
    }
};

TEST_F(MetadataReadCacheTest, WidensToSectorsAndServesWhatItHolds) {
    // Bytes 0x10005 to 0x1000E widen to the sector 0x10000 to 0x101FF.
    ASSERT_EQ(Read(0x10005, 10).code, 0);
    EXPECT_EQ(cache->offset, 0x10000u);
    EXPECT_EQ(cache->length, 512u);
    EXPECT_EQ(cache->capacity, 512u);
    ExpectServes(0x10005, 10);

    ASSERT_EQ(Read(0x10000, 512).code, 0);  // the whole span held
    ASSERT_EQ(Read(0x101FF, 1).code, 0);
    EXPECT_EQ(harness.file().reads(), 1u);

    // The range ends at 0x10200, inclusive, so it touches a second sector. The miss reads the
    // whole widened span again, the sector already held included.
    ASSERT_EQ(Read(0x101FF, 2).code, 0);  // one byte beyond: a miss
    EXPECT_EQ(harness.file().transfers().back(), ReadOf(0x10000, 1024));
    ExpectServes(0x101FF, 2);
}

TEST_F(MetadataReadCacheTest, GrowsOnlyWhenAMissNeedsMore) {
    // 3000 bytes round up to six sectors, 3072 bytes.
    ASSERT_EQ(Read(0x20000, 3000).code, 0);
    EXPECT_EQ(cache->capacity, 3072u);
    uint8_t* buffer = cache->buffer;
    ASSERT_EQ(Read(0x30000, 8).code, 0);  // smaller: the buffer is reused
    EXPECT_EQ(cache->buffer, buffer);
    EXPECT_EQ(cache->capacity, 3072u);
    EXPECT_EQ(cache->length, 512u);
    ExpectServes(0x30000, 8);
    // Bytes behind the span held are a miss, though the buffer is larger.
    uint64_t reads = harness.file().reads();
    // Offset 0x30200 is the first byte behind the 512 held. The buffer's 3072 bytes would reach
    // it, but they still hold data from 0x20000 there, so a hit must be judged by `length`, not by
    // `capacity`.
    ASSERT_EQ(Read(0x30200, 8).code, 0);
    EXPECT_EQ(harness.file().reads(), reads + 1);
    ExpectServes(0x30200, 8);
    ASSERT_EQ(Read(0x40000, 4096).code, 0);
    EXPECT_EQ(cache->capacity, 4096u);
    ExpectServes(0x40000, 4096);
}

TEST_F(MetadataReadCacheTest, FailedReadLeavesTheCacheEmpty) {
    ASSERT_EQ(Read(0x10000, 8).code, 0);
    QvVhdxStatus injected = MakeSystemFailure(5, "qvos_win", 3);
    // Counting starts when the failure is set up: one read has already succeeded, and the next one
    // fails.
    harness.file().FailNth(TransferKind::kRead, 1, injected);
    QvVhdxStatus status = Read(0x20000, 8);
    EXPECT_EQ(std::memcmp(&status, &injected, sizeof status), 0);
    // A failed read may have overwritten part of the buffer, so the old span must not be served
    // any more.
    EXPECT_EQ(cache->length, 0u);
    EXPECT_EQ(cache->offset, 0u);
    // What it held before is read again.
    ASSERT_EQ(Read(0x10000, 8).code, 0);
    // The failed attempt counts as a read: the first, the failed one and the repeat make three.
    EXPECT_EQ(harness.file().reads(), 3u);
    // The cache returns its failures without logging; the report belongs to the caller, as in
    // "Failed to read metadata entry".
    EXPECT_TRUE(harness.log().lines().empty());
}

TEST_F(MetadataReadCacheTest, FailedGrowthLeavesNoBuffer) {
    // Allocates the 512-byte buffer before the fault is armed, so the fault hits the growth to
    // 4096 bytes.
    ASSERT_EQ(Read(0x10000, 8).code, 0);
    OsFaultArm({OsCallKind::kAllocate, 1, 8, false});
    QvVhdxStatus status = Read(0x20000, 4096);
    OsFaultDisarm();
    ExpectOwnFailure(status, -8);
    // The old buffer is gone as well, so pointer, capacity and length must all be reset: a
    // capacity left behind would make the next miss read into no buffer.
    EXPECT_EQ(cache->buffer, nullptr);
    EXPECT_EQ(cache->capacity, 0u);
    EXPECT_EQ(cache->length, 0u);
    // The cache stays usable after the failure: the same request allocates anew and succeeds.
    ASSERT_EQ(Read(0x20000, 4096).code, 0);
    ExpectServes(0x20000, 4096);
}

}  // namespace
}  // namespace qv::test
