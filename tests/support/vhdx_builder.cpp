/*
 * Composes a VHDX file in memory from option structures and can write it to disk. The setters only
 * store choices; Build lays down the identifier, headers, region tables, log entries, metadata,
 * BAT, payload blocks and sector bitmaps, in that order. Checksums come after the contents, with
 * one set of patches applied before them and another after. Optional overrides mostly change what
 * a field claims, not where the data goes, which lets a test compose inconsistent files. File
 * offsets of blocks and bitmaps are worked out from the current layout and allocation lists on
 * each call, so they shift when those change.
 */
#include "support/vhdx_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "format/crc32c.h"
#include "support/temp_dir.h"

namespace qvtest {
namespace {

// A builder asked to place something absurdly far (a test typo, or an offset
// meant only to be claimed) fails the test instead of exhausting memory.
constexpr uint64_t kMaxImageSize = 512 * kMiB;

// Rounds up to a multiple of unit, which must not be zero: 4097 with unit 4096 gives 8192, and
// 4096 stays 4096.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The image being composed; writes grow it as needed.
class Image {
public:
    std::vector<uint8_t>& bytes() { return bytes_; }

    // Makes the range exist, zero-filled where new, and returns its start, or null beyond the
    // limit. The pointer holds only until the next growth, which may move the vector. A zero
    // length still extends the image up to offset.
    uint8_t* Reserve(uint64_t offset, uint64_t length) {
        // Subtracting instead of adding keeps a huge offset or length from wrapping around and
        // passing the test.
        if (offset > kMaxImageSize || length > kMaxImageSize - offset) {
            ADD_FAILURE() << "VhdxBuilder: bytes at " << offset << " (+" << length
                          << ") lie beyond the " << kMaxImageSize << "-byte limit";
            return nullptr;
        }
        if (offset + length > bytes_.size()) bytes_.resize(offset + length, 0);
        return bytes_.data() + offset;
    }

    void Put(uint64_t offset, const void* data, size_t length) {
        // Empty data neither grows the image nor reaches memcpy, to which an empty vector could
        // hand a null pointer.
        if (length == 0) return;
        if (uint8_t* place = Reserve(offset, length)) std::memcpy(place, data, length);
    }
    void Put(uint64_t offset, const std::vector<uint8_t>& data) {
        Put(offset, data.data(), data.size());
    }
    // The fixed-width writers copy the value's bytes in host order, which matches the format's
    // little-endian fields on a little-endian host.
    void Put16(uint64_t offset, uint16_t value) { Put(offset, &value, sizeof value); }
    void Put32(uint64_t offset, uint32_t value) { Put(offset, &value, sizeof value); }
    void Put64(uint64_t offset, uint64_t value) { Put(offset, &value, sizeof value); }
    void PutGuid(uint64_t offset, const qv::Guid& guid) { Put(offset, guid.bytes, 16); }
    // The text's bytes, cut to `field` bytes and zero-padded to them.
    void PutAscii(uint64_t offset, const std::string& text, size_t field) {
        std::vector<uint8_t> bytes(field, 0);
        std::memcpy(bytes.data(), text.data(), std::min(field, text.size()));
        Put(offset, bytes);
    }

