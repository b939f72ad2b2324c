// A header copy as the file holds it, written and read in one place: its
// composition from the fields the handle keeps (the creation and the header
// update write copies so), the test that a copy read back is sound, and the
// choice of the current copy (the open reads them so).
#pragma once

#include <cstdint>

#include "frame/disk.h"

namespace qv {

// Composes the kHeaderSize bytes of a copy in `copy`: `fields` (their
// Signature, Checksum and SequenceNumber are ignored) with the header
// signature and `sequence_number`, zeros behind them, and the checksum.
void EncodeHeader(uint8_t* copy, const DiskHeader& fields, uint64_t sequence_number);

// True when the copy's signature and checksum verify.
bool HeaderCopyValid(uint8_t* copy);

// The offset (kHeader1Offset or kHeader2Offset) of the current copy in the
// header area `area`: the only valid copy, or of two valid copies the one
// with the greater sequence number (the second when the numbers are equal).
// With both copies damaged, the copy that the sequence numbers alone choose.
uint32_t CurrentHeaderOffset(uint8_t* area);

}  // namespace qv
