/*
 * Builds plugin metadata items field by field, runs ParsePluginItem on them and compares the
 * status and the logged dump text line by line. PluginItem holds the bytes; its setters must run
 * before Parse, which hands the handler a copy and leaves the results in the MetadataHarness's
 * log. ZeroHeaderLines, VolumeLines and Append assemble the expected dump in the order the handler
 * writes it: header, then each volume with its record. The tests move from the length check
 * through the header, the volume table and the records to the image list. The last one sends an
 * item through the whole metadata stage instead of calling the handler directly.
 */
#include "metadata/plugin_item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metadata/metadata_fixture.h"

namespace qv::test {
namespace {

// A plugin item composed byte by byte; cbTotalMetaData starts as the length.
class PluginItem {
public:
    // The buffer is zero-filled, so a field a test does not set reads as 0. The length must be at
    // least 176, because the total is written at 172 to 175 without a bounds check.
    explicit PluginItem(uint32_t length) : bytes_(length, 0) { Set<uint32_t>(172, length); }

    // T decides how many bytes are written, so callers name it; a bare 0 would be taken as an int
    // and overwrite four bytes. The value goes in with the host's byte order, and offset plus size
    // must stay inside the buffer.
    template <typename T>
    void Set(uint32_t offset, T value) {
        std::memcpy(&bytes_[offset], &value, sizeof value);
    }

    // Table entries are 8 bytes from offset 40, the size first and the record's offset second. The
    // index counts from 0, while the dump numbers volumes from 1. Index 15 ends at 167; index 16
    // would land on cbMaxMetaData.
    void Volume(uint32_t index, uint32_t size, uint32_t record_offset) {
        Set<uint32_t>(40 + 8 * index, size);
        Set<uint32_t>(44 + 8 * index, record_offset);
    }

    // A volume's metadata record at `at`; the list is written with its 0
    // unit unless that would not fit.
    void Record(uint32_t at, uint32_t my_size, int64_t volume_size, uint64_t volume_offset,
                uint16_t password_size, uint16_t list_length, const std::u16string& list) {
        Set<uint32_t>(at, my_size);
        Set<int64_t>(at + 16, volume_size);
        Set<uint64_t>(at + 24, volume_offset);
        Set<uint16_t>(at + 36, password_size);
        // Stored as given and not derived from the list, so a test can make the two disagree. It
        // counts bytes, not UTF-16 units.
        Set<uint16_t>(at + 38, list_length);
        // The list starts 66 bytes into the record: for a record at 248, at 314.
        uint32_t unit = at + 66;
        for (char16_t c : list) {
            Set<char16_t>(unit, c);
            unit += 2;
        }
        if (unit + 2 <= bytes_.size()) Set<char16_t>(unit, 0);
    }

