// Field-by-field checks of the front of a new file: the header area and the
// metadata region, read back as bytes. GUIDs and layout are written out here
// from their text forms, not taken from the library, so a wrong constant in
// the library shows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "create/create_fixture.h"
#include "format/crc32c.h"
#include "support/vhdx_builder.h"

namespace qvtest {

inline constexpr qv::Guid kMetadataRegionGuidText = GuidOf("8b7ca206-4790-4b9a-b8fe-575f050f886e");
inline constexpr qv::Guid kBatRegionGuidText = GuidOf("2dc27766-f623-4200-9d64-115e9bfd4a08");

// CRC-32C of the structure with its u32 Checksum field at offset 4 zeroed.
inline uint32_t ChecksumWithFieldZero(std::string structure) {
    std::memset(structure.data() + 4, 0, 4);
    return qv::Crc32c(structure.data(), static_cast<uint32_t>(structure.size()));
}

struct FrontExpectation {
    std::string signature;  // "vhdxfile" or "vhdx.kel"
    uint64_t bat_offset;
    uint32_t bat_length;
    uint32_t metadata_length;
};

// The GUIDs the headers name, for the checks of the metadata region and for
// comparing with a handle.
struct FrontGuids {
    std::string file_write;
    std::string data_write;
};

// The 1 MiB header area of a new file.
inline FrontGuids ExpectHeaderArea(const std::string& area, const FrontExpectation& expected) {
    FrontGuids guids;
    EXPECT_EQ(area.size(), kMiB);
    if (area.size() != kMiB) return guids;

    // File identifier: the signature, then "Marrowfield 1.0" in UTF-16LE
    // without a terminator of its own; zeros to the end of its 64 KiB.
    EXPECT_EQ(area.substr(0, 8), expected.signature);
    const std::u16string creator = u"Marrowfield 1.0";
    for (size_t i = 0; i < creator.size(); ++i)
        EXPECT_EQ(Load<uint16_t>(area, 8 + 2 * i), creator[i]) << "Creator unit " << i;
    EXPECT_TRUE(AllZero(area, 8 + 2 * creator.size(), 0x10000));

    // The headers: equal but for SequenceNumber and Checksum.
    const std::string header1 = area.substr(0x10000, 4096);
    const std::string header2 = area.substr(0x20000, 4096);
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(testing::Message() << "header " << copy + 1);
        const std::string& header = copy == 0 ? header1 : header2;
        EXPECT_EQ(header.substr(0, 4), "head");
        EXPECT_EQ(Load<uint32_t>(header, 4), ChecksumWithFieldZero(header));
        EXPECT_EQ(Load<uint64_t>(header, 8), static_cast<uint64_t>(copy + 1));
        EXPECT_NE(header.substr(16, 16), std::string(16, '\0'));        // FileWriteGuid
        EXPECT_NE(header.substr(32, 16), std::string(16, '\0'));        // DataWriteGuid
        EXPECT_NE(header.substr(16, 16), header.substr(32, 16));
        EXPECT_EQ(header.substr(48, 16), std::string(16, '\0'));        // LogGuid
        EXPECT_EQ(Load<uint16_t>(header, 64), 0u);                       // LogVersion
        EXPECT_EQ(Load<uint16_t>(header, 66), 1u);                       // Version
        // The log area the file has, named by both headers.
        EXPECT_EQ(Load<uint32_t>(header, 68), 0x100000u);                // LogLength
        EXPECT_EQ(Load<uint64_t>(header, 72), 0x100000u);                // LogOffset
        EXPECT_TRUE(AllZero(header, 80));
        EXPECT_TRUE(AllZero(area, 0x10000 * (copy + 1) + 4096, 0x10000 * (copy + 2)));
    }
    EXPECT_EQ(header1.substr(16), header2.substr(16));
    guids.file_write = header1.substr(16, 16);
    guids.data_write = header1.substr(32, 16);