    // Checksum rule of headers, region tables and log entries: CRC-32C of
    // `length` bytes (cut at the end of the image) with the u32 at offset 4
    // zero. Stores `stored` if given, else the computed value (complemented
    // when `damage`).
    void Checksum(uint64_t offset, uint64_t length, bool damage,
                  const std::optional<uint32_t>& stored) {
        // The checksum field at offset 4 must exist before it can be cleared, so a structure whose
        // first 8 bytes are not in the image gets no checksum.
        if (offset + 8 > bytes_.size()) return;
        length = std::min<uint64_t>(length, bytes_.size() - offset);
        // A claimed length under 8 still covers the checksum field; a log entry claiming length 0
        // is summed over 8 bytes.
        if (length < 8) length = 8;
        // Clearing the field first keeps an earlier value, such as one put there by a patch, out
        // of the sum.
        Put32(offset + 4, 0);
        uint32_t value = qv::Crc32c(bytes_.data() + offset, static_cast<uint32_t>(length));
        if (damage) value = ~value;
        // A stored value wins over damage, since the complement only affects the computed one.
        Put32(offset + 4, stored.value_or(value));
    }

private:
    std::vector<uint8_t> bytes_;
};

// Little-endian writer of one item's bytes.
class ItemWriter {
public:
    explicit ItemWriter(size_t size) : bytes_(size, 0) {}
    std::vector<uint8_t>& bytes() { return bytes_; }
    // Grows the item to fit the write, zero-filling gaps, so fields and trailing text can be added
    // without sizing the item beforehand.
    void Put(size_t offset, const void* data, size_t length) {
        if (offset + length > bytes_.size()) bytes_.resize(offset + length, 0);
        std::memcpy(bytes_.data() + offset, data, length);
    }
    template <typename T>
    void PutValue(size_t offset, T value) {
        Put(offset, &value, sizeof value);
    }

private:
    std::vector<uint8_t> bytes_;
};

// Derives an item's bytes from the geometry, so the metadata agrees with the rest of the file
// unless a test overrides it. An id it does not know yields an empty vector, which Build turns
// into an entry without content.
std::vector<uint8_t> StandardItemContent(const qv::Guid& item_id, const Geometry& geometry,
                                         const qv::Guid& virtual_disk_id) {
    ItemWriter item(0);
    if (item_id == kFileParametersGuid) {
        // Bit 0 says blocks stay allocated and bit 1 says there is a parent, so a file with both
        // has flags 3.
        const uint32_t flags =
            (geometry.leave_blocks_allocated ? 1u : 0u) | (geometry.has_parent ? 2u : 0u);
        item.PutValue<uint32_t>(0, geometry.block_size);
        item.PutValue<uint32_t>(4, flags);
    } else if (item_id == kVirtualDiskSizeGuid) {
        item.PutValue<uint64_t>(0, geometry.virtual_disk_size);
    } else if (item_id == kVirtualDiskIdGuid) {
        item.Put(0, virtual_disk_id.bytes, 16);
    } else if (item_id == kLogicalSectorSizeGuid) {
        item.PutValue<uint32_t>(0, geometry.logical_sector_size);
    } else if (item_id == kPhysicalSectorSizeGuid) {
        item.PutValue<uint32_t>(0, geometry.physical_sector_size);
    }
    return item.bytes();
}

template <typename T>
std::vector<uint8_t> LeBytes(T value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

}  // namespace

// ---- small helpers --------------------------------------------------------

std::u16string GuidText16(const qv::Guid& guid) {
    // The first three GUID fields are stored little-endian but printed high byte first, hence the
    // swapped positions: stored bytes 78 56 34 12 print as 12345678. The last eight bytes print in
    // stored order.
    static const int kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static const char kHex[] = "0123456789abcdef";
    std::u16string text = u"{";
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += u'-';
        const uint8_t byte = guid.bytes[kTextOrder[i]];
        text += static_cast<char16_t>(kHex[byte >> 4]);
        text += static_cast<char16_t>(kHex[byte & 15]);
    }
    text += u'}';
    return text;
}

std::vector<uint8_t> Le16(uint16_t value) { return LeBytes(value); }
std::vector<uint8_t> Le32(uint32_t value) { return LeBytes(value); }
std::vector<uint8_t> Le64(uint64_t value) { return LeBytes(value); }

// Emits each code unit low byte first and adds no terminator, so u"A" becomes 41 00. Callers that
// need a terminator append it themselves.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
    std::vector<uint8_t> bytes(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return bytes;
}

// ---- metadata options -----------------------------------------------------

std::vector<MetadataEntry> StandardMetadataEntries() {
    std::vector<MetadataEntry> entries(5);
    entries[0].item_id = kFileParametersGuid;
    entries[0].is_required = true;
    entries[1].item_id = kVirtualDiskSizeGuid;
    entries[2].item_id = kLogicalSectorSizeGuid;
    entries[3].item_id = kPhysicalSectorSizeGuid;
    entries[4].item_id = kVirtualDiskIdGuid;
    // Starts at 1 because the file parameters describe the file rather than the virtual disk, so
    // that entry is required without the virtual disk flag.
    for (size_t i = 1; i < entries.size(); ++i) {
        entries[i].is_virtual_disk = true;
        entries[i].is_required = true;
    }
    return entries;
}

// Returns the first match when ids are duplicated, or null when there is none. The pointer goes
// stale once entries are added or removed.
MetadataEntry* MetadataOptions::Find(const qv::Guid& item_id) {
    for (MetadataEntry& entry : entries)
        if (entry.item_id == item_id) return &entry;
    return nullptr;
}

// Drops all entries with the id, duplicates included, and returns how many went; 0 means the id
// was not there.
size_t MetadataOptions::Remove(const qv::Guid& item_id) {
    const size_t before = entries.size();
    std::erase_if(entries, [&](const MetadataEntry& entry) { return entry.item_id == item_id; });
    return before - entries.size();
}

// Does not look for an existing id, so duplicates can be composed. The returned reference holds
// only until the list next changes.
MetadataEntry& MetadataOptions::Add(MetadataEntry entry) {
    entries.push_back(std::move(entry));
    return entries.back();
}

void MetadataOptions::AddUserEntries(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        MetadataEntry entry;
        entry.item_id = GuidOf("5ca1ab1e-0000-4000-8000-000000000000");
        // The current entry count goes into the last four id bytes, so the ids made in one call
        // differ. Starting from the five standard entries, the first gets serial 5 and the next 6.
        const uint32_t serial = static_cast<uint32_t>(entries.size());
        std::memcpy(entry.item_id.bytes + 12, &serial, sizeof serial);
        entry.offset = 0;
        entry.length = 0;
        entry.is_user = true;
        // Present but empty data stops Build from deriving content from the id, and the explicit
        // zeros above keep the entry from taking up item space.
        entry.data = std::vector<uint8_t>{};
        entries.push_back(std::move(entry));
    }
}