    // Runs the handler on a copy of the item that ends where its allocation
    // ends and starts at an odd address, so any read past the item or any
    // aligned access shows under the sanitizers.
    QvVhdxStatus Parse(MetadataHarness& harness) const {
        std::unique_ptr<uint8_t[]> memory(new uint8_t[bytes_.size() + 1]);
        std::memcpy(memory.get() + 1, bytes_.data(), bytes_.size());
        VHDX_METADATA_TABLE_ENTRY entry{};
        entry.item_id = kPluginId;
        entry.offset = 0x10000;
        // The real buffer size, whatever cbTotalMetaData says; the handler compares the two.
        entry.length = static_cast<uint32_t>(bytes_.size());
        return ParsePluginItem(&harness.context(), &entry, memory.get() + 1);
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Compared character for character, so the uneven spacing is part of what is expected. The
// cbTotalMetaData line is missing because its value differs from test to test.
const std::vector<std::string> kZeroHeaderLines = {
    "",
    "====PlugIn Header",
    "nVirtualDiskSize:        0x0000000000000000 (~0 MiB)",
    "nMbrGptSize:             0x0000000000000000",
    "nGptTrailerLength:     0x0000000000000000",
    "nGptTrailerDiskOffset:     0x0000000000000000 (~0 MiB)",
    "cbMaxMetaData:           0x00000000",
};

// Gives the eight header lines of an item whose other header fields are 0. The argument is the
// total stored in the item, which is not the item's length when a test makes them differ.
std::vector<std::string> ZeroHeaderLines(uint32_t total) {
    std::vector<std::string> lines = kZeroHeaderLines;
    char text[64];
    std::snprintf(text, sizeof text, "cbTotalMetaData:         0x%08X", total);
    lines.push_back(text);
    return lines;
}

// Four log lines for one table entry. The newline in front of the heading belongs to the same line
// of the log, while the last element is an empty line of its own.
std::vector<std::string> VolumeLines(int number, const char* size, const char* offset) {
    return {"\n====Volume " + std::to_string(number), std::string("\tcbSize:             ") + size,
            std::string("\tcbMetaDataOffset:   ") + offset, ""};
}

void Append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
}

TEST(PluginItem, OnlyTheTotalLengthIsChecked) {
    struct Case {
        uint32_t length;
        uint32_t total;
        int32_t code;
    };
    // Totals one above and one below the length both fail, and so does a small total in a large
    // item: the two must be equal, not merely within bounds.
    const Case cases[] = {{248, 248, 0}, {248, 249, -1392}, {248, 247, -1392},
                          {4096, 4096, 0}, {4096, 248, -1392}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << "/" << c.total);
        MetadataHarness harness;
        PluginItem item(c.length);
        item.Set<uint32_t>(172, c.total);
        QvVhdxStatus status = item.Parse(harness);
        EXPECT_EQ(status.code, c.code);
        if (c.code != 0) {
            EXPECT_STREQ(status.file, "qvvhdx");
            EXPECT_EQ(status.has_system_error, 0u);
        }
        EXPECT_TRUE(harness.log().lines().empty());  // no dump, no message
    }
}

TEST(PluginItem, WithoutTheDumpVolumeRecordsAreNotRead) {
    MetadataHarness harness;
    PluginItem item(248);
    // Every record offset points far outside the 248 bytes, and the item is still accepted,
    // because the records matter only to the dump.
    for (uint32_t i = 0; i < 16; ++i) item.Volume(i, 0x1000, 0xFFFFFF00u - i);
    EXPECT_EQ(item.Parse(harness).code, 0);
    EXPECT_TRUE(harness.log().lines().empty());
}

TEST(PluginItem, DumpsTheHeader) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(248);
    item.Set<int64_t>(8, int64_t{10} << 30);
    item.Set<uint64_t>(16, 0x4400);
    item.Set<uint64_t>(24, 0x4200);
    // The trailer sits at the very end of the disk. 10 GiB less 0x4200 is 0x27FFFBE00, which is
    // just short of 10240 MiB and so prints as 10239.
    item.Set<int64_t>(32, (int64_t{10} << 30) - 0x4200);
    item.Set<uint32_t>(168, 0x1000);

    ASSERT_EQ(item.Parse(harness).code, 0);

    const std::vector<std::string> expected = {
        "",
        "====PlugIn Header",
        "nVirtualDiskSize:        0x0000000280000000 (~10240 MiB)",
        "nMbrGptSize:             0x0000000000004400",
        "nGptTrailerLength:     0x0000000000004200",
        "nGptTrailerDiskOffset:     0x000000027FFFBE00 (~10239 MiB)",
        "cbMaxMetaData:           0x00001000",
        "cbTotalMetaData:         0x000000F8",
    };
    EXPECT_EQ(harness.log().Texts(), expected);
    for (const LogLine& line : harness.log().lines()) EXPECT_EQ(line.level, 0u);
}

// The MiB figures of the signed fields round toward zero.
TEST(PluginItem, NegativeSizesDivideTowardZero) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(248);
    // This is -3145729. Divided by 1048576 toward zero it gives -3, printed unsigned as
    // 18446744073709551613; an arithmetic shift would give -4 and a number ending in 612.
    item.Set<int64_t>(8, -(int64_t{3} << 20) - 1);
    // Toward zero this gives 0, where a shift would give -1.
    item.Set<int64_t>(32, -1);
    ASSERT_EQ(item.Parse(harness).code, 0);
    std::vector<std::string> texts = harness.log().Texts();
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[2], "nVirtualDiskSize:        0xFFFFFFFFFFCFFFFF (~18446744073709551613 MiB)");
    EXPECT_EQ(texts[5], "nGptTrailerDiskOffset:     0xFFFFFFFFFFFFFFFF (~0 MiB)");
}

