// Blocks in state PARTIALLY_PRESENT: in a differencing disk, a block whose
// sectors come partly from this file and partly from the parent, sector by
// sector as the chunk's sector bitmap says (a set bit: this file; a clear
// bit: the parent). Other writers leave blocks in this state, and so does
// this library for a child's new block whose parent's data cannot be read;
// a write into one makes it fully present, or, while the parent's data
// still cannot be read, adds the written sectors to its bitmap.
//
// The chunk's sector bitmap is the 1 MiB block that the chunk's bitmap entry
// (index chunk * (chunk_ratio + 1) + chunk_ratio) places; bit (j & 7) of its
// byte j >> 3 stands for the chunk's sector j, and payload block b's bits
// start at sector (b mod chunk_ratio) * block_size / logical_sector_size.
#pragma once

#include <cstdint>

#include "io/bat.h"
#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// The functions below take a piece (io/bat.h) whose `entry` is the block's
// BAT entry, in state 7.

// Reads the piece into `out`: each run of sectors whose bits are alike in
// one transfer, from the block's place in this file or from the parent disk.
//
// Failures: -1392, reported with a message naming the block, when the disk
// has no parent, when the chunk's bitmap entry is not SB_BLOCK_PRESENT or
// lies past the table, or when the block or its bitmap lies outside the
// payload area (before the first MiB, on the log, metadata or BAT region, or
// past the end of the file); then nothing is read. A failed file or parent
// read is reported as for other blocks and returned; the sectors before it
// are in `out`.
QvVhdxStatus ReadPartialBlock(QvVhdxDisk* disk, const BlockPiece& piece, uint8_t* out);

// Where the piece's sectors come from without reading them: calls
// visit(context, in_block, length, in_file) for each run of sectors whose
// bits are alike, in order (in_file: this file holds them; otherwise the
// parent decides), until visit returns false. Only the bitmap is read.
//
// Failures: as for ReadPartialBlock; nothing is visited then.
using PartialRunVisit = bool (*)(void* context, uint64_t in_block, uint64_t length, bool in_file);
QvVhdxStatus VisitPartialRuns(QvVhdxDisk* disk, const BlockPiece& piece, void* context,
                              PartialRunVisit visit);

// Writes the piece from `data` and leaves the block FULLY_PRESENT at its
// place: the whole block is composed in the handle's block buffer (the file's
// sectors for set bits, the parent's for clear ones, the new bytes over
// them) and written in one transfer, and only then does the entry change.
// The bitmap is left as it is (a fully present block's bits are not looked
// at). Until the entry changes, every sector of the block reads as before or
// as written, so a failure at any step leaves a readable block. When the
// parent's data cannot be read, the block stays PARTIALLY_PRESENT instead:
// the piece goes to its place, then its sectors' bits are set (with a
// warning), and the parent's failure remains that of the reads needing it.
//
// Failures: as for ReadPartialBlock (nothing written then); -8 when the block
// buffer cannot be made; the failed read or write, reported and returned.
QvVhdxStatus WritePartialBlock(QvVhdxDisk* disk, const BlockPiece& piece, const uint8_t* data);

// Makes `block` PARTIALLY_PRESENT at the place that `entry` (at `index`)
// names, whose file holds the sectors that `written` marks (bit i & 63 of
// word i / 64 for sector i of the block) while the rest is to read from the
// parent. The chunk's sector bitmap gets the block's bits, all of them, in
// whole logical sectors; a chunk without one gets a new bitmap block at the
// end of the file. Only then do the entries change, so that should anything
// fail, the block's entry is as it was.
//
// Failures: -1392, reported with a message naming the block, when the
// chunk's bitmap entry lies past the table, is in a state other than not
// present or present, or places the bitmap outside the payload area; -8
// when memory runs out; the failed read, write or growth, reported and
// returned.
QvVhdxStatus StorePartialBlock(QvVhdxDisk* disk, uint64_t block, uint64_t index, uint64_t entry,
                               const uint64_t* written);

// The text of a sector bitmap entry's state for the dump: "present",
// "not present", or "reserved" for the values the format does not define.
const char* SectorBitmapStateName(uint32_t state);

}  // namespace qv
