// A child's block whose first writes have arrived but whose parent's data
// has not been copied in yet.
//
// The first write into a block that a differencing disk does not hold gives
// the block its place at the end of the file and writes only the caller's
// piece there. As long as the following writes continue that piece (the
// common case: a block written front to back in several calls), they go to
// the file as they come, and when the pieces cover the whole block it is
// marked present without the parent's data ever being read. Anything else
// that touches the disk (a read of the block, a write elsewhere, a flush, a
// trim) first settles the block: the parts no write covered are copied from
// the parent, and only then does the entry name the block. Until then the
// table does not name it, so the file never shows a block with a hole in it.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// The handle keeps the pending block in QvVhdxDisk::pending (frame/disk.h).

// True when `block` of the disk is the pending one.
bool IsPendingBlock(const QvVhdxDisk* disk, uint64_t block);

// Fills the parts of the pending block that no write covered with the
// parent's data and gives the entry its place, state FULLY_PRESENT. Nothing
// pending: nothing to do. A failure is reported and returned; the block then
// stays pending, so a later call (at the latest the flush) tries again.
QvVhdxStatus SettlePendingBlock(QvVhdxDisk* disk);

// Places a new block for the first write of `n` bytes at `in_block` into
// `block` (entry `entry` at `index`, which names no place) and writes the
// piece there: the block is marked present when the piece covers it or when
// its rest is to read as zeros (`rest_is_zero`: the file's new space holds
// zeros), and is left pending otherwise. The caller settled any other
// pending block and found the piece different from what the block reads as.
QvVhdxStatus BeginPendingBlock(QvVhdxDisk* disk, uint64_t block, uint64_t index, uint64_t entry,
                               uint64_t in_block, const uint8_t* piece, uint64_t n,
                               bool rest_is_zero);

// Writes a piece into the pending block when it continues or overlaps the
// part already written (then *taken is set, and the block is marked present
// once the whole of it is written); otherwise *taken stays false and
// nothing happens.
QvVhdxStatus ContinuePendingBlock(QvVhdxDisk* disk, uint64_t block, uint64_t in_block,
                                  const uint8_t* piece, uint64_t n, bool* taken);

}  // namespace qv
