// The rules by which every part of the library sizes, indexes and reads the
// block allocation table (BAT). Pure integer functions.
//
// Behind every chunk_ratio payload entries the table holds one sector bitmap
// entry. An entry holds the block's state in bits 0-2, reserved bits 3-19
// that are kept exactly as found, and the block's file offset in MiB in bits
// 20-63.
#pragma once

#include <cstdint>

#include "frame/bits.h"

namespace qv {

enum BlockState : uint32_t {
    kPayloadBlockNotPresent = 0,
    kPayloadBlockUndefined = 1,
    kPayloadBlockZero = 2,
    kPayloadBlockUnmapped = 3,
    kPayloadBlockFullyPresent = 6,
    kPayloadBlockPartiallyPresent = 7,
};

// Sectors one 1 MiB sector bitmap block describes: one bit each.
inline constexpr uint64_t kSectorsPerBitmapBlock = uint64_t{1} << 23;
inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// A payload block is a power of two from 1 MiB to 256 MiB.
inline constexpr uint32_t kMinBlockSize = 0x100000;   // 1 MiB
inline constexpr uint32_t kMaxBlockSize = 0x10000000;  // 256 MiB
inline constexpr bool BlockSizeAllowed(uint32_t block_size) {
    return IsPowerOfTwo(block_size) && block_size >= kMinBlockSize && block_size <= kMaxBlockSize;
}

// (2^23 * logical_sector_size) / block_size, in 64 bits, kept as u32 (0 when
// block_size is 0).
uint32_t ChunkRatio(uint32_t logical_sector_size, uint32_t block_size);

// ceil(virtual_disk_size / block_size); 0 when block_size is 0.
uint64_t PayloadBlockCount(uint64_t virtual_disk_size, uint32_t block_size);

// Fixed and dynamic disks: n + (n - 1) / chunk_ratio (0 for no block).
// Differencing disks: ceil(n / chunk_ratio) * (chunk_ratio + 1), ending with
// a sector bitmap entry. 0 when chunk_ratio is 0.
uint64_t BatEntryCount(uint64_t payload_blocks, uint32_t chunk_ratio, bool differencing);

// entries * 8 in 32 bits, raised to the next multiple of 1 MiB.
uint32_t BatRegionLength(uint64_t entry_count);

// Index of payload block b's entry: b + b / chunk_ratio.
inline uint64_t BatIndex(uint64_t block, uint32_t chunk_ratio) {
    return block + block / chunk_ratio;
}

inline uint32_t BatEntryState(uint64_t entry) { return static_cast<uint32_t>(entry & 7); }

inline uint64_t BatEntryFileOffset(uint64_t entry) { return entry & ~uint64_t{0xFFFFF}; }

inline uint64_t BatEntryWithOffset(uint64_t entry, uint64_t offset) {
    return (entry & uint64_t{0xFFFFF}) | (offset & ~uint64_t{0xFFFFF});
}

inline uint64_t BatEntryWithState(uint64_t entry, uint32_t state) {
    return (entry & ~uint64_t{7}) | (state & 7);
}

}  // namespace qv
