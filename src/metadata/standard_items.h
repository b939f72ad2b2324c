// Handlers of the standard items of the format (rows 0 to 4 of the item
// table). Each stores its value without a range check and always succeeds;
// the metadata stage judges the values once every item has been seen.
#pragma once

#include <cstdint>

#include "format/open_context.h"
#include "metadata/metadata_structures.h"
#include "qvvhdx.h"

namespace qv {

// block_size, leave_blocks_allocated and the open context's has_parent.
QvVhdxStatus ParseFileParameters(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY* entry,
                                 const uint8_t* item);
QvVhdxStatus ParseVirtualDiskSize(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY* entry,
                                  const uint8_t* item);
// The disk's identifier is accepted and not kept.
QvVhdxStatus ParseVirtualDiskId(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY* entry,
                                const uint8_t* item);
QvVhdxStatus ParseLogicalSectorSize(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY* entry,
                                    const uint8_t* item);
QvVhdxStatus ParsePhysicalSectorSize(OpenContext* context,
                                     const VHDX_METADATA_TABLE_ENTRY* entry, const uint8_t* item);

}  // namespace qv
