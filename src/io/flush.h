// The flush of a read-write disk: what the handle wrote since the last flush
// becomes durable, in an order that a power cut at any moment cannot turn
// into a table naming a block whose data (or whose place in the file) never
// reached the medium.
#pragma once

#include "qvvhdx.h"

struct QvVhdxDisk;

namespace qv {

// In this order: a pending block of a child is completed from the parent,
// or kept partially present when the parent cannot give its data
// (io/pending_block.h); the aligner's held unit is written back; a log this
// session wrote and applied is emptied (format/log_writer.h); when the table
// changed, a barrier makes the data and the file's new size durable, the
// changed pages of the table are written (and any unit the aligner then
// holds), and a second barrier makes them durable; otherwise one barrier
// when anything was written since the last one. Nothing written since the
// last flush: no system call. Failures are reported to the disk's sink and
// leave the changed pages marked, so that the next flush writes them again.
// A pending block that cannot be stored at all (its own file's write or
// growth failed) stays pending, named by no entry; the rest of the flush is
// done all the same and that failure is returned.
QvVhdxStatus FlushDisk(QvVhdxDisk* disk);

// The same but for the pending block: the aligner, the data, then the
// table. For a change whose entries depend on one another across the
// table's pages (a new sector bitmap's entry before the entries naming it).
QvVhdxStatus FlushWritten(QvVhdxDisk* disk);

}  // namespace qv
