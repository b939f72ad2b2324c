// The image builder is only useful if its files are what it claims. These
// tests decode what it builds with their own field offsets and qv::Crc32c,
// and hand the default file to independent VHDX readers (qemu-img, qemu-io,
// vhdiinfo) where those exist.
#include "support/vhdx_builder.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "format/crc32c.h"
#include "support/temp_dir.h"

namespace qvtest {
namespace {

// ---- an independent decoder -----------------------------------------------

class Decoded {
public:
    // Takes the image by value and keeps it, so a Decoded stays usable after the builder it came
    // from is gone, and tests can decode a temporary such as the result of BuildPluginItem.
    explicit Decoded(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint64_t size() const { return bytes_.size(); }

    // Copies the bytes with memcpy, so the offset needs no alignment. They are taken in host
    // order, which matches the file's little-endian fields on a little-endian host. A value that
    // would reach past the end of the image comes back as zero.
    template <typename T>
    T Load(uint64_t offset) const {
        T value{};
        if (offset + sizeof value <= bytes_.size())
            std::memcpy(&value, &bytes_[offset], sizeof value);
        return value;
    }
    uint16_t U16(uint64_t offset) const { return Load<uint16_t>(offset); }
    uint32_t U32(uint64_t offset) const { return Load<uint32_t>(offset); }
    uint64_t U64(uint64_t offset) const { return Load<uint64_t>(offset); }
    qv::Guid GuidAt(uint64_t offset) const { return Load<qv::Guid>(offset); }
    std::string Ascii(uint64_t offset, size_t length) const {
        return std::string(reinterpret_cast<const char*>(&bytes_[offset]), length);
    }
    // The size is given in bytes, as the format's length fields hold it, not in units: 12 bytes
    // give 6 units. An odd last byte is dropped, so 5 bytes give 2 units. Zero units are kept in
    // the result.
    std::u16string Utf16(uint64_t offset, size_t bytes) const {
        std::u16string text;
        for (size_t i = 0; i + 1 < bytes; i += 2) text += static_cast<char16_t>(U16(offset + i));
        return text;
    }
    // Reads through at(), so a range that leaves the image throws and fails the test instead of
    // passing as zeros. An empty range counts as zero.
    bool AllZero(uint64_t offset, uint64_t length) const {
        for (uint64_t i = offset; i < offset + length; ++i)
            if (bytes_.at(i) != 0) return false;
        return true;
    }

    // The stored u32 at offset + 4 is the CRC-32C of `length` bytes with that
    // field zero.
    bool ChecksumOk(uint64_t offset, uint32_t length) const {
        // Works on a copy, because the sum is defined with its own field set to zero while the
        // decoded image must stay as built. One routine serves headers, region tables and log
        // entries, since all three keep the checksum in bytes 4 to 7. The range must lie inside
        // the image and be at least 8 bytes long.
        std::vector<uint8_t> copy(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(offset + length));
        std::memset(copy.data() + 4, 0, 4);
        return qv::Crc32c(copy.data(), length) == U32(offset + 4);
    }

    // The part of a 32-byte table row that most checks need. The reserved field at row offset 28
    // is left out, and the test that sets it reads it directly.
    struct MetadataRow {
        qv::Guid item_id;
        uint32_t offset;
        uint32_t length;
        uint32_t flags;
    };
    // Row i of the metadata table of the region at `region`.
    MetadataRow Row(uint64_t region, size_t i) const {
        // The table starts with a 32-byte header and its rows are 32 bytes each, so row 4 begins
        // at 32 + 128 = 160 from the start of the region. The index is not checked against the
        // entry count, which lets a test look at rows the table does not claim.
        const uint64_t at = region + 32 + 32 * i;
        return {GuidAt(at), U32(at + 16), U32(at + 20), U32(at + 24)};
    }
    // The row of the first item of the kind; fails the test when there is none.
    MetadataRow FindRow(uint64_t region, const qv::Guid& item_id) const {
        // Trusts the entry count stored at offset 10 of the table. A missing item is recorded with
        // ADD_FAILURE, which does not stop the test: the caller goes on with a row of zeros.
        for (size_t i = 0; i < U16(region + 10); ++i)
            if (Row(region, i).item_id == item_id) return Row(region, i);
        ADD_FAILURE() << "no metadata item of the kind";
        return {};
    }

private:
    std::vector<uint8_t> bytes_;
};

Decoded BuildDecoded(const VhdxBuilder& builder) { return Decoded(builder.Build()); }

// Positions written out as numbers rather than taken from the builder's Layout, so that a change
// to the builder's defaults fails here. They hold as long as a test leaves the region offsets
// alone; only the lengths are varied below.
constexpr uint64_t kHeaderAt[2] = {64 * kKiB, 128 * kKiB};
constexpr uint64_t kRegionTableAt[2] = {192 * kKiB, 256 * kKiB};
constexpr uint64_t kMetadataAt = 2 * kMiB;
constexpr uint64_t kBatAt = 3 * kMiB;

TEST(GuidOfTest, GivesTheWindowsLayout) {
    // The format's own example: the metadata region GUID begins 06 A2 7C 8B 90 47 9A 4B.
    EXPECT_TRUE(GuidOf("8B7CA206-4790-4B9A-B8FE-575F050F886E") == qv::kMetadataRegionGuid);
    // The first group, caa16737, is stored reversed as 37 67 A1 CA, the next two groups are
    // reversed as well, and the last eight bytes keep their order.
    const uint8_t file_parameters[16] = {0x37, 0x67, 0xa1, 0xca, 0x36, 0xfa, 0x43, 0x4d,
                                         0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7, 0x6b};
    EXPECT_EQ(std::memcmp(kFileParametersGuid.bytes, file_parameters, 16), 0);
    // Goes back from the stored bytes to text, so the swap of the first three groups has to be
    // undone and the braces added.
    EXPECT_EQ(GuidText16(kKelPluginGuid), u"{e5f25862-2333-4bfd-99e7-4be0541eaf16}");
}

// ---- the default file -----------------------------------------------------

TEST(VhdxBuilderTest, DefaultFileIsAValidSmallDynamicDisk) {
    // Uses an untouched builder, so every value below is a default. The checks walk the file from
    // front to back and include the gaps between fields, so a stray byte in a checked gap shows up
    // too.
    const Decoded file = BuildDecoded(VhdxBuilder());

    // Header area, log, metadata and an all-zero BAT: 4 MiB, no payload.
    ASSERT_EQ(file.size(), 4 * kMiB);

    EXPECT_EQ(file.Ascii(0, 8), "vhdxfile");
    // The creator text has 18 units and begins at byte 8, right behind the signature. Lengths are
    // in bytes, hence the factor 2.
    EXPECT_EQ(file.Utf16(8, 2 * 18), u"qvtest VhdxBuilder");
    EXPECT_EQ(file.U16(8 + 2 * 18), 0) << "the Creator ends with a zero unit";

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const uint64_t at = kHeaderAt[i];
        EXPECT_EQ(file.Ascii(at, 4), "head");
        EXPECT_TRUE(file.ChecksumOk(at, 4096));
        // Copy 0 carries 1 and copy 1 carries 2. Of two valid headers the one with the higher
        // number is current, so readers of the default file use copy 1.
        EXPECT_EQ(file.U64(at + 8), static_cast<uint64_t>(i + 1));
        EXPECT_TRUE(file.GuidAt(at + 16) == kDefaultFileWriteGuid);
        EXPECT_TRUE(file.GuidAt(at + 32) == kDefaultDataWriteGuid);
        EXPECT_TRUE(file.GuidAt(at + 48) == qv::Guid{}) << "LogGuid";
        EXPECT_EQ(file.U16(at + 66), 1) << "Version";
        EXPECT_EQ(file.U32(at + 68), 1 * kMiB) << "LogLength";
        EXPECT_EQ(file.U64(at + 72), 1 * kMiB) << "LogOffset";
        EXPECT_TRUE(file.AllZero(at + 80, 4096 - 80));
    }
    EXPECT_TRUE(file.AllZero(1 * kMiB, 1 * kMiB)) << "the log area";

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const uint64_t at = kRegionTableAt[i];
        EXPECT_EQ(file.Ascii(at, 4), "regi");
        // The checksum covers the full 64 KiB although two entries fill just the first 16 + 2 * 32
        // = 80 bytes.
        EXPECT_TRUE(file.ChecksumOk(at, 64 * 1024));
        EXPECT_EQ(file.U32(at + 8), 2u);
        // Entries are 32 bytes long and start at offset 16: GUID, then file offset at +16, length
        // at +24 and the required flag at +28. The second entry therefore begins at 48.
        EXPECT_TRUE(file.GuidAt(at + 16) == qv::kBatRegionGuid);
        EXPECT_EQ(file.U64(at + 32), kBatAt);
        EXPECT_EQ(file.U32(at + 40), 1 * kMiB);
        EXPECT_EQ(file.U32(at + 44), 1u);
        EXPECT_TRUE(file.GuidAt(at + 48) == qv::kMetadataRegionGuid);
        EXPECT_EQ(file.U64(at + 64), kMetadataAt);
        EXPECT_EQ(file.U32(at + 72), 1 * kMiB);
        EXPECT_EQ(file.U32(at + 76), 1u);
    }
    // Compares all 64 KiB including the stored checksums. The copies are composed from separate
    // option structs, so this also shows that both start with the same defaults.
    EXPECT_EQ(
        std::memcmp(&file.bytes()[kRegionTableAt[0]], &file.bytes()[kRegionTableAt[1]], 64 * 1024),
        0);

