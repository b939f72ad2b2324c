// A child's block whose first writes have arrived but whose parent's data
// has not been copied in yet.
//
// The first write into a block that a differencing disk does not hold gives
// the block its place at the end of the file and writes only the caller's
// piece there. The writes into that block that follow (the common case: a
// block written front to back in several calls) go to the file as they
// come, and the handle keeps a bit per sector of what they covered; when
// they cover the whole block it is marked present without the parent's
// data ever being read. Anything else that touches the disk (a read of the
// block, a write elsewhere, a flush, a trim) first settles the block: the
// sectors no write covered are copied from the parent, and only then does
// the entry name the block. Until then the table does not name it, so the
// file never shows a block with a hole in it.
//
// A settle never loses what was written: when the parent's data cannot be
// copied in (a damaged or shortened parent), the block becomes PARTIALLY
// PRESENT instead, its chunk's sector bitmap marking the written sectors,
// and the rest keeps reading from the parent, whose failure is then the
// error of the reads that need it.
#pragma once

#include <cstdint>

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// The handle keeps the pending block in QvVhdxDisk::pending (frame/disk.h).

// True when `block` of the disk is the pending one.
bool IsPendingBlock(const QvVhdxDisk* disk, uint64_t block);

// Fills the sectors of the pending block that no write covered with the
// parent's data and gives the entry its place, state FULLY_PRESENT; when the
// parent's data cannot be had, keeps the written sectors as a PARTIALLY
// PRESENT block (with a warning). Nothing pending: nothing to do. Only a
// failure to store the block at all (the file's own write, growth or
// table) is returned, reported; the block then stays pending, so a later
// call (at the latest the flush) tries again.
QvVhdxStatus SettlePendingBlock(QvVhdxDisk* disk);

// Places a new block for the first write of `n` bytes at `in_block` into
// `block` (entry `entry` at `index`, which names no place) and writes the
// piece there: the block is marked present when the piece covers it or when
// its rest is to read as zeros (`rest_is_zero`: the file's new space holds
// zeros), and is left pending otherwise. The caller settled any other
// pending block and found the piece different from what the block reads as.
// -8 when the record of written sectors cannot be made (nothing placed).
QvVhdxStatus BeginPendingBlock(QvVhdxDisk* disk, uint64_t block, uint64_t index, uint64_t entry,
                               uint64_t in_block, const uint8_t* piece, uint64_t n,
                               bool rest_is_zero);

// Writes a piece into `block` when it is the pending one (then *taken is
// set, and the block is marked present once every sector of it is
// written); otherwise *taken stays false and nothing happens.
QvVhdxStatus WritePendingBlock(QvVhdxDisk* disk, uint64_t block, uint64_t in_block,
                               const uint8_t* piece, uint64_t n, bool* taken);

}  // namespace qv
