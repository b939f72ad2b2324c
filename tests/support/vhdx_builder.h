// Composes VHDX files byte by byte for tests.
//
// A default VhdxBuilder gives a small, valid dynamic disk (8 MiB virtual, 1 MiB
// blocks, 512/4096-byte sectors, no block allocated) that independent readers
// accept. Every structure is described by a plain struct of options, so a
// test changes exactly the field it is about and the builder still computes
// everything else (offsets, lengths, checksums) around it:
//
//     VhdxBuilder b;
//     b.geometry().virtual_disk_size = 8 << 20;
//     b.header(1).sequence_number = 5;
//     b.region_table(0).damage_checksum = true;
//     b.AllocateBlock(2, 0xAB);
//     std::vector<uint8_t> bytes = b.Build();
//
// Nothing here uses the library's own open or create code: the builder writes
// fields at their offsets and computes every checksum itself with qv::Crc32c.
// It takes only the library's constants (structures.h) and BAT arithmetic
// (bat.h), which are tested against published values.
//
// Layout of the default file:
//   0        header area: identifier, headers at 64/128 KiB, region tables at
//            192/256 KiB
//   1 MiB    log area: 1 MiB of zeros that the headers name (LogOffset and
//            LogLength 1 MiB, LogGuid zero); qemu-img refuses a LogLength of 0
//   2 MiB    metadata region, 1 MiB: the table, then the five standard items
//            packed from 64 KiB in the order file_parameters,
//            virtual_disk_size, logical_sector_size, physical_sector_size,
//            virtual_disk_id
//   3 MiB    BAT region, sized by the BAT rules (1 MiB for small disks)
//   then     payload blocks, in the order AllocateBlock was called
// The file ends at the next multiple of 1 MiB.
//
// Build() proceeds in a fixed order, which is what the patch hooks rely on:
// compose all structures; apply patches_before_checksums(); compute the
// checksums of the log entries (slot 1 first, so that a slot-0 entry long
// enough to cover slot 1 covers its final bytes), the headers and the region
// tables; cut or extend the image to file_size(); apply patches().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/structures.h"
#include "io/bat.h"
#include "qvos_win/text.h"

namespace qvtest {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * 1024;

// ---- GUIDs ----------------------------------------------------------------

namespace guid_detail {
constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Not constexpr: reaching it makes a constant evaluation of GuidOf fail, so
// malformed GUID text is a compile error.
void MalformedGuidText();
}  // namespace guid_detail

// The Windows layout of the GUID given in its usual text form
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case): the first three
// groups little-endian, the last eight bytes in order.
consteval qv::Guid GuidOf(const char (&text)[37]) {
    constexpr int kPairAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    constexpr int kWindowsOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        guid_detail::MalformedGuidText();
    uint8_t canonical[16] = {};
    for (int i = 0; i < 16; ++i) {
        const int high = guid_detail::HexDigit(text[kPairAt[i]]);
        const int low = guid_detail::HexDigit(text[kPairAt[i] + 1]);
        if (high < 0 || low < 0) guid_detail::MalformedGuidText();
        canonical[i] = static_cast<uint8_t>(high * 16 + low);
    }
    qv::Guid guid{};
    for (int i = 0; i < 16; ++i) guid.bytes[i] = canonical[kWindowsOrder[i]];
    return guid;
}

// The seven metadata items the library knows.
inline constexpr qv::Guid kFileParametersGuid = GuidOf("caa16737-fa36-4d43-b3b6-33f0aa44e76b");
inline constexpr qv::Guid kVirtualDiskSizeGuid = GuidOf("2fa54224-cd1b-4876-b211-5dbed83bf4b8");
inline constexpr qv::Guid kVirtualDiskIdGuid = GuidOf("beca12ab-b2e6-4523-93ef-c309e000c746");
inline constexpr qv::Guid kLogicalSectorSizeGuid = GuidOf("8141bf1d-a96f-4709-ba47-f233a8faab5f");
inline constexpr qv::Guid kPhysicalSectorSizeGuid = GuidOf("cda348c7-445d-4471-9cc9-e9885251c556");
inline constexpr qv::Guid kParentLocatorGuid = GuidOf("a8d35f2d-b30b-454d-abf7-d3d84834ab0c");
inline constexpr qv::Guid kKelPluginGuid = GuidOf("e5f25862-2333-4bfd-99e7-4be0541eaf16");

