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
// Threads (frame/disk_lock.h): a read needs shared access, and takes the
// change lock itself to settle a pending block it meets (so a caller that
// holds that lock never reads its own disk); a write needs the change lock or
// exclusive access.
QvVhdxStatus BlockIo(bool is_read, QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset,
                     uint64_t length);

// The part of a write that needs no change of the table, with shared access
// only: the request is checked as BlockIo checks it, then its leading pieces
// whose blocks the file holds whole (FULLY_PRESENT) are written to their
// places, up to the first piece in any other block. *moved tells the bytes
// written; BlockIo writes the rest.
QvVhdxStatus WriteHeldBlocks(QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset, uint64_t length,
                             uint64_t* moved);

// Reads `length` bytes of the parent of `disk` at `offset` (whole sectors
// inside `disk`). A child may be larger than its parent (a grown child): what
// lies past the parent's end reads as zeros.
QvVhdxStatus ReadParent(QvVhdxDisk* disk, uint8_t* buffer, uint64_t offset, uint64_t length);

// Gives a new block its place at the end of the file (*place, the handle's
// file_size before the call) and grows the file by one block. On POSIX the
// growth reserves nothing: the file system holds only what is written into
// the block, so a file is no larger than its data (a full file system then
// fails the data's write, not this growth); on Windows the growth allocates.
// The place is taken even when the growth fails ("Failed to extend disk's
// file", reported and returned).
QvVhdxStatus PlaceNewBlock(QvVhdxDisk* disk, uint64_t* place);

// The same for `length` bytes (a whole number of MiB): a sector bitmap block.
QvVhdxStatus PlaceNewSpace(QvVhdxDisk* disk, uint64_t length, uint64_t* place);

}  // namespace qv
