// The rules by which every part of the library sizes, indexes and reads the
// block allocation table (BAT): pure integer functions, and the one rule of
// where in a disk's file a block may lie.
//
// Behind every chunk_ratio payload entries the table holds one sector bitmap
// entry. An entry holds the block's state in bits 0-2, reserved bits 3-19
// that are kept exactly as found, and the block's file offset in MiB in bits
// 20-63.
#pragma once

#include <cstdint>

#include "frame/bits.h"

struct QvVhdxDisk;

namespace qv {

enum BlockState : uint32_t {
    kPayloadBlockNotPresent = 0,
    kPayloadBlockUndefined = 1,
    kPayloadBlockZero = 2,
    kPayloadBlockUnmapped = 3,
    kPayloadBlockFullyPresent = 6,
    kPayloadBlockPartiallyPresent = 7,
};

// States of a sector bitmap entry: only a present bitmap is read.
inline constexpr uint32_t kSectorBitmapNotPresent = 0;
inline constexpr uint32_t kSectorBitmapPresent = 6;

// What a payload block reads as, by its entry's state and whether the disk
// has a parent. Read, write, allocation, extents, trim, the dump and the
// open's check all switch on this one answer.
enum class BlockSource : uint8_t {
    kParent,        // not in this file: the parent's data (states 0, 1 and 3 of a child)
    kZeros,         // zeros: states 0 to 3 without a parent, and ZERO in a child,
                    // which hides the parent
    kFile,          // this file, at the entry's offset (state 6)
    kSectorBitmap,  // sector by sector, this file or the parent as the chunk's
                    // sector bitmap says (state 7); without a parent the file
                    // is corrupt there
    kUndefined,     // states 4 and 5, which the format does not define: nothing
                    // is read or written
};

inline constexpr BlockSource BlockSourceOf(uint32_t state, bool has_parent) {
    switch (state & 7) {
    case kPayloadBlockFullyPresent: return BlockSource::kFile;
    case kPayloadBlockPartiallyPresent: return BlockSource::kSectorBitmap;
    case 4:
    case 5: return BlockSource::kUndefined;
    case kPayloadBlockZero: return BlockSource::kZeros;
    default: return has_parent ? BlockSource::kParent : BlockSource::kZeros;
    }
}

// True when the entry places the block in this file (states 6 and 7): the
// block has an offset of its own that the file holds.
inline constexpr bool BlockInFile(uint32_t state) {
    const BlockSource source = BlockSourceOf(state, true);
    return source == BlockSource::kFile || source == BlockSource::kSectorBitmap;
}

// A block that reads as its parent or as zeros has no place yet: its first
// write allocates it.
inline constexpr bool BlockNeedsPlace(uint32_t state, bool has_parent) {
    const BlockSource source = BlockSourceOf(state, has_parent);
    return source == BlockSource::kParent || source == BlockSource::kZeros;
}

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

// One piece of a request that lies in one payload block: `n` bytes at
// `in_block` within block `block`, which is virtual offset `at`. `index` is
// the block's BAT entry and `entry` that entry's value where the piece's
// handler has read it. Offsets and lengths are multiples of the logical
// sector size, and the piece never reaches past its block.
struct BlockPiece {
    uint64_t block;
    uint64_t index;
    uint64_t entry;
    uint64_t in_block;
    uint64_t n;
    uint64_t at;
};

// Whether a block, or a sector bitmap, may lie at [offset, offset + length)
// of the disk's file: behind the header area, wholly inside the file as it
// stands, and on none of the log, metadata and BAT regions. An entry placing
// it anywhere else would make reads of it return the file's own structures
// (or fail short), and writes into it overwrite them.
bool PlaceInPayloadArea(const QvVhdxDisk* disk, uint64_t offset, uint64_t length);

}  // namespace qv
