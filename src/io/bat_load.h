// The open's block table step: the checks of the region against the file and
// the geometry, the set-up of the handle's table, the placement check of a
// read-write open, and the structure dump of the table.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// Every payload block's entry must lie inside the region, so that no later
// index reads past it.
bool BatCoversTheDisk(const QvVhdxDisk* disk);

// Sets up the disk's table once its geometry, region and file size are
// known. The region must cover the disk and lie inside the file (-1392)
// before anything is allocated. A read-only disk reads its pages as
// transfers need them. A read-write disk streams once through the part of
// the region the geometry needs, in pieces of 1 MiB, and is refused (-1392)
// when a block lies where a write would damage the file's own structures or
// another block (see BlockInPayloadArea); it keeps which pages hold a
// non-zero entry, so that pages of zeros are never read again.
QvVhdxStatus LoadBat(QvVhdxDisk* disk, const QvVhdxLogSink* sink);

// The "====BAT" dump: one line per present or partially present block.
QvVhdxStatus DumpBat(QvVhdxDisk* disk, const QvVhdxLogSink* sink);

}  // namespace qv