// The locator type of a VHDX parent locator item.
inline constexpr qv::Guid kParentLocatorTypeGuid = GuidOf("b04aefb7-d19e-4a81-b789-25b8e9445913");

// Values of the default file; arbitrary, distinct and non-zero.
inline constexpr qv::Guid kDefaultFileWriteGuid = GuidOf("11111111-2222-4333-8444-555555555555");
inline constexpr qv::Guid kDefaultDataWriteGuid = GuidOf("0d47a3c1-5e2b-4f68-9a1c-7b3e2d4f6a80");
inline constexpr qv::Guid kDefaultVirtualDiskId = GuidOf("6b1f0c2e-93d4-4a57-b8e6-21c0f3a9d7e4");
// A non-zero LogGuid for files that carry a log.
inline constexpr qv::Guid kSampleLogGuid = GuidOf("7c3a9e10-4b2d-4f8a-a6c5-0e1d2f3b4c5d");

// Braced lower-case text of the GUID, as a parent locator's "parent_linkage"
// value holds it: 38 units.
std::u16string GuidText16(const qv::Guid& guid);

// "loge", the signature of a log entry, as its u32 field holds it.
inline constexpr uint32_t kLogEntrySignature = 0x65676F6Cu;

// Little-endian bytes of a value, for patches and item contents.
std::vector<uint8_t> Le16(uint16_t value);
std::vector<uint8_t> Le32(uint32_t value);
std::vector<uint8_t> Le64(uint64_t value);
// UTF-16LE bytes of the text, without a terminator.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text);

// ---- options --------------------------------------------------------------

struct Geometry {
    uint64_t virtual_disk_size = 8 * kMiB;
    uint32_t block_size = 1 * kMiB;
    uint32_t logical_sector_size = 512;
    uint32_t physical_sector_size = 4096;
    // File parameters bit 1. Also sizes the BAT by the differencing rule
    // (ending with a sector bitmap entry). The parent locator item is added
    // separately (AddParentLocator).
    bool has_parent = false;
    // File parameters bit 0.
    bool leave_blocks_allocated = false;
};

// Where the regions lie in the file. The region table entries and the headers'
// log fields follow these unless their own options say otherwise, and the
// regions' contents are written here whatever the tables claim.
struct Layout {
    uint64_t log_offset = 1 * kMiB;
    uint32_t log_length = 1 * kMiB;
    uint64_t metadata_offset = 2 * kMiB;
    uint32_t metadata_length = 1 * kMiB;
    uint64_t bat_offset = 3 * kMiB;
    // Unset: the BAT rules' region length for the geometry (at least 1 MiB).
    // A shorter region holds only its first bat_length / 8 entries.
    std::optional<uint32_t> bat_length = std::nullopt;
};

struct IdentifierOptions {
    // Its first 8 bytes are written; a shorter text is padded with zeros.
    std::string signature = "vhdxfile";
    // UTF-16LE, followed by zero units (at most 256 units are written).
    std::u16string creator = u"qvtest VhdxBuilder";
    // Fill all 256 units of the field with the creator text repeated, so that
    // it holds no zero unit.
    bool creator_unterminated = false;
};

struct HeaderOptions {
    uint32_t signature = qv::kHeaderSignature;
    uint64_t sequence_number = 0;  // the builder starts with 1 and 2
    qv::Guid file_write_guid = kDefaultFileWriteGuid;
    qv::Guid data_write_guid = kDefaultDataWriteGuid;
    qv::Guid log_guid = {};
    uint16_t log_version = 0;
    uint16_t version = 1;
    // Unset: the layout's log region.
    std::optional<uint32_t> log_length = std::nullopt;
    std::optional<uint64_t> log_offset = std::nullopt;
    // Written from header offset 80 (cut at 4096); covered by the checksum.
    std::vector<uint8_t> reserved = {};
    // Store the complement of the right checksum.
    bool damage_checksum = false;
    // Store this value instead of the computed one.
    std::optional<uint32_t> checksum = std::nullopt;
};

