// The aligner's inner steps, which AlignerRead, AlignerWrite and AlignerFlush
// are made of. Only the aligner and its tests use them: each requires what its
// comment says, prints "ASSERT: <text>!" when a requirement is broken, and
// refuses with -87 (no effect) where going on would reach outside the unit or
// the caller's memory.
#pragma once

#include <cstdint>

#include "udstaligner/aligner.h"

namespace qv {

enum class AlignerDirection : uint8_t { kReading, kWriting };

// Completes the held unit from the file, so that it holds a whole unit; reads
// the unit straight into the buffer when nothing is held, else through a
// temporary unit whose bytes past the held prefix are merged in.
// Requires buffer_start to be a multiple of alignment ("Start offset is not
// aligned properly"; goes on). On failure the held range is as it was.
QvVhdxStatus AlignerFill(UdstAligner* aligner);

// Copies `length` source bytes to the buffer at `position` and widens the held
// range to cover them. Requires length != 0 ("Zero length to copy"; goes on),
// position + length <= alignment ("Copy is out of range"; -87) and, when no
// buffer exists yet, position 0 ("Copy to the middle of unallocated buffer";
// -87).
QvVhdxStatus AlignerCopyIn(UdstAligner* aligner, uint64_t position, const void* source,
                           uint64_t length);

// Writes the held bytes at buffer_start and, when that succeeded, empties the
// aligner (buffer_start moves up to buffer_end).
QvVhdxStatus AlignerWriteHeld(UdstAligner* aligner);

// Moves the whole units [begin, end) between the file and `memory`. Aligned
// memory takes one back-end call. Misaligned memory is its own bounce area:
// all units but the last move through the first aligned address inside it,
// the last one through the aligner's buffer. Requires both ends to be
// multiples of alignment and at least one unit between them ("Called with
// unaligned range"; -87 when the range is shorter than a unit, since the
// bounce would reach outside `memory`; misaligned ends alone go on).
// Writing uses the buffer and leaves the aligner empty.
QvVhdxStatus AlignerTransferUnits(UdstAligner* aligner, AlignerDirection direction, void* memory,
                                  uint64_t begin, uint64_t end);

// Reads any range [begin, end) into `destination` while the aligner is empty:
// a partial head unit and a partial tail unit through the buffer, the whole
// units between through AlignerTransferUnits. Leaves the aligner empty.
QvVhdxStatus AlignerReadRange(UdstAligner* aligner, void* destination, uint64_t begin,
                              uint64_t end);

}  // namespace qv
