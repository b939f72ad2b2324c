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

}  // namespace qv