// ---- items ----------------------------------------------------------------

ParentLocator MakeParentLocator(const qv::Guid& parent_linkage,
                                const std::u16string& absolute_win32_path,
                                const std::u16string& relative_path,
                                const std::u16string& volume_path) {
    ParentLocator locator;
    // The linkage entry comes first and is always present, while an empty path leaves its entry
    // out altogether.
    locator.entries.push_back({u"parent_linkage", GuidText16(parent_linkage)});
    if (!absolute_win32_path.empty())
        locator.entries.push_back({u"absolute_win32_path", absolute_win32_path});
    if (!relative_path.empty()) locator.entries.push_back({u"relative_path", relative_path});
    if (!volume_path.empty()) locator.entries.push_back({u"volume_path", volume_path});
    return locator;
}

// Lays out a 20-byte header, one 12-byte row per entry, and then the texts, each key directly
// followed by its value. One entry with key "ab" and value "c" has its row at 20, the key at 32
// with length 4, and the value at 36 with length 2, 38 bytes in all.
std::vector<uint8_t> BuildParentLocatorItem(const ParentLocator& locator) {
    const size_t table_end = 20 + 12 * locator.entries.size();
    ItemWriter item(table_end);
    item.Put(0, locator.locator_type.bytes, 16);
    item.PutValue<uint16_t>(16, locator.reserved);
    item.PutValue<uint16_t>(18,
                            locator.count.value_or(static_cast<uint16_t>(locator.entries.size())));
    size_t text_at = table_end;
    for (size_t k = 0; k < locator.entries.size(); ++k) {
        const LocatorEntry& entry = locator.entries[k];
        const std::vector<uint8_t> key = Utf16Bytes(entry.key);
        const std::vector<uint8_t> value = Utf16Bytes(entry.value);
        // Texts go to their computed places whatever the entry overrides, which only change the
        // offsets and lengths claimed in the row.
        const size_t key_at = text_at;
        const size_t value_at = key_at + key.size();
        if (!key.empty()) item.Put(key_at, key.data(), key.size());
        if (!value.empty()) item.Put(value_at, value.data(), value.size());
        text_at = value_at + value.size();
        const size_t row = 20 + 12 * k;
        item.PutValue<uint32_t>(row, entry.key_offset.value_or(static_cast<uint32_t>(key_at)));
        item.PutValue<uint32_t>(row + 4,
                                entry.value_offset.value_or(static_cast<uint32_t>(value_at)));
        item.PutValue<uint16_t>(row + 8,
                                entry.key_length.value_or(static_cast<uint16_t>(key.size())));
        item.PutValue<uint16_t>(row + 10,
                                entry.value_length.value_or(static_cast<uint16_t>(value.size())));
    }
    return item.bytes();
}