    EXPECT_EQ(file.Ascii(kMetadataAt, 8), "metadata");
    ASSERT_EQ(file.U16(kMetadataAt + 10), 5);
    struct Expected {
        qv::Guid item_id;
        uint32_t offset;
        uint32_t length;
        uint32_t flags;
    };
    // Items are packed without gaps: sizes 8, 8, 4, 4 and 16 give offsets 0x10000, 0x10008,
    // 0x10010, 0x10014 and 0x10018, ending at 0x10028. In the flags, 4 is IsRequired and 2 is
    // IsVirtualDisk, so 6 is both. The file parameters describe the file rather than the virtual
    // disk and carry 4 alone.
    const Expected expected[] = {
        {kFileParametersGuid, 0x10000, 8, 4},    {kVirtualDiskSizeGuid, 0x10008, 8, 6},
        {kLogicalSectorSizeGuid, 0x10010, 4, 6}, {kPhysicalSectorSizeGuid, 0x10014, 4, 6},
        {kVirtualDiskIdGuid, 0x10018, 16, 6},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Decoded::MetadataRow row = file.Row(kMetadataAt, i);
        EXPECT_TRUE(row.item_id == expected[i].item_id);
        EXPECT_EQ(row.offset, expected[i].offset);
        EXPECT_EQ(row.length, expected[i].length);
        EXPECT_EQ(row.flags, expected[i].flags);
    }
    EXPECT_EQ(file.U32(kMetadataAt + 0x10000), 1 * kMiB) << "block size";
    EXPECT_EQ(file.U32(kMetadataAt + 0x10004), 0u) << "file parameter flags";
    EXPECT_EQ(file.U64(kMetadataAt + 0x10008), 8 * kMiB);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10010), 512u);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10014), 4096u);
    EXPECT_TRUE(file.GuidAt(kMetadataAt + 0x10018) == kDefaultVirtualDiskId);
    // From the end of the fifth row, at 32 + 5 * 32 = 192, to the end of the 64 KiB table. The
    // next check covers the rest of the region behind the last item.
    EXPECT_TRUE(file.AllZero(kMetadataAt + 32 + 5 * 32, 64 * 1024 - 32 - 5 * 32));
    EXPECT_TRUE(file.AllZero(kMetadataAt + 0x10028, 1 * kMiB - 0x10028));

    EXPECT_TRUE(file.AllZero(kBatAt, 1 * kMiB)) << "no block is allocated";
}

// ---- geometry -------------------------------------------------------------

struct GeometryCase {
    // A geometry with the quantities worked out by hand, so the builder's arithmetic is compared
    // with fixed numbers and not with itself. In parameter_flags, 1 stands for
    // leave_blocks_allocated and 2 for has_parent.
    const char* name;
    Geometry geometry;
    uint32_t chunk_ratio;
    uint64_t bat_entries;
    uint32_t bat_length;
    uint32_t parameter_flags;
};

// Cases print as their names, which keeps test listings short and stable.
void PrintTo(const GeometryCase& c, std::ostream* out) { *out << c.name; }

class VhdxBuilderGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// Checks the numbers twice: first as the builder's query methods report them, then as they end up
// in the built file. Tests rely on both agreeing when they work out offsets before calling Build.
TEST_P(VhdxBuilderGeometryTest, ItemsAndBatFollowTheGeometry) {
    const GeometryCase& c = GetParam();
    VhdxBuilder builder;
    builder.geometry() = c.geometry;
    EXPECT_EQ(builder.ChunkRatio(), c.chunk_ratio);
    EXPECT_EQ(builder.BatEntryCount(), c.bat_entries);
    EXPECT_EQ(builder.BatLength(), c.bat_length);

    const Decoded file = BuildDecoded(builder);
    EXPECT_EQ(file.size() % kMiB, 0u);
    // The BAT is the last region and no block is allocated, so the file ends exactly where the BAT
    // region does.
    EXPECT_EQ(file.size(), kBatAt + c.bat_length);
    EXPECT_EQ(file.U32(kRegionTableAt[1] + 40), c.bat_length);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10000), c.geometry.block_size);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10004), c.parameter_flags);
    EXPECT_EQ(file.U64(kMetadataAt + 0x10008), c.geometry.virtual_disk_size);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10010), c.geometry.logical_sector_size);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10014), c.geometry.physical_sector_size);
}

