// The parent locator item of a differencing disk (row "parent_locator" of
// the item table).
#pragma once

#include <cstdint>

#include "format/open_context.h"
#include "metadata/metadata_structures.h"
#include "qvvhdx.h"

namespace qv {

// Would fill the open context's parent_linkage, parent_linkage2 and the three
// parent paths. Differencing disks are not read yet: every locator is refused
// with -50 (not supported), so such a disk does not open.
QvVhdxStatus ParseParentLocator(OpenContext* context, const VHDX_METADATA_TABLE_ENTRY* entry,
                                const uint8_t* item);

}  // namespace qv