// The header is dumped before the total is checked, and the volumes after it. Volume 0 and its
// record are well formed, so only the refusal keeps them out of the log.
TEST(PluginItem, RefusedItemDumpsItsHeaderOnly) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(512);
    item.Set<uint32_t>(172, 248);
    item.Volume(0, 0x100, 248);
    item.Record(248, 1, 2, 3, 4, 8, u"abc");
    EXPECT_EQ(item.Parse(harness).code, -1392);
    EXPECT_EQ(harness.log().Texts(), ZeroHeaderLines(248));
}

TEST(PluginItem, FirstEmptyVolumeDumpsTheHeaderOnly) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(512);
    item.Volume(0, 0, 248);  // not in use, and it ends the table
    // A usable volume behind the empty one. It would show up in the dump if the loop skipped empty
    // entries instead of stopping at the first.
    item.Volume(1, 0x100, 248);
    item.Record(248, 1, 2, 3, 4, 8, u"abc");
    ASSERT_EQ(item.Parse(harness).code, 0);
    EXPECT_EQ(harness.log().Texts(), ZeroHeaderLines(512));
}

TEST(PluginItem, DumpsEachVolumeInUseWithItsRecord) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(512);
    item.Volume(0, 0x100, 248);
    // 18 units count the 17 characters and the 0 unit. The list runs from 314 to 350, so it stays
    // clear of the second record at 360.
    item.Record(248, 0x80, int64_t{5} << 30, 0x100000, 12, 2 * 18, u"C:\\img\\disk1.vhdx");
    item.Volume(1, 0x40, 360);
    // Here the length leaves the 0 unit out, and the list still prints whole. The volume size is
    // just under half a MiB and prints as 0 MiB.
    item.Record(360, 0x81, 0x7FFFF, 0x140100000ull, 0, 2 * 6, u"d2.vhd");
    item.Volume(3, 0x40, 360);  // behind the first empty record: not in use

    ASSERT_EQ(item.Parse(harness).code, 0);

    std::vector<std::string> expected = ZeroHeaderLines(512);
    Append(expected, VolumeLines(1, "0x00000100", "0x000000F8"));
    Append(expected, {"\t====PlugIn Metadata", "\t\tMySize:          0x00000080",
                      "\t\tnVolumeSize:   0x0000000140000000 (~5120 MiB)",
                      "\t\tnVolumeOffset:     0x0000000000100000", "\t\tcbPassword:    12",
                      "\t\timageFileList:     C:\\img\\disk1.vhdx"});
    Append(expected, VolumeLines(2, "0x00000040", "0x00000168"));
    Append(expected, {"\t====PlugIn Metadata", "\t\tMySize:          0x00000081",
                      "\t\tnVolumeSize:   0x000000000007FFFF (~0 MiB)",
                      "\t\tnVolumeOffset:     0x0000000140100000", "\t\tcbPassword:    0",
                      "\t\timageFileList:     d2.vhd"});
    EXPECT_EQ(harness.log().Texts(), expected);
    for (const LogLine& line : harness.log().lines()) EXPECT_EQ(line.level, 0u);
}

TEST(PluginItem, AFullVolumeTableHasSixteenVolumes) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(1024);
    // Sizes 1 to 16 keep every entry in use, and all of them share the record at 248.
    for (uint32_t i = 0; i < 16; ++i) item.Volume(i, 1 + i, 248);
    item.Record(248, 1, 0, 0, 0, 2, u"x");
    // Were a 17th entry read, this value would be taken as its size, and being nonzero it would
    // produce another volume.
    item.Set<uint32_t>(168, 0x77);  // cbMaxMetaData sits right behind the table
    ASSERT_EQ(item.Parse(harness).code, 0);
    size_t volumes = 0;
    for (const std::string& text : harness.log().Texts())
        if (text.rfind("\n====Volume ", 0) == 0) ++volumes;
    EXPECT_EQ(volumes, 16u);
    // Eight header lines come first, then ten for each volume: four from the table and six from
    // the record. The 16th heading is therefore at index 8 + 150 = 158.
    EXPECT_EQ(harness.log().Texts()[8 + 15 * 10], "\n====Volume 16");
}

