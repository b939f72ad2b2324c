// The metadata items the open knows: one constant row per item kind, with the
// smallest length an item of that kind may have and the function that parses
// it. The position of a row is fixed; the metadata stage keeps one "seen"
// flag per row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/open_context.h"
#include "metadata/metadata_structures.h"
#include "qvos_win/text.h"
#include "qvvhdx.h"

namespace qv {

// Parses one item. `item` points at exactly entry->length bytes (at least the
// row's min_length); they need not be aligned. Stores what the item tells
// into the handle or the open context and, in dump mode, prints its lines.
// Returns success or a failure of its own, which the stage passes on.
using MetadataItemHandler = QvVhdxStatus (*)(OpenContext* context,
                                             const VHDX_METADATA_TABLE_ENTRY* entry,
                                             const uint8_t* item);

struct MetadataItemDescriptor {
    const Guid* item_id;
    uint64_t min_length;  // a shorter item makes the file corrupt
    MetadataItemHandler handler;
    const char* name;  // the item's name in the table; no message prints it
};

// Rows of the table, by position.
enum MetadataItemRow : size_t {
    kRowFileParameters = 0,
    kRowVirtualDiskSize = 1,
    kRowVirtualDiskId = 2,
    kRowLogicalSectorSize = 3,
    kRowPhysicalSectorSize = 4,
    kRowParentLocator = 5,
    kRowPlugin = 6,
    kMetadataItemRowCount = 7,
};

extern const MetadataItemDescriptor kMetadataItems[kMetadataItemRowCount];

// The GUIDs of the item kinds, in the Windows layout.
extern const Guid kFileParametersGuid;
extern const Guid kVirtualDiskSizeGuid;
extern const Guid kVirtualDiskIdGuid;
extern const Guid kLogicalSectorSizeGuid;
extern const Guid kPhysicalSectorSizeGuid;
extern const Guid kParentLocatorGuid;
extern const Guid kPluginItemGuid;

// The row whose item_id equals `item_id` (16-byte comparison), or
// kMetadataItemRowCount when no row does.
size_t FindMetadataItem(const Guid& item_id);

}  // namespace qv