struct RegionEntry {
    qv::Guid guid = {};
    uint64_t file_offset = 0;
    uint32_t length = 0;
    uint32_t required = qv::kRegionRequired;
};

// One of the two standard region entries; unset fields follow the layout.
struct RegionEntryOptions {
    std::optional<qv::Guid> guid = std::nullopt;
    std::optional<uint64_t> file_offset = std::nullopt;
    std::optional<uint32_t> length = std::nullopt;
    uint32_t required = qv::kRegionRequired;
};

struct RegionTableOptions {
    uint32_t signature = qv::kRegionTableSignature;
    // Unset: the number of entries written (2 + extra_entries).
    std::optional<uint32_t> entry_count = std::nullopt;
    RegionEntryOptions bat = {};
    RegionEntryOptions metadata = {};
    // List the metadata entry before the BAT entry.
    bool metadata_first = false;
    // Written after the two standard entries.
    std::vector<RegionEntry> extra_entries = {};
    bool damage_checksum = false;
    std::optional<uint32_t> checksum = std::nullopt;
};

struct LogDescriptor {
    std::string signature = "desc";  // 4 bytes; "zero" for a zeroing descriptor
    std::array<uint8_t, 12> kind_specific = {};
    uint64_t file_offset = 0;
    // Unset: the entry's SequenceNumber.
    std::optional<uint64_t> sequence_number = std::nullopt;
};

// A log entry: its 64-byte header, the descriptors behind it, zeros to its
// EntryLength. Written at the layout's log offset + 4096 × slot.
struct LogEntry {
    uint32_t signature = kLogEntrySignature;
    // Unset: 64 + 32 × descriptors, rounded up to 4096. The checksum covers
    // this many bytes (cut at the end of the composed image).
    std::optional<uint32_t> entry_length = std::nullopt;
    uint32_t tail = 0;
    uint64_t sequence_number = 1;
    // Unset: the number of descriptors.
    std::optional<uint32_t> descriptor_count = std::nullopt;
    qv::Guid log_guid = kSampleLogGuid;
    uint64_t flushed_file_offset = 0;
    uint64_t last_file_offset = 0;
    std::vector<LogDescriptor> descriptors = {};
    bool damage_checksum = false;
    std::optional<uint32_t> checksum = std::nullopt;
};

// A row of the metadata table and the item bytes it points at.
struct MetadataEntry {
    qv::Guid item_id = {};
    // From the start of the metadata region. Unset: the builder places the
    // item behind the previous one it placed (packed, from 64 KiB), or sets
    // 0 when the item has no bytes.
    std::optional<uint32_t> offset = std::nullopt;
    // Unset: the size of the item bytes.
    std::optional<uint32_t> length = std::nullopt;
    bool is_user = false;
    bool is_virtual_disk = false;
    bool is_required = false;
    uint32_t other_flags = 0;  // or'ed into the flags field
    uint32_t reserved = 0;
    // Written in full at the offset, whatever `length` says. Unset: for the
    // five standard items their content from the geometry, cut or
    // zero-padded to `length`; for any other item nothing.
    std::optional<std::vector<uint8_t>> data = std::nullopt;
};

// The lowest offset an item may have in the metadata region: the table's
// 64 KiB lie before it.
inline constexpr uint32_t kFirstItemOffset = 0x10000;

struct MetadataOptions {
    std::string signature = "metadata";  // 8 bytes, zero-padded
    // Unset: the number of entries.
    std::optional<uint16_t> entry_count = std::nullopt;
    // The five standard items (see the layout above) to begin with. Rows past
    // 2047 spill behind the 64 KiB table, into the item area.
    std::vector<MetadataEntry> entries = {};
    qv::Guid virtual_disk_id = kDefaultVirtualDiskId;

    // The first entry of the kind, or null.
    MetadataEntry* Find(const qv::Guid& item_id);
    // Removes every entry of the kind; returns how many there were.
    size_t Remove(const qv::Guid& item_id);
    // The reference is valid until entries changes again.
    MetadataEntry& Add(MetadataEntry entry);
    // Adds `count` entries of an unknown kind with IsUser set and no item
    // bytes (offset 0, length 0), each with its own GUID.
    void AddUserEntries(size_t count);
};