// The chunk ratio is 2^23 * logical sector size / block size: 2^23 * 512 / 2 MiB = 2048. Ten GiB
// in 2 MiB blocks are 5120 blocks. The dynamic disk adds (5120 - 1) / 2048 = 2 bitmap entries,
// giving 5122. The differencing disk rounds up to 3 whole chunks of 2048 + 1 entries, giving 6147.
// In the last case 131,103 entries of 8 bytes take 1,048,824 bytes, 248 more than 1 MiB, so the
// region grows to 2 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, VhdxBuilderGeometryTest,
    ::testing::Values(
        GeometryCase{"TenGiBDynamic", {10ull << 30, 2 * kMiB, 512, 512}, 2048, 5122, 1 * kMiB, 0},
        GeometryCase{
            "TenGiBDifferencing", {10ull << 30, 2 * kMiB, 512, 512, true}, 2048, 6147, 1 * kMiB, 2},
        GeometryCase{
            "FourKSectors", {64 * kMiB, 1 * kMiB, 4096, 4096, false, true}, 32768, 64, 1 * kMiB, 1},
        // 131,072 blocks and 31 sector bitmap entries need more than 1 MiB.
        GeometryCase{"TwoMiBBat", {128ull << 30, 1 * kMiB, 512, 4096}, 4096, 131103, 2 * kMiB, 0}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

// ---- knobs of the header area ---------------------------------------------

struct KnobCase {
    // One option to try: `change` sets it on a fresh builder before the build, and `check` looks
    // at the decoded result. The name becomes the test's suffix, so it must be unique in the suite
    // and made of letters, digits or underscores.
    const char* name;
    std::function<void(VhdxBuilder&)> change;
    std::function<void(const Decoded&)> check;
};

void PrintTo(const KnobCase& c, std::ostream* out) { *out << c.name; }

class VhdxBuilderKnobTest : public ::testing::TestWithParam<KnobCase> {};

// Does no checking of its own; how much of the image is compared is up to each case. Cases that
// leave the checksums valid say so through ExpectChecksums, which looks at all four structures and
// so also notices a change in a copy that was not touched.
TEST_P(VhdxBuilderKnobTest, ChangesWhatItSaysAndNothingElse) {
    VhdxBuilder builder;
    GetParam().change(builder);
    GetParam().check(BuildDecoded(builder));
}

// Every structure of the header area, and whether its checksum holds.
void ExpectChecksums(const Decoded& file, bool header0, bool header1, bool table0, bool table1) {
    EXPECT_EQ(file.ChecksumOk(kHeaderAt[0], 4096), header0);
    EXPECT_EQ(file.ChecksumOk(kHeaderAt[1], 4096), header1);
    EXPECT_EQ(file.ChecksumOk(kRegionTableAt[0], 65536), table0);
    EXPECT_EQ(file.ChecksumOk(kRegionTableAt[1], 65536), table1);
}

INSTANTIATE_TEST_SUITE_P(
    HeaderArea, VhdxBuilderKnobTest,
    ::testing::Values(
        KnobCase{"PluginSignature", [](VhdxBuilder& b) { b.identifier().signature = "vhdx.kel"; },
                 [](const Decoded& f) { EXPECT_EQ(f.Ascii(0, 8), "vhdx.kel"); }},
        KnobCase{"CreatorWithoutZeroUnit",
                 [](VhdxBuilder& b) {
                     b.identifier().creator = u"abc";
                     b.identifier().creator_unterminated = true;
                 },
                 [](const Decoded& f) {
                     // The creator field has 256 units in bytes 8 to 519.
                     for (int unit = 0; unit < 256; ++unit) EXPECT_NE(f.U16(8 + 2 * unit), 0);
                     // "abc" repeats every 3 units and 255 is 85 * 3, so the last unit starts a
                     // new repetition and is 'a'. The zeros from byte 520 on show that the fill
                     // stops at the end of the field.
                     EXPECT_EQ(f.U16(8 + 2 * 255), u'a');
                     EXPECT_TRUE(f.AllZero(520, 64 * kKiB - 520));
                 }},
        KnobCase{"SequenceNumbersAndOneDamagedHeader",
                 [](VhdxBuilder& b) {
                     // Copy 0 gets the higher number and a wrong checksum. A reader that looked at
                     // the number alone would pick it, while one that checks the sum has to fall
                     // back to copy 1.
                     b.header(0).sequence_number = 9;
                     b.header(0).damage_checksum = true;
                 },
                 [](const Decoded& f) {
                     EXPECT_EQ(f.U64(kHeaderAt[0] + 8), 9u);
                     ExpectChecksums(f, false, true, true, true);
                 }},
        KnobCase{"HeaderSignatureAndReservedBytesUnderAValidChecksum",
                 [](VhdxBuilder& b) {
                     b.header(1).signature = 0x12345678;
                     b.header(1).reserved = {1, 2, 3};
                     // The three bytes are extended to 4096. Written from header offset 80 they
                     // would end at 4176, so this also exercises the cut at the header's end.
                     b.header(1).reserved.resize(4096, 0xEE);
                 },
                 [](const Decoded& f) {
                     EXPECT_EQ(f.U32(kHeaderAt[1]), 0x12345678u);
                     // The bytes 01 02 03 EE read as one little-endian value.
                     EXPECT_EQ(f.U32(kHeaderAt[1] + 80), 0xEE030201u);
                     EXPECT_EQ(f.bytes()[kHeaderAt[1] + 4095], 0xEE);
                     // The 60 KiB between the end of header 1 and the first region table at 192
                     // KiB must stay zero, which shows that the excess reserved bytes were
                     // dropped.
                     EXPECT_TRUE(f.AllZero(kHeaderAt[1] + 4096, 60 * kKiB));
                     ExpectChecksums(f, true, true, true, true);
                 }},
        KnobCase{"StoredChecksumOverride",
                 [](VhdxBuilder& b) { b.header(1).checksum = 0xDEADBEEF; },
                 [](const Decoded& f) { EXPECT_EQ(f.U32(kHeaderAt[1] + 4), 0xDEADBEEFu); }},
        KnobCase{"LogFields",
                 [](VhdxBuilder& b) {
                     // The GUID goes to both headers, while the overrides below touch copy 1
                     // alone. Copy 0 must still name the layout's log region.
                     b.SetLogGuid(kSampleLogGuid);
                     b.header(1).log_length = 0;
                     b.header(1).log_offset = 5 * kMiB;
                 },
                 [](const Decoded& f) {
                     EXPECT_TRUE(f.GuidAt(kHeaderAt[0] + 48) == kSampleLogGuid);
                     EXPECT_TRUE(f.GuidAt(kHeaderAt[1] + 48) == kSampleLogGuid);
                     EXPECT_EQ(f.U32(kHeaderAt[1] + 68), 0u);
                     EXPECT_EQ(f.U64(kHeaderAt[1] + 72), 5 * kMiB);
                     // Copy 0 has no override and so still follows the layout.
                     EXPECT_EQ(f.U32(kHeaderAt[0] + 68), 1 * kMiB);
                     ExpectChecksums(f, true, true, true, true);
                 }},
        KnobCase{"OneDamagedRegionTable",
                 [](VhdxBuilder& b) { b.region_table(1).damage_checksum = true; },
                 [](const Decoded& f) { ExpectChecksums(f, true, true, true, false); }},
        KnobCase{"MetadataListedFirst",
                 [](VhdxBuilder& b) { b.region_table(0).metadata_first = true; },
                 [](const Decoded& f) {
                     // The two entries change places as a whole: each GUID keeps its own file
                     // offset, and the regions themselves do not move.
                     EXPECT_TRUE(f.GuidAt(kRegionTableAt[0] + 16) == qv::kMetadataRegionGuid);
                     EXPECT_EQ(f.U64(kRegionTableAt[0] + 32), kMetadataAt);
                     EXPECT_TRUE(f.GuidAt(kRegionTableAt[0] + 48) == qv::kBatRegionGuid);
                     EXPECT_EQ(f.U64(kRegionTableAt[0] + 64), kBatAt);
                     ExpectChecksums(f, true, true, true, true);
                 }},
        KnobCase{"ThreeEntriesAndOddFields",
                 [](VhdxBuilder& b) {
                     // Each change lands in a different place: the extra entry in the third row,
                     // at 16 + 2 * 32 = 80, the BAT's flag at 44, and the metadata entry's GUID
                     // and length at 48 and 72. The entry count is left unset, so it must follow
                     // the rows written and become 3.
                     RegionTableOptions& t = b.region_table(1);
                     t.extra_entries.push_back({kSampleLogGuid, 7 * kMiB, 4096, 0});
                     t.bat.required = 0xFFFFFFFE;
                     t.metadata.guid = kSampleLogGuid;
                     t.metadata.length = 4096;
                     t.signature = 0;
                 },
                 [](const Decoded& f) {
                     const uint64_t at = kRegionTableAt[1];
                     EXPECT_EQ(f.U32(at), 0u);
                     EXPECT_EQ(f.U32(at + 8), 3u);
                     EXPECT_EQ(f.U32(at + 44), 0xFFFFFFFEu);
                     EXPECT_TRUE(f.GuidAt(at + 48) == kSampleLogGuid);
                     EXPECT_EQ(f.U32(at + 72), 4096u);
                     EXPECT_TRUE(f.GuidAt(at + 80) == kSampleLogGuid);
                     EXPECT_EQ(f.U64(at + 96), 7 * kMiB);
                     ExpectChecksums(f, true, true, true, true);
                     // The copies have separate options, so a test can make them disagree.
                     EXPECT_EQ(f.U32(kRegionTableAt[0] + 8), 2u) << "the other copy is as it was";
                 }},
        KnobCase{"EntryCountClaimedOnly", [](VhdxBuilder& b) { b.region_table(0).entry_count = 3; },
                 [](const Decoded& f) {
                     // The count says 3 but no third row was written: bytes 80 to 111, where it
                     // would lie, are zero.
                     EXPECT_EQ(f.U32(kRegionTableAt[0] + 8), 3u);
                     EXPECT_TRUE(f.AllZero(kRegionTableAt[0] + 80, 32));
                 }},
        KnobCase{"ShortBatRegion",
                 [](VhdxBuilder& b) {
                     // 4096 bytes hold 512 entries, 0 to 511. The two calls set the last entry
                     // inside the region and the first one outside it.
                     b.layout().bat_length = 4096;
                     b.SetBatEntry(511, qv::kPayloadBlockFullyPresent, 5 * kMiB);
                     b.SetBatEntry(512, qv::kPayloadBlockFullyPresent, 6 * kMiB);
                 },
                 [](const Decoded& f) {
                     EXPECT_EQ(f.U32(kRegionTableAt[0] + 40), 4096u);
                     // An entry keeps its state in the low three bits and the file offset above
                     // them. The state 6, fully present, is therefore simply added to a
                     // MiB-aligned offset.
                     EXPECT_EQ(f.U64(kBatAt + 511 * 8), 5 * kMiB + 6);
                     EXPECT_EQ(f.U64(kBatAt + 512 * 8), 0u) << "past the region";
                     // SetBatEntry writes an entry and reserves no space, so the file does not
                     // grow to the 5 MiB the entry points at. The shorter BAT ends at 3 MiB +
                     // 4096, which is rounded up to 4 MiB.
                     EXPECT_EQ(f.size(), 4 * kMiB);
                 }},
        KnobCase{"FileSizeOneByteOverAMiB", [](VhdxBuilder& b) { b.file_size() = 4 * kMiB + 1; },
                 [](const Decoded& f) { EXPECT_EQ(f.size(), 4 * kMiB + 1); }},
        KnobCase{"PatchBeforeChecksumsIsCovered",
                 [](VhdxBuilder& b) {
                     // Overwrites the sequence number of copy 1 and a byte in the unused part of a
                     // region table. Both must show in the file and still be covered by valid
                     // checksums.
                     b.patches_before_checksums().push_back({kHeaderAt[1] + 8, Le64(77)});
                     b.patches_before_checksums().push_back({kRegionTableAt[0] + 1000, {1}});
                 },
                 [](const Decoded& f) {
                     EXPECT_EQ(f.U64(kHeaderAt[1] + 8), 77u);
                     EXPECT_EQ(f.bytes()[kRegionTableAt[0] + 1000], 1);
                     ExpectChecksums(f, true, true, true, true);
                 }},
        KnobCase{"PatchAfterChecksumsBreaksThem",
                 [](VhdxBuilder& b) {
                     // The same kind of change made after the sums are stored. The second patch
                     // hits the last byte of the 64 KiB table, which proves that the checksum
                     // reaches to the very end.
                     b.patches().push_back({kHeaderAt[0] + 8, Le64(77)});
                     b.patches().push_back({kRegionTableAt[1] + 65535, {1}});
                 },
                 [](const Decoded& f) {
                     EXPECT_EQ(f.U64(kHeaderAt[0] + 8), 77u);
                     ExpectChecksums(f, false, true, true, false);
                 }}),
    [](const ::testing::TestParamInfo<KnobCase>& info) { return info.param.name; });

// ---- log entries ----------------------------------------------------------

TEST(VhdxBuilderTest, LogEntriesLieInTheirSlotsWithTheirChecksums) {
    VhdxBuilder builder;
    // Puts the GUID of the entries into both headers too. A log counts as belonging to the file
    // when the two match, and a zero LogGuid in the header means there is nothing to replay.
    builder.SetLogGuid(kSampleLogGuid);
    LogEntry first;
    first.sequence_number = 0x10;
    first.tail = 3;
    first.flushed_file_offset = 4 * kMiB;
    first.last_file_offset = 5 * kMiB;
    // One descriptor leaves its sequence number unset and the other gives 0x11, so both the
    // inherited and the explicit value are seen below.
    first.descriptors.push_back({.signature = "zero", .file_offset = 3 * kMiB});
    first.descriptors.push_back(
        {.signature = "desc", .file_offset = 2 * kMiB, .sequence_number = 0x11});
    builder.log_entry(0) = first;
    LogEntry second;
    second.sequence_number = 0x20;
    // Damages slot 1 alone, so that the checks also show slot 0 is unaffected.
    second.damage_checksum = true;
    builder.log_entry(1) = second;

    const Decoded file = BuildDecoded(builder);
    const uint64_t slot0 = 1 * kMiB;
    // Slots are 4096 bytes apart, counted from the layout's log offset.
    const uint64_t slot1 = 1 * kMiB + 4096;
    EXPECT_EQ(file.Ascii(slot0, 4), "loge");
    // The length was left unset: 64 + 2 * 32 = 128 bytes, rounded up to 4096.
    EXPECT_EQ(file.U32(slot0 + 8), 4096u) << "EntryLength";
    EXPECT_EQ(file.U32(slot0 + 12), 3u);
    EXPECT_EQ(file.U64(slot0 + 16), 0x10u);
    EXPECT_EQ(file.U32(slot0 + 24), 2u) << "DescriptorCount";
    EXPECT_TRUE(file.GuidAt(slot0 + 32) == kSampleLogGuid);
    EXPECT_EQ(file.U64(slot0 + 48), 4 * kMiB);
    EXPECT_EQ(file.U64(slot0 + 56), 5 * kMiB);
    // Descriptors follow the 64-byte entry header and take 32 bytes each, so they begin at 64 and
    // 96. In each, the file offset is at +16 and the sequence number at +24.
    EXPECT_EQ(file.Ascii(slot0 + 64, 4), "zero");
    EXPECT_EQ(file.U64(slot0 + 64 + 16), 3 * kMiB);
    EXPECT_EQ(file.U64(slot0 + 64 + 24), 0x10u) << "a descriptor repeats its entry's number";
    EXPECT_EQ(file.Ascii(slot0 + 96, 4), "desc");
    EXPECT_EQ(file.U64(slot0 + 96 + 24), 0x11u);
    EXPECT_TRUE(file.ChecksumOk(slot0, 4096));
    EXPECT_EQ(file.Ascii(slot1, 4), "loge");
    EXPECT_EQ(file.U64(slot1 + 16), 0x20u);
    EXPECT_FALSE(file.ChecksumOk(slot1, 4096));
    // What remains of the 1 MiB log region behind the two 4096-byte slots.
    EXPECT_TRUE(file.AllZero(slot1 + 4096, 1 * kMiB - 8192));
}

TEST(VhdxBuilderTest, ALongLogEntryIsCheckedOverItsWholeLengthAfterTheSlotBehindIt) {
    VhdxBuilder builder;
    LogEntry covering;
    // The 8192 bytes of slot 0 take in all of slot 1, whose own checksum field lies at byte 4100
    // of that range. Storing slot 1's sum after slot 0's would change covered bytes and break the
    // second check below.
    covering.entry_length = 8192;  // reaches over slot 1
    builder.log_entry(0) = covering;
    builder.log_entry(1) = LogEntry{};

    const Decoded file = BuildDecoded(builder);
    EXPECT_TRUE(file.ChecksumOk(1 * kMiB + 4096, 4096));
    EXPECT_TRUE(file.ChecksumOk(1 * kMiB, 8192));
}

// ---- metadata -------------------------------------------------------------

TEST(VhdxBuilderTest, MetadataEntriesTakeTheirPlacesFlagsAndBytes) {
    VhdxBuilder builder;
    MetadataOptions& metadata = builder.metadata();
    // The item still has its 8 bytes of content from the geometry, but now takes 16, which moves
    // every later item by 8. The pointer from Find is used at once, because Add and Remove may
    // move the entries.
    metadata.Find(kFileParametersGuid)->length = 16;
    ASSERT_EQ(metadata.Remove(kVirtualDiskIdGuid), 1u);
    metadata.Add({.item_id = kSampleLogGuid,
                  .offset = builder.ItemOffsetAtRegionEnd(8),
                  .is_virtual_disk = true,
                  .other_flags = 0x80,
                  .reserved = 0x55,
                  .data = Le64(0x0102030405060708)});
    // Claims the place of the file parameters but has no data. For a kind that is not one of the
    // standard five nothing is written, so the block size there must survive.
    metadata.Add({.item_id = kSampleLogGuid, .offset = kFirstItemOffset, .length = 8});
    // Has no offset, so the builder must place it. The two rows before it set their own offsets
    // and must not influence that place.
    metadata.Add({.item_id = kDefaultFileWriteGuid, .length = 4, .is_required = true});
    // With the 7 rows already there this makes 1032, well below the 2047 that fit into the 64 KiB
    // table.
    metadata.AddUserEntries(1025);
    metadata.signature = "metadatX";

    const Decoded file = BuildDecoded(builder);
    EXPECT_EQ(file.Ascii(kMetadataAt, 8), "metadatX");
    ASSERT_EQ(file.U16(kMetadataAt + 10), 4 + 3 + 1025);

    // The standard items are packed behind the longer file parameters.
    const Decoded::MetadataRow parameters = file.Row(kMetadataAt, 0);
    EXPECT_EQ(parameters.offset, 0x10000u);
    EXPECT_EQ(parameters.length, 16u);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10000), 1 * kMiB);
    EXPECT_TRUE(file.AllZero(kMetadataAt + 0x10008, 8)) << "zero-padded to its length";
    // The size item follows the 16 bytes of file parameters at 0x10010. Then come the two sector
    // sizes at 0x10018 and 0x1001C, which end at 0x10020.
    EXPECT_EQ(file.Row(kMetadataAt, 1).offset, 0x10010u);
    EXPECT_EQ(file.U64(kMetadataAt + 0x10010), 8 * kMiB);
    EXPECT_EQ(file.Row(kMetadataAt, 3).offset, 0x1001Cu);
    EXPECT_EQ(file.Row(kMetadataAt, 3).length, 4u);

    const Decoded::MetadataRow end = file.Row(kMetadataAt, 4);
    // The offset was 1 MiB - 8 and the length comes from the 8 data bytes, so the sum is the
    // region length.
    EXPECT_EQ(end.offset + end.length, 1 * kMiB) << "ends exactly at the region's end";
    // IsVirtualDisk is 2, and other_flags adds 0x80.
    EXPECT_EQ(end.flags, 0x82u);
    EXPECT_EQ(file.U32(kMetadataAt + 32 + 32 * 4 + 28), 0x55u);
    EXPECT_EQ(file.U64(kMetadataAt + end.offset), 0x0102030405060708u);

    const Decoded::MetadataRow claimed = file.Row(kMetadataAt, 5);
    EXPECT_EQ(claimed.offset, 0x10000u);
    EXPECT_EQ(claimed.length, 8u);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10000), 1 * kMiB) << "an empty item writes nothing";

    const Decoded::MetadataRow unknown = file.Row(kMetadataAt, 6);
    EXPECT_EQ(unknown.offset, 0x10020u) << "placed behind the last placed item";
    EXPECT_EQ(unknown.length, 4u);
    EXPECT_EQ(unknown.flags, 4u);

    // Collects the raw 16 bytes of each GUID as a string, because a set needs ordered keys.
    // Duplicates collapse, so the size equals 1025 only when all of them differ.
    std::set<std::string> user_ids;
    for (size_t i = 7; i < 7 + 1025; ++i) {
        const Decoded::MetadataRow row = file.Row(kMetadataAt, i);
        EXPECT_EQ(row.flags, 1u);
        EXPECT_EQ(row.offset, 0u);
        EXPECT_EQ(row.length, 0u);
        user_ids.insert(std::string(reinterpret_cast<const char*>(row.item_id.bytes), 16));
    }
    EXPECT_EQ(user_ids.size(), 1025u) << "every user entry has a kind of its own";
}

