#include "format/structures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/crc32c.h"

namespace qv {
namespace {

uint32_t LoadU32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// CRC-32C of a copy of the bytes with the u32 at offset 4 zeroed.
uint32_t ExpectedChecksum(const uint8_t* bytes, uint32_t length) {
    std::vector<uint8_t> copy(bytes, bytes + length);
    std::memset(copy.data() + 4, 0, 4);
    return Crc32c(copy.data(), length);
}

// The Windows layout of a GUID given in its usual text form
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
Guid GuidFromCanonicalText(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    uint8_t in_order[16];
    for (int i = 0; i < 16; ++i)
        in_order[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    const int windows_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    Guid guid;
    for (int i = 0; i < 16; ++i) guid.bytes[i] = in_order[windows_order[i]];
    return guid;
}

TEST(StructuresTest, RegionGuidsUseTheWindowsLayout) {
    const uint8_t metadata_start[8] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B};
    const uint8_t bat_start[8] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42};
    EXPECT_EQ(std::memcmp(kMetadataRegionGuid.bytes, metadata_start, 8), 0);
    EXPECT_EQ(std::memcmp(kBatRegionGuid.bytes, bat_start, 8), 0);
    EXPECT_TRUE(kMetadataRegionGuid == GuidFromCanonicalText("8B7CA206-4790-4B9A-B8FE-575F050F886E"));
    EXPECT_TRUE(kBatRegionGuid == GuidFromCanonicalText("2DC27766-F623-4200-9D64-115E9BFD4A08"));
}

TEST(StructuresTest, SignaturesAreTheirAsciiBytes) {
    EXPECT_EQ(std::memcmp(kFileSignature, "vhdxfile", 8), 0);
    EXPECT_EQ(std::memcmp(kPluginFileSignature, "vhdx.kel", 8), 0);

    VHDX_HEADER header{};
    header.Signature = kHeaderSignature;
    header.SequenceNumber = 0x0102030405060708u;
    uint8_t header_bytes[sizeof header];
    std::memcpy(header_bytes, &header, sizeof header);
    EXPECT_EQ(std::memcmp(header_bytes, "head", 4), 0);
    EXPECT_EQ(header_bytes[8], 0x08);  // little-endian in the file
    EXPECT_EQ(header_bytes[15], 0x01);

    VHDX_REGION_TABLE_HEADER table{};
    table.Signature = kRegionTableSignature;
    uint8_t table_bytes[sizeof table];
    std::memcpy(table_bytes, &table, sizeof table);
    EXPECT_EQ(std::memcmp(table_bytes, "regi", 4), 0);
}

// A header as new files carry it, with its checksum written.
class HeaderChecksumTest : public ::testing::Test {
protected:
    void SetUp() override {
        VHDX_HEADER header{};
        header.Signature = kHeaderSignature;
        header.SequenceNumber = 2;
        for (uint8_t i = 0; i < 16; ++i) {
            header.FileWriteGuid.bytes[i] = static_cast<uint8_t>(0x10 + i);
            header.DataWriteGuid.bytes[i] = static_cast<uint8_t>(0x40 + i);
        }
        header.Version = 1;
        header.LogLength = 0x100000;
        header.LogOffset = 0x100000;
        bytes_.resize(kHeaderSize);
        std::memcpy(bytes_.data(), &header, sizeof header);
        WriteHeaderChecksum(bytes_.data());
    }