// The five standard rows with the flags new files carry, data unset.
std::vector<MetadataEntry> StandardMetadataEntries();

// ---- items ----------------------------------------------------------------

// One key/value pair of a parent locator. The texts lie behind the entry
// table, each key directly followed by its value, pair after pair; the
// overrides change only what the entry claims.
struct LocatorEntry {
    std::u16string key = {};
    std::u16string value = {};
    std::optional<uint32_t> key_offset = std::nullopt;
    std::optional<uint32_t> value_offset = std::nullopt;
    std::optional<uint16_t> key_length = std::nullopt;
    std::optional<uint16_t> value_length = std::nullopt;
};

struct ParentLocator {
    qv::Guid locator_type = kParentLocatorTypeGuid;
    uint16_t reserved = 0;
    // Unset: the number of entries.
    std::optional<uint16_t> count = std::nullopt;
    std::vector<LocatorEntry> entries = {};
};

// The entries that our own differencing disks carry, in their order:
// parent_linkage (braced lower-case text), then each non-empty path among
// absolute_win32_path, relative_path, volume_path.
ParentLocator MakeParentLocator(const qv::Guid& parent_linkage,
                                const std::u16string& absolute_win32_path,
                                const std::u16string& relative_path,
                                const std::u16string& volume_path);

// 20-byte header, 12-byte entries, then the texts; as long as its texts reach.
std::vector<uint8_t> BuildParentLocatorItem(const ParentLocator& locator);

// A volume of the kel_plugin item: its row of the volume table and the
// metadata record the row points at.
struct PluginVolume {
    // Unset: the size of the record.
    std::optional<uint32_t> cb_size = std::nullopt;
    // Unset: where the builder puts the record (packed behind the header,
    // 8-byte aligned).
    std::optional<uint32_t> cb_metadata_offset = std::nullopt;
    // Unset: the size of the record.
    std::optional<uint32_t> my_size = std::nullopt;
    int64_t volume_size = 0;
    uint64_t volume_offset = 0;
    uint16_t cb_password = 0;
    // Written with a terminating zero unit.
    std::u16string image_file_list = {};
    // Unset: the list's bytes including the zero unit.
    std::optional<uint16_t> list_length = std::nullopt;
};

struct PluginItem {
    int64_t virtual_disk_size = 0;
    uint64_t mbr_gpt_size = 0;
    uint64_t gpt_trailer_length = 0;
    int64_t gpt_trailer_disk_offset = 0;
    // At most 16 rows; a table with fewer ends at the first zero cbSize.
    std::vector<PluginVolume> volumes = {};
    uint32_t max_metadata = 0;
    // Unset: the item's length.
    std::optional<uint32_t> total_metadata = std::nullopt;
    // Unset: 248, or more when the volume records need it.
    std::optional<uint32_t> length = std::nullopt;
};

std::vector<uint8_t> BuildPluginItem(const PluginItem& item);

// ---- builder --------------------------------------------------------------

struct Patch {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

class VhdxBuilder {
public:
    VhdxBuilder();

    Geometry& geometry() { return geometry_; }
    Layout& layout() { return layout_; }
    IdentifierOptions& identifier() { return identifier_; }
    // Copy 0 at 64 KiB, copy 1 at 128 KiB.
    HeaderOptions& header(int copy) { return headers_.at(static_cast<size_t>(copy)); }
    // Copy 0 at 192 KiB, copy 1 at 256 KiB.
    RegionTableOptions& region_table(int copy) {
        return region_tables_.at(static_cast<size_t>(copy));
    }
    // Slots 0 and 1 of the log region; empty slots stay zero.
    std::optional<LogEntry>& log_entry(int slot) {
        return log_entries_.at(static_cast<size_t>(slot));
    }
    MetadataOptions& metadata() { return metadata_; }
    // Unset: the composed size rounded up to 1 MiB.
    std::optional<uint64_t>& file_size() { return file_size_; }
    std::vector<Patch>& patches_before_checksums() { return patches_before_checksums_; }
    std::vector<Patch>& patches() { return patches_; }