TEST(VhdxBuilderTest, MetadataTableFieldsCanLie) {
    VhdxBuilder builder;
    // One more than the (65536 - 32) / 32 = 2047 rows the table can hold. Only the stored count
    // changes: the space of the next two rows is still zero.
    builder.metadata().entry_count = 2048;
    // Replaces the content that would come from the geometry. The data is again 4 bytes long, so
    // the items behind it stay in place.
    builder.metadata().Find(kLogicalSectorSizeGuid)->data = Le32(0);
    const Decoded file = BuildDecoded(builder);
    EXPECT_EQ(file.U16(kMetadataAt + 10), 2048);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10010), 0u);
    EXPECT_TRUE(file.AllZero(kMetadataAt + 32 + 5 * 32, 64));
}

TEST(VhdxBuilderTest, ParentLocatorHasTheLayoutOfOurDifferencingDisks) {
    const qv::Guid parent = GuidOf("01234567-89ab-cdef-0123-456789abcdef");
    VhdxBuilder builder;
    // Sets the HasParent flag and the BAT rule; the locator item has to be added on its own. A
    // differencing disk needs both.
    builder.geometry().has_parent = true;
    builder.AddParentLocator(
        MakeParentLocator(parent, u"C:\\disks\\base.vhdx", u".\\base.vhdx", u""));

    const Decoded file = BuildDecoded(builder);
    EXPECT_EQ(file.U32(kMetadataAt + 0x10004), 2u) << "HasParent";
    ASSERT_EQ(file.U16(kMetadataAt + 10), 6);
    const Decoded::MetadataRow row = file.Row(kMetadataAt, 5);
    EXPECT_TRUE(row.item_id == kParentLocatorGuid);
    // Directly behind the virtual disk id, which ends at 0x10028.
    EXPECT_EQ(row.offset, 0x10028u);
    EXPECT_EQ(row.flags, 4u);

    const uint64_t item = kMetadataAt + row.offset;
    EXPECT_TRUE(file.GuidAt(item) == kParentLocatorTypeGuid);
    ASSERT_EQ(file.U16(item + 18), 3);
    const std::u16string keys[3] = {u"parent_linkage", u"absolute_win32_path", u"relative_path"};
    const std::u16string values[3] = {u"{01234567-89ab-cdef-0123-456789abcdef}",
                                      u"C:\\disks\\base.vhdx", u".\\base.vhdx"};
    // The texts begin behind the 20-byte header and three 12-byte entries, at 56. The loop carries
    // the position along: the first key takes 28 bytes from 56, its value 76 bytes from 84, so the
    // second key must start at 160.
    uint32_t expected_at = 20 + 3 * 12;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const uint64_t entry = item + 20 + 12 * k;
        // An entry holds key offset, value offset, key length and value length. The offsets count
        // from the start of the item, and the lengths are in bytes.
        const uint32_t key_offset = file.U32(entry);
        const uint32_t value_offset = file.U32(entry + 4);
        const uint16_t key_length = file.U16(entry + 8);
        const uint16_t value_length = file.U16(entry + 10);
        EXPECT_EQ(key_offset, expected_at);
        EXPECT_EQ(value_offset, key_offset + key_length);
        EXPECT_EQ(file.Utf16(item + key_offset, key_length), keys[k]);
        EXPECT_EQ(file.Utf16(item + value_offset, value_length), values[k]);
        expected_at = value_offset + value_length;
    }
    EXPECT_EQ(file.U16(item + 20 + 8), 28) << "key length of parent_linkage";
    EXPECT_EQ(file.U16(item + 20 + 10), 76) << "value length of the GUID text";
    // After the loop the position is the end of the last value. It must equal the item's length,
    // so nothing follows the texts.
    EXPECT_EQ(row.length, expected_at);
}

