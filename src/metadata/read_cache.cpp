/*
 * Keeps one sector-aligned stretch of the file in a heap buffer, so that metadata items lying
 * close together share one read. The buffer grows on demand and is reused until released.
 */
#include <cstdlib>

#include "frame/status.h"
#include "metadata/metadata.h"
#include "qvos_win/os.h"

namespace qv {
namespace {

constexpr uint64_t kSector = 512;

void MarkEmpty(MetadataReadCache* cache) {
    cache->offset = 0;
    cache->length = 0;
}

}  // namespace

void ReleaseMetadataReadCache(MetadataReadCache* cache) {
    std::free(cache->buffer);
    cache->buffer = nullptr;
    cache->capacity = 0;
    MarkEmpty(cache);
}

// After success the item's bytes start at buffer + (file_offset - cache->offset). Offset 1000 with
// length 100 reads 1024 bytes from offset 512.
QvVhdxStatus ReadMetadataItem(QvVhdxDisk* disk, MetadataReadCache* cache, uint64_t file_offset,
                              uint64_t length) {
    uint64_t end = file_offset + length;
    if (cache->buffer && cache->offset <= file_offset && end <= cache->offset + cache->length)
        return StatusOk();

    uint64_t start = file_offset & ~(kSector - 1);
    uint64_t size = ((end + kSector - 1) & ~(kSector - 1)) - start;
    if (cache->capacity < size) {
        ReleaseMetadataReadCache(cache);
        cache->buffer = static_cast<uint8_t*>(OsHeapAlloc(static_cast<size_t>(size)));
        if (!cache->buffer) return QV_NO_MEMORY();
        cache->capacity = size;
    }
    QvVhdxStatus status = disk->read_fn(disk, cache->buffer, start, size);
    if (Failed(status)) {
        // The failed read may have overwritten the old bytes, so they must not satisfy a later
        // request.
        MarkEmpty(cache);
        return status;
    }
    cache->offset = start;
    cache->length = static_cast<uint32_t>(size);
    return StatusOk();
}

}  // namespace qv