    // Both headers.
    void SetLogGuid(const qv::Guid& log_guid);
    void SetDataWriteGuid(const qv::Guid& data_write_guid);

    // Adds the item as our own files carry it: parent_locator with IsRequired,
    // kel_plugin with IsUser and IsVirtualDisk. Placed behind the previous
    // item unless the returned entry's offset is set (the reference is valid
    // until the metadata entries change again).
    MetadataEntry& AddParentLocator(const ParentLocator& locator);
    MetadataEntry& AddPluginItem(const PluginItem& item);

    // BAT entries by index (sector bitmap entries included). Indices at or
    // past the region's bat_length / 8 are not written.
    void SetBatEntry(uint64_t index, uint32_t state, uint64_t file_offset);
    void SetBatEntryRaw(uint64_t index, uint64_t entry);
    // Gives payload block `block` (numbered from virtual offset 0) a place in
    // the payload area and the entry (state, that place). The content is
    // zero-padded to the block size. Places are handed out in call order;
    // allocating a block again replaces its content and keeps its place.
    // A raw entry set for the same index wins.
    void AllocateBlock(uint64_t block, std::vector<uint8_t> content,
                       uint32_t state = qv::kPayloadBlockFullyPresent);
    void AllocateBlock(uint64_t block, uint8_t fill,
                       uint32_t state = qv::kPayloadBlockFullyPresent);

    // Gives chunk `chunk`'s sector bitmap a 1 MiB place behind every payload
    // block and the entry (state, that place) at index
    // chunk * (chunk ratio + 1) + chunk ratio. `bits` is zero-padded to 1 MiB:
    // bit (j & 7) of byte j >> 3 stands for the chunk's sector j, 1 meaning
    // "in this file". Places are handed out in call order; allocating a
    // chunk's bitmap again replaces its content and keeps its place.
    void AllocateSectorBitmap(uint64_t chunk, std::vector<uint8_t> bits,
                              uint32_t state = kSectorBitmapPresent);
    // Where a chunk's bitmap lies; 0 for one never allocated.
    uint64_t SectorBitmapFileOffset(uint64_t chunk) const;
    static constexpr uint32_t kSectorBitmapPresent = 6;

    // The offset at which an item of `length` bytes ends exactly at the end
    // of the metadata region (layout().metadata_length).
    uint32_t ItemOffsetAtRegionEnd(uint32_t length) const {
        return layout_.metadata_length - length;
    }

    // Quantities of the file as the options stand now.
    uint32_t ChunkRatio() const;
    uint64_t BatEntryCount() const;
    uint32_t BatLength() const;
    // First MiB boundary behind the log, metadata and BAT regions.
    uint64_t PayloadStart() const;
    // Where an allocated block lies; 0 for a block never allocated.
    uint64_t BlockFileOffset(uint64_t block) const;

    std::vector<uint8_t> Build() const;
    // Writes the built file at the UTF-8 path; on failure reports a test
    // failure and returns false.
    bool WriteTo(const std::string& path) const;

private:
    struct Allocation {
        uint64_t block;
        std::vector<uint8_t> content;
        uint32_t state;
    };
    struct RawBatEntry {
        uint64_t index;
        uint64_t entry;
    };
    struct BitmapAllocation {
        uint64_t chunk;
        std::vector<uint8_t> bits;
        uint32_t state;
    };

    uint64_t BlockStride() const;

    Geometry geometry_;
    Layout layout_;
    IdentifierOptions identifier_;
    std::array<HeaderOptions, 2> headers_;
    std::array<RegionTableOptions, 2> region_tables_;
    std::array<std::optional<LogEntry>, 2> log_entries_;
    MetadataOptions metadata_;
    std::optional<uint64_t> file_size_ = std::nullopt;
    std::vector<Patch> patches_before_checksums_;
    std::vector<Patch> patches_;
    std::vector<Allocation> allocations_;
    std::vector<RawBatEntry> raw_bat_entries_;
    std::vector<BitmapAllocation> bitmaps_;
};

// Sets (or clears) `count` bits of a sector bitmap from bit `first`, growing
// it to hold them.
void SetSectorBits(std::vector<uint8_t>* bits, uint64_t first, uint64_t count, bool value = true);

}  // namespace qvtest
