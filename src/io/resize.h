// A disk's new virtual size, and the smallest size it can take without
// losing data.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// The largest virtual disk the VHDX format allows.
inline constexpr uint64_t kLargestVirtualDisk = uint64_t{64} << 40;

// Gives a read-write disk the size `new_size` (checked by the caller: whole
// sectors, 1 sector to 64 TiB).
//
// Grow: room at the end of the file first (a table region when the old one
// is too small, a fixed disk's new blocks, reserved whole); then the new
// identity; then, where no reader of the old size looks, the new table (or
// the new entries of the old one) and zeros in the last block past the old
// end; made durable; then one log entry carrying the size item and, when the
// table moved, both region tables.
// Shrink: refused (-87) when the disk holds data past the new end (see
// MinimumSize) unless `allow_loss`; the new identity; one log entry carrying
// the size item; then, where no reader of the new size looks, the entries of
// the blocks past the end cleared and the last block's bytes past the end
// zeroed, so that a later grow cannot bring them back; then the file cut
// behind the last structure it still holds.
// A crash at any point leaves a disk with the old size or the new one; a
// failure reports to the disk's sink and leaves the old size.
QvVhdxStatus ResizeDisk(QvVhdxDisk* disk, uint64_t new_size, bool allow_loss);

// Both region table copies in `tables` (2 x 64 KiB) naming the block table
// region at `offset`, `length` bytes: composed from the copy the open reads
// (the second when it is valid), every other entry as it was.
QvVhdxStatus ComposeRegionTables(QvVhdxDisk* disk, uint64_t offset, uint32_t length, uint8_t* tables);

// The end of the last logical sector of [from, to) that reads as anything
// but zeros (through the chain), or 0 when none does. Reads backwards, a
// window of blocks at a time, so that a disk whose data ends early costs
// little.
QvVhdxStatus LastDataEnd(QvVhdxDisk* disk, uint64_t from, uint64_t to, uint64_t* end);

// The smallest size a shrink accepts without loss: the end of the last
// partition when the disk's first sectors hold an MBR or a GPT (the GPT's
// backup header at the old end is not counted: partitioning tools rebuild
// it), else LastDataEnd over the disk. Fills *out's result fields. With a
// `floor`, a disk without a partition table is only looked at from there
// on: its minimum is then the end of its data above the floor, or 0 when
// none lies there (enough to judge a shrink to the floor).
QvVhdxStatus MinimumSize(QvVhdxDisk* disk, QvVhdxMinimumSize* out, uint64_t floor = 0);

}  // namespace qv
