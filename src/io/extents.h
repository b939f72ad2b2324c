// The runs of a range, for the library's own callers that already hold the
// handle's access (QvVhdxGetExtents is the same behind the access lock).
#pragma once

#include <cstdint>

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// Fills `list` as QvVhdxGetExtents does, for a checked list and a range of
// whole sectors inside the disk. The caller holds the handle's access,
// shared or exclusive; the pending block and new blocks are held still here.
QvVhdxStatus CollectExtents(QvVhdxDisk* disk, uint64_t offset, uint64_t length, QvVhdxExtentList* list);

}  // namespace qv