std::vector<uint8_t> BuildPluginItem(const PluginItem& plugin) {
    constexpr size_t kHeaderSize = 176;
    constexpr size_t kMinimumSize = 248;
    constexpr size_t kRecordFixedSize = 66;
    // Rows of 8 bytes start at 40, so 16 of them end exactly at 168, where the next header field
    // sits. Further volumes are left out.
    const size_t rows = std::min<size_t>(plugin.volumes.size(), 16);

    ItemWriter item(kHeaderSize);
    item.PutValue<int64_t>(8, plugin.virtual_disk_size);
    item.PutValue<uint64_t>(16, plugin.mbr_gpt_size);
    item.PutValue<uint64_t>(24, plugin.gpt_trailer_length);
    item.PutValue<int64_t>(32, plugin.gpt_trailer_disk_offset);
    item.PutValue<uint32_t>(168, plugin.max_metadata);

    size_t record_at = kHeaderSize;
    for (size_t v = 0; v < rows; ++v) {
        const PluginVolume& volume = plugin.volumes[v];
        std::vector<uint8_t> list = Utf16Bytes(volume.image_file_list);
        // Two zero bytes form the UTF-16 terminator, which counts towards both the list length and
        // the record size.
        list.push_back(0);
        list.push_back(0);
        const uint32_t record_size = static_cast<uint32_t>(kRecordFixedSize + list.size());
        // The record size is stated twice, here and at the start of the record itself, and each
        // copy has its own override, so a test can make them disagree.
        item.PutValue<uint32_t>(40 + 8 * v, volume.cb_size.value_or(record_size));
        item.PutValue<uint32_t>(
            44 + 8 * v, volume.cb_metadata_offset.value_or(static_cast<uint32_t>(record_at)));
        item.PutValue<uint32_t>(record_at, volume.my_size.value_or(record_size));
        item.PutValue<int64_t>(record_at + 16, volume.volume_size);
        item.PutValue<uint64_t>(record_at + 24, volume.volume_offset);
        item.PutValue<uint16_t>(record_at + 36, volume.cb_password);
        item.PutValue<uint16_t>(record_at + 38,
                                volume.list_length.value_or(static_cast<uint16_t>(list.size())));
        item.Put(record_at + kRecordFixedSize, list.data(), list.size());
        // The next record starts on a multiple of 8. A list of one character takes 4 bytes with
        // its terminator, so the first record is 70 bytes at 176, and the next starts at 248
        // rather than 246.
        record_at = RoundUp(record_at + record_size, 8);
    }

    // An explicit length shorter than the records cuts them off (the header
    // always stays).
    const uint32_t length =
        plugin.length.value_or(static_cast<uint32_t>(std::max(kMinimumSize, item.bytes().size())));
    item.bytes().resize(std::max<size_t>(length, kHeaderSize), 0);
    // Written last because it defaults to the final length. With an explicit length of 100 the
    // field says 100 although the item keeps its 176-byte header.
    item.PutValue<uint32_t>(172, plugin.total_metadata.value_or(length));
    return item.bytes();
}

// ---- builder --------------------------------------------------------------

VhdxBuilder::VhdxBuilder() {
    // The second header gets the higher sequence number, so a reader that finds both valid takes
    // it as the current one.
    headers_[0].sequence_number = 1;
    headers_[1].sequence_number = 2;
    metadata_.entries = StandardMetadataEntries();
}

// Changes both headers but not the log entries, which carry their own GUID; the two must match for
// a reader to treat the entries as part of the active log.
void VhdxBuilder::SetLogGuid(const qv::Guid& log_guid) {
    for (HeaderOptions& header : headers_) header.log_guid = log_guid;
}

void VhdxBuilder::SetDataWriteGuid(const qv::Guid& data_write_guid) {
    for (HeaderOptions& header : headers_) header.data_write_guid = data_write_guid;
}

// The item's bytes are built now, so later changes to the locator have no effect. The parent flag
// in the file parameters comes from the geometry and must be set separately.
MetadataEntry& VhdxBuilder::AddParentLocator(const ParentLocator& locator) {
    MetadataEntry entry;
    entry.item_id = kParentLocatorGuid;
    entry.is_required = true;
    entry.data = BuildParentLocatorItem(locator);
    return metadata_.Add(std::move(entry));
}

MetadataEntry& VhdxBuilder::AddPluginItem(const PluginItem& item) {
    MetadataEntry entry;
    entry.item_id = kKelPluginGuid;
    entry.is_user = true;
    entry.is_virtual_disk = true;
    entry.data = BuildPluginItem(item);
    return metadata_.Add(std::move(entry));
}

// The index is a position in the BAT, with sector bitmap entries counted, not a block number.
// Build applies these entries last, so they replace what an allocation put there.
void VhdxBuilder::SetBatEntry(uint64_t index, uint32_t state, uint64_t file_offset) {
    SetBatEntryRaw(index, qv::BatEntryWithState(qv::BatEntryWithOffset(0, file_offset), state));
}

void VhdxBuilder::SetBatEntryRaw(uint64_t index, uint64_t entry) {
    // Each index is held once, and a later call for it replaces the earlier value.
    for (RawBatEntry& raw : raw_bat_entries_) {
        if (raw.index == index) {
            raw.entry = entry;
            return;
        }
    }
    raw_bat_entries_.push_back({index, entry});
}