TEST(VhdxBuilderTest, ParentLocatorOverridesChangeOnlyWhatTheEntryClaims) {
    // The empty paths produce no entries, which leaves parent_linkage as entry 0 and volume_path
    // as entry 1.
    ParentLocator locator = MakeParentLocator(kDefaultDataWriteGuid, u"", u"", u"/v/base.vhdx");
    locator.locator_type = kSampleLogGuid;
    // Both entries are still written; only the stored count says 0.
    locator.count = 0;
    locator.entries[1].value_length = 5;
    locator.entries[1].key_offset = 4000;
    const std::vector<uint8_t> item = BuildParentLocatorItem(locator);
    const Decoded bytes(item);
    EXPECT_TRUE(bytes.GuidAt(0) == kSampleLogGuid);
    EXPECT_EQ(bytes.U16(18), 0);
    // Entry 1 starts at 20 + 12 = 32, with its value offset at 36 and its value length at 42.
    EXPECT_EQ(bytes.U32(32), 4000u);
    // Texts begin at 20 + 2 * 12 = 44. Before this value lie the first key with 28 bytes, its
    // value with 76 and the key volume_path with 22, so it starts at 170.
    EXPECT_EQ(bytes.U32(36), 44u + 28 + 76 + 22) << "the value stays where it lies";
    EXPECT_EQ(bytes.U16(42), 5);
    // The value's 12 units take 24 bytes, which makes 194 in all. The claimed length of 5 does not
    // shorten the text that is written.
    EXPECT_EQ(item.size(), 44u + 28 + 76 + 22 + 24);
}