    // The region tables: byte-for-byte equal, BAT first.
    const std::string table = area.substr(0x30000, 0x10000);
    EXPECT_EQ(area.substr(0x40000, 0x10000), table);
    EXPECT_EQ(table.substr(0, 4), "regi");
    EXPECT_EQ(Load<uint32_t>(table, 4), ChecksumWithFieldZero(table));
    EXPECT_EQ(Load<uint32_t>(table, 8), 2u);
    EXPECT_EQ(Load<uint32_t>(table, 12), 0u);
    EXPECT_EQ(table.substr(16, 16), GuidBytes(kBatRegionGuidText));
    EXPECT_EQ(Load<uint64_t>(table, 32), expected.bat_offset);
    EXPECT_EQ(Load<uint32_t>(table, 40), expected.bat_length);
    EXPECT_EQ(Load<uint32_t>(table, 44), 1u);
    EXPECT_EQ(table.substr(48, 16), GuidBytes(kMetadataRegionGuidText));
    EXPECT_EQ(Load<uint64_t>(table, 64), 0x200000u);
    EXPECT_EQ(Load<uint32_t>(table, 72), expected.metadata_length);
    EXPECT_EQ(Load<uint32_t>(table, 76), 1u);
    EXPECT_TRUE(AllZero(table, 80));
    EXPECT_TRUE(AllZero(area, 0x50000));
    return guids;
}

struct MetadataExpectation {
    uint32_t block_size;
    uint32_t flags;  // file parameters
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    uint16_t entry_count;  // 5, or 6 with a sixth row the caller checks
};

struct Row {
    qv::Guid item_id;
    uint32_t offset;
    uint32_t length;
    uint32_t flags;
};

inline void ExpectRow(const std::string& region, int index, const Row& row) {
    SCOPED_TRACE(testing::Message() << "metadata row " << index);
    const size_t at = 32 + 32 * static_cast<size_t>(index);
    EXPECT_EQ(region.substr(at, 16), GuidBytes(row.item_id));
    EXPECT_EQ(Load<uint32_t>(region, at + 16), row.offset);
    EXPECT_EQ(Load<uint32_t>(region, at + 20), row.length);
    EXPECT_EQ(Load<uint32_t>(region, at + 24), row.flags);
    EXPECT_EQ(Load<uint32_t>(region, at + 28), 0u);
}

// The first MiB of the metadata region: the table, the five standard rows
// in their order, their items, and zeros elsewhere up to `items_end` (the end
// of the last item the caller knows of) and beyond it.
inline void ExpectMetadataRegion(const std::string& region, const MetadataExpectation& expected,
                                 const FrontGuids& guids, size_t items_end = 0x10028) {
    ASSERT_EQ(region.size(), kMiB);
    EXPECT_EQ(region.substr(0, 8), "metadata");
    EXPECT_EQ(Load<uint16_t>(region, 8), 0u);
    EXPECT_EQ(Load<uint16_t>(region, 10), expected.entry_count);
    EXPECT_TRUE(AllZero(region, 12, 32));
    ExpectRow(region, 0, {kFileParametersGuid, 0x10000, 8, 4});
    ExpectRow(region, 1, {kVirtualDiskSizeGuid, 0x10008, 8, 6});
    ExpectRow(region, 2, {kLogicalSectorSizeGuid, 0x10010, 4, 6});
    ExpectRow(region, 3, {kPhysicalSectorSizeGuid, 0x10014, 4, 6});
    ExpectRow(region, 4, {kVirtualDiskIdGuid, 0x10018, 16, 6});
    EXPECT_TRUE(AllZero(region, 32 + 32 * static_cast<size_t>(expected.entry_count), 0x10000));

    EXPECT_EQ(Load<uint32_t>(region, 0x10000), expected.block_size);
    EXPECT_EQ(Load<uint32_t>(region, 0x10004), expected.flags);
    EXPECT_EQ(Load<uint64_t>(region, 0x10008), expected.virtual_disk_size);
    EXPECT_EQ(Load<uint32_t>(region, 0x10010), expected.logical_sector_size);
    EXPECT_EQ(Load<uint32_t>(region, 0x10014), expected.physical_sector_size);
    const std::string disk_id = region.substr(0x10018, 16);
    EXPECT_NE(disk_id, std::string(16, '\0'));
    EXPECT_NE(disk_id, guids.file_write);
    EXPECT_NE(disk_id, guids.data_write);
    EXPECT_TRUE(AllZero(region, items_end));
}

}  // namespace qvtest
