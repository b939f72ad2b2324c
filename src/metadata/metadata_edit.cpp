/*
 * Keeps two copies of the start of a disk's metadata region, one as read and one to change, and
 * works out which 4 KiB sectors differ. Read must succeed first: it fills both copies and sets the
 * length within which the other methods work. Looking up entries, storing them and finding the
 * items' end all use the changed copy, so they see earlier edits. The runs handed out at the end
 * point into that copy, so the object must outlive their use.
 */
#include "metadata/metadata_edit.h"

#include <cstring>

#include "frame/disk.h"
#include "frame/messages.h"
#include "frame/status.h"

namespace qv {
namespace {

constexpr uint32_t kSector = 4096;
constexpr uint32_t kLargestRegion = 16u << 20;

}  // namespace

MetadataEdit::~MetadataEdit() {
    OsPageFree(before_, allocated_);
    OsPageFree(after_, allocated_);
}

QvVhdxStatus MetadataEdit::Read(QvVhdxDisk* disk, uint32_t room) {
    const uint32_t region = disk->metadata_length;
    // Whole sectors are required because ChangedRuns compares 4096 bytes at a time, up to the end
    // of the held bytes.
    if (region > kLargestRegion || region < kMetadataTableSize || region % kSector != 0)
        return ReportedToDisk(disk, QV_NOT_SUPPORTED(), "The metadata region cannot be changed: its size is unusual");
    // Set before the allocations because the destructor passes this size for both buffers, even
    // when Read stops early.
    allocated_ = region;
    offset_ = disk->metadata_offset;
    before_ = static_cast<uint8_t*>(OsPageAlloc(allocated_));
    after_ = static_cast<uint8_t*>(OsPageAlloc(allocated_));
    if (!before_ || !after_) return QV_NO_MEMORY();
    // The table first; then the items it names and the room behind them.
    QvVhdxStatus status = disk->read_fn(disk, before_, offset_, kMetadataTableSize);
    if (Failed(status)) return ReportedToDisk(disk, status, "Cannot read the metadata region");
    std::memcpy(after_, before_, kMetadataTableSize);
    // Provisional: ItemsEnd caps its result at length_, so it needs the full region size here.
    length_ = region;
    // Rounded up to whole sectors: with no items and a room of 100, 65636 becomes 69632, unless
    // the region ends sooner.
    const uint64_t wanted = (uint64_t{ItemsEnd()} + room + kSector - 1) / kSector * kSector;
    length_ = wanted < region ? static_cast<uint32_t>(wanted) : region;
    if (length_ > kMetadataTableSize) {
        status = disk->read_fn(disk, before_ + kMetadataTableSize, offset_ + kMetadataTableSize,
                               length_ - kMetadataTableSize);
        if (Failed(status)) return ReportedToDisk(disk, status, "Cannot read the metadata region");
        std::memcpy(after_ + kMetadataTableSize, before_ + kMetadataTableSize, length_ - kMetadataTableSize);
    }
    return StatusOk();
}

bool MetadataEdit::FindEntry(const Guid& item_id, VHDX_METADATA_TABLE_ENTRY* entry,
                             uint32_t* index) const {
    VHDX_METADATA_TABLE_HEADER header;
    std::memcpy(&header, after_, sizeof header);
    // A count above the maximum is taken as an empty table, which keeps the loop inside the 64 KiB
    // table.
    const uint32_t count = header.entry_count <= kMetadataMaxEntries ? header.entry_count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        VHDX_METADATA_TABLE_ENTRY candidate;
        std::memcpy(&candidate, after_ + kMetadataEntriesOffset + i * sizeof candidate, sizeof candidate);
        if (candidate.item_id == item_id) {
            *entry = candidate;
            *index = i;
            return true;
        }
    }
    return false;
}

// The index is not checked; it must be one that FindEntry gave or otherwise lie below
// kMetadataMaxEntries.
void MetadataEdit::StoreEntry(uint32_t index, const VHDX_METADATA_TABLE_ENTRY& entry) {
    std::memcpy(after_ + kMetadataEntriesOffset + index * sizeof entry, &entry, sizeof entry);
}

uint32_t MetadataEdit::ItemsEnd() const {
    VHDX_METADATA_TABLE_HEADER header;
    std::memcpy(&header, after_, sizeof header);
    const uint32_t count = header.entry_count <= kMetadataMaxEntries ? header.entry_count : 0;
    uint64_t end = kMetadataTableSize;
    for (uint32_t i = 0; i < count; ++i) {
        VHDX_METADATA_TABLE_ENTRY entry;
        std::memcpy(&entry, after_ + kMetadataEntriesOffset + i * sizeof entry, sizeof entry);
        const uint64_t item_end = uint64_t{entry.offset} + entry.length;
        if (entry.offset != 0 && item_end > end) end = item_end;
    }
    return end < length_ ? static_cast<uint32_t>(end) : length_;
}

bool MetadataEdit::ChangedRuns(LogWrite* runs, size_t capacity, size_t* count) const {
    *count = 0;
    for (uint32_t at = 0; at < length_; at += kSector) {
        if (std::memcmp(before_ + at, after_ + at, kSector) == 0) continue;
        if (*count != 0) {
            LogWrite& last = runs[*count - 1];
            // Sectors adjacent in the file are adjacent in the copy too, so a longer length is
            // enough. Changes in sectors 0, 1 and 16 give runs of 8192 and 4096 bytes.
            if (last.file_offset + last.length == offset_ + at) {
                last.length += kSector;
                continue;
            }
        }
        // On false the runs filled so far cover only part of the change.
        if (*count == capacity) return false;
        runs[(*count)++] = LogWrite{offset_ + at, after_ + at, kSector};
    }
    return true;
}

}  // namespace qv
