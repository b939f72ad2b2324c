// The header update: both header copies rewritten so that a crash at any
// point leaves at least one valid current copy. The copy that is not current
// is written first with the next sequence number and made durable, then the
// other one with the number after it, made durable too.
#pragma once

#include "frame/disk.h"
#include "qvvhdx.h"

namespace qv {

// Writes `fields` (their Signature, Checksum and SequenceNumber are ignored)
// into both copies, with Reserved zero and fresh checksums, and keeps the
// handle's header and header_offset in step with what the file holds after
// each copy. Failures are reported to the disk's sink.
QvVhdxStatus UpdateHeaders(QvVhdxDisk* disk, const DiskHeader& fields);

// Makes every byte written so far durable: the aligner's held unit is written
// and the file is flushed. Failures are reported to the disk's sink.
QvVhdxStatus MakeWritesDurable(QvVhdxDisk* disk);

}  // namespace qv