    std::vector<uint8_t> bytes_;
};

TEST_F(HeaderChecksumTest, WriteStoresTheCrcOfAll4096BytesWithTheFieldZero) {
    const uint32_t stored = LoadU32(bytes_.data() + 4);
    EXPECT_EQ(stored, ExpectedChecksum(bytes_.data(), kHeaderSize));

    // Whatever the field held before does not enter the result.
    std::memset(bytes_.data() + 4, 0xA5, 4);
    WriteHeaderChecksum(bytes_.data());
    EXPECT_EQ(LoadU32(bytes_.data() + 4), stored);
}

TEST_F(HeaderChecksumTest, VerifiesAndGivesBackTheStoredValue) {
    const std::vector<uint8_t> before = bytes_;
    EXPECT_TRUE(VerifyHeaderChecksum(bytes_.data()));
    EXPECT_EQ(bytes_, before);
    EXPECT_TRUE(VerifyChecksum(bytes_.data(), kHeaderSize));  // the generic form agrees
}

// Every byte is covered, the Checksum field and the reserved bytes past the
// fields included; a failed check gives the field back as it was. All bytes
// of the fields and beyond, then a sample of the reserved ones up to the last.
TEST_F(HeaderChecksumTest, AChangeInAnyByteFails) {
    std::vector<uint32_t> positions;
    for (uint32_t position = 0; position < 2 * kHeaderFieldsSize; ++position)
        positions.push_back(position);
    for (uint32_t position = 2 * kHeaderFieldsSize; position < kHeaderSize; position += 61)
        positions.push_back(position);
    positions.push_back(kHeaderSize - 1);

    for (uint32_t position : positions) {
        bytes_[position] ^= 0x01;
        const uint32_t field = LoadU32(bytes_.data() + 4);
        EXPECT_FALSE(VerifyHeaderChecksum(bytes_.data())) << "byte " << position;
        ASSERT_EQ(LoadU32(bytes_.data() + 4), field) << "byte " << position;
        bytes_[position] ^= 0x01;
    }
    EXPECT_TRUE(VerifyHeaderChecksum(bytes_.data()));
}

// A region table as new files carry it: BAT entry first, metadata second,
// the rest of the 64 KiB zero.
class RegionTableChecksumTest : public ::testing::Test {
protected:
    void SetUp() override {
        bytes_.assign(kRegionTableSize, 0);
        VHDX_REGION_TABLE_HEADER header{};
        header.Signature = kRegionTableSignature;
        header.EntryCount = kRegionTableEntryCount;
        VHDX_REGION_TABLE_ENTRY entries[2] = {};
        entries[0] = {kBatRegionGuid, 0x300000, 0x100000, kRegionRequired};
        entries[1] = {kMetadataRegionGuid, 0x200000, 0x100000, kRegionRequired};
        std::memcpy(bytes_.data(), &header, sizeof header);
        std::memcpy(bytes_.data() + kRegionTableEntriesOffset, entries, sizeof entries);
        WriteRegionTableChecksum(bytes_.data());
    }

    std::vector<uint8_t> bytes_;
};

TEST_F(RegionTableChecksumTest, CoversAll65536Bytes) {
    const uint32_t stored = LoadU32(bytes_.data() + 4);
    EXPECT_EQ(stored, ExpectedChecksum(bytes_.data(), kRegionTableSize));
    EXPECT_TRUE(VerifyRegionTableChecksum(bytes_.data()));
    EXPECT_EQ(LoadU32(bytes_.data() + 4), stored);

    const uint32_t past_entries = kRegionTableEntriesOffset + 2 * sizeof(VHDX_REGION_TABLE_ENTRY);
    for (uint32_t position : {past_entries, past_entries + 1, 4096u, 32768u, kRegionTableSize - 1}) {
        std::vector<uint8_t> table = bytes_;
        table[position] = 0x01;
        EXPECT_FALSE(VerifyRegionTableChecksum(table.data())) << "byte " << position;
        WriteRegionTableChecksum(table.data());
        EXPECT_NE(LoadU32(table.data() + 4), stored) << "byte " << position;
        EXPECT_TRUE(VerifyRegionTableChecksum(table.data())) << "byte " << position;
    }
}

// The generic form, as the log check uses it: the checksum covers exactly
// the given length, wherever the field lies in it.
TEST(ChecksumTest, CoversExactlyTheGivenLength) {
    const struct {
        uint32_t length;
        uint32_t offset;
    } cases[] = {{4, 0}, {8, 4}, {100, 96}, {4096, 4}, {4097, 4}};
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(c.length + 64, 0x3C);
        WriteChecksum(bytes.data(), c.length, c.offset);
        std::vector<uint8_t> zeroed(bytes.begin(), bytes.begin() + c.length);
        std::memset(zeroed.data() + c.offset, 0, 4);
        EXPECT_EQ(LoadU32(bytes.data() + c.offset), Crc32c(zeroed.data(), c.length))
            << c.length << "/" << c.offset;
        EXPECT_TRUE(VerifyChecksum(bytes.data(), c.length, c.offset)) << c.length << "/" << c.offset;

        bytes[c.length] ^= 0xFF;  // past the structure: not covered
        EXPECT_TRUE(VerifyChecksum(bytes.data(), c.length, c.offset)) << c.length << "/" << c.offset;
        bytes[c.length - 1] ^= 0xFF;
        EXPECT_FALSE(VerifyChecksum(bytes.data(), c.length, c.offset)) << c.length << "/" << c.offset;
    }
}

// A structure too short to hold its field never verifies and is not
// written; each buffer is exactly the given length, so a touch past it
// shows under the address sanitizer.
TEST(ChecksumTest, AFieldOutsideTheLengthIsRefused) {
    const struct {
        uint32_t length;
        uint32_t offset;
    } cases[] = {{0, 0}, {3, 0}, {7, 4}, {8, 5}, {8, 8}, {16, 0xFFFFFFFEu}, {16, 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(c.length, 0x77);
        WriteChecksum(bytes.data(), c.length, c.offset);
        EXPECT_EQ(bytes, std::vector<uint8_t>(c.length, 0x77)) << c.length << "/" << c.offset;
        EXPECT_FALSE(VerifyChecksum(bytes.data(), c.length, c.offset)) << c.length << "/" << c.offset;
    }
}

}  // namespace
}  // namespace qv