// The printed length follows the list length field, at most 80 characters.
TEST(PluginItem, ListLengthBoundsThePrintedList) {
    struct Case {
        uint16_t list_length;
        size_t printed;
    };
    // Half the byte count, rounded down, is printed: 41 bytes give 20 characters and 159 give 79.
    // From 160 bytes on, the cap of 80 applies.
    const Case cases[] = {{40, 20}, {41, 20}, {159, 79}, {160, 80}, {161, 80},
                          {200, 80}, {2, 1},  {0, 0},    {300, 80}};
    // With 120 characters the list is longer than the cap, so its own end does not decide any of
    // the results.
    std::u16string list;
    for (int i = 0; i < 120; ++i) list += static_cast<char16_t>(u'A' + i % 26);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list_length);
        MetadataHarness harness(/*dump=*/true);
        PluginItem item(1024);
        item.Volume(0, 1, 248);
        item.Record(248, 0, 0, 0, 0, c.list_length, list);
        ASSERT_EQ(item.Parse(harness).code, 0);
        std::string expected = "\t\timageFileList:     ";
        for (size_t i = 0; i < c.printed; ++i) expected += static_cast<char>('A' + i % 26);
        EXPECT_EQ(harness.log().Texts().back(), expected);
    }
}

TEST(PluginItem, ListShorterThanItsLengthFieldPrintsWhole) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(512);
    item.Volume(0, 1, 248);
    // 100 bytes would allow 50 characters, but the 0 unit behind "abc" ends the text first.
    item.Record(248, 0, 0, 0, 0, 100, u"abc");
    ASSERT_EQ(item.Parse(harness).code, 0);
    EXPECT_EQ(harness.log().Texts().back(), "\t\timageFileList:     abc");
}

// A character is never cut in two: the sink is promised UTF-8.
TEST(PluginItem, ListIsCutAtWholeCharacters) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(512);
    item.Volume(0, 1, 248);
    std::u16string list(30, u'\u00E9');  // two UTF-8 bytes each
    // The limit counts UTF-8 bytes after conversion, and 42 halves to 21. Ten characters take 20
    // bytes and an eleventh would need 22, so ten are printed.
    item.Record(248, 0, 0, 0, 0, 42, list);  // 21 bytes would end inside a character
    ASSERT_EQ(item.Parse(harness).code, 0);
    std::string expected = "\t\timageFileList:     ";
    for (int i = 0; i < 10; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(harness.log().Texts().back(), expected);
}

TEST(PluginItem, ListThatCannotBeConvertedLosesItsLine) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(512);
    item.Volume(0, 1, 248);
    // The z is not a hex digit, so the escape ends at D800. The password size of 7 marks the line
    // that must now be the last.
    item.Record(248, 0, 0, 0, 7, 8, u"a\xD800z");  // a lone surrogate
    ASSERT_EQ(item.Parse(harness).code, 0);
    std::vector<std::string> texts = harness.log().Texts();
    EXPECT_EQ(texts.back(), "\t\tcbPassword:    7");
}