void VhdxBuilder::AllocateBlock(uint64_t block, std::vector<uint8_t> content, uint32_t state) {
    for (Allocation& allocation : allocations_) {
        if (allocation.block == block) {
            // Allocating a block again keeps its slot in the list and therefore its place in the
            // file; only content and state change.
            allocation.content = std::move(content);
            allocation.state = state;
            return;
        }
    }
    allocations_.push_back({block, std::move(content), state});
}

void VhdxBuilder::AllocateBlock(uint64_t block, uint8_t fill, uint32_t state) {
    // The fill is sized by the block size at the time of the call, so set the geometry first. If
    // the block size grows later, Build pads the rest with zeros.
    AllocateBlock(block, std::vector<uint8_t>(geometry_.block_size, fill), state);
}

// As with blocks, a repeated chunk keeps its slot. The slot decides the bitmap's file offset.
void VhdxBuilder::AllocateSectorBitmap(uint64_t chunk, std::vector<uint8_t> bits, uint32_t state) {
    for (BitmapAllocation& bitmap : bitmaps_) {
        if (bitmap.chunk == chunk) {
            bitmap.bits = std::move(bits);
            bitmap.state = state;
            return;
        }
    }
    bitmaps_.push_back({chunk, std::move(bits), state});
}

// Bitmaps follow the payload places in allocation order, 1 MiB apart. With the payload at 4 MiB,
// two blocks of 1 MiB stride and k = 1, the result is 7 MiB. Allocating another block moves it, so
// ask after the last allocation; 0 means the chunk has no bitmap.
uint64_t VhdxBuilder::SectorBitmapFileOffset(uint64_t chunk) const {
    for (size_t k = 0; k < bitmaps_.size(); ++k)
        if (bitmaps_[k].chunk == chunk)
            return PayloadStart() + allocations_.size() * BlockStride() + k * kMiB;
    return 0;
}

// Bits count from the lowest of each byte. Setting 4 bits from 6 on an empty vector grows it to 2
// bytes and gives C0 03. Clearing bits beyond the end also grows it, with zeros.
void SetSectorBits(std::vector<uint8_t>* bits, uint64_t first, uint64_t count, bool value) {
    if (count == 0) return;
    const uint64_t end = first + count;
    if (bits->size() < (end + 7) / 8) bits->resize((end + 7) / 8, 0);
    for (uint64_t j = first; j < end; ++j) {
        const uint8_t mask = static_cast<uint8_t>(1u << (j & 7));
        if (value)
            (*bits)[j >> 3] |= mask;
        else
            (*bits)[j >> 3] &= static_cast<uint8_t>(~mask);
    }
}

uint32_t VhdxBuilder::ChunkRatio() const {
    return qv::ChunkRatio(geometry_.logical_sector_size, geometry_.block_size);
}

uint64_t VhdxBuilder::BatEntryCount() const {
    const uint64_t blocks =
        qv::PayloadBlockCount(geometry_.virtual_disk_size, geometry_.block_size);
    const uint32_t chunk_ratio = ChunkRatio();
    // Geometry the BAT rules cannot size (a zero chunk ratio) still gets one
    // entry per block, so that such files can be composed at all.
    if (chunk_ratio == 0) return blocks;
    return qv::BatEntryCount(blocks, chunk_ratio, geometry_.has_parent);
}

uint32_t VhdxBuilder::BatLength() const {
    // An explicit length is taken as it is, even below the 1 MiB minimum that the computed one
    // observes.
    if (layout_.bat_length) return *layout_.bat_length;
    return std::max<uint32_t>(qv::BatRegionLength(BatEntryCount()), static_cast<uint32_t>(kMiB));
}

// Finds the first whole MiB behind the header area, log, metadata and BAT. It uses the layout, not
// the region table overrides, so a table that claims another offset does not move the payload.
uint64_t VhdxBuilder::PayloadStart() const {
    const uint64_t end = std::max(
        {uint64_t{qv::kHeaderAreaSize}, layout_.log_offset + layout_.log_length,
         layout_.metadata_offset + layout_.metadata_length, layout_.bat_offset + BatLength()});
    return RoundUp(end, kMiB);
}

uint64_t VhdxBuilder::BlockStride() const {
    // Block places are whole MiB apart, as BAT offsets count in MiB: a block size of 1.5 MiB gives
    // a stride of 2 MiB. A zero block size still gets 1 MiB, which keeps the places distinct.
    return std::max(RoundUp(geometry_.block_size, kMiB), kMiB);
}

// Allocation order, not block number, decides the place: after allocating 7 and then 2, block 7
// sits at the payload start and block 2 one stride later. An unallocated block gives 0.
uint64_t VhdxBuilder::BlockFileOffset(uint64_t block) const {
    for (size_t k = 0; k < allocations_.size(); ++k)
        if (allocations_[k].block == block) return PayloadStart() + k * BlockStride();
    return 0;
}

