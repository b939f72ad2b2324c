// Where the areas of a new file lie and how large they are. Every area starts
// on a 1 MiB boundary: the header area at 0, the log area at 1 MiB, the
// metadata region at 2 MiB, then the BAT region and, behind it, the payload
// blocks. The BAT quantities come from the BAT rules (io/bat.h), so a disk
// laid out here is read back with the same numbers.
#pragma once

#include <cstdint>

namespace qv {

// Which operation makes the file: QvVhdxCreate lays out a 1 MiB metadata
// region with the BAT at 3 MiB; QvVhdxCreateEx a 2 MiB region with the BAT at
// 4 MiB, and its payload blocks are placed by later writes.
enum class NewFileKind { kStandard, kPlugin };

inline constexpr uint64_t kLogAreaOffset = 0x100000;
inline constexpr uint32_t kLogAreaLength = 0x100000;
inline constexpr uint64_t kNewMetadataOffset = 0x200000;
// The unit in which the areas are composed and written.
inline constexpr uint32_t kCreateBufferSize = 0x100000;

struct CreateLayout {
    uint32_t block_size;
    uint32_t chunk_ratio;
    uint64_t block_count;      // payload blocks n
    uint64_t bat_entry_count;
    uint32_t bat_length;       // bytes, a multiple of 1 MiB
    uint64_t metadata_offset;
    uint32_t metadata_length;
    uint64_t bat_offset;
    uint64_t payload_offset;   // behind the BAT region: where block 0 goes
    uint64_t file_size;        // the file's length when the creation is done
};

// The layout of a disk of the type (2, 3 or 4) with the effective block
// size. Only a fixed disk of QvVhdxCreate holds its payload blocks from the
// start. The block size and the chunk ratio it gives must be non-zero.
CreateLayout ComputeCreateLayout(NewFileKind kind, uint32_t disk_type, uint64_t virtual_disk_size,
                                 uint32_t logical_sector_size, uint32_t block_size);

// Entries `first_index` .. `first_index` + count - 1 of a fixed disk's
// table into `entries`: every payload block present (state 6) at its place
// behind the table in block order, the sector bitmap slots and the slots
// past the last block 0.
void FillFixedBatEntries(const CreateLayout& layout, uint64_t first_index, uint64_t* entries,
                         uint64_t count);

}  // namespace qv
