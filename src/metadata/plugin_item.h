// The library's own metadata item, "kel_plugin": a block that the caller of
// QvVhdxCreateEx supplies. The open checks only its length field; nothing of
// it is kept.
#pragma once

#include <cstdint>

#include "format/open_context.h"
#include "metadata/metadata_structures.h"
#include "qvvhdx.h"

namespace qv {

// Layout of the item, offsets from its start.
inline constexpr uint32_t kPluginItemMinLength = 248;
inline constexpr uint32_t kPluginVirtualDiskSizeOffset = 8;     // i64
inline constexpr uint32_t kPluginMbrGptSizeOffset = 16;         // u64
inline constexpr uint32_t kPluginGptTrailerLengthOffset = 24;   // u64
inline constexpr uint32_t kPluginGptTrailerOffsetOffset = 32;   // i64
inline constexpr uint32_t kPluginVolumeTableOffset = 40;        // records of 8 bytes
inline constexpr uint32_t kPluginVolumeCount = 16;
inline constexpr uint32_t kPluginMaxMetaDataOffset = 168;       // u32
inline constexpr uint32_t kPluginTotalMetaDataOffset = 172;     // u32, the item's length

// A volume's metadata record, offsets from cbMetaDataOffset.
inline constexpr uint32_t kVolumeMySizeOffset = 0;          // u32
inline constexpr uint32_t kVolumeSizeOffset = 16;           // i64
inline constexpr uint32_t kVolumeOffsetOffset = 24;         // u64
inline constexpr uint32_t kVolumePasswordSizeOffset = 36;   // u16
inline constexpr uint32_t kVolumeListLengthOffset = 38;     // u16, bytes
inline constexpr uint32_t kVolumeImageFileListOffset = 66;  // UTF-16, ends in a 0 unit

// Refuses the item with -1392 when its cbTotalMetaData differs from the
// entry's length; else success. In dump mode it lists the header first and,
// for an accepted item, each volume in use with its metadata record. The dump
// never reads outside the item: a record or an image file list that does not
// lie wholly inside it is left out.
QvVhdxStatus ParsePluginItem(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY* entry,
                             const uint8_t* item);

}  // namespace qv
