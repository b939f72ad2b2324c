// LoadMetadata: the table, each entry in table order, the items every open
// needs, the block geometry and the parent.
#include <cstring>

#include "frame/messages.h"
#include "frame/status.h"
#include "io/bat.h"
#include "metadata/item_table.h"
#include "metadata/metadata.h"
#include "metadata/metadata_structures.h"
#include "metadata/parent_chain.h"

namespace qv {
namespace {

const char* YesNo(uint32_t flags, uint32_t bit) { return (flags & bit) ? "Yes" : "No"; }

void DumpEntry(const QvVhdxLogSink* sink, const VHDX_METADATA_TABLE_ENTRY& entry) {
    char id[39];
    GuidToText(entry.item_id, id);
    LogMessage(sink, 0, "Entry %s", id);
    LogMessage(sink, 0, "Offset:        0x%08X", entry.offset);
    LogMessage(sink, 0, "Length:        0x%08X", entry.length);
    LogMessage(sink, 0, "IsUser:        %s", YesNo(entry.flags, kMetadataIsUser));
    LogMessage(sink, 0, "IsVirtualDisk: %s", YesNo(entry.flags, kMetadataIsVirtualDisk));
    LogMessage(sink, 0, "IsRequired:    %s", YesNo(entry.flags, kMetadataIsRequired));
    LogMessage(sink, 0, "%s", "");
}

// An entry's bytes lie behind the table and inside the region; an entry
// without data says so with offset 0 and length 0.
bool PlacementValid(const VHDX_METADATA_TABLE_ENTRY& entry, uint32_t metadata_length) {
    if (entry.offset == 0) return entry.length == 0;
    return entry.length != 0 && entry.length <= kMetadataMaxItemLength &&
           entry.offset >= kMetadataTableSize &&
           uint64_t{entry.offset} + entry.length <= metadata_length;
}

// The items store their values unchecked; the geometry is judged here, once
// all of them are known. The block arithmetic divides by block_size,
// logical_sector_size and chunk_ratio, and places blocks on MiB boundaries,
// so a block size must be a power of two of 1 MiB to 256 MiB (as the format
// allows), the sector size a power of two, and the chunk ratio not 0.
bool GeometrySupported(uint32_t block_size, uint32_t logical_sector_size) {
    if (!BlockSizeAllowed(block_size) || !IsPowerOfTwo(logical_sector_size)) return false;
    return ChunkRatio(logical_sector_size, block_size) != 0;
}

}  // namespace

QvVhdxStatus LoadMetadata(OpenContext* context, uint8_t* table_buffer, MetadataReadCache* cache) {
    QvVhdxDisk* disk = context->disk;
    const QvVhdxLogSink* sink = &disk->log_sink;
    bool dump = context->params && context->params->dump;

    QvVhdxStatus status = disk->read_fn(disk, table_buffer, disk->metadata_offset,
                                        kMetadataTableSize);
    if (Failed(status)) return Reported(sink, status, "Failed to read metadata region header");

    VHDX_METADATA_TABLE_HEADER header;
    std::memcpy(&header, table_buffer, sizeof header);
    if (std::memcmp(header.signature, kMetadataSignature, sizeof header.signature) != 0)
        return QV_CORRUPT();
    if (header.entry_count > kMetadataMaxEntries) return QV_CORRUPT();

    bool seen[kMetadataItemRowCount] = {};
    uint32_t user_entries = 0;
    for (uint32_t i = 0; i < header.entry_count; ++i) {
        VHDX_METADATA_TABLE_ENTRY entry;
        std::memcpy(&entry, table_buffer + kMetadataEntriesOffset + i * sizeof entry, sizeof entry);
        if (dump) DumpEntry(sink, entry);

        if (!PlacementValid(entry, disk->metadata_length)) return QV_CORRUPT();
        if ((entry.flags & kMetadataIsUser) && ++user_entries > kMetadataMaxUserEntries)
            return QV_CORRUPT();

        size_t row = FindMetadataItem(entry.item_id);
        if (row == kMetadataItemRowCount) {
            if (entry.flags & kMetadataIsRequired) return QV_NOT_SUPPORTED();
            continue;
        }
        const MetadataItemDescriptor& descriptor = kMetadataItems[row];
        if (seen[row]) return QV_CORRUPT();  // an item kind may appear once
        if (entry.length < descriptor.min_length) return QV_CORRUPT();

        uint64_t item_offset = disk->metadata_offset + entry.offset;
        status = ReadMetadataItem(disk, cache, item_offset, entry.length);
        if (Failed(status)) return Reported(sink, status, "Failed to read metadata entry");
        status = descriptor.handler(context, &entry, cache->buffer + (item_offset - cache->offset));
        if (Failed(status)) return Reported(sink, status, "Failed to parse metadata entry");
        seen[row] = true;
    }

    if (!seen[kRowFileParameters] || !seen[kRowVirtualDiskSize] ||
        !seen[kRowLogicalSectorSize] || !seen[kRowPhysicalSectorSize])
        return QV_CORRUPT();
    if (context->has_parent && !seen[kRowParentLocator]) return QV_CORRUPT();
    if (!GeometrySupported(disk->block_size, disk->logical_sector_size)) return QV_CORRUPT();

    disk->chunk_ratio = ChunkRatio(disk->logical_sector_size, disk->block_size);
    if (dump) LogMessage(sink, 0, "ChunkRatio:           0x%08X", disk->chunk_ratio);

    if (context->has_parent && context->without_parent) return StatusOk();
    if (context->has_parent) {
        status = OpenParentDisk(context);
        if (Failed(status)) return Reported(sink, status, "Failed to open the parent disk");
        return StatusOk();
    }
    if (seen[kRowParentLocator]) return QV_CORRUPT();
    return StatusOk();
}

}  // namespace qv
