// The metadata region as it lies in the file: the table at its start and the
// standard items the open reads. Little-endian, GUIDs in the Windows layout;
// the records hold no padding and are read by memcpy from byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qvos_win/text.h"

namespace qv {

// The table occupies the first 64 KiB of the region: a header and up to
// kMetadataMaxEntries entries right behind it. Item bytes lie behind the
// table, inside the region.
inline constexpr uint32_t kMetadataTableSize = 0x10000;
inline constexpr uint32_t kMetadataMaxEntries = 2047;
inline constexpr uint32_t kMetadataEntriesOffset = 32;
// No item is larger than this.
inline constexpr uint32_t kMetadataMaxItemLength = 0x100000;
// More entries than this with IsUser set make a corrupt table.
inline constexpr uint32_t kMetadataMaxUserEntries = 1024;
// The region starts at a multiple of this.
inline constexpr uint64_t kMetadataRegionAlignment = 0x100000;

// "metadata" as its eight bytes lie in the file.
inline constexpr char kMetadataSignature[8] = {'m', 'e', 't', 'a', 'd', 'a', 't', 'a'};

// Flags of a table entry; the other bits mean nothing to the library.
inline constexpr uint32_t kMetadataIsUser = 1u << 0;
inline constexpr uint32_t kMetadataIsVirtualDisk = 1u << 1;
inline constexpr uint32_t kMetadataIsRequired = 1u << 2;

// Flags of the file parameters.
inline constexpr uint32_t kFileParametersLeaveBlocksAllocated = 1u << 0;
inline constexpr uint32_t kFileParametersHasParent = 1u << 1;

struct VHDX_METADATA_TABLE_HEADER {
    char signature[8];  // kMetadataSignature
    uint16_t reserved;
    uint16_t entry_count;  // at most kMetadataMaxEntries
    uint8_t reserved2[20];
};

// Entry i lies at kMetadataEntriesOffset + 32 * i of the region.
struct VHDX_METADATA_TABLE_ENTRY {
    Guid item_id;     // kind of item
    uint32_t offset;  // from the start of the region; 0: the entry has no data
    uint32_t length;
    uint32_t flags;  // kMetadataIs*
    uint32_t reserved;
};

struct VHDX_FILE_PARAMETERS {
    uint32_t block_size;
    uint32_t flags;  // kFileParameters*
};

#define QV_PIN(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " at " #offset)

static_assert(std::is_standard_layout_v<VHDX_METADATA_TABLE_HEADER> &&
              std::is_trivially_copyable_v<VHDX_METADATA_TABLE_HEADER>);
static_assert(sizeof(VHDX_METADATA_TABLE_HEADER) == kMetadataEntriesOffset);
QV_PIN(VHDX_METADATA_TABLE_HEADER, signature, 0);
QV_PIN(VHDX_METADATA_TABLE_HEADER, entry_count, 10);
QV_PIN(VHDX_METADATA_TABLE_HEADER, reserved2, 12);

static_assert(std::is_standard_layout_v<VHDX_METADATA_TABLE_ENTRY> &&
              std::is_trivially_copyable_v<VHDX_METADATA_TABLE_ENTRY>);
static_assert(sizeof(VHDX_METADATA_TABLE_ENTRY) == 32);
QV_PIN(VHDX_METADATA_TABLE_ENTRY, item_id, 0);
QV_PIN(VHDX_METADATA_TABLE_ENTRY, offset, 16);
QV_PIN(VHDX_METADATA_TABLE_ENTRY, length, 20);
QV_PIN(VHDX_METADATA_TABLE_ENTRY, flags, 24);
QV_PIN(VHDX_METADATA_TABLE_ENTRY, reserved, 28);

static_assert(sizeof(VHDX_FILE_PARAMETERS) == 8);
QV_PIN(VHDX_FILE_PARAMETERS, block_size, 0);
QV_PIN(VHDX_FILE_PARAMETERS, flags, 4);

#undef QV_PIN

// The largest table fills the table area exactly.
static_assert(kMetadataEntriesOffset + kMetadataMaxEntries * sizeof(VHDX_METADATA_TABLE_ENTRY) ==
              kMetadataTableSize);

}  // namespace qv
