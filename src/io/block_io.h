// The block I/O engine: every read and write of the virtual disk, split at
// payload block boundaries and moved by each block's state.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

namespace qv {

// Reads or writes `length` bytes of the virtual disk at `offset`; both must
// be whole logical sectors inside the disk. The caller guarantees a disk, a
// buffer and a length of at least 1. Blocks the file does not hold read as
// the parent's data, or as zeros without a parent; a write to such a block
// places a new block at the end of the file (holding the parent's data
// around the written piece) and marks the table dirty. Nothing is rolled
// back after a failure: pieces moved before it stay moved.
QvVhdxStatus BlockIo(bool is_read, QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset,
                     uint64_t length);

// Reads `length` bytes of the parent of `disk` at `offset` (whole sectors
// inside `disk`). A child may be larger than its parent (a grown child): what
// lies past the parent's end reads as zeros.
QvVhdxStatus ReadParent(QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset, uint64_t length);

// Gives a new block its place at the end of the file (*place, the handle's
// file_size before the call) and grows the file by one block, reserved
// whole, so that the file is never sparse and a full file system fails this
// growth rather than a later write. The place is taken even when the growth
// fails ("Failed to extend disk's file", reported and returned).
QvVhdxStatus PlaceNewBlock(QvVhdxDisk* disk, uint64_t* place);

}  // namespace qv