std::vector<uint8_t> VhdxBuilder::Build() const {
    Image image;
    image.Reserve(0, qv::kHeaderAreaSize);

    // File identifier.
    image.PutAscii(qv::kFileIdentifierOffset, identifier_.signature, 8);
    {
        std::u16string creator = identifier_.creator;
        if (identifier_.creator_unterminated) {
            const std::u16string unit = creator.empty() ? u"x" : creator;
            // Repeating the text past 256 units leaves no room for a terminator: "abc" grows to
            // 258 and is then cut to 256.
            creator.clear();
            while (creator.size() < 256) creator += unit;
        }
        // A shorter creator is not padded here; the zero-filled image behind it ends the string.
        creator.resize(std::min<size_t>(creator.size(), 256));
        image.Put(qv::kFileIdentifierOffset + 8, Utf16Bytes(creator));
    }

    // Headers.
    const uint64_t header_at[2] = {qv::kHeader1Offset, qv::kHeader2Offset};
    for (int i = 0; i < 2; ++i) {
        const HeaderOptions& header = headers_[i];
        const uint64_t at = header_at[i];
        // The checksum at offset 4 is left out here and in the region tables and log entries,
        // since it has to be computed after the patches.
        image.Put32(at + 0, header.signature);
        image.Put64(at + 8, header.sequence_number);
        image.PutGuid(at + 16, header.file_write_guid);
        image.PutGuid(at + 32, header.data_write_guid);
        image.PutGuid(at + 48, header.log_guid);
        image.Put16(at + 64, header.log_version);
        image.Put16(at + 66, header.version);
        // These overrides alter the header's claim only; the log entries are still written at the
        // layout's offset.
        image.Put32(at + 68, header.log_length.value_or(layout_.log_length));
        image.Put64(at + 72, header.log_offset.value_or(layout_.log_offset));
        // Reserved bytes are cut at the end of the header, so they cannot run into what follows
        // it.
        const size_t reserved =
            std::min<size_t>(header.reserved.size(), qv::kHeaderSize - qv::kHeaderFieldsSize);
        image.Put(at + qv::kHeaderFieldsSize, header.reserved.data(), reserved);
    }

    // Region tables.
    const uint32_t bat_length = BatLength();
    const uint64_t table_at[2] = {qv::kRegionTable1Offset, qv::kRegionTable2Offset};
    for (int i = 0; i < 2; ++i) {
        const RegionTableOptions& table = region_tables_[i];
        // Each table has its own overrides, so the two copies can disagree with each other and
        // with where the regions really are.
        const RegionEntry bat = {table.bat.guid.value_or(qv::kBatRegionGuid),
                                 table.bat.file_offset.value_or(layout_.bat_offset),
                                 table.bat.length.value_or(bat_length), table.bat.required};
        const RegionEntry metadata = {table.metadata.guid.value_or(qv::kMetadataRegionGuid),
                                      table.metadata.file_offset.value_or(layout_.metadata_offset),
                                      table.metadata.length.value_or(layout_.metadata_length),
                                      table.metadata.required};
        std::vector<RegionEntry> entries;
        if (table.metadata_first) {
            entries = {metadata, bat};
        } else {
            entries = {bat, metadata};
        }
        entries.insert(entries.end(), table.extra_entries.begin(), table.extra_entries.end());

        const uint64_t at = table_at[i];
        image.Put32(at + 0, table.signature);
        // The default count includes rows that the loop below drops for lack of room, so it can
        // exceed the rows present.
        image.Put32(at + 8, table.entry_count.value_or(static_cast<uint32_t>(entries.size())));
        for (size_t k = 0; k < entries.size(); ++k) {
            const uint64_t row = at + qv::kRegionTableEntriesOffset + 32 * k;
            // Stops at the end of the table, so that surplus entries do not spill over the bytes
            // behind it.
            if (row + 32 > at + qv::kRegionTableSize) break;
            image.PutGuid(row, entries[k].guid);
            image.Put64(row + 16, entries[k].file_offset);
            image.Put32(row + 24, entries[k].length);
            image.Put32(row + 28, entries[k].required);
        }
    }

    // Log entries.
    uint64_t log_entry_at[2] = {};
    uint64_t log_entry_length[2] = {};
    for (int slot = 0; slot < 2; ++slot) {
        if (!log_entries_[slot]) continue;
        const LogEntry& entry = *log_entries_[slot];
        // Slot 1 begins 4096 bytes after slot 0 whatever slot 0's length is, so a longer first
        // entry covers the second.
        const uint64_t at = layout_.log_offset + 4096 * static_cast<uint64_t>(slot);
        // The 64-byte header and 32-byte descriptors are rounded up to whole 4096-byte sectors:
        // 126 descriptors fill one exactly, and 127 need 8192.
        const uint32_t length = entry.entry_length.value_or(
            static_cast<uint32_t>(RoundUp(64 + 32 * entry.descriptors.size(), 4096)));
        log_entry_at[slot] = at;
        log_entry_length[slot] = length;
        // The entry's bytes are zero up to its length, as far as the image
        // sensibly reaches; a length that claims more is only claimed.
        const uint64_t written = 64 + 32 * entry.descriptors.size();
        image.Reserve(at,
                      at + length <= kMaxImageSize ? std::max<uint64_t>(written, length) : written);
        image.Put32(at + 0, entry.signature);
        image.Put32(at + 8, length);
        image.Put32(at + 12, entry.tail);
        image.Put64(at + 16, entry.sequence_number);
        image.Put32(at + 24, entry.descriptor_count.value_or(
                                 static_cast<uint32_t>(entry.descriptors.size())));
        image.PutGuid(at + 32, entry.log_guid);
        image.Put64(at + 48, entry.flushed_file_offset);
        image.Put64(at + 56, entry.last_file_offset);
        for (size_t d = 0; d < entry.descriptors.size(); ++d) {
            const LogDescriptor& descriptor = entry.descriptors[d];
            const uint64_t row = at + 64 + 32 * d;
            image.PutAscii(row, descriptor.signature, 4);
            image.Put(row + 4, descriptor.kind_specific.data(), descriptor.kind_specific.size());
            image.Put64(row + 16, descriptor.file_offset);
            // A descriptor belongs to its entry only if the sequence numbers match, so it takes
            // the entry's unless a test gives another.
            image.Put64(row + 24, descriptor.sequence_number.value_or(entry.sequence_number));
        }
    }

    // Metadata table and items.
    {
        const uint64_t region = layout_.metadata_offset;
        // The whole region is made to exist, so the unused part reads as zeros.
        image.Reserve(region, layout_.metadata_length);
        image.PutAscii(region, metadata_.signature, 8);
        image.Put16(region + 10, metadata_.entry_count.value_or(
                                     static_cast<uint16_t>(metadata_.entries.size())));
        uint64_t next_item = kFirstItemOffset;
        for (size_t i = 0; i < metadata_.entries.size(); ++i) {
            const MetadataEntry& entry = metadata_.entries[i];
            std::vector<uint8_t> bytes;
            if (entry.data) {
                // Given data is written whole; an explicit length then changes only the claim in
                // the table.
                bytes = *entry.data;
            } else {
                bytes = StandardItemContent(entry.item_id, geometry_, metadata_.virtual_disk_id);
                // Derived content follows an explicit length: the 8 bytes of file parameters are
                // cut at 4 or zero-padded at 16. An unknown id stays without bytes, so its length
                // is only claimed.
                if (entry.length && !bytes.empty()) bytes.resize(*entry.length, 0);
            }
            const uint32_t length = entry.length.value_or(static_cast<uint32_t>(bytes.size()));
            uint32_t offset = 0;
            if (entry.offset) {
                offset = *entry.offset;
            } else if (length != 0 || !bytes.empty()) {
                offset = static_cast<uint32_t>(next_item);
                // Steps over the larger of claim and content, so neither overlaps the next item: 8
                // bytes claiming a length of 20 move it on by 20. An entry with an explicit offset
                // does not move this position.
                next_item += std::max<uint64_t>(length, bytes.size());
            }
            const uint64_t row = region + 32 + 32 * i;
            image.PutGuid(row, entry.item_id);
            image.Put32(row + 16, offset);
            image.Put32(row + 20, length);
            // User is 1, virtual disk 2 and required 4, so a required virtual disk item has 6.
            // Other bits are merged in, so they can add flags but not clear them.
            const uint32_t flags = (entry.is_user ? 1u : 0u) | (entry.is_virtual_disk ? 2u : 0u) |
                                   (entry.is_required ? 4u : 0u) | entry.other_flags;
            image.Put32(row + 24, flags);
            image.Put32(row + 28, entry.reserved);
            // Offset 0 marks an item without content; writing there would overwrite the table's
            // own signature.
            if (offset != 0) image.Put(region + offset, bytes);
        }
    }

    // BAT.
    {
        std::vector<uint64_t> bat(bat_length / 8, 0);
        const uint32_t chunk_ratio = ChunkRatio();
        for (size_t k = 0; k < allocations_.size(); ++k) {
            const Allocation& allocation = allocations_[k];
            // The BAT holds a sector bitmap entry after each chunk_ratio payload entries, so the
            // block number has to be converted. With a zero ratio there is nothing to interleave
            // and the block number serves directly.
            const uint64_t index =
                chunk_ratio ? qv::BatIndex(allocation.block, chunk_ratio) : allocation.block;
            // A block beyond the table gets no entry, but its content is still written below.
            if (index < bat.size())
                bat[index] = qv::BatEntryWithState(
                    qv::BatEntryWithOffset(0, PayloadStart() + k * BlockStride()),
                    allocation.state);
        }
        for (const BitmapAllocation& bitmap : bitmaps_) {
            // The bitmap entry closes its chunk's group: with a ratio of 128, chunk 0 has index
            // 128 and chunk 1 has 257.
            const uint64_t index = bitmap.chunk * (uint64_t{chunk_ratio} + 1) + chunk_ratio;
            if (chunk_ratio != 0 && index < bat.size())
                bat[index] = qv::BatEntryWithState(
                    qv::BatEntryWithOffset(0, SectorBitmapFileOffset(bitmap.chunk)), bitmap.state);
        }
        // Raw entries go in after the allocations so that they win, whatever order the setters
        // were called in.
        for (const RawBatEntry& raw : raw_bat_entries_)
            if (raw.index < bat.size()) bat[raw.index] = raw.entry;
        image.Put(layout_.bat_offset, bat.data(), bat.size() * 8);
    }

    // Payload blocks.
    const uint64_t payload_start = PayloadStart();
    const uint64_t stride = BlockStride();
    // Even with no allocations this extends the image to the payload start, so the file covers the
    // regions before it.
    image.Reserve(payload_start, allocations_.size() * stride);
    for (size_t k = 0; k < allocations_.size(); ++k) {
        std::vector<uint8_t> content = allocations_[k].content;
        // Short content is zero-padded to a full block, but longer content is not cut.
        content.resize(std::max<size_t>(content.size(), geometry_.block_size), 0);
        image.Put(payload_start + k * stride, content);
    }
    // Sector bitmaps, 1 MiB each, behind the payload blocks.
    for (const BitmapAllocation& bitmap : bitmaps_) {
        std::vector<uint8_t> bits = bitmap.bits;
        bits.resize(std::max<size_t>(bits.size(), kMiB), 0);
        image.Put(SectorBitmapFileOffset(bitmap.chunk), bits);
    }

    // These patches land before the checksums are computed, so a changed header, table or log
    // entry still has a matching checksum.
    for (const Patch& patch : patches_before_checksums_) image.Put(patch.offset, patch.bytes);

    // Slot 1 goes first because a long slot 0 can cover it: slot 0's sum must then include slot
    // 1's final checksum, which would otherwise change afterwards.
    for (int slot = 1; slot >= 0; --slot) {
        if (!log_entries_[slot]) continue;
        image.Checksum(log_entry_at[slot], log_entry_length[slot],
                       log_entries_[slot]->damage_checksum, log_entries_[slot]->checksum);
    }
    for (int i = 0; i < 2; ++i)
        image.Checksum(header_at[i], qv::kHeaderSize, headers_[i].damage_checksum,
                       headers_[i].checksum);
    for (int i = 0; i < 2; ++i)
        image.Checksum(table_at[i], qv::kRegionTableSize, region_tables_[i].damage_checksum,
                       region_tables_[i].checksum);

    // Without an explicit size the file ends on a whole MiB. A smaller explicit size truncates the
    // image, and a larger one adds zeros.
    const uint64_t size = file_size_.value_or(RoundUp(image.bytes().size(), kMiB));
    if (size <= kMaxImageSize) {
        image.bytes().resize(size, 0);
    } else {
        ADD_FAILURE() << "VhdxBuilder: file size " << size << " beyond the " << kMaxImageSize
                      << "-byte limit";
    }

    // Applied after checksums and sizing, these patches leave existing checksums as they were, so
    // they can break them, and one past the end makes the file longer.
    for (const Patch& patch : patches_) image.Put(patch.offset, patch.bytes);
    // bytes() returns a reference, so without the move the whole image would be copied.
    return std::move(image.bytes());
}

bool VhdxBuilder::WriteTo(const std::string& path) const {
    const std::vector<uint8_t> bytes = Build();
    std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the remaining bytes, so the check below also catches an error that shows
    // only then, such as a full disk.
    out.close();
    if (!out) {
        ADD_FAILURE() << "VhdxBuilder: cannot write " << path;
        return false;
    }
    return true;
}

}  // namespace qvtest