TEST(VhdxBuilderTest, PluginItemHasItsHeaderAndVolumeRecords) {
    PluginItem plugin;
    plugin.virtual_disk_size = 5ll << 30;
    plugin.mbr_gpt_size = 0x4400;
    plugin.max_metadata = 0x1000;
    plugin.volumes.push_back({.volume_size = 1 << 20,
                              .volume_offset = 0x100000,
                              .cb_password = 3,
                              .image_file_list = u"a.img"});
    // Overrides the offset in the volume table alone. The record itself must still be packed
    // behind the first one.
    plugin.volumes.push_back({.cb_metadata_offset = 0x7000, .image_file_list = u"bb"});

    VhdxBuilder builder;
    builder.identifier().signature = "vhdx.kel";
    builder.AddPluginItem(plugin);
    const Decoded file = BuildDecoded(builder);
    const Decoded::MetadataRow row = file.FindRow(kMetadataAt, kKelPluginGuid);
    EXPECT_EQ(row.offset, 0x10028u);
    // IsUser is 1 and IsVirtualDisk is 2.
    EXPECT_EQ(row.flags, 3u);
    // Header 176, record 1 of 78 bytes, record 2 (8-byte aligned) of 72.
    EXPECT_EQ(row.length, 256u + 72);

    const uint64_t item = kMetadataAt + row.offset;
    EXPECT_EQ(file.Load<int64_t>(item + 8), 5ll << 30);
    EXPECT_EQ(file.U64(item + 16), 0x4400u);
    EXPECT_EQ(file.U32(item + 168), 0x1000u);
    EXPECT_EQ(file.U32(item + 172), 256u + 72) << "cbTotalMetaData";
    // Volume 1: row, then its record right behind the header.
    EXPECT_EQ(file.U32(item + 40), 66u + 12);
    EXPECT_EQ(file.U32(item + 44), 176u);
    EXPECT_EQ(file.U32(item + 176), 66u + 12) << "MySize";
    EXPECT_EQ(file.Load<int64_t>(item + 176 + 16), 1 << 20);
    EXPECT_EQ(file.U64(item + 176 + 24), 0x100000u);
    EXPECT_EQ(file.U16(item + 176 + 36), 3);
    EXPECT_EQ(file.U16(item + 176 + 38), 12) << "list length with its zero unit";
    // The length is passed explicitly, since a string built from the bare literal would stop at
    // the zero unit that this check is about.
    EXPECT_EQ(file.Utf16(item + 176 + 66, 12), std::u16string(u"a.img\0", 6));
    // Volume 2 claims a record far away; its own lies 8-byte aligned behind.
    EXPECT_EQ(file.U32(item + 52), 0x7000u);
    // Record 1 ends at 176 + 78 = 254, and the next multiple of 8 is 256.
    EXPECT_EQ(file.U32(item + 256), 66u + 6);
    EXPECT_EQ(file.Utf16(item + 256 + 66, 6), std::u16string(u"bb\0", 3));
    // Row 3 would start at 40 + 2 * 8 = 56. With fewer than 16 volumes a zero size marks the end.
    EXPECT_EQ(file.U32(item + 56), 0u) << "the table ends";

    PluginItem minimal;
    EXPECT_EQ(BuildPluginItem(minimal).size(), 248u);
    EXPECT_EQ(Decoded(BuildPluginItem(minimal)).U32(172), 248u);

    PluginItem longer;
    // The real length and the total the item claims are set apart, to show that neither follows
    // the other once both are given.
    longer.length = 300;
    longer.total_metadata = 249;
    const std::vector<uint8_t> bytes = BuildPluginItem(longer);
    EXPECT_EQ(bytes.size(), 300u);
    EXPECT_EQ(Decoded(bytes).U32(172), 249u);
}

