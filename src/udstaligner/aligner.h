// The aligner of unbuffered disks: accepts transfers of any file offset,
// length and memory address and performs them as transfers of whole units of
// `alignment` bytes, at offsets and addresses that are multiples of it, as a
// file opened without system caching requires.
//
// It holds at most one unit. Partial units at the ends of a write are
// completed from the file (read-modify-write); the trailing partial unit of a
// write stays held until an operation needs the buffer elsewhere, a read, or
// AlignerFlush writes it, so a run of small contiguous writes costs one unit
// write. Whole units move straight between the file and the caller's memory;
// when that memory is not aligned, the caller's own buffer is the bounce area
// (its bytes are moved in place to an aligned address and back).
//
// Failures the aligner makes itself carry the module "udstaligner": -8 when
// its unit cannot be allocated, -87 for a call that breaks a precondition in
// a way that would reach outside memory. Every other failure is the record of
// a back-end, returned unchanged. The aligner delivers no message; a broken
// precondition is printed to the standard error stream as "ASSERT: <text>!".
//
// One aligner is used by one thread at a time (it lives in its disk handle,
// whose aligner lock takes its users one by one).
#pragma once

#include <cstdint>
#include <type_traits>

#include "qvvhdx.h"

namespace qv {

// The form of every file back-end of the library: the handle's read_fn and
// write_fn and the aligner's pair. Reads fill `buffer`, writes take its
// bytes; file_offset is absolute, length below 2^32.
using BackEndFn = QvVhdxStatus (*)(QvVhdxDisk* disk, void* buffer, uint64_t file_offset,
                                   uint64_t length);

// Invariants, kept by every operation:
// - buffer_start is a multiple of alignment, and
//   buffer_start <= buffer_end <= buffer_start + alignment;
// - the aligner is empty when buffer_end == buffer_start; otherwise byte i of
//   buffer stands for file offset buffer_start + i, for the first
//   buffer_end - buffer_start bytes, and those bytes are newer than the
//   file's and still to be written;
// - reads never leave bytes held.
// A zeroed aligner is an unused one; the record is trivial, so the handle
// that embeds it can be zero-filled.
struct UdstAligner {
    uint64_t alignment;     // the unit; a power of two
    BackEndFn write_fn;     // the plain write
    BackEndFn read_fn;      // the plain read
    QvVhdxDisk* context;    // handed to write_fn and read_fn; never looked into
    uint8_t* buffer;        // one aligned unit, allocated when first needed
    uint64_t buffer_start;  // file offset of the unit held
    uint64_t buffer_end;    // file offset just past the bytes held
};

static_assert(std::is_trivial_v<UdstAligner>);

// Sets the aligner up, empty and without a buffer (an old buffer is not
// freed). An alignment of 0 prints "Zero alignment" and then "Alignment is not
// a power of 2", another non-power of two the latter only; the set-up goes on
// anyway, but such an aligner refuses every later transfer with -87. Always
// returns success: the record exists so that every aligner operation has the
// same form.
QvVhdxStatus AlignerInit(UdstAligner* aligner, uint64_t alignment, BackEndFn write_fn,
                         BackEndFn read_fn, QvVhdxDisk* context);

// Reads `length` bytes at `file_offset` into `destination`, any address. Held
// bytes that the range touches are read from the buffer (they are newer than
// the file's) and then written back, so the aligner is empty afterwards, also
// when the read fails later. A failed read may have filled part of
// `destination`.
QvVhdxStatus AlignerRead(UdstAligner* aligner, void* destination, uint64_t file_offset,
                         uint64_t length);

// Writes `length` bytes from `source`, any address, at `file_offset`. The
// trailing partial unit of the range may stay held; AlignerFlush writes it.
// `source` must be writable: when it is not aligned its bytes are moved in
// place while the call runs. A successful write gives them back unchanged; a
// failed write of whole units leaves its first bytes moved up to the first
// aligned address inside it.
QvVhdxStatus AlignerWrite(UdstAligner* aligner, void* source, uint64_t file_offset,
                          uint64_t length);

// Writes the held bytes back, completing a partial unit from the file first.
// On failure the held bytes stay held, for a later flush.
QvVhdxStatus AlignerFlush(UdstAligner* aligner);

// Frees the buffer without writing what it holds and leaves the aligner empty.
// Used by the release of a disk and by the open's switch to the plain
// back-ends. A null aligner or buffer does nothing.
void AlignerReleaseBuffer(UdstAligner* aligner);

}  // namespace qv
