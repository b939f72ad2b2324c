/*
 * Sizes a disk's block table from its geometry, with chunk ratio and block count feeding the entry
 * count and that the region length, and tests where a block may lie.
 */
#include "io/bat.h"

#include "format/structures.h"
#include "frame/disk.h"

namespace qv {

bool PlaceInPayloadArea(const QvVhdxDisk* disk, uint64_t offset, uint64_t length) {
    // The offset is compared with the file size first, so the subtraction cannot wrap, and no
    // offset + length sum is needed.
    if (offset < kHeaderAreaSize || offset > disk->file_size || length > disk->file_size - offset)
        return false;
    return !Overlaps(offset, length, disk->header.LogOffset, disk->header.LogLength) &&
           !Overlaps(offset, length, disk->metadata_offset, disk->metadata_length) &&
           !Overlaps(offset, length, disk->bat_offset, disk->bat_length);
}

uint32_t ChunkRatio(uint32_t logical_sector_size, uint32_t block_size) {
    if (block_size == 0) return 0;
    // With 512-byte sectors and 32 MiB blocks: 2^32 / 2^25 = 128.
    return static_cast<uint32_t>((kSectorsPerBitmapBlock * logical_sector_size) / block_size);
}

uint64_t PayloadBlockCount(uint64_t virtual_disk_size, uint32_t block_size) {
    if (block_size == 0) return 0;
    return virtual_disk_size / block_size + (virtual_disk_size % block_size != 0 ? 1 : 0);
}

uint64_t BatEntryCount(uint64_t payload_blocks, uint32_t chunk_ratio, bool differencing) {
    if (chunk_ratio == 0) return 0;
    if (differencing) {
        uint64_t groups = payload_blocks / chunk_ratio + (payload_blocks % chunk_ratio != 0 ? 1 : 0);
        return groups * (uint64_t{chunk_ratio} + 1);
    }
    if (payload_blocks == 0) return 0;
    // No bitmap entry follows the last chunk: at ratio 128, 128 blocks take 128 entries and 129
    // take 130.
    return payload_blocks + (payload_blocks - 1) / chunk_ratio;
}

uint32_t BatRegionLength(uint64_t entry_count) {
    uint32_t bytes = static_cast<uint32_t>(entry_count * 8);
    uint32_t mib = static_cast<uint32_t>(kMiB);
    uint32_t remainder = bytes % mib;
    // One entry already takes a whole MiB; none takes 0 bytes.
    return remainder == 0 ? bytes : bytes - remainder + mib;
}

}  // namespace qv