// ---- BAT and payload ------------------------------------------------------

TEST(VhdxBuilderTest, AllocatedBlocksLieWhereTheirEntriesSay) {
    VhdxBuilder builder;
    // A logical sector of 1 byte makes a chunk ratio of 8 with 1 MiB blocks,
    // so that sector bitmap entries show in a small disk.
    builder.geometry().virtual_disk_size = 16 * kMiB;
    // 2^23 * 1 / 1 MiB gives the ratio of 8, so every ninth BAT entry belongs to a sector bitmap.
    builder.geometry().logical_sector_size = 1;
    // Stops the test when the ratio differs, as every BAT index below is worked out from it.
    ASSERT_EQ(builder.ChunkRatio(), 8u);
    // Blocks are allocated out of order on purpose: 9, 0 and 3 get the places 4, 5 and 6 MiB. A
    // builder that sorted them by number would fail here.
    builder.AllocateBlock(9, std::vector<uint8_t>{1, 2, 3});
    builder.AllocateBlock(0, 0xAB);
    builder.AllocateBlock(3, 0xCD, qv::kPayloadBlockPartiallyPresent);
    // Index 5 is the entry of block 5, which has no place of its own. The value must arrive bit
    // for bit, without a state or an offset being worked into it.
    builder.SetBatEntryRaw(5, 0xFFFFF);
    EXPECT_EQ(builder.BlockFileOffset(9), 4 * kMiB);
    EXPECT_EQ(builder.BlockFileOffset(0), 5 * kMiB);
    EXPECT_EQ(builder.BlockFileOffset(3), 6 * kMiB);
    EXPECT_EQ(builder.BlockFileOffset(1), 0u);

    const Decoded file = BuildDecoded(builder);
    EXPECT_EQ(file.size(), 7 * kMiB);
    // Block 9 lies in the second chunk, so its index is 9 + 9 / 8 = 10.
    EXPECT_EQ(file.U64(kBatAt + 10 * 8), 4 * kMiB + 6) << "block 9 steps over a bitmap entry";
    EXPECT_EQ(file.U64(kBatAt + 8 * 8), 0u) << "the sector bitmap entry";
    EXPECT_EQ(file.U64(kBatAt + 0 * 8), 5 * kMiB + 6);
    // The 7 in the low bits is the partially present state passed to AllocateBlock.
    EXPECT_EQ(file.U64(kBatAt + 3 * 8), 6 * kMiB + 7);
    EXPECT_EQ(file.U64(kBatAt + 5 * 8), 0xFFFFFu);
    // Three content bytes and the first byte of padding, read as one little-endian value.
    EXPECT_EQ(file.U32(4 * kMiB), 0x030201u);
    EXPECT_TRUE(file.AllZero(4 * kMiB + 3, 1 * kMiB - 3));
    EXPECT_EQ(file.bytes()[5 * kMiB], 0xAB);
    EXPECT_EQ(file.bytes()[6 * kMiB - 1], 0xAB);
    EXPECT_EQ(file.bytes()[7 * kMiB - 1], 0xCD);
}

// ---- independent readers --------------------------------------------------

bool PeersRequired() {
    // With the variable set to exactly "1" a missing reader fails the test instead of skipping it,
    // so an environment meant to have the readers cannot lose these checks unnoticed.
    const char* value = std::getenv("QV_REQUIRE_PEERS");
    return value != nullptr && std::string(value) == "1";
}

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string directories = path;
    size_t start = 0;
    // The comparison includes the end, so that an empty last element is looked at as well: for
    // "/a:" the second round starts at 3, the length of the text, and tries the bare program name.
    // For "/a:/b" the start moves to 6, past the length of 5, and the loop ends.
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        const std::filesystem::path candidate =
            std::filesystem::path(directories.substr(start, end - start)) / program;
        // Passing an error code keeps is_regular_file from throwing; a directory that cannot be
        // examined counts as not holding the program.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return true;
        start = end + 1;
    }
    return false;
}

