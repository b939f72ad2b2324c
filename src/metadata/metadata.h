// The metadata stage of opening a disk: the table at the start of the
// metadata region, the items it lists, the block geometry they give and, for
// a differencing disk, the parent.
//
// Results land in the handle (block_size, leave_blocks_allocated,
// virtual_disk_size, logical_sector_size, physical_sector_size, chunk_ratio,
// parent) and in the open context (has_parent and what the parent locator
// tells). Messages go to the disk's log_sink; dump lines at level 0 when the
// open's params ask for the dump.
#pragma once

#include <cstdint>

#include "format/open_context.h"
#include "frame/disk.h"
#include "qvvhdx.h"

namespace qv {

// The bytes of the file that the stage last read for an item, widened to
// whole 512-byte sectors. The buffer only grows and is reused for every miss.
struct MetadataReadCache {
    uint8_t* buffer = nullptr;  // heap memory (free()), null at first
    uint64_t capacity = 0;      // bytes allocated
    uint64_t offset = 0;        // file offset of the bytes held
    uint32_t length = 0;        // bytes held; 0: empty
};

// Frees the cache's buffer and leaves the cache empty, without a buffer.
void ReleaseMetadataReadCache(MetadataReadCache* cache);

// An empty cache released when the scope ends.
class MetadataReadCacheOwner {
public:
    MetadataReadCacheOwner() = default;
    ~MetadataReadCacheOwner() { ReleaseMetadataReadCache(&cache_); }
    MetadataReadCacheOwner(const MetadataReadCacheOwner&) = delete;
    MetadataReadCacheOwner& operator=(const MetadataReadCacheOwner&) = delete;
    MetadataReadCache* get() { return &cache_; }

private:
    MetadataReadCache cache_;
};

// Makes the file's bytes [file_offset, file_offset + length) available in
// the cache at cache->buffer + (file_offset - cache->offset). Bytes the cache
// already holds are served without a read; otherwise the whole sectors around
// them are read through disk->read_fn. Fails with -8 when the buffer cannot
// be grown (the cache is then empty, without a buffer) or with the read's
// status (the cache is then empty). Sends no message.
QvVhdxStatus ReadMetadataItem(QvVhdxDisk* disk, MetadataReadCache* cache, uint64_t file_offset,
                              uint64_t length);

// The whole stage on a region whose placement has been checked:
// context->disk's metadata_offset and metadata_length, its read_fn and
// log_sink, and context->params are used. `table_buffer` receives the 64 KiB
// table; `cache` serves the items and may hold a buffer afterwards, which
// the caller frees. Every failure ends the stage; reads, handlers and the
// parent's open are reported to the disk's sink, the stage's own findings
// (-1392 corrupt, -50 an unknown item marked required) are not.
QvVhdxStatus LoadMetadata(OpenContext* context, uint8_t* table_buffer, MetadataReadCache* cache);

// The open's metadata step: in dump mode the lines "" and "====METADATA",
// the placement of the region inside the file (-1392), the table buffer
// (-8), LoadMetadata, and the release of both buffers. A failure is reported
// as "Cannot load metadata entries" to the open's sink
// (context->params->log_sink) and returned.
QvVhdxStatus RunMetadataStage(OpenContext* context);

}  // namespace qv
