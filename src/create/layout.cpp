/*
 * Works out where the areas of a new file lie and fills the block table of a fixed disk.
 * ComputeCreateLayout takes the counts first, then chains the offsets, each area starting where
 * the one before it ends. FillFixedBatEntries reads the finished layout and can fill the table
 * piece by piece, because an entry depends only on its own index.
 */
#include "create/layout.h"

#include "io/bat.h"
#include "qvvhdx.h"

namespace qv {

CreateLayout ComputeCreateLayout(NewFileKind kind, uint32_t disk_type, uint64_t virtual_disk_size,
                                 uint32_t logical_sector_size, uint32_t block_size) {
    const bool plugin = kind == NewFileKind::kPlugin;
    CreateLayout layout{};
    layout.block_size = block_size;
    layout.chunk_ratio = ChunkRatio(logical_sector_size, block_size);
    layout.block_count = PayloadBlockCount(virtual_disk_size, block_size);
    layout.bat_entry_count = BatEntryCount(layout.block_count, layout.chunk_ratio,
                                           disk_type == QVVHDX_DISK_DIFFERENCING);
    layout.bat_length = BatRegionLength(layout.bat_entry_count);
    layout.metadata_offset = kNewMetadataOffset;
    layout.metadata_length = plugin ? 2 * kCreateBufferSize : kCreateBufferSize;
    layout.bat_offset = layout.metadata_offset + layout.metadata_length;
    layout.payload_offset = layout.bat_offset + layout.bat_length;
    layout.file_size = layout.payload_offset;
    if (!plugin && disk_type == QVVHDX_DISK_FIXED)
        layout.file_size += layout.block_count * block_size;
    return layout;
}

void FillFixedBatEntries(const CreateLayout& layout, uint64_t first_index, uint64_t* entries,
                         uint64_t count) {
    const uint64_t group = uint64_t{layout.chunk_ratio} + 1;
    for (uint64_t slot = 0; slot < count; ++slot) {
        const uint64_t index = first_index + slot;
        // Subtracts the bitmap slots passed so far. With a chunk ratio of 128, index 127 is block
        // 127, index 128 is the bitmap slot, and index 129 gives 129 - 1 = block 128.
        const uint64_t block = index - index / group;
        const bool bitmap = index % group == layout.chunk_ratio;
        entries[slot] = bitmap || block >= layout.block_count
                            ? 0
                            : BatEntryWithState(
                                  BatEntryWithOffset(0, layout.payload_offset + block * layout.block_size),
                                  kPayloadBlockFullyPresent);
    }
}

}  // namespace qv