// The status is -1 when the command could not be started through popen, and otherwise what pclose
// returns. That is a wait status and not a plain exit code, so compare it with 0 and nothing else.
struct RunResult {
    int status;
    std::string output;
};

#ifdef _WIN32
// Lets the file compile where popen does not exist under that name. The tests that run commands
// are skipped in SetUp before they get here.
RunResult RunCommand(const std::string&) { return {-1, {}}; }
#else
RunResult RunCommand(const std::string& command) {
    RunResult result{-1, {}};
    // Error output is merged into the pipe so that a failing reader's message appears in the
    // test's own message.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[4096];
    // The output is read to its end before pclose, which waits for the command: a command still
    // writing into a full pipe could not finish. Each chunk is appended by its size, as fread adds
    // no terminating zero.
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
    result.status = pclose(pipe);
    return result;
}
#endif

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper they
// would leave the helper and the test would run on. Use it first in a test body.
#define QV_NEED_PEER(program)                                                         \
    do {                                                                              \
        if (!OnPath(program)) {                                                       \
            if (PeersRequired()) FAIL() << program << " is not installed";            \
            GTEST_SKIP() << program << " is not installed; checks by it are skipped"; \
        }                                                                             \
    } while (0)

class VhdxBuilderPeerTest : public TempDirTest {
protected:
    void SetUp() override {
#ifdef _WIN32
        // Skipping in SetUp keeps the test body from running at all, so QV_NEED_PEER cannot turn
        // the absence of a reader into a failure on Windows.
        GTEST_SKIP() << "the independent VHDX readers exist on Linux only";
#endif
    }

    // Quotes a path for the shell that popen starts, so that spaces and most special characters
    // arrive unchanged. The path must not hold a single quote itself, which would end the quoting
    // early.
    std::string Quoted(const std::string& path) { return "'" + path + "'"; }
};

TEST_F(VhdxBuilderPeerTest, QemuImgAcceptsTheDefaultFile) {
    QV_NEED_PEER("qemu-img");
    const std::string path = File("default.vhdx");
    ASSERT_TRUE(VhdxBuilder().WriteTo(path));

    // The format is named explicitly, so qemu-img has to open the file as VHDX and cannot fall
    // back to treating it as raw.
    const RunResult info = RunCommand("qemu-img info --output=json -f vhdx " + Quoted(path));
    EXPECT_EQ(info.status, 0) << info.output;
    // 8388608 bytes are the default 8 MiB.
    EXPECT_NE(info.output.find("\"virtual-size\": 8388608"), std::string::npos) << info.output;

    const RunResult check = RunCommand("qemu-img check -f vhdx " + Quoted(path));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("No errors were found"), std::string::npos) << check.output;
}

TEST_F(VhdxBuilderPeerTest, QemuReadsAllocatedBlocksWhereTheBuilderPutThem) {
    QV_NEED_PEER("qemu-io");
    VhdxBuilder builder;
    // With 2 MiB blocks the 8 MiB disk has four. Block 3 is allocated first and lies before block
    // 1 in the file, so the two fill patterns would come back swapped if entries and places did
    // not match.
    builder.geometry().block_size = 2 * kMiB;
    builder.AllocateBlock(3, 0x5A);
    builder.AllocateBlock(1, 0xA5);
    const std::string path = File("blocks.vhdx");
    ASSERT_TRUE(builder.WriteTo(path));

    // Reads block 1 at 2 MiB and block 3 at 6 MiB with their patterns, then the unallocated blocks
    // 0 and 2, which must read as zeros. The image is opened read-only.
    const RunResult read = RunCommand(
        "qemu-io -r -f vhdx -c 'read -P 0xa5 2M 2M' -c 'read -P 0x5a 6M 2M'"
        " -c 'read -P 0 0 2M' -c 'read -P 0 4M 2M' " +
        Quoted(path));
    EXPECT_EQ(read.status, 0) << read.output;
    // A pattern mismatch is reported in the text, so the output is searched in addition to the
    // status.
    EXPECT_EQ(read.output.find("failed"), std::string::npos) << read.output;
    // 6291456 is 6 MiB: the read of block 3 returned its full 2 MiB.
    EXPECT_NE(read.output.find("read 2097152/2097152 bytes at offset 6291456"), std::string::npos)
        << read.output;

    // An extra check when qemu-img happens to be there. QV_NEED_PEER would be wrong here, as it
    // would mark the whole test as skipped after qemu-io has already done its part.
    if (OnPath("qemu-img")) {
        const RunResult check = RunCommand("qemu-img check -f vhdx " + Quoted(path));
        EXPECT_EQ(check.status, 0) << check.output;
    }
}

// vhdiinfo also reads the sector size item and the parent locator.
TEST_F(VhdxBuilderPeerTest, VhdiinfoReadsWhatTheBuilderWrote) {
    QV_NEED_PEER("vhdiinfo");
    // `lines` holds complete lines of the reader's output with its exact tabs. A case lists just
    // those its change affects.
    struct Case {
        const char* name;
        std::function<void(VhdxBuilder&)> change;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"default",
         [](VhdxBuilder&) {},
         {"Disk type\t\t: Dynamic", "Media size\t\t: 8.0 MiB (8388608 bytes)",
          "Bytes per sector\t: 512 bytes", "Identifier\t\t: 0d47a3c1-5e2b-4f68-9a1c-7b3e2d4f6a80"}},
        {"large sectors",
         [](VhdxBuilder& b) {
             b.geometry().virtual_disk_size = 64 * kMiB;
             b.geometry().logical_sector_size = 4096;
         },
         {"Media size\t\t: 64 MiB (67108864 bytes)", "Bytes per sector\t: 4096 bytes"}},
        {"differencing",
         [](VhdxBuilder& b) {
             // The flag makes the reader report a differential disk, and the locator supplies the
             // parent's identifier and file name. The linkage is stored with braces but printed
             // without them.
             b.geometry().has_parent = true;
             b.AddParentLocator(MakeParentLocator(GuidOf("01234567-89ab-cdef-0123-456789abcdef"),
                                                  u"C:\\disks\\base.vhdx", u".\\base.vhdx", u""));
         },
         {"Disk type\t\t: Differential",
          "Parent identifier\t: 01234567-89ab-cdef-0123-456789abcdef",
          "Parent filename\t\t: C:\\disks\\base.vhdx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VhdxBuilder builder;
        c.change(builder);
        // All cases use the same path in turn; each is written and read before the next one
        // replaces it.
        const std::string path = File("info.vhdx");
        ASSERT_TRUE(builder.WriteTo(path));
        const RunResult info = RunCommand("vhdiinfo " + Quoted(path));
        EXPECT_EQ(info.status, 0) << info.output;
        // The newline is part of the search, so an expected line must match up to its end and not
        // merely as the beginning of a longer one.
        for (const std::string& line : c.lines)
            EXPECT_NE(info.output.find(line + "\n"), std::string::npos) << line << "\n"
                                                                        << info.output;
    }
}

}  // namespace
}  // namespace qvtest