// Whatever the records say, the dump reads nothing outside the item.
TEST(PluginItem, RecordsOutsideTheItemAreLeftOut) {
    MetadataHarness harness(/*dump=*/true);
    PluginItem item(400);
    item.Volume(0, 1, 340);          // the record would end at 406
    // Adding the 66 bytes in front of the list gives 65 in 32 bits, which would look like a record
    // inside the item.
    item.Volume(1, 2, 0xFFFFFFFFu);  // wraps in 32 bits
    item.Volume(2, 3, 334);          // ends at 400: the list has no room
    // The record starts within the first 248 bytes, behind the total at 172. It is printed all the
    // same, so a record's offset is bounded by the item's end and not by where the tests usually
    // place it.
    item.Volume(3, 4, 180);          // list from 246: "xyz" and its 0 unit end at 254
    item.Record(180, 9, 0, 0, 5, 8, u"xyz");

    ASSERT_EQ(item.Parse(harness).code, 0);

    std::vector<std::string> expected = ZeroHeaderLines(400);
    Append(expected, VolumeLines(1, "0x00000001", "0x00000154"));
    Append(expected, VolumeLines(2, "0x00000002", "0xFFFFFFFF"));
    Append(expected, VolumeLines(3, "0x00000003", "0x0000014E"));
    Append(expected, {"\t====PlugIn Metadata", "\t\tMySize:          0x00000000",
                      "\t\tnVolumeSize:   0x0000000000000000 (~0 MiB)",
                      "\t\tnVolumeOffset:     0x0000000000000000", "\t\tcbPassword:    0"});
    Append(expected, VolumeLines(4, "0x00000004", "0x000000B4"));
    Append(expected, {"\t====PlugIn Metadata", "\t\tMySize:          0x00000009",
                      "\t\tnVolumeSize:   0x0000000000000000 (~0 MiB)",
                      "\t\tnVolumeOffset:     0x0000000000000000", "\t\tcbPassword:    5",
                      "\t\timageFileList:     xyz"});
    EXPECT_EQ(harness.log().Texts(), expected);
}

// The list needs its 0 unit inside the item, even when the length field already says where the
// text ends.
TEST(PluginItem, ListEndingWithTheItem) {
    struct Case {
        bool terminated;
        bool printed;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.terminated);
        MetadataHarness harness(/*dump=*/true);
        // The record at 248, its list from 314 to the item's end.
        std::u16string list(c.terminated ? 9 : 10, u'q');
        // The list has room for exactly ten units, 314 to 334. Nine letters leave space for the 0
        // unit; ten fill it, and Record then writes none.
        PluginItem item(314 + 20);
        item.Volume(0, 1, 248);
        item.Record(248, 0, 0, 0, 0, 20, list);
        ASSERT_EQ(item.Parse(harness).code, 0);
        std::string last = harness.log().Texts().back();
        if (c.printed)
            EXPECT_EQ(last, "\t\timageFileList:     qqqqqqqqq");
        else
            EXPECT_EQ(last, "\t\tcbPassword:    0");
    }
}

// Through the metadata stage: the item's dump follows its entry's, and a
// refused item is reported as a parse failure.
TEST(PluginItem, InTheMetadataStage) {
    // The first total matches the item's 248 bytes and is accepted; the second is one too many.
    // The header is dumped in both runs.
    for (uint32_t total : {248u, 249u}) {
        SCOPED_TRACE(total);
        MetadataRegion region;
        AddStandardItems(region);
        PluginItem item(248);
        item.Set<uint32_t>(172, total);
        // The region takes the item's bytes here, so the total has to be set before this call, and
        // the region must be complete before it is installed and loaded.
        region.AddItem(kPluginId, kItemsOffset + 4096 + 1, item.bytes());  // an odd place
        MetadataHarness harness(/*dump=*/true);
        harness.Install(region);

        QvVhdxStatus status = harness.Load();

        std::vector<std::string> texts = harness.log().Texts();
        auto entry = std::find(texts.begin(), texts.end(),
                               "Entry {E5F25862-2333-4BFD-99E7-4BE0541EAF16}");
        ASSERT_NE(entry, texts.end());
        ASSERT_GE(texts.end() - entry, 9);
        EXPECT_EQ(entry[1], "Offset:        0x00011001");
        EXPECT_EQ(entry[7], "");
        EXPECT_EQ(entry[8], "====PlugIn Header");
        if (total == 248) {
            EXPECT_EQ(status.code, 0);
            EXPECT_TRUE(harness.log().Errors().empty());
        } else {
            EXPECT_EQ(status.code, -1392);
            ASSERT_EQ(harness.log().Errors().size(), 1u);
            // Finding the text at position 0 makes this a prefix check; what follows "error " is
            // not compared.
            EXPECT_EQ(harness.log().Errors()[0].rfind("Failed to parse metadata entry : error ", 0),
                      0u);
        }
    }
}

}  // namespace
}  // namespace qv::test
