// The checks that every call on a byte range of the virtual disk makes
// before it touches anything: a handle, a length, a range inside the disk,
// whole logical sectors. Shared by the description, extents and discard
// calls so that they refuse bad input with the same codes and messages as a
// read or a write.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// -87 for a null disk ("Invalid disk handle", delivered nowhere).
QvVhdxStatus CheckDiskHandle(const QvVhdxDisk* disk);

// -87 for a length of 0 (`zero_message` to the disk's sink), a range that
// wraps or reaches past the disk ("I/O is out of range"), or an offset or
// length that is not a whole number of logical sectors (the level-2 lines
// of the block engine). The disk is not null.
QvVhdxStatus CheckDiskRange(QvVhdxDisk* disk, uint64_t offset, uint64_t length,
                            const char* zero_message);

}  // namespace qv
